// The router: relays every datagram from the ATM's port to the bank's and
// every one from the bank's port to the ATM's, byte for byte, and drops
// anything else with a notice. Takes no options and runs until killed.
//
// The ATM and the bank run on this host: the socket takes datagrams only from
// programs on this host (router_create filters it), so a datagram is the
// ATM's or the bank's by its source port alone, and no other host can pose as
// either.
//
// Trace per datagram on standard output: "malloced mesg", the receive line
// showing the buffer's previous contents, then which way it is sent. Standard
// output keeps its default buffering, so it arrives in blocks when it is not a
// terminal.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "router/ports.h"
#include "router/router.h"

int main()
{
    Router* r = router_create();
    if (r == nullptr)
        return 1;

    // Zeroed so that the first receive line shows empty text.
    char mesg[MESG_SIZE] = {};
    sockaddr_in from{};
    for (;;) {
        puts("malloced mesg");
        const int n = router_recv(r, mesg, MESG_SIZE, &from);
        if (n < 0 && errno == ESHUTDOWN) {
            // Another holder of the socket shut its read side: that never
            // recovers, and every later receive would return at once. Ending
            // lets the service manager see the failure.
            fflush(stdout);
            fputs("router: the socket's read side was shut down: no datagram can arrive\n", stderr);
            router_free(r);
            return 1;
        }
        if (n < 0) {
            // No datagram and no sender: nothing to classify or forward.
            const int err = errno;
            fprintf(stderr, "> receive failed: %s\n", strerror(err));
            continue;
        }
        switch (sender_of(ntohs(from.sin_port))) {
        case Sender::atm:
            puts("router about to send to bank");
            router_sendto_bank(r, mesg, n);
            break;
        case Sender::bank:
            puts("router about to send to atm");
            router_sendto_atm(r, mesg, n);
            break;
        case Sender::stranger:
            fwrite(ROUTER_DROP_NOTICE, 1, sizeof ROUTER_DROP_NOTICE - 1, stderr);
            break;
        }
    }
}
