// hunt's flow: seeded runs, several side by side (hunt_run.h), then the
// lowest-numbered failing run's fates replayed as a script and shrunk by
// ddmin (shrink.h), then the report. The runs work in a scratch folder under
// TMPDIR, each run's files (the adversary's output, log and record, and the
// command's output) under a prefix of their own; only a failure's files go to
// the user's folder, which is made before the first run so that a folder
// that cannot take them is found at once. The failing run's files are kept
// as "best." while their run is the smallest failure confirmed so far.
//
// The verdict depends on the seed alone, never on how many runs go side by
// side or how fast each is: run k always has the k-th seed, and the failure
// reported is the lowest-numbered one. A failing run stops the runs above it
// and waits for those below it, any of which may fail in turn.
#include "adversary/hunt.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "adversary/chart.h"
#include "adversary/hunt_args.h"
#include "adversary/hunt_junit.h"
#include "adversary/hunt_run.h"
#include "adversary/script.h"
#include "adversary/shrink.h"
#include "router/clock.h"

namespace {

constexpr int SHRINK_REPEATS = 1;              // each kept removal is seen failing twice
constexpr size_t SHRINK_MAX_TESTS = 500;       // runs of the command while shrinking, at most
constexpr int64_t TICK_US = 1000000;           // the terminal's progress line, rewritten
constexpr int64_t PIPE_PROGRESS_US = 5000000;  // a progress line on a pipe, at most this often

// The files of one run, by their names in the scratch folder; a run's own
// have a prefix ("run-7.", "candidate.", "best.").
constexpr const char* RUN_FILES[] = {"fates", "log.jsonl", "record.pcap", "command.out",
                                     "adversary.err"};
// What the kept files are called in the user's folder, in the same order.
constexpr const char* OUT_FILES[] = {nullptr, "fates.jsonl", "datagrams.pcap", "command.out",
                                     nullptr};

// A file's lines, each ended by a NUL in place of its newline.
struct Lines {
    char* text;
    char** line;
    size_t count;
};

// How a run ended, kept for every run: the lines on a pipe go out in the
// runs' order, and the JUnit report names each.
struct Done {
    bool ended;
    RunEnd end;
    int64_t took_us;
};

// Where a run under way keeps its files and its adversary's words.
struct Slot {
    bool busy;
    unsigned run;
    uint64_t seed;
    RunHandle handle;
    char prefix[32];
    char fates[PATH_MAX + 64];
    char err[PATH_MAX + 64];
    char out[PATH_MAX + 64];
    char log[PATH_MAX + 64];
    char pcap[PATH_MAX + 64];
    char seed_text[24];
    char** argv;  // room for the options and the impairments
};

struct Hunt {
    const HuntArgs* args;
    const char* program;  // as invoked
    char self[PATH_MAX];  // this program, for the repeat script
    char work[PATH_MAX];  // the scratch folder
    char out_dir[PATH_MAX];
    bool made_out_dir;              // hunt made it, and removes it when nothing goes in
    char junit_tmp[PATH_MAX + 16];  // the JUnit report until it is complete
    bool tty;
    bool private_net;
    bool seeded;  // runs have seeds (no script, or impairments besides)
    unsigned jobs;
    sigset_t child_mask;
    Slot* slots;  // jobs of them; slot 0 also makes the shrinking's runs
    Done* done;   // one per run
    int64_t start_us;
    time_t started;
    int64_t progress_us;  // when progress was last shown on a pipe
    unsigned next;        // the next run to start
    unsigned printed;     // runs whose line has gone out, in order
    unsigned finished;    // runs that ended
    unsigned failures;    // runs that failed, the lowest and any above it
    bool budget_out;      // --for ran out: no run starts any more

    Lines kept;                 // the lines of --keep: in every run, never shrunk
    char start[PATH_MAX + 64];  // --keep and --script as one script, for the search
    Lines fates;                // every fate line of the failing run
    char** impaired;            // those that are not plain "forwarded", nor --keep's
    size_t impaired_count;
    unsigned run;  // the failing run: the lowest so far, or 0
    uint64_t seed;
    RunResult failure;  // how the failing run ended
    RunResult trouble;  // a run that could not be made: stops the hunt
    bool stuck;
    char* verdict;  // what shrinking kept, as printed, for the JUnit report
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

void remove_run(const Hunt* h, const char* prefix)
{
    for (const char* name : RUN_FILES) {
        char path[PATH_MAX + 64];
        path_in(h, prefix, name, path, sizeof path);
        (void)unlink(path);
    }
}

// Everything in the scratch folder goes, whichever runs made it.
void remove_work(const Hunt* h)
{
    if (DIR* d = opendir(h->work)) {
        while (const dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
                continue;
            (void)unlinkat(dirfd(d), e->d_name, 0);
        }
        closedir(d);
    }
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

// An injection line's injection, its bytes in `bytes`; false for another line.
bool injection_of(const char* line, Injection* out, unsigned char* bytes)
{
    char error[256];
    *out = Injection{};
    return script_parse_injection(line, out, bytes, error, sizeof error) == 1;
}

// A line of the adversary's output that gives a datagram a fate other than
// going on untouched: one that a script can give again.
// An injection is such a line too: what an attack sent that nobody sent is
// shrunk away as a fate is, when the failure does not need it.
bool is_impaired(const char* line)
{
    Direction dir{};
    uint64_t number = 0;
    Fate f{};
    char error[256];
    if (script_parse_line(line, &dir, &number, &f, error, sizeof error) == 1)
        return true;
    Injection injection{};
    static unsigned char bytes[FATE_MAX_PAYLOAD];
    return injection_of(line, &injection, bytes);
}

// The datagram a script line names: false for a line that names none (or
// that this reader does not take apart; such a line matches by its text).
bool line_names(const char* line, Direction* dir, uint64_t* number)
{
    Fate f{};
    char error[256];
    return script_parse_line(line, dir, number, &f, error, sizeof error) == 1;
}

// The same injection: a run prints one with its size and the time it went.
bool same_injection(const Injection* a, const Injection* b)
{
    return a->dir == b->dir && a->after == b->after && (a->after != 0 || a->at_us == b->at_us) &&
           a->len == b->len && memcmp(a->bytes, b->bytes, a->len) == 0;
}

// True when `line` gives again a fate that a line of `kept` gives: the same
// text, the same datagram or the same injection (a run prints a kept line
// with its size and the fates it implies, in its own words).
bool kept_already(const Lines* kept, const char* line)
{
    Direction dir{};
    uint64_t number = 0;
    const bool names = line_names(line, &dir, &number);
    static unsigned char bytes[FATE_MAX_PAYLOAD];
    static unsigned char kept_bytes[FATE_MAX_PAYLOAD];
    Injection injection{};
    const bool injects = !names && injection_of(line, &injection, bytes);
    for (size_t i = 0; i < kept->count; i++) {
        if (strcmp(kept->line[i], line) == 0)
            return true;
        Injection k{};
        if (injects && injection_of(kept->line[i], &k, kept_bytes) &&
            same_injection(&k, &injection))
            return true;
        Direction kdir{};
        uint64_t knumber = 0;
        if (names && line_names(kept->line[i], &kdir, &knumber) && kdir == dir && knumber == number)
            return true;
    }
    return false;
}

// Keeps the lines that say something: a blank line or a comment of --keep
// is neither a fate nor worth repeating.
void drop_empty_lines(Lines* l)
{
    size_t n = 0;
    for (size_t i = 0; i < l->count; i++) {
        const char* p = l->line[i];
        while (*p == ' ' || *p == '\t' || *p == '\r')
            p++;
        if (*p != '\0' && *p != '#')
            l->line[n++] = l->line[i];
    }
    l->count = n;
}

// Written under a name of its own and renamed into place: a script cut short
// (a full disk) would read as fates that were never given, and an empty one
// as "forward everything". False with errno set, and nothing left behind.
bool write_script(const char* path, const Lines* kept, char* const* lines, const bool* keep,
                  size_t count)
{
    char tmp[PATH_MAX + 80];
    snprintf(tmp, sizeof tmp, "%s.partial", path);
    FILE* f = fopen(tmp, "we");
    if (f == nullptr)
        return false;
    bool ok = true;
    for (size_t i = 0; ok && i < kept->count; i++)
        ok = fprintf(f, "%s\n", kept->line[i]) >= 0;
    for (size_t i = 0; ok && i < count; i++)
        if (keep == nullptr || keep[i])
            ok = fprintf(f, "%s\n", lines[i]) >= 0;
    ok = fflush(f) == 0 && ok;
    int e = errno;
    if (fclose(f) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok && rename(tmp, path) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        (void)unlink(tmp);
        errno = e != 0 ? e : EIO;
    }
    return ok;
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
    while (ok && (n = read(in, buf, sizeof buf)) > 0) {
        const ssize_t w = write(out, buf, static_cast<size_t>(n));
        ok = w == n;
        // A short write to a file is a full device, and sets no errno.
        if (w >= 0 && w < n)
            errno = ENOSPC;
    }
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

// "42s", "3m05s" or "1h02m", for how long is left.
void put_duration(FILE* f, int64_t us)
{
    const int64_t s = us / 1000000;
    if (s < 60)
        fprintf(f, "%" PRId64 "s", s);
    else if (s < 3600)
        fprintf(f, "%" PRId64 "m%02" PRId64 "s", s / 60, s % 60);
    else
        fprintf(f, "%" PRId64 "h%02" PRId64 "m", s / 3600, s / 60 % 60);
}

// Runs done, failures, the rate and the time left: rewritten in place on a
// terminal (at each run's end and each second), a line of its own on a pipe
// at most every few seconds.
void show_progress(Hunt* h, bool final_line)
{
    const int64_t now = monotonic_us();
    if (!h->tty && (final_line || now - h->progress_us < PIPE_PROGRESS_US))
        return;
    h->progress_us = now;
    const HuntArgs* a = h->args;
    const double elapsed = static_cast<double>(now - h->start_us) / 1e6;
    const double rate = elapsed > 0 ? h->finished / elapsed : 0;
    fputs(h->tty ? "\r\033[K" : "hunt: ", stdout);
    if (a->runs_given || a->for_us == 0)
        printf("%u of %u runs done", h->finished, a->runs);
    else
        printf("%u runs done", h->finished);
    printf(", %u %s, %.1f runs/s", h->failures, plural(h->failures, "failure", "failures"), rate);
    // What is left: the runs to go at this rate, or the budget, whichever
    // ends first.
    int64_t left = -1;
    if ((a->runs_given || a->for_us == 0) && rate > 0)
        left = static_cast<int64_t>((a->runs - h->finished) / rate * 1e6);
    if (a->for_us > 0) {
        const int64_t budget_left = std::max<int64_t>(h->start_us + a->for_us - now, 0);
        left = left < 0 ? budget_left : std::min(left, budget_left);
    }
    if (h->run != 0) {
        printf(", run %u failed: waiting for the runs below it", h->run);
    } else if (left >= 0) {
        fputs(", about ", stdout);
        put_duration(stdout, left);
        fputs(" left", stdout);
    }
    fputs(h->tty ? "" : "\n", stdout);
    fflush(stdout);
}

// The adversary's words for one run, and the plan that runs it: with a seed
// (search) or with the script file alone (shrinking, where the seed is the
// failing run's, so that its log names it).
RunPlan plan_run(Hunt* h, Slot* slot, const char* prefix, bool search, const char* script)
{
    snprintf(slot->prefix, sizeof slot->prefix, "%s", prefix);
    path_in(h, prefix, "fates", slot->fates, sizeof slot->fates);
    path_in(h, prefix, "adversary.err", slot->err, sizeof slot->err);
    path_in(h, prefix, "command.out", slot->out, sizeof slot->out);
    path_in(h, prefix, "log.jsonl", slot->log, sizeof slot->log);
    path_in(h, prefix, "record.pcap", slot->pcap, sizeof slot->pcap);
    snprintf(slot->seed_text, sizeof slot->seed_text, "%" PRIu64, slot->seed);
    char** av = slot->argv;
    int n = 0;
    av[n++] = const_cast<char*>(h->program);
    if (h->seeded) {
        av[n++] = const_cast<char*>("--seed");
        av[n++] = slot->seed_text;
    }
    if (script != nullptr) {
        av[n++] = const_cast<char*>("--script");
        av[n++] = const_cast<char*>(script);
    }
    if (search && h->seeded)
        n += hunt_adversary_options(h->args, av + n);
    av[n++] = const_cast<char*>("--log");
    av[n++] = slot->log;
    av[n++] = const_cast<char*>("--record");
    av[n++] = slot->pcap;
    if (search && h->seeded)
        for (int i = 0; i < h->args->impairment_count; i++)
            av[n++] = h->args->impairments[i];
    av[n] = nullptr;
    return RunPlan{av,         h->args->command,    slot->fates,    slot->err,
                   slot->out,  h->args->timeout_us, h->private_net, slot->run,
                   slot->seed, h->seeded,           &h->child_mask};
}

// The predicate of the shrinking: the command fails with these fates. The
// script goes where the failure's script is kept, so that the logs of the
// runs (and the chart drawn from the kept one) name that file.
bool fails_with(const ShrinkTest* t, void* ctx)
{
    auto* h = static_cast<Hunt*>(ctx);
    if (h->stuck)
        return false;
    char script[PATH_MAX + 64];
    snprintf(script, sizeof script, "%s/fates.txt", h->out_dir);
    if (!write_script(script, &h->kept, h->impaired, t->keep, t->n)) {
        h->stuck = true;
        h->trouble.end = RUN_NOT_RUN;
        snprintf(h->trouble.why, sizeof h->trouble.why, "cannot write %.300s: %s", script,
                 strerror(errno));
        return false;
    }
    progress(h, "shrinking, step %zu: %zu of %zu fates%s", t->step, t->kept, t->n,
             t->repeated ? ", again" : "");
    Slot* slot = &h->slots[0];
    slot->run = h->run;
    slot->seed = h->seed;
    const RunPlan plan = plan_run(h, slot, "", false, script);
    RunResult r;
    run_once(&plan, &r);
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

// The folder a failure's files go into, made (or checked) before the first
// run: a new hunt-N under the current one, or the one the user named. A file
// is made and removed in it, since only that shows it takes files (root may
// write anywhere, but not into /proc). False with the reason in `error`.
bool prepare_out_dir(Hunt* h, char* error, size_t size)
{
    const HuntArgs* a = h->args;
    char* dir = h->out_dir;
    if (a->out_dir != nullptr) {
        snprintf(dir, sizeof h->out_dir, "%s", a->out_dir);
        struct stat st {};
        if (mkdir(dir, 0777) == 0) {
            h->made_out_dir = true;
        } else if (errno != EEXIST || stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
            if (errno == EEXIST || (stat(dir, &st) == 0 && !S_ISDIR(st.st_mode)))
                snprintf(error, size, "adversary hunt: --out %.1000s: not a folder", dir);
            else
                snprintf(error, size, "adversary hunt: cannot write into %.1000s: %s", dir,
                         strerror(errno));
            return false;
        }
    } else {
        for (unsigned i = 1; i < 100000 && !h->made_out_dir; i++) {
            snprintf(dir, sizeof h->out_dir, "hunt-%u", i);
            if (mkdir(dir, 0777) == 0)
                h->made_out_dir = true;
            else if (errno != EEXIST)
                break;
        }
        if (!h->made_out_dir) {
            snprintf(error, size, "adversary hunt: cannot make a folder %.1000s: %s", dir,
                     strerror(errno));
            return false;
        }
    }
    char probe[PATH_MAX + 32];
    snprintf(probe, sizeof probe, "%s/.hunt-probe.XXXXXX", dir);
    const int fd = mkostemp(probe, O_CLOEXEC);
    if (fd < 0) {
        snprintf(error, size, "adversary hunt: cannot write into %.1000s: %s", dir,
                 strerror(errno));
        if (h->made_out_dir)
            (void)rmdir(dir);
        h->made_out_dir = false;
        return false;
    }
    close(fd);
    (void)unlink(probe);
    return true;
}

// The JUnit report is written in full under a name of its own, made now so
// that a place that cannot take it is found before the first run.
bool prepare_junit(Hunt* h, char* error, size_t size)
{
    if (h->args->junit == nullptr)
        return true;
    snprintf(h->junit_tmp, sizeof h->junit_tmp, "%s.XXXXXX", h->args->junit);
    const int fd = mkostemp(h->junit_tmp, O_CLOEXEC);
    if (fd < 0) {
        snprintf(error, size, "adversary hunt: --junit %.1000s: cannot write it: %s",
                 h->args->junit, strerror(errno));
        h->junit_tmp[0] = '\0';
        return false;
    }
    close(fd);
    return true;
}

// The out folder's files of a failure that could not be reported, and the
// folder when hunt made it and nothing is in it.
void remove_out(Hunt* h, bool keep_files)
{
    if (!keep_files) {
        // In a folder the user had, only the script that the shrinking wrote
        // there: the other files may be an earlier failure's.
        static const char* const names[] = {
            "fates.txt.partial", "fates.txt",  "fates.jsonl", "datagrams.pcap",
            "command.out",       "chart.html", "repeat"};
        const size_t count = h->made_out_dir ? sizeof names / sizeof names[0] : 2;
        for (size_t i = 0; i < count; i++) {
            char path[PATH_MAX + 64];
            snprintf(path, sizeof path, "%s/%s", h->out_dir, names[i]);
            (void)unlink(path);
        }
    }
    if (h->made_out_dir)
        (void)rmdir(h->out_dir);
}

// A script that the runs will read, read now: a bad line is the user's
// word, found before any run, with its file and line.
bool check_script(const char* path, char* error, size_t size)
{
    char why[1024];
    int status = 0;
    Script* s = script_read(path, why, sizeof why, &status);
    if (s == nullptr) {
        if (status == 1)
            snprintf(error, size, "adversary hunt: cannot read %s: %s", path, strerror(errno));
        else
            snprintf(error, size, "adversary hunt: %s", why);
        return false;
    }
    script_free(s);
    return true;
}

// What the user named must be there before any run, and the scripts good:
// --keep's lines and --script's go to the same runs, so a datagram may have
// a fate in one or the other, or the same line in both (the script that a
// failure leaves holds --keep's lines, and is given back with it).
bool check_files(const HuntArgs* a, Lines* kept, char* error, size_t size)
{
    if (a->script != nullptr && !check_script(a->script, error, size))
        return false;
    if (a->inject_from != nullptr && access(a->inject_from, R_OK) != 0) {
        snprintf(error, size, "adversary hunt: cannot read %s: %s", a->inject_from,
                 strerror(errno));
        return false;
    }
    if (a->keep == nullptr)
        return true;
    if (!check_script(a->keep, error, size))
        return false;
    if (!read_lines(a->keep, kept)) {
        snprintf(error, size, "adversary hunt: cannot read %s: %s", a->keep, strerror(errno));
        return false;
    }
    drop_empty_lines(kept);
    Lines script{};
    if (a->script != nullptr && !read_lines(a->script, &script)) {
        snprintf(error, size, "adversary hunt: cannot read %s: %s", a->script, strerror(errno));
        return false;
    }
    bool ok = true;
    for (size_t i = 0; ok && i < script.count; i++) {
        Direction dir{};
        uint64_t number = 0;
        const char* line = script.line[i];
        if (!line_names(line, &dir, &number) || !kept_already(kept, line))
            continue;
        bool same = false;
        for (size_t k = 0; k < kept->count && !same; k++)
            same = strcmp(kept->line[k], line) == 0;
        if (!same) {
            snprintf(error, size,
                     "adversary hunt: %s:%zu: %s #%" PRIu64
                     " has a fate in %s (--keep) already: give each datagram one",
                     a->script, i + 1, direction_name(dir), number, a->keep);
            ok = false;
        }
    }
    lines_free(&script);
    return ok;
}

// The one script that the search's runs start from: --keep's lines, then
// --script's less those that repeat them.
bool write_start(Hunt* h)
{
    snprintf(h->start, sizeof h->start, "%s/start.txt", h->work);
    Lines script{};
    if (h->args->script != nullptr && !read_lines(h->args->script, &script))
        return false;
    bool* keep = static_cast<bool*>(malloc(script.count + 1));
    bool ok = keep != nullptr;
    for (size_t i = 0; ok && i < script.count; i++)
        keep[i] = !kept_already(&h->kept, script.line[i]);
    ok = ok && write_script(h->start, &h->kept, script.line, keep, script.count);
    free(keep);
    lines_free(&script);
    return ok;
}

// The command line that repeats the failure, as a shell reads it back.
void put_command(FILE* f, const Hunt* h, const char* program, const char* script, const char* keep)
{
    print_word(f, program);
    fputs(" hunt --script ", f);
    print_word(f, script);
    if (keep != nullptr) {
        fputs(" --keep ", f);
        print_word(f, keep);
    }
    if (h->args->timeout_given) {
        fputs(" --timeout ", f);
        print_word(f, h->args->timeout_text);
    }
    fputs(" --", f);
    for (char* const* w = h->args->command; *w != nullptr; w++) {
        fputc(' ', f);
        print_word(f, *w);
    }
}

// An executable script in the folder that repeats the failure as it was
// found: in the same working folder, with the environment the command was
// given (the user's own variables too: the failure may depend on them), and
// the kept script. The environment is the hunt's own less what hunt sets
// for each run itself.
bool write_repeat(const Hunt* h, const char* dir)
{
    char path[PATH_MAX + 64];
    snprintf(path, sizeof path, "%s/repeat", dir);
    char cwd[PATH_MAX];
    char script[PATH_MAX * 2 + 16];
    char keep[PATH_MAX * 2 + 16];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return false;
    if (dir[0] == '/')
        snprintf(script, sizeof script, "%s/fates.txt", dir);
    else
        snprintf(script, sizeof script, "%s/%s/fates.txt", cwd, dir);
    const char* k = h->args->keep;
    if (k != nullptr)
        snprintf(keep, sizeof keep, "%s%s%s", k[0] == '/' ? "" : cwd, k[0] == '/' ? "" : "/", k);
    FILE* f = fopen(path, "we");
    if (f == nullptr)
        return false;
    fputs("#!/bin/sh\n"
          "# The failure that adversary hunt found, once more: its kept fates replayed\n"
          "# in the same folder, with the same environment and command.\n"
          "cd ",
          f);
    print_word(f, cwd);
    fputs(" || exit 2\nexec env -i", f);
    for (char** e = environ; *e != nullptr; e++) {
        if (strncmp(*e, "HUNT_RUN=", 9) == 0 || strncmp(*e, "HUNT_SEED=", 10) == 0 ||
            strncmp(*e, "LISTEN_", 7) == 0)
            continue;
        fputs(" \\\n  ", f);
        print_word(f, *e);
    }
    fputs(" \\\n  ", f);
    put_command(f, h, h->self, script, k != nullptr ? keep : nullptr);
    fputc('\n', f);
    bool ok = fflush(f) == 0 && ferror(f) == 0;
    ok = fclose(f) == 0 && ok;
    ok = ok && chmod(path, 0755) == 0;
    if (!ok)
        (void)unlink(path);
    return ok;
}

// Writes the failure's files into the user's folder and says what they are.
int report(Hunt* h, const ShrinkResult* shrunk, const bool* keep)
{
    const char* dir = h->out_dir;
    char script[PATH_MAX + 64];
    snprintf(script, sizeof script, "%s/fates.txt", dir);
    bool ok = write_script(script, &h->kept, h->impaired, shrunk->all_passed ? nullptr : keep,
                           h->impaired_count);
    int e = ok ? 0 : errno;
    for (size_t i = 1; ok && i < sizeof RUN_FILES / sizeof RUN_FILES[0]; i++) {
        if (OUT_FILES[i] == nullptr)
            continue;
        char from[PATH_MAX + 64];
        char to[PATH_MAX + 64];
        path_in(h, "best.", RUN_FILES[i], from, sizeof from);
        snprintf(to, sizeof to, "%s/%s", dir, OUT_FILES[i]);
        ok = copy_file(from, to);
        e = ok ? 0 : errno;
    }
    ok = ok && write_repeat(h, dir);
    if (!ok) {
        fprintf(stderr, "adversary hunt: cannot write the failure's files into %s: %s\n", dir,
                strerror(e != 0       ? e
                         : errno != 0 ? errno
                                      : EIO));
        remove_out(h, false);
        return 3;
    }
    // The run's chart, from its log, named as the hunt's run.
    char log[PATH_MAX + 64];
    char chart[PATH_MAX + 64];
    char name[PATH_MAX + 160];
    char why[PATH_MAX + 256];
    snprintf(log, sizeof log, "%s/fates.jsonl", dir);
    snprintf(chart, sizeof chart, "%s/chart.html", dir);
    if (h->seeded)
        snprintf(name, sizeof name, "%s, run %u of the hunt with seed %" PRIu64, log, h->run,
                 h->args->seed);
    else
        snprintf(name, sizeof name, "%s, run %u of the hunt", log, h->run);
    // Without it the failure is still found and its files written: say why
    // and go on.
    bool charted = false;
    if (FILE* lf = fopen(log, "re")) {
        charted = chart_stream(lf, name, chart, why, sizeof why) == 0;
        fclose(lf);
    } else {
        snprintf(why, sizeof why, "cannot read %s: %s", log, strerror(errno));
    }
    if (!charted)
        fprintf(stderr, "adversary hunt: no chart: %s\n", why);

    char how[128];
    printf("hunt: run %u of %u", h->run, h->args->runs);
    if (h->seeded)
        printf(" (seed %" PRIu64 ")", h->seed);
    printf(" %s\n", ending(&h->failure, how, sizeof how));
    // The verdict goes to the JUnit report too.
    size_t verdict_size = 0;
    FILE* v = open_memstream(&h->verdict, &verdict_size);
    FILE* out = v != nullptr ? v : stdout;
    const size_t n = h->impaired_count;
    if (shrunk->all_passed)
        fprintf(out,
                "hunt: its %zu %s, replayed as a script, did not make the command fail again: "
                "it depends on timing of its own\n",
                n, plural(n, "fate", "fates"));
    else if (shrunk->kept == 0 && h->kept.count > 0)
        fprintf(out,
                "hunt: the command fails with the fates of --keep alone: the failure needs "
                "none of its %zu other %s\n",
                n, plural(n, "fate", "fates"));
    else if (shrunk->kept == 0)
        fprintf(out,
                "hunt: the command fails with every datagram forwarded untouched: the failure "
                "needs none of its %zu %s\n",
                n, plural(n, "fate", "fates"));
    else
        fprintf(out, "hunt: the failure needs %zu of its %zu %s%s%s:\n", shrunk->kept, n,
                plural(n, "fate", "fates"), h->kept.count > 0 ? ", besides those of --keep" : "",
                shrunk->stopped ? " (shrinking stopped early)" : "");
    for (size_t i = 0; i < n; i++)
        if (shrunk->all_passed || keep[i])
            fprintf(out, "  %s\n", h->impaired[i]);
    if (h->kept.count > 0) {
        fputs("hunt: and those of --keep (", out);
        print_word(out, h->args->keep);
        fputs("), in every run:\n", out);
        for (size_t i = 0; i < h->kept.count; i++)
            fprintf(out, "  %s\n", h->kept.line[i]);
    }
    fprintf(out,
            "hunt: in %s: fates.txt (the script), fates.jsonl (the adversary's log), "
            "datagrams.pcap (its record), command.out (the command's output), repeat (the "
            "failure again)%s\n",
            dir, charted ? ", chart.html (the run's chart)" : "");
    fputs("hunt: the same failure again: ", out);
    char repeat[PATH_MAX + 64];
    snprintf(repeat, sizeof repeat, "%s%s/repeat",
             dir[0] == '/' || strncmp(dir, "./", 2) == 0 ? "" : "./", dir);
    print_word(out, repeat);
    fputs("\nhunt: its command: ", out);
    put_command(out, h, h->program, script, h->args->keep);
    fputc('\n', out);
    if (v != nullptr) {
        fclose(v);
        if (h->verdict != nullptr)
            fputs(h->verdict, stdout);
    }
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
        if (is_impaired(h->fates.line[i]) && !kept_already(&h->kept, h->fates.line[i]))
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
    if (status != 1)
        remove_out(h, false);
    free(keep);
    free(static_cast<void*>(h->impaired));
    lines_free(&h->fates);
    return status;
}

// The line of each run on a pipe, in the runs' order whatever order they
// end in; none beyond the failing run.
void print_runs(Hunt* h)
{
    while (h->printed + 1 < h->next && h->done[h->printed].ended &&
           (h->run == 0 || h->printed < h->run)) {
        const unsigned i = ++h->printed;
        if (h->tty)
            continue;
        const Done* d = &h->done[i - 1];
        RunResult r{};
        r.end = d->end;
        r.took_us = d->took_us;
        if (i == h->run)
            r = h->failure;
        char how[128];
        printf("run %u of %u", i, h->args->runs);
        if (h->seeded)
            printf(" (seed %" PRIu64 ")", hunt_run_seed(h->args->seed, i));
        printf(": %s\n", ending(&r, how, sizeof how));
    }
}

// Stops the runs under way above `above` (all of them with 0) and removes
// their files: they no longer count.
void stop_runs(Hunt* h, unsigned above)
{
    for (unsigned j = 0; j < h->jobs; j++) {
        Slot* slot = &h->slots[j];
        if (!slot->busy || slot->run <= above)
            continue;
        RunResult ignored;
        run_stop(&slot->handle, &ignored);
        slot->busy = false;
        remove_run(h, slot->prefix);
    }
}

// Takes the end of the run in `slot`. False when the run could not be made,
// which stops the hunt (in h->trouble).
bool run_done(Hunt* h, Slot* slot, const RunResult* r)
{
    slot->busy = false;
    if (r->end == RUN_NOT_RUN) {
        h->trouble = *r;
        snprintf(h->trouble.why, sizeof h->trouble.why, "run %u: %.480s", slot->run, r->why);
        remove_run(h, slot->prefix);
        return false;
    }
    h->finished++;
    h->done[slot->run - 1] = Done{true, r->end, r->took_us};
    if (r->end == RUN_PASSED) {
        remove_run(h, slot->prefix);
        return true;
    }
    h->failures++;
    if (h->run != 0 && h->run < slot->run) {
        remove_run(h, slot->prefix);
        return true;
    }
    h->run = slot->run;
    h->seed = slot->seed;
    h->failure = *r;
    rename_run(h, slot->prefix, "best.");
    stop_runs(h, slot->run);
    return true;
}

// The search: runs side by side, each started in order with its own seed,
// until every run has passed, a failure is found (and every run below it
// has ended), the budget runs out, or the hunt is stopped. Returns -1 to go
// on to the report, or the exit status.
int search(Hunt* h)
{
    const HuntArgs* a = h->args;
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGCHLD);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    sigaddset(&stop, SIGPIPE);
    for (;;) {
        for (unsigned j = 0; j < h->jobs; j++) {
            Slot* slot = &h->slots[j];
            if (slot->busy || h->next > a->runs || h->run != 0 || h->budget_out)
                continue;
            if (a->for_us > 0 && monotonic_us() - h->start_us >= a->for_us) {
                h->budget_out = true;
                break;
            }
            slot->run = h->next++;
            slot->seed = hunt_run_seed(a->seed, slot->run);
            char prefix[32];
            snprintf(prefix, sizeof prefix, "run-%u.", slot->run);
            const RunPlan plan =
                plan_run(h, slot, prefix, true, h->start[0] != '\0' ? h->start : a->script);
            RunResult r;
            if (!run_start(&plan, &slot->handle, &r)) {
                run_done(h, slot, &r);
                stop_runs(h, 0);
                progress_end(h);
                fprintf(stderr, "adversary hunt: %s\n", h->trouble.why);
                return 3;
            }
            slot->busy = true;
        }
        bool any = false;
        int64_t wake = monotonic_us() + (h->tty ? TICK_US : PIPE_PROGRESS_US);
        for (unsigned j = 0; j < h->jobs; j++)
            if (h->slots[j].busy) {
                any = true;
                wake = std::min(wake, h->slots[j].handle.deadline_us);
            }
        if (!any)
            break;
        if (a->for_us > 0 && h->run == 0)
            wake = std::min(wake, h->start_us + a->for_us);
        const int64_t left = std::max<int64_t>(wake - monotonic_us(), 1);
        timespec ts{};
        ts.tv_sec = left / 1000000;
        ts.tv_nsec = left % 1000000 * 1000;
        const int sig = sigtimedwait(&stop, nullptr, &ts);
        if (sig > 0 && sig != SIGCHLD) {
            stop_runs(h, 0);
            progress_end(h);
            if (sig == SIGPIPE)
                fputs("adversary hunt: standard output was closed: the hunt stopped\n", stderr);
            else
                fprintf(stderr, "adversary hunt: run %u: interrupted by %s\n",
                        h->printed + 1 < h->next ? h->printed + 1 : h->next - 1, strsignal(sig));
            return 128 + sig;
        }
        for (unsigned j = 0; j < h->jobs; j++) {
            Slot* slot = &h->slots[j];
            RunResult r;
            if (!slot->busy || !run_ended(&slot->handle, &r))
                continue;
            if (!run_done(h, slot, &r)) {
                stop_runs(h, 0);
                progress_end(h);
                fprintf(stderr, "adversary hunt: %s\n", h->trouble.why);
                return h->trouble.usage ? 2 : 3;
            }
        }
        // The budget: runs still going do not count, unless a failure
        // waits for them.
        if (a->for_us > 0 && h->run == 0 && monotonic_us() - h->start_us >= a->for_us) {
            h->budget_out = true;
            stop_runs(h, 0);
        }
        print_runs(h);
        show_progress(h, false);
    }
    print_runs(h);
    return -1;
}

// What the JUnit report holds: the runs that counted, in order.
bool write_junit(Hunt* h)
{
    const HuntArgs* a = h->args;
    auto* cases = static_cast<JunitCase*>(calloc(h->next > 0 ? h->next : 1, sizeof(JunitCase)));
    char* command = nullptr;
    size_t command_size = 0;
    char* impairments = nullptr;
    size_t impairments_size = 0;
    FILE* c = open_memstream(&command, &command_size);
    FILE* im = open_memstream(&impairments, &impairments_size);
    bool ok = cases != nullptr && c != nullptr && im != nullptr;
    if (c != nullptr) {
        for (char* const* w = a->command; *w != nullptr; w++) {
            if (w != a->command)
                fputc(' ', c);
            print_word(c, *w);
        }
        fclose(c);
    }
    if (im != nullptr) {
        for (int i = 0; i < a->impairment_count; i++)
            fprintf(im, "%s%s", i > 0 ? " " : "", a->impairments[i]);
        fclose(im);
    }
    size_t count = 0;
    for (unsigned i = 1; ok && i < h->next && (h->run == 0 || i <= h->run); i++) {
        const Done* d = &h->done[i - 1];
        if (!d->ended)
            continue;
        cases[count++] = JunitCase{i, hunt_run_seed(a->seed, i), d->end != RUN_PASSED,
                                   d->end == RUN_TIMED_OUT, d->took_us};
    }
    char message[160];
    char how[128];
    snprintf(message, sizeof message, "run %u %s", h->run, ending(&h->failure, how, sizeof how));
    char out[PATH_MAX + 64];
    snprintf(out, sizeof out, "%s/command.out", h->out_dir);
    const JunitReport junit{a->seed,
                            h->seeded,
                            command != nullptr ? command : "",
                            impairments != nullptr ? impairments : "",
                            cases,
                            count,
                            message,
                            h->verdict,
                            h->run != 0 ? out : nullptr,
                            monotonic_us() - h->start_us,
                            h->started};
    char error[PATH_MAX + 256];
    if (ok)
        ok = junit_write(h->junit_tmp, &junit, error, sizeof error);
    else
        snprintf(error, sizeof error, "out of memory");
    if (ok && rename(h->junit_tmp, a->junit) != 0) {
        snprintf(error, sizeof error, "cannot write %s: %s", a->junit, strerror(errno));
        ok = false;
    }
    if (ok)
        h->junit_tmp[0] = '\0';
    else
        fprintf(stderr, "adversary hunt: no JUnit report: %s\n", error);
    free(cases);
    free(command);
    free(impairments);
    return ok;
}

int hunt(Hunt* h)
{
    const HuntArgs* a = h->args;
    if (h->seeded)
        printf("hunt: seed %" PRIu64 " (the same hunt again: --seed %" PRIu64 ")\n", a->seed,
               a->seed);
    if (!h->private_net)
        printf("hunt: no private network namespaces here: runs use this host's ports, one at a "
               "time\n");
    h->done = static_cast<Done*>(calloc(a->runs, sizeof(Done)));
    if (h->done == nullptr) {
        fprintf(stderr, "adversary hunt: out of memory\n");
        return 3;
    }
    int status = search(h);
    if (status < 0 && h->run != 0) {
        progress_end(h);
        status = shrink_failure(h);
    } else if (status < 0) {
        progress_end(h);
        unsigned passed = 0;
        for (unsigned i = 0; i < h->next - 1; i++)
            passed += h->done[i].ended ? 1 : 0;
        if (h->budget_out) {
            printf("hunt: all %u runs passed in the time given (--for ", passed);
            print_word(stdout, a->for_time_text);
            fputs(")\n", stdout);
        } else {
            printf("hunt: all %u runs passed\n", passed);
        }
        status = 0;
    }
    if ((status == 0 || status == 1) && a->junit != nullptr && !write_junit(h))
        status = 3;
    free(h->done);
    free(h->verdict);
    return status;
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
    static Hunt h;
    if (parsed != 0 || !check_files(&args, &h.kept, error, sizeof error)) {
        fprintf(stderr, "%s\n", error);
        lines_free(&h.kept);
        return 2;
    }
    if (!args.seed_given && getrandom(&args.seed, sizeof args.seed, 0) != sizeof args.seed)
        args.seed = static_cast<uint64_t>(monotonic_us());
    setvbuf(stdout, nullptr, _IOLBF, 0);

    h.args = &args;
    h.program = argv[0];
    h.tty = isatty(STDOUT_FILENO) != 0;
    // An attack of the adversary's own draws from the seed too, and the
    // attacker is given it.
    h.seeded = args.script == nullptr || args.impairment_count > 0 || args.attacker != nullptr ||
               args.inject_from != nullptr;
    const ssize_t self = readlink("/proc/self/exe", h.self, sizeof h.self - 1);
    if (self <= 0)
        snprintf(h.self, sizeof h.self, "%s", argv[0]);
    else
        h.self[self] = '\0';
    // Signals are taken when the hunt waits for them, so that a run is
    // always ended and its files removed before the hunt goes. A closed
    // standard output (SIGPIPE) is one of them: the write fails, and the
    // signal waits for the hunt to stop as it does on the others.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    sigaddset(&block, SIGPIPE);
    sigprocmask(SIG_BLOCK, &block, &h.child_mask);
    if (!prepare_out_dir(&h, error, sizeof error) || !prepare_junit(&h, error, sizeof error)) {
        fprintf(stderr, "%s\n", error);
        remove_out(&h, true);
        return 2;
    }
    h.private_net = run_namespaces_work();
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    h.jobs = !h.private_net ? 1 : args.jobs != 0 ? args.jobs : hunt_default_jobs(cores);
    if (h.jobs > args.runs)
        h.jobs = args.runs;
    h.start_us = monotonic_us();
    h.progress_us = h.start_us;
    h.started = time(nullptr);
    h.next = 1;

    int status = 3;
    const char* tmp = getenv("TMPDIR");
    snprintf(h.work, sizeof h.work, "%s/atm-hunt.XXXXXX",
             tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    if (mkdtemp(h.work) == nullptr) {
        fprintf(stderr, "adversary hunt: cannot make a scratch folder %s: %s\n", h.work,
                strerror(errno));
        h.work[0] = '\0';
    } else {
        h.slots = static_cast<Slot*>(calloc(h.jobs, sizeof(Slot)));
        bool ok = h.slots != nullptr;
        for (unsigned j = 0; ok && j < h.jobs; j++) {
            h.slots[j].argv = static_cast<char**>(
                malloc((static_cast<size_t>(args.impairment_count) + 24) * sizeof(char*)));
            ok = h.slots[j].argv != nullptr;
        }
        if (!ok) {
            fprintf(stderr, "adversary hunt: out of memory\n");
        } else if (args.keep != nullptr && !write_start(&h)) {
            fprintf(stderr, "adversary hunt: cannot write %s: %s\n", h.start, strerror(errno));
        } else {
            status = hunt(&h);
        }
        for (unsigned j = 0; h.slots != nullptr && j < h.jobs; j++)
            free(static_cast<void*>(h.slots[j].argv));
        free(h.slots);
        remove_work(&h);
    }
    lines_free(&h.kept);
    if (status != 1)
        remove_out(&h, true);
    if (h.junit_tmp[0] != '\0')
        (void)unlink(h.junit_tmp);
    // A standard output closed at the end: say so, as when closed earlier.
    errno = 0;
    const bool flushed = fflush(stdout) == 0 && ferror(stdout) == 0;
    const int flush_errno = errno != 0 ? errno : EIO;
    sigset_t pending;
    sigemptyset(&pending);
    if ((!flushed && flush_errno == EPIPE) ||
        (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1)) {
        if (status < 128)
            fputs("adversary hunt: standard output was closed: the hunt stopped\n", stderr);
        return 128 + SIGPIPE;
    }
    // A verdict that could not be printed (a full disk) is no verdict.
    if (!flushed && status < 2) {
        fprintf(stderr, "adversary hunt: cannot write standard output: %s\n",
                strerror(flush_errno));
        return 3;
    }
    return status;
}
