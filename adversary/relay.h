// Carrying out fates: each datagram from the ATM or the bank gets its fate
// (from the fate script, or drawn from the impairments), and goes out now,
// later from the timer queue, or after the next one of its direction, with
// its copies. Each step (its fate decided, a copy sent, its work done, held
// at the stop) is one event, which one function hands to the sinks: the
// log, the pcap record and standard output.
//
// Ownership: the relay owns every held datagram (one allocation each, with
// its bytes and its replay's); it does not own the socket, the script, the
// record or the log.
#ifndef ADVERSARY_RELAY_H
#define ADVERSARY_RELAY_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "adversary/attacker.h"
#include "adversary/impair.h"
#include "adversary/record.h"
#include "adversary/report.h"
#include "adversary/script.h"
#include "adversary/timers.h"
#include "router/ports.h"

constexpr size_t MAX_HELD = 10000;           // datagrams held per direction at most...
constexpr size_t MAX_HELD_BYTES = 16 << 20;  // ...and bytes
constexpr int64_t REORDER_MAX_US = 1000000;  // a held-back datagram goes after 1 s at most
constexpr size_t RELAY_RESERVE = 1 << 20;    // memory kept for the end of a run without any

struct Outgoing;

struct Lane {
    Impairments im;
    FateStream stream;
    Stats stats;
    bool keep_past;  // replays are possible in this direction
    // The last REPLAY_KEEP datagrams as received, for replays.
    unsigned char* past[REPLAY_KEEP];
    size_t past_len[REPLAY_KEEP];
    uint64_t past_seq[REPLAY_KEEP];
    size_t past_count;
    // A datagram held back by reorder until the next one has gone.
    Outgoing* back;
    int64_t back_since_us;
    // What this direction has in the timer queue, for its bound.
    size_t held;
    size_t held_bytes;
};

struct Relay {
    int fd;  // the socket datagrams go out of
    sockaddr_in to[DIRECTIONS];
    Lane lane[DIRECTIONS];
    TimerQueue timers;
    Script* script;  // null: fates are drawn
    Record* record;  // null: no pcap
    FILE* log;       // null: no JSON log
    int64_t start_us;
    int64_t first_us;  // the first datagram's arrival, or -1: windows count from it
    // The first write that failed: which file (or RELAY_MEMORY), and errno
    // then.
    const char* failed_path;
    int failed_errno;
    const char* record_path;
    const char* log_path;
    void* reserve;  // RELAY_RESERVE bytes, given back when memory runs out
    // The moves of the command line (not owned), and their draws.
    const Move* moves;
    size_t move_count;
    Rng move_rng[DIRECTIONS];
    // The datagrams to inject, from the moves and the script (owned; their
    // bytes are not).
    Injection* injections;
    size_t injection_count;
    size_t injection_capacity;
    // An attacker program that decides every fate (null: none); not owned.
    Attacker* attacker;
    uint64_t attacker_ids;  // datagrams asked about so far
    // Each id's direction and number, for an answer's "of".
    struct AttackerId {
        Direction dir;
        uint64_t seq;
    } * ids;
    size_t ids_capacity;
    // Wake-ups asked for and not yet given.
    struct Wake {
        char* tag;
        int64_t due_us;
    } * wakes;
    size_t wake_count;
    size_t wake_capacity;
    // The attacker's failure line; the run stops there with status 1.
    char attacker_error[512];
    bool attacker_failed;
};

// Hands `first`, the actions of the attacker's greeting answer, to the
// relay: times count from the adversary's start. Takes the answer.
void relay_attacker_greeting(Relay* r, AttackerAnswer* first);

// What `failed_path` names when memory ran out, rather than a file.
extern const char RELAY_MEMORY[];

// Sets up `r` for the socket `fd`, the impairments, the moves and the seed;
// the other members are the caller's to fill. The moves and the script must
// outlive the relay.
void relay_init(Relay* r, int fd, const Impairments im[DIRECTIONS], uint64_t seed, Script* script,
                const Move* moves = nullptr, size_t move_count = 0);

// Takes one datagram as received: `len` bytes of `data` (cut from
// `original_len`) from `from`, at `now_us`. A datagram from neither the ATM's
// nor the bank's port gets the drop notice on standard error.
void relay_datagram(Relay* r, const sockaddr_in* from, const unsigned char* data, size_t len,
                    size_t original_len, int64_t now_us);

// The attacker wrote between questions or exited: its line, and the stop.
void relay_attacker_check(Relay* r);

// Sends what is due at `now_us`.
void relay_run_due(Relay* r, int64_t now_us);

// When something held is due next, or -1 when nothing is held.
int64_t relay_next_due(const Relay* r);

// Reports every datagram still held as held at stop, and releases them.
void relay_stop(Relay* r);

#endif
