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
#include <sys/types.h>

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

// A run under way: its first process, the pipe its result comes through,
// and when it is overdue.
struct RunHandle {
    pid_t pid;
    int result_fd;
    int64_t deadline_us;
};

// True when runs can have namespaces of their own here (tried in a child).
bool run_namespaces_work(void);

// Starts one run and returns at once; the caller must have SIGCHLD blocked.
// False, with the reason in `result`, when it cannot be started.
bool run_start(const RunPlan* plan, RunHandle* run, RunResult* result);

// True, with the result, once the run has ended: its processes are gone and
// the adversary was stopped with SIGTERM, so that its output, log and record
// are complete. Reaps the run's first process only, so that several runs can
// be under way side by side. A run past its deadline is stopped, and ends as
// a run that did not end in time.
bool run_ended(RunHandle* run, RunResult* result);

// Ends a run under way now, its processes first, within a bound; the result
// says it was ended.
void run_stop(RunHandle* run, RunResult* result);

// Carries out one run, start to end; the caller must have SIGCHLD blocked.
// SIGINT, SIGTERM or SIGHUP meanwhile end it (result->interrupted).
void run_once(const RunPlan* plan, RunResult* result);

#endif
