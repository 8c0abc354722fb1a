/*
 * Keeps timers in a binary min-heap stored in a growable array, ordered by due time and then by a
 * per-queue arrival counter. Push sifts the new entry up from the end, and pop moves the last
 * entry down from the root.
 */
#include "adversary/timers.h"

#include <cstdlib>

#include "adversary/array.h"

namespace {

// Each push takes a fresh order number, so no two entries ever compare equal and ties come out in
// the order they were pushed.
bool earlier(const TimerEntry& a, const TimerEntry& b)
{
    return a.due_us < b.due_us || (a.due_us == b.due_us && a.order < b.order);
}

}  // namespace

bool timers_push(TimerQueue* q, int64_t due_us, void* item)
{
    // Growing before count or next_order change means a failure leaves the queue exactly as it
    // was.
    if (!array_grow(&q->heap, &q->capacity, q->count + 1))
        return false;
    size_t i = q->count++;
    const TimerEntry e{due_us, q->next_order++, item};
    // Sift up: parents later than the new entry move down a level.
    while (i > 0 && earlier(e, q->heap[(i - 1) / 2])) {
        q->heap[i] = q->heap[(i - 1) / 2];
        i = (i - 1) / 2;
    }
    q->heap[i] = e;
    return true;
}

const TimerEntry* timers_peek(const TimerQueue* q)
{
    return q->count > 0 ? &q->heap[0] : nullptr;
}

void* timers_pop(TimerQueue* q)
{
    if (q->count == 0)
        return nullptr;
    void* item = q->heap[0].item;
    // The last entry is held aside and written once where the sift stops, not swapped at each
    // level.
    const TimerEntry last = q->heap[--q->count];
    // Sift down the last entry from the root: earlier children move up.
    size_t i = 0;
    for (;;) {
        const size_t l = 2 * i + 1;
        const size_t r = l + 1;
        size_t m = i;
        // A child moves up only if it is earlier than both the held last entry and its sibling.
        const TimerEntry* best = &last;
        if (l < q->count && earlier(q->heap[l], *best)) {
            m = l;
            best = &q->heap[l];
        }
        if (r < q->count && earlier(q->heap[r], *best))
            m = r;
        if (m == i)
            break;
        q->heap[i] = q->heap[m];
        i = m;
    }
    // When the popped root was the only entry, the held entry is that root and must not be written
    // back.
    if (q->count > 0)
        q->heap[i] = last;
    return item;
}

void timers_free(TimerQueue* q)
{
    free(q->heap);
    *q = TimerQueue{};
}
