// The adversary: a router that misbehaves on purpose, so that ATM and bank
// programs can be tested against a bad network and an attacker on the wire.
// It takes the router's place on the same ports (router_create), with the
// same rule of who is the ATM and who is the bank, the same drop notice and
// the same receive queue, and passes each datagram on after the impairments
// of its command line (command_line.h) or its fate script (script.h) have
// done their work (relay.h).
//
// This file is a run: its setup, its loop and its end (main.cpp hands the
// command line here when it names no subcommand). One thread waits in ppoll for the socket, the
// next held datagram's due time (to the nanosecond, which poll's milliseconds would round up) and
// SIGINT or SIGTERM together: from before the port is bound the signals are blocked and let in only
// inside ppoll, so a stop is never lost between a check and a wait, and the socket, which a service
// manager or a parent may share, is never changed to wake the loop.
//
// Standard output: one line per datagram from the ATM or the bank, with its
// direction, its number in that direction, its size and its fate; buffered
// as the router's trace is, line by line only on a terminal. Standard
// error: the seed at start, drop notices, and a summary per direction at the
// stop (status 0, or 1 when a file could not be written).
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adversary/run.h"

#include "adversary/chart.h"
#include "adversary/command_line.h"
#include "adversary/log.h"
#include "adversary/record.h"
#include "adversary/relay.h"
#include "adversary/script.h"
#include "router/clock.h"
#include "router/router.h"

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_stop(int)
{
    stop_requested = 1;
}

// At most this many datagrams are taken from the socket at once, in one
// system call, between two looks at the clock and the signals.
constexpr unsigned RECEIVE_BATCH = 32;

// Receives what the socket holds, without blocking.
void receive_batch(Relay* relay, int fd)
{
    static unsigned char buf[RECEIVE_BATCH][MESG_SIZE];
    static sockaddr_in from[RECEIVE_BATCH];
    static iovec iov[RECEIVE_BATCH];
    static mmsghdr msgs[RECEIVE_BATCH];
    for (unsigned i = 0; i < RECEIVE_BATCH; i++) {
        iov[i] = iovec{buf[i], MESG_SIZE};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_TRUNC: each datagram's whole length, though only MESG_SIZE bytes
    // of it are kept.
    const int n = recvmmsg(fd, msgs, RECEIVE_BATCH, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    for (int i = 0; i < n && relay->failed_path == nullptr && !relay->attacker_failed; i++) {
        // No sender, no datagram: nothing to relay or to answer.
        if (msgs[i].msg_hdr.msg_namelen != sizeof from[i] || from[i].sin_family != AF_INET)
            continue;
        const size_t whole = msgs[i].msg_len;
        const int64_t now = monotonic_us();
        relay_run_due(relay, now);
        relay_datagram(relay, &from[i], buf[i], whole < MESG_SIZE ? whole : MESG_SIZE, whole, now);
    }
}

// A stop that ended an open or a read of a file that waited: the summary of
// a run that relayed nothing, and status 0, as after any stop. (A file that
// failed for another reason fails the run, stop or not.)
int stopped_before_start(Script* script, Record* record)
{
    const Stats none{};
    for (int d = 0; d < DIRECTIONS; d++)
        report_summary(stderr, static_cast<Direction>(d), &none);
    script_free(script);
    (void)record_close(record);
    return 0;
}

bool close_log(FILE* log)
{
    if (log == nullptr)
        return true;
    const bool ok = fflush(log) == 0 && ferror(log) == 0;
    return fclose(log) == 0 && ok;
}

// From here on a stop signal sent at any moment ends in the summary: it
// sets a flag, and waits while it is blocked (see above). Fills the set of
// the two signals and the mask the loop waits with; false with a message.
bool catch_stops(sigset_t* stop_signals, sigset_t* loop_mask)
{
    sigemptyset(stop_signals);
    sigaddset(stop_signals, SIGINT);
    sigaddset(stop_signals, SIGTERM);
    if (sigprocmask(SIG_BLOCK, stop_signals, loop_mask) != 0) {
        perror("adversary: sigprocmask");
        return false;
    }
    sigdelset(loop_mask, SIGINT);
    sigdelset(loop_mask, SIGTERM);
    struct sigaction act {};
    act.sa_handler = on_stop;
    sigemptyset(&act.sa_mask);
    if (sigaction(SIGINT, &act, nullptr) != 0 || sigaction(SIGTERM, &act, nullptr) != 0) {
        perror("adversary: sigaction");
        return false;
    }
    // While the script, the record and the log are opened, the signals are
    // let in (one that came before is taken now): an open or a read that
    // waits, on a FIFO or a terminal, then ends with EINTR, and the
    // adversary stops with the summary of a run that relayed nothing. They
    // are blocked again before the port is bound.
    if (sigprocmask(SIG_UNBLOCK, stop_signals, nullptr) != 0) {
        perror("adversary: sigprocmask");
        return false;
    }
    return true;
}

// Opens what the run writes and reads: the script, the record, the log and
// the page's file (made now, so that a name that cannot be written fails
// the run before it starts). Returns -1 when all is open, or the status to
// end with (0 after a stop that ended an open, with the summary).
int open_files(const AdversaryConfig& cfg, Relay* relay, Script** script)
{
    if (cfg.script_path != nullptr) {
        char error[1024];
        int status = 0;
        *script = script_read(cfg.script_path, error, sizeof error, &status);
        if (*script == nullptr && status == 1 && errno == EINTR && stop_requested != 0)
            return stopped_before_start(nullptr, nullptr);
        if (*script == nullptr) {
            fprintf(stderr, "%s\n", error);
            return status;
        }
    }
    relay->record_path = cfg.record_path;
    relay->log_path = cfg.log_path;
    if (cfg.record_path != nullptr) {
        char why[256];
        relay->record = record_open(cfg.record_path, why, sizeof why);
        if (relay->record == nullptr && errno == EINTR && stop_requested != 0)
            return stopped_before_start(*script, nullptr);
        if (relay->record == nullptr) {
            fprintf(stderr, "adversary: cannot write %s: %s\n", cfg.record_path, why);
            return 1;
        }
    }
    if (cfg.log_path != nullptr) {
        relay->log = fopen(cfg.log_path, "we");
        if (relay->log == nullptr && errno == EINTR && stop_requested != 0)
            return stopped_before_start(*script, relay->record);
        if (relay->log == nullptr) {
            fprintf(stderr, "adversary: cannot write %s: %s\n", cfg.log_path, strerror(errno));
            return 1;
        }
    }
    if (cfg.chart_path != nullptr) {
        // The page is written over its file at the stop: that must not be
        // the log it is drawn from.
        struct stat log_file {};
        struct stat page_file {};
        if (relay->log != nullptr && fstat(fileno(relay->log), &log_file) == 0 &&
            stat(cfg.chart_path, &page_file) == 0 && log_file.st_dev == page_file.st_dev &&
            log_file.st_ino == page_file.st_ino) {
            fprintf(stderr,
                    "adversary: --chart %s is the --log file: a page needs a file of its own\n",
                    cfg.chart_path);
            return 2;
        }
        FILE* chart = fopen(cfg.chart_path, "we");
        if (chart == nullptr || fclose(chart) != 0) {
            fprintf(stderr, "adversary: cannot write %s: %s\n", cfg.chart_path, strerror(errno));
            return 1;
        }
    }
    // The chart is drawn from the log at the stop: without --log, from one
    // of its own in a temporary file.
    if (cfg.chart_path != nullptr && cfg.log_path == nullptr) {
        relay->log = tmpfile();
        relay->log_path = "a temporary file for --chart";
        if (relay->log == nullptr) {
            fprintf(stderr, "adversary: cannot write %s: %s\n", relay->log_path, strerror(errno));
            return 1;
        }
    }
    return -1;
}

// Waits for datagrams, due times and a stop, and relays, until a stop or a
// failure. One ppoll waits for all three (see above).
void relay_loop(Relay* relay, int fd, const sigset_t* loop_mask)
{
    while (stop_requested == 0 && relay->failed_path == nullptr && !relay->attacker_failed) {
        const int64_t now = monotonic_us();
        relay_run_due(relay, now);
        const int64_t due = relay_next_due(relay);
        timespec wait{};
        if (due >= 0) {
            const int64_t left_us = due > now ? due - now : 0;
            wait.tv_sec = left_us / 1000000;
            wait.tv_nsec = (left_us % 1000000) * 1000;
        }
        // COMMAND's output too: anything there between questions is out of
        // turn, or its end.
        pollfd p[2] = {{fd, POLLIN, 0},
                       {relay->attacker != nullptr ? attacker_fd(relay->attacker) : -1, POLLIN, 0}};
        const int ready = ppoll(p, 2, due >= 0 ? &wait : nullptr, loop_mask);
        if (ready < 0 && errno != EINTR) {
            perror("adversary: ppoll");
            break;
        }
        if (ready > 0 && p[1].revents != 0)
            relay_attacker_check(relay);
        if (ready > 0 && p[0].revents != 0 && !relay->attacker_failed)
            receive_batch(relay, fd);
    }
}

// The end of a run: what is held reported, the summary, every file closed
// and checked, and the chart drawn from the whole log. Returns the status.
int finish(const AdversaryConfig& cfg, Relay* relay, bool chart_log_only)
{
    relay_stop(relay);
    for (int d = 0; d < DIRECTIONS; d++)
        report_summary(stderr, static_cast<Direction>(d), &relay->lane[d].stats);

    // Whatever is still buffered must reach its file too: a failure there
    // fails the run as one during it would.
    errno = 0;
    if (!record_close(relay->record) && relay->failed_path == nullptr) {
        relay->failed_path = cfg.record_path;
        relay->failed_errno = errno != 0 ? errno : EIO;
    }
    errno = 0;
    if (!chart_log_only && !close_log(relay->log) && relay->failed_path == nullptr) {
        relay->failed_path = cfg.log_path;
        relay->failed_errno = errno != 0 ? errno : EIO;
    }
    errno = 0;
    if ((fflush(stdout) != 0 || ferror(stdout) != 0) && relay->failed_path == nullptr) {
        relay->failed_path = "standard output";
        relay->failed_errno = errno != 0 ? errno : EIO;
    }
    int status = 0;
    // The attacker failed: the run stopped closed, with its line.
    if (relay->attacker_failed) {
        fprintf(stderr, "adversary: %s\n", relay->attacker_error);
        status = 1;
    }
    if (relay->failed_path != nullptr) {
        if (relay->failed_path == RELAY_MEMORY)
            fputs("adversary: out of memory: the run stopped there\n", stderr);
        else
            fprintf(stderr, "adversary: cannot write %s: %s\n", relay->failed_path,
                    strerror(relay->failed_errno));
        status = 1;
    }
    // The chart, from the whole log; none from a log that is not whole.
    if (cfg.chart_path != nullptr && relay->failed_path == nullptr) {
        char why[1024];
        int charted = 1;
        if (!chart_log_only)
            charted = chart_file(cfg.log_path, cfg.chart_path, why, sizeof why, &cfg.label);
        else if (fflush(relay->log) == 0 && fseek(relay->log, 0, SEEK_SET) == 0)
            charted = chart_stream(relay->log, "none kept (--chart without --log)", cfg.chart_path,
                                   why, sizeof why, &cfg.label);
        else
            snprintf(why, sizeof why, "adversary: cannot write %s: %s", relay->log_path,
                     strerror(errno));
        if (charted != 0) {
            fprintf(stderr, "%s\n", why);
            status = 1;
        }
    }
    if (chart_log_only)
        fclose(relay->log);
    return status;
}

}  // namespace

int run_main(int argc, char** argv)
{
    sigset_t stop_signals;
    sigset_t loop_mask;
    if (!catch_stops(&stop_signals, &loop_mask))
        return 1;
    AdversaryConfig cfg;
    char error[1024];
    const int parsed = adversary_parse(argc - 1, argv + 1, &cfg, error, sizeof error);
    if (parsed == 1) {
        adversary_config_free(&cfg);
        fputs(ADVERSARY_USAGE, stdout);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    if (parsed != 0) {
        adversary_config_free(&cfg);
        fprintf(stderr, "%s\n", error);
        return 2;
    }
    if (!cfg.seed_given && getrandom(&cfg.seed, sizeof cfg.seed, 0) != sizeof cfg.seed)
        cfg.seed = static_cast<uint64_t>(monotonic_us());

    Script* script = nullptr;
    static Relay relay;
    const int opened = open_files(cfg, &relay, &script);
    if (opened >= 0) {
        adversary_config_free(&cfg);
        return opened;
    }
    const bool chart_log_only = cfg.chart_path != nullptr && cfg.log_path == nullptr;
    if (sigprocmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
        perror("adversary: sigprocmask");
        return 1;
    }
    Router* router = router_create();
    if (router == nullptr) {
        script_free(script);
        adversary_config_free(&cfg);
        return 1;
    }
    AttackerAnswer first{};
    if (cfg.attacker != nullptr) {
        char why[1024];
        relay.attacker = attacker_start(cfg.attacker, cfg.seed, cfg.attacker_timeout_us, &first,
                                        why, sizeof why);
        if (relay.attacker == nullptr) {
            fprintf(stderr, "adversary: %s\n", why);
            script_free(script);
            adversary_config_free(&cfg);
            router_free(router);
            return 1;
        }
    }
    relay_init(&relay, router->sockfd, cfg.dir, cfg.seed, script, cfg.moves, cfg.move_count);
    relay_attacker_greeting(&relay, &first);
    errno = 0;
    if (relay.log != nullptr && !log_start(relay.log, monotonic_us() - relay.start_us, cfg.seed,
                                           argv + 1, argc - 1, cfg.script_path)) {
        relay.failed_path = relay.log_path;
        relay.failed_errno = errno != 0 ? errno : EIO;
    }
    // Wake-ups as close to the due time as the kernel can: held datagrams
    // are due to the microsecond.
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    fprintf(stderr, "adversary: seed %" PRIu64 " (the same run again: --seed %" PRIu64 ")\n",
            cfg.seed, cfg.seed);

    relay_loop(&relay, router->sockfd, &loop_mask);
    const int status = finish(cfg, &relay, chart_log_only);
    attacker_free(relay.attacker);
    script_free(script);
    adversary_config_free(&cfg);
    router_free(router);
    return status;
}
