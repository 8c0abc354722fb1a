// Micro- and milliseconds on the monotonic clock, for waits and intervals. Read in user
// space through the vDSO on Linux: no system call.
#ifndef ROUTER_CLOCK_H
#define ROUTER_CLOCK_H

#include <time.h>

inline long long monotonic_us(void)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

inline long monotonic_ms(void)
{
    return static_cast<long>(monotonic_us() / 1000);
}

#endif
