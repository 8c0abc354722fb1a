// A datagram's fate, in one place: its words (one table, FATE_WORD), the
// one check of a whole fate, and its two forms, each read and written here:
// the text of a line ("forwarded, truncated to 3 B, corrupted bit 11", as
// standard output, fate scripts and hunt give it) and the JSON of the log.
#ifndef ADVERSARY_FATE_H
#define ADVERSARY_FATE_H

#include <cstddef>
#include <cstdint>

#include "adversary/impair.h"

struct json_object;

// The words of a fate, in the order a line gives them.
enum FateWord {
    WORD_DROPPED,
    WORD_FORWARDED,
    WORD_TRUNCATED,
    WORD_CORRUPTED,
    WORD_DELAYED,
    WORD_HELD_UNTIL,
    WORD_NOT_DELAYED,
    WORD_REORDERED,
    WORD_DUPLICATED,
    WORD_REPLAYED,
    WORD_REFLECTED,
    WORD_SENT_AS,
    WORD_CUT_TO_FIT,
    WORD_HELD_AT_STOP,
    FATE_WORDS
};

// What follows a word on a line, and the number it carries.
enum WordArgument {
    ARG_NONE,
    ARG_BYTES,       // "to 12 B"
    ARG_BIT,         // "bit 17"
    ARG_MS,          // "20.4 ms": microseconds, printed as exact milliseconds
    ARG_HELD,        // "(10000 held)"
    ARG_NUMBER,      // "#3"
    ARG_BYTES_TEXT,  // "\"withdraw 99\"": the bytes in full, escaped (fate_unescape)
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
enum Copy { COPY_DATAGRAM, COPY_DUPLICATE, COPY_REPLAY, COPY_REFLECTION, COPIES };
extern const char* const COPY_NAME[COPIES];

// The largest datagram there is (a UDP payload over IPv4): a size above it
// is refused wherever one is read.
constexpr uint64_t FATE_MAX_SIZE = 65507;

// The longest payload a line can give (a rewrite, an injection): the most
// the adversary relays of a datagram (MESG_SIZE, checked where it is used).
constexpr size_t FATE_MAX_PAYLOAD = 1000;

// Reads the bytes of `text` in the adversary's escapes (\\, \", \n, \t,
// \xHH) into `out` (FATE_MAX_PAYLOAD bytes), with their count in `*len`. With
// `quoted`, `text` starts after an opening quote and ends at the closing
// one, and `*end` is set past it; otherwise the whole of `text` is read.
// False with `*bad` at the first byte that cannot be (an escape that is not
// one, a byte past FATE_MAX_PAYLOAD, or the end where a quote is due) and
// what was expected in `*expected`.
bool fate_unescape(const char* text, bool quoted, unsigned char* out, size_t* len, const char** end,
                   const char** bad, const char** expected);

// The pieces every line of the adversary is read with; each advances `*p`
// past what it took, and leaves it where it was when it takes nothing.
// `text` exactly:
bool fate_take(const char** p, const char* text);
// A whole decimal number that fits 64 bits:
bool fate_take_number(const char** p, uint64_t* out);
// Milliseconds with at most three decimals, as the adversary prints them, in
// microseconds no more than MAX_DELAY_US:
bool fate_take_ms(const char** p, uint64_t* us);

// The value of a hexadecimal digit in either case, or -1.
int fate_hex_digit(char c);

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

// Reads a fate line, "<direction> #<n> [<size> B]: <words>", into `dir`,
// `number` and `f`, checked whole (fate_check) once read. Returns 1 for a
// fate, 0 for a line that names nothing ("forwarded" alone, or "held at
// stop"), or -1 with "unexpected ...: expected ..." in `error`.
int fate_parse_line(const char* line, Direction* dir, uint64_t* number, Fate* f, char* error,
                    size_t error_size);

// A JSON number as the log means it: a whole number from 0 up (json-c keeps
// those above INT64_MAX unsigned), or a number of units in `scale`ths as
// any JSON writer may put it (1.25, 125e-2, 2e-06), rounded to the nearest
// and no more than `max`. False for anything else.
bool json_whole(json_object* o, uint64_t* out);
bool json_scaled(json_object* o, uint64_t scale, uint64_t max, uint64_t* out);

// A time in microseconds as the log's seconds, with its six exact decimals.
json_object* json_time(uint64_t us);

// Adds `f` to a log line's object: "fate" (the list of its words) and each
// word's argument under its key. False when memory runs out.
[[nodiscard]] bool fate_json_add(const Fate* f, json_object* line);

// Reads a log line's "fate" and the arguments of its words into `f`: each
// word once, one of the table's, "dropped" or "forwarded" and "dropped"
// alone. False with the reason in `why`; fate_check is the caller's, who
// knows the datagram's number and size.
bool fate_json_read(json_object* line, Fate* f, char* why, size_t why_size);

#endif
