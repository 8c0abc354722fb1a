// The router's record and operations, in-process, where a fault shows better
// than through the program.
#include "router/router.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/alloc_fail.h"
#include "tests/support/harness.h"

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
// free to be made a copy of it.
Fd socket_on(int type, uint16_t port)
{
    const Fd low(socket(AF_INET, type | SOCK_CLOEXEC, 0));
    Fd fd(low < 0 ? -1 : fcntl(low, F_DUPFD_CLOEXEC, 10));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        return Fd();
    return fd;
}

// Under router.socket the service manager binds the socket, with a queue of
// the size the unit asks for, and passes it as descriptor 3: the router takes
// it as it is, queue included, and the variables are gone afterwards.
TEST(RouterCreate, TakesTheSocketTheServiceManagerPasses)
{
    Fd passed = socket_on(SOCK_DGRAM, 32000);
    ASSERT_GE(passed, 0);
    const int small = 32768;  // less than the router would ask for itself
    ASSERT_EQ(setsockopt(passed, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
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
    EXPECT_EQ(granted, 2 * small);
    EXPECT_EQ(fcntl(r->sockfd, F_GETFD), FD_CLOEXEC);
    EXPECT_EQ(getenv("LISTEN_PID"), nullptr);
    EXPECT_EQ(getenv("LISTEN_FDS"), nullptr);
    EXPECT_EQ(getenv("LISTEN_FDNAMES"), nullptr);
    expect_local(r->router_addr, 32000);
    const Fd client = udp_bind("127.0.0.1", 0);
    udp_send(client, "via the passed socket");
    char buf[64] = {};
    testing::internal::CaptureStdout();
    const int n = router_recv(r, buf, sizeof buf, nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max(n, 0))), "via the passed socket");
    r->sockfd = -1;  // descriptor 3 is put back by its owner
    router_free(r);
}

// What is passed must be one UDP socket on the router's port; variables meant
// for another process are not the router's and leave it to bind its own.
TEST(RouterCreate, RefusesAnUnfitPassedSocket)
{
    const std::string refusal =
        "router: LISTEN_FDS=%s from the service manager is not one UDP socket on port 32000\n";
    struct Case {
        int type;
        uint16_t port;
        const char* fds;
    };
    const Case cases[] = {
        {SOCK_DGRAM, 32005, "1"},   // another port
        {SOCK_STREAM, 32000, "1"},  // not a datagram socket
        {SOCK_DGRAM, 32000, "2"},   // more than one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.port) + " " + c.fds);
        const Fd passed = socket_on(c.type, c.port);
        ASSERT_GE(passed, 0);
        const PassedSocket pass(passed, std::to_string(getpid()).c_str(), c.fds);
        testing::internal::CaptureStderr();
        Router* r = router_create();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, nullptr);
        std::string expect = refusal;
        expect.replace(expect.find("%s"), 2, c.fds);
        EXPECT_EQ(err, expect);
        router_free(r);
    }
    // Another process's variables: the router binds a socket of its own.
    const Fd devnull(open("/dev/null", O_RDONLY | O_CLOEXEC));
    const PassedSocket pass(devnull, "1", "1");
    testing::internal::CaptureStderr();
    Router* r = router_create();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), queue_notice());
    ASSERT_NE(r, nullptr);
    EXPECT_NE(r->sockfd, 3);
    EXPECT_STREQ(getenv("LISTEN_PID"), "1");
    router_free(r);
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
