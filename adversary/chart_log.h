// The adversary's JSON log (log.h) read back for the chart: every line
// checked, the first datagrams kept whole with their payloads and the copies
// that went out, the rest only counted.
//
// Strict: a line that is not one of the log's objects, a word that is not a
// fate word, a datagram numbered out of turn, a copy of a datagram that was
// never received or a last line cut short is an error that names its line.
// Keys the log may gain later are passed over.
#ifndef ADVERSARY_CHART_LOG_H
#define ADVERSARY_CHART_LOG_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "adversary/impair.h"
#include "adversary/log.h"
#include "adversary/report.h"

// Datagrams kept whole at most, the first of the log; the chart draws no
// more (chart_draw.h), and says how many more the log has.
constexpr size_t CHART_MAX_DATAGRAMS = 10000;

// The longest line read: far above any line the adversary writes (a start
// line with a whole command line, a datagram's payload in hex), so that no
// log makes the reader take memory without bound.
constexpr size_t CHART_MAX_LINE = 16 << 20;

// Payload bytes kept at most, for the first datagrams: far above what
// CHART_MAX_DATAGRAMS of the relay's datagrams hold, far below what as
// many of the largest would; past it, as past CHART_MAX_DATAGRAMS, the
// rest are only counted.
constexpr size_t CHART_MAX_BYTES = 16 << 20;

// One copy that went out.
struct ChartCopy {
    Copy copy;
    int64_t t_us;
    size_t size;
    uint64_t replay_of;  // with COPY_REPLAY
    unsigned line;       // in the log, for ties in time
};

// One datagram as received, and what became of it.
struct ChartDatagram {
    Direction dir;
    uint64_t seq;
    size_t size;
    int64_t t_us;
    unsigned line;
    Fate fate;               // from its fate words (fate_set)
    size_t payload_at;       // its bytes, in ChartRun::bytes
    ChartCopy copy[COPIES];  // in the order they went
    int copies;
    bool held;  // still held when the adversary stopped
    int64_t held_us;
    unsigned held_line;
};

struct ChartRun {
    bool has_start;  // the log has its "start" line (older logs do not)
    uint64_t seed;
    char* impairments;        // owned; null without a start line
    char* script;             // owned; null without a fate script
    ChartDatagram* datagram;  // the first `count`, in the order received
    size_t count;
    size_t capacity;
    unsigned char* bytes;  // the payloads of those
    size_t bytes_len;
    size_t bytes_capacity;
    // Every datagram of the log, kept or not, per direction.
    uint64_t received[DIRECTIONS];
    uint64_t words[DIRECTIONS][FATE_WORDS];  // datagrams with each fate word...
    uint64_t copies[DIRECTIONS][COPIES];     // ...copies that went out...
    uint64_t held[DIRECTIONS];               // ...and datagrams held at the stop
    uint64_t not_kept;                       // datagrams past CHART_MAX_DATAGRAMS
    unsigned lines;
    int64_t last_us;  // the latest time in the log
};

// Reads the log from `in` (named `name` in messages) into `run`. Returns 0,
// 2 with "NAME:LINE: " and what is wrong in `error`, or 1 when it cannot be
// read or memory runs out (a message in `error` too). `run` is the caller's
// to release with chart_run_free either way.
int chart_log_read(FILE* in, const char* name, ChartRun* run, char* error, size_t error_size);

// The bytes of datagram `d`'s payload.
const unsigned char* chart_payload(const ChartRun* run, const ChartDatagram* d);

// Releases what `run` owns and empties it.
void chart_run_free(ChartRun* run);

#endif
