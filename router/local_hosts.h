// Which IPv4 addresses belong to this host: the ATM and the bank run beside
// the router, so a datagram is theirs only when it comes from one of them.
//
// Every address of 127.0.0.0/8 is local. The addresses of the host's
// interfaces are kept in a snapshot that is taken again when a lookup finds
// it older than LOCAL_HOSTS_REFRESH_MS, so a lookup makes no system call in
// steady state and a change of the host's addresses takes effect within that
// time. (The kernel itself drops a datagram that arrives from another host
// with one of this host's addresses, or a loopback one, as its source.)
#ifndef ROUTER_LOCAL_HOSTS_H
#define ROUTER_LOCAL_HOSTS_H

#include <netinet/in.h>

#include <cstdint>

constexpr long LOCAL_HOSTS_REFRESH_MS = 2000;

struct LocalHosts {
    in_addr_t* addrs;  // the interfaces' addresses, network byte order
    uint32_t count;
    uint32_t capacity;
    long taken_ms;  // when the snapshot was taken, on the monotonic clock
};

// Returns a new record holding a first snapshot, or null when it cannot be
// allocated. A snapshot that cannot be taken (no socket, say) leaves the
// record knowing only the loopback block until a later attempt succeeds.
LocalHosts* local_hosts_create(void);

// Releases the record. A null record does nothing.
void local_hosts_free(LocalHosts* lh);

// True when `addr` is one of this host's addresses.
bool local_hosts_has(LocalHosts* lh, in_addr addr);

#endif
