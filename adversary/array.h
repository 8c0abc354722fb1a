// One way to grow an array: by doubling, from 64 elements, with the sizes
// checked so that no request can wrap.
#ifndef ADVERSARY_ARRAY_H
#define ADVERSARY_ARRAY_H

#include <cstddef>

// Makes room in `*items`, an array of `item`-byte elements with room for
// `*capacity`, for at least `want` of them. Returns false, with the array
// and `*capacity` unchanged, when memory runs out or the bytes would not
// fit in a size_t.
[[nodiscard]] bool array_grow_bytes(void** items, size_t* capacity, size_t want, size_t item);

template <typename T> [[nodiscard]] bool array_grow(T** items, size_t* capacity, size_t want)
{
    void* p = *items;
    const bool ok = array_grow_bytes(&p, capacity, want, sizeof(T));
    *items = static_cast<T*>(p);
    return ok;
}

#endif
