/* A session that sends its first datagram at once: it binds the bank's and
 * the ATM's ports, sends one datagram from the ATM to the relay in the same
 * breath, and passes (exit 0) when the bank gets it within a second. Its
 * one failure is a relay that loses what was sent before it was ready. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int bound(unsigned short port)
{
    struct sockaddr_in a;
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (s < 0 || bind(s, (const struct sockaddr*)&a, sizeof a) != 0) {
        perror("early_session: bind");
        return -1;
    }
    return s;
}

int main(void)
{
    static const char hello[] = "early";
    const int bank = bound(32001);
    const int atm = bound(32002);
    struct sockaddr_in relay;
    struct pollfd p;
    char got[64];
    ssize_t n;
    if (bank < 0 || atm < 0)
        return 2;
    memset(&relay, 0, sizeof relay);
    relay.sin_family = AF_INET;
    relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    relay.sin_port = htons(32000);
    if (sendto(atm, hello, sizeof hello - 1, 0, (const struct sockaddr*)&relay, sizeof relay) < 0) {
        perror("early_session: send");
        return 1;
    }
    p.fd = bank;
    p.events = POLLIN;
    p.revents = 0;
    if (poll(&p, 1, 1000) != 1) {
        fputs("early_session: the bank got nothing within 1 s\n", stderr);
        return 1;
    }
    n = recv(bank, got, sizeof got, 0);
    if (n != (ssize_t)(sizeof hello - 1) || memcmp(got, hello, sizeof hello - 1) != 0) {
        fputs("early_session: the bank got something else\n", stderr);
        return 1;
    }
    return 0;
}
