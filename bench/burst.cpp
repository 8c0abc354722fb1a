// Bursts through a relay on loopback, in a private network namespace: a
// stand-in ATM on port 32002 sends N datagrams of S bytes to port 32000 as
// fast as one sender can, and a stand-in bank on port 32001 drains what
// arrives as fast as it can, with a queue large enough never to be the
// bottleneck. What the relay's own receive queue cannot hold is dropped by
// the kernel, so delivered / sent shows how well a relay absorbs a burst.
//
//   burst [--runs R] ROUTER REFERENCE
//
// For bursts of 5,000 and 20,000 datagrams of 100 and 1,000 bytes, and each
// of R runs, it measures in turn the router (its trace going to a file), the
// bare reference relay (default queue) and, where installed, socat. The
// router runs as router.socket runs it, on a socket made here with a forced
// 4 MiB queue, so that its figures are the same whatever the host's
// net.core.rmem_max; where this process may not force a queue (no
// CAP_NET_ADMIN), the router binds its own socket and the table says so. Each run
// starts the relay afresh. Two placements: the relay on a CPU of its own
// (an idle host), and the relay sharing the sender's CPU (a busy host, where
// the relay waits for the CPU while the burst piles up in its queue). A
// burst is over when nothing has arrived for 300 ms. Delivered datagrams are
// also checked: each must be one that was sent, intact, in order and only
// once.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/relays.h"
#include "router/clock.h"
#include "router/ports.h"
#include "tests/support/netns.h"

namespace {

bool router_binds_its_own = false;  // could not be given a forced queue

struct Burst {
    int count;
    size_t size;
};

constexpr size_t SENDER_CPU = 0;

// Datagram i of a burst: its number, then bytes that depend on it.
void fill(char* buf, size_t size, uint32_t i)
{
    memcpy(buf, &i, sizeof i);
    for (size_t k = sizeof i; k < size; k++)
        buf[k] = static_cast<char>((static_cast<size_t>(i) * 31 + k * 7) % 251);
}

// The bank: counts what arrives, checking that each datagram is intact and
// later in the burst than the one before it.
struct Bank {
    int fd;
    size_t size;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> last_ms{0};
    std::atomic<long> delivered{0};
    std::atomic<long> faulty{0};
    std::atomic<bool> probe_seen{false};

    void run()
    {
        std::vector<char> buf(65536);
        std::vector<char> expect(65536);
        long last = -1;
        pollfd p{fd, POLLIN, 0};
        while (!stop) {
            if (poll(&p, 1, 20) <= 0)
                continue;
            for (;;) {
                const ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n < 0)
                    break;
                last_ms = monotonic_ms();
                if (n == 5 && memcmp(buf.data(), "probe", 5) == 0) {
                    probe_seen = true;
                    continue;
                }
                uint32_t i = 0;
                if (static_cast<size_t>(n) == size)
                    memcpy(&i, buf.data(), sizeof i);
                fill(expect.data(), size, i);
                if (static_cast<size_t>(n) != size ||
                    memcmp(buf.data(), expect.data(), size) != 0 || static_cast<long>(i) <= last) {
                    faulty++;
                    continue;
                }
                last = i;
                delivered++;
            }
        }
    }
};

// Sends one burst through a freshly started relay; returns delivered / sent,
// or -1 when the relay never relayed or delivered something it was not sent.
double measure(const RelayUnderTest& relay, const Burst& burst, size_t cpu, const std::string& dir)
{
    const int atm = relay_bench_bind(32002, 0, 0);
    Bank bank{relay_bench_bind(32001, 0, 16 << 20), burst.size};
    const int passed = relay.name == "router" ? forced_router_socket(RECEIVE_QUEUE_BYTES) : -1;
    if (relay.name == "router" && passed < 0)
        router_binds_its_own = true;
    const ProcPtr proc = spawn_relay(relay, dir + "/" + relay.name + ".out", cpu, passed);
    if (passed >= 0)
        close(passed);
    if (proc == nullptr) {
        perror("burst: cannot start the relay");
        exit(1);
    }
    std::thread drain([&bank] { bank.run(); });
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(32000);
    auto send = [&](const char* data, size_t n) {
        sendto(atm, data, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    };

    // Ready once a probe makes it through (at most 5 s).
    const int64_t give_up = monotonic_ms() + 5000;
    while (!bank.probe_seen && monotonic_ms() < give_up) {
        send("probe", 5);
        for (int k = 0; k < 10 && !bank.probe_seen; k++)
            usleep(1000);
    }
    double ratio = -1;
    if (bank.probe_seen) {
        // Stray probes still on their way count as activity, not as delivery.
        while (monotonic_ms() - bank.last_ms < 100)
            usleep(10000);
        std::vector<char> buf(burst.size);
        for (int i = 0; i < burst.count; i++) {
            fill(buf.data(), burst.size, static_cast<uint32_t>(i));
            send(buf.data(), burst.size);
        }
        const int64_t sent_ms = monotonic_ms();
        // Over when nothing has arrived for 300 ms (at most 60 s).
        while (monotonic_ms() - std::max(bank.last_ms.load(), sent_ms) < 300 &&
               monotonic_ms() - sent_ms < 60000)
            usleep(10000);
        ratio = bank.faulty > 0
                    ? -1
                    : static_cast<double>(bank.delivered) / static_cast<double>(burst.count);
        if (bank.faulty > 0)
            fprintf(stderr, "burst: %s delivered %ld faulty datagrams\n", relay.name.c_str(),
                    bank.faulty.load());
    } else {
        fprintf(stderr, "burst: %s never relayed\n", relay.name.c_str());
    }
    bank.stop = true;
    drain.join();
    close(atm);
    close(bank.fd);
    return ratio;
}

}  // namespace

int main(int argc, char** argv)
{
    int runs = 5;
    std::vector<std::string> programs;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc)
            runs = static_cast<int>(strtol(argv[++i], nullptr, 10));
        else
            programs.push_back(a);
    }
    if (programs.size() != 2 || runs < 1) {
        fprintf(stderr, "usage: burst [--runs R] ROUTER REFERENCE\n");
        return 2;
    }
    pin_to_cpu(0, SENDER_CPU);
    if (!netns_enter_private())
        fprintf(stderr, "burst: on the host's loopback; ports 32000-32002 must be free\n");

    const std::vector<RelayUnderTest> relays = relays_under_test(programs[0], programs[1]);

    char dir_template[] = "/tmp/burst.XXXXXX";
    if (mkdtemp(dir_template) == nullptr) {
        perror("burst: mkdtemp");
        return 1;
    }
    const std::string dir = dir_template;
    printf("bursts from the ATM at full speed; delivered / sent, median (min-max) of %d runs\n",
           runs);
    const bool two_cpus = sysconf(_SC_NPROCESSORS_ONLN) > 1;
    for (const size_t relay_cpu : {size_t{1}, SENDER_CPU}) {
        if (relay_cpu != SENDER_CPU && !two_cpus)
            continue;
        printf("\n%s\n  %-16s",
               relay_cpu != SENDER_CPU ? "relay on a CPU of its own"
                                       : "relay sharing the sender's CPU",
               "burst");
        for (const RelayUnderTest& r : relays)
            printf(" %22s", r.name.c_str());
        printf("\n");
        for (const Burst burst :
             {Burst{5000, 100}, Burst{5000, 1000}, Burst{20000, 100}, Burst{20000, 1000}}) {
            std::vector<std::vector<double>> ratios(relays.size());
            for (int run = 0; run < runs; run++)
                for (size_t k = 0; k < relays.size(); k++)
                    ratios[k].push_back(measure(relays[k], burst, relay_cpu, dir));
            char label[64];
            snprintf(label, sizeof label, "%d x %zu B", burst.count, burst.size);
            printf("  %-16s", label);
            for (std::vector<double>& v : ratios) {
                std::sort(v.begin(), v.end());
                char cell[64];
                snprintf(cell, sizeof cell, "%.3f (%.3f-%.3f)", v[v.size() / 2], v.front(),
                         v.back());
                printf(" %22s", cell);
            }
            printf("\n");
            fflush(stdout);
        }
    }
    if (router_binds_its_own)
        printf("\n(the router bound its own socket: its queue is capped by net.core.rmem_max, "
               "%ld here; run as root for the figures under router.socket)\n",
               rmem_max());
    for (const RelayUnderTest& relay : relays)
        unlink((dir + "/" + relay.name + ".out").c_str());
    rmdir(dir.c_str());
    return 0;
}
