// The command line of `adversary hunt`.
#ifndef ADVERSARY_HUNT_ARGS_H
#define ADVERSARY_HUNT_ARGS_H

#include <cstddef>
#include <cstdint>

struct HuntArgs {
    unsigned runs;  // 100 by default; 1 with a script; no cap with --for
    bool runs_given;
    uint64_t seed;  // the hunt's seed, from which each run's derives
    bool seed_given;
    int64_t timeout_us;  // for the command of each run; 60 s by default
    bool timeout_given;
    const char* timeout_text;   // as given, to be given back as it was
    unsigned jobs;              // runs side by side; 0: the default (hunt_default_jobs)
    int64_t for_us;             // the time budget (--for), or 0 for none
    const char* for_time_text;  // as given
    const char* junit;          // null, or where the JUnit XML report goes
    const char* out_dir;        // null: a new folder hunt-N under the current one
    const char* script;         // null, or the fate script every run starts from
    const char* keep;           // null, or a script in every run and never shrunk away
    // Options of the adversary that go to each seeded run as given: the
    // attack itself. Shrinking runs without them, from the fate lines that
    // record what they did.
    const char* attacker;          // --attacker COMMAND
    const char* attacker_timeout;  // --attacker-timeout T
    const char* inject_from;       // --inject-from FILE
    char** impairments;            // the adversary's impairment words, as given
    int impairment_count;
    char** command;  // COMMAND and its arguments, null-terminated
};

// Parses the words after "hunt" (argv[0] is "hunt"). Returns 0, 2 with one
// line in `error` that names the wrong word, or 1 after --help (the usage is
// then in `error`). The impairments are checked with the adversary's own
// parser; options of the adversary that hunt sets itself are refused.
int hunt_parse(int argc, char** argv, HuntArgs* args, char* error, size_t error_size);

extern const char HUNT_USAGE[];

// The adversary's options that every seeded run gets (--attacker and the
// others given), as words into `words` (room for 6). Returns how many.
int hunt_adversary_options(const HuntArgs* args, char** words);

// The seed of run `run` (from 1) of a hunt with seed `seed`: the run-th
// output of splitmix64 started at `seed`.
uint64_t hunt_run_seed(uint64_t seed, unsigned run);

// A time such as 500ms, 30s, 10m or 2h, above 0 and at most `max_s`
// seconds, in microseconds; -1 otherwise.
int64_t hunt_parse_time(const char* text, double max_s);

// Runs side by side when --jobs is not given, for `cores` processors.
unsigned hunt_default_jobs(long cores);

#endif
