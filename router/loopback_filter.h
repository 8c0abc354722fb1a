// A socket filter that lets a datagram through only when it arrived on the
// loopback device, so that only programs on this host can reach the socket.
//
// Every unicast datagram one local program sends to another loops through
// the loopback device, whichever of the host's addresses it comes from or
// goes to (the kernel routes a local destination through it). A broadcast or
// multicast copy looped back to this host keeps the device it went out on,
// and so is dropped unless that is the loopback device. A datagram from
// another host arrives on its own device, whatever source address it forges
// and whatever net.ipv4.conf.*.accept_local or route_localnet allow. The
// filter runs in the kernel before the datagram is queued: what it drops is
// never seen by the program, and no one is told.
#ifndef ROUTER_LOOPBACK_FILTER_H
#define ROUTER_LOOPBACK_FILTER_H

// The loopback device's index: the kernel gives it 1 in every network
// namespace (LOOPBACK_IFINDEX, since Linux 3.7), and no other device can
// have it there.
constexpr int LOOPBACK_IFINDEX = 1;

// Two versions of the same filter, which differ only so that a socket can
// tell which one it carries: `fresh` while datagrams queued before it may
// still wait in the socket, `settled` once those are gone.
enum class LoopbackFilter { fresh, settled };

// Attaches the filter to socket `fd`, in place of any other. It is not
// locked (SO_LOCK_FILTER): only a holder of the socket could change it, and a
// holder can read the socket's datagrams anyway; unlocked, the next router
// started on a socket that outlives this one can put its own in place. Returns 0, or
// -1 with errno set (EPERM when another filter is locked on the socket).
int loopback_filter_attach(int fd, LoopbackFilter which);

// True when socket `fd` carries that version of the filter.
bool loopback_filter_attached(int fd, LoopbackFilter which);

#endif
