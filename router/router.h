// The router's UDP socket and the three fixed endpoints of the ATM-bank setup.
// The router receives on ROUTER_PORT of every local IPv4 address and sends to
// the ATM's and the bank's ports of the local host; payloads are opaque bytes.
//
// Ownership: the record owns its socket; router_free closes it.
#ifndef ROUTER_ROUTER_H
#define ROUTER_ROUTER_H

#include <netinet/in.h>

struct Router {
    int sockfd;               // one IPv4 datagram socket, bound to router_addr
    sockaddr_in router_addr;  // 0.0.0.0, ROUTER_PORT
    sockaddr_in atm_addr;     // 0.0.0.0, ATM_PORT: the local host as a destination
    sockaddr_in bank_addr;    // 0.0.0.0, BANK_PORT
};

static_assert(sizeof(sockaddr_in) == 16, "an IPv4 socket address is 16 bytes");

// What a datagram from neither the ATM nor the bank puts on standard error:
// exactly these 47 bytes, its own newline included.
constexpr char ROUTER_DROP_NOTICE[] = "> I don't know who this came from: dropping it\n";
static_assert(sizeof ROUTER_DROP_NOTICE - 1 == 47);

// The relay's socket, as the router, the adversary and hunt all make it:
// UDP on ROUTER_PORT of every local IPv4 address, with the loopback filter
// attached before the bind (router/loopback_filter.h, its settled version),
// so that not one datagram is ever queued unfiltered, and asking for a
// RECEIVE_QUEUE_BYTES receive queue. No SO_REUSEADDR or SO_REUSEPORT: a
// second relay fails to bind rather than share or take over the port. A
// router given this socket (LISTEN_FDS) keeps what is queued in it, even
// what a peer sent before the router started. Close-on-exec. Returns the
// descriptor, or -1 with errno set and `*failed` naming the step that failed
// ("create", "filter" or "bind"). Prints nothing.
int router_socket_open(const char** failed);

// Returns a new router with its socket on ROUTER_PORT, filtered so that only
// datagrams that arrive on the loopback device, from programs on this host,
// are ever queued (router/loopback_filter.h).
//
// A socket that the service manager passes (LISTEN_PID naming this process
// and LISTEN_FDS=1, as router.socket does) is taken with the receive queue
// the manager gave it, once made fit: SO_REUSEADDR cleared, so that no other
// socket can bind the port beside it, made blocking, and IP_RECVERR and
// UDP_GRO cleared, so that a receive gives one datagram, never a send error
// or several datagrams merged. Datagrams that were
// queued in it before any router filtered it are dropped, with one line on
// standard error giving their number. It must be one IPv4 UDP socket on
// ROUTER_PORT, without SO_REUSEPORT, unconnected, bound to no device but
// loopback, and with its read side open.
// LISTEN_FDS=0, or variables naming another process, pass nothing.
//
// Otherwise the router creates and binds its own, asking for a 4 MiB receive
// queue to absorb bursts; when the system grants less, one line on standard
// error says so and how to raise the cap.
// When the socket cannot be created or bound (another process holding the
// port, say), or a passed one is unfit or the variables are malformed, prints
// one line on standard error naming what failed and why, and returns null.
// When the record itself cannot be allocated, reports "Could not malloc
// Router" and ends the process with status 1.
Router* router_create(void);

// Closes the socket and releases the record. A null router does nothing.
void router_free(Router* r);

// Prints the trace line "data in router <text> has length <capacity>", where
// <text> is what `buffer` still holds from earlier datagrams, up to its first
// NUL byte and never beyond `capacity` bytes, with the backslash and every
// byte that is not printable ASCII escaped (\\, \n, \t, \xHH), so that a
// datagram can neither forge a trace line nor send a terminal control
// sequence to whoever reads the trace; then blocks until one datagram
// arrives and places at most `capacity` bytes of it in `buffer`, without
// adding a NUL. The sender's address goes to `from` unless it is null.
// Returns the number of bytes placed, or -1 with errno set when the receive
// fails. An interrupted receive is retried, and a socket that another holder
// made non-blocking is waited on, neither reported. A receive that returns
// without a sender address is no datagram: -1 with errno ESHUTDOWN, which
// means that the socket's read side was shut down, by whichever process holds
// it, and no datagram will ever arrive again.
int router_recv(Router* r, char* buffer, int capacity, sockaddr_in* from);

// Send `count` bytes of `payload` as one datagram from ROUTER_PORT to the
// ATM's or the bank's port of the local host. A failed send is not reported:
// the datagram is lost. A negative count sends nothing.
void router_sendto_atm(Router* r, const void* payload, int count);
void router_sendto_bank(Router* r, const void* payload, int count);

#endif
