// The adversary's command line: options, impairments per direction, their
// windows and burst loss.
#ifndef ADVERSARY_COMMAND_LINE_H
#define ADVERSARY_COMMAND_LINE_H

#include <cstddef>
#include <cstdint>

#include "adversary/impair.h"
#include "adversary/label.h"

struct AdversaryConfig {
    uint64_t seed;
    bool seed_given;
    const char* record_path;  // null: no pcap record
    const char* log_path;     // null: no JSON log
    const char* script_path;  // null: no fate script
    const char* chart_path;   // null: no chart of the run (chart.h)
    LabelChoice label;        // what the chart's arrows show (label.h)
    bool label_given;
    Impairments dir[DIRECTIONS];
    const char* attacker;         // null: no attacker program
    int64_t attacker_timeout_us;  // for each of its answers
    // The moves (replace, reflect, inject), in the order given; each move
    // and its bytes are the config's (adversary_config_free).
    Move* moves;
    size_t move_count;
    size_t move_capacity;
};

// Releases what adversary_parse kept in `cfg`, whether it succeeded or not.
void adversary_config_free(AdversaryConfig* cfg);

// Parses the arguments after the program's name into `cfg`. Returns 0, or 2
// with one line in `error` (of `error_size` bytes) that names the bad word,
// escaped, and what was expected, or 1 after --help (the caller prints
// ADVERSARY_USAGE); adversary_config_free releases `cfg` in every case. A
// later impairment of a kind replaces an earlier one of the same
// kind in its directions, window and all.
int adversary_parse(int argc, char** argv, AdversaryConfig* cfg, char* error, size_t error_size);

// The usage text, several lines.
extern const char ADVERSARY_USAGE[];

// A time such as 250us, 20ms, 1.5s or 0 in microseconds, at most a minute;
// -1 otherwise.
int64_t parse_time(const char* text);

// A whole decimal number, digits only, that fits 64 bits.
bool parse_whole(const char* text, uint64_t* out);

#endif
