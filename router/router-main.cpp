// The router: relays every datagram from the ATM's port to the bank's and
// every one from the bank's port to the ATM's, byte for byte, and drops
// anything else with a notice. Takes no options and runs until killed.
//
// The ATM and the bank run on this host: a datagram from a peer's port is
// relayed only when it also comes from one of this host's addresses, so no
// other host on the network can pose as either.
//
// Trace per datagram on standard output: "malloced mesg", the receive line
// showing the buffer's previous contents, then which way it is sent. Standard
// output keeps its default buffering, so it arrives in blocks when it is not a
// terminal.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "router/local_hosts.h"
#include "router/ports.h"
#include "router/router.h"

namespace {

constexpr int MESG_SIZE = 1000;  // longer datagrams go on as their first 1000 bytes

}  // namespace

int main()
{
    Router* r = router_create();
    if (r == nullptr)
        return 1;
    LocalHosts* hosts = local_hosts_create();
    if (hosts == nullptr) {
        perror("router: could not allocate the list of local addresses");
        return 1;
    }

    // Zeroed so that the first receive line shows empty text.
    char mesg[MESG_SIZE] = {};
    sockaddr_in from{};
    for (;;) {
        puts("malloced mesg");
        const int n = router_recv(r, mesg, MESG_SIZE, &from);
        if (n < 0) {
            // No datagram and no sender: nothing to classify or forward.
            const int err = errno;
            fprintf(stderr, "> receive failed: %s\n", strerror(err));
            continue;
        }
        const uint16_t port = ntohs(from.sin_port);
        // The address is looked at only for a peer's port.
        const bool peer =
            (port == ATM_PORT || port == BANK_PORT) && local_hosts_has(hosts, from.sin_addr);
        if (peer && port == ATM_PORT) {
            puts("router about to send to bank");
            router_sendto_bank(r, mesg, n);
        } else if (peer) {
            puts("router about to send to atm");
            router_sendto_atm(r, mesg, n);
        } else {
            fwrite(ROUTER_DROP_NOTICE, 1, sizeof ROUTER_DROP_NOTICE - 1, stderr);
        }
    }
}
