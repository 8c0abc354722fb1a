/*
 * Grows a realloc'd array by doubling from 64 elements, checking each byte count against SIZE_MAX
 * before it is used.
 */
#include "adversary/array.h"

#include <cstdint>
#include <cstdlib>

bool array_grow_bytes(void** items, size_t* capacity, size_t want, size_t item)
{
    if (want <= *capacity)
        return true;
    if (item == 0 || want > SIZE_MAX / item)
        return false;
    size_t cap = *capacity < 64 ? 64 : *capacity;
    while (cap < want)
        cap = cap <= SIZE_MAX / item / 2 ? 2 * cap : want;
    void* grown = realloc(*items, cap * item);
    if (grown == nullptr)
        return false;
    *items = grown;
    *capacity = cap;
    return true;
}
