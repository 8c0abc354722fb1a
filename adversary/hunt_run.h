// One run of a hunt: the adversary and the user's command side by side, each
// in a process group of its own, in private network and PID namespaces where
// the host allows (netns.h), otherwise on the host's network. The adversary
// gets its port already bound (as a service manager passes a socket), so the
// command may start at once. Every wait is bounded and nothing the run starts
// is left running when it returns, whatever becomes of the hunt: the run's
// processes die with the hunt process (PR_SET_PDEATHSIG), and a run's
// leftovers with its first process.
#ifndef ADVERSARY_HUNT_RUN_H
#define ADVERSARY_HUNT_RUN_H

#include <signal.h>

#include <cstdint>

struct RunPlan {
    char* const* adversary_argv;     // run as /proc/self/exe; null-terminated
    char* const* command;            // the user's command, looked up in PATH; null-terminated
    const char* fates_path;          // the adversary's standard output goes here...
    const char* adversary_err_path;  // ...its standard error here...
    const char* command_out_path;    // ...and the command's output and errors here
    int64_t timeout_us;              // the command is killed after this long
    bool private_net;                // in namespaces of its own (run_namespaces_work said so)
    unsigned run;                    // HUNT_RUN in the command's environment
    uint64_t seed;                   // HUNT_SEED, when has_seed
    bool has_seed;
    const sigset_t* child_mask;  // the signal mask the programs start with
};

enum RunEnd {
    RUN_PASSED,     // the command exited 0
    RUN_FAILED,     // it exited otherwise, or was killed by a signal
    RUN_TIMED_OUT,  // it was still running at the timeout, and was killed
    RUN_NOT_RUN,    // the run could not be made: why says so
};

struct RunResult {
    RunEnd end;
    int status;       // the command's exit status, 128 + the signal when killed
    int64_t took_us;  // the command's time
    int interrupted;  // the signal (SIGINT, SIGTERM, SIGHUP) that ended the run, or 0
    bool usage;       // not run because of what the user gave (a command that
                      // cannot be executed, or arguments the adversary refused)
    char why[512];
};

// True when runs can have namespaces of their own here (tried in a child).
bool run_namespaces_work(void);

// Carries out one run; the caller must have SIGCHLD blocked. Returns when the
// run's processes are gone; the adversary was stopped with SIGTERM so that
// its output, log and record are complete.
void run_once(const RunPlan* plan, RunResult* result);

#endif
