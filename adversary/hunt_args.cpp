/*
 * Turns the words after "hunt" into a HuntArgs, bounding each count and time; every text field and
 * the command point into argv, so argv must outlive the HuntArgs. hunt_parse reads options up to
 * the first impairment. It then hands the adversary's options and the impairments to the
 * adversary's own parser once, so a mistake shows before any run starts. hunt_adversary_options
 * builds the same leading words each run gets. hunt_run_seed derives a run's seed from the hunt's
 * seed without stepping through earlier runs, and hunt_default_jobs sizes the pool when --jobs is
 * absent.
 */
#include "adversary/hunt_args.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adversary/command_line.h"

const char HUNT_USAGE[] =
    "usage: adversary hunt [--runs N] [--for TIME] [--jobs N] [--seed N] [--timeout T]\n"
    "                      [--out DIR] [--junit FILE] [--script FILE] [--keep FILE]\n"
    "                      [IMPAIRMENT...] [to-bank IMPAIRMENT...] [to-atm IMPAIRMENT...]\n"
    "                      -- COMMAND [ARG...]\n"
    "Runs COMMAND (a session of your ATM and bank, exiting 0 when all is well) once per\n"
    "run against the adversary with these impairments and a seed of its own, until a\n"
    "run fails; then shrinks that run's fates to the fewest that still make it fail.\n"
    "  --runs N       how many runs at most (default 100; 1 with --script)\n"
    "  --for TIME     start no run after TIME (such as 90s or 10m), then report as if\n"
    "                 every run passed; --runs still caps (default then: no cap)\n"
    "  --jobs N       runs side by side (default 4 per processor; 1 without namespaces)\n"
    "  --seed N       the hunt's seed, from which each run's derives (default: random)\n"
    "  --timeout T    a run whose COMMAND is still going after T fails (default 60s)\n"
    "  --out DIR      where a failure's script, log and record go (default: hunt-N)\n"
    "  --junit FILE   write a JUnit XML report: one test case per run\n"
    "  --script FILE  start every run from these fates (a script of the adversary)\n"
    "  --keep FILE    these fates (a script) are in every run and never shrunk away\n"
    "COMMAND gets HUNT_RUN (the run's number) and HUNT_SEED (its seed) in its environment.\n"
    "Exit status: 0 every run passed, 1 a failure was found, 2 usage, 3 runs could not be made\n"
    "or the failure's folder could not be written, 128 + the signal when interrupted\n"
    "(141 when standard output is closed).\n";

namespace {

// These bounds match the ranges the usage and error messages state: up to a million runs, a
// timeout of at most a day and a --for budget of at most a week, both in seconds.
constexpr unsigned MAX_RUNS = 1000000;
constexpr double MAX_TIMEOUT_S = 86400;
constexpr double MAX_BUDGET_S = 7 * 86400;
constexpr unsigned MAX_JOBS = 256;
constexpr unsigned JOBS_PER_CORE = 4;
// Caps only the computed default; an explicit --jobs may go up to MAX_JOBS.
constexpr unsigned DEFAULT_JOBS_MAX = 32;

bool is(const char* word, const char* option)
{
    return strcmp(word, option) == 0;
}

}  // namespace

// Takes digits with an optional fraction and exactly one unit, with nothing before or after. For
// "1.5m", p ends at "m", scale is 60, and the result is 90 s, so 90000000. A bare "5", "-1s", "
// 2s" or "s" leaves scale or digits unset and returns -1.
int64_t hunt_parse_time(const char* text, double max_s)
{
    const char* p = text;
    bool digits = false;
    while (*p >= '0' && *p <= '9') {
        p++;
        digits = true;
    }
    // A fraction alone counts as digits, so ".5s" is half a second and "1.s" is one second.
    if (*p == '.')
        for (p++; *p >= '0' && *p <= '9'; p++)
            digits = true;
    double scale = 0;
    if (strcmp(p, "ms") == 0)
        scale = 1e-3;
    else if (strcmp(p, "s") == 0)
        scale = 1;
    else if (strcmp(p, "m") == 0)
        scale = 60;
    else if (strcmp(p, "h") == 0)
        scale = 3600;
    if (!digits || scale == 0)
        return -1;
    const double s = strtod(text, nullptr) * scale;
    // "0s" and "0.0m" fail here because the time is not above 0.
    if (!(s > 0) || s > max_s)
        return -1;
    // A positive time that rounds to zero microseconds, such as "0.0000001s", is refused too.
    const int64_t us = std::llround(s * 1e6);
    return us > 0 ? us : -1;
}

// With 8 processors this gives 32 and with 2 it gives 8; 16 would give 64 but is held to 32. A
// cores value of 0 or below gives 4.
unsigned hunt_default_jobs(long cores)
{
    // A session mostly waits on its peers' timers and the adversary's
    // delays: several per processor keep the processors busy.
    const long n = cores > 0 ? cores * JOBS_PER_CORE : JOBS_PER_CORE;
    return static_cast<unsigned>(std::min<long>(n, DEFAULT_JOBS_MAX));
}

// Adding run times the constant jumps straight to the run-th state, so each run's seed is computed
// on its own, in any order. The two multiply-xorshift rounds then mix it, and the same seed and
// run always give the same result.
uint64_t hunt_run_seed(uint64_t seed, unsigned run)
{
    uint64_t z = seed + static_cast<uint64_t>(run) * 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Writes option and value pairs in a fixed order, skipping any whose value is null, so there are
// at most six words. It adds no terminating null; the caller supplies one. The const_cast only
// fits the char** the parser takes, and nothing here changes the words.
int hunt_adversary_options(const HuntArgs* args, char** words)
{
    int n = 0;
    const char* const given[][2] = {{"--attacker", args->attacker},
                                    {"--attacker-timeout", args->attacker_timeout},
                                    {"--inject-from", args->inject_from}};
    for (const auto& g : given)
        if (g[1] != nullptr) {
            words[n++] = const_cast<char*>(g[0]);
            words[n++] = const_cast<char*>(g[1]);
        }
    return n;
}

// Fields no option sets keep their HuntArgs{} values, except the 60 s timeout and the run count
// chosen at the end.
int hunt_parse(int argc, char** argv, HuntArgs* args, char* error, size_t error_size)
{
    *args = HuntArgs{};
    args->timeout_us = 60 * 1000000LL;
    bool runs_given = false;
    int first_impairment = -1;
    int i = 1;
    // Stops at the first "--", so the command's own options are never read as hunt's.
    for (; i < argc && !is(argv[i], "--"); i++) {
        const char* word = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (is(word, "--help")) {
            snprintf(error, error_size, "%s", HUNT_USAGE);
            return 1;
        }
        const bool option = is(word, "--runs") || is(word, "--seed") || is(word, "--timeout") ||
                            is(word, "--out") || is(word, "--script") || is(word, "--jobs") ||
                            is(word, "--for") || is(word, "--junit") || is(word, "--keep") ||
                            is(word, "--attacker") || is(word, "--attacker-timeout") ||
                            is(word, "--inject-from");
        // Any other word that does not start with two dashes is taken as an impairment,
        // single-dash words included; the adversary's parser below judges it.
        if (!option) {
            if (word[0] == '-' && word[1] == '-') {
                snprintf(error, error_size,
                         "adversary hunt: \"%s\": expected --runs, --for, --jobs, --seed, "
                         "--timeout, --out, --junit, --script, --keep, --attacker, "
                         "--attacker-timeout, --inject-from, an impairment or -- before the "
                         "command (hunt gives each run its own seed, log and record)",
                         word);
                return 2;
            }
            // Only the first index is kept: impairments run from there up to "--", since an option
            // after them is refused.
            if (first_impairment < 0)
                first_impairment = i;
            continue;
        }
        if (first_impairment >= 0) {
            snprintf(error, error_size,
                     "adversary hunt: \"%s\" after the impairments: hunt's options come first",
                     word);
            return 2;
        }
        // A value of "--" is refused rather than taken, so "--out --" reports a missing value
        // instead of naming a folder "--".
        if (value == nullptr || is(value, "--")) {
            snprintf(error, error_size, "adversary hunt: \"%s\" needs a value after it", word);
            return 2;
        }
        i++;
        uint64_t n = 0;
        if (is(word, "--runs")) {
            if (!parse_whole(value, &n) || n < 1 || n > MAX_RUNS) {
                snprintf(error, error_size,
                         "adversary hunt: \"%s\" after \"--runs\": expected a whole number from 1 "
                         "to %u",
                         value, MAX_RUNS);
                return 2;
            }
            args->runs = static_cast<unsigned>(n);
            runs_given = true;
            args->runs_given = true;
        } else if (is(word, "--seed")) {
            if (!parse_whole(value, &args->seed)) {
                snprintf(error, error_size,
                         "adversary hunt: \"%s\" after \"--seed\": expected a whole number from 0 "
                         "to 18446744073709551615",
                         value);
                return 2;
            }
            args->seed_given = true;
        } else if (is(word, "--timeout")) {
            args->timeout_us = hunt_parse_time(value, MAX_TIMEOUT_S);
            if (args->timeout_us < 0) {
                snprintf(error, error_size,
                         "adversary hunt: \"%s\" after \"--timeout\": expected a time above 0 "
                         "and at most a day, such as 500ms, 30s or 2m",
                         value);
                return 2;
            }
            args->timeout_given = true;
            args->timeout_text = value;
        } else if (is(word, "--jobs")) {
            if (!parse_whole(value, &n) || n < 1 || n > MAX_JOBS) {
                snprintf(error, error_size,
                         "adversary hunt: \"%s\" after \"--jobs\": expected a whole number from 1 "
                         "to %u",
                         value, MAX_JOBS);
                return 2;
            }
            args->jobs = static_cast<unsigned>(n);
        } else if (is(word, "--for")) {
            args->for_us = hunt_parse_time(value, MAX_BUDGET_S);
            args->for_time_text = value;
            if (args->for_us < 0) {
                snprintf(error, error_size,
                         "adversary hunt: \"%s\" after \"--for\": expected a time above 0 and "
                         "at most a week, such as 90s, 10m or 2h",
                         value);
                return 2;
            }
        } else if (is(word, "--junit")) {
            args->junit = value;
        } else if (is(word, "--out")) {
            args->out_dir = value;
        } else if (is(word, "--keep")) {
            args->keep = value;
        } else if (is(word, "--attacker")) {
            args->attacker = value;
        } else if (is(word, "--attacker-timeout")) {
            args->attacker_timeout = value;
        } else if (is(word, "--inject-from")) {
            args->inject_from = value;
        } else {
            args->script = value;
        }
    }
    // i >= argc means no "--" was seen; i + 1 >= argc means "--" was the last word and names no
    // command.
    if (i >= argc || i + 1 >= argc) {
        snprintf(error, error_size,
                 i >= argc ? "adversary hunt: expected -- and the command that runs a session"
                           : "adversary hunt: expected a command after --");
        return 2;
    }
    // argv[argc] is null, so the command list is null-terminated.
    args->command = argv + i + 1;
    if (first_impairment >= 0) {
        args->impairments = argv + first_impairment;
        args->impairment_count = i - first_impairment;
    }
    // The adversary's own parser says what is wrong with the words each run
    // gives it, in its words.
    char* words[6 + 1];
    int n = hunt_adversary_options(args, words);
    // The words are assembled in the order a run gets them, adversary options first, then
    // impairments, then a null as the parser expects.
    if (n > 0 || args->impairment_count > 0) {
        auto** all = static_cast<char**>(
            malloc((static_cast<size_t>(n + args->impairment_count) + 1) * sizeof(char*)));
        if (all == nullptr) {
            snprintf(error, error_size, "adversary hunt: out of memory");
            return 2;
        }
        std::copy(words, words + n, all);
        std::copy(args->impairments, args->impairments + args->impairment_count, all + n);
        n += args->impairment_count;
        all[n] = nullptr;
        AdversaryConfig cfg;
        char why[512];
        // Only the verdict matters here: the config is freed at once whether or not parsing
        // succeeded, and the parser's message is passed on unchanged.
        const int parsed = adversary_parse(n, all, &cfg, why, sizeof why);
        adversary_config_free(&cfg);
        free(static_cast<void*>(all));
        if (parsed != 0) {
            snprintf(error, error_size, "%s", why);
            return 2;
        }
    }
    // A given --runs always wins. Otherwise --for lifts the cap to MAX_RUNS, then a script gives 1
    // run, else 100; with both --for and --script, --for wins.
    if (!runs_given)
        args->runs = args->for_us > 0 ? MAX_RUNS : args->script != nullptr ? 1 : 100;
    return 0;
}
