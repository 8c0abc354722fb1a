// Milliseconds on the monotonic clock, for waits and intervals. Read in user
// space through the vDSO on Linux: no system call.
#ifndef ROUTER_CLOCK_H
#define ROUTER_CLOCK_H

#include <time.h>

inline long monotonic_ms(void)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

#endif
