// The built router over real UDP sockets on loopback, as the ATM and the bank
// see it. The test program runs in a private network namespace of its own
// where the machine allows, so the fixed ports never collide.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/netns.h"

namespace {

constexpr char FIRST_LINES[] = "malloced mesg\ndata in router  has length 1000\n";
constexpr char NOTICE[] = "> I don't know who this came from: dropping it\n";

std::string binary_payload(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 151 + 7) % 256);  // NUL, high bytes, everything
    return s;
}

size_t count(const std::string& hay, const std::string& needle)
{
    size_t c = 0;
    for (size_t pos = 0; (pos = hay.find(needle, pos)) != std::string::npos; pos += needle.size())
        c++;
    return c;
}

class Router : public testing::Test {
  protected:
    ProcPtr router;
    Fd atm;
    Fd bank;

    ProcPtr start(const std::vector<std::string>& args = {})
    {
        std::vector<std::string> argv{ROUTER_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return proc_start(argv, Out::pty);
    }

    void SetUp() override
    {
        router = start();
        ASSERT_NE(router, nullptr);
        // The first two lines come after the bind: the router is ready.
        ASSERT_TRUE(proc_wait_for(router, [](const std::string& out, const std::string& err) {
            return out == FIRST_LINES && err.size() >= queue_notice().size();
        })) << proc_err(router);
        atm = udp_bind("127.0.0.1", 32002);
        bank = udp_bind("127.0.0.1", 32001);
        ASSERT_GE(atm, 0);
        ASSERT_GE(bank, 0);
    }

    // Sends `payload` from `from` and expects `to` to receive `expect` from
    // the router's port.
    void expect_relayed(int from, int to, const std::string& payload, const std::string& expect)
    {
        udp_send(from, payload);
        const auto d = udp_recv(to);
        ASSERT_TRUE(d.has_value()) << "nothing relayed";
        EXPECT_EQ(d->data, expect);
        EXPECT_EQ(d->port, 32000);
        EXPECT_EQ(d->addr, "127.0.0.1");
    }

    // Proves that nothing else was relayed so far: a marker sent each way must
    // be the first datagram each peer receives, since the router handles
    // datagrams strictly in order.
    void expect_nothing_relayed_before_markers()
    {
        expect_relayed(atm, bank, "marker to bank", "marker to bank");
        expect_relayed(bank, atm, "marker to atm", "marker to atm");
    }
};

TEST_F(Router, RelaysBothWaysByteForByte)
{
    const std::string payloads[] = {"hello bank",         "x",
                                    binary_payload(20),   binary_payload(999),
                                    binary_payload(1000), std::string("\0\0\0", 3)};
    for (const std::string& p : payloads) {
        SCOPED_TRACE("payload of " + std::to_string(p.size()) + " bytes");
        expect_relayed(atm, bank, p, p);
        expect_relayed(bank, atm, p, p);
    }
    EXPECT_EQ(router_err(router), "");
}

// The trace shows the buffer as it was before each receive: after "hello",
// the shorter "hi" leaves "hillo" behind.
TEST_F(Router, TraceIsExact)
{
    expect_relayed(atm, bank, "hello", "hello");
    expect_relayed(atm, bank, "hi", "hi");
    expect_relayed(bank, atm, "ok", "ok");
    const std::string expect = "malloced mesg\n"
                               "data in router  has length 1000\n"
                               "router about to send to bank\n"
                               "malloced mesg\n"
                               "data in router hello has length 1000\n"
                               "router about to send to bank\n"
                               "malloced mesg\n"
                               "data in router hillo has length 1000\n"
                               "router about to send to atm\n"
                               "malloced mesg\n"
                               "data in router okllo has length 1000\n";
    EXPECT_TRUE(proc_wait_out(router, expect));
    EXPECT_EQ(proc_out(router), expect);
    EXPECT_EQ(router_err(router), "");
}

// A dropped datagram still passes through the buffer: the next receive line
// shows it, which tells that it was received and only then dropped.
TEST_F(Router, UnknownSourcePortsAreDropped)
{
    std::string expect_err;
    for (const uint16_t port : {uint16_t{40000}, uint16_t{31999}, uint16_t{32003}}) {
        SCOPED_TRACE("source port " + std::to_string(port));
        const Fd other = udp_bind("127.0.0.1", port);
        ASSERT_GE(other, 0);
        const std::string payload = "who am I " + std::to_string(port);
        udp_send(other, payload);
        expect_err += NOTICE;
        const std::string line = "data in router " + payload + " has length 1000\n";
        // Two streams, each drained as it comes: wait for both.
        EXPECT_TRUE(proc_wait_for(router, [&](const std::string& out, const std::string& err) {
            return out.find(line) != std::string::npos && err.size() >= expect_err.size();
        })) << proc_out(router);
        EXPECT_EQ(router_err(router), expect_err);
        // Nothing reaches the datagram's sender either.
        EXPECT_FALSE(udp_recv(other, 0ms).has_value());
    }
    EXPECT_EQ(count(proc_out(router), "router about to send"), 0U);
    expect_nothing_relayed_before_markers();
    EXPECT_EQ(router_err(router), expect_err);
}

// Senders that take privileges to make: a port below 1024, and the router's
// own port, which only a raw socket can put on a datagram while the router
// holds it.
TEST_F(Router, PrivilegedSourcePortsAreDropped)
{
    const Fd low = udp_bind("127.0.0.1", 1);
    if (low < 0)
        GTEST_SKIP() << "binding port 1 is not allowed here (no private namespace, no privilege)";
    udp_send(low, "from port 1");
    ASSERT_TRUE(proc_wait_out(router, "data in router from port 1 has length 1000\n"));
    if (!udp_send_raw(32000, "from myself"))
        GTEST_SKIP() << "raw sockets are not allowed here";
    const std::string expect_err = std::string(NOTICE) + NOTICE;
    ASSERT_TRUE(proc_wait_for(router, [&](const std::string& out, const std::string& err) {
        return out.find("data in router from myself has length 1000\n") != std::string::npos &&
               err.size() >= expect_err.size();
    }));
    EXPECT_EQ(router_err(router), expect_err);
    EXPECT_EQ(count(proc_out(router), "router about to send"), 0U);
    expect_nothing_relayed_before_markers();
}

// Every address of 127.0.0.0/8 is this host's: port 32002 there is the ATM.
TEST_F(Router, AtmPortOnAnotherLoopbackAddressIsTheAtm)
{
    const Fd other_atm = udp_bind("127.0.0.2", 32002);
    ASSERT_GE(other_atm, 0);
    expect_relayed(other_atm, bank, "from 127.0.0.2", "from 127.0.0.2");
}

// The ATM and the bank run on this host. A datagram from their ports that
// another host sends is dropped like a stranger's, while one from any of this
// host's addresses, an interface's included, is relayed; a change of the
// host's addresses takes effect within a few seconds.
TEST_F(Router, OnlyThisHostMayBeTheAtmOrTheBank)
{
    if (!netns_is_private())
        GTEST_SKIP() << "needs a private network namespace to add links to";
    RemoteHost remote;
    ASSERT_TRUE(remote_host_create(&remote, "192.0.2.1", "192.0.2.2"));
    // A router that starts with the link in place knows its address at once.
    router.reset();
    router = start();
    ASSERT_NE(router, nullptr);
    ASSERT_TRUE(proc_wait_out(router, FIRST_LINES));
    std::string expect_err;
    for (const uint16_t port : {uint16_t{32002}, uint16_t{32001}}) {
        SCOPED_TRACE("remote source port " + std::to_string(port));
        const Fd afar = remote_host_udp_bind(remote, "192.0.2.2", port);
        ASSERT_GE(afar, 0);
        const std::string payload = "forged from afar " + std::to_string(port);
        udp_send(afar, payload, 32000, "192.0.2.1");
        expect_err += NOTICE;
        const std::string line = "data in router " + payload + " has length 1000\n";
        EXPECT_TRUE(proc_wait_for(router, [&](const std::string& out, const std::string& err) {
            return out.find(line) != std::string::npos &&
                   err.size() >= queue_notice().size() + expect_err.size();
        })) << proc_out(router);
        EXPECT_EQ(router_err(router), expect_err);
    }
    EXPECT_EQ(count(proc_out(router), "router about to send"), 0U);
    expect_nothing_relayed_before_markers();

    // This host through its interface's address, both ways.
    const Fd atm_here = udp_bind("192.0.2.1", 32002);
    const Fd bank_here = udp_bind("192.0.2.1", 32001);
    ASSERT_GE(atm_here, 0);
    ASSERT_GE(bank_here, 0);
    for (const auto& [from, to] : {std::pair{&atm_here, &bank}, std::pair{&bank_here, &atm}}) {
        udp_send(*from, "from here", 32000, "192.0.2.1");
        const auto d = udp_recv(*to);
        ASSERT_TRUE(d.has_value()) << "not relayed";
        EXPECT_EQ(d->data, "from here");
    }
    EXPECT_EQ(router_err(router), expect_err);

    // Sends from 192.0.2.3:32002 every 50 ms until the bank's receipt of it
    // is `wanted`; the time that took, or -1 after 10 s.
    auto until_relayed_is = [&](int sender, bool wanted) -> long {
        const std::string label = wanted ? "added " : "moved ";
        const auto start = std::chrono::steady_clock::now();
        for (int k = 0; std::chrono::steady_clock::now() - start < std::chrono::seconds(10); k++) {
            // The NUL ends the trace text: the next line shows exactly this.
            const std::string payload = label + std::to_string(k) + '\0';
            udp_send(sender, payload, 32000, "192.0.2.1");
            // The next receive line comes after the datagram was handled.
            if (!proc_wait_out(router, "data in router " + payload.substr(0, payload.size() - 1) +
                                           " has length")) {
                ADD_FAILURE() << "the router never received " << payload << ":\n"
                              << proc_out(router) << router_err(router);
                return -1;
            }
            const auto d = udp_recv(bank, 0ms);
            if (d.has_value() == wanted) {
                EXPECT_TRUE(!d.has_value() || d->data == payload);
                return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start)
                    .count();
            }
            std::this_thread::sleep_for(50ms);
        }
        return -1;
    };
    // A new address of this host.
    ASSERT_TRUE(run_command({"ip", "addr", "add", "192.0.2.3/24", "dev", "atmr-here"}));
    const Fd new_here = udp_bind("192.0.2.3", 32002);
    ASSERT_GE(new_here, 0);
    const long added_ms = until_relayed_is(new_here, true);
    EXPECT_GE(added_ms, 0) << "a new address of this host was never taken as local";
    // The address moves to the other host.
    ASSERT_TRUE(run_command({"ip", "addr", "del", "192.0.2.3/24", "dev", "atmr-here"}));
    ASSERT_TRUE(
        remote_host_run(remote, {"ip", "addr", "add", "192.0.2.3/24", "dev", "atmr-there"}));
    const Fd moved = remote_host_udp_bind(remote, "192.0.2.3", 32002);
    ASSERT_GE(moved, 0);
    const long moved_ms = until_relayed_is(moved, false);
    EXPECT_GE(moved_ms, 0) << "an address that left this host was still taken as local";
    printf("address added: relayed after %ld ms; address gone: dropped after %ld ms\n", added_ms,
           moved_ms);
}

// A datagram cannot write a trace line of its own or send a terminal control
// sequence to whoever reads the trace: the receive line escapes it.
TEST_F(Router, TraceCannotBeForged)
{
    // The shorter "ok" leaves the rest of the forged text in the buffer.
    const std::string forged = "pay\nrouter about to send to atm\nmalloced mesg\n\x1b[2J\\x";
    expect_relayed(atm, bank, forged, forged);
    expect_relayed(atm, bank, "ok", "ok");
    const std::string expect = std::string(FIRST_LINES) +
                               "router about to send to bank\n"
                               "malloced mesg\n"
                               "data in router pay\\nrouter about to send to atm\\nmalloced "
                               "mesg\\n\\x1b[2J\\\\x has length 1000\n"
                               "router about to send to bank\n"
                               "malloced mesg\n"
                               "data in router oky\\nrouter about to send to atm\\nmalloced "
                               "mesg\\n\\x1b[2J\\\\x has length 1000\n";
    EXPECT_TRUE(proc_wait_out(router, expect)) << proc_out(router);
    EXPECT_EQ(proc_out(router), expect);
}

TEST_F(Router, EmptyDatagramGoesOnEmpty)
{
    expect_relayed(atm, bank, "", "");
    expect_relayed(bank, atm, "", "");
    EXPECT_TRUE(proc_wait_out(router, "router about to send to atm\n"));
}

TEST_F(Router, LongDatagramsGoOnAsTheirFirst1000Bytes)
{
    for (const size_t n : {1001UL, 1500UL, 65507UL}) {
        SCOPED_TRACE(std::to_string(n) + " bytes");
        const std::string p = binary_payload(n);
        expect_relayed(bank, atm, p, p.substr(0, 1000));
        expect_relayed(atm, bank, p, p.substr(0, 1000));
    }
}

// A full buffer holds no NUL: the receive line shows exactly its 1000 bytes.
TEST_F(Router, TraceTextIsBoundedByTheBuffer)
{
    const std::string full(1000, 'x');
    expect_relayed(atm, bank, full, full);
    expect_relayed(atm, bank, "y", "y");
    const std::string expect = "data in router " + full + " has length 1000\n" +
                               "router about to send to bank\nmalloced mesg\n" +
                               "data in router y" + full.substr(1) + " has length 1000\n";
    EXPECT_TRUE(proc_wait_out(router, expect)) << proc_out(router);
}

TEST_F(Router, BankAbsentThenBack)
{
    bank = Fd();
    udp_send(atm, "lost");
    // The next receive line comes after the send: the datagram is gone.
    ASSERT_TRUE(proc_wait_out(router, "router about to send to bank\nmalloced mesg\n"
                                      "data in router lost has length 1000\n"));
    // The other direction still works while the bank is away.
    Fd bank_sender = udp_bind("127.0.0.1", 32001);
    ASSERT_GE(bank_sender, 0);
    expect_relayed(bank_sender, atm, "still here", "still here");
    // The bank is back: the next datagram arrives, the lost one does not.
    bank = std::move(bank_sender);
    expect_relayed(atm, bank, "found", "found");
    EXPECT_EQ(router_err(router), "");
}

TEST_F(Router, ArgumentsChangeNothing)
{
    router.reset();
    router = start({"--help", "-p", "1", "32003"});
    ASSERT_NE(router, nullptr);
    ASSERT_TRUE(proc_wait_out(router, FIRST_LINES));
    expect_relayed(atm, bank, "hello", "hello");
    expect_relayed(bank, atm, "hi", "hi");
    EXPECT_TRUE(proc_wait_out(router, "router about to send to atm\nmalloced mesg\n"
                                      "data in router hillo has length 1000\n"));
    EXPECT_EQ(proc_out(router).substr(0, sizeof FIRST_LINES - 1), FIRST_LINES);
}

TEST_F(Router, SecondRouterExitsAndFirstKeepsRelaying)
{
    ProcPtr second = start();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(proc_wait_exit(second), 1);
    EXPECT_EQ(proc_err(second), "router: could not bind UDP port 32000: Address already in use\n");
    EXPECT_EQ(proc_out(second), "");
    expect_relayed(atm, bank, "still mine", "still mine");
    expect_relayed(bank, atm, "and mine", "and mine");
}

// A receive that fails is never classified or forwarded: the datagram buffer
// and the sender of the previous receive must not be used again. An
// interrupted receive is retried without a word; any other failure gets one
// line on standard error and the loop goes on.
TEST(RouterReceiveFailure, IsReportedOrRetriedAndNeverForwarded)
{
    struct Case {
        const char* err;
        const char* expect_err;
        const char* extra_lines;  // the loop's lines again after a reported failure
    };
    const Case cases[] = {
        {"12", "> receive failed: Cannot allocate memory\n",
         "malloced mesg\ndata in router one has length 1000\n"},  // ENOMEM
        {"4", "", ""},                                            // EINTR
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("errno ") + c.err);
        // The second receive fails, right after "one" is relayed.
        setenv("LD_PRELOAD", RECV_FAULT_PATH, 1);
        setenv("RECV_FAULT_CALL", "2", 1);
        setenv("RECV_FAULT_ERRNO", c.err, 1);
        ProcPtr router = proc_start({ROUTER_PATH}, Out::pty);
        ASSERT_NE(router, nullptr);
        unsetenv("LD_PRELOAD");
        ASSERT_TRUE(proc_wait_out(router, FIRST_LINES));
        const Fd atm = udp_bind("127.0.0.1", 32002);
        const Fd bank = udp_bind("127.0.0.1", 32001);
        udp_send(atm, "one");
        udp_send(atm, "two");
        for (const char* expect : {"one", "two"}) {
            const auto d = udp_recv(bank);
            ASSERT_TRUE(d.has_value());
            EXPECT_EQ(d->data, expect);
        }
        const std::string expect_out = std::string(FIRST_LINES) +
                                       "router about to send to bank\n"
                                       "malloced mesg\n"
                                       "data in router one has length 1000\n" +
                                       c.extra_lines +
                                       "router about to send to bank\n"
                                       "malloced mesg\n"
                                       "data in router two has length 1000\n";
        // Standard error is a stream of its own: wait for both.
        const std::string expect_err = queue_notice() + c.expect_err;
        EXPECT_TRUE(proc_wait_for(router, [&](const std::string& out, const std::string& err) {
            return out.size() >= expect_out.size() && err.size() >= expect_err.size();
        })) << proc_out(router);
        EXPECT_EQ(proc_out(router), expect_out);
        EXPECT_EQ(router_err(router), c.expect_err);
        // Nothing else reached the bank: a marker is next.
        udp_send(atm, "marker");
        const auto m = udp_recv(bank);
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->data, "marker");
    }
}

// A burst that fills three quarters of the router's receive queue while the
// router is stopped arrives whole once it goes on: every datagram, in order,
// intact. The burst is sized from the queue the router was granted and from
// what one datagram costs in it, so this holds whatever the host's limit.
TEST_F(Router, BurstThatFitsTheQueueArrivesWhole)
{
    const int queue = proc_udp_queue(router, 32000);
    ASSERT_GT(queue, 0) << "cannot read the router's receive queue";
    ASSERT_EQ(kill(router->pid, SIGSTOP), 0);
    const auto until = std::chrono::steady_clock::now() + WAIT;
    while (proc_state(router) != 'T' && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(proc_state(router), 'T');

    constexpr size_t longest = 320;
    auto payload = [](int i) {
        std::string s = "seq " + std::to_string(i) + " ";
        s.resize(longest - static_cast<size_t>(i % 300), static_cast<char>('a' + i % 26));
        return s;
    };
    udp_send(atm, payload(0));  // the longest: what one costs at most
    long cost = -1;
    while (cost <= 0 && std::chrono::steady_clock::now() < until)
        cost = udp_queued_bytes(32000);
    ASSERT_GT(cost, 0) << "cannot read the router's queue use";
    const int total = static_cast<int>(queue * 3L / 4 / cost);
    ASSERT_GE(total, 50) << "queue " << queue << ", cost " << cost;
    for (int i = 1; i < total; i++)
        udp_send(atm, payload(i));
    const long queued = udp_queued_bytes(32000);
    ASSERT_EQ(kill(router->pid, SIGCONT), 0);
    for (int i = 0; i < total; i++) {
        const auto d = udp_recv(bank);
        ASSERT_TRUE(d.has_value()) << "datagram " << i << " of " << total << " never arrived";
        ASSERT_EQ(d->data, payload(i));
    }
    printf("burst: %d datagrams of up to %zu bytes, %ld of %d queue bytes while stopped\n", total,
           longest, queued, queue);
    expect_relayed(atm, bank, "after", "after");
    expect_relayed(bank, atm, "back", "back");
}

}  // namespace
