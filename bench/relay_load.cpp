// Closed-loop load through a relay on loopback, in a private network
// namespace: a stand-in ATM on port 32002 keeps a fixed number of datagrams in
// flight to port 32000; a stand-in bank on port 32001 echoes each one back to
// its sender, so every round trip is two relayed datagrams.
//
//   relay_load [--seconds S] [--runs R] [--inflight N] ROUTER REFERENCE [ADVERSARY]
//
// For each payload size (20 and 1000 bytes) and each of R runs it measures,
// in turn, the router (its trace going to a file), the bare reference relay,
// where installed socat, and with ADVERSARY the adversary without
// impairments and with a delay (its lines going to a file too): round trips per second, median and
// 99th-percentile round-trip time, and the relay's CPU time per relayed
// datagram from /proc/<pid>/schedstat. The ratios are medians of the per-run
// ratios, so that both sides of a ratio saw the same machine.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/relays.h"
#include "tests/support/netns.h"

namespace {

struct Result {
    double rts_per_sec = 0;
    double p50_us = 0;
    double p99_us = 0;
    double cpu_ns_per_datagram = 0;
    long lost = 0;
};

int64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000L + ts.tv_nsec;
}

int64_t cpu_ns(pid_t pid)
{
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/schedstat").c_str(), "r");
    if (f == nullptr)
        return -1;
    // The first field is the time spent on a CPU, in nanoseconds.
    char line[128] = {};
    const bool ok = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    return ok ? strtoll(line, nullptr, 10) : -1;
}

// The relay runs on its own CPU, the load on another, so that neither
// migrates or waits behind the other.
constexpr size_t LOAD_CPU = 0;
constexpr size_t RELAY_CPU = 1;

struct Load {
    int atm;
    int bank;
    sockaddr_in relay;
    size_t size;
    uint64_t next_seq = 0;
    std::vector<int64_t> rtts;
    long completed = 0;

    void send_one()
    {
        char buf[1000] = {};
        const uint64_t seq = next_seq++;
        const int64_t t = now_ns();
        memcpy(buf, &seq, sizeof seq);
        memcpy(buf + 8, &t, sizeof t);
        sendto(atm, buf, size, 0, reinterpret_cast<const sockaddr*>(&relay), sizeof relay);
    }

    // Echoes what the bank has and collects what the ATM has; returns the
    // number of round trips completed.
    long pump(bool record)
    {
        char buf[2048];
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(bank, buf, sizeof buf, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0)
                break;
            sendto(bank, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
        long done = 0;
        for (;;) {
            const ssize_t n = recv(atm, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0)
                break;
            if (n >= 16 && record) {
                int64_t t = 0;
                memcpy(&t, buf + 8, sizeof t);
                rtts.push_back(now_ns() - t);
            }
            done++;
            send_one();
        }
        return done;
    }
};

double percentile(std::vector<int64_t>& v, double p)
{
    if (v.empty())
        return 0;
    const auto k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return static_cast<double>(v[k]) / 1000.0;
}

Result measure(const RelayUnderTest& relay, size_t size, double seconds, int inflight,
               const std::string& dir)
{
    const int atm = relay_bench_bind(32002, SOCK_NONBLOCK, 0);
    const int bank = relay_bench_bind(32001, SOCK_NONBLOCK, 0);
    const ProcPtr proc = spawn_relay(relay, dir + "/" + relay.name + ".out", RELAY_CPU);
    if (proc == nullptr) {
        perror("relay_load: cannot start the relay");
        exit(1);
    }
    const pid_t pid = proc->pid;
    Load load{atm, bank, {}, size, 0, {}, 0};
    load.relay.sin_family = AF_INET;
    load.relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    load.relay.sin_port = htons(32000);

    // Ready once a probe makes the round (at most 5 s).
    const int64_t give_up = now_ns() + 5000000000;
    bool ready = false;
    while (!ready && now_ns() < give_up) {
        load.send_one();
        pollfd p{atm, POLLIN, 0};
        for (int i = 0; i < 20 && !ready; i++) {
            poll(&p, 1, 5);
            ready = load.pump(false) > 0;
        }
    }
    Result r;
    if (!ready) {
        fprintf(stderr, "relay_load: %s never relayed\n", relay.name.c_str());
        close(atm);
        close(bank);
        return r;
    }
    for (int i = 1; i < inflight; i++)
        load.send_one();

    auto run_for = [&](double secs, bool record) {
        const int64_t end = now_ns() + static_cast<int64_t>(secs * 1e9);
        int64_t last_progress = now_ns();
        long done = 0;
        pollfd fds[2] = {{atm, POLLIN, 0}, {bank, POLLIN, 0}};
        while (now_ns() < end) {
            poll(fds, 2, 10);
            const long d = load.pump(record);
            done += d;
            if (d > 0) {
                last_progress = now_ns();
            } else if (now_ns() - last_progress > 100000000) {
                // Lost datagrams: put the window back to its size.
                for (int i = 0; i < inflight; i++)
                    load.send_one();
                r.lost += inflight;
                last_progress = now_ns();
            }
        }
        return done;
    };
    run_for(0.2, false);  // warm-up
    const int64_t cpu0 = cpu_ns(pid);
    const int64_t t0 = now_ns();
    const long done = run_for(seconds, true);
    const int64_t cpu1 = cpu_ns(pid);
    const int64_t t1 = now_ns();
    close(atm);
    close(bank);

    r.rts_per_sec = static_cast<double>(done) / (static_cast<double>(t1 - t0) / 1e9);
    r.p50_us = percentile(load.rtts, 0.50);
    r.p99_us = percentile(load.rtts, 0.99);
    r.cpu_ns_per_datagram = static_cast<double>(cpu1 - cpu0) / (2.0 * static_cast<double>(done));
    return r;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = 2;
    int runs = 5;
    int inflight = 32;
    std::vector<std::string> programs;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc)
            seconds = strtod(argv[++i], nullptr);
        else if (a == "--runs" && i + 1 < argc)
            runs = static_cast<int>(strtol(argv[++i], nullptr, 10));
        else if (a == "--inflight" && i + 1 < argc)
            inflight = static_cast<int>(strtol(argv[++i], nullptr, 10));
        else
            programs.push_back(a);
    }
    if (programs.size() < 2 || programs.size() > 3 || seconds <= 0 || runs < 1 || inflight < 1) {
        fprintf(stderr, "usage: relay_load [--seconds S] [--runs R] [--inflight N] ROUTER "
                        "REFERENCE [ADVERSARY]\n");
        return 2;
    }
    pin_to_cpu(0, LOAD_CPU);
    if (!netns_enter_private())
        fprintf(stderr, "relay_load: on the host's loopback; ports 32000-32002 must be free\n");

    const std::vector<RelayUnderTest> relays =
        relays_under_test(programs[0], programs[1], programs.size() > 2 ? programs[2] : "");

    // The trace goes to a file in memory where there is such a file system,
    // so that the disk's writeback does not add its noise to the figures.
    std::string dir;
    char shm_template[] = "/dev/shm/relay_load.XXXXXX";
    if (mkdtemp(shm_template) != nullptr) {
        dir = shm_template;
    } else {
        char tmp_template[] = "/tmp/relay_load.XXXXXX";
        if (mkdtemp(tmp_template) == nullptr) {
            perror("relay_load: mkdtemp");
            return 1;
        }
        dir = tmp_template;
    }
    printf("closed loop, %d datagrams in flight, %d runs of %.1f s per relay and size; "
           "router trace to a file\n",
           inflight, runs, seconds);
    for (const size_t size : {size_t{20}, size_t{1000}}) {
        std::vector<std::vector<Result>> results(relays.size());
        for (int run = 0; run < runs; run++)
            for (size_t k = 0; k < relays.size(); k++)
                results[k].push_back(measure(relays[k], size, seconds, inflight, dir));
        printf("\n%zu-byte payloads\n", size);
        printf("  %-10s %14s %10s %10s %16s %8s\n", "relay", "round trips/s", "p50 us", "p99 us",
               "CPU ns/datagram", "lost");
        for (size_t k = 0; k < relays.size(); k++) {
            std::vector<double> rts, p50, p99, cpu;
            rts.reserve(results[k].size());
            p50.reserve(results[k].size());
            p99.reserve(results[k].size());
            cpu.reserve(results[k].size());
            long lost = 0;
            for (const Result& r : results[k]) {
                rts.push_back(r.rts_per_sec);
                p50.push_back(r.p50_us);
                p99.push_back(r.p99_us);
                cpu.push_back(r.cpu_ns_per_datagram);
                lost += r.lost;
            }
            printf("  %-10s %14.0f %10.1f %10.1f %16.0f %8ld\n", relays[k].name.c_str(),
                   median(rts), median(p50), median(p99), median(cpu), lost);
        }
        for (size_t k = 1; k < relays.size(); k++) {
            // The router against the references; the adversaries against the router.
            const bool against_router = relays[k].name.rfind("adv", 0) == 0;
            std::vector<double> ratio;
            ratio.reserve(static_cast<size_t>(runs));
            for (int run = 0; run < runs; run++) {
                const double router_cpu = results[0][static_cast<size_t>(run)].cpu_ns_per_datagram;
                const double other_cpu = results[k][static_cast<size_t>(run)].cpu_ns_per_datagram;
                ratio.push_back(against_router ? other_cpu / router_cpu : router_cpu / other_cpu);
            }
            if (against_router)
                printf("  ratio %s/router CPU per datagram: %.3f\n", relays[k].name.c_str(),
                       median(ratio));
            else
                printf("  ratio router/%s CPU per datagram: %.3f\n", relays[k].name.c_str(),
                       median(ratio));
        }
    }
    for (const RelayUnderTest& relay : relays)
        unlink((dir + "/" + relay.name + ".out").c_str());
    rmdir(dir.c_str());
    return 0;
}
