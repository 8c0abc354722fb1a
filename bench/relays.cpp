#include "bench/relays.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

std::vector<RelayUnderTest> relays_under_test(const std::string& router,
                                              const std::string& reference,
                                              const std::string& adversary)
{
    // The router must stay first, because relay_load takes entry 0 as the router when it computes
    // its ratios.
    std::vector<RelayUnderTest> relays = {{"router", {router}}, {"reference", {reference}}};
    if (!find_program("socat").empty())
        relays.push_back(
            {"socat",
             {"socat", "-b", "2048", "UDP4-LISTEN:32000,bind=127.0.0.1", "UDP4:127.0.0.1:32001"}});
    else
        printf("socat is not installed: no socat figures\n");
    if (!adversary.empty()) {
        relays.push_back({"adversary", {adversary, "--seed", "1"}});
        // The "adv" prefix makes relay_load compare this entry against the router instead of the
        // reverse.
        relays.push_back({"adv-delay", {adversary, "--seed", "1", "delay", "1ms", "500us"}});
    }
    return relays;
}

int relay_bench_bind(uint16_t port, int type_flags, int queue_bytes)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | type_flags, 0);
    // SO_RCVBUFFORCE needs CAP_NET_ADMIN; when it is refused, SO_RCVBUF still applies, but the
    // kernel caps it at net.core.rmem_max. A queue_bytes of 0 keeps the default.
    if (fd >= 0 && queue_bytes > 0 &&
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &queue_bytes, sizeof queue_bytes) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &queue_bytes, sizeof queue_bytes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // Any socket or bind failure ends the whole benchmark.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        perror("bench: bind");
        exit(1);
    }
    return fd;
}

ProcPtr spawn_relay(const RelayUnderTest& relay, const std::string& out_path, size_t cpu,
                    int pass_fd)
{
    std::vector<std::string> argv = relay.argv;
    // The shell's $$ becomes the relay's pid through exec, and $0 is the relay's program, so
    // LISTEN_PID matches it.
    if (pass_fd >= 0)  // the service manager's variables name the relay itself
        argv.insert(argv.begin(), {"/bin/sh", "-c", "LISTEN_PID=$$ LISTEN_FDS=1 exec \"$0\""});
    ProcPtr p = proc_start(argv, Out::file, "", {out_path, pass_fd});
    if (p != nullptr)
        pin_to_cpu(p->pid, cpu);
    return p;
}

int forced_router_socket(int bytes)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(32000);
    // On any failure -1 is returned and the descriptor is closed, so the router then binds its own
    // socket.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}
