// The built adversary between sockets playing the ATM and the bank, on
// loopback in a private network namespace of the test's own.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/netns.h"

namespace {

constexpr char NOTICE[] = "> I don't know who this came from: dropping it\n";

struct Relay {
    ProcPtr adversary;
    Fd atm;
    Fd bank;
};

// Starts the adversary with `args` and the two peers' sockets; the
// adversary is ready once it has said its seed.
Relay start(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{ADVERSARY_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    // On a terminal its lines come one by one, as a user sees them.
    Relay run{proc_start(argv, Out::pty), udp_bind("127.0.0.1", 32002),
              udp_bind("127.0.0.1", 32001)};
    if (run.adversary != nullptr &&
        !proc_wait_for(run.adversary, [](const std::string&, const std::string& err) {
            return err.find("adversary: seed ") != std::string::npos;
        }))
        run.adversary.reset();
    return run;
}

// Sends `count` numbered datagrams from the ATM, a few at a time, each batch
// once the adversary has reported the one before, so that no queue on the
// way overflows whatever the host's limits.
std::vector<std::string> send_numbered(Relay& run, int count, size_t size = 40)
{
    std::vector<std::string> sent;
    for (int i = 1; i <= count; i++) {
        std::string p = "datagram " + std::to_string(i) + " ";
        p.resize(std::max(size, p.size()), static_cast<char>('a' + i % 26));
        udp_send(run.atm, p);
        sent.push_back(p);
        if (i % 100 == 0 || i == count) {
            EXPECT_TRUE(proc_wait_out(run.adversary, "to-bank #" + std::to_string(i) + " "))
                << proc_out(run.adversary).substr(0, 2000);
        }
    }
    return sent;
}

std::vector<std::string> drain(int fd, Millis quiet = Millis(300))
{
    std::vector<std::string> got;
    while (auto d = udp_recv(fd, quiet))
        got.push_back(d->data);
    return got;
}

// Stops the adversary with SIGTERM; its summary of one direction.
std::string stop(Relay& run, const char* direction)
{
    kill(run.adversary->pid, SIGTERM);
    EXPECT_EQ(proc_wait_exit(run.adversary), 0);
    const std::string err = proc_err(run.adversary);
    const size_t at = err.find(std::string("adversary: ") + direction + ": ");
    return at == std::string::npos ? "" : err.substr(at, err.find('\n', at) - at);
}

long count_in(const std::string& summary, const char* what)
{
    const size_t at = summary.find(std::string(what) + " ");
    return at == std::string::npos ? -1
                                   : strtol(summary.c_str() + at + strlen(what) + 1, nullptr, 10);
}

TEST(Adversary, WithoutImpairmentsItRelaysLikeTheRouter)
{
    Relay run = start({"--seed", "1"});
    ASSERT_NE(run.adversary, nullptr);
    udp_send(run.atm, "to the bank");
    auto d = udp_recv(run.bank);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->data, "to the bank");
    EXPECT_EQ(d->port, 32000);
    udp_send(run.bank, "to the atm");
    d = udp_recv(run.atm);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->data, "to the atm");
    // Longer than the router's buffer: cut to 1000 bytes, as the router does.
    udp_send(run.atm, std::string(1500, 'x'));
    d = udp_recv(run.bank);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->data.size(), 1000U);
    EXPECT_TRUE(proc_wait_out(run.adversary, "to-bank #2 1000 B: forwarded\n"));
    EXPECT_EQ(
        proc_out(run.adversary),
        "to-bank #1 11 B: forwarded\nto-atm #1 10 B: forwarded\nto-bank #2 1000 B: forwarded\n");
    const std::string summary = stop(run, "to-bank");
    EXPECT_EQ(summary, "adversary: to-bank: received 2, forwarded 2, dropped 0, duplicated 0, "
                       "delayed 0, reordered 0, corrupted 0, truncated 0, replayed 0, not delayed "
                       "(queue full) 0");
}

// The same rules as the router's: a stranger's port, or a peer's port on
// another host, gets the notice and nothing is sent.
TEST(Adversary, TrustsWhomTheRouterTrusts)
{
    if (!netns_is_private())
        GTEST_SKIP() << "needs a private network namespace to add links to";
    RemoteHost remote;
    ASSERT_TRUE(remote_host_create(&remote, "192.0.2.1", "192.0.2.2"));
    Relay run = start({"--seed", "1"});
    ASSERT_NE(run.adversary, nullptr);
    const Fd stranger = udp_bind("127.0.0.1", 40000);
    udp_send(stranger, "who am I");
    const Fd afar = remote_host_udp_bind(remote, "192.0.2.2", 32002);
    ASSERT_GE(afar, 0);
    udp_send(afar, "from afar", 32000, "192.0.2.1");
    const std::string notices = std::string(NOTICE) + NOTICE;
    EXPECT_TRUE(proc_wait_for(run.adversary, [&](const std::string&, const std::string& err) {
        return err.find(notices) != std::string::npos;
    })) << proc_err(run.adversary);
    udp_send(run.atm, "marker");
    const auto d = udp_recv(run.bank);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->data, "marker");
    // The line comes after the datagram has gone.
    EXPECT_TRUE(proc_wait_out(run.adversary, "to-bank #1 6 B: forwarded\n"));
    EXPECT_EQ(proc_out(run.adversary), "to-bank #1 6 B: forwarded\n");
}

TEST(Adversary, SameSeedSameFates)
{
    std::vector<std::string> got[2];
    std::string out[2];
    for (auto& g : got) {
        const size_t k = static_cast<size_t>(&g - got);
        Relay run =
            start({"--seed", "20261212", "loss", "30%", "duplicate", "10%", "truncate", "5%"});
        ASSERT_NE(run.adversary, nullptr);
        send_numbered(run, 500);
        g = drain(run.bank);
        out[k] = proc_out(run.adversary);
        stop(run, "to-bank");
    }
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(out[0], out[1]);
    EXPECT_GT(got[0].size(), 300U);
    EXPECT_LT(got[0].size(), 450U);
}

// Over 10,000 datagrams the adversary drops and duplicates its shares,
// within binomial bounds, and the bank gets exactly what it says it sent.
TEST(Adversary, RatesOverTenThousandDatagrams)
{
    Relay run = start({"--seed", "5", "loss", "10%", "duplicate", "5%"});
    ASSERT_NE(run.adversary, nullptr);
    constexpr int n = 10000;
    send_numbered(run, n, 20);
    const std::vector<std::string> got = drain(run.bank);
    const std::string summary = stop(run, "to-bank");
    const auto dropped = static_cast<double>(count_in(summary, "dropped"));
    const auto duplicated = static_cast<double>(count_in(summary, "duplicated"));
    EXPECT_EQ(count_in(summary, "received"), n) << summary;
    EXPECT_NEAR(dropped, 0.1 * n, 5 * std::sqrt(n * 0.1 * 0.9)) << summary;
    EXPECT_NEAR(duplicated, 0.05 * (n - dropped), 5 * std::sqrt((n - dropped) * 0.05 * 0.95))
        << summary;
    EXPECT_EQ(static_cast<double>(got.size()), n - dropped + duplicated);
}

TEST(Adversary, DelayedByAtLeastT)
{
    Relay run = start({"--seed", "2", "delay", "50ms"});
    ASSERT_NE(run.adversary, nullptr);
    for (int i = 0; i < 10; i++) {
        const auto sent = std::chrono::steady_clock::now();
        udp_send(run.atm, "slow " + std::to_string(i));
        const auto d = udp_recv(run.bank);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->data, "slow " + std::to_string(i));
        EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(50));
    }
}

// Reordering shows in the sequence numbers; nothing is lost.
TEST(Adversary, ReorderingShowsInTheSequence)
{
    Relay run = start({"--seed", "3", "reorder", "30%"});
    ASSERT_NE(run.adversary, nullptr);
    const std::vector<std::string> sent = send_numbered(run, 300);
    const std::vector<std::string> got = drain(run.bank);
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_NE(got, sent);
    EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()),
              std::multiset<std::string>(sent.begin(), sent.end()));
    // Each held-back datagram goes right after the next one.
    size_t swaps = 0;
    for (size_t i = 0; i + 1 < got.size(); i++)
        swaps += got[i] == sent[i + 1] && got[i + 1] == sent[i] ? 1U : 0U;
    EXPECT_GT(swaps, 30U);
}

// corrupt flips exactly one bit; truncate keeps a strict prefix; a replay is
// an earlier datagram of the same direction, whole.
TEST(Adversary, CorruptTruncateReplay)
{
    struct Case {
        const char* impairment;
        int check;  // 0 corrupt, 1 truncate, 2 replay
    };
    for (const Case c : {Case{"corrupt", 0}, Case{"truncate", 1}, Case{"replay", 2}}) {
        SCOPED_TRACE(c.impairment);
        Relay run = start({"--seed", "4", c.impairment, "100%"});
        ASSERT_NE(run.adversary, nullptr);
        const std::vector<std::string> sent = send_numbered(run, 50);
        const std::vector<std::string> got = drain(run.bank);
        if (c.check == 2) {
            // Every datagram but the first is followed by a copy of one sent
            // before it.
            ASSERT_EQ(got.size(), 2 * sent.size() - 1);
            EXPECT_EQ(got[0], sent[0]);
            for (size_t i = 1; i < sent.size(); i++) {
                EXPECT_EQ(got[2 * i - 1], sent[i]);
                const auto earlier = sent.begin() + static_cast<long>(i);
                EXPECT_NE(std::find(sent.begin(), earlier, got[2 * i]), earlier) << got[2 * i];
            }
            continue;
        }
        ASSERT_EQ(got.size(), sent.size());
        for (size_t i = 0; i < sent.size(); i++) {
            if (c.check == 1) {
                EXPECT_LT(got[i].size(), sent[i].size());
                EXPECT_EQ(sent[i].compare(0, got[i].size(), got[i]), 0);
                continue;
            }
            ASSERT_EQ(got[i].size(), sent[i].size());
            int bits = 0;
            for (size_t k = 0; k < got[i].size(); k++)
                bits += __builtin_popcount(static_cast<unsigned char>(got[i][k] ^ sent[i][k]));
            EXPECT_EQ(bits, 1) << "datagram " << i;
        }
    }
}

// The held datagrams are bounded: past 10,000, one goes at once and is
// counted, never lost.
TEST(Adversary, HeldDatagramsAreBounded)
{
    Relay run = start({"--seed", "6", "delay", "30s"});
    ASSERT_NE(run.adversary, nullptr);
    send_numbered(run, 10050, 10);
    const std::vector<std::string> got = drain(run.bank, Millis(500));
    EXPECT_EQ(got.size(), 50U);
    const std::string summary = stop(run, "to-bank");
    EXPECT_EQ(count_in(summary, "delayed"), 10000) << summary;
    EXPECT_EQ(count_in(summary, "(queue full)"), 50) << summary;
}

// The JSON log parses, line by line, and the pcap record reads back with
// tcpdump: every datagram as received and as sent, with the real ports.
TEST(Adversary, LogAndRecord)
{
    char dir[] = "/tmp/adversary.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string log = std::string(dir) + "/log.json";
    const std::string pcap = std::string(dir) + "/record.pcap";
    {
        Relay run = start({"--seed", "8", "--log", log, "--record", pcap, "loss", "20%", "to-bank",
                           "replay", "10%"});
        ASSERT_NE(run.adversary, nullptr);
        send_numbered(run, 100);
        udp_send(run.bank, "answer");
        ASSERT_TRUE(proc_wait_out(run.adversary, "to-atm #1 "));
        const size_t delivered = drain(run.bank).size() + drain(run.atm).size();
        const std::string summary = stop(run, "to-bank");
        // One packet per datagram received, one per datagram sent.
        const ProcPtr dump = proc_start({"tcpdump", "-nn", "-r", pcap}, Out::pipe);
        ASSERT_NE(dump, nullptr);
        ASSERT_EQ(proc_wait_exit(dump), 0) << proc_err(dump);
        const std::string lines = proc_out(dump);
        auto count = [&](const std::string& text) {
            size_t c = 0;
            for (size_t at = 0; (at = lines.find(text, at)) != std::string::npos; at++)
                c++;
            return c;
        };
        EXPECT_EQ(count("\n"), 101 + delivered) << lines.substr(0, 500);
        EXPECT_EQ(count("127.0.0.1.32002 > 127.0.0.1.32000: UDP"), 100U);
        EXPECT_EQ(count("127.0.0.1.32001 > 127.0.0.1.32000: UDP"), 1U);
        EXPECT_EQ(count("127.0.0.1.32000 > 127.0.0.1.32001: UDP") +
                      count("127.0.0.1.32000 > 127.0.0.1.32002: UDP"),
                  delivered);
        EXPECT_EQ(static_cast<long>(count("127.0.0.1.32000 > 127.0.0.1.32001: UDP")),
                  count_in(summary, "forwarded") + count_in(summary, "replayed"));
    }
    const ProcPtr json =
        proc_start({"python3", "-c",
                    "import json, sys\n"
                    "events = [json.loads(l) for l in open(sys.argv[1])]\n"
                    "assert len(events) == 101, len(events)\n"
                    "assert all(set(e) >= {'t', 'dir', 'seq', 'size', 'fate'} for e in events)\n"
                    "assert all('replay_of' in e for e in events if 'replayed' in e['fate'])\n"
                    "assert any('dropped' in e['fate'] for e in events)\n",
                    log},
                   Out::pipe);
    ASSERT_NE(json, nullptr);
    EXPECT_EQ(proc_wait_exit(json), 0) << proc_err(json);
    ASSERT_TRUE(run_command({"rm", "-r", dir}));
}

TEST(Adversary, BadArgumentsExitTwoWithOneLine)
{
    struct Case {
        std::vector<std::string> args;
        std::string bad;  // the word the message names
    };
    const Case cases[] = {{{"loss", "150%"}, "150%"},
                          {{"delay", "-3ms"}, "-3ms"},
                          {{"dup", "5%"}, "dup"},
                          {{"loss"}, "loss"},
                          {{"to-atm", "wobble"}, "wobble"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> argv{ADVERSARY_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProcPtr p = proc_start(argv, Out::pipe);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(proc_wait_exit(p), 2);
        const std::string err = proc_err(p);
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find("\"" + c.bad + "\""), std::string::npos) << err;
        EXPECT_EQ(proc_out(p), "");
    }
}

}  // namespace
