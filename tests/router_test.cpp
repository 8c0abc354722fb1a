// The router's record and operations, in-process, where a fault shows better
// than through the program.
#include "router/router.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "router/loopback_filter.h"
#include "router/ports.h"
#include "tests/alloc_fail.h"
#include "tests/support/harness.h"
#include "tests/support/netns.h"

namespace {

void expect_local(const sockaddr_in& a, uint16_t port)
{
    sockaddr_in expect;
    memset(&expect, 0, sizeof expect);
    expect.sin_family = AF_INET;
    expect.sin_addr.s_addr = htonl(INADDR_ANY);
    expect.sin_port = htons(port);
    EXPECT_EQ(memcmp(&a, &expect, sizeof a), 0) << "port " << port;
}

// The state letter of one of this process's threads (S: asleep), or '?'.
char thread_state(pid_t tid)
{
    if (tid == 0)
        return '?';
    FILE* f = fopen(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(), "r");
    if (f == nullptr)
        return '?';
    char line[512] = {};
    const bool read = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    // The state follows the command name, which is in parentheses.
    const char* name_end = read ? strrchr(line, ')') : nullptr;
    return name_end != nullptr && name_end[1] == ' ' ? name_end[2] : '?';
}

class RouterRecord : public testing::Test {
  protected:
    Router* r = nullptr;
    Fd client;

    void SetUp() override
    {
        r = router_create();
        ASSERT_NE(r, nullptr);
        client = udp_bind("127.0.0.1", 0);
        ASSERT_GE(client, 0);
    }

    void TearDown() override
    {
        router_free(r);
    }

    // Runs router_recv with stdout captured; returns the trace line.
    std::string recv_traced(char* buf, int capacity, sockaddr_in* from, int* n)
    {
        testing::internal::CaptureStdout();
        *n = router_recv(r, buf, capacity, from);
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(RouterRecord, AddressesAreTheFixedEndpoints)
{
    EXPECT_GE(r->sockfd, 0);
    expect_local(r->router_addr, 32000);
    expect_local(r->atm_addr, 32002);
    expect_local(r->bank_addr, 32001);
}

TEST_F(RouterRecord, ReceivesWithAndWithoutSender)
{
    char buf[16] = {};
    sockaddr_in from{};
    int n = 0;
    udp_send(client, "abc");
    EXPECT_EQ(recv_traced(buf, sizeof buf, &from, &n), "data in router  has length 16\n");
    EXPECT_EQ(n, 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(from.sin_family, AF_INET);
    EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

    udp_send(client, "de");
    EXPECT_EQ(recv_traced(buf, sizeof buf, nullptr, &n), "data in router abc has length 16\n");
    EXPECT_EQ(n, 2);
    EXPECT_EQ(std::string(buf, 4), std::string("dec\0", 4));
}

// Longer than the capacity: the first bytes fill the buffer and the rest of
// that datagram is gone; an empty datagram changes nothing.
TEST_F(RouterRecord, CutsLongDatagramsAndKeepsBufferOnEmpty)
{
    char buf[8];
    memset(buf, '#', sizeof buf);
    int n = 0;
    udp_send(client, "0123456789abcdef");
    udp_send(client, "");
    udp_send(client, "next");
    // No NUL in the buffer: the line shows exactly its 8 bytes.
    EXPECT_EQ(recv_traced(buf, sizeof buf, nullptr, &n), "data in router ######## has length 8\n");
    EXPECT_EQ(n, 8);
    EXPECT_EQ(std::string(buf, 8), "01234567");
    EXPECT_EQ(recv_traced(buf, sizeof buf, nullptr, &n), "data in router 01234567 has length 8\n");
    EXPECT_EQ(n, 0);
    EXPECT_EQ(std::string(buf, 8), "01234567");
    recv_traced(buf, sizeof buf, nullptr, &n);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(std::string(buf, 8), "next4567");
}

// The trace line shows printable ASCII as it is and escapes everything else,
// and the backslash, so that its text is one line of plain characters; it
// still ends at the first NUL and never reads past the capacity.
TEST_F(RouterRecord, TraceTextIsEscaped)
{
    struct Case {
        std::string buffer;  // exactly `capacity` bytes
        std::string text;
    };
    const Case cases[] = {
        {"plain \"text\" {ok} ~!", "plain \"text\" {ok} ~!"},
        {std::string("a\nrouter about to send to atm\0zz", 32), "a\\nrouter about to send to atm"},
        {"\x1b[31mred\x1b[0m\a\b", "\\x1b[31mred\\x1b[0m\\x07\\x08"},
        {"tab\there\r\\back\x7f\x80\xff", "tab\\there\\x0d\\\\back\\x7f\\x80\\xff"},
        {std::string("\0after nul", 10), ""},
        {"\n\n\n\n", "\\n\\n\\n\\n"},  // no NUL: bounded by the capacity
        // Longer texts are scanned 16 bytes at a time: bytes to escape at
        // and around the blocks' edges, and a NUL in the third block.
        {"0123456789abcdef\x80"
         "123456789abcd\\ef0123456789ab\x1f"
         "cdef",
         "0123456789abcdef\\x80123456789abcd\\\\ef0123456789ab\\x1fcdef"},
        {std::string("0123456789abcdef0123456789abcdef0123\0\n56789", 43),
         "0123456789abcdef0123456789abcdef0123"},
        {std::string(47, 'z') + "\x7f", std::string(47, 'z') + "\\x7f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string buf = c.buffer;
        const int capacity = static_cast<int>(buf.size());
        udp_send(client, "x");
        int n = 0;
        EXPECT_EQ(recv_traced(buf.data(), capacity, nullptr, &n),
                  std::string("data in router ") + c.text + " has length " +
                      std::to_string(capacity) + "\n");
        EXPECT_EQ(n, 1);
    }
}

// A receive that returns without a sender is no datagram. A socket whose
// read side was shut down (by any of its holders) still gives what was
// queued, then returns at once without a sender, every time: reported as
// ESHUTDOWN, with the buffer and the last sender left as they were.
TEST_F(RouterRecord, ShutReadSideIsNoDatagram)
{
    for (const bool nonblocking : {false, true}) {
        SCOPED_TRACE(nonblocking ? "made non-blocking by another holder" : "blocking");
        router_free(r);
        r = router_create();
        ASSERT_NE(r, nullptr);
        if (nonblocking) {
            ASSERT_EQ(fcntl(r->sockfd, F_SETFL, fcntl(r->sockfd, F_GETFL) | O_NONBLOCK), 0);
        }
        char buf[8];
        memset(buf, '#', sizeof buf);
        sockaddr_in from{};
        udp_send(client, "queued");
        // Unconnected, the socket answers ENOTCONN, but its read side is shut.
        shutdown(r->sockfd, SHUT_RD);
        int n = 0;
        recv_traced(buf, sizeof buf, &from, &n);
        EXPECT_EQ(n, 6);
        const uint16_t sender = ntohs(from.sin_port);
        EXPECT_NE(sender, 0);
        for (int i = 0; i < 2; i++) {
            errno = 0;
            recv_traced(buf, sizeof buf, &from, &n);
            EXPECT_EQ(n, -1);
            EXPECT_EQ(errno, ESHUTDOWN);
        }
        EXPECT_EQ(std::string(buf, sizeof buf), "queued##");
        EXPECT_EQ(ntohs(from.sin_port), sender);
    }
}

// Another holder of a passed socket may make it non-blocking while the
// router runs: a receive then waits for the next datagram instead of failing.
TEST_F(RouterRecord, WaitsOnASocketMadeNonBlocking)
{
    const int flags = fcntl(r->sockfd, F_GETFL);
    ASSERT_EQ(fcntl(r->sockfd, F_SETFL, flags | O_NONBLOCK), 0);
    std::atomic<pid_t> tid{0};
    std::atomic<int> n{-2};
    char buf[16] = {};
    testing::internal::CaptureStdout();
    std::thread receiver([&] {
        tid = gettid();
        n = router_recv(r, buf, sizeof buf, nullptr);
    });
    // Sent once the receiver sleeps in the kernel (or has given up).
    const auto until = std::chrono::steady_clock::now() + WAIT;
    while (n == -2 && thread_state(tid) != 'S' && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    udp_send(client, "abc");
    receiver.join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(n, 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST_F(RouterRecord, SendsReachTheirPeersFromTheRouterPort)
{
    const Fd atm = udp_bind("127.0.0.1", 32002);
    const Fd bank = udp_bind("127.0.0.1", 32001);
    ASSERT_GE(atm, 0);
    ASSERT_GE(bank, 0);
    // A negative count is no datagram at all: nothing may arrive before the
    // first real one.
    router_sendto_bank(r, "never", -1);
    router_sendto_atm(r, "never", -1);
    router_sendto_bank(r, "to bank", 7);
    router_sendto_bank(r, "", 0);
    router_sendto_atm(r, "to atm\0!", 8);
    const auto b1 = udp_recv(bank);
    const auto b2 = udp_recv(bank);
    const auto a1 = udp_recv(atm);
    ASSERT_TRUE(b1 && b2 && a1);
    EXPECT_EQ(b1->data, "to bank");
    EXPECT_EQ(b2->data, "");
    EXPECT_EQ(a1->data, std::string("to atm\0!", 8));
    for (const auto& d : {*b1, *b2, *a1})
        EXPECT_EQ(d.port, 32000);
}

TEST(RouterCreate, PortTakenGivesNullAndOneLine)
{
    const Fd holder = udp_bind("0.0.0.0", 32000);
    ASSERT_GE(holder, 0);
    testing::internal::CaptureStderr();
    Router* r = router_create();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(err, "router: could not bind UDP port 32000: Address already in use\n");
    router_free(nullptr);
}

// A socket of its own gets as much receive queue as the system allows, up to
// 4 MiB, so that a burst waits in it; when the cap is lower, one line says so
// and how to raise it.
TEST(RouterCreate, OwnSocketAsksForA4MiBQueue)
{
    testing::internal::CaptureStderr();
    Router* r = router_create();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(r, nullptr);
    int granted = 0;
    socklen_t len = sizeof granted;
    EXPECT_EQ(getsockopt(r->sockfd, SOL_SOCKET, SO_RCVBUF, &granted, &len), 0);
    // The kernel reports twice what it grants, the second half being its
    // bookkeeping allowance.
    EXPECT_GE(granted, 2 * std::min(rmem_max(), long{RECEIVE_QUEUE_BYTES}));
    EXPECT_EQ(err, queue_notice());
    router_free(r);
}

// Descriptor 3 made to hold `fd` for the test, with the service manager's
// variables naming this process; put back as it was when the owner goes.
struct PassedSocket {
    int saved = -1;
    PassedSocket(int fd, const char* pid, const char* fds)
    {
        saved = fcntl(3, F_DUPFD_CLOEXEC, 10);
        dup2(fd, 3);
        setenv("LISTEN_PID", pid, 1);
        setenv("LISTEN_FDS", fds, 1);
        setenv("LISTEN_FDNAMES", "router.socket", 1);
    }
    PassedSocket(const PassedSocket&) = delete;
    PassedSocket& operator=(const PassedSocket&) = delete;
    ~PassedSocket()
    {
        if (saved >= 0) {
            dup2(saved, 3);
            close(saved);
        } else {
            close(3);
        }
        unsetenv("LISTEN_PID");
        unsetenv("LISTEN_FDS");
        unsetenv("LISTEN_FDNAMES");
    }
};

// A socket bound to `port` on a descriptor above 3, so that descriptor 3 is
// free to be made a copy of it; `prepare` runs before the bind.
Fd socket_on(int type, uint16_t port, int protocol = 0, void (*prepare)(int) = nullptr)
{
    const Fd low(socket(AF_INET, type | SOCK_CLOEXEC, protocol));
    Fd fd(low < 0 ? -1 : fcntl(low, F_DUPFD_CLOEXEC, 10));
    if (fd >= 0 && prepare != nullptr)
        prepare(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        return Fd();
    return fd;
}

void set_option(int fd, int name)
{
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, name, &on, sizeof on);
}

// Whether another socket, asking to share (SO_REUSEADDR), can bind ip:32000.
int bind_beside(const char* ip)
{
    const Fd other(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    set_option(other, SO_REUSEADDR);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(32000);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return bind(other, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
}

// The next datagram's text through router_recv; "(nothing arrived)" when
// none comes within the bound, so that a failing test never blocks.
std::string recv_text(Router* r)
{
    pollfd pfd{r->sockfd, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(WAIT.count())) != 1)
        return "(nothing arrived)";
    char buf[64] = {};
    testing::internal::CaptureStdout();
    const int n = router_recv(r, buf, sizeof buf, nullptr);
    testing::internal::GetCapturedStdout();
    return std::string(buf, static_cast<size_t>(std::max(n, 0)));
}

// Under router.socket the service manager binds the socket, with a queue of
// the size the unit asks for, and passes it as descriptor 3: the router takes
// it with its queue, and the variables are gone afterwards. It is made fit
// first. systemd binds with SO_REUSEADDR, which would let another program
// bind 127.0.0.1:32000 beside it and take what the peers send there: cleared.
// A non-blocking one is made blocking, and it is filtered to this host's
// datagrams.
TEST(RouterCreate, TakesTheSocketTheServiceManagerPassesAndMakesItFit)
{
    Fd passed = socket_on(SOCK_DGRAM | SOCK_NONBLOCK, 32000, 0, [](int fd) {
        set_option(fd, SO_REUSEADDR);
        const int small = 32768;  // less than the router would ask for itself
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    });
    ASSERT_GE(passed, 0);
    // As systemd leaves it: another socket can bind a more specific address.
    {
        const Fd taker(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        set_option(taker, SO_REUSEADDR);
        const sockaddr_in a = {AF_INET, htons(32000), {htonl(INADDR_LOOPBACK)}, {}};
        ASSERT_EQ(bind(taker, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0)
            << "the case this test is about does not arise here";
    }
    const PassedSocket pass(passed, std::to_string(getpid()).c_str(), "1");
    passed = Fd();
    testing::internal::CaptureStderr();
    Router* r = router_create();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->sockfd, 3);
    int granted = 0;
    socklen_t len = sizeof granted;
    EXPECT_EQ(getsockopt(r->sockfd, SOL_SOCKET, SO_RCVBUF, &granted, &len), 0);
    EXPECT_EQ(granted, 2 * 32768);
    EXPECT_EQ(fcntl(r->sockfd, F_GETFD), FD_CLOEXEC);
    EXPECT_EQ(fcntl(r->sockfd, F_GETFL) & O_NONBLOCK, 0);
    for (const char* ip : {"127.0.0.1", "127.0.0.2", "0.0.0.0"}) {
        SCOPED_TRACE(ip);
        EXPECT_EQ(bind_beside(ip), EADDRINUSE);
    }
    EXPECT_TRUE(loopback_filter_attached(r->sockfd, LoopbackFilter::settled));
    EXPECT_EQ(getenv("LISTEN_PID"), nullptr);
    EXPECT_EQ(getenv("LISTEN_FDS"), nullptr);
    EXPECT_EQ(getenv("LISTEN_FDNAMES"), nullptr);
    expect_local(r->router_addr, 32000);
    const Fd client = udp_bind("127.0.0.1", 0);
    udp_send(client, "via the passed socket");
    EXPECT_EQ(recv_text(r), "via the passed socket");
    r->sockfd = -1;  // descriptor 3 is put back by its owner
    router_free(r);
}

// Datagrams queued in a passed socket before any router filtered it cannot
// be shown to come from this host: they are dropped, and one line says how
// many. Once a router has filtered the socket, what waits in it while the
// router restarts passed the filter and is kept.
TEST(RouterCreate, DropsWhatWasQueuedBeforeTheFilterOnly)
{
    Fd passed = socket_on(SOCK_DGRAM, 32000);
    ASSERT_GE(passed, 0);
    const Fd keep(fcntl(passed, F_DUPFD_CLOEXEC, 10));  // systemd's copy
    const Fd client = udp_bind("127.0.0.1", 0);
    for (const char* early : {"one", "two", "three"})
        udp_send(client, early);
    ASSERT_GT(udp_queued_bytes(32000), 0);
    {
        const PassedSocket pass(passed, std::to_string(getpid()).c_str(), "1");
        testing::internal::CaptureStderr();
        Router* r = router_create();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "router: dropped 3 datagrams queued before the router started: "
                  "their senders cannot be checked\n");
        ASSERT_NE(r, nullptr);
        udp_send(client, "after the filter");
        EXPECT_EQ(recv_text(r), "after the filter");
        r->sockfd = -1;
        router_free(r);
    }
    // The router is gone; the socket stays with its holder, and fills.
    for (const char* meanwhile : {"four", "five"})
        udp_send(client, meanwhile);
    // Nor can another program bind the port beside it meanwhile.
    EXPECT_EQ(bind_beside("127.0.0.1"), EADDRINUSE);
    {
        const PassedSocket pass(keep, std::to_string(getpid()).c_str(), "1");
        testing::internal::CaptureStderr();
        Router* r = router_create();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(recv_text(r), "four");
        EXPECT_EQ(recv_text(r), "five");
        r->sockfd = -1;
        router_free(r);
    }
    // A router killed while it dropped the early datagrams leaves the first
    // version of its filter, and may have left some of them: the next router
    // drops everything that waits, again.
    ASSERT_EQ(loopback_filter_attach(keep, LoopbackFilter::fresh), 0);
    udp_send(client, "six");
    const PassedSocket pass(keep, std::to_string(getpid()).c_str(), "1");
    testing::internal::CaptureStderr();
    Router* r = router_create();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "router: dropped 1 datagram queued before the router started: "
              "their senders cannot be checked\n");
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(loopback_filter_attached(r->sockfd, LoopbackFilter::settled));
    udp_send(client, "seven");
    EXPECT_EQ(recv_text(r), "seven");
    r->sockfd = -1;
    router_free(r);
}

// The relay's socket as hunt makes it and hands it on: filtered before the
// bind, so that what a peer sends before any router reads it is kept, with
// nothing dropped and no line; a second one fails at the bind, and says so.
TEST(RouterSocket, FilteredBeforeTheBindSoThatEarlyDatagramsAreKept)
{
    const char* failed = nullptr;
    const Fd made(router_socket_open(&failed));
    ASSERT_GE(made, 0) << failed << ": " << strerror(errno);
    EXPECT_TRUE(loopback_filter_attached(made, LoopbackFilter::settled));
    EXPECT_EQ(fcntl(made, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    const char* second_failed = nullptr;
    EXPECT_EQ(router_socket_open(&second_failed), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_STREQ(second_failed, "bind");

    const Fd passed(fcntl(made, F_DUPFD_CLOEXEC, 10));
    const Fd client = udp_bind("127.0.0.1", 0);
    udp_send(client, "at once");
    const PassedSocket pass(passed, std::to_string(getpid()).c_str(), "1");
    testing::internal::CaptureStderr();
    Router* r = router_create();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(recv_text(r), "at once");
    r->sockfd = -1;
    router_free(r);
}

// What is passed must be one UDP socket on the router's port, that no other
// socket shares and that can still receive; the variables must be numbers.
// A refusal is one line, and no router.
TEST(RouterCreate, RefusesAnUnfitPassedSocket)
{
    const std::string pid = std::to_string(getpid());
    const std::string unfit = "router: LISTEN_FDS=1 from the service manager ";
    const std::string not_udp = unfit + "is not one UDP socket on port 32000\n";
    const std::string malformed =
        "router: LISTEN_PID and LISTEN_FDS from the service manager are not both numbers\n";
    struct Case {
        const char* name;
        int type;
        uint16_t port;
        int protocol;
        void (*prepare)(int);
        std::string listen_pid;
        const char* fds;
        std::string expect;
    };
    const Case cases[] = {
        {"another port", SOCK_DGRAM, 32005, 0, nullptr, pid, "1", not_udp},
        {"a stream", SOCK_STREAM, 32000, 0, nullptr, pid, "1", not_udp},
        {"UDP-Lite", SOCK_DGRAM, 32000, IPPROTO_UDPLITE, nullptr, pid, "1", not_udp},
        {"two", SOCK_DGRAM, 32000, 0, nullptr, pid, "2",
         "router: LISTEN_FDS=2 from the service manager is not one socket\n"},
        {"SO_REUSEPORT", SOCK_DGRAM, 32000, 0, [](int fd) { set_option(fd, SO_REUSEPORT); }, pid,
         "1", unfit + "shares its port with others (SO_REUSEPORT)\n"},
        {"pid with more", SOCK_DGRAM, 32000, 0, nullptr, pid + "xyz", "1", malformed},
        {"pid signed", SOCK_DGRAM, 32000, 0, nullptr, "+" + pid, "1", malformed},
        {"pid empty", SOCK_DGRAM, 32000, 0, nullptr, "", "1", malformed},
        {"count with more", SOCK_DGRAM, 32000, 0, nullptr, pid, "1x", malformed},
        {"count negative", SOCK_DGRAM, 32000, 0, nullptr, pid, "-1", malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Fd passed = socket_on(c.type, c.port, c.protocol, c.prepare);
        ASSERT_GE(passed, 0);
        const PassedSocket pass(passed, c.listen_pid.c_str(), c.fds);
        testing::internal::CaptureStderr();
        Router* r = router_create();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, nullptr);
        EXPECT_EQ(err, c.expect);
        router_free(r);
    }
    // What another holder did to the socket after its bind: shut its read
    // side, so that it can never receive; connected it, so that it takes
    // datagrams from one sender only (here the ATM: the bank's would never
    // arrive); bound it to a device other than loopback, where no datagram
    // of this host arrives.
    struct Changed {
        const char* name;
        bool (*change)(int);
        std::string expect;
    };
    const Changed changed[] = {
        {"read side shut",
         [](int fd) {
             shutdown(fd, SHUT_RD);  // ENOTCONN, unconnected, but shut all the same
             return true;
         },
         unfit + "has its read side shut down\n"},
        {"connected",
         [](int fd) {
             const sockaddr_in atm = {AF_INET, htons(32002), {htonl(INADDR_LOOPBACK)}, {}};
             return connect(fd, reinterpret_cast<const sockaddr*>(&atm), sizeof atm) == 0;
         },
         unfit + "is connected to one sender\n"},
        {"bound to a device",
         [](int fd) {
             // Any device but loopback: a fresh namespace has no other, so
             // the test adds one (a veth pair goes with the namespace).
             if (!netns_is_private() || !run_command({"ip", "link", "add", "atmr-dev", "type",
                                                      "veth", "peer", "name", "atmr-dev-peer"}))
                 return false;
             return setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "atmr-dev", 8) == 0;
         },
         unfit + "is bound to a device other than loopback (SO_BINDTODEVICE)\n"},
    };
    for (const Changed& c : changed) {
        SCOPED_TRACE(c.name);
        const Fd passed = socket_on(SOCK_DGRAM, 32000);
        ASSERT_GE(passed, 0);
        if (!c.change(passed)) {
            printf("%s: not possible here, not checked\n", c.name);
            continue;
        }
        const PassedSocket pass(passed, pid.c_str(), "1");
        testing::internal::CaptureStderr();
        Router* r = router_create();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expect);
        EXPECT_EQ(r, nullptr);
        if (r != nullptr)
            r->sockfd = -1;  // descriptor 3 is put back by its owner
        router_free(r);
    }
}

// Options that a holder may have set on the socket it passes, and that would
// change what the router relays, are cleared:
//  - IP_RECVERR: a datagram relayed to an absent peer brings back an error
//    that the next receive reports instead of the next datagram (and that
//    stays queued against the receive queue until the router is deaf);
//  - UDP_GRO: datagrams that a sender hands over together (UDP_SEGMENT)
//    would come as one datagram, and go on merged.
TEST(RouterCreate, ClearsOptionsThatChangeWhatArrives)
{
    Fd passed = socket_on(SOCK_DGRAM, 32000, 0, [](int fd) {
        set_option(fd, SO_REUSEADDR);
        const int on = 1;
        setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
        setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
    });
    ASSERT_GE(passed, 0);
    const PassedSocket pass(passed, std::to_string(getpid()).c_str(), "1");
    passed = Fd();
    testing::internal::CaptureStderr();
    Router* r = router_create();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(r, nullptr);

    // No bank: the kernel answers the relayed datagram with "port unreachable".
    router_sendto_bank(r, "to nobody", 9);
    const Fd client = udp_bind("127.0.0.1", 0);
    udp_send(client, "next");
    char buf[64] = {};
    pollfd pfd{r->sockfd, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, static_cast<int>(WAIT.count())), 1);
    testing::internal::CaptureStdout();
    errno = 0;
    const int n = router_recv(r, buf, sizeof buf, nullptr);
    const int err = errno;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(n, 4) << strerror(err);
    EXPECT_EQ(std::string(buf, 4), "next");

    // Three datagrams in one send: each arrives on its own.
    const int segment = 3;
    ASSERT_EQ(setsockopt(client, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment), 0);
    udp_send(client, "aaabbbcc");
    for (const char* expect : {"aaa", "bbb", "cc"})
        EXPECT_EQ(recv_text(r), expect);
    r->sockfd = -1;
    router_free(r);
}

// Variables meant for another process, and LISTEN_FDS=0, pass nothing: the
// router binds a socket of its own.
TEST(RouterCreate, NothingPassedBindsItsOwn)
{
    const std::string pid = std::to_string(getpid());
    struct Case {
        std::string listen_pid;
        const char* fds;
    };
    const Case cases[] = {{"1", "1"}, {std::to_string(getpid() + 1), "1"}, {pid, "0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listen_pid + " " + c.fds);
        const Fd devnull(open("/dev/null", O_RDONLY | O_CLOEXEC));
        const PassedSocket pass(devnull, c.listen_pid.c_str(), c.fds);
        testing::internal::CaptureStderr();
        Router* r = router_create();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), queue_notice());
        ASSERT_NE(r, nullptr);
        EXPECT_NE(r->sockfd, 3);
        EXPECT_TRUE(loopback_filter_attached(r->sockfd, LoopbackFilter::settled));
        router_free(r);
    }
}

// The filter names the loopback device by its index, which the kernel makes
// 1 in every network namespace: here, and in a new one.
TEST(LoopbackFilter, TheLoopbackDeviceIsIndexOne)
{
    EXPECT_EQ(if_nametoindex("lo"), unsigned{LOOPBACK_IFINDEX});
    unsigned fresh = 0;
    int err = 0;
    std::thread t([&] {
        if (unshare(CLONE_NEWNET) == 0)
            fresh = if_nametoindex("lo");
        else
            err = errno;
    });
    t.join();
    if (err != 0)
        GTEST_SKIP() << "no new network namespace: " << strerror(err);
    EXPECT_EQ(fresh, unsigned{LOOPBACK_IFINDEX});
}

TEST(RouterCreateDeath, ExhaustedAllocatorReportsAndExits)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alloc_fail_at(1);
            router_create();
        },
        testing::ExitedWithCode(1), "^Could not malloc Router: Cannot allocate memory\n$");
}

}  // namespace
