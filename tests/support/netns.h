// Private network namespaces for tests that bind the router's fixed ports,
// and a second host on a network of its own for tests of who may send.
#ifndef TESTS_SUPPORT_NETNS_H
#define TESTS_SUPPORT_NETNS_H

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/harness.h"

// Moves the calling process, while it is still single-threaded, into a new
// network namespace of its own (inside a new user namespace when it is not
// root) and brings its loopback interface up. Returns false, with a notice on
// standard error, when the machine does not allow it; the process then stays
// in the host's namespace.
bool netns_enter_private(void);

// True once netns_enter_private has succeeded: the process may then change
// its network without touching the host's.
bool netns_is_private(void);

// Another host: a network namespace of its own, joined to the caller's by a
// veth pair, "atmr-here" on this side and "atmr-there" on the other, with
// `here`/24 and `there`/24 (addresses of 192.0.2.0/24, which no real network
// uses). Its namespace goes with the owner; the pair goes with it.
struct RemoteHost {
    Fd ns;
};

// False, with the reason on standard error, when the namespace or the link
// cannot be made (the `ip` and `nsenter` tools are used).
bool remote_host_create(RemoteHost* h, const char* here, const char* there);

// Runs a command in the other host's namespace; true when it exits 0.
bool remote_host_run(const RemoteHost& h, const std::vector<std::string>& argv);

// A UDP socket of the other host, bound to ip:port there, or -1.
Fd remote_host_udp_bind(const RemoteHost& h, const char* ip, uint16_t port);

// Sends from the other host, through a raw socket (IP_HDRINCL), one UDP
// datagram whose IP header says it comes from `src`:`src_port` and goes to
// `dst`:`dst_port`, whatever addresses these are; the packet goes out by the
// route to `via`. UDP checksum 0 (none). False when the raw socket is not
// allowed or the send fails.
bool remote_host_send_forged(const RemoteHost& h, const char* src, uint16_t src_port,
                             const char* dst, uint16_t dst_port, const char* via,
                             const std::string& payload);

#endif
