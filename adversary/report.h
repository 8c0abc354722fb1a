// What the adversary says at the end (the summary), and text made safe to
// show. A datagram's fate and its forms are fate.h's.
#ifndef ADVERSARY_REPORT_H
#define ADVERSARY_REPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "adversary/fate.h"
#include "adversary/impair.h"

// `text` with every byte that is not printable ASCII, the backslash and the
// double quote escaped (\\, \", \n, \t, \xHH), so that a word echoed in a
// message can neither break its line nor reach a terminal as a control
// sequence; cut to fit `size`, always terminated.
void escape_text(const char* text, size_t len, char* out, size_t size);

// What happened in one direction, as counted when it happened.
struct Stats {
    uint64_t received, forwarded, dropped, held_at_stop, duplicated, delayed, reordered, corrupted,
        truncated, replayed, not_delayed, send_failed;
};

// One line on `out` for a direction's counts.
void report_summary(FILE* out, Direction d, const Stats* s);

#endif
