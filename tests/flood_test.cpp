// The router under abuse: a flood of datagrams of every size from the ATM's
// port, the bank's port and ports it does not know, and being stopped and
// continued. Runs in a private network namespace where the machine allows.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "router/clock.h"
#include "tests/support/harness.h"

namespace {

constexpr size_t HEADER = 9;  // "A1234567|": sender and sequence number
constexpr char NOTICE[] = "> I don't know who this came from: dropping it\n";

// The n bytes of datagram `seq` from sender `who` ('A'tm, 'B'ank, 'U'nknown):
// a header naming both, then bytes of every value. Shorter datagrams hold a
// prefix of the header.
std::string payload(char who, int seq, size_t n, size_t limit = SIZE_MAX)
{
    char head[HEADER + 1];
    snprintf(head, sizeof head, "%c%07d|", who, seq);
    std::string s(head, HEADER);
    s.resize(std::min(n, limit));
    for (size_t i = HEADER; i < s.size(); i++)
        s[i] = static_cast<char>((static_cast<size_t>(seq) * 31 + i * 7) % 256);
    return s;
}

struct Sent {
    int seq;
    size_t size;
};

// Received datagrams, collected by a thread from construction until the
// collector goes or is stopped.
struct Collector {
    explicit Collector(Fd socket) : fd(std::move(socket))
    {
        thread = std::thread([this] {
            while (!stop) {
                if (auto d = udp_recv(fd, 50ms)) {
                    const std::lock_guard<std::mutex> lock(m);
                    got.push_back(std::move(d->data));
                    last_ms = monotonic_ms();
                }
            }
        });
    }
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;
    ~Collector()
    {
        finish();
    }

    void finish()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
    }

    // Whether a datagram starting with `prefix` has arrived.
    bool seen(const std::string& prefix)
    {
        const std::lock_guard<std::mutex> lock(m);
        for (auto it = got.rbegin(); it != got.rend(); ++it)
            if (it->compare(0, prefix.size(), prefix) == 0)
                return true;
        return false;
    }

    Fd fd;
    std::mutex m;
    std::vector<std::string> got;
    std::atomic<bool> stop{false};
    std::atomic<long> last_ms{0};
    std::thread thread;
};

// What a collector got between the readiness probes and the first end
// marker; after it only markers may follow, since the router keeps the order
// in which datagrams reach it.
std::vector<std::string> before_marker(Collector& c)
{
    std::vector<std::string> flood;
    size_t i = 0;
    while (i < c.got.size() && c.got[i] == "probe")
        i++;
    for (; i < c.got.size() && c.got[i].compare(0, 3, "END") != 0; i++)
        flood.push_back(c.got[i]);
    for (; i < c.got.size(); i++)
        EXPECT_EQ(c.got[i].compare(0, 3, "END"), 0) << "a flood datagram after the end marker";
    return flood;
}

// Every received datagram must be the first (up to) 1000 bytes of a datagram
// sent the matching way, in sending order, none twice: `got` is a subsequence
// of `sent`. Greedy earliest matching decides that exactly.
void expect_subsequence(const std::vector<std::string>& got, const std::vector<Sent>& sent,
                        char who)
{
    size_t cursor = 0;
    for (size_t g = 0; g < got.size(); g++) {
        const std::string& d = got[g];
        ASSERT_LE(d.size(), 1000U) << "datagram " << g << " longer than the relay's buffer";
        ASSERT_TRUE(d.empty() || d[0] == who)
            << "datagram " << g << " came from the wrong sender: " << d.substr(0, HEADER);
        while (cursor < sent.size() && payload(who, sent[cursor].seq, sent[cursor].size, 1000) != d)
            cursor++;
        ASSERT_LT(cursor, sent.size()) << "datagram " << g << " (" << d.substr(0, HEADER)
                                       << ") is corrupted, duplicated or out of order";
        cursor++;
    }
}

// Fixed by default, so that a failure can be replayed; FLOOD_SEED picks
// another sequence.
unsigned flood_seed()
{
    const char* text = getenv("FLOOD_SEED");
    return text != nullptr ? static_cast<unsigned>(strtoul(text, nullptr, 10)) : 20261212U;
}

TEST(Flood, MixedSendersAndSizes)
{
    const unsigned seed = flood_seed();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (FLOOD_SEED)");
    std::mt19937 rng(seed);

    ProcPtr router = proc_start({ROUTER_PATH}, Out::discard);
    ASSERT_NE(router, nullptr);
    Collector at_atm(udp_bind("127.0.0.1", 32002));
    Collector at_bank(udp_bind("127.0.0.1", 32001));
    ASSERT_GE(at_atm.fd, 0);
    ASSERT_GE(at_bank.fd, 0);
    std::vector<Fd> unknown;
    for (const uint16_t port : {uint16_t{40000}, uint16_t{31999}, uint16_t{32003}, uint16_t{1}}) {
        Fd fd = udp_bind("127.0.0.1", port);
        if (fd >= 0)  // port 1 only where binding it is allowed
            unknown.push_back(std::move(fd));
    }
    ASSERT_GE(unknown.size(), 3U);
    // Ready when a probe makes the round: its trace goes nowhere here.
    bool ready = false;
    for (int i = 0; i < 100 && !ready; i++) {
        udp_send(at_atm.fd, "probe");
        ready = at_bank.seen("probe");
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(ready) << proc_err(router);

    constexpr int total = 100000;
    std::vector<Sent> from_atm;
    std::vector<Sent> from_bank;
    int unknown_sent = 0;
    long rss_early = -1;
    for (int seq = 0; seq < total; seq++) {
        const auto kind = rng() % 10;  // 4 in 10 each from the ATM and the bank
        const auto band = rng() % 10;
        size_t size = band < 6   ? rng() % 1001
                      : band < 9 ? 1001 + rng() % 3000
                                 : 4001 + rng() % 61507;
        if (kind < 4) {
            udp_send(at_atm.fd, payload('A', seq, size));
            from_atm.push_back({seq, size});
        } else if (kind < 8) {
            udp_send(at_bank.fd, payload('B', seq, size));
            from_bank.push_back({seq, size});
        } else {
            size = std::max(size, HEADER);  // a whole header, so a relayed one is recognised
            udp_send(unknown[rng() % unknown.size()], payload('U', seq, size));
            unknown_sent++;
        }
        if (seq == total / 10)
            rss_early = proc_rss_kib(router);
    }
    // The router handles datagrams in the order they reach it, so once an end
    // marker sent after the flood arrives, everything before it has been
    // handled. A marker may itself be dropped while the queue is full, so one
    // goes each way every 100 ms until both have arrived; the wait ends early
    // only when nothing at all has arrived for 10 s.
    long last_progress = monotonic_ms();
    for (int k = 0; !(at_bank.seen("END") && at_atm.seen("END")); k++) {
        udp_send(at_atm.fd, "END from the ATM " + std::to_string(k));
        udp_send(at_bank.fd, "END from the bank " + std::to_string(k));
        std::this_thread::sleep_for(100ms);
        last_progress = std::max({last_progress, at_atm.last_ms.load(), at_bank.last_ms.load()});
        ASSERT_LT(monotonic_ms() - last_progress, 10000) << "the router stopped relaying";
    }
    const long rss_late = proc_rss_kib(router);
    at_atm.finish();
    at_bank.finish();

    const char state = proc_state(router);
    EXPECT_TRUE(state != '?' && state != 'Z' && state != 'X') << "the router died: " << state;
    const std::vector<std::string> at_bank_flood = before_marker(at_bank);
    const std::vector<std::string> at_atm_flood = before_marker(at_atm);
    expect_subsequence(at_bank_flood, from_atm, 'A');
    expect_subsequence(at_atm_flood, from_bank, 'B');
    // The router's memory does not grow with the number of datagrams.
    EXPECT_GT(rss_early, 0);
    EXPECT_LE(rss_late, rss_early + 64)
        << "resident KiB after " << total / 10 << " datagrams: " << rss_early
        << ", at the end: " << rss_late;
    // Standard error holds nothing but drop notices, at most one per stranger.
    const std::string err = router_err(router);
    const size_t notices = err.size() / (sizeof NOTICE - 1);
    std::string expect_err;
    for (size_t i = 0; i < notices; i++)
        expect_err += NOTICE;
    EXPECT_EQ(err, expect_err);
    EXPECT_LE(notices, static_cast<size_t>(unknown_sent));

    const size_t relayable = from_atm.size() + from_bank.size();
    const size_t delivered = at_atm_flood.size() + at_bank_flood.size();
    printf("flood (seed %u): %d datagrams sent (%zu from the ATM, %zu from the bank, %d from "
           "unknown ports); %zu relayed and delivered (%.1f%%), %zu drop notices; router RSS "
           "%ld KiB -> %ld KiB\n",
           seed, total, from_atm.size(), from_bank.size(), unknown_sent, delivered,
           100.0 * static_cast<double>(delivered) / static_cast<double>(relayable), notices,
           rss_early, rss_late);
    RecordProperty("delivered", static_cast<int>(delivered));

    // Still relaying afterwards.
    udp_send(at_atm.fd, "after the flood");
    const auto d = udp_recv(at_bank.fd);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->data, "after the flood");
}

// Stopped, the router leaves datagrams queued; continued, it relays them in
// order and goes on.
TEST(Flood, StopAndContinue)
{
    ProcPtr router = proc_start({ROUTER_PATH}, Out::pty);
    ASSERT_NE(router, nullptr);
    ASSERT_TRUE(proc_wait_out(router, "data in router  has length 1000\n"));
    const Fd atm = udp_bind("127.0.0.1", 32002);
    const Fd bank = udp_bind("127.0.0.1", 32001);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(kill(router->pid, SIGSTOP), 0);
        const auto until = std::chrono::steady_clock::now() + WAIT;
        while (proc_state(router) != 'T' && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(proc_state(router), 'T');
        for (int i = 0; i < 3; i++)
            udp_send(atm, "queued " + std::to_string(round) + "." + std::to_string(i));
        ASSERT_EQ(kill(router->pid, SIGCONT), 0);
        for (int i = 0; i < 3; i++) {
            const auto d = udp_recv(bank);
            ASSERT_TRUE(d.has_value());
            EXPECT_EQ(d->data, "queued " + std::to_string(round) + "." + std::to_string(i));
        }
        udp_send(bank, "answer");
        const auto a = udp_recv(atm);
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->data, "answer");
    }
    EXPECT_EQ(router_err(router), "");
}

}  // namespace
