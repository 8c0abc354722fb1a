// hunt's flow: seeded runs one at a time (hunt_run.h), then the failing
// run's fates replayed as a script and shrunk by ddmin (shrink.h), then the
// report. The runs work in a scratch folder under TMPDIR; only a failure's
// files go to the user's folder. Each run's files (the adversary's output,
// log and record, and the command's output) are kept under a name of their
// own while their run is the smallest failure confirmed so far.
#include "adversary/hunt.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adversary/chart.h"
#include "adversary/hunt_args.h"
#include "adversary/hunt_run.h"
#include "adversary/script.h"
#include "adversary/shrink.h"
#include "router/clock.h"

namespace {

constexpr int SHRINK_REPEATS = 1;         // each kept removal is seen failing twice
constexpr size_t SHRINK_MAX_TESTS = 500;  // runs of the command while shrinking, at most

// The files of one run, by their names in the scratch folder; a run's own
// are renamed with a prefix ("candidate.", "best.") to keep them.
constexpr const char* RUN_FILES[] = {"fates", "log.jsonl", "record.pcap", "command.out"};
// What the kept files are called in the user's folder, in the same order.
constexpr const char* OUT_FILES[] = {nullptr, "fates.jsonl", "datagrams.pcap", "command.out"};

// A file's lines, each ended by a NUL in place of its newline.
struct Lines {
    char* text;
    char** line;
    size_t count;
};

struct Hunt {
    const HuntArgs* args;
    const char* program;  // as invoked, for the command that repeats a failure
    char work[PATH_MAX];  // the scratch folder
    bool tty;
    bool private_net;
    sigset_t child_mask;
    char** adversary_argv;  // room for the options and the impairments

    Lines fates;      // every fate line of the failing run
    char** impaired;  // those that are not plain "forwarded"
    size_t impaired_count;
    unsigned run;  // the failing run, or the run under way
    uint64_t seed;
    RunResult failure;  // how the failing run ended
    RunResult trouble;  // a run that could not be made: stops the hunt
    bool stuck;
    bool seeded;  // runs have seeds (no script, or impairments besides)
};

void path_in(const Hunt* h, const char* prefix, const char* name, char* out, size_t size)
{
    snprintf(out, size, "%s/%s%s", h->work, prefix, name);
}

void rename_run(const Hunt* h, const char* from_prefix, const char* to_prefix)
{
    for (const char* name : RUN_FILES) {
        char from[PATH_MAX + 64];
        char to[PATH_MAX + 64];
        path_in(h, from_prefix, name, from, sizeof from);
        path_in(h, to_prefix, name, to, sizeof to);
        (void)rename(from, to);
    }
}

void remove_work(const Hunt* h)
{
    static const char* const prefixes[] = {"", "candidate.", "best."};
    for (const char* prefix : prefixes)
        for (const char* name : RUN_FILES) {
            char path[PATH_MAX + 64];
            path_in(h, prefix, name, path, sizeof path);
            (void)unlink(path);
        }
    char path[PATH_MAX + 64];
    path_in(h, "", "adversary.err", path, sizeof path);
    (void)unlink(path);
    path_in(h, "", "script", path, sizeof path);
    (void)unlink(path);
    (void)rmdir(h->work);
}

bool read_lines(const char* path, Lines* out)
{
    *out = Lines{};
    FILE* f = fopen(path, "re");
    if (f == nullptr)
        return false;
    size_t cap = 4096;
    size_t len = 0;
    char* text = static_cast<char*>(malloc(cap));
    size_t n = 0;
    while (text != nullptr && (n = fread(text + len, 1, cap - len - 1, f)) > 0) {
        len += n;
        if (cap - len - 1 == 0) {
            char* grown = static_cast<char*>(realloc(text, cap * 2));
            if (grown == nullptr) {
                free(text);
                text = nullptr;
            }
            text = grown;
            cap *= 2;
        }
    }
    fclose(f);
    if (text == nullptr)
        return false;
    text[len] = '\0';
    size_t lines = 0;
    for (size_t i = 0; i < len; i++)
        if (text[i] == '\n')
            lines++;
    auto** line = static_cast<char**>(malloc((lines + 1) * sizeof(char*)));
    if (line == nullptr) {
        free(text);
        return false;
    }
    size_t count = 0;
    for (char* p = text; *p != '\0';) {
        char* end = strchr(p, '\n');
        line[count++] = p;
        if (end == nullptr)
            break;
        *end = '\0';
        p = end + 1;
    }
    *out = Lines{text, line, count};
    return true;
}

void lines_free(Lines* l)
{
    free(l->text);
    free(static_cast<void*>(l->line));
    *l = Lines{};
}

// A line of the adversary's output that gives a datagram a fate other than
// going on untouched: one that a script can give again.
bool is_impaired(const char* line)
{
    Direction dir{};
    uint64_t number = 0;
    Fate f{};
    char error[256];
    return script_parse_line(line, &dir, &number, &f, error, sizeof error) == 1;
}

bool write_script(const char* path, char* const* lines, const bool* keep, size_t count)
{
    FILE* f = fopen(path, "we");
    if (f == nullptr)
        return false;
    for (size_t i = 0; i < count; i++)
        if (keep == nullptr || keep[i])
            fprintf(f, "%s\n", lines[i]);
    return fclose(f) == 0;
}

bool copy_file(const char* from, const char* to)
{
    const int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    const int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = out >= 0;
    char buf[65536];
    ssize_t n = 0;
    while (ok && (n = read(in, buf, sizeof buf)) > 0)
        ok = write(out, buf, static_cast<size_t>(n)) == n;
    ok = ok && n == 0;
    close(in);
    if (out >= 0 && close(out) != 0)
        ok = false;
    return ok;
}

// A word as a shell reads it back: quoted unless it is plainly safe.
void print_word(FILE* f, const char* word)
{
    bool safe = *word != '\0';
    for (const char* p = word; *p != '\0'; p++)
        if (strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-+=.,/:%@",
                   *p) == nullptr)
            safe = false;
    if (safe) {
        fputs(word, f);
        return;
    }
    fputc('\'', f);
    for (const char* p = word; *p != '\0'; p++)
        if (*p == '\'')
            fputs("'\\''", f);
        else
            fputc(*p, f);
    fputc('\'', f);
}

// The progress line on a terminal, rewritten in place; nothing elsewhere.
// NOLINTNEXTLINE(cert-dcl50-cpp): printf's own checks apply through the attribute
__attribute__((format(printf, 2, 3))) void progress(const Hunt* h, const char* fmt, ...)
{
    if (!h->tty)
        return;
    va_list args;
    va_start(args, fmt);
    fputs("\r\033[K", stdout);
    vfprintf(stdout, fmt, args);
    va_end(args);
    fflush(stdout);
}

// Ends the progress line, so that a whole line can follow.
void progress_end(const Hunt* h)
{
    if (h->tty)
        fputs("\r\033[K", stdout);
}

// How a run ended, after "passed", "failed: " or "timed out".
const char* ending(const RunResult* r, char* buf, size_t size)
{
    if (r->end == RUN_TIMED_OUT)
        snprintf(buf, size, "timed out after %.2f s", static_cast<double>(r->took_us) / 1e6);
    else if (r->end == RUN_PASSED)
        snprintf(buf, size, "passed in %.2f s", static_cast<double>(r->took_us) / 1e6);
    else if (r->status > 128)
        snprintf(buf, size, "failed: killed by %s after %.2f s", strsignal(r->status - 128),
                 static_cast<double>(r->took_us) / 1e6);
    else
        snprintf(buf, size, "failed: exit status %d after %.2f s", r->status,
                 static_cast<double>(r->took_us) / 1e6);
    return buf;
}

const char* plural(size_t n, const char* one, const char* many)
{
    return n == 1 ? one : many;
}

// One run, with a seed (search) or with the script file alone (shrinking).
void run(Hunt* h, bool seeded, const char* script, RunResult* result)
{
    char fates[PATH_MAX + 64], err[PATH_MAX + 64], out[PATH_MAX + 64], log[PATH_MAX + 64],
        pcap[PATH_MAX + 64], seed_text[24];
    path_in(h, "", "fates", fates, sizeof fates);
    path_in(h, "", "adversary.err", err, sizeof err);
    path_in(h, "", "command.out", out, sizeof out);
    path_in(h, "", "log.jsonl", log, sizeof log);
    path_in(h, "", "record.pcap", pcap, sizeof pcap);
    snprintf(seed_text, sizeof seed_text, "%" PRIu64, h->seed);
    char** av = h->adversary_argv;
    int n = 0;
    av[n++] = const_cast<char*>(h->program);
    if (seeded) {
        av[n++] = const_cast<char*>("--seed");
        av[n++] = seed_text;
    }
    if (script != nullptr) {
        av[n++] = const_cast<char*>("--script");
        av[n++] = const_cast<char*>(script);
    }
    av[n++] = const_cast<char*>("--log");
    av[n++] = log;
    av[n++] = const_cast<char*>("--record");
    av[n++] = pcap;
    if (seeded)
        for (int i = 0; i < h->args->impairment_count; i++)
            av[n++] = h->args->impairments[i];
    av[n] = nullptr;
    const RunPlan plan{av,      h->args->command,    fates,          err,
                       out,     h->args->timeout_us, h->private_net, h->run,
                       h->seed, h->seeded,           &h->child_mask};
    run_once(&plan, result);
}

// The predicate of the shrinking: the command fails with these fates.
bool fails_with(const ShrinkTest* t, void* ctx)
{
    auto* h = static_cast<Hunt*>(ctx);
    if (h->stuck)
        return false;
    char script[PATH_MAX + 64];
    path_in(h, "", "script", script, sizeof script);
    if (!write_script(script, h->impaired, t->keep, t->n)) {
        h->stuck = true;
        h->trouble.end = RUN_NOT_RUN;
        snprintf(h->trouble.why, sizeof h->trouble.why, "cannot write %.300s: %s", script,
                 strerror(errno));
        return false;
    }
    progress(h, "shrinking, step %zu: %zu of %zu fates%s", t->step, t->kept, t->n,
             t->repeated ? ", again" : "");
    RunResult r;
    run(h, false, script, &r);
    if (r.end == RUN_NOT_RUN) {
        h->stuck = true;
        h->trouble = r;
        return false;
    }
    const bool failed = r.end != RUN_PASSED;
    if (!h->tty)
        printf("shrinking, step %zu: %zu of %zu %s%s: %s\n", t->step, t->kept, t->n,
               plural(t->n, "fate", "fates"), t->repeated ? ", again" : "",
               r.end == RUN_PASSED      ? "passes"
               : r.end == RUN_TIMED_OUT ? "times out"
                                        : "fails");
    if (failed) {
        // Kept aside until its repeat confirms it; then it is the best so far.
        rename_run(h, "", "candidate.");
        if (t->confirms)
            rename_run(h, "candidate.", "best.");
    }
    return failed;
}

// A new folder hunt-N under the current one, or the one the user named.
bool make_out_dir(const Hunt* h, char* dir, size_t size)
{
    if (h->args->out_dir != nullptr) {
        snprintf(dir, size, "%s", h->args->out_dir);
        struct stat st {};
        return mkdir(dir, 0777) == 0 ||
               (errno == EEXIST && stat(dir, &st) == 0 && S_ISDIR(st.st_mode));
    }
    for (unsigned i = 1; i < 100000; i++) {
        snprintf(dir, size, "hunt-%u", i);
        if (mkdir(dir, 0777) == 0)
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

bool check_out_dir(const HuntArgs* a, char* error, size_t size);

// What the user named must be there before any run: the script readable
// (the adversary checks its lines), the folder a folder.
bool check_files(const HuntArgs* a, char* error, size_t size)
{
    if (a->script != nullptr && access(a->script, R_OK) != 0) {
        snprintf(error, size, "adversary hunt: cannot read %s: %s", a->script, strerror(errno));
        return false;
    }
    return check_out_dir(a, error, size);
}

bool check_out_dir(const HuntArgs* a, char* error, size_t size)
{
    // The folder itself, or where it is to be made, must take files: found
    // out after a long hunt, the failure would be lost.
    char where[PATH_MAX];
    snprintf(where, sizeof where, "%s", a->out_dir != nullptr ? a->out_dir : ".");
    struct stat st {};
    if (stat(where, &st) == 0 && !S_ISDIR(st.st_mode)) {
        snprintf(error, size, "adversary hunt: --out %.1000s: not a folder", where);
        return false;
    }
    if (stat(where, &st) != 0) {
        char* slash = strrchr(where, '/');
        if (slash == nullptr)
            snprintf(where, sizeof where, ".");
        else if (slash == where)
            slash[1] = '\0';
        else
            *slash = '\0';
    }
    if (access(where, W_OK | X_OK) != 0) {
        snprintf(error, size, "adversary hunt: cannot write into %.1000s: %s", where,
                 strerror(errno));
        return false;
    }
    return true;
}

// Writes the failure's files into the user's folder and says what they are.
int report(Hunt* h, const ShrinkResult* shrunk, const bool* keep)
{
    char dir[PATH_MAX];
    if (!make_out_dir(h, dir, sizeof dir)) {
        fprintf(stderr, "adversary hunt: cannot make the folder %s: %s\n", dir, strerror(errno));
        return 3;
    }
    char script[PATH_MAX + 64];
    snprintf(script, sizeof script, "%s/fates.txt", dir);
    bool ok =
        write_script(script, h->impaired, shrunk->all_passed ? nullptr : keep, h->impaired_count);
    for (size_t i = 1; i < sizeof RUN_FILES / sizeof RUN_FILES[0]; i++) {
        char from[PATH_MAX + 64];
        char to[PATH_MAX + 64];
        path_in(h, "best.", RUN_FILES[i], from, sizeof from);
        snprintf(to, sizeof to, "%s/%s", dir, OUT_FILES[i]);
        ok = copy_file(from, to) && ok;
    }
    if (!ok) {
        fprintf(stderr, "adversary hunt: cannot write the failure's files into %s: %s\n", dir,
                strerror(errno));
        return 3;
    }
    // The run's chart, from its log.
    char log[PATH_MAX + 64];
    char chart[PATH_MAX + 64];
    char why[PATH_MAX + 256];
    snprintf(log, sizeof log, "%s/fates.jsonl", dir);
    snprintf(chart, sizeof chart, "%s/chart.html", dir);
    // Without it the failure is still found and its files written: say why
    // and go on.
    const bool charted = chart_file(log, chart, why, sizeof why) == 0;
    if (!charted)
        fprintf(stderr, "adversary hunt: no chart: %s\n", why);

    char how[128];
    printf("hunt: run %u of %u", h->run, h->args->runs);
    if (h->seeded)
        printf(" (seed %" PRIu64 ")", h->seed);
    printf(" %s\n", ending(&h->failure, how, sizeof how));
    const size_t n = h->impaired_count;
    if (shrunk->all_passed)
        printf("hunt: its %zu %s, replayed as a script, did not make the command fail again: it "
               "depends on timing of its own\n",
               n, plural(n, "fate", "fates"));
    else if (shrunk->kept == 0)
        printf("hunt: the command fails with every datagram forwarded untouched: the failure "
               "needs none of its %zu %s\n",
               n, plural(n, "fate", "fates"));
    else
        printf("hunt: the failure needs %zu of its %zu %s%s:\n", shrunk->kept, n,
               plural(n, "fate", "fates"), shrunk->stopped ? " (shrinking stopped early)" : "");
    for (size_t i = 0; i < n; i++)
        if (shrunk->all_passed || keep[i])
            printf("  %s\n", h->impaired[i]);
    printf("hunt: in %s: fates.txt (the script), fates.jsonl (the adversary's log), "
           "datagrams.pcap (its record), command.out (the command's output)%s\n",
           dir, charted ? ", chart.html (the run's chart)" : "");
    printf("hunt: the same failure again: ");
    print_word(stdout, h->program);
    fputs(" hunt --script ", stdout);
    print_word(stdout, script);
    if (h->args->timeout_given)
        printf(" --timeout %gs", static_cast<double>(h->args->timeout_us) / 1e6);
    fputs(" --", stdout);
    for (char* const* w = h->args->command; *w != nullptr; w++) {
        fputc(' ', stdout);
        print_word(stdout, *w);
    }
    fputc('\n', stdout);
    return 1;
}

// After a failing run: its fates, shrunk.
int shrink_failure(Hunt* h)
{
    char path[PATH_MAX + 64];
    path_in(h, "best.", "fates", path, sizeof path);
    if (!read_lines(path, &h->fates)) {
        fprintf(stderr, "adversary hunt: cannot read %s: %s\n", path, strerror(errno));
        return 3;
    }
    h->impaired = static_cast<char**>(malloc((h->fates.count + 1) * sizeof(char*)));
    bool* keep = static_cast<bool*>(malloc(h->fates.count + 1));
    if (h->impaired == nullptr || keep == nullptr) {
        free(static_cast<void*>(h->impaired));
        free(keep);
        fprintf(stderr, "adversary hunt: out of memory\n");
        return 3;
    }
    for (size_t i = 0; i < h->fates.count; i++)
        if (is_impaired(h->fates.line[i]))
            h->impaired[h->impaired_count++] = h->fates.line[i];
    if (!h->tty)
        printf("shrinking its %zu %s, replayed as a script\n", h->impaired_count,
               plural(h->impaired_count, "fate", "fates"));
    ShrinkResult shrunk{};
    const ShrinkLimits limits{SHRINK_REPEATS, SHRINK_MAX_TESTS};
    int status = 3;
    if (!shrink_ddmin(h->impaired_count, fails_with, h, limits, keep, &shrunk)) {
        fprintf(stderr, "adversary hunt: out of memory\n");
    } else if (h->stuck) {
        progress_end(h);
        if (h->trouble.interrupted != 0) {
            fprintf(stderr, "adversary hunt: %s\n", h->trouble.why);
            status = 128 + h->trouble.interrupted;
        } else {
            fprintf(stderr, "adversary hunt: while shrinking: %s\n", h->trouble.why);
            status = h->trouble.usage ? 2 : 3;
        }
    } else {
        progress_end(h);
        status = report(h, &shrunk, keep);
    }
    free(keep);
    free(static_cast<void*>(h->impaired));
    lines_free(&h->fates);
    return status;
}

int hunt(Hunt* h)
{
    const HuntArgs* a = h->args;
    const bool seeded = a->script == nullptr || a->impairment_count > 0;
    h->seeded = seeded;
    if (seeded)
        printf("hunt: seed %" PRIu64 " (the same hunt again: --seed %" PRIu64 ")\n", a->seed,
               a->seed);
    if (!h->private_net)
        printf("hunt: no private network namespaces here: runs use this host's ports\n");
    for (unsigned i = 1; i <= a->runs; i++) {
        h->run = i;
        h->seed = hunt_run_seed(a->seed, i);
        progress(h, "run %u of %u", i, a->runs);
        RunResult r;
        run(h, seeded, a->script, &r);
        if (r.end == RUN_NOT_RUN) {
            progress_end(h);
            fprintf(stderr, "adversary hunt: run %u: %s\n", i, r.why);
            if (r.interrupted != 0)
                return 128 + r.interrupted;
            return r.usage ? 2 : 3;
        }
        if (!h->tty) {
            char how[128];
            printf("run %u of %u", i, a->runs);
            if (seeded)
                printf(" (seed %" PRIu64 ")", h->seed);
            printf(": %s\n", ending(&r, how, sizeof how));
        }
        if (r.end != RUN_PASSED) {
            h->failure = r;
            rename_run(h, "", "best.");
            return shrink_failure(h);
        }
    }
    progress_end(h);
    printf("hunt: all %u runs passed\n", a->runs);
    return 0;
}

}  // namespace

int hunt_main(int argc, char** argv)
{
    static HuntArgs args;
    char error[2048];
    const int parsed = hunt_parse(argc - 1, argv + 1, &args, error, sizeof error);
    if (parsed == 1) {
        fputs(error, stdout);
        return 0;
    }
    if (parsed != 0 || !check_files(&args, error, sizeof error)) {
        fprintf(stderr, "%s\n", error);
        return 2;
    }
    if (!args.seed_given && getrandom(&args.seed, sizeof args.seed, 0) != sizeof args.seed)
        args.seed = static_cast<uint64_t>(monotonic_us());
    setvbuf(stdout, nullptr, _IOLBF, 0);

    static Hunt h;
    h.args = &args;
    h.program = argv[0];
    h.tty = isatty(STDOUT_FILENO) != 0;
    // Signals are taken when the hunt waits for them, so that a run is
    // always ended and its files removed before the hunt goes.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    sigprocmask(SIG_BLOCK, &block, &h.child_mask);
    h.private_net = run_namespaces_work();

    const char* tmp = getenv("TMPDIR");
    snprintf(h.work, sizeof h.work, "%s/atm-hunt.XXXXXX",
             tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    if (mkdtemp(h.work) == nullptr) {
        fprintf(stderr, "adversary hunt: cannot make a scratch folder %s: %s\n", h.work,
                strerror(errno));
        return 3;
    }
    h.adversary_argv = static_cast<char**>(
        malloc((static_cast<size_t>(args.impairment_count) + 16) * sizeof(char*)));
    int status = 3;
    if (h.adversary_argv == nullptr)
        fprintf(stderr, "adversary hunt: out of memory\n");
    else
        status = hunt(&h);
    free(static_cast<void*>(h.adversary_argv));
    remove_work(&h);
    return status;
}
