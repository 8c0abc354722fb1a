// The built router over real UDP sockets on loopback, as the ATM and the bank
// see it. The test program runs in a private network namespace of its own
// where the machine allows, so the fixed ports never collide.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
            return out.find(line) != std::string::npos &&
                   err.size() >= queue_notice().size() + expect_err.size();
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
               err.size() >= queue_notice().size() + expect_err.size();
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

// Writes `value` to the sysctl at /proc/sys/`name` of this network namespace.
bool set_sysctl(const std::string& name, const char* value)
{
    FILE* f = fopen(("/proc/sys/" + name).c_str(), "w");
    if (f == nullptr)
        return false;
    const bool ok = fputs(value, f) >= 0;
    return fclose(f) == 0 && ok;
}

// The ATM and the bank run on this host: only datagrams that programs on this
// host send reach the router, whatever address they come from or go to, and
// nothing another host sends does, whatever source it forges and however
// permissive the host's routing is. The kernel drops the latter before the
// router sees them: no trace line, no notice.
TEST_F(Router, OnlyThisHostMayBeTheAtmOrTheBank)
{
    if (!netns_is_private())
        GTEST_SKIP() << "needs a private network namespace to add links to";
    RemoteHost remote;
    ASSERT_TRUE(remote_host_create(&remote, "192.0.2.1", "192.0.2.2"));
    // The most the kernel can be made to accept from outside: its own and
    // loopback addresses as sources, loopback addresses as destinations, no
    // reverse-path check.
    for (const char* conf : {"all", "default", "atmr-here"}) {
        const std::string dir = std::string("net/ipv4/conf/") + conf + "/";
        for (const char* setting : {"accept_local", "route_localnet"})
            if (!set_sysctl(dir + setting, "1"))
                GTEST_SKIP() << "cannot set " << dir << setting << " here";
        if (!set_sysctl(dir + "rp_filter", "0"))
            GTEST_SKIP() << "cannot set " << dir << "rp_filter here";
    }

    // Another host, first with its own address on the peers' ports, then
    // forging this host's address and a loopback one, to either.
    for (const uint16_t port : {uint16_t{32002}, uint16_t{32001}}) {
        const Fd afar = remote_host_udp_bind(remote, "192.0.2.2", port);
        ASSERT_GE(afar, 0);
        udp_send(afar, "from afar " + std::to_string(port), 32000, "192.0.2.1");
    }
    // A socket of this host without the router's filter, on another port:
    // what it receives shows what the kernel delivers to a socket here.
    const Fd unfiltered = udp_bind("0.0.0.0", 32010);
    ASSERT_GE(unfiltered, 0);
    struct Forged {
        const char* src;
        const char* dst;
    };
    const Forged forged[] = {{"192.0.2.1", "192.0.2.1"},
                             {"192.0.2.1", "127.0.0.1"},
                             {"127.0.0.2", "192.0.2.1"},
                             {"127.0.0.2", "127.0.0.1"}};
    for (const Forged& f : forged) {
        const std::string payload = std::string("forged ") + f.src + " to " + f.dst;
        if (!remote_host_send_forged(remote, f.src, 32002, f.dst, 32000, "192.0.2.1", payload))
            GTEST_SKIP() << "raw sockets are not allowed here";
        ASSERT_TRUE(
            remote_host_send_forged(remote, f.src, 32002, f.dst, 32010, "192.0.2.1", payload));
    }
    // The same packets, sent after those to the router over the same link,
    // reached an unfiltered socket: the kernel delivered all of them.
    for (const Forged& f : forged) {
        SCOPED_TRACE(std::string(f.src) + " to " + f.dst);
        const auto d = udp_recv(unfiltered);
        ASSERT_TRUE(d.has_value()) << "the kernel itself dropped the forged datagram";
        EXPECT_EQ(d->addr, f.src);
        EXPECT_EQ(d->port, 32002);
    }
    // The router takes datagrams in order: the markers are the first that
    // reach the peers, and no line of the trace shows anything from afar.
    expect_nothing_relayed_before_markers();
    EXPECT_EQ(proc_out(router).find("afar"), std::string::npos) << proc_out(router);
    EXPECT_EQ(proc_out(router).find("forged"), std::string::npos) << proc_out(router);
    EXPECT_EQ(router_err(router), "");

    // This host, from any of its addresses, to any: an interface's, a second
    // loopback one, and one of a block routed to loopback as a whole.
    ASSERT_TRUE(run_command({"ip", "addr", "add", "192.0.2.240/28", "dev", "lo"}));
    struct Local {
        const char* src;
        const char* dst;
    };
    const Local locals[] = {{"127.0.0.2", "127.0.0.1"},   {"127.0.0.2", "192.0.2.1"},
                            {"192.0.2.1", "192.0.2.1"},   {"192.0.2.1", "127.0.0.1"},
                            {"192.0.2.243", "127.0.0.1"}, {"192.0.2.243", "192.0.2.1"}};
    for (const Local& l : locals) {
        SCOPED_TRACE(std::string(l.src) + " to " + l.dst);
        const Fd atm_here = udp_bind(l.src, 32002);
        const Fd bank_here = udp_bind(l.src, 32001);
        ASSERT_GE(atm_here, 0);
        ASSERT_GE(bank_here, 0);
        const std::string payload = std::string("from ") + l.src + " to " + l.dst;
        udp_send(atm_here, payload, 32000, l.dst);
        auto d = udp_recv(bank);
        ASSERT_TRUE(d.has_value()) << "not relayed to the bank";
        EXPECT_EQ(d->data, payload);
        udp_send(bank_here, payload, 32000, l.dst);
        d = udp_recv(atm);
        ASSERT_TRUE(d.has_value()) << "not relayed to the ATM";
        EXPECT_EQ(d->data, payload);
    }
    EXPECT_EQ(router_err(router), "");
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

// CPU time the process has used so far, user and system, in clock ticks; -1
// when it cannot be read.
long cpu_ticks(const ProcPtr& p)
{
    FILE* f = fopen(("/proc/" + std::to_string(p->pid) + "/stat").c_str(), "r");
    if (f == nullptr)
        return -1;
    char buf[1024] = {};
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    // Past the command name: state is field 3; utime and stime are 14 and 15.
    const char* field = strrchr(buf, ')');
    for (int i = 2; field != nullptr && i < 14; i++)
        field = strchr(field + 1, ' ');
    if (field == nullptr)
        return -1;
    char* end = nullptr;
    const long utime = strtol(field + 1, &end, 10);
    return utime + strtol(end, nullptr, 10);
}

// The router on a socket passed to it as router.socket passes it, while the
// test keeps a copy as systemd does and changes it behind the router's back.
// Made non-blocking, the socket still gets every datagram relayed, without a
// spin or a line. With its read side shut down, it can never receive again:
// the router says so once and exits 1, and nothing reaches a peer.
TEST(RouterPassedSocket, ChangedByAnotherHolder)
{
    const Fd held = udp_bind("0.0.0.0", 32000);
    ASSERT_GE(held, 0);
    ProcOptions options;
    options.pass_fd = held;
    ProcPtr router =
        proc_start({"/bin/sh", "-c", "LISTEN_PID=$$ LISTEN_FDS=1 exec \"$0\"", ROUTER_PATH},
                   Out::pty, "", options);
    ASSERT_NE(router, nullptr);
    ASSERT_TRUE(proc_wait_out(router, FIRST_LINES)) << proc_err(router);
    const Fd atm = udp_bind("127.0.0.1", 32002);
    const Fd bank = udp_bind("127.0.0.1", 32001);
    ASSERT_GE(atm, 0);
    ASSERT_GE(bank, 0);
    udp_send(atm, "blocking");
    auto d = udp_recv(bank);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->data, "blocking");

    const int flags = fcntl(held, F_GETFL);
    ASSERT_EQ(fcntl(held, F_SETFL, flags | O_NONBLOCK), 0);
    udp_send(atm, "made non-blocking");
    d = udp_recv(bank);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->data, "made non-blocking");
    // The next receive finds nothing: a router that spun on it would use
    // about a second of CPU in this second, and write a line per turn.
    ASSERT_TRUE(proc_wait_out(router, "data in router made non-blocking has length 1000\n"));
    const long before = cpu_ticks(router);
    std::this_thread::sleep_for(1s);
    const long used = cpu_ticks(router) - before;
    EXPECT_GE(before, 0);
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "ticks of CPU in one idle second";
    printf("non-blocking passed socket: %ld of %ld CPU ticks in an idle second\n", used,
           sysconf(_SC_CLK_TCK));
    EXPECT_EQ(proc_err(router), "");
    udp_send(bank, "still relayed");
    d = udp_recv(atm);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->data, "still relayed");

    // Unconnected, the socket answers ENOTCONN, but its read side is shut
    // for every holder.
    shutdown(held, SHUT_RD);
    EXPECT_EQ(proc_wait_exit(router), 1);
    EXPECT_EQ(proc_err(router),
              "router: the socket's read side was shut down: no datagram can arrive\n");
    EXPECT_EQ(count(proc_out(router), "router about to send"), 3U);
    udp_send(atm, "after the shutdown");
    EXPECT_FALSE(udp_recv(bank, 200ms).has_value());
    EXPECT_FALSE(udp_recv(atm, 0ms).has_value());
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
