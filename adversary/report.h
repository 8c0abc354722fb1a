// What the adversary says about each datagram and at the end: the one table
// of fate words, from which the standard-output line, the JSON log and the
// fate scripts' parser all take their words, and the summary.
#ifndef ADVERSARY_REPORT_H
#define ADVERSARY_REPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "adversary/impair.h"

// The words of a fate, in the order a line gives them.
enum FateWord {
    WORD_DROPPED,
    WORD_FORWARDED,
    WORD_TRUNCATED,
    WORD_CORRUPTED,
    WORD_DELAYED,
    WORD_NOT_DELAYED,
    WORD_REORDERED,
    WORD_DUPLICATED,
    WORD_REPLAYED,
    WORD_HELD_AT_STOP,
    FATE_WORDS
};

// What follows a word on a line, and the number it carries.
enum WordArgument {
    ARG_NONE,
    ARG_BYTES,   // "to 12 B"
    ARG_BIT,     // "bit 17"
    ARG_MS,      // "20.4 ms": microseconds, printed as exact milliseconds
    ARG_HELD,    // "(10000 held)"
    ARG_NUMBER,  // "#3"
};

struct FateWordForm {
    const char* word;  // on a line and in the log's "fate" list
    WordArgument argument;
    const char* json_key;  // the log's key for the argument, or null
};

extern const FateWordForm FATE_WORD[FATE_WORDS];

// True when `f` has word `w`, with its argument in `*arg` when it has one.
bool fate_has(const Fate* f, FateWord w, uint64_t* arg);

// Sets word `w`, with its argument, on `f`.
void fate_set(Fate* f, FateWord w, uint64_t arg);

// Which copy of a datagram went out, and each one's name (the log's "copy").
enum Copy { COPY_DATAGRAM, COPY_DUPLICATE, COPY_REPLAY, COPIES };
extern const char* const COPY_NAME[COPIES];

// The largest datagram there is (a UDP payload over IPv4): a size above it
// is refused wherever one is read.
constexpr uint64_t FATE_MAX_SIZE = 65507;

// The most a replay can reach back: the datagrams kept for replays.
constexpr uint64_t REPLAY_KEEP = 256;

// Checks a whole fate once all its words are read, whatever order they came
// in: of datagram `seq`, of `size` bytes when `sized`. Returns the first
// word whose argument cannot be (a cut not below the size or FATE_MAX_SIZE, a bit beyond the
// bytes that go out, a delay above MAX_DELAY_US, a replay of a datagram not
// among the REPLAY_KEEP before it) or that cannot stand beside "dropped" or
// "held at stop"; FATE_WORDS when the fate is sound. A bit is numbered
// byte * 8 + bit, the lowest bit of a byte first.
FateWord fate_check(const Fate* f, uint64_t seq, bool sized, uint64_t size);

// Exact milliseconds from microseconds, without trailing zeros ("20.4",
// "3"), as lines and the chart give a delay, into `out` (24 bytes hold any).
void ms_text(uint64_t us, char* out, size_t size);

// A fate's words after "<direction> #<n> <size> B: ", as a line gives them,
// into `out` (cut to fit `size`, always terminated).
void fate_text(const Fate* f, char* out, size_t size);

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
