// A stand-in for the ATM or the bank, for trying the router by hand, for the
// demo and for tests.
//
//   peer atm|bank [--echo PREFIX] [--wait MS|forever]
//
// Binds the role's port on every local address (32002 for the ATM, 32001 for
// the bank), so that no other program can bind it beside the peer on any
// address, and takes datagrams only from programs on this host (the socket is
// filtered as the router's is). Sends each line of standard input, without
// its newline, as one datagram to the router at 127.0.0.1:32000, and prints
// every datagram it receives as one line, with bytes that are not printable
// ASCII escaped. A line longer than
// the largest datagram is cut to its first 65,507 bytes. With --echo it
// answers each datagram through the router with PREFIX followed by the
// payload (two echoing peers answer each other without end). At the end of
// its input it goes on receiving for MS milliseconds (0 to 2147483647,
// default 1000), or with "forever" until SIGINT or SIGTERM, then exits 0;
// either signal ends it with status 0 at any time, even while it prints. A
// peer that sent datagrams and received none by the end of its wait says so
// on standard error and exits 3. A
// peer in the background of an interactive shell does not read the terminal
// (which would stop it): it has no input. Exit status 1 when its port is
// taken or a standard stream cannot be read or written, 2 on a usage error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "router/clock.h"
#include "router/loopback_filter.h"
#include "router/ports.h"

namespace {

constexpr size_t MAX_DATAGRAM = 65507;       // the most one IPv4 UDP datagram can carry
constexpr int64_t MAX_WAIT_MS = 2147483647;  // the longest wait poll(2) can be given at once
constexpr int64_t FOREVER = -2;              // --wait forever: until signalled
constexpr int NO_ANSWER = 3;                 // exit status: sent, and nothing came back

struct Peer {
    const char* role;
    int sockfd;
    const char* echo;  // null: no answers
    sockaddr_in router;
    sigset_t stops;    // SIGINT and SIGTERM, blocked but where the peer waits or prints
    sigset_t waiting;  // the mask while it does
    uint64_t sent;
    uint64_t received;
};

// The input line being gathered: each line becomes one datagram.
struct Line {
    char text[MAX_DATAGRAM];
    size_t len;
    bool cut;  // longer than a datagram: its start is sent, the rest skipped
};

volatile sig_atomic_t stop_signal;
volatile sig_atomic_t printing;

// A stop that comes while the peer prints ends it there: the line may be
// waiting for a reader who does not take it (a full pipe), and would keep
// the peer from stopping. What that line had in the buffer is dropped.
void note_stop(int sig)
{
    if (printing != 0)
        _exit(0);
    stop_signal = sig;
}

void usage()
{
    fputs("usage: peer atm|bank [--echo PREFIX] [--wait MS|forever]\n", stderr);
    exit(2);
}

// A wait in milliseconds: decimal digits only, at most MAX_WAIT_MS, or
// FOREVER; -1 for anything else.
int64_t parse_wait(const char* text)
{
    int64_t ms = 0;
    if (strcmp(text, "forever") == 0)
        return FOREVER;
    if (*text == '\0')
        return -1;
    for (const char* c = text; *c != '\0'; c++) {
        if (*c < '0' || *c > '9')
            return -1;
        ms = ms * 10 + (*c - '0');
        if (ms > MAX_WAIT_MS)
            return -1;
    }
    return ms;
}

// A closed standard descriptor would be taken by the socket, and datagrams
// would then be read as input: point each closed one at /dev/null instead.
void open_standard_streams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF &&
            open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd)
            exit(1);
}

// Ends the peer when standard output cannot take what it printed (a full
// disk, a closed descriptor): reporting datagrams that nobody sees as
// received would be a failure reported as success.
void check_output(bool written)
{
    if (written)
        return;
    const int err = errno;
    fprintf(stderr, "peer: cannot write standard output: %s\n", strerror(err));
    exit(1);
}

// Input is read only where reading cannot stop the peer: a terminal is read
// only by a peer in its foreground, not by one started in the background.
bool input_readable()
{
    if (isatty(STDIN_FILENO) == 0)
        return true;
    return tcgetpgrp(STDIN_FILENO) == getpgrp();
}

// Writes the payload as one line: printable ASCII as is, backslash and
// everything else escaped, so that any bytes are safe on a terminal.
void print_datagram(const Peer* p, const unsigned char* data, size_t len, unsigned port)
{
    // Set before the signals are let in, so that one already pending ends
    // the peer before it can block in a write.
    printing = 1;
    sigprocmask(SIG_SETMASK, &p->waiting, nullptr);
    printf("%s received %zu bytes from port %u: \"", p->role, len, port);
    for (size_t i = 0; i < len; i++) {
        const unsigned char c = data[i];
        if (c == '\\' || c == '"')
            printf("\\%c", c);
        else if (c >= 0x20 && c < 0x7f)
            putchar(c);
        else if (c == '\n')
            fputs("\\n", stdout);
        else if (c == '\t')
            fputs("\\t", stdout);
        else
            printf("\\x%02x", c);
    }
    puts("\"");
    const bool written = fflush(stdout) == 0 && ferror(stdout) == 0;
    sigprocmask(SIG_BLOCK, &p->stops, nullptr);
    printing = 0;
    check_output(written);
}

void send_to_router(Peer* p, const void* data, size_t len)
{
    if (sendto(p->sockfd, data, len, 0, reinterpret_cast<const sockaddr*>(&p->router),
               sizeof p->router) < 0) {
        const int err = errno;
        fprintf(stderr, "peer: %s could not send to the router: %s\n", p->role, strerror(err));
        return;
    }
    p->sent++;
}

// Takes input bytes into the line; sends each line as one datagram when its
// newline arrives.
void take_input(Peer* p, Line* line, const char* data, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (data[i] == '\n') {
            if (!line->cut)
                send_to_router(p, line->text, line->len);
            line->len = 0;
            line->cut = false;
        } else if (line->cut) {
            continue;
        } else if (line->len == sizeof line->text) {
            send_to_router(p, line->text, line->len);
            line->cut = true;
        } else {
            line->text[line->len++] = data[i];
        }
    }
}

void receive_one(Peer* p, unsigned char* buf)
{
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(p->sockfd, buf, MAX_DATAGRAM, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0)
        return;
    p->received++;
    const auto size = static_cast<size_t>(n);
    print_datagram(p, buf, size, ntohs(from.sin_port));
    if (p->echo != nullptr) {
        static unsigned char reply[MAX_DATAGRAM];
        const size_t plen = strnlen(p->echo, MAX_DATAGRAM);
        const size_t keep = size < MAX_DATAGRAM - plen ? size : MAX_DATAGRAM - plen;
        memcpy(reply, p->echo, plen);
        memcpy(reply + plen, buf, keep);
        send_to_router(p, reply, plen + keep);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        usage();
    Peer p{argv[1], -1, nullptr, {}, {}, {}, 0, 0};
    uint16_t port = 0;
    if (strcmp(p.role, "atm") == 0)
        port = ATM_PORT;
    else if (strcmp(p.role, "bank") == 0)
        port = BANK_PORT;
    else
        usage();
    int64_t wait_ms = 1000;
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "--echo") == 0 && i + 1 < argc) {
            p.echo = argv[++i];
        } else if (strcmp(argv[i], "--wait") == 0 && i + 1 < argc) {
            wait_ms = parse_wait(argv[++i]);
            if (wait_ms == -1)
                usage();
        } else {
            usage();
        }
    }
    open_standard_streams();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // SIGINT and SIGTERM are taken only while the peer waits in ppoll, where
    // they end it between datagrams, and while it prints a line, where they
    // end it at once (note_stop); set before the peer says it listens, so
    // that a signal from then on ends it with status 0.
    sigemptyset(&p.stops);
    sigaddset(&p.stops, SIGINT);
    sigaddset(&p.stops, SIGTERM);
    sigprocmask(SIG_BLOCK, &p.stops, &p.waiting);
    sigdelset(&p.waiting, SIGINT);
    sigdelset(&p.waiting, SIGTERM);
    // A signal that the peer was started with ignored (as a shell without
    // job control does for SIGINT in a background job) stays ignored.
    const int stop_signals[] = {SIGINT, SIGTERM};
    for (const int sig : stop_signals) {
        struct sigaction was {};
        if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN)
            continue;
        struct sigaction on_stop {};
        on_stop.sa_handler = note_stop;
        sigemptyset(&on_stop.sa_mask);
        sigaction(sig, &on_stop, nullptr);
    }

    p.sockfd = socket(AF_INET, SOCK_DGRAM, 0);
    if (p.sockfd >= 0 && loopback_filter_attach(p.sockfd, LoopbackFilter::settled) != 0) {
        const int err = errno;
        fprintf(stderr, "peer: %s could not filter its socket to this host: %s\n", p.role,
                strerror(err));
        return 1;
    }
    if (p.sockfd >= 0) {
        // Room for a burst, as the router has: forced past the system's cap
        // where the peer may (run as root), capped by it otherwise.
        const int queue = RECEIVE_QUEUE_BYTES;
        if (setsockopt(p.sockfd, SOL_SOCKET, SO_RCVBUFFORCE, &queue, sizeof queue) != 0)
            (void)setsockopt(p.sockfd, SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue);
    }
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_ANY);
    self.sin_port = htons(port);
    if (p.sockfd < 0 || bind(p.sockfd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
        const int err = errno;
        fprintf(stderr, "peer: %s could not bind UDP port %u: %s\n", p.role, port, strerror(err));
        return 1;
    }
    p.router.sin_family = AF_INET;
    p.router.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    p.router.sin_port = htons(ROUTER_PORT);
    fprintf(stderr, "peer: %s listening on port %u\n", p.role, port);

    static unsigned char buf[MAX_DATAGRAM];
    static Line line;
    static char chunk[65536];
    bool input_open = input_readable();
    int64_t deadline = monotonic_ms() + wait_ms;
    for (;;) {
        pollfd fds[2] = {{p.sockfd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        timespec timeout{};
        timespec* bound = nullptr;
        if (!input_open && wait_ms != FOREVER) {
            const int64_t left = deadline - monotonic_ms();
            if (left <= 0)
                break;
            timeout.tv_sec = left / 1000;
            timeout.tv_nsec = left % 1000 * 1000000;
            bound = &timeout;
        }
        if (ppoll(fds, input_open ? 2 : 1, bound, &p.waiting) < 0) {
            if (errno == EINTR && stop_signal != 0)
                break;
            if (errno == EINTR)
                continue;
            const int err = errno;
            fprintf(stderr, "peer: poll failed: %s\n", strerror(err));
            return 1;
        }
        if ((fds[0].revents & POLLIN) != 0)
            receive_one(&p, buf);
        if (input_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                const int err = errno;
                fprintf(stderr, "peer: cannot read standard input: %s\n", strerror(err));
                return 1;
            }
            if (n == 0) {
                if (line.len > 0 && !line.cut)  // a last line without its newline
                    send_to_router(&p, line.text, line.len);
                input_open = false;
                deadline = monotonic_ms() + wait_ms;
                continue;
            }
            take_input(&p, &line, chunk, static_cast<size_t>(n));
        }
    }
    // A script that pipes a request into the peer with no router or no bank
    // running would otherwise see success and an empty output. A stop by
    // signal is the end a peer that only answers is given, not a silence.
    if (stop_signal == 0 && p.sent > 0 && p.received == 0) {
        fprintf(stderr,
                "peer: %s sent %llu datagram%s and received none by the end of its wait "
                "(is the router running, and the other side answering?)\n",
                p.role, static_cast<unsigned long long>(p.sent), p.sent == 1 ? "" : "s");
        return NO_ANSWER;
    }
    return 0;
}
