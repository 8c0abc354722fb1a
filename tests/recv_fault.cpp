// Preloaded into the router by a test: makes one chosen recvfrom call fail
// with a chosen error, so that the relay loop's handling of a failed receive
// can be watched from outside.
//   RECV_FAULT_CALL   which call fails (1 = the first)
//   RECV_FAULT_ERRNO  the error number it fails with
#include <dlfcn.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

namespace {

using RecvFrom = ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*);

long env_number(const char* name)
{
    const char* text = getenv(name);
    return text != nullptr ? strtol(text, nullptr, 10) : 0;
}

long calls;

}  // namespace

extern "C" ssize_t recvfrom(int fd, void* buf, size_t n, int flags, sockaddr* addr,
                            socklen_t* addr_len)
{
    if (++calls == env_number("RECV_FAULT_CALL")) {
        errno = static_cast<int>(env_number("RECV_FAULT_ERRNO"));
        return -1;
    }
    static const auto next = reinterpret_cast<RecvFrom>(dlsym(RTLD_NEXT, "recvfrom"));
    return next(fd, buf, n, flags, addr, addr_len);
}
