#include "router/router.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "router/loopback_filter.h"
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

// One receive. A datagram always comes with its sender's IPv4 address; a
// receive that returns without one (which a socket whose read side was shut
// down does, for good) is no datagram: -1 with errno ESHUTDOWN.
ssize_t receive(int fd, void* buffer, size_t cap, int flags, sockaddr_in* from)
{
    sockaddr_in sender{};
    socklen_t len = sizeof sender;
    ssize_t n;
    do
        n = recvfrom(fd, buffer, cap, flags, as_sockaddr(&sender), &len);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    if (len != sizeof sender || sender.sin_family != AF_INET) {
        errno = ESHUTDOWN;
        return -1;
    }
    if (from != nullptr)
        *from = sender;
    return n;
}

// A whole decimal number that fits an int, or -1.
int decimal(const char* text)
{
    long long v = 0;
    if (*text == '\0')
        return -1;
    for (const char* c = text; *c != '\0'; c++) {
        if (*c < '0' || *c > '9')
            return -1;
        v = v * 10 + (*c - '0');
        if (v > 0x7fffffff)
            return -1;
    }
    return static_cast<int>(v);
}

int get_int_option(int fd, int level, int name)
{
    int value = -1;
    socklen_t len = sizeof value;
    return getsockopt(fd, level, name, &value, &len) == 0 && len == sizeof value ? value : -1;
}

// The index of the device the socket is bound to (SO_BINDTODEVICE), 0 for
// none, -1 when that cannot be read.
int bound_device(int fd)
{
    const int index = get_int_option(fd, SOL_SOCKET, SO_BINDTOIFINDEX);
    if (index >= 0)
        return index;
    // Kernels before 5.0 give the name only.
    char name[IF_NAMESIZE] = {};
    socklen_t len = sizeof name;
    if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0)
        return -1;
    if (len == 0 || name[0] == '\0')
        return 0;
    const unsigned index_of_name = if_nametoindex(name);
    return index_of_name == 0 ? -1 : static_cast<int>(index_of_name);
}

// Why the descriptor passed as LISTEN_FDS_START is not what the router can
// use, or null when it is: one IPv4 UDP socket (not UDP-Lite) on ROUTER_PORT
// whose port no other socket may share, that takes datagrams from every
// sender and from the loopback device, and whose read side is not shut down.
const char* unfit(int fd)
{
    sockaddr_in addr{};
    socklen_t addr_len = sizeof addr;
    if (get_int_option(fd, SOL_SOCKET, SO_TYPE) != SOCK_DGRAM ||
        get_int_option(fd, SOL_SOCKET, SO_PROTOCOL) != IPPROTO_UDP ||
        getsockname(fd, as_sockaddr(&addr), &addr_len) != 0 || addr_len != sizeof addr ||
        addr.sin_family != AF_INET || ntohs(addr.sin_port) != ROUTER_PORT)
        return "is not one UDP socket on port 32000";
    // Other sockets may already share a port in a SO_REUSEPORT group, and
    // clearing the option would not take back what they receive.
    if (get_int_option(fd, SOL_SOCKET, SO_REUSEPORT) != 0)
        return "shares its port with others (SO_REUSEPORT)";
    // A connected socket takes datagrams from its one peer only: the other
    // side's would never arrive, and nothing would say so.
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    if (getpeername(fd, as_sockaddr(&peer), &peer_len) == 0)
        return "is connected to one sender";
    // Bound to another device, it takes nothing from the loopback device,
    // the only one the filter lets through.
    const int device = bound_device(fd);
    if (device != 0 && device != LOOPBACK_IFINDEX)
        return "is bound to a device other than loopback (SO_BINDTODEVICE)";
    pollfd pfd{fd, POLLRDHUP, 0};
    if (poll(&pfd, 1, 0) < 0 || (pfd.revents & POLLRDHUP) != 0)
        return "has its read side shut down";
    return nullptr;
}

// Makes the passed socket fit for the router, or returns why it cannot be.
//  - systemd binds with SO_REUSEADDR, which would let another program of any
//    user bind a more specific address on the port beside it (127.0.0.1:32000)
//    and take the datagrams sent there. Cleared, such a bind fails: the kernel
//    checks both sockets' option at the time of each bind.
//  - The relay loop blocks in its receives. systemd itself sets O_NONBLOCK on
//    a passed socket, or clears it, at every start (NonBlocking=), so the
//    flag on the shared description is the started program's to choose.
//  - Datagrams queued before the filter was attached cannot be shown to come
//    from this host. A socket that already carries the settled filter (from
//    an earlier start of the router) holds none of them: its queue is kept.
const char* make_fit(int fd)
{
    const int off = 0;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0)
        return "cannot be kept from sharing its port (SO_REUSEADDR)";
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return "cannot be made blocking";
    // With IP_RECVERR, each datagram sent to an absent peer brings back an
    // error that a receive reports instead of a datagram, and that stays
    // queued against the receive queue until the socket takes nothing more.
    if (setsockopt(fd, IPPROTO_IP, IP_RECVERR, &off, sizeof off) != 0)
        return "cannot be kept from queueing send errors (IP_RECVERR)";
    // With UDP_GRO, datagrams a sender hands over together (UDP_SEGMENT)
    // would come as one, and go on merged. Kernels before 5.0 have no such
    // option, and so never merge.
    if (setsockopt(fd, SOL_UDP, UDP_GRO, &off, sizeof off) != 0 && errno != ENOPROTOOPT)
        return "cannot be kept from merging datagrams (UDP_GRO)";
    (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (loopback_filter_attached(fd, LoopbackFilter::settled))
        return nullptr;
    if (loopback_filter_attach(fd, LoopbackFilter::fresh) != 0)
        return "cannot take the filter of this host's datagrams";
    // Bounded by what the queue can hold, for a socket that another holder
    // keeps filling at the same time; a datagram costs far more than 64 bytes.
    static char sink[1];
    const int queue = received_queue(fd);
    const long bound = queue > 0 ? queue / 64 : 65536;
    long dropped = 0;
    while (dropped < bound && receive(fd, sink, sizeof sink, MSG_DONTWAIT, nullptr) >= 0)
        dropped++;
    if (dropped > 0)
        fprintf(stderr,
                "router: dropped %ld datagram%s queued before the router started: "
                "their senders cannot be checked\n",
                dropped, dropped == 1 ? "" : "s");
    if (loopback_filter_attach(fd, LoopbackFilter::settled) != 0)
        return "cannot take the filter of this host's datagrams";
    return nullptr;
}

// A socket passed by the service manager (router.socket): -1 when none was
// passed to this process, -2 (with a line on standard error) when the
// variables are malformed or what was passed cannot be used. The variables
// are removed so that nothing this process starts takes them for its own.
// Variables naming another process, and LISTEN_FDS=0, pass nothing.
int inherited_socket()
{
    const char* pid = getenv("LISTEN_PID");
    const char* fds = getenv("LISTEN_FDS");
    if (pid == nullptr || fds == nullptr)
        return -1;
    // As sd_listen_fds(3) reads them: variables for another process pass
    // nothing to this one, and malformed ones are an error.
    const int for_pid = decimal(pid);
    if (for_pid >= 0 && for_pid != getpid())
        return -1;
    const int count = decimal(fds);
    if (for_pid < 0 || count < 0) {
        fputs("router: LISTEN_PID and LISTEN_FDS from the service manager are not both numbers\n",
              stderr);
        return -2;
    }
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    if (count == 0)
        return -1;
    const int fd = LISTEN_FDS_START;
    const char* why = count == 1 ? unfit(fd) : "is not one socket";
    if (why == nullptr)
        why = make_fit(fd);
    if (why != nullptr) {
        fprintf(stderr, "router: LISTEN_FDS=%d from the service manager %s\n", count, why);
        return -2;
    }
    return fd;
}

// A socket of our own, bound to ROUTER_PORT, with as much receive queue as
// the system grants; -1 with a line on standard error when that fails.
int bound_socket()
{
    const char* failed = "create";
    const int fd = router_socket_open(&failed);
    if (fd < 0) {
        const int err = errno;
        if (strcmp(failed, "create") == 0)
            fprintf(stderr, "router: could not create a UDP socket for port %u: %s\n", ROUTER_PORT,
                    strerror(err));
        else if (strcmp(failed, "filter") == 0)
            fprintf(stderr, "router: could not filter UDP port %u to this host: %s\n", ROUTER_PORT,
                    strerror(err));
        else
            fprintf(stderr, "router: could not bind UDP port %u: %s\n", ROUTER_PORT, strerror(err));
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

int router_socket_open(const char** failed)
{
    *failed = "create";
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Before the bind, so that nothing unfiltered is ever queued: a datagram
    // queued before it could not be shown to come from this host, and a
    // router given the socket would have to drop it.
    *failed = "filter";
    if (loopback_filter_attach(fd, LoopbackFilter::settled) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    const int queue = RECEIVE_QUEUE_BYTES;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue);
    sockaddr_in addr{};
    set_local_addr(&addr, ROUTER_PORT);
    *failed = "bind";
    if (bind(fd, as_sockaddr(&addr), sizeof addr) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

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
        r->sockfd = bound_socket();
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
    bool shut = false;
    for (;;) {
        const ssize_t n = receive(r->sockfd, buffer, cap, 0, from);
        if (n >= 0 || errno != EAGAIN)  // EWOULDBLOCK is EAGAIN on Linux
            return static_cast<int>(n);
        // Another holder of a passed socket made it non-blocking: wait here
        // rather than fail over and over. Such a socket answers EAGAIN, not
        // an empty receive, once its read side is shut down; poll tells.
        if (shut) {
            errno = ESHUTDOWN;
            return -1;
        }
        pollfd pfd{r->sockfd, POLLIN | POLLRDHUP, 0};
        if (poll(&pfd, 1, -1) > 0 && (pfd.revents & POLLRDHUP) != 0)
            shut = true;
    }
}

void router_sendto_atm(Router* r, const void* payload, int count)
{
    send_to(r, &r->atm_addr, payload, count);
}

void router_sendto_bank(Router* r, const void* payload, int count)
{
    send_to(r, &r->bank_addr, payload, count);
}
