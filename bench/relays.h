// What the relay benchmarks (relay_load, burst) share: the relays they
// measure, the sockets and processes around them, and CPU placement.
#ifndef BENCH_RELAYS_H
#define BENCH_RELAYS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/harness.h"

// A relay under test: its name in the tables, and how to start it.
struct RelayUnderTest {
    std::string name;
    std::vector<std::string> argv;
};

// The router, the bare reference loop and, where installed, socat (saying so
// on standard output when it is not); with an adversary, also the adversary
// without impairments ("adversary") and with a delay of 1 ms plus or minus
// 0.5 ms on every datagram ("adv-delay"), which takes each through its timer
// queue.
std::vector<RelayUnderTest> relays_under_test(const std::string& router,
                                              const std::string& reference,
                                              const std::string& adversary = "");

// A UDP socket of `type_flags` (SOCK_NONBLOCK, say) bound to 127.0.0.1:port,
// with a receive queue of `queue_bytes` when that is above 0. Exits the
// benchmark when the port cannot be bound.
int relay_bench_bind(uint16_t port, int type_flags, int queue_bytes);

// Starts a relay pinned to `cpu`, its standard output to `out_path`. With a
// socket in `pass_fd`, the relay (the router) is started as the service
// manager starts it under router.socket: on that socket, as descriptor 3.
// Null when it cannot be started.
ProcPtr spawn_relay(const RelayUnderTest& relay, const std::string& out_path, size_t cpu,
                    int pass_fd = -1);

// A UDP socket bound to ROUTER_PORT on every address with a receive queue of
// `bytes` forced past net.core.rmem_max, as router.socket has it; -1 when
// this process may not force it (it needs CAP_NET_ADMIN).
int forced_router_socket(int bytes);

#endif
