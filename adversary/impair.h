// What the adversary does to each datagram: the impairments of its command
// line, the random streams of a direction, and the fate of one datagram drawn
// from them. Nothing here touches a socket, so all of it can be tested alone.
#ifndef ADVERSARY_IMPAIR_H
#define ADVERSARY_IMPAIR_H

#include <cstddef>
#include <cstdint>

// The two directions, in the order their streams and counters are kept.
enum Direction { TO_BANK = 0, TO_ATM = 1 };
constexpr int DIRECTIONS = 2;
const char* direction_name(Direction d);

// The longest time the command line takes (a delay, a jitter, a window's
// end), and so the longest delay a datagram can get: a delay and its jitter.
constexpr int64_t MAX_TIME_US = 60 * 1000000LL;
constexpr int64_t MAX_DELAY_US = 2 * MAX_TIME_US;

// The kinds of impairment, each of which may have a window of its own.
enum ImpairmentKind { LOSS, REORDER, DUPLICATE, CORRUPT, TRUNCATE, REPLAY, DELAY, KINDS };

// One end of a window: a time since the adversary's first datagram, or a
// datagram number of the impairment's direction.
struct Bound {
    enum { NONE, TIME, NUMBER } kind;
    int64_t value;  // microseconds, or the datagram's number
};

// When an impairment applies: from `from` until `until`, both inclusive; an
// unset end leaves that side open.
struct Window {
    Bound from;
    Bound until;
};

// The impairments of one direction. Probabilities are fractions from 0 to 1;
// times are in microseconds. `burst` is the mean run of consecutive losses
// (Gilbert's model), or 0 for independent losses.
struct Impairments {
    double loss;
    double reorder;
    double duplicate;
    double corrupt;
    double truncate;
    double replay;
    int64_t delay_us;
    int64_t jitter_us;
    double burst;
    Window window[KINDS];
};

// A random stream: xoshiro256**, seeded by splitmix64.
struct Rng {
    uint64_t s[4];
};
uint64_t rng_next(Rng* r);
double rng_unit(Rng* r);  // uniform in [0, 1)

// The draws of one direction: its main stream, and the stream and state of
// the burst-loss chain. Each direction has its own, seeded from the run's
// seed and the direction, so that the interleaving of the directions does
// not change either's fates.
struct FateStream {
    Rng main;
    Rng burst;
    bool losing;  // the burst chain's state after the last datagram
    bool started;
};
void fate_stream_seed(FateStream* s, uint64_t seed, Direction d);

// What happens to one datagram.
struct Fate {
    bool dropped;
    bool truncated;
    size_t cut_to;  // the payload's new length, below the old one
    bool corrupted;
    size_t corrupt_bit;  // which bit of the payload is flipped
    bool delayed;
    int64_t delay_us;
    bool not_delayed;      // a delay was due, but the direction's hold bound was reached
    size_t held;           // with not_delayed: how many of its direction were held
    bool reordered;        // held back until the next one in its direction has gone
    bool duplicated;       // one extra copy right after it
    bool replayed;         // also sends a copy of an earlier datagram of its direction
    uint64_t replay_pick;  // drawn: which earlier one, modulo how many are kept
    uint64_t replay_of;    // the number of the datagram copied, once known
    bool held_until;       // held, then sent when `until_us` has passed since the first datagram
    int64_t until_us;
    bool reflected;   // also sent back to its sender
    bool sent_as;     // its bytes replaced by `bytes` (a rewrite), before a cut or a flip
    bool cut_to_fit;  // with sent_as: the rewrite was longer than FATE_MAX_PAYLOAD
    const unsigned char* bytes;  // sent_as: not owned (the script's, or the relay's buffer)
    size_t bytes_len;
    bool held_at_stop;  // only in reports: still held when the adversary stopped
};

// A move of an attacker, from the command line: one direction's each.
struct Move {
    enum Kind { REPLACE, REFLECT, INJECT } kind;
    Direction dir;
    double share;  // REPLACE, REFLECT: the share of datagrams it applies to
    Window window;
    // REPLACE: every `from` becomes `to`; INJECT: `to` is the payload.
    unsigned char* from;
    size_t from_len;
    unsigned char* to;
    size_t to_len;
    // INJECT: right after datagram `after` of `dir` has gone on, or when
    // `at_us` has passed since the first datagram.
    uint64_t after;
    int64_t at_us;
};

// A datagram that nobody sent, towards `dir`'s receiver: from a move, or
// from a script's line. The bytes are not owned.
struct Injection {
    Direction dir;
    bool copy;  // the bytes of datagram `of` of direction `of_dir` as received
    Direction of_dir;
    uint64_t of;
    uint64_t after;  // right after datagram `after` of `after_dir` has gone on, or 0...
    Direction after_dir;
    int64_t at_us;  // ...when this long after the first datagram
    const unsigned char* bytes;
    size_t len;
    bool done;
    bool from_start;       // at_us counts from the adversary's start (an attacker's greeting)
    unsigned char* owned;  // bytes the relay owns (an attacker's), or null
};

// Seeds `r` for the moves of direction `d`: a stream of its own, so that
// moves leave the impairments' draws as they were.
void move_stream_seed(Rng* r, uint64_t seed, Direction d);

// Where a datagram stands: its number in its direction (from 1) and the
// time since the adversary's first datagram.
struct Place {
    uint64_t number;
    int64_t elapsed_us;
};

// Draws the fate of a datagram of `size` bytes. Every datagram takes the same
// draws whatever its fate and whether or not an impairment's window is open,
// so that a fate depends only on the seed, the impairments, the datagram's
// place and the sizes of the datagrams so far, and an impairment at 0% is a
// no-op for the others. Corruption and truncation need at least one byte; a
// dropped datagram has no other fate.
Fate impair_decide(const Impairments* im, FateStream* s, const Place* at, size_t size);

// True when `w` is open at `at`.
bool window_open(const Window* w, const Place* at);

#endif
