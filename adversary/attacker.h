// An attacker program: the user's COMMAND, run with `sh -c`, that decides
// what becomes of each datagram. The adversary and COMMAND talk in JSON
// lines, protocol version 1, on COMMAND's standard input and output; its
// standard error passes through. This module runs COMMAND and speaks the
// protocol; it knows nothing of sockets, fates or the relay.
//
// The questions it writes (one line each, written by json-c):
//   {"hello": "atm-adversary", "version": 1, "seed": S}     once, first
//   {"id": I, "dir": "to-bank", "seq": N, "t": SECONDS, "payload": "HEX"}
//   {"wake": "TAG", "t": SECONDS}
// and the one line COMMAND gives back to each, in order:
//   {"hello": "attacker", "version": 1}    (optionally with "actions")
//   {"id": I, "actions": [...]}
//   {"wake": "TAG", "actions": [...]}
// Times are seconds with six decimals; payloads are lower-case hex.
//
// What an answer must be, decided here where the issue left it open. Any
// other answer fails the run: the adversary fails closed, never open.
// - An answer is one JSON object on one line of at most ATTACKER_MAX_LINE
//   bytes (read by json-c in its strict mode, which still takes a string
//   in single quotes), with exactly the keys above: an unknown key is
//   refused rather than ignored, so that a misspelt "payload" never sends
//   the original.
//   "actions" may be left out of the greeting's answer only.
// - An action is {"send": "to-bank"|"to-atm"} with optional "payload"
//   (hex, either case, at most ATTACKER_MAX_PAYLOAD bytes, "" for an empty
//   datagram), "of" (an id from 1 to the latest datagram asked about) and
//   "after"; or {"wake": "TAG"} with an optional "after". "payload" and
//   "of" together are refused. A send with neither is the datagram being
//   answered, so the greeting's and a wake-up's sends need one of them.
// - "after" is a non-negative JSON number of seconds, at most MAX_DELAY_US,
//   rounded to the microsecond.
// - A tag is 1 to ATTACKER_MAX_TAG bytes of printable ASCII other than
//   `"` and `\`, so that it stands in a fate line without escapes.
// - An answer holds at most ATTACKER_MAX_ACTIONS actions.
// - Anything COMMAND writes between questions is out of turn.
//
// A failure gives one line, without a newline or the program's name:
//   attacker "COMMAND", line L of its output: "TEXT": what is wrong
// COMMAND is cut to 60 bytes and the text of the line to 80, both escaped.
// Where no line came (a timeout, an exit) the quoted text is left out.
//
// COMMAND runs in a process group of its own, so that a terminal's ^C
// stops the adversary, which then stops COMMAND, rather than COMMAND
// first (which would read as an exit before the stop). Its shell is killed
// if the adversary dies; what the shell started then sees its input end.
// The module writes with SIGPIPE blocked: COMMAND having gone is an error
// line, not the adversary's death.
#ifndef ADVERSARY_ATTACKER_H
#define ADVERSARY_ATTACKER_H

#include <cstddef>
#include <cstdint>

#include "adversary/impair.h"

constexpr int ATTACKER_VERSION = 1;
constexpr size_t ATTACKER_MAX_PAYLOAD = 65507;  // the largest datagram relayed
constexpr size_t ATTACKER_MAX_LINE = 1U << 20;  // bytes of one answer
constexpr size_t ATTACKER_MAX_ACTIONS = 256;    // actions of one answer
constexpr size_t ATTACKER_MAX_TAG = 64;         // bytes of a wake-up's tag
constexpr int64_t ATTACKER_GRACE_US = 1000000;  // for COMMAND to exit at the stop

// One action of an answer. A send with neither payload nor `of` sends the
// datagram being answered (for a wake-up answer, a send needs one of them).
struct AttackerAction {
    enum Kind { SEND, WAKE } kind;
    Direction to;            // SEND: the side it goes to
    unsigned char* payload;  // SEND with "payload": its bytes (owned by the answer), else null;
                             // an empty payload is non-null with len 0
    size_t len;
    bool has_of;  // SEND with "of": the id of an earlier datagram
    uint64_t of;
    int64_t after_us;  // "after", 0 when not given
    char* tag;         // WAKE: its tag (owned by the answer), else null
};
// The actions of one answer, in the order COMMAND gave them. An empty
// answer ({0} or after attacker_answer_free) drops the datagram.
struct AttackerAnswer {
    AttackerAction* action;
    size_t count;
};
// Releases what the answer owns and leaves it empty. Accepts an empty one.
void attacker_answer_free(AttackerAnswer* a);

struct Attacker;

// Starts `sh -c command` with pipes on its stdin and stdout (stderr passes
// through), writes the greeting with `seed`, and reads its answer within
// `timeout_us`: its "actions" (if any) go to `first`, which the caller
// frees. Null with one line in `error` on any failure (the line names
// COMMAND and what is wrong); nothing is left running then.
Attacker* attacker_start(const char* command, uint64_t seed, int64_t timeout_us,
                         AttackerAnswer* first, char* error, size_t error_size);

// Asks about datagram `id` (numbered in both directions from 1, each next
// id one more than the last), `seq` in its direction, `t_us` since the
// first datagram (below zero is written as 0), and waits for the answer
// within the timeout; `out` gets its actions and is the caller's to free.
// Returns false with one line in `error` on a timeout, bad JSON, an answer
// that is not a valid answer, an id out of turn, or COMMAND having exited;
// the line names COMMAND, quotes its line (escaped, cut) and says what is
// wrong. After a failure the attacker answers nothing more: every later
// call fails with the same line.
[[nodiscard]] bool attacker_datagram(Attacker* a, uint64_t id, Direction d, uint64_t seq,
                                     int64_t t_us, const unsigned char* data, size_t len,
                                     AttackerAnswer* out, char* error, size_t error_size);

// The same for a wake-up it asked for; `tag` is the one of its request.
[[nodiscard]] bool attacker_wake(Attacker* a, const char* tag, int64_t t_us, AttackerAnswer* out,
                                 char* error, size_t error_size);

// The descriptor to watch between questions (COMMAND's stdout): readable
// means it wrote out of turn or exited; then attacker_check gives the line.
int attacker_fd(const Attacker* a);

// False with one line in `error` when COMMAND wrote out of turn, closed its
// output or exited; true when it is quietly waiting. Never blocks.
[[nodiscard]] bool attacker_check(Attacker* a, char* error, size_t error_size);

// At the stop: closes COMMAND's stdin, waits up to ATTACKER_GRACE_US for
// it to exit, kills its process group if it lingers, reaps it. Accepts null.
void attacker_free(Attacker* a);

#endif
