// The processes of one run:
//
//   hunt ── R ── P ─┬─ the adversary (its own process group)
//                   └─ the command   (its own process group)
//
// R moves into new namespaces (netns.h) and P, its first child, is the
// first process of the new PID namespace: when P ends, whatever the command
// left behind ends with it. On the host's network there is no R, and P
// becomes the reaper of the command's orphans (PR_SET_CHILD_SUBREAPER) to
// kill them itself. Each process dies with its parent (PR_SET_PDEATHSIG), so
// that nothing survives a hunt that is killed. P sends its RunResult to the
// hunt through a pipe before it ends.
#include "adversary/hunt_run.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adversary/netns.h"
#include "router/clock.h"
#include "router/ports.h"
#include "router/router.h"

namespace {

constexpr int64_t STOP_GRACE_US = 5000000;  // for the adversary to stop on SIGTERM
constexpr int64_t RUN_GRACE_US = 15000000;  // beyond the timeout, for the whole run
constexpr int HIGH_FD = 10;                 // descriptors P keeps for itself, clear of 0 to 3

timespec timespec_of(int64_t us)
{
    timespec ts{};
    ts.tv_sec = us / 1000000;
    ts.tv_nsec = us % 1000000 * 1000;
    return ts;
}

// Dies with the parent; false when the parent is already gone.
bool die_with_parent(pid_t parent)
{
    return prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == parent;
}

// Moves a descriptor above the ones a child is given, close-on-exec.
int fd_high(int fd)
{
    if (fd < 0)
        return -1;
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, HIGH_FD);
    close(fd);
    return high;
}

// Marks every descriptor from `first` on close-on-exec.
bool close_on_exec_from(int first)
{
    if (close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // Kernels before 5.11: one by one, as far as descriptors can go.
    const long most = sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < (most > 0 ? std::min(most, 1L << 20) : 1024); fd++)
        (void)fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return true;
}

int status_code(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
}

// Waits until `pid` ends or `deadline_us` passes, reaping any other child
// that ends meanwhile (a run's first process inherits orphans). Returns true
// with its status; false at the deadline, or when a signal of `stop` other
// than SIGCHLD comes first (in *signo).
bool wait_child(pid_t pid, int64_t deadline_us, int* status, const sigset_t* stop, int* signo)
{
    for (;;) {
        int st = 0;
        pid_t got = 0;
        while ((got = waitpid(-1, &st, WNOHANG)) > 0)
            if (got == pid) {
                *status = st;
                return true;
            }
        if (got < 0 && errno == ECHILD)
            return false;
        const int64_t left = deadline_us - monotonic_us();
        if (left <= 0)
            return false;
        const timespec ts = timespec_of(left);
        const int sig = sigtimedwait(stop, nullptr, &ts);
        if (sig > 0 && sig != SIGCHLD) {
            if (signo != nullptr)
                *signo = sig;
            return false;
        }
    }
}

// NOLINTNEXTLINE(cert-dcl50-cpp): printf's own checks apply through the attribute
__attribute__((format(printf, 3, 4))) void set_why(RunResult* r, RunEnd end, const char* fmt, ...)
{
    r->end = end;
    va_list args;
    va_start(args, fmt);
    vsnprintf(r->why, sizeof r->why, fmt, args);
    va_end(args);
}

// The last line of a file, for what a program said as it ended.
void last_line(const char* path, char* line, size_t size)
{
    line[0] = '\0';
    FILE* f = fopen(path, "re");
    if (f == nullptr)
        return;
    char buf[512];
    while (fgets(buf, sizeof buf, f) != nullptr) {
        buf[strcspn(buf, "\n")] = '\0';
        if (buf[0] != '\0')
            snprintf(line, size, "%.380s", buf);
    }
    fclose(f);
}

// What a program said last, or why there is nothing: a program that could
// not write (a full TMPDIR) could not say so in its file either.
void last_words(const char* path, char* line, size_t size)
{
    last_line(path, line, size);
    if (line[0] != '\0')
        return;
    struct statvfs fs {};
    if (statvfs(path, &fs) == 0 && fs.f_bavail == 0)
        snprintf(line, size, "nothing in %.300s, whose device is full (%s)", path,
                 strerror(ENOSPC));
    else
        snprintf(line, size, "nothing in %.300s", path);
}

bool redirect(const char* path, int flags, int to)
{
    const int fd = open(path, flags, 0644);
    if (fd < 0)
        return false;
    const bool ok = dup2(fd, to) == to;
    if (fd != to)
        close(fd);
    return ok;
}

struct Child {
    pid_t pid;
    int err;  // errno of a failed exec, or 0
};

// Starts a program in a process group of its own, with standard input from
// /dev/null and its output to files; `sock`, unless -1, becomes its
// descriptor 3 as a service manager passes one. Returns once the program is
// executing, or with the reason it could not be.
Child spawn(const sigset_t* mask, const char* path, char* const* argv, const char* out,
            const char* err, int sock, const RunPlan* command_of)
{
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        return Child{-1, errno};
    const int report = fd_high(pipefd[1]);
    const int hear = pipefd[0];
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        const int e = errno;
        close(hear);
        close(report);
        return Child{-1, e};
    }
    if (pid == 0) {
        int e = 0;
        if (!die_with_parent(parent) || setpgid(0, 0) != 0 || !redirect("/dev/null", O_RDONLY, 0) ||
            !redirect(out, O_WRONLY | O_CREAT | O_TRUNC, 1) ||
            (err != nullptr ? !redirect(err, O_WRONLY | O_CREAT | O_TRUNC, 2) : dup2(1, 2) != 2))
            e = errno;
        if (e == 0 && sock >= 0) {
            char pid_text[24];
            snprintf(pid_text, sizeof pid_text, "%d", getpid());
            if (dup2(sock, 3) != 3 || setenv("LISTEN_FDS", "1", 1) != 0 ||
                setenv("LISTEN_PID", pid_text, 1) != 0)
                e = errno;
            unsetenv("LISTEN_FDNAMES");
        }
        if (e == 0 && command_of != nullptr) {
            char text[24];
            snprintf(text, sizeof text, "%u", command_of->run);
            if (setenv("HUNT_RUN", text, 1) != 0)
                e = errno;
            snprintf(text, sizeof text, "%" PRIu64, command_of->seed);
            if (command_of->has_seed ? setenv("HUNT_SEED", text, 1) != 0
                                     : unsetenv("HUNT_SEED") != 0)
                e = errno;
        }
        if (e == 0 && command_of != nullptr) {
            // The hunt's own service-manager variables, if it had any, are
            // for no program of the run.
            unsetenv("LISTEN_PID");
            unsetenv("LISTEN_FDS");
            unsetenv("LISTEN_FDNAMES");
        }
        // Descriptors the hunt inherited (from a shell, a CI runner) are for
        // neither program: one holding a pipe open could keep a reader of
        // the hunt waiting, or give the command a port it did not bind.
        if (e == 0 && !close_on_exec_from(sock >= 0 ? 4 : 3))
            e = errno;
        if (e == 0) {
            sigprocmask(SIG_SETMASK, mask, nullptr);
            if (command_of != nullptr)
                execvp(path, argv);
            else
                execv(path, argv);
            e = errno;
        }
        if (write(report, &e, sizeof e) != sizeof e)
            _exit(127);
        _exit(127);
    }
    close(report);
    int e = 0;
    ssize_t n = 0;
    while ((n = read(hear, &e, sizeof e)) < 0 && errno == EINTR) {
    }
    close(hear);
    if (n == sizeof e) {
        int st = 0;
        waitpid(pid, &st, 0);
        return Child{-1, e};
    }
    return Child{pid, 0};
}

// True when nothing holds UDP `port` on this host's loopback.
bool port_free(uint16_t port)
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// Kills what is left of the command on the host's network: its process
// group, and the orphans that came to this process as their reaper.
void kill_leftovers(pid_t group, pid_t keep)
{
    if (group > 0)
        kill(-group, SIGKILL);
    for (int round = 0; round < 100; round++) {
        FILE* f = fopen("/proc/thread-self/children", "re");
        if (f == nullptr)
            return;
        bool any = false;
        char word[24];
        while (fscanf(f, "%23s", word) == 1) {
            const auto pid = static_cast<pid_t>(strtol(word, nullptr, 10));
            if (pid > 0 && pid != keep) {
                kill(pid, SIGKILL);
                any = true;
            }
        }
        fclose(f);
        int st = 0;
        while (waitpid(-1, &st, WNOHANG) > 0) {
        }
        if (!any)
            return;
        usleep(1000);
    }
}

// The first process of a run: starts the adversary and the command, waits
// for the command within the timeout, stops the adversary.
void supervise(const RunPlan* plan, RunResult* r)
{
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigset_t wake = chld;
    sigaddset(&wake, SIGTERM);
    if (!plan->private_net) {
        (void)prctl(PR_SET_CHILD_SUBREAPER, 1);
        if (!port_free(BANK_PORT) || !port_free(ATM_PORT)) {
            set_why(r, RUN_NOT_RUN, "port %u or %u is taken on this host", BANK_PORT, ATM_PORT);
            return;
        }
    }
    // Made here and handed to the adversary, so that the command may send at
    // once: what it sends before the adversary reads waits in the queue,
    // filtered as the router's own socket is, and is relayed.
    const char* failed = "bind";
    const int sock = fd_high(router_socket_open(&failed));
    if (sock < 0) {
        set_why(r, RUN_NOT_RUN, "cannot %s UDP port %u: %s", failed, ROUTER_PORT, strerror(errno));
        return;
    }
    // The adversary starts with its stop signals blocked, as it blocks them
    // itself first thing: a stop sent before it is ready waits for its loop
    // instead of killing it without its output.
    sigset_t adv_mask = *plan->child_mask;
    sigaddset(&adv_mask, SIGINT);
    sigaddset(&adv_mask, SIGTERM);
    const Child adv = spawn(&adv_mask, "/proc/self/exe", plan->adversary_argv, plan->fates_path,
                            plan->adversary_err_path, sock, nullptr);
    close(sock);
    if (adv.pid < 0) {
        set_why(r, RUN_NOT_RUN, "cannot start the adversary: %s", strerror(adv.err));
        return;
    }
    const Child cmd = spawn(plan->child_mask, plan->command[0], plan->command,
                            plan->command_out_path, nullptr, -1, plan);
    if (cmd.pid < 0) {
        r->usage = true;
        set_why(r, RUN_NOT_RUN, "cannot run %s: %s", plan->command[0], strerror(cmd.err));
        kill(adv.pid, SIGKILL);
        return;
    }
    const int64_t start = monotonic_us();
    const int64_t deadline = start + plan->timeout_us;
    int st = 0;
    // The command ends, or the time runs out, or the adversary ends first
    // (a script or an impairment it refused).
    bool adversary_ended = false;
    bool command_ended = false;
    bool command_reaped = false;
    int adversary_status = 0;
    for (;;) {
        // Each ended child is looked at before it is reaped: the command's
        // group is killed while its ended leader still holds the number, so
        // that the kill cannot reach another group that took it since.
        siginfo_t info{};
        while (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
            const pid_t got = info.si_pid;
            if (got == cmd.pid) {
                kill(-cmd.pid, SIGKILL);
                command_reaped = true;
            }
            if (waitpid(got, &st, 0) != got)
                break;
            if (got == cmd.pid) {
                command_ended = true;
                r->status = status_code(st);
            } else if (got == adv.pid) {
                adversary_ended = true;
                adversary_status = status_code(st);
            }
            info = siginfo_t{};
        }
        if (command_ended || adversary_ended)
            break;
        const int64_t left = deadline - monotonic_us();
        if (left <= 0)
            break;
        const timespec ts = timespec_of(left);
        if (sigtimedwait(&wake, nullptr, &ts) == SIGTERM) {
            // The hunt ends the run (on the host's network: in namespaces
            // the first process is killed instead, and the kernel does it).
            kill(-cmd.pid, SIGKILL);
            kill_leftovers(cmd.pid, -1);
            set_why(r, RUN_NOT_RUN, "ended");
            return;
        }
    }
    r->took_us = monotonic_us() - start;
    if (!command_reaped)
        kill(-cmd.pid, SIGKILL);
    if (adversary_ended) {
        char said[400];
        last_words(plan->adversary_err_path, said, sizeof said);
        r->usage = adversary_status == 2;
        set_why(r, RUN_NOT_RUN, "the adversary ended (status %d): %s", adversary_status, said);
        if (!command_ended)
            wait_child(cmd.pid, monotonic_us() + STOP_GRACE_US, &st, &chld, nullptr);
        if (!plan->private_net)
            kill_leftovers(0, -1);
        return;
    }
    if (!command_ended) {
        r->end = RUN_TIMED_OUT;
        wait_child(cmd.pid, monotonic_us() + STOP_GRACE_US, &st, &chld, nullptr);
    } else {
        r->end = r->status == 0 ? RUN_PASSED : RUN_FAILED;
    }
    if (!plan->private_net)
        kill_leftovers(0, adv.pid);
    kill(adv.pid, SIGTERM);
    if (!wait_child(adv.pid, monotonic_us() + STOP_GRACE_US, &st, &chld, nullptr)) {
        kill(adv.pid, SIGKILL);
        set_why(r, RUN_NOT_RUN, "the adversary did not stop within %d s of SIGTERM",
                static_cast<int>(STOP_GRACE_US / 1000000));
    } else if (status_code(st) != 0) {
        char said[400];
        last_words(plan->adversary_err_path, said, sizeof said);
        r->usage = status_code(st) == 2;
        set_why(r, RUN_NOT_RUN, "the adversary ended with status %d: %s", status_code(st), said);
    }
}

void send_result(int fd, const RunResult* r)
{
    // Nothing to do when it fails: the hunt then says the run ended without a word.
    if (write(fd, r, sizeof *r) != static_cast<ssize_t>(sizeof *r))
        return;
}

}  // namespace

bool run_namespaces_work(void)
{
    const pid_t hunt = getpid();
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        if (!die_with_parent(hunt) || !netns_enter_run())
            _exit(1);
        // The new PID namespace must also take a first process.
        const pid_t first = fork();
        if (first == 0)
            _exit(0);
        int st = 0;
        _exit(first > 0 && waitpid(first, &st, 0) == first && status_code(st) == 0 ? 0 : 1);
    }
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    int st = 0;
    if (!wait_child(pid, monotonic_us() + STOP_GRACE_US, &st, &chld, nullptr)) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        return false;
    }
    return status_code(st) == 0;
}

bool run_start(const RunPlan* plan, RunHandle* run, RunResult* result)
{
    *result = RunResult{};
    *run = RunHandle{-1, -1, 0};
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC | O_NONBLOCK) != 0) {
        set_why(result, RUN_NOT_RUN, "cannot make a pipe: %s", strerror(errno));
        return false;
    }
    const pid_t hunt = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        const int e = errno;
        close(pipefd[0]);
        close(pipefd[1]);
        set_why(result, RUN_NOT_RUN, "cannot fork: %s", strerror(e));
        return false;
    }
    if (pid == 0) {
        close(pipefd[0]);
        const int out = fd_high(pipefd[1]);
        // Out of the terminal's foreground group: Ctrl-C goes to the hunt,
        // which ends the run itself.
        if (!die_with_parent(hunt) || setpgid(0, 0) != 0)
            _exit(1);
        RunResult r{};
        if (!plan->private_net) {
            supervise(plan, &r);
            send_result(out, &r);
            _exit(0);
        }
        if (!netns_enter_run()) {
            set_why(&r, RUN_NOT_RUN, "cannot make namespaces for the run: %s", strerror(errno));
            send_result(out, &r);
            _exit(0);
        }
        const pid_t first = fork();
        if (first == 0) {
            // The parent is outside this process's PID namespace, where
            // getppid() says 0: there is no checking that it still lives,
            // but it waits for this process and dies only with the hunt.
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
                _exit(1);
            supervise(plan, &r);
            send_result(out, &r);
            _exit(0);
        }
        close(out);
        // SIGTERM from the hunt ends the run: the first process goes, and
        // the kernel ends every process of its namespace before this wait
        // returns.
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGCHLD);
        sigaddset(&term, SIGTERM);
        int st = 0;
        while (first > 0 && waitpid(first, &st, WNOHANG) == 0)
            if (sigwaitinfo(&term, nullptr) == SIGTERM)
                kill(first, SIGKILL);
        while (first > 0 && waitpid(first, &st, 0) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(pipefd[1]);
    *run = RunHandle{pid, pipefd[0], monotonic_us() + plan->timeout_us + RUN_GRACE_US};
    return true;
}

namespace {

// The result the run's first process sent, once the run is reaped.
void collect(RunHandle* run, RunResult* result, bool ended)
{
    const ssize_t n = read(run->result_fd, result, sizeof *result);
    close(run->result_fd);
    if (n != sizeof *result) {
        *result = RunResult{};
        set_why(result, RUN_NOT_RUN, "the run %s",
                ended ? "ended without a word" : "did not end in time");
    }
    *run = RunHandle{-1, -1, 0};
}

// Asks the run to end its processes, then kills it if it has not within the
// bound; reaps it.
void end_run(const RunHandle* run)
{
    kill(run->pid, SIGTERM);
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    const int64_t deadline = monotonic_us() + STOP_GRACE_US;
    int st = 0;
    for (;;) {
        const pid_t got = waitpid(run->pid, &st, WNOHANG);
        if (got == run->pid || (got < 0 && errno != EINTR))
            return;
        const int64_t left = deadline - monotonic_us();
        if (left <= 0)
            break;
        const timespec ts = timespec_of(std::min<int64_t>(left, 10000));
        (void)sigtimedwait(&chld, nullptr, &ts);
    }
    kill(run->pid, SIGKILL);
    while (waitpid(run->pid, &st, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

bool run_ended(RunHandle* run, RunResult* result)
{
    int st = 0;
    const pid_t got = waitpid(run->pid, &st, WNOHANG);
    if (got == run->pid) {
        collect(run, result, true);
        return true;
    }
    if (monotonic_us() < run->deadline_us)
        return false;
    end_run(run);
    collect(run, result, false);
    return true;
}

void run_stop(RunHandle* run, RunResult* result)
{
    // Asked to end, the run ends its processes before it goes, so that
    // none is left when the hunt exits; killed, they would end only after it.
    end_run(run);
    close(run->result_fd);
    *run = RunHandle{-1, -1, 0};
    *result = RunResult{};
    set_why(result, RUN_NOT_RUN, "ended");
}

void run_once(const RunPlan* plan, RunResult* result)
{
    RunHandle run{};
    if (!run_start(plan, &run, result))
        return;
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGCHLD);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    sigaddset(&stop, SIGPIPE);
    while (!run_ended(&run, result)) {
        const timespec ts = timespec_of(std::max<int64_t>(run.deadline_us - monotonic_us(), 1));
        const int sig = sigtimedwait(&stop, nullptr, &ts);
        if (sig > 0 && sig != SIGCHLD) {
            run_stop(&run, result);
            result->interrupted = sig;
            set_why(result, RUN_NOT_RUN, "interrupted by %s", strsignal(sig));
            return;
        }
    }
}
