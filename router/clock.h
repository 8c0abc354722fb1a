// Micro- and milliseconds on the monotonic clock, for waits and intervals. Read in user
// space through the vDSO on Linux: no system call.
#ifndef ROUTER_CLOCK_H
#define ROUTER_CLOCK_H

#include <stdint.h>
#include <time.h>

// 64 bits everywhere: a 32-bit long of milliseconds would wrap after 24.8 days.
inline int64_t monotonic_us(void)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

inline int64_t monotonic_ms(void)
{
    return monotonic_us() / 1000;
}

#endif
