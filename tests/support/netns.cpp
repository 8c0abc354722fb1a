#include "tests/support/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "adversary/netns.h"

namespace {

bool in_private_netns = false;

}  // namespace

bool netns_enter_private(void)
{
    if (!netns_unshare(false)) {
        fprintf(stderr, "notice: no private network namespace (%s); using the host's\n",
                strerror(errno));
        return false;
    }
    if (!netns_loopback_up()) {
        fprintf(stderr, "notice: cannot bring loopback up in the private namespace (%s)\n",
                strerror(errno));
        return false;
    }
    in_private_netns = true;
    return true;
}

bool netns_is_private(void)
{
    return in_private_netns;
}

namespace {

// Runs `f` on a thread of its own that has joined namespace `ns` (a network
// namespace is a property of each thread); sockets made there stay in it.
template <typename F> bool in_netns(int ns, F f)
{
    bool ok = false;
    std::thread t([&] {
        if (setns(ns, CLONE_NEWNET) == 0)
            ok = f();
    });
    t.join();
    return ok;
}

std::string ns_path(const RemoteHost& h)
{
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(h.ns.fd);
}

}  // namespace

bool remote_host_create(RemoteHost* h, const char* here, const char* there)
{
    std::thread t([&] {
        if (unshare(CLONE_NEWNET) == 0)
            h->ns = Fd(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    });
    t.join();
    if (h->ns < 0) {
        fprintf(stderr, "no namespace for another host: %s\n", strerror(errno));
        return false;
    }
    const std::string path = ns_path(*h);
    return run_command({"ip", "link", "add", "atmr-here", "type", "veth", "peer", "name",
                        "atmr-there", "netns", path}) &&
           run_command({"ip", "addr", "add", std::string(here) + "/24", "dev", "atmr-here"}) &&
           run_command({"ip", "link", "set", "atmr-here", "up"}) &&
           remote_host_run(
               *h, {"ip", "addr", "add", std::string(there) + "/24", "dev", "atmr-there"}) &&
           remote_host_run(*h, {"ip", "link", "set", "atmr-there", "up"}) &&
           remote_host_run(*h, {"ip", "link", "set", "lo", "up"});
}

bool remote_host_run(const RemoteHost& h, const std::vector<std::string>& argv)
{
    std::vector<std::string> in_ns{"nsenter", "--net=" + ns_path(h)};
    in_ns.insert(in_ns.end(), argv.begin(), argv.end());
    return run_command(in_ns);
}

Fd remote_host_udp_bind(const RemoteHost& h, const char* ip, uint16_t port)
{
    Fd fd;
    in_netns(h.ns, [&] {
        fd = udp_bind(ip, port);
        return fd >= 0;
    });
    return fd;
}

bool remote_host_send_forged(const RemoteHost& h, const char* src, uint16_t src_port,
                             const char* dst, uint16_t dst_port, const char* via,
                             const std::string& payload)
{
    return in_netns(h.ns, [&] {
        const Fd fd(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));  // IP_HDRINCL
        if (fd < 0)
            return false;
        iphdr ip{};
        ip.version = 4;
        ip.ihl = sizeof ip / 4;
        ip.ttl = 64;
        ip.protocol = IPPROTO_UDP;
        ip.tot_len = htons(static_cast<uint16_t>(sizeof ip + sizeof(udphdr) + payload.size()));
        inet_pton(AF_INET, src, &ip.saddr);
        inet_pton(AF_INET, dst, &ip.daddr);
        // The kernel fills in the IP checksum and the packet's id.
        udphdr udp{};
        udp.source = htons(src_port);
        udp.dest = htons(dst_port);
        udp.len = htons(static_cast<uint16_t>(sizeof udp + payload.size()));
        std::string packet(reinterpret_cast<const char*>(&ip), sizeof ip);
        packet.append(reinterpret_cast<const char*>(&udp), sizeof udp);
        packet += payload;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        inet_pton(AF_INET, via, &to.sin_addr);
        return sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                      sizeof to) == static_cast<ssize_t>(packet.size());
    });
}
