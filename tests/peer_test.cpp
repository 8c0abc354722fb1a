// The ATM and bank stand-ins, alone and through the router.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tests/support/harness.h"
#include "tests/support/netns.h"

namespace {

bool ready(const ProcPtr& p, const char* role)
{
    const std::string line = std::string("peer: ") + role + " listening on port ";
    const bool seen = proc_wait_for(p, [&](const std::string&, const std::string& err) {
        return err.find(line) != std::string::npos;
    });
    if (!seen)
        ADD_FAILURE() << "the " << role << " never listened: " << proc_err(p);
    return seen;
}

TEST(Peer, RoundTripThroughTheRouter)
{
    ProcPtr router = proc_start({ROUTER_PATH}, Out::pty);
    ASSERT_NE(router, nullptr);
    ASSERT_TRUE(proc_wait_out(router, "data in router  has length 1000\n"));
    ProcPtr bank = proc_start({PEER_PATH, "bank", "--echo", "ok ", "--wait", "5000"}, Out::pipe);
    ASSERT_NE(bank, nullptr);
    ASSERT_TRUE(ready(bank, "bank"));
    ProcPtr atm =
        proc_start({PEER_PATH, "atm", "--wait", "3000"}, Out::pipe, "deposit 100\nback\\slash");
    const std::string atm_expect = "atm received 14 bytes from port 32000: \"ok deposit 100\"\n"
                                   "atm received 13 bytes from port 32000: \"ok back\\\\slash\"\n";
    EXPECT_TRUE(proc_wait_out(atm, atm_expect)) << proc_out(atm) << proc_err(atm);
    EXPECT_EQ(proc_wait_exit(atm), 0);
    EXPECT_EQ(proc_out(atm), atm_expect);
    EXPECT_EQ(proc_out(bank), "bank received 11 bytes from port 32000: \"deposit 100\"\n"
                              "bank received 10 bytes from port 32000: \"back\\\\slash\"\n");
    EXPECT_EQ(router_err(router), "");
}

TEST(Peer, EscapesWhatATerminalShouldNotSee)
{
    ProcPtr bank = proc_start({PEER_PATH, "bank", "--wait", "5000"}, Out::pipe);
    ASSERT_NE(bank, nullptr);
    ASSERT_TRUE(ready(bank, "bank"));
    const Fd sender = udp_bind("127.0.0.1", 40001);
    udp_send(sender, std::string("a\0\x1b[2J\"\xff\n\t", 10), 32001);
    EXPECT_TRUE(proc_wait_out(bank, "\n"));
    EXPECT_EQ(proc_out(bank),
              "bank received 10 bytes from port 40001: \"a\\x00\\x1b[2J\\\"\\xff\\n\\t\"\n");
}

TEST(Peer, PortTakenAndUsageErrors)
{
    const Fd holder = udp_bind("127.0.0.1", 32002);
    ProcPtr atm = proc_start({PEER_PATH, "atm"}, Out::pipe, "hello\n");
    ASSERT_NE(atm, nullptr);
    EXPECT_EQ(proc_wait_exit(atm), 1);
    EXPECT_EQ(proc_err(atm), "peer: atm could not bind UDP port 32002: Address already in use\n");

    // A wait is decimal digits and fits poll(2)'s int of milliseconds.
    std::vector<std::vector<std::string>> bad{
        {PEER_PATH}, {PEER_PATH, "teller"}, {PEER_PATH, "bank", "--echo"}};
    for (const char* wait : {"soon", "", " 7", "7 ", "+7", "-1", "0x10", "2147483648",
                             "9223372036854775807", "99999999999999999999"})
        bad.push_back({PEER_PATH, "atm", "--wait", wait});
    for (const auto& args : bad) {
        SCOPED_TRACE(testing::PrintToString(args));
        ProcPtr p = proc_start(args, Out::pipe);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(proc_wait_exit(p), 2);
        EXPECT_NE(proc_err(p).find("usage: peer atm|bank"), std::string::npos);
    }
}

// Each input line is one datagram: a line of exactly the largest datagram
// goes whole and alone, a longer one as its first 65,507 bytes, never with
// an extra datagram for the rest or for the newline.
TEST(Peer, EachLineIsOneDatagram)
{
    const Fd router = udp_bind("127.0.0.1", 32000);  // the test plays the router
    ASSERT_GE(router, 0);
    const std::string exact(65507, 'x');
    const std::string longer(70000, 'y');
    ProcPtr atm = proc_start({PEER_PATH, "atm", "--wait", "0"}, Out::pipe,
                             exact + "\nnext\n" + longer + "\n\nlast");
    ASSERT_NE(atm, nullptr);
    for (const std::string& expect : {exact, std::string("next"), longer.substr(0, 65507),
                                      std::string(), std::string("last")}) {
        const auto d = udp_recv(router);
        ASSERT_TRUE(d.has_value()) << "expected " << expect.size() << " bytes";
        ASSERT_EQ(d->data.size(), expect.size());
        EXPECT_TRUE(d->data == expect) << "the bytes differ";  // not 64 KiB of them in the log
    }
    EXPECT_EQ(proc_wait_exit(atm), 3) << "the test's router never answered";
    EXPECT_FALSE(udp_recv(router, 0ms).has_value()) << "an extra datagram";
}

// A peer that sent and heard nothing back says so and exits 3, so that a
// script can tell a silent network from a round trip; one that sent nothing,
// got an answer, or was stopped by a signal (a bank that waits forever)
// exits 0 as before.
TEST(Peer, SaysWhenNothingAnswered)
{
    struct Case {
        const char* what;
        bool router;  // a router that relays to a bank that is not there
        std::vector<std::string> args;
        const char* input;
        int stop;  // a signal sent once the peer listens, or 0
        int status;
        const char* err;  // after the line that says it listens
    };
    const std::string silent =
        " and received none by the end of its wait (is the router running, and the other "
        "side answering?)\n";
    const Case cases[] = {
        {"no router", false, {"atm", "--wait", "300"}, "balance alice\n", 0, 3, nullptr},
        {"a router, no bank", true, {"atm", "--wait", "300"}, "a\nb\n", 0, 3, nullptr},
        {"nothing sent", false, {"bank", "--wait", "0"}, "", 0, 0, ""},
        {"stopped while waiting", false, {"atm", "--wait", "forever"}, "a\n", SIGTERM, 0, ""},
        {"stopped in a long wait", false, {"atm", "--wait", "600000"}, "a\n", SIGINT, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProcPtr router;
        Fd listener;  // the test as a router that never answers, to see the input sent
        if (c.stop != 0)
            listener = udp_bind("127.0.0.1", 32000);
        if (c.router) {
            router = proc_start({ROUTER_PATH}, Out::pty);  // its trace line by line
            ASSERT_NE(router, nullptr);
            ASSERT_TRUE(proc_wait_out(router, "has length 1000\n"));
        }
        std::vector<std::string> argv{PEER_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProcPtr p = proc_start(argv, Out::pipe, c.input);
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(ready(p, c.args[0].c_str()));
        if (c.stop != 0) {
            ASSERT_TRUE(udp_recv(listener).has_value()) << "the input was never sent";
            ASSERT_EQ(kill(p->pid, c.stop), 0);
        }
        EXPECT_EQ(proc_wait_exit(p), c.status);
        const std::string err = proc_err(p);
        const std::string after = err.substr(err.find('\n') + 1);
        if (c.err != nullptr) {
            EXPECT_EQ(after, c.err);
        } else {
            std::string expect = "peer: atm sent ";
            expect += std::string(c.input) == "a\nb\n" ? "2 datagrams" : "1 datagram";
            expect += silent;
            EXPECT_EQ(after, expect);
        }
        EXPECT_EQ(proc_out(p), "");
    }
}

// With standard input closed, the peer's socket must not become descriptor 0
// and be read as input: it sees empty input, prints what it receives, sends
// nothing and exits after its wait.
TEST(Peer, ClosedStandardInputIsEmptyInput)
{
    const Fd router = udp_bind("127.0.0.1", 32000);
    ASSERT_GE(router, 0);
    const std::string script = std::string("exec \"") + PEER_PATH + "\" bank --wait 1000 <&-";
    ProcPtr bank = proc_start({"/bin/sh", "-c", script}, Out::pipe);
    ASSERT_NE(bank, nullptr);
    ASSERT_TRUE(ready(bank, "bank"));
    const Fd sender = udp_bind("127.0.0.1", 40001);
    for (const char* payload : {"one", "two", "three"})
        udp_send(sender, payload, 32001);
    EXPECT_EQ(proc_wait_exit(bank), 0);
    EXPECT_EQ(proc_out(bank), "bank received 3 bytes from port 40001: \"one\"\n"
                              "bank received 3 bytes from port 40001: \"two\"\n"
                              "bank received 5 bytes from port 40001: \"three\"\n");
    EXPECT_FALSE(udp_recv(router, 0ms).has_value()) << "a datagram was taken for input";
}

// A failed read of the input or write of what was received is a failure,
// said on standard error with the system's reason, not an end of input or a
// datagram reported as received.
TEST(Peer, ReportsStreamsThatFail)
{
    struct Case {
        const char* script;  // after the peer's path
        const char* expect_err;
    };
    const Case cases[] = {
        {" atm --wait 0 </", "peer: cannot read standard input: Is a directory\n"},
        {" bank --wait 5000 </dev/null >/dev/full",
         "peer: cannot write standard output: No space left on device\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        ProcPtr p = proc_start(
            {"/bin/sh", "-c", std::string("exec \"") + PEER_PATH + "\"" + c.script}, Out::pipe);
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(proc_wait_for(p, [](const std::string&, const std::string& err) {
            return err.find("listening") != std::string::npos;
        }));
        const Fd sender = udp_bind("127.0.0.1", 40002);
        udp_send(sender, "to be printed", 32001);
        EXPECT_EQ(proc_wait_exit(p), 1);
        const std::string err = proc_err(p);
        EXPECT_EQ(err.substr(err.find('\n') + 1), c.expect_err);
    }
}

// A process that is not the test's child, killed when the owner goes unless
// it was seen to end.
struct Stray {
    pid_t pid = 0;
    Stray() = default;
    Stray(const Stray&) = delete;
    Stray& operator=(const Stray&) = delete;
    ~Stray()
    {
        if (pid > 0)
            kill(pid, SIGKILL);
    }
};

// "forever" keeps a peer receiving after its input until it is signalled;
// one in the background of an interactive shell does not read the terminal
// (which would stop it) and answers all the same. The shell stops it with
// kill(1) and ends; the peer is killed with the test when the shell did not.
TEST(Peer, RunsUntilSignalledInTheBackground)
{
    const Fd router = udp_bind("127.0.0.1", 32000);  // the test plays the router
    ASSERT_GE(router, 0);
    // An interactive shell on a terminal of its own (script(1) makes one),
    // with job control. (The terminal echoes the input: the quotes keep the
    // texts awaited below out of the echo.)
    const std::string session = std::string("\"") + PEER_PATH +
                                "\" bank --echo \"ok \" --wait forever &\n"
                                "echo peer\" \"pid $!; sleep 1; jobs; echo jobs\" \"listed;"
                                " kill %1; wait %1; echo status\" \"$?; exit\n";
    ProcPtr shell =
        proc_start({"/usr/bin/script", "-qfec", "/bin/bash --norc --noprofile -i", "/dev/null"},
                   Out::pipe, session);
    ASSERT_NE(shell, nullptr);
    Stray peer;
    ASSERT_TRUE(proc_wait_out(shell, "listening"));
    ASSERT_TRUE(proc_wait_out(shell, "peer pid ")) << proc_out(shell);
    const std::string out = proc_out(shell);
    peer.pid = static_cast<pid_t>(strtol(out.c_str() + out.find("peer pid ") + 9, nullptr, 10));
    const Fd sender = udp_bind("127.0.0.1", 40003);
    udp_send(sender, "hello", 32001);
    const auto answer = udp_recv(router);
    ASSERT_TRUE(answer.has_value()) << proc_out(shell);
    EXPECT_EQ(answer->data, "ok hello");
    ASSERT_TRUE(proc_wait_out(shell, "jobs listed", Millis(10000)));
    EXPECT_NE(proc_out(shell).find("Running"), std::string::npos) << proc_out(shell);
    EXPECT_EQ(proc_out(shell).find("Stopped"), std::string::npos) << proc_out(shell);
    // The shell waited for the peer, which SIGTERM ended with status 0.
    EXPECT_EQ(proc_wait_exit(shell), 0) << proc_out(shell);
    if (proc_out(shell).find("status 0") != std::string::npos)
        peer.pid = 0;
    EXPECT_EQ(peer.pid, 0) << "the peer did not end with status 0: " << proc_out(shell);
}

// A running peer holds its port on every address: no other program can bind
// it, on a loopback address or any other, even asking to share it
// (SO_REUSEADDR). And it takes datagrams only from programs on this host.
TEST(Peer, KeepsItsPortToItselfAndHearsOnlyThisHost)
{
    ProcPtr bank = proc_start({PEER_PATH, "bank", "--wait", "5000"}, Out::pipe);
    ASSERT_NE(bank, nullptr);
    ASSERT_TRUE(ready(bank, "bank"));
    for (const char* ip : {"127.0.0.1", "127.0.0.2", "0.0.0.0"}) {
        for (const int reuse : {0, 1}) {
            SCOPED_TRACE(std::string(ip) + (reuse != 0 ? " with SO_REUSEADDR" : ""));
            const Fd other(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            ASSERT_GE(other, 0);
            ASSERT_EQ(setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(32001);
            inet_pton(AF_INET, ip, &a.sin_addr);
            EXPECT_NE(bind(other, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
            EXPECT_EQ(errno, EADDRINUSE);
        }
    }
    std::string expect;
    if (netns_is_private()) {
        RemoteHost remote;
        ASSERT_TRUE(remote_host_create(&remote, "192.0.2.1", "192.0.2.2"));
        const Fd afar = remote_host_udp_bind(remote, "192.0.2.2", 40005);
        ASSERT_GE(afar, 0);
        udp_send(afar, "from afar", 32001, "192.0.2.1");
        // Sent after the other host's over this host's own link address.
        const Fd here = udp_bind("192.0.2.1", 40006);
        ASSERT_GE(here, 0);
        udp_send(here, "via the link address", 32001, "192.0.2.1");
        expect += "bank received 20 bytes from port 40006: \"via the link address\"\n";
    }
    const Fd sender = udp_bind("127.0.0.2", 40007);
    udp_send(sender, "via loopback", 32001, "127.0.0.1");
    expect += "bank received 12 bytes from port 40007: \"via loopback\"\n";
    EXPECT_TRUE(proc_wait_out(bank, "via loopback")) << proc_out(bank);
    EXPECT_EQ(proc_out(bank), expect);
}

// SIGINT (Ctrl-C) or SIGTERM (kill) is how a peer that waits forever is
// stopped, and how any wait may be cut short: the peer ends with status 0
// and everything it received printed.
TEST(Peer, StopsWithStatusZeroOnSigintOrSigterm)
{
    struct Case {
        const char* wait;
        int sig;
    };
    const Case cases[] = {{"forever", SIGTERM}, {"forever", SIGINT}, {"600000", SIGTERM}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.wait) + " " + strsignal(c.sig));
        ProcPtr bank = proc_start({PEER_PATH, "bank", "--wait", c.wait}, Out::pipe);
        ASSERT_NE(bank, nullptr);
        ASSERT_TRUE(ready(bank, "bank"));
        const Fd sender = udp_bind("127.0.0.1", 40008);
        udp_send(sender, "before the stop", 32001);
        const std::string line = "bank received 15 bytes from port 40008: \"before the stop\"\n";
        ASSERT_TRUE(proc_wait_out(bank, line));
        ASSERT_EQ(kill(bank->pid, c.sig), 0);
        EXPECT_EQ(proc_wait_exit(bank), 0);
        EXPECT_EQ(proc_out(bank), line);
    }
}

// A peer whose standard output nobody reads blocks in writing a line once
// the pipe is full; SIGTERM still stops it, with status 0.
TEST(Peer, StopsWhileItsOutputWaitsForAReader)
{
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const Fd unread(ends[0]);
    Fd out(ends[1]);
    ProcOptions options;
    options.pass_fd = out;
    ProcPtr bank = proc_start(
        {"/bin/sh", "-c", "exec \"$0\" bank --wait forever </dev/null >&3 3>&-", PEER_PATH},
        Out::pipe, "", options);
    ASSERT_NE(bank, nullptr);
    out = Fd();
    ASSERT_TRUE(ready(bank, "bank"));
    const Fd sender = udp_bind("127.0.0.1", 40010);
    const std::string payload(1000, 'z');
    // Until the peer sleeps in a write to the full pipe.
    const std::string wchan = "/proc/" + std::to_string(bank->pid) + "/wchan";
    std::string where;
    const auto until = std::chrono::steady_clock::now() + WAIT;
    while (where.find("pipe_write") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
        udp_send(sender, payload, 32001);
        std::this_thread::sleep_for(1ms);
        FILE* f = fopen(wchan.c_str(), "r");
        char text[64] = {};
        if (f != nullptr && fgets(text, sizeof text, f) != nullptr)
            where = text;
        if (f != nullptr)
            fclose(f);
    }
    int queued = 0;
    ASSERT_EQ(ioctl(unread, FIONREAD, &queued), 0);
    ASSERT_NE(where.find("pipe_write"), std::string::npos)
        << "the peer never blocked in writing (last in " << where << ", " << queued
        << " bytes in the pipe)";
    ASSERT_EQ(kill(bank->pid, SIGTERM), 0);
    EXPECT_EQ(proc_wait_exit(bank), 0);
}

// A signal the peer was started with ignored (as a shell without job
// control ignores SIGINT in its background jobs) stays ignored.
TEST(Peer, SignalStartedIgnoredStaysIgnored)
{
    const std::string script =
        std::string("trap '' INT; exec \"") + PEER_PATH + "\" bank --wait forever </dev/null";
    ProcPtr bank = proc_start({"/bin/sh", "-c", script}, Out::pipe);
    ASSERT_NE(bank, nullptr);
    ASSERT_TRUE(ready(bank, "bank"));
    ASSERT_EQ(kill(bank->pid, SIGINT), 0);
    // Received and printed after the SIGINT: the peer still runs.
    const Fd sender = udp_bind("127.0.0.1", 40009);
    udp_send(sender, "after SIGINT", 32001);
    const std::string line = "bank received 12 bytes from port 40009: \"after SIGINT\"\n";
    EXPECT_TRUE(proc_wait_out(bank, line));
    ASSERT_EQ(kill(bank->pid, SIGTERM), 0);
    EXPECT_EQ(proc_wait_exit(bank), 0);
    EXPECT_EQ(proc_out(bank), line);
}

}  // namespace
