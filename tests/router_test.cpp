// The router's record and operations, in-process, where a fault shows better
// than through the program.
#include "router/router.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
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

// The receive queue is as large as the system lets it be, up to 4 MiB, so
// that a burst waits in it instead of being dropped.
TEST_F(RouterRecord, ReceiveQueueIsEnlarged)
{
    char text[32] = {};
    FILE* f = fopen("/proc/sys/net/core/rmem_max", "r");
    ASSERT_NE(f, nullptr);
    const bool read = fgets(text, sizeof text, f) != nullptr;
    fclose(f);
    ASSERT_TRUE(read);
    const long rmem_max = strtol(text, nullptr, 10);
    ASSERT_GT(rmem_max, 0);
    int granted = 0;
    socklen_t len = sizeof granted;
    ASSERT_EQ(getsockopt(r->sockfd, SOL_SOCKET, SO_RCVBUF, &granted, &len), 0);
    // The kernel reports twice what it grants, the second half being its
    // bookkeeping allowance.
    EXPECT_GE(granted, 2 * std::min(rmem_max, 4L << 20));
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
