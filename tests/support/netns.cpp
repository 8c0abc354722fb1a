#include "tests/support/netns.h"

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
    const int fd = open(path, O_WRONLY);
    if (fd < 0)
        return false;
    const auto len = static_cast<ssize_t>(strlen(text));
    const bool ok = write(fd, text, static_cast<size_t>(len)) == len;
    close(fd);
    return ok;
}

bool unshare_net()
{
    if (unshare(CLONE_NEWNET) == 0)
        return true;
    // Without the privilege, a user namespace of our own grants it, with the
    // current user mapped to root inside.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return false;
    char map[64];
    snprintf(map, sizeof map, "0 %u 1", uid);
    if (!write_file("/proc/self/uid_map", map))
        return false;
    write_file("/proc/self/setgroups", "deny");
    snprintf(map, sizeof map, "0 %u 1", gid);
    return write_file("/proc/self/gid_map", map);
}

bool loopback_up()
{
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        return false;
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    close(s);
    return ok;
}

}  // namespace

bool netns_enter_private(void)
{
    if (!unshare_net()) {
        fprintf(stderr, "notice: no private network namespace (%s); using the host's\n",
                strerror(errno));
        return false;
    }
    if (!loopback_up()) {
        fprintf(stderr, "notice: cannot bring loopback up in the private namespace (%s)\n",
                strerror(errno));
        return false;
    }
    return true;
}
