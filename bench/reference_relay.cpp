// The bare relay the router is measured against: the same socket, the same
// 1000-byte buffer and the same choice by source port, with no trace at all.
// Only for benchmarks.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>

#include "router/ports.h"

int main()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_ANY);
    self.sin_port = htons(ROUTER_PORT);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
        perror("reference_relay: bind");
        return 1;
    }
    sockaddr_in atm = self;
    atm.sin_port = htons(ATM_PORT);
    sockaddr_in bank = self;
    bank.sin_port = htons(BANK_PORT);
    char mesg[1000];
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            recvfrom(fd, mesg, sizeof mesg, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0)
            continue;
        const uint16_t port = ntohs(from.sin_port);
        const sockaddr_in* to = port == ATM_PORT ? &bank : port == BANK_PORT ? &atm : nullptr;
        if (to != nullptr)
            sendto(fd, mesg, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(to),
                   sizeof *to);
    }
}
