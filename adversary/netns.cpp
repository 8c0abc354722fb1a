/*
 * Puts the caller into new namespaces: netns_unshare tries unshare directly and, when refused,
 * again inside a new user namespace whose one-id maps make the caller root there;
 * netns_loopback_up sets IFF_UP on "lo" through an ioctl socket; netns_enter_run does the two in
 * that order.
 */
#include "adversary/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool write_file(const char* path, const char* text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const size_t len = strlen(text);
    const bool ok = write(fd, text, len) == static_cast<ssize_t>(len);
    const int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

}  // namespace

bool netns_unshare(bool own_pids)
{
    const int flags = CLONE_NEWNET | (own_pids ? CLONE_NEWPID : 0);
    if (unshare(flags) == 0)
        return true;
    // Without the privilege, a user namespace of our own grants it, with
    // the current user mapped to root inside.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | flags) != 0)
        return false;
    char map[64];
    snprintf(map, sizeof map, "0 %u 1", uid);
    if (!write_file("/proc/self/uid_map", map))
        return false;
    (void)write_file("/proc/self/setgroups", "deny");
    snprintf(map, sizeof map, "0 %u 1", gid);
    return write_file("/proc/self/gid_map", map);
}

bool netns_loopback_up(void)
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    ifreq ifr{};
    memcpy(ifr.ifr_name, "lo", 3);
    // Flags are read first so that only IFF_UP is added.
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    const int saved = errno;
    close(s);
    errno = saved;
    return ok;
}

bool netns_enter_run(void)
{
    return netns_unshare(true) && netns_loopback_up();
}
