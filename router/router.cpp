#include "router/router.h"

#include <fcntl.h>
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

// The first descriptor a service manager passes (sd_listen_fds(3)).
constexpr int LISTEN_FDS_START = 3;

int received_queue(int fd)
{
    int granted = 0;
    socklen_t len = sizeof granted;
    return getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len) == 0 ? granted : -1;
}

// A socket passed by the service manager (router.socket): -1 when none was
// passed to this process, -2 (with a line on standard error) when what was
// passed is not one UDP socket on ROUTER_PORT. The variables are removed so
// that nothing this process starts takes them for its own.
int inherited_socket()
{
    const char* pid = getenv("LISTEN_PID");
    const char* fds = getenv("LISTEN_FDS");
    if (pid == nullptr || fds == nullptr || strtol(pid, nullptr, 10) != getpid())
        return -1;
    const bool one = strcmp(fds, "1") == 0;
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    const int fd = LISTEN_FDS_START;
    int type = 0;
    socklen_t type_len = sizeof type;
    sockaddr_in addr{};
    socklen_t addr_len = sizeof addr;
    if (!one || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_DGRAM ||
        getsockname(fd, as_sockaddr(&addr), &addr_len) != 0 || addr_len != sizeof addr ||
        addr.sin_family != AF_INET || ntohs(addr.sin_port) != ROUTER_PORT) {
        fprintf(stderr,
                "router: LISTEN_FDS=%s from the service manager is not one UDP socket on port %u\n",
                fds, ROUTER_PORT);
        return -2;
    }
    (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

// A socket of our own, bound to ROUTER_PORT, with as much receive queue as
// the system grants; -1 with a line on standard error when that fails.
int bound_socket(sockaddr_in* addr)
{
    // No SO_REUSEADDR or SO_REUSEPORT: a second router must fail to bind
    // rather than share or take over the port.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int err = errno;
        fprintf(stderr, "router: could not create a UDP socket for port %u: %s\n", ROUTER_PORT,
                strerror(err));
        return -1;
    }
    const int queue = RECEIVE_QUEUE_BYTES;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue);
    if (bind(fd, as_sockaddr(addr), sizeof *addr) != 0) {
        const int err = errno;
        fprintf(stderr, "router: could not bind UDP port %u: %s\n", ROUTER_PORT, strerror(err));
        close(fd);
        return -1;
    }
    // A smaller queue still works, but loses bursts: say so once, and how to
    // lift the cap, as servers do when they cannot get the backlog they ask.
    const int granted = received_queue(fd);
    if (granted >= 0 && granted / 2 < RECEIVE_QUEUE_BYTES)
        fprintf(stderr,
                "router: receive queue capped at %d bytes, not the %d asked for; "
                "raise the cap with: sysctl -w net.core.rmem_max=%d\n",
                granted / 2, RECEIVE_QUEUE_BYTES, RECEIVE_QUEUE_BYTES);
    return fd;
}

// The index of the first of the 16-byte blocks from `i` on, within `cap`,
// that holds a byte needing attention: a NUL or another control byte, one of
// 0x7f and above, or the backslash; the caller looks at that block byte by
// byte. The compiler's vector extension tests the 16 bytes at once (SSE2 on
// x86-64), which keeps the trace of a 1000-byte datagram from costing more
// than the system calls that relay it.
size_t skip_plain(const unsigned char* text, size_t i, size_t cap)
{
    using Block = unsigned char __attribute__((vector_size(16)));
    for (; i + sizeof(Block) <= cap; i += sizeof(Block)) {
        Block b;
        memcpy(&b, text + i, sizeof b);
        const auto attention = (b < 0x20) | (b >= 0x7f) | (b == '\\');
        uint64_t halves[2];
        memcpy(halves, &attention, sizeof halves);
        if ((halves[0] | halves[1]) != 0)
            break;
    }
    return i;
}

// Writes the buffer's text, up to its first NUL and at most `cap` bytes, to
// standard output with every byte that is not printable ASCII, and the
// backslash, escaped (\\, \n, \t, \xHH), so that no datagram can start a
// line of its own or reach a terminal as a control sequence. Runs of plain
// bytes go out in one write to the stream. The caller holds the stream's lock.
void put_escaped(const unsigned char* text, size_t cap)
{
    static const char hex[] = "0123456789abcdef";
    size_t run = 0;  // start of the pending run of bytes that go out as they are
    size_t i = 0;
    for (;;) {
        i = skip_plain(text, i, cap);
        if (i >= cap || text[i] == 0)
            break;
        const unsigned char c = text[i];
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            i++;
            continue;
        }
        fwrite_unlocked(text + run, 1, i - run, stdout);
        run = i + 1;
        char esc[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
        size_t n = 4;
        if (c == '\\' || c == '\n' || c == '\t') {
            esc[1] = c == '\n' ? 'n' : c == '\t' ? 't' : '\\';
            n = 2;
        }
        fwrite_unlocked(esc, 1, n, stdout);
        i++;
    }
    fwrite_unlocked(text + run, 1, i - run, stdout);
}

// " has length <n>\n", written without printf's format parsing, which would
// be most of the cost of the line.
void put_length(int n)
{
    char digits[16];
    size_t k = sizeof digits;
    unsigned u = n < 0 ? 0U - static_cast<unsigned>(n) : static_cast<unsigned>(n);
    digits[--k] = '\n';
    do
        digits[--k] = static_cast<char>('0' + u % 10);
    while ((u /= 10) != 0);
    if (n < 0)
        digits[--k] = '-';
    fwrite_unlocked(" has length ", 1, 12, stdout);
    fwrite_unlocked(digits + k, 1, sizeof digits - k, stdout);
}

}  // namespace

Router* router_create(void)
{
    auto* r = static_cast<Router*>(malloc(sizeof(Router)));
    if (r == nullptr) {
        perror("Could not malloc Router");
        exit(1);
    }
    set_local_addr(&r->router_addr, ROUTER_PORT);
    r->sockfd = inherited_socket();
    if (r->sockfd == -1)
        r->sockfd = bound_socket(&r->router_addr);
    if (r->sockfd < 0) {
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
    // The buffer is never NUL-terminated by a receive: its text ends at the
    // first NUL or after `capacity` bytes, whichever comes first.
    flockfile(stdout);
    fwrite_unlocked("data in router ", 1, 15, stdout);
    put_escaped(reinterpret_cast<const unsigned char*>(buffer), cap);
    put_length(capacity);
    funlockfile(stdout);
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
