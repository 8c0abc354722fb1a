// What the adversary does to each datagram: the impairments of its command
// line, a random stream per direction, and the fate of one datagram drawn
// from them. Nothing here touches a socket, so all of it can be tested alone.
#ifndef ADVERSARY_IMPAIR_H
#define ADVERSARY_IMPAIR_H

#include <cstddef>
#include <cstdint>

// The two directions, in the order their streams and counters are kept.
enum Direction { TO_BANK = 0, TO_ATM = 1 };
constexpr int DIRECTIONS = 2;
const char* direction_name(Direction d);

// The impairments of one direction. Probabilities are fractions from 0 to 1;
// times are in microseconds.
struct Impairments {
    double loss;
    double reorder;
    double duplicate;
    double corrupt;
    double truncate;
    double replay;
    int64_t delay_us;
    int64_t jitter_us;
};

struct AdversaryConfig {
    uint64_t seed;
    bool seed_given;
    const char* record_path;  // null: no pcap record
    const char* log_path;     // null: no JSON log
    Impairments dir[DIRECTIONS];
};

// Parses the arguments after the program's name into `cfg`. Returns 0, or 2
// with one line in `error` (of `error_size` bytes) that names the bad word
// and what was expected, or 1 after --help (the usage is then in `error`).
int adversary_parse(int argc, char** argv, AdversaryConfig* cfg, char* error, size_t error_size);

// The usage text, several lines.
extern const char ADVERSARY_USAGE[];

// A random stream: xoshiro256**, seeded by splitmix64. Each direction draws
// from its own, seeded from the run's seed and the direction, so that the
// interleaving of the directions does not change either's fates.
struct Rng {
    uint64_t s[4];
};
void rng_seed(Rng* r, uint64_t seed, Direction d);
uint64_t rng_next(Rng* r);
double rng_unit(Rng* r);  // uniform in [0, 1)

// What happens to one datagram. Every datagram takes the same number of
// draws from its direction's stream, whatever its fate, so that a fate
// depends only on the seed, the impairments, the datagram's place in its
// direction and the sizes of the datagrams so far.
struct Fate {
    bool dropped;
    bool corrupted;
    size_t corrupt_bit;  // which bit of the payload is flipped
    bool truncated;
    size_t cut_to;  // the payload's new length, below the old one
    bool delayed;
    int64_t delay_us;
    bool reordered;        // held back until the next one in its direction has gone
    bool duplicated;       // one extra copy right after it
    bool replayed;         // also sends a copy of an earlier datagram of its direction
    uint64_t replay_pick;  // which earlier one, modulo how many are kept
};

// Draws the fate of a datagram of `size` bytes. Corruption and truncation
// need at least one byte; a dropped datagram has no other fate.
Fate impair_decide(const Impairments* im, Rng* r, size_t size);

#endif
