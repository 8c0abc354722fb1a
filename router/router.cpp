#include "router/router.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "router/ports.h"

namespace {

void set_local_addr(sockaddr_in* addr, uint16_t port)
{
    memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_ANY);
    addr->sin_port = htons(port);
}

sockaddr* as_sockaddr(sockaddr_in* addr)
{
    return reinterpret_cast<sockaddr*>(addr);
}

const sockaddr* as_sockaddr(const sockaddr_in* addr)
{
    return reinterpret_cast<const sockaddr*>(addr);
}

void send_to(const Router* r, const sockaddr_in* to, const void* payload, int count)
{
    if (count < 0)  // no such datagram: nothing to send
        return;
    (void)sendto(r->sockfd, payload, static_cast<size_t>(count), 0, as_sockaddr(to), sizeof *to);
}

// Datagrams that arrive while the router is busy relaying wait in the socket's
// receive queue; what does not fit is dropped by the kernel. The default queue
// (about 200 KB) overflows in a burst of a few thousand small datagrams, so ask
// for more. The kernel caps the request at net.core.rmem_max; a refusal or a
// smaller grant only means a smaller queue.
constexpr int RECEIVE_QUEUE_BYTES = 4 << 20;

}  // namespace

Router* router_create(void)
{
    auto* r = static_cast<Router*>(malloc(sizeof(Router)));
    if (r == nullptr) {
        perror("Could not malloc Router");
        exit(1);
    }
    // No SO_REUSEADDR or SO_REUSEPORT: a second router must fail to bind
    // rather than share or take over the port.
    r->sockfd = socket(AF_INET, SOCK_DGRAM, 0);
    if (r->sockfd < 0) {
        const int err = errno;
        fprintf(stderr, "router: could not create a UDP socket for port %u: %s\n", ROUTER_PORT,
                strerror(err));
        free(r);
        return nullptr;
    }
    const int queue = RECEIVE_QUEUE_BYTES;
    (void)setsockopt(r->sockfd, SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue);
    set_local_addr(&r->router_addr, ROUTER_PORT);
    if (bind(r->sockfd, as_sockaddr(&r->router_addr), sizeof r->router_addr) != 0) {
        const int err = errno;
        fprintf(stderr, "router: could not bind UDP port %u: %s\n", ROUTER_PORT, strerror(err));
        close(r->sockfd);
        free(r);
        return nullptr;
    }
    set_local_addr(&r->bank_addr, BANK_PORT);
    set_local_addr(&r->atm_addr, ATM_PORT);
    return r;
}

void router_free(Router* r)
{
    if (r == nullptr)
        return;
    close(r->sockfd);
    free(r);
}

int router_recv(Router* r, char* buffer, int capacity, sockaddr_in* from)
{
    const size_t cap = capacity > 0 ? static_cast<size_t>(capacity) : 0;
    // The buffer is never NUL-terminated by a receive, so its text is bounded
    // by the capacity: with a precision, printf stops at the first NUL or after
    // that many bytes, whichever comes first.
    printf("data in router %.*s has length %d\n", static_cast<int>(cap), buffer, capacity);
    socklen_t len = from != nullptr ? sizeof *from : 0;
    ssize_t n;
    do
        n = recvfrom(r->sockfd, buffer, cap, 0, as_sockaddr(from), &len);
    while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

void router_sendto_atm(Router* r, const void* payload, int count)
{
    send_to(r, &r->atm_addr, payload, count);
}

void router_sendto_bank(Router* r, const void* payload, int count)
{
    send_to(r, &r->bank_addr, payload, count);
}
