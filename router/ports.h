// The fixed figures of the ATM-bank setup, shared by the router, the
// adversary and the stand-in peers: the UDP ports in host byte order, who a
// datagram is from, the largest payload relayed and the receive queue asked
// for. Each source that includes this gets its own file-local copy.
#ifndef ROUTER_PORTS_H
#define ROUTER_PORTS_H

#include <cstddef>
#include <cstdint>

constexpr uint16_t ROUTER_PORT = 32000;  // the router receives here; both peers send here
constexpr uint16_t BANK_PORT = 32001;    // the bank's own port
constexpr uint16_t ATM_PORT = 32002;     // the ATM's own port

// Who sent a datagram that reached the relay: the source port alone tells,
// since only this host's datagrams reach it (router/loopback_filter.h).
enum class Sender { stranger, atm, bank };

constexpr Sender sender_of(uint16_t source_port)
{
    return source_port == ATM_PORT    ? Sender::atm
           : source_port == BANK_PORT ? Sender::bank
                                      : Sender::stranger;
}

// The relay's buffer: a longer datagram goes on as its first MESG_SIZE bytes.
constexpr size_t MESG_SIZE = 1000;

// The receive queue the router asks for, and the stand-in peers with it.
// Datagrams that arrive while the router is busy relaying wait there; what
// does not fit is dropped by the kernel. The default queue (about 200 KB)
// overflows in a burst of a few thousand small datagrams. The kernel caps a
// request at net.core.rmem_max unless a privileged process forces it (as
// systemd does for router.socket), and reports what it grants doubled, the
// second half being its bookkeeping allowance.
constexpr int RECEIVE_QUEUE_BYTES = 4 << 20;

#endif
