// The JSON log (--log): one object per line, for programs that read a run
// afterwards. Each line has "event", "t" (seconds since the adversary
// started) and, but for the first, "dir" and "seq"; the events:
//   "start"         the first line: "version" (LOG_VERSION), "seed", "impairments" (the command
//   line's
//                   words that are not options, as given) and, with a fate
//                   script, "script" (its file name);
//   "received"      a datagram from the ATM or the bank: "size", "payload"
//                   (its bytes as received, in hex), "fate" (a list of the
//                   fate words) and the words' arguments;
//   "sent"          a copy that went out: "copy" ("datagram", "duplicate" or
//                   "replay", with "replay_of") and "size";
//   "held at stop"  a datagram still held when the adversary stopped.
#ifndef ADVERSARY_LOG_H
#define ADVERSARY_LOG_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "adversary/impair.h"
#include "adversary/report.h"

// The log's form, in its start line's "version": 2 is standard JSON with
// text as UTF-8 (the first form, without "version", wrote every byte above
// ASCII as \u00XX).
constexpr int LOG_VERSION = 2;

// Each returns false when the write fails (the stream's error flag is set).
// `words` are the command line's `count` words after the program's name:
// every word from "--" on is an option with a value, and is left out.
[[nodiscard]] bool log_start(FILE* log, int64_t t_us, uint64_t seed, char* const* words, int count,
                             const char* script_path);
[[nodiscard]] bool log_received(FILE* log, int64_t t_us, Direction d, uint64_t seq,
                                const unsigned char* data, size_t len, const Fate* f);
[[nodiscard]] bool log_sent(FILE* log, int64_t t_us, Direction d, uint64_t seq, Copy copy,
                            size_t len, uint64_t replay_of);
[[nodiscard]] bool log_held(FILE* log, int64_t t_us, Direction d, uint64_t seq, size_t len);

#endif
