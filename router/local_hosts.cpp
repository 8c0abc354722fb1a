#include "router/local_hosts.h"

#include <ifaddrs.h>
#include <time.h>

#include <cstdlib>

namespace {

// The coarse clock is read in user space (vDSO): no system call.
long now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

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

// Takes the snapshot again. On failure the previous one stays; either way the
// next attempt comes only after the refresh interval.
void refresh(LocalHosts* lh)
{
    lh->taken_ms = now_ms();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return;
    lh->count = 0;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET)
            continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if (!append(lh, in->sin_addr.s_addr))
            break;  // out of memory: a shorter list refuses more, never less
    }
    freeifaddrs(list);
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
    if (now_ms() - lh->taken_ms >= LOCAL_HOSTS_REFRESH_MS)
        refresh(lh);
    for (uint32_t i = 0; i < lh->count; i++)
        if (lh->addrs[i] == addr.s_addr)
            return true;
    return false;
}
