// Fate scripts: lines in the form of the adversary's own standard output,
// each giving one named datagram exactly that fate.
//
//   to-bank #4 15 B: dropped
//   to-atm #2: forwarded, delayed 20.4 ms, replayed #1
//   to-bank #3: forwarded, sent as "withdraw 99", reflected
//   to-bank injected 11 B after #3 (at 1204.5 ms): "withdraw 99"
//   to-atm injected at 1500 ms: "balance 0\n"
//   to-bank #5: forwarded, held until 2500 ms
//   to-bank injected after #7: copy of to-atm #2
//
// An injection is a datagram that nobody sent, towards its direction's
// receiver: right after the datagram it names has gone on (the time in
// parentheses is when it went, for the reader), or at a time since the
// first datagram. Its bytes are given in full, or are those of an earlier
// datagram of either direction as it was received ("copy of"): a chosen
// replay, towards either side. "held until" holds a datagram until a time
// since the first datagram.
//
// The size may be left out. A line whose fate is "forwarded" alone, or
// "held at stop" (which reports a stop, not a fate), names nothing. Blank
// lines and lines starting with # are skipped; any other line is an error.
#ifndef ADVERSARY_SCRIPT_H
#define ADVERSARY_SCRIPT_H

#include <cstddef>
#include <cstdint>

#include "adversary/impair.h"
#include "adversary/report.h"

struct Script;

// Reads `path`. Returns null with one line in `error` when the file cannot be
// read (`*status` 1, and errno says why) or a line is bad (`*status` 2: "FILE:LINE: " and the
// escaped word that is wrong, with what was expected).
Script* script_read(const char* path, char* error, size_t error_size, int* status);

// Parses one line into `dir`, `number` and `f`. Returns 1 for a fate, 0 for
// a line that names nothing, or -1 with the reason in `error`.
int script_parse_line(const char* line, Direction* dir, uint64_t* number, Fate* f, char* error,
                      size_t error_size);

// Parses an injection line into `out`, its bytes into `bytes`
// (FATE_MAX_PAYLOAD of them). Returns 1 for an injection, 0 for a line that
// is not one (not "<direction> injected"), or -1 with the reason in `error`.
int script_parse_injection(const char* line, Injection* out, unsigned char* bytes, char* error,
                           size_t error_size);

// The script's injections, in the order of its lines; their bytes are the
// script's.
const Injection* script_injections(const Script* s, size_t* count);

// The scripted fate of datagram `number` of direction `d`, or null when the
// script does not name it. Numbers are asked in increasing order per
// direction.
const Fate* script_find(Script* s, Direction d, uint64_t number);

// True when the script replays a datagram of direction `d`.
bool script_replays(const Script* s, Direction d);

// Releases the script. A null script does nothing.
void script_free(Script* s);

#endif
