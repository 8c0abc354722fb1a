// How close the adversary's delays come to what is asked: for each delay, a
// stand-in ATM sends one datagram at a time through the adversary to a
// stand-in bank, in a private network namespace, and the time from send to
// arrival is compared with the delay. The same path without a delay gives
// the relay's own latency, which is reported beside it. The adversary runs
// on one CPU, this program on the other; both sleep while they wait, so a
// long delay also carries the time that each takes to wake up.
//
//   adversary_delay [--count N] ADVERSARY
//
// Prints, per delay, the median and the 99th percentile of (arrival - send -
// delay) in microseconds, the least, and how many arrived early (the
// adversary promises none). Timing is never asserted: this is a figure.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/netns.h"

namespace {

int64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000L + ts.tv_nsec;
}

// One delay: the excess over it of each datagram's trip, in nanoseconds;
// empty when the adversary could not be started or a datagram was lost.
std::vector<int64_t> trips(const std::string& adversary, const char* delay, int64_t delay_ns,
                           int count)
{
    std::vector<std::string> argv{adversary, "--seed", "1"};
    if (delay_ns > 0) {
        argv.emplace_back("delay");
        argv.emplace_back(delay);
    }
    const ProcPtr p = proc_start(argv, Out::discard);
    const Fd atm = udp_bind("127.0.0.1", 32002);
    const Fd bank = udp_bind("127.0.0.1", 32001);
    std::vector<int64_t> excess;
    if (p == nullptr || atm < 0 || bank < 0 ||
        !proc_wait_for(p, [](const std::string&, const std::string& err) {
            return err.find("adversary: seed ") != std::string::npos;
        }))
        return excess;
    pin_to_cpu(p->pid, 1);
    for (int i = 0; i < count; i++) {
        const int64_t sent = now_ns();
        udp_send(atm, "tick");
        pollfd pfd{bank, POLLIN, 0};
        if (poll(&pfd, 1, 5000) != 1)
            return {};
        const int64_t arrived = now_ns();
        char buf[64];
        (void)recv(bank, buf, sizeof buf, 0);
        excess.push_back(arrived - sent - delay_ns);
    }
    kill(p->pid, SIGTERM);
    proc_wait_exit(p);
    return excess;
}

double at(std::vector<int64_t>& v, double q)
{
    const auto k = static_cast<size_t>(q * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return static_cast<double>(v[k]) / 1000.0;
}

}  // namespace

int main(int argc, char** argv)
{
    int count = 500;
    int arg = 1;
    if (arg + 1 < argc && strcmp(argv[arg], "--count") == 0) {
        count = static_cast<int>(strtol(argv[arg + 1], nullptr, 10));
        arg += 2;
    }
    if (arg + 1 != argc || count < 1) {
        fprintf(stderr, "usage: adversary_delay [--count N] ADVERSARY\n");
        return 2;
    }
    pin_to_cpu(0, 0);
    if (!netns_enter_private())
        return 1;
    struct Delay {
        const char* word;
        int64_t ns;
    };
    printf("%-8s %10s %10s %10s %6s   (microseconds beyond the delay, %d datagrams)\n", "delay",
           "median", "p99", "least", "early", count);
    for (const Delay d : {Delay{"none", 0}, Delay{"250us", 250000}, Delay{"1ms", 1000000},
                          Delay{"20ms", 20000000}}) {
        std::vector<int64_t> v = trips(argv[arg], d.word, d.ns, count);
        if (v.empty()) {
            fprintf(stderr, "adversary_delay: the run with delay %s failed\n", d.word);
            return 1;
        }
        const long early = std::count_if(v.begin(), v.end(), [](int64_t x) { return x < 0; });
        const double least = static_cast<double>(*std::min_element(v.begin(), v.end())) / 1000.0;
        printf("%-8s %10.1f %10.1f %10.1f %6ld\n", d.word, at(v, 0.5), at(v, 0.99), least, early);
    }
    return 0;
}
