// Test helpers for the router and the peers: child processes whose output is
// collected as it comes, and UDP sockets on loopback. Every wait is bounded,
// and every process and socket a test makes has an owner that releases it on
// every path out of the test, failed assertions included.
#ifndef TESTS_SUPPORT_HARNESS_H
#define TESTS_SUPPORT_HARNESS_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

constexpr Millis WAIT = 5000ms;  // the bound of every wait for something expected

// Where a child's standard output goes: a pseudo-terminal (so a program that
// keeps the default buffering writes it line by line), a pipe, nowhere, or
// the file ProcOptions::out_path names.
enum class Out { pty, pipe, discard, file };

// What else a child may be given.
struct ProcOptions {
    std::string out_path;  // for Out::file: created or truncated
    int pass_fd = -1;      // handed to the child as descriptor 3, as a service manager does
};

// A child process. Its standard error goes to a pipe; a thread collects it and
// standard output as they come.
struct Proc {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    std::thread drain;
    std::mutex m;
    std::condition_variable cv;
    std::string out;
    std::string err;
    bool done = false;  // both streams closed
};

// Kills the process if it still runs, collects it and frees the record.
void proc_free(Proc* p);

struct ProcFree {
    void operator()(Proc* p) const
    {
        proc_free(p);
    }
};
// The owner of a child: killed and reaped when the owner goes.
using ProcPtr = std::unique_ptr<Proc, ProcFree>;

// Starts argv[0] with the given arguments and standard input text (what the
// child does not read before it exits is dropped); returns null when a pipe,
// a terminal, the output file or the fork fails. A child that cannot be
// executed exits 127. argv[0] is a path; a bare name is looked up in PATH.
// The child gets nothing but its three standard streams and dies with the
// thread that started it, even when the test process is killed.
ProcPtr proc_start(const std::vector<std::string>& argv, Out mode, const std::string& input = "",
                   const ProcOptions& options = {});

// Waits until `ready(out, err)` holds; false when the bound passed first.
bool proc_wait_for(const ProcPtr& p,
                   const std::function<bool(const std::string&, const std::string&)>& ready,
                   Millis bound = WAIT);
bool proc_wait_out(const ProcPtr& p, const std::string& text, Millis bound = WAIT);

// Waits for the process to end by itself and for the last of its output;
// returns its exit status (128 + the signal when killed), or -1 when it is
// still running after the bound.
int proc_wait_exit(const ProcPtr& p, Millis bound = WAIT);

// The path of `name` in a directory of PATH where it is executable, or ""
// when there is none. A name with a slash is returned as it is.
std::string find_program(const std::string& name);

// Pins process `pid` (0: the caller) to one CPU, when the machine has it.
void pin_to_cpu(pid_t pid, size_t cpu);

// Runs a command to its end (within WAIT); true when it exits 0. Otherwise
// says on standard error what it was and what it printed.
bool run_command(const std::vector<std::string>& argv);

// Resident memory of a running process in KiB, or -1.
long proc_rss_kib(const ProcPtr& p);

// The process state letter from /proc (R, S, T for stopped, ...), or '?'.
char proc_state(const ProcPtr& p);

std::string proc_out(const ProcPtr& p);
std::string proc_err(const ProcPtr& p);

// An open descriptor, closed when its owner goes; -1 when there is none.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int d) : fd(d) {}
    Fd(Fd&& o) noexcept : fd(o.fd)
    {
        o.fd = -1;
    }
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    operator int() const
    {
        return fd;
    }  // NOLINT(google-explicit-constructor)
};

// A received datagram.
struct Datagram {
    std::string data;
    std::string addr;
    uint16_t port;
};

// A UDP socket bound to ip:port with a generous receive buffer, or -1.
Fd udp_bind(const char* ip, uint16_t port);
void udp_send(int fd, const std::string& payload, uint16_t port = 32000,
              const char* ip = "127.0.0.1");
// One datagram of at most 65535 bytes, or nothing after the bound.
std::optional<Datagram> udp_recv(int fd, Millis bound = WAIT);
// Sends a UDP datagram with any source port from a raw socket: the way to
// show the router a sender it cannot be, such as its own port. False when the
// raw socket is not allowed.
bool udp_send_raw(uint16_t src_port, const std::string& payload, uint16_t port = 32000);

// net.core.rmem_max: what an unprivileged socket's receive queue is capped at.
long rmem_max(void);
// The line a router that binds its own socket prints on standard error at
// start on this host: empty when rmem_max lets it have what it asks for.
std::string queue_notice(void);
// A router's standard error after its start notice: what it wrote on its
// own account since. When the notice is not there, all of it, marked, so
// that a comparison fails and shows why.
std::string router_err(const ProcPtr& p);
// The receive queue of the running process's UDP socket on `port`, as
// getsockopt(SO_RCVBUF) reports it there (a duplicate of the descriptor is
// taken with pidfd_getfd); -1 when it cannot be read.
int proc_udp_queue(const ProcPtr& p, uint16_t port);
// Bytes waiting in the receive queue of this network namespace's UDP socket
// bound to `port`, as the kernel accounts them (/proc/net/udp), or -1.
long udp_queued_bytes(uint16_t port);

#endif
