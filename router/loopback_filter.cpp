#include "router/loopback_filter.h"

#include <linux/filter.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

namespace {

// What an accepting filter returns is how many bytes of the datagram to keep:
// both values keep all of any datagram. They differ only to tell the two
// versions apart on a socket that outlives one router (SO_GET_FILTER).
constexpr uint32_t KEEP_ALL_FRESH = 0xffffffff;
constexpr uint32_t KEEP_ALL_SETTLED = 0xfffffffe;

constexpr unsigned FILTER_LEN = 4;

// ld  arrival device's index
// jeq LOOPBACK_IFINDEX, keep, drop
// keep: ret all
// drop: ret 0
void program(sock_filter (&code)[FILTER_LEN], LoopbackFilter which)
{
    const uint32_t keep = which == LoopbackFilter::fresh ? KEEP_ALL_FRESH : KEEP_ALL_SETTLED;
    code[0] = {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_IFINDEX)};
    code[1] = {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, LOOPBACK_IFINDEX};
    code[2] = {BPF_RET | BPF_K, 0, 0, keep};
    code[3] = {BPF_RET | BPF_K, 0, 0, 0};
}

}  // namespace

int loopback_filter_attach(int fd, LoopbackFilter which)
{
    sock_filter code[FILTER_LEN];
    program(code, which);
    const sock_fprog prog{FILTER_LEN, code};
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog);
}

bool loopback_filter_attached(int fd, LoopbackFilter which)
{
    sock_filter want[FILTER_LEN];
    program(want, which);
    // The option's length counts instructions, not bytes (so valgrind,
    // taking it for bytes, needs the buffer initialised).
    sock_filter have[FILTER_LEN + 1] = {};
    socklen_t len = FILTER_LEN + 1;
    return getsockopt(fd, SOL_SOCKET, SO_GET_FILTER, have, &len) == 0 && len == FILTER_LEN &&
           memcmp(have, want, sizeof want) == 0;
}
