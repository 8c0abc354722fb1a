#include "router/local_hosts.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "router/clock.h"

namespace {

bool is_loopback(in_addr addr)
{
    return (ntohl(addr.s_addr) >> 24) == 127;
}

bool append(LocalHosts* lh, in_addr_t a)
{
    for (uint32_t i = 0; i < lh->count; i++)
        if (lh->addrs[i] == a)
            return true;
    if (lh->count == lh->capacity) {
        const uint32_t cap = lh->capacity == 0 ? 8 : lh->capacity * 2;
        auto* grown = static_cast<in_addr_t*>(realloc(lh->addrs, cap * sizeof(in_addr_t)));
        if (grown == nullptr)
            return false;
        lh->addrs = grown;
        lh->capacity = cap;
    }
    lh->addrs[lh->count++] = a;
    return true;
}

// Takes the snapshot again, from the kernel's list of IPv4 interface
// addresses (SIOCGIFCONF on an IPv4 socket: nothing beyond IPv4 is needed,
// so the service may forbid every other address family). On failure the
// previous snapshot stays; either way the next attempt comes only after the
// refresh interval.
void refresh(LocalHosts* lh)
{
    lh->taken_ms = monotonic_ms();
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    ifconf ifc{};
    // A null buffer asks for the size the whole list needs.
    if (ioctl(fd, SIOCGIFCONF, &ifc) == 0 && ifc.ifc_len > 0) {
        const auto len = static_cast<size_t>(ifc.ifc_len);
        auto* reqs = static_cast<ifreq*>(malloc(len));
        ifc.ifc_req = reqs;
        if (reqs != nullptr && ioctl(fd, SIOCGIFCONF, &ifc) == 0) {
            lh->count = 0;
            const size_t n = static_cast<size_t>(ifc.ifc_len) / sizeof(ifreq);
            for (size_t i = 0; i < n; i++) {
                const sockaddr* sa = &reqs[i].ifr_addr;
                if (sa->sa_family != AF_INET)
                    continue;
                const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
                if (!append(lh, in->sin_addr.s_addr))
                    break;  // out of memory: a shorter list refuses more, never less
            }
        }
        free(reqs);
    }
    close(fd);
}

}  // namespace

LocalHosts* local_hosts_create(void)
{
    auto* lh = static_cast<LocalHosts*>(calloc(1, sizeof(LocalHosts)));
    if (lh != nullptr)
        refresh(lh);
    return lh;
}

void local_hosts_free(LocalHosts* lh)
{
    if (lh == nullptr)
        return;
    free(lh->addrs);
    free(lh);
}

bool local_hosts_has(LocalHosts* lh, in_addr addr)
{
    if (is_loopback(addr))
        return true;
    if (monotonic_ms() - lh->taken_ms >= LOCAL_HOSTS_REFRESH_MS)
        refresh(lh);
    for (uint32_t i = 0; i < lh->count; i++)
        if (lh->addrs[i] == addr.s_addr)
            return true;
    return false;
}
