// The built adversary between sockets playing the ATM and the bank, on
// loopback in a private network namespace of the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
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
// adversary is ready once it has said its seed. By default on a terminal,
// where its lines come one by one, as a user sees them.
Relay start(const std::vector<std::string>& args, Out mode = Out::pty,
            const ProcOptions& options = {})
{
    std::vector<std::string> argv{ADVERSARY_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    Relay run{proc_start(argv, mode, "", options), udp_bind("127.0.0.1", 32002),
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
    EXPECT_EQ(summary, "adversary: to-bank: received 2, forwarded 2, dropped 0, held at stop 0, "
                       "duplicated 0, delayed 0, reordered 0, corrupted 0, truncated 0, replayed "
                       "0, not delayed (queue full) 0, send failed 0");
}

// The same rules as the router's: a stranger's port gets the notice and
// nothing is sent; a peer's port on another host never reaches it (the
// kernel drops it, without a notice).
TEST(Adversary, TrustsWhomTheRouterTrusts)
{
    if (!netns_is_private())
        GTEST_SKIP() << "needs a private network namespace to add links to";
    RemoteHost remote;
    ASSERT_TRUE(remote_host_create(&remote, "192.0.2.1", "192.0.2.2"));
    Relay run = start({"--seed", "1"});
    ASSERT_NE(run.adversary, nullptr);
    const Fd afar = remote_host_udp_bind(remote, "192.0.2.2", 32002);
    ASSERT_GE(afar, 0);
    udp_send(afar, "from afar", 32000, "192.0.2.1");
    const Fd stranger = udp_bind("127.0.0.1", 40000);
    udp_send(stranger, "who am I");
    EXPECT_TRUE(proc_wait_for(run.adversary, [&](const std::string&, const std::string& err) {
        return err.find(NOTICE) != std::string::npos;
    })) << proc_err(run.adversary);
    udp_send(run.atm, "marker");
    const auto d = udp_recv(run.bank);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->data, "marker");
    // The line comes after the datagram has gone.
    EXPECT_TRUE(proc_wait_out(run.adversary, "to-bank #1 6 B: forwarded\n"));
    EXPECT_EQ(proc_out(run.adversary), "to-bank #1 6 B: forwarded\n");
    EXPECT_FALSE(udp_recv(run.bank, Millis(200)).has_value());
    stop(run, "to-bank");
    const std::string err = proc_err(run.adversary);
    EXPECT_EQ(err.find(NOTICE), err.rfind(NOTICE)) << err;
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

// Never early, below a millisecond too. (How close to T it comes is a
// benchmark figure, bench/adversary_delay.cpp, not a test.)
TEST(Adversary, DelayedByAtLeastT)
{
    for (const auto& [word, t] : {std::pair{"50ms", std::chrono::microseconds(50000)},
                                  std::pair{"250us", std::chrono::microseconds(250)}}) {
        SCOPED_TRACE(word);
        Relay run = start({"--seed", "2", "delay", word});
        ASSERT_NE(run.adversary, nullptr);
        for (int i = 0; i < 10; i++) {
            const auto sent = std::chrono::steady_clock::now();
            udp_send(run.atm, "slow " + std::to_string(i));
            const auto d = udp_recv(run.bank);
            ASSERT_TRUE(d.has_value());
            EXPECT_EQ(d->data, "slow " + std::to_string(i));
            EXPECT_GE(std::chrono::steady_clock::now() - sent, t);
        }
    }
}

// The session of the README: twenty deposits from the ATM to a bank that
// answers each with "ok " and the deposit, through loss 20% both ways and
// replay 5% towards the bank, seed 1. The bank gets deposit 1 twice and
// never deposits 4, 5, 12 and 19; the ATM gets 13 answers, one of them
// twice. (Fates depend on each direction's order alone, so the README's
// terminals, whose timing differs, give the same.)
TEST(Adversary, TheReadmeSessionGoesAsItSays)
{
    Relay run = start({"--seed", "1", "loss", "20%", "to-bank", "replay", "5%"});
    ASSERT_NE(run.adversary, nullptr);
    for (int i = 1; i <= 20; i++)
        udp_send(run.atm, "deposit alice " + std::to_string(i));
    ASSERT_TRUE(proc_wait_out(run.adversary, "to-bank #20 ")) << proc_out(run.adversary);
    const std::vector<std::string> deposits = drain(run.bank);
    for (const std::string& d : deposits)
        udp_send(run.bank, "ok " + d);
    ASSERT_TRUE(proc_wait_out(run.adversary, "to-atm #" + std::to_string(deposits.size()) + " "));
    const std::vector<std::string> answers = drain(run.atm);
    stop(run, "to-bank");
    EXPECT_EQ(std::count(deposits.begin(), deposits.end(), "deposit alice 1"), 2);
    std::set<int> missing;
    for (int i = 1; i <= 20; i++)
        if (std::count(deposits.begin(), deposits.end(), "deposit alice " + std::to_string(i)) == 0)
            missing.insert(i);
    EXPECT_EQ(missing, (std::set<int>{4, 5, 12, 19}));
    EXPECT_EQ(answers.size(), 13U);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), "ok deposit alice 1"), 2);
    EXPECT_NE(proc_out(run.adversary).find("to-bank #2 15 B: forwarded, replayed #1\n"),
              std::string::npos);
}

// A datagram held back for a reordering with none after it in its
// direction still goes, by itself, within a second; the other direction's
// datagrams do not let it go.
TEST(Adversary, AReorderedLastDatagramStillGoes)
{
    Relay run = start({"--seed", "1", "to-bank", "reorder", "100%"});
    ASSERT_NE(run.adversary, nullptr);
    udp_send(run.atm, "the last one");
    udp_send(run.bank, "answer");
    const auto answer = udp_recv(run.atm);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->data, "answer");
    const auto d = udp_recv(run.bank);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->data, "the last one");
    const std::string summary = stop(run, "to-bank");
    EXPECT_EQ(count_in(summary, "forwarded"), 1) << summary;
    EXPECT_EQ(count_in(summary, "reordered"), 1) << summary;
    EXPECT_EQ(count_in(summary, "stop"), 0) << summary;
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

// The held datagrams are bounded per direction: past 10,000, one goes at
// once and is counted, never lost; the other direction's fates do not
// change. At the stop, what is still held is reported as such.
TEST(Adversary, HeldDatagramsAreBoundedPerDirection)
{
    Relay run = start({"--seed", "6", "delay", "30s"});
    ASSERT_NE(run.adversary, nullptr);
    send_numbered(run, 10050, 10);
    for (int i = 1; i <= 5; i++)
        udp_send(run.bank, "answer " + std::to_string(i));
    ASSERT_TRUE(proc_wait_out(run.adversary, "to-atm #5 "));
    const std::vector<std::string> got = drain(run.bank, Millis(500));
    EXPECT_EQ(got.size(), 50U);
    const std::string out = proc_out(run.adversary);
    EXPECT_NE(out.find("to-bank #10000 15 B: forwarded, delayed 30000 ms\n"), std::string::npos);
    EXPECT_NE(out.find("to-bank #10001 15 B: forwarded, not delayed (10000 held)\n"),
              std::string::npos);
    for (int i = 1; i <= 5; i++)
        EXPECT_NE(out.find("to-atm #" + std::to_string(i) + " 8 B: forwarded, delayed 30000 ms\n"),
                  std::string::npos)
            << i;
    EXPECT_FALSE(udp_recv(run.atm, Millis(100)).has_value());
    const std::string bank = stop(run, "to-bank");
    EXPECT_EQ(count_in(bank, "delayed"), 10000) << bank;
    EXPECT_EQ(count_in(bank, "(queue full)"), 50) << bank;
    EXPECT_EQ(count_in(bank, "forwarded"), 50) << bank;
    EXPECT_EQ(count_in(bank, "stop"), 10000) << bank;
    const std::string err = proc_err(run.adversary);
    const std::string atm = err.substr(err.find("adversary: to-atm: "));
    EXPECT_EQ(count_in(atm, "delayed"), 5) << atm;
    EXPECT_EQ(count_in(atm, "forwarded"), 0) << atm;
    EXPECT_EQ(count_in(atm, "stop"), 5) << atm;
    EXPECT_EQ(count_in(atm, "(queue full)"), 0) << atm;
}

// The bound on held bytes (16 MiB a direction) binds before the count when
// each datagram carries a replay: 1000 bytes and a 1000-byte copy each (the
// first, with nothing to replay yet, 1000 alone), so 8389 of them come to
// 16,777,000 bytes, and the 8390th, which would take the direction past
// 16,777,216, goes at once.
TEST(Adversary, HeldBytesAreBoundedToo)
{
    Relay run = start({"--seed", "6", "delay", "30s", "replay", "100%"});
    ASSERT_NE(run.adversary, nullptr);
    send_numbered(run, 8400, 1000);
    const std::vector<std::string> got = drain(run.bank, Millis(500));
    EXPECT_EQ(got.size(), 2 * 11U);
    const std::string out = proc_out(run.adversary);
    EXPECT_NE(out.find("to-bank #8389 1000 B: forwarded, delayed 30000 ms, replayed #"),
              std::string::npos);
    EXPECT_NE(out.find("to-bank #8390 1000 B: forwarded, not delayed (8389 held), replayed #"),
              std::string::npos);
    const std::string bank = stop(run, "to-bank");
    EXPECT_EQ(count_in(bank, "delayed"), 8389) << bank;
    EXPECT_EQ(count_in(bank, "(queue full)"), 11) << bank;
    EXPECT_EQ(count_in(bank, "stop"), 8389) << bank;
}

// Stopped with datagrams held, it says so: on standard output, in the log,
// and in the summary, where they are not counted as forwarded.
TEST(Adversary, HeldAtStopIsNotForwarded)
{
    char dir[] = "/tmp/adversary.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string log = std::string(dir) + "/log.json";
    Relay run = start({"--seed", "9", "--log", log, "delay", "5s"});
    ASSERT_NE(run.adversary, nullptr);
    send_numbered(run, 20);
    const std::string summary = stop(run, "to-bank");
    EXPECT_FALSE(udp_recv(run.bank, Millis(100)).has_value());
    EXPECT_EQ(count_in(summary, "received"), 20) << summary;
    EXPECT_EQ(count_in(summary, "forwarded"), 0) << summary;
    EXPECT_EQ(count_in(summary, "delayed"), 20) << summary;
    EXPECT_EQ(count_in(summary, "stop"), 20) << summary;
    const std::string out = proc_out(run.adversary);
    for (int i = 1; i <= 20; i++)
        EXPECT_NE(out.find("to-bank #" + std::to_string(i) + " 40 B: held at stop\n"),
                  std::string::npos)
            << i;
    const ProcPtr json =
        proc_start({"python3", "-c",
                    "import json, sys\n"
                    "events = [json.loads(l) for l in open(sys.argv[1])]\n"
                    "held = [e['seq'] for e in events if e['event'] == 'held at stop']\n"
                    "assert held == list(range(1, 21)), held\n"
                    "assert not [e for e in events if e['event'] == 'sent'], events\n",
                    log},
                   Out::pipe);
    ASSERT_NE(json, nullptr);
    EXPECT_EQ(proc_wait_exit(json), 0) << proc_err(json);
    ASSERT_TRUE(run_command({"rm", "-r", dir}));
}

// A stop signal at any moment after the seed line, the very first included,
// ends in the summary and status 0.
TEST(Adversary, StopRightAfterTheSeedGivesTheSummary)
{
    for (int i = 0; i < 50; i++) {
        SCOPED_TRACE(i);
        const ProcPtr p = proc_start({ADVERSARY_PATH, "--seed", "1"}, Out::pipe);
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(proc_wait_for(p, [](const std::string&, const std::string& err) {
            return err.find("adversary: seed ") != std::string::npos;
        }));
        kill(p->pid, i % 2 == 0 ? SIGTERM : SIGINT);
        ASSERT_EQ(proc_wait_exit(p), 0) << proc_err(p);
        EXPECT_NE(proc_err(p).find("adversary: to-atm: received 0,"), std::string::npos)
            << proc_err(p);
    }
}

// A stop while a file it opens waits (a FIFO with no other end, as a
// script typed on a terminal waits too) ends it at once, with the summary
// and status 0, as a stop does later.
TEST(Adversary, StopWhileAFileWaits)
{
    char dir[] = "/tmp/adversary.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const char* option : {"--script", "--record", "--log"}) {
        SCOPED_TRACE(option);
        const ProcPtr p = proc_start({ADVERSARY_PATH, "--seed", "1", option, fifo}, Out::pipe);
        ASSERT_NE(p, nullptr);
        // Ready when it waits in the FIFO's open for a writer or a reader:
        // the kernel names where it sleeps, where it has the symbols to.
        const std::string wchan = "/proc/" + std::to_string(p->pid) + "/wchan";
        bool waiting = false;
        bool named = false;
        for (int i = 0; i < 500 && !waiting; i++) {
            std::ifstream in(wchan);
            std::string where;
            std::getline(in, where);
            waiting = where == "wait_for_partner";
            named = named || where.find_first_not_of("0123456789") != std::string::npos;
            if (!waiting)
                std::this_thread::sleep_for(Millis(10));
        }
        if (!named) {
            kill(p->pid, SIGKILL);
            run_command({"rm", "-r", dir});
            GTEST_SKIP() << "this kernel does not name where a process sleeps";
        }
        ASSERT_TRUE(waiting);
        kill(p->pid, SIGTERM);
        EXPECT_EQ(proc_wait_exit(p), 0) << proc_err(p);
        EXPECT_NE(proc_err(p).find("adversary: to-atm: received 0,"), std::string::npos)
            << proc_err(p);
    }
    ASSERT_TRUE(run_command({"rm", "-r", dir}));
}

// A socket passed by a service manager or a parent, which that holder keeps
// too, is left as it was: after the adversary stops, the holder still
// receives on it.
TEST(Adversary, APassedSocketIsLeftAsItWas)
{
    const Fd passed = udp_bind("0.0.0.0", 32000);
    ASSERT_GE(passed, 0);
    const Fd kept(fcntl(passed, F_DUPFD_CLOEXEC, 0));
    ASSERT_GE(kept, 0);
    const Fd atm = udp_bind("127.0.0.1", 32002);
    const Fd bank = udp_bind("127.0.0.1", 32001);
    ProcOptions options;
    options.pass_fd = passed;
    const ProcPtr p = proc_start({"sh", "-c", "LISTEN_PID=$$ LISTEN_FDS=1 exec \"$0\" \"$@\"",
                                  ADVERSARY_PATH, "--seed", "1"},
                                 Out::pipe, "", options);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(proc_wait_for(p, [](const std::string&, const std::string& err) {
        return err.find("adversary: seed ") != std::string::npos;
    })) << proc_err(p);
    udp_send(atm, "through the adversary");
    auto d = udp_recv(bank);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->data, "through the adversary");
    kill(p->pid, SIGTERM);
    ASSERT_EQ(proc_wait_exit(p), 0) << proc_err(p);
    // Nothing is waiting: a socket whose reading side was shut would return
    // an empty "datagram" without a sender at once, and forever.
    EXPECT_FALSE(udp_recv(kept, Millis(200)).has_value());
    udp_send(atm, "after the adversary");
    d = udp_recv(kept);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->data, "after the adversary");
    EXPECT_EQ(d->port, 32002);
}

// A file that cannot be written fails the run with status 1 and a word: at
// the end, or as soon as a write fails. Standard output is one of them.
TEST(Adversary, WriteFailuresExitOne)
{
    for (const char* option : {"--log", "--record", "standard output"}) {
        for (const int count : {1, 300}) {
            SCOPED_TRACE(testing::Message() << option << ", " << count << " datagrams");
            const bool to_stdout = strcmp(option, "standard output") == 0;
            ProcOptions options;
            options.out_path = "/dev/full";
            Relay run = to_stdout ? start({"--seed", "1"}, Out::file, options)
                                  : start({"--seed", "1", option, "/dev/full"});
            ASSERT_NE(run.adversary, nullptr);
            if (count == 1) {
                udp_send(run.atm, "one");
                ASSERT_TRUE(udp_recv(run.bank).has_value());
                kill(run.adversary->pid, SIGTERM);
            } else {
                for (int i = 0; i < count; i++)
                    udp_send(run.atm, std::string(900, 'x'));
            }
            EXPECT_EQ(proc_wait_exit(run.adversary), 1);
            const std::string err = proc_err(run.adversary);
            const std::string name = to_stdout ? "standard output" : "/dev/full";
            EXPECT_NE(err.find("adversary: cannot write " + name + ": No space left on device\n"),
                      std::string::npos)
                << err;
            EXPECT_NE(err.find("adversary: to-bank: received "), std::string::npos) << err;
        }
    }
}

// The log is standard JSON that holds every value the run had: the largest
// seed, and a script's name in UTF-8 as it is (not as \u00XX per byte); the
// run's chart reads it back.
TEST(Adversary, TheLogHoldsTheLargestSeedAndUtf8Names)
{
    char dir[] = "/tmp/adversary.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string log = std::string(dir) + "/log.jsonl";
    const std::string page = std::string(dir) + "/page.html";
    const std::string script = std::string(dir) + "/fates-\xc3\xa9.txt";
    FILE* f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("to-bank #1: dropped\n", f);
    ASSERT_EQ(fclose(f), 0);
    {
        Relay run = start(
            {"--seed", "18446744073709551615", "--log", log, "--chart", page, "--script", script});
        ASSERT_NE(run.adversary, nullptr);
        send_numbered(run, 2);
        stop(run, "to-bank");
        EXPECT_NE(proc_err(run.adversary).find("to-bank: received 2"), std::string::npos)
            << proc_err(run.adversary);
    }
    const ProcPtr json =
        proc_start({"python3", "-c",
                    "import json, sys\n"
                    "raw = open(sys.argv[1], 'rb').read()\n"
                    "assert 'fates-\\u00e9.txt'.encode() in raw, raw[:300]\n"
                    "start = json.loads(raw.splitlines()[0])\n"
                    "assert start['version'] == 2 and start['seed'] == 2**64 - 1, start\n"
                    "assert start['script'].endswith('/fates-\\u00e9.txt'), start\n",
                    log},
                   Out::pipe);
    ASSERT_NE(json, nullptr);
    EXPECT_EQ(proc_wait_exit(json), 0) << proc_err(json);
    FILE* p = fopen(page.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text(1 << 20, '\0');
    text.resize(fread(text.data(), 1, text.size(), p));
    fclose(p);
    EXPECT_NE(text.find("<code id=\"seed\">18446744073709551615</code>"), std::string::npos);
    ASSERT_TRUE(run_command({"rm", "-r", dir}));
}

// Memory running out while datagrams are held ends the run as a failed
// write does: status 1, the summary, and a log whose every line is whole,
// with the datagrams still held at its end.
TEST(Adversary, OutOfMemoryEndsTheRunWithItsSummary)
{
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "a limit on data leaves no room for the address sanitizer's own memory";
#endif
#endif
    const std::string prlimit = find_program("prlimit");
    if (prlimit.empty())
        GTEST_SKIP() << "no prlimit";
    char dir[] = "/tmp/adversary.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string log = std::string(dir) + "/log.jsonl";
    // A few MB of data in all: far below what 5,000 held datagrams of
    // 900 bytes take, far above what starting takes.
    Relay run{proc_start({prlimit, "--data=4000000", ADVERSARY_PATH, "--seed", "1", "--log", log,
                          "delay", "50s"},
                         Out::pty),
              udp_bind("127.0.0.1", 32002), udp_bind("127.0.0.1", 32001)};
    ASSERT_NE(run.adversary, nullptr);
    ASSERT_TRUE(proc_wait_for(run.adversary, [](const std::string&, const std::string& err) {
        return err.find("adversary: seed ") != std::string::npos;
    })) << proc_err(run.adversary);
    for (int i = 1; i <= 5000 && proc_state(run.adversary) != 'Z'; i++) {
        udp_send(run.atm, std::string(900, 'x'));
        // Paced by what it reports, so that no socket queue overflows.
        if (i % 50 == 0 &&
            !proc_wait_out(run.adversary, "to-bank #" + std::to_string(i) + " ", Millis(3000)))
            break;
    }
    EXPECT_EQ(proc_wait_exit(run.adversary), 1);
    const std::string err = proc_err(run.adversary);
    EXPECT_NE(err.find("adversary: out of memory"), std::string::npos) << err;
    EXPECT_NE(err.find("adversary: to-bank: received "), std::string::npos) << err;
    const ProcPtr json =
        proc_start({"python3", "-c",
                    "import json, sys\n"
                    "events = [json.loads(l) for l in open(sys.argv[1])]\n"
                    "held = [e for e in events if e['event'] == 'held at stop']\n"
                    "got = [e for e in events if e['event'] == 'received']\n"
                    "assert held and len(held) + 1 >= len(got), (len(held), len(got))\n",
                    log},
                   Out::pipe);
    ASSERT_NE(json, nullptr);
    EXPECT_EQ(proc_wait_exit(json), 0) << proc_err(json);
    ASSERT_TRUE(run_command({"rm", "-r", dir}));
}

// The JSON log parses, line by line, and has what a reader of the run needs:
// each datagram's payload and fate, and each copy that went out, when. The
// pcap record reads back with tcpdump: every datagram as received (a
// stranger's too, and a long one with its whole length) and as sent, with
// the real ports.
TEST(Adversary, LogAndRecord)
{
    char dir[] = "/tmp/adversary.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string log = std::string(dir) + "/log.json";
    const std::string pcap = std::string(dir) + "/record.pcap";
    {
        Relay run = start({"--seed", "8", "--log", log, "--record", pcap, "loss", "20%", "to-bank",
                           "replay", "10%", "duplicate", "10%"});
        ASSERT_NE(run.adversary, nullptr);
        send_numbered(run, 100);
        udp_send(run.bank, "answer");
        ASSERT_TRUE(proc_wait_out(run.adversary, "to-atm #1 "));
        const Fd stranger = udp_bind("127.0.0.1", 40000);
        udp_send(stranger, "who am I");
        ASSERT_TRUE(proc_wait_for(run.adversary, [](const std::string&, const std::string& err) {
            return err.find(NOTICE) != std::string::npos;
        }));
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
        EXPECT_EQ(count("\n"), 102 + delivered) << lines.substr(0, 500);
        EXPECT_EQ(count("127.0.0.1.32002 > 127.0.0.1.32000: UDP"), 100U);
        EXPECT_EQ(count("127.0.0.1.32001 > 127.0.0.1.32000: UDP"), 1U);
        EXPECT_EQ(count("127.0.0.1.40000 > 127.0.0.1.32000: UDP"), 1U);
        EXPECT_EQ(count("127.0.0.1.32000 > 127.0.0.1.32001: UDP") +
                      count("127.0.0.1.32000 > 127.0.0.1.32002: UDP"),
                  delivered);
        EXPECT_EQ(static_cast<long>(count("127.0.0.1.32000 > 127.0.0.1.32001: UDP")),
                  count_in(summary, "forwarded") + count_in(summary, "duplicated") +
                      count_in(summary, "replayed"));
    }
    // A datagram longer than what is relayed keeps its length in the record.
    {
        const std::string cut = std::string(dir) + "/cut.pcap";
        Relay run = start({"--seed", "1", "--record", cut});
        ASSERT_NE(run.adversary, nullptr);
        udp_send(run.atm, std::string(1500, 'x'));
        ASSERT_TRUE(proc_wait_out(run.adversary, "to-bank #1 1000 B: forwarded\n"));
        stop(run, "to-bank");
        const ProcPtr dump = proc_start({"tcpdump", "-nn", "-v", "-r", cut}, Out::pipe);
        ASSERT_NE(dump, nullptr);
        ASSERT_EQ(proc_wait_exit(dump), 0) << proc_err(dump);
        const std::string lines = proc_out(dump);
        EXPECT_NE(lines.find("127.0.0.1.32002 > 127.0.0.1.32000: UDP, length 1500"),
                  std::string::npos)
            << lines;
        EXPECT_NE(lines.find("127.0.0.1.32000 > 127.0.0.1.32001: UDP, length 1000"),
                  std::string::npos)
            << lines;
    }
    const ProcPtr json = proc_start(
        {"python3", "-c",
         "import json, sys\n"
         "events = [json.loads(l) for l in open(sys.argv[1])]\n"
         "start = events[0]\n"
         "assert start['event'] == 'start' and start['seed'] == 8, start\n"
         "assert start['impairments'] == 'loss 20% to-bank replay 10% duplicate 10%', start\n"
         "assert 'script' not in start and 'start' not in [e['event'] for e in events[1:]]\n"
         "got = [e for e in events if e['event'] == 'received']\n"
         "sent = [e for e in events if e['event'] == 'sent']\n"
         "assert len(got) == 101, len(got)\n"
         "assert all(set(e) >= {'t', 'dir', 'seq', 'size', 'payload', 'fate'} for e in got)\n"
         "bank = [e for e in got if e['dir'] == 'to-bank']\n"
         "for e in bank:\n"
         "    text = bytes.fromhex(e['payload']).decode()\n"
         "    assert text.startswith('datagram %d ' % e['seq']), text\n"
         "    assert len(text) == e['size']\n"
         "assert all('replay_of' in e for e in got if 'replayed' in e['fate'])\n"
         "assert any('dropped' in e['fate'] for e in got)\n"
         "by = {(e['dir'], e['seq']): e for e in got}\n"
         "for e in got:\n"
         "    copies = sorted(s['copy'] for s in sent if (s['dir'], s['seq']) == (e['dir'], "
         "e['seq']))\n"
         "    want = [] if 'dropped' in e['fate'] else ['datagram']\n"
         "    want += ['duplicate'] if 'duplicated' in e['fate'] else []\n"
         "    want += ['replay'] if 'replayed' in e['fate'] else []\n"
         "    assert copies == sorted(want), (e, copies)\n"
         "for s in sent:\n"
         "    assert s['t'] >= by[(s['dir'], s['seq'])]['t']\n"
         "    if s['copy'] == 'replay':\n"
         "        assert s['size'] == by[(s['dir'], s['replay_of'])]['size']\n"
         "assert any(s['copy'] == 'duplicate' for s in sent)\n"
         "assert any(s['copy'] == 'replay' for s in sent)\n",
         log},
        Out::pipe);
    ASSERT_NE(json, nullptr);
    EXPECT_EQ(proc_wait_exit(json), 0) << proc_err(json);
    ASSERT_TRUE(run_command({"rm", "-r", dir}));
}

// 200 datagrams from the ATM, then 100 from the bank, of sizes that vary:
// once the first direction is done, so that the lines come in one order.
void send_both_ways(Relay& run)
{
    send_numbered(run, 200);
    for (int i = 1; i <= 100; i++)
        udp_send(run.bank,
                 "answer " + std::to_string(i) + std::string(static_cast<size_t>(i % 30), 'z'));
    EXPECT_TRUE(proc_wait_out(run.adversary, "to-atm #100 "));
}

// A run's standard output, given back as a fate script without a seed or
// impairments, repeats its fates exactly: the same lines, the same bytes at
// the bank and at the ATM.
TEST(Adversary, ItsOutputAsAScriptRepeatsTheRun)
{
    char dir[] = "/tmp/adversary.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string script = std::string(dir) + "/run.txt";
    std::string out[2];
    std::vector<std::string> got[2];
    std::vector<std::string> answers[2];
    for (int k = 0; k < 2; k++) {
        SCOPED_TRACE(k);
        Relay run =
            k == 0
                ? start({"--seed", "77", "loss", "10%", "delay", "2ms", "1ms", "reorder", "10%",
                         "duplicate", "10%", "corrupt", "10%", "truncate", "10%", "replay", "10%"})
                : start({"--script", script});
        ASSERT_NE(run.adversary, nullptr);
        send_both_ways(run);
        // Quiet for longer than a reordered datagram is ever held back
        // (by then the ATM has what it will get too).
        got[k] = drain(run.bank, Millis(1500));
        answers[k] = drain(run.atm);
        stop(run, "to-bank");
        out[k] = proc_out(run.adversary);
        if (k == 0) {
            FILE* f = fopen(script.c_str(), "w");
            ASSERT_NE(f, nullptr);
            fputs(out[0].c_str(), f);
            fclose(f);
        }
    }
    EXPECT_EQ(out[0], out[1]);
    for (const char* word :
         {"dropped", "delayed", "reordered", "duplicated", "corrupted", "truncated", "replayed"})
        EXPECT_NE(out[0].find(word), std::string::npos) << word;
    EXPECT_NE(out[0].find("to-atm #"), std::string::npos);
    for (auto* each : {got, answers}) {
        std::sort(each[0].begin(), each[0].end());
        std::sort(each[1].begin(), each[1].end());
        EXPECT_EQ(each[0], each[1]);
        EXPECT_GT(each[0].size(), 50U);
    }

    // With impairments beside it, a script changes only the datagrams it
    // names (a cut beyond one's length is left out); the others draw their
    // fates as without it.
    {
        FILE* f = fopen(script.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("# two named\nto-bank #5: dropped\nto-bank #6: forwarded, truncated to 500 B, "
              "duplicated\n",
              f);
        fclose(f);
        Relay run = start({"--seed", "77", "--script", script, "loss", "10%", "delay", "2ms", "1ms",
                           "reorder", "10%", "duplicate", "10%", "corrupt", "10%", "truncate",
                           "10%", "replay", "10%"});
        ASSERT_NE(run.adversary, nullptr);
        send_both_ways(run);
        drain(run.bank, Millis(1500));
        drain(run.atm);
        stop(run, "to-bank");
        const std::string partial = proc_out(run.adversary);
        EXPECT_NE(partial.find("to-bank #5 40 B: dropped\n"), std::string::npos) << partial;
        EXPECT_NE(partial.find("to-bank #6 40 B: forwarded, duplicated\n"), std::string::npos);
        auto without_5_and_6 = [](const std::string& text) {
            std::string kept;
            size_t at = 0;
            for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
                const std::string line = text.substr(at, end + 1 - at);
                if (line.rfind("to-bank #5 ", 0) != 0 && line.rfind("to-bank #6 ", 0) != 0)
                    kept += line;
            }
            return kept;
        };
        EXPECT_EQ(without_5_and_6(partial), without_5_and_6(out[0]));
    }

    // A bad line: status 2, FILE:LINE: and the word.
    FILE* f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("to-bank #1: dropped\nto-bank #2: forwarded, lost\n", f);
    fclose(f);
    const ProcPtr p = proc_start({ADVERSARY_PATH, "--script", script}, Out::pipe);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(proc_wait_exit(p), 2);
    EXPECT_EQ(proc_err(p), script + ":2: unexpected \"lost\": expected a fate word after "
                                    "forwarded, each once (truncated, corrupted, delayed, held "
                                    "until, not delayed, reordered, duplicated, replayed, "
                                    "reflected, sent as, cut to fit)\n");
    ASSERT_TRUE(run_command({"rm", "-r", dir}));
}

// The text without what reads as a time in parentheses: when a datagram
// went, which no two runs share.
std::string without_times(std::string text)
{
    for (size_t at; (at = text.find(" (at ")) != std::string::npos;)
        text.erase(at, text.find(')', at) + 1 - at);
    return text;
}

// The attacker's moves on the command line: a rewrite, a reflection and two
// injections, each a line; that output read back as a script, without the
// moves, gives the bank and the ATM the same bytes in the same order.
TEST(Adversary, MovesPrintedAsLinesRepeatTheRun)
{
    char dir[] = "/tmp/adversary.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string script = std::string(dir) + "/moves.txt";
    std::string out[2];
    std::vector<std::string> at_bank[2];
    std::vector<std::string> at_atm[2];
    for (int k = 0; k < 2; k++) {
        SCOPED_TRACE(k);
        Relay run = k == 0 ? start({"--seed",
                                    "5",
                                    "replace",
                                    "withdraw 10",
                                    "withdraw\\x0099",
                                    "to-atm",
                                    "reflect",
                                    "100%",
                                    "from",
                                    "#2",
                                    "inject",
                                    "hello\\n",
                                    "at",
                                    "0",
                                    "to-bank",
                                    "inject",
                                    "forged \\\"1\\\"",
                                    "after",
                                    "#2",
                                    "replace",
                                    "50%",
                                    "#",
                                    "No."})
                           : start({"--script", script});
        ASSERT_NE(run.adversary, nullptr);
        for (int i = 1; i <= 6; i++)
            udp_send(run.atm, "withdraw 10 #" + std::to_string(i));
        ASSERT_TRUE(proc_wait_out(run.adversary, "to-bank #6 "));
        for (int i = 1; i <= 3; i++)
            udp_send(run.bank, "ok " + std::to_string(i));
        ASSERT_TRUE(proc_wait_out(run.adversary, "to-atm #3 "));
        at_bank[k] = drain(run.bank);
        at_atm[k] = drain(run.atm);
        stop(run, "to-bank");
        out[k] = proc_out(run.adversary);
        if (k == 0) {
            FILE* f = fopen(script.c_str(), "w");
            ASSERT_NE(f, nullptr);
            fputs(out[0].c_str(), f);
            fclose(f);
        }
    }
    const std::string& o = out[0];
    // Half of them get the second rewrite too, on the first one's bytes.
    EXPECT_NE(o.find(": forwarded, sent as \"withdraw\\x0099 #"), std::string::npos) << o;
    EXPECT_NE(o.find(": forwarded, sent as \"withdraw\\x0099 No."), std::string::npos) << o;
    EXPECT_NE(o.find("to-bank injected 10 B after #2 (at "), std::string::npos) << o;
    EXPECT_NE(o.find("): \"forged \\\"1\\\"\"\n"), std::string::npos) << o;
    EXPECT_NE(o.find("to-atm #2 4 B: forwarded, reflected\n"), std::string::npos) << o;
    EXPECT_NE(o.find("to-atm #1 4 B: forwarded\n"), std::string::npos) << o;
    EXPECT_NE(o.find("to-atm injected 6 B at 0 ms: \"hello\\n\"\n"), std::string::npos) << o;
    EXPECT_EQ(without_times(out[1]), without_times(out[0]));
    // The bank: the six, rewritten, with the forgery after the second, then
    // its own two answers back.
    ASSERT_EQ(at_bank[0].size(), 9U);
    EXPECT_EQ(at_bank[0][0].substr(0, 12), std::string("withdraw\0"
                                                       "99 ",
                                                       12));
    EXPECT_EQ(at_bank[0][2], "forged \"1\"");
    EXPECT_EQ(at_bank[0][7], "ok 2");
    EXPECT_EQ(at_bank[0][8], "ok 3");
    ASSERT_EQ(at_atm[0].size(), 4U);
    EXPECT_EQ(at_atm[0][0], "hello\n");
    EXPECT_EQ(at_bank[1], at_bank[0]);
    EXPECT_EQ(at_atm[1], at_atm[0]);

    // Chosen in a script: a datagram held until a time, and earlier ones
    // of either direction sent again towards either side.
    {
        FILE* f = fopen(script.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("to-bank #1: forwarded, held until 300 ms\n"
              "to-atm injected after #1: copy of to-bank #2\n"
              "to-bank injected at 400 ms: copy of to-atm #1\n",
              f);
        fclose(f);
        Relay run = start({"--script", script});
        ASSERT_NE(run.adversary, nullptr);
        udp_send(run.atm, "a1");
        udp_send(run.atm, "a2");
        ASSERT_TRUE(proc_wait_out(run.adversary, "to-bank #2 "));
        udp_send(run.bank, "b1");
        ASSERT_TRUE(proc_wait_out(run.adversary, "to-atm #1 "));
        EXPECT_EQ(drain(run.bank, Millis(1000)), (std::vector<std::string>{"a2", "a1", "b1"}));
        EXPECT_EQ(drain(run.atm), (std::vector<std::string>{"b1", "a2"}));
        stop(run, "to-bank");
        const std::string chosen = proc_out(run.adversary);
        EXPECT_NE(chosen.find("to-bank #1 2 B: forwarded, held until 300 ms\n"), std::string::npos)
            << chosen;
        EXPECT_NE(chosen.find("to-atm injected 2 B after #1 (at "), std::string::npos) << chosen;
        EXPECT_NE(chosen.find("): copy of to-bank #2\n"), std::string::npos) << chosen;
        EXPECT_NE(chosen.find("): copy of to-atm #1\n"), std::string::npos) << chosen;
    }

    // A bad word of a move: status 2 and the word, from the command line
    // and from a script's line.
    FILE* f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("to-bank #1: forwarded, sent as \"ab\\q\"\n", f);
    fclose(f);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--script", script},
          std::vector<std::string>{"replace", "a", "\\xZZ"}}) {
        std::vector<std::string> argv{ADVERSARY_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        const ProcPtr p = proc_start(argv, Out::pipe);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(proc_wait_exit(p), 2);
        const std::string err = proc_err(p);
        EXPECT_TRUE(err.rfind(script + ":1: unexpected \"\\\\q", 0) == 0 ||
                    err.rfind("adversary: \"\\\\xZZ\" after \"replace\"", 0) == 0)
            << err;
    }
    ASSERT_TRUE(run_command({"rm", "-r", dir}));
}

// An attacker program decides: its decisions are fate lines, and those
// lines read back as a script, without it, give both sides the same bytes.
TEST(Adversary, AnAttackerProgramsDecisionsRepeatWithoutIt)
{
    char dir[] = "/tmp/adversary.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string attacker = std::string(dir) + "/attacker.py";
    const std::string script = std::string(dir) + "/decisions.txt";
    FILE* f = fopen(attacker.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // to-bank: #1 rewritten, #2 dropped, #3 held 0.2 s and a forgery sent;
    // to-atm: each reflected, and after #1 a copy of to-bank #1 to the bank.
    fputs("import json, sys\n"
          "sys.stdin.readline()\n"
          "print(json.dumps({'hello': 'attacker', 'version': 1}), flush=True)\n"
          "for line in sys.stdin:\n"
          "    m = json.loads(line)\n"
          "    if 'hello' in m: continue\n"
          "    a = []\n"
          "    if m['dir'] == 'to-bank':\n"
          "        if m['seq'] == 1: a = [{'send': 'to-bank', 'payload': b'pay 99'.hex()}]\n"
          "        if m['seq'] == 3: a = [{'send': 'to-bank', 'after': 0.2},\n"
          "                               {'send': 'to-bank', 'payload': b'forged'.hex()}]\n"
          "        if m['seq'] > 3: a = [{'send': 'to-bank'}]\n"
          "    else:\n"
          "        a = [{'send': 'to-atm'}, {'send': 'to-bank'}]\n"
          "        if m['seq'] == 1: a.append({'send': 'to-bank', 'of': 1})\n"
          "    print(json.dumps({'id': m['id'], 'actions': a}), flush=True)\n",
          f);
    fclose(f);
    std::string out[2];
    std::vector<std::string> at_bank[2];
    std::vector<std::string> at_atm[2];
    for (int k = 0; k < 2; k++) {
        SCOPED_TRACE(k);
        Relay run = k == 0
                        ? start({"--attacker", "python3 " + attacker, "--attacker-timeout", "10s"})
                        : start({"--script", script});
        ASSERT_NE(run.adversary, nullptr);
        for (int i = 1; i <= 4; i++)
            udp_send(run.atm, "pay " + std::to_string(i));
        ASSERT_TRUE(proc_wait_out(run.adversary, "to-bank #4 "));
        at_bank[k] = drain(run.bank, Millis(600));
        udp_send(run.bank, "ok");
        ASSERT_TRUE(proc_wait_out(run.adversary, "to-atm #1 "));
        const std::vector<std::string> more = drain(run.bank);
        at_bank[k].insert(at_bank[k].end(), more.begin(), more.end());
        at_atm[k] = drain(run.atm);
        stop(run, "to-bank");
        out[k] = proc_out(run.adversary);
        if (k == 0) {
            FILE* s = fopen(script.c_str(), "w");
            ASSERT_NE(s, nullptr);
            fputs(out[0].c_str(), s);
            fclose(s);
        }
    }
    EXPECT_EQ(at_bank[0],
              (std::vector<std::string>{"pay 99", "forged", "pay 4", "pay 3", "ok", "pay 1"}))
        << out[0];
    EXPECT_EQ(at_atm[0], (std::vector<std::string>{"ok"}));
    EXPECT_EQ(at_bank[1], at_bank[0]) << out[1];
    EXPECT_EQ(at_atm[1], at_atm[0]);
    EXPECT_NE(out[0].find("to-bank #1 5 B: forwarded, sent as \"pay 99\"\n"), std::string::npos);
    EXPECT_NE(out[0].find("to-bank #2 5 B: dropped\n"), std::string::npos);
    EXPECT_NE(out[0].find("to-bank #3 5 B: forwarded, delayed 200 ms\n"), std::string::npos);
    EXPECT_NE(out[0].find("to-atm #1 2 B: forwarded, reflected\n"), std::string::npos);
    EXPECT_NE(out[0].find("): copy of to-bank #1\n"), std::string::npos);
    EXPECT_EQ(without_times(out[1]), without_times(out[0]));

    // It fails closed: status 1 and the module's line, for garbage, an
    // exit before the stop and a silence longer than the timeout.
    for (const char* command :
         {"read g; echo '{\"hello\": \"attacker\", \"version\": 1}'; read x; echo garbage; cat",
          "read g; echo '{\"hello\": \"attacker\", \"version\": 1}'; read x",
          "read g; echo '{\"hello\": \"attacker\", \"version\": 1}'; sleep 5"}) {
        SCOPED_TRACE(command);
        Relay run{proc_start({ADVERSARY_PATH, "--attacker", command, "--attacker-timeout", "300ms"},
                             Out::pipe),
                  udp_bind("127.0.0.1", 32002), udp_bind("127.0.0.1", 32001)};
        ASSERT_NE(run.adversary, nullptr);
        ASSERT_TRUE(proc_wait_for(run.adversary, [](const std::string&, const std::string& err) {
            return err.find("adversary: seed ") != std::string::npos;
        })) << proc_err(run.adversary);
        udp_send(run.atm, "pay 1");
        EXPECT_EQ(proc_wait_exit(run.adversary), 1);
        const std::string err = proc_err(run.adversary);
        EXPECT_NE(err.find("adversary: attacker \""), std::string::npos) << err;
        EXPECT_TRUE(drain(run.bank, Millis(100)).empty());
    }
    ASSERT_TRUE(run_command({"rm", "-r", dir}));
}

// A port that another program holds: status 1, with one line that says why.
TEST(Adversary, ABusyPortExitsOne)
{
    const Fd holder = udp_bind("127.0.0.1", 32000);
    ASSERT_GE(holder, 0);
    const ProcPtr p = proc_start({ADVERSARY_PATH, "--seed", "1"}, Out::pipe);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(proc_wait_exit(p), 1);
    const std::string err = proc_err(p);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("32000: Address already in use\n"), std::string::npos) << err;
    EXPECT_EQ(proc_out(p), "");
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
                          {{"to-atm", "wobble"}, "wobble"},
                          {{"lo\nss\x1b[2J", "5%"}, "lo\\nss\\x1b[2J"},
                          {{"delay", "0", "loss", "101%"}, "101%"}};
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
