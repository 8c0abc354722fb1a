// The timer queue: a binary min-heap of due times in an array, as libevent
// keeps its timers. Entries due at the same time come out in the order they
// went in. The queue does not own what its entries point to.
#ifndef ADVERSARY_TIMERS_H
#define ADVERSARY_TIMERS_H

#include <cstddef>
#include <cstdint>

struct TimerEntry {
    int64_t due_us;
    uint64_t order;  // arrival order, for ties
    void* item;
};

struct TimerQueue {
    TimerEntry* heap;
    size_t count;
    size_t capacity;
    uint64_t next_order;
};

// Adds `item`, due at `due_us`. Returns false, leaving the queue as it was,
// when memory runs out.
[[nodiscard]] bool timers_push(TimerQueue* q, int64_t due_us, void* item);

// The earliest entry, or null when the queue is empty.
const TimerEntry* timers_peek(const TimerQueue* q);

// Removes the earliest entry and returns its item; null when empty.
void* timers_pop(TimerQueue* q);

// Releases the heap's array (not the items).
void timers_free(TimerQueue* q);

#endif
