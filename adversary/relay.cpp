#include "adversary/relay.h"

#include <sys/socket.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "adversary/array.h"
#include "adversary/log.h"
#include "router/clock.h"
#include "router/ports.h"
#include "router/router.h"

// A datagram on its way out, with what goes out right after it; its bytes
// (and its replay's, after them) follow the record in the same allocation.
struct Outgoing {
    Direction dir;
    uint64_t seq;
    size_t received_len;  // as received, for the report of a stop
    size_t len;           // as it goes out
    size_t replay_len;
    uint64_t replay_of;
    bool reordered;
    bool duplicated;
    bool replayed;
    bool reflected;
    unsigned char* data;
};

static_assert(FATE_MAX_PAYLOAD == MESG_SIZE, "a line's payload is what the relay can send");

const char RELAY_MEMORY[] = "memory";

namespace {

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Memory ran out (for a held datagram, or for a line of the log): the run
// ends there as after a failed write, so that its summary and the end of
// its log are still written; the reserve, given back now, is the memory
// that writing them takes.
void out_of_memory(Relay* r)
{
    free(r->reserve);
    r->reserve = nullptr;
    if (r->failed_path == nullptr) {
        r->failed_path = RELAY_MEMORY;
        r->failed_errno = ENOMEM;
    }
}

void write_failed(Relay* r, const char* path)
{
    if (errno == ENOMEM) {
        out_of_memory(r);
    } else if (r->failed_path == nullptr) {
        r->failed_path = path;
        r->failed_errno = errno != 0 ? errno : EIO;
    }
}

void record(Relay* r, const sockaddr_in* from, const sockaddr_in* to, const unsigned char* data,
            size_t len, size_t original_len)
{
    if (r->record != nullptr && !record_add(r->record, from, to, data, len, original_len))
        write_failed(r, r->record_path);
}

// Each step of a datagram's walk, as the sinks take it: the log, the pcap
// record and standard output are written here and nowhere else.
enum class Step {
    DECIDED,       // its fate drawn or scripted: the log's "received" line
    SENT,          // a copy went out: the record and the log's "sent" line
    DONE,          // all it had to do now is done: its line on standard output
    HELD_AT_STOP,  // still held when the adversary stopped: its line, and the log's
    INJECTED,      // a datagram nobody sent went out: the record and its line
};

struct Event {
    Step step;
    Direction dir;
    uint64_t seq;
    const unsigned char* data;  // as received (DECIDED) or as sent (SENT)
    size_t len;
    const Fate* fate;  // DECIDED, DONE, HELD_AT_STOP
    Copy copy;         // SENT
    uint64_t replay_of;
    int64_t t_us;  // since the adversary started (INJECTED: since the first datagram)
    Direction after_dir = TO_BANK;  // INJECTED: the direction of datagram `seq`
};

// A line on standard output. Its stream keeps its error flag, so a write
// that failed at any flush so far ends the run as a file's would.
void print_line(Relay* r, const Event& e)
{
    // A rewrite's bytes in full, each escaped in four at most.
    static char words[FATE_MAX_PAYLOAD * 4 + 512];
    errno = 0;
    if (e.step == Step::INJECTED) {
        // Its bytes: a copy's by the datagram it copies, so that its line
        // reads back as a copy of that one.
        words[0] = '"';
        escape_text(reinterpret_cast<const char*>(e.data), e.len, words + 1, sizeof words - 2);
        const size_t end = strlen(words);
        words[end] = '"';
        words[end + 1] = '\0';
        if (e.fate->replayed)
            snprintf(words, sizeof words, "copy of %s #%" PRIu64,
                     direction_name(e.fate->reflected ? static_cast<Direction>(1 - e.dir) : e.dir),
                     e.fate->replay_of);
        char when[32];
        ms_text(static_cast<uint64_t>(e.t_us), when, sizeof when);
        if (e.seq > 0 && e.after_dir != e.dir)
            printf("%s injected %zu B after %s #%" PRIu64 " (at %s ms): %s\n",
                   direction_name(e.dir), e.len, direction_name(e.after_dir), e.seq, when, words);
        else if (e.seq > 0)
            printf("%s injected %zu B after #%" PRIu64 " (at %s ms): %s\n", direction_name(e.dir),
                   e.len, e.seq, when, words);
        else
            printf("%s injected %zu B at %s ms: %s\n", direction_name(e.dir), e.len, when, words);
    } else {
        fate_text(e.fate, words, sizeof words);
        printf("%s #%" PRIu64 " %zu B: %s\n", direction_name(e.dir), e.seq, e.len, words);
    }
    if (ferror(stdout) != 0)
        write_failed(r, "standard output");
}

void emit(Relay* r, const Event& e)
{
    bool logged = true;
    switch (e.step) {
    case Step::DECIDED:
        logged =
            r->log == nullptr || log_received(r->log, e.t_us, e.dir, e.seq, e.data, e.len, e.fate);
        break;
    case Step::SENT:
        if (r->record != nullptr) {
            const sockaddr_in from = loopback(ROUTER_PORT);
            const sockaddr_in dest = loopback(e.dir == TO_BANK ? BANK_PORT : ATM_PORT);
            record(r, &from, &dest, e.data, e.len, e.len);
        }
        logged =
            r->log == nullptr || log_sent(r->log, e.t_us, e.dir, e.seq, e.copy, e.len, e.replay_of);
        break;
    case Step::DONE:
        print_line(r, e);
        break;
    case Step::HELD_AT_STOP:
        print_line(r, e);
        logged = r->log == nullptr || log_held(r->log, e.t_us, e.dir, e.seq, e.len);
        break;
    case Step::INJECTED:
        if (r->record != nullptr) {
            const sockaddr_in from = loopback(ROUTER_PORT);
            const sockaddr_in dest = loopback(e.dir == TO_BANK ? BANK_PORT : ATM_PORT);
            record(r, &from, &dest, e.data, e.len, e.len);
        }
        print_line(r, e);
        break;
    }
    if (!logged)
        write_failed(r, r->log_path);
}

// Sends one copy and counts it only when it went.
void send_copy(Relay* r, Direction dir, uint64_t seq, Copy copy, const unsigned char* data,
               size_t len, uint64_t replay_of)
{
    Stats* st = &r->lane[dir].stats;
    // A reflection goes back to where the datagram came from.
    const sockaddr_in* to = &r->to[copy == COPY_REFLECTION ? 1 - dir : dir];
    if (sendto(r->fd, data, len, 0, reinterpret_cast<const sockaddr*>(to), sizeof *to) < 0) {
        st->send_failed++;
        return;
    }
    if (copy != COPY_REFLECTION)
        (copy == COPY_DATAGRAM    ? st->forwarded
         : copy == COPY_DUPLICATE ? st->duplicated
                                  : st->replayed)++;
    emit(r, Event{Step::SENT, dir, seq, data, len, nullptr, copy, replay_of,
                  monotonic_us() - r->start_us});
}

void send_all(Relay* r, const Outgoing* out, const unsigned char* data,
              const unsigned char* replay_data)
{
    send_copy(r, out->dir, out->seq, COPY_DATAGRAM, data, out->len, 0);
    if (out->duplicated)
        send_copy(r, out->dir, out->seq, COPY_DUPLICATE, data, out->len, 0);
    if (out->replayed)
        send_copy(r, out->dir, out->seq, COPY_REPLAY, replay_data, out->replay_len, out->replay_of);
    if (out->reflected)
        send_copy(r, out->dir, out->seq, COPY_REFLECTION, data, out->len, 0);
}

void release_back(Relay* r, Lane* lane);

// Sends a datagram whose time has come, with its copies, and lets a
// datagram held back in its direction go after it; or holds it back, when it
// is to be reordered and nothing is held back yet. Takes `out`.
void send_or_hold_back(Relay* r, Outgoing* out)
{
    Lane* lane = &r->lane[out->dir];
    if (out->reordered && lane->back == nullptr) {
        out->reordered = false;
        lane->back = out;
        lane->back_since_us = monotonic_us();
        return;
    }
    send_all(r, out, out->data, out->data + out->len);
    free(out);
    release_back(r, lane);
}

void release_back(Relay* r, Lane* lane)
{
    Outgoing* back = lane->back;
    lane->back = nullptr;
    if (back != nullptr)
        send_or_hold_back(r, back);
}

void keep_for_replay(Relay* r, Lane* lane, uint64_t seq, const unsigned char* data, size_t len)
{
    const size_t slot = (seq - 1) % REPLAY_KEEP;
    free(lane->past[slot]);
    lane->past[slot] = static_cast<unsigned char*>(malloc(len > 0 ? len : 1));
    if (lane->past[slot] == nullptr) {
        // Nothing kept in the slot: no replay can copy it.
        lane->past_seq[slot] = 0;
        out_of_memory(r);
        return;
    }
    memcpy(lane->past[slot], data, len);
    lane->past_len[slot] = len;
    lane->past_seq[slot] = seq;
    if (lane->past_count < REPLAY_KEEP)
        lane->past_count++;
}

// The fate of datagram `seq` of `lane`: the script's when it names it,
// otherwise drawn. Draws are taken either way, so that the script changes no
// other datagram's fate. What cannot apply to this datagram (a cut or a bit
// beyond its length, a replay of a datagram not kept) is left out.
// Where a rewrite is made: one datagram's at a time, until it has gone out
// or been copied to be held.
unsigned char rewritten[FATE_MAX_PAYLOAD];

// The moves of direction `dir` on a datagram whose fate is not scripted:
// each takes its one draw whether or not it applies, so that a move's share
// depends only on the seed and the datagram's place. Rewrites apply in the
// order given, each to the bytes the one before left.
void apply_moves(Relay* r, Direction dir, const Place* at, const unsigned char* data, size_t len,
                 Fate* f)
{
    static unsigned char work[FATE_MAX_PAYLOAD];
    const unsigned char* cur = data;
    size_t cur_len = len;
    bool changed = false;
    bool cut = false;
    for (size_t i = 0; i < r->move_count; i++) {
        const Move& m = r->moves[i];
        if (m.dir != dir || m.kind == Move::INJECT)
            continue;
        const double u = rng_unit(&r->move_rng[dir]);
        if (f->dropped || u >= m.share || !window_open(&m.window, at))
            continue;
        if (m.kind == Move::REFLECT) {
            f->reflected = true;
            continue;
        }
        // Every occurrence, left to right, none overlapping.
        size_t n = 0;
        bool found = false;
        for (size_t k = 0; k < cur_len;) {
            if (k + m.from_len <= cur_len && memcmp(cur + k, m.from, m.from_len) == 0) {
                for (size_t j = 0; j < m.to_len; j++)
                    if (n < FATE_MAX_PAYLOAD)
                        work[n++] = m.to[j];
                    else
                        cut = true;
                k += m.from_len;
                found = true;
            } else {
                if (n < FATE_MAX_PAYLOAD)
                    work[n++] = cur[k];
                else
                    cut = true;
                k++;
            }
        }
        if (!found)
            continue;
        memcpy(rewritten, work, n);
        cur = rewritten;
        cur_len = n;
        changed = true;
    }
    if (changed) {
        f->sent_as = true;
        f->cut_to_fit = cut;
        f->bytes = rewritten;
        f->bytes_len = cur_len;
    }
}

Fate decide(Relay* r, Direction dir, const Place* at, const unsigned char* data, size_t len)
{
    Lane* lane = &r->lane[dir];
    Fate f = impair_decide(&lane->im, &lane->stream, at, len);
    const Fate* scripted = script_find(r->script, dir, at->number);
    if (scripted == nullptr)
        apply_moves(r, dir, at, data, len, &f);
    else {
        // The moves' draws are taken all the same.
        Fate ignored{};
        apply_moves(r, dir, at, data, len, &ignored);
    }
    if (scripted != nullptr) {
        f = *scripted;
        const size_t base_len = f.sent_as ? f.bytes_len : len;
        if (f.truncated && f.cut_to >= base_len)
            f.truncated = false;
        const size_t out_len = f.truncated ? f.cut_to : base_len;
        if (f.corrupted && f.corrupt_bit >= out_len * 8)
            f.corrupted = false;
        if (f.replayed) {
            const size_t slot = (f.replay_of - 1) % REPLAY_KEEP;
            f.replayed = f.replay_of < at->number && lane->past[slot] != nullptr &&
                         lane->past_seq[slot] == f.replay_of;
        }
    } else {
        // A cut or a flip drawn for the bytes received works on a rewrite's
        // when it fits them.
        const size_t base_len = f.sent_as ? f.bytes_len : len;
        if (f.truncated && f.cut_to >= base_len)
            f.truncated = false;
        if (f.corrupted && f.corrupt_bit >= (f.truncated ? f.cut_to : base_len) * 8)
            f.corrupted = false;
    }
    if (scripted == nullptr && f.replayed) {
        // A random one of those kept; none yet for the first.
        f.replayed = lane->past_count > 0;
        if (f.replayed)
            f.replay_of = lane->past_seq[f.replay_pick % lane->past_count];
    }
    return f;
}

// Sends a datagram that nobody sent; its line says where it stands among
// its direction's datagrams, so that the line read back puts it there.
void inject(Relay* r, Injection* in, int64_t now, const Place* after = nullptr,
            Direction after_dir = TO_BANK)
{
    in->done = true;
    Stats* st = &r->lane[in->dir].stats;
    const sockaddr_in* to = &r->to[in->dir];
    if (in->copy) {
        // A copy of a datagram not kept (not yet come, or too far back) is
        // nothing to send.
        const Lane* of = &r->lane[in->of_dir];
        const size_t slot = (in->of - 1) % REPLAY_KEEP;
        if (in->of == 0 || of->past[slot] == nullptr || of->past_seq[slot] != in->of)
            return;
        in->bytes = of->past[slot];
        in->len = of->past_len[slot];
    }
    if (sendto(r->fd, in->bytes, in->len, 0, reinterpret_cast<const sockaddr*>(to), sizeof *to) <
        0) {
        st->send_failed++;
        return;
    }
    // Before any datagram of its direction it can only be placed by its
    // time: the time it was due, so that the line reads back as itself.
    const int64_t t =
        st->received > 0 || in->after > 0 || after != nullptr ? now - r->first_us : in->at_us;
    Fate copy{};
    copy.replayed = in->copy;
    copy.replay_of = in->of;
    copy.reflected = in->of_dir != in->dir;
    // Its place: right after the datagram whose answer sent it, or after
    // the last of its own direction.
    emit(r,
         Event{Step::INJECTED, in->dir, after != nullptr ? after->number : st->received, in->bytes,
               in->len, &copy, COPY_DATAGRAM, 0, t, after != nullptr ? after_dir : in->dir});
}

// When the next timed injection is due, or -1: none before the first
// datagram, from which their times count.
int64_t injection_due(const Relay* r, const Injection& in)
{
    if (in.done || in.after != 0)
        return -1;
    if (in.from_start)
        return r->start_us + in.at_us;
    return r->first_us >= 0 ? r->first_us + in.at_us : -1;
}

// When the next timed injection is due, or -1; with `wakes`, the next
// wake-up of the attacker too.
int64_t next_injection(const Relay* r, bool wakes = true)
{
    int64_t due = -1;
    for (size_t i = 0; i < r->injection_count; i++) {
        const int64_t d = injection_due(r, r->injections[i]);
        if (d >= 0 && (due < 0 || d < due))
            due = d;
    }
    for (size_t i = 0; wakes && i < r->wake_count; i++)
        if (due < 0 || r->wakes[i].due_us < due)
            due = r->wakes[i].due_us;
    return due;
}

void attacker_fail(Relay* r, const char* line)
{
    if (!r->attacker_failed)
        snprintf(r->attacker_error, sizeof r->attacker_error, "%s", line);
    r->attacker_failed = true;
}

bool add_injection(Relay* r, const Injection& in)
{
    if (!array_grow(&r->injections, &r->injection_capacity, r->injection_count + 1)) {
        free(in.owned);
        out_of_memory(r);
        return false;
    }
    r->injections[r->injection_count++] = in;
    return true;
}

// One of an answer's sends that is not the datagram's own fate: its bytes
// (given, a copy of an earlier datagram, or the datagram's own as received)
// go now, or after its time, each with a line of its own. `base_us` is the
// time its "after" counts from.
void attacker_send(Relay* r, const AttackerAction& a, const unsigned char* own, size_t own_len,
                   int64_t now, bool from_start, const Place* after = nullptr,
                   Direction after_dir = TO_BANK)
{
    Injection in{};
    in.dir = a.to;
    if (a.has_of && a.of >= 1 && a.of <= r->attacker_ids) {
        in.copy = true;
        in.of_dir = r->ids[a.of - 1].dir;
        in.of = r->ids[a.of - 1].seq;
    } else {
        const unsigned char* bytes = a.payload != nullptr ? a.payload : own;
        size_t len = a.payload != nullptr ? a.len : own_len;
        if (bytes == nullptr)
            return;
        // The relay sends no more of a datagram than it receives.
        if (len > FATE_MAX_PAYLOAD)
            len = FATE_MAX_PAYLOAD;
        in.owned = static_cast<unsigned char*>(malloc(len > 0 ? len : 1));
        if (in.owned == nullptr) {
            out_of_memory(r);
            return;
        }
        memcpy(in.owned, bytes, len);
        in.bytes = in.owned;
        in.len = len;
    }
    if (a.after_us == 0) {
        inject(r, &in, now, after, after_dir);
        free(in.owned);
        return;
    }
    in.from_start = from_start;
    in.at_us = (from_start ? now - r->start_us : now - r->first_us) + a.after_us;
    (void)add_injection(r, in);
}

void attacker_wake_at(Relay* r, const AttackerAction& a, int64_t now)
{
    if (!array_grow(&r->wakes, &r->wake_capacity, r->wake_count + 1)) {
        out_of_memory(r);
        return;
    }
    Relay::Wake* w = &r->wakes[r->wake_count];
    w->tag = strdup(a.tag);
    if (w->tag == nullptr) {
        out_of_memory(r);
        return;
    }
    w->due_us = now + a.after_us;
    r->wake_count++;
}

// The actions of an answer about no datagram (the greeting, a wake-up).
void attacker_actions(Relay* r, AttackerAnswer* answer, int64_t now, bool from_start)
{
    for (size_t i = 0; i < answer->count; i++) {
        const AttackerAction& a = answer->action[i];
        if (a.kind == AttackerAction::WAKE)
            attacker_wake_at(r, a, now);
        else
            attacker_send(r, a, nullptr, 0, now, from_start);
    }
    attacker_answer_free(answer);
}

// The attacker's answer about a datagram, as its fate: its first send of
// the datagram itself towards its receiver (with other bytes or later, or
// not) makes it forwarded (sent as, delayed), a second one duplicated, one
// back to its sender reflected; no such send drops it. Its other sends are
// left in `answer` (not marked used), for after the datagram has gone on.
// A failure stops the run, and the datagram goes nowhere.
Fate ask_attacker(Relay* r, Direction dir, const Place* at, const unsigned char* data, size_t len,
                  int64_t now, AttackerAnswer* answer, bool* used)
{
    (void)now;
    Fate f{};
    const uint64_t id = r->attacker_ids + 1;
    if (!array_grow(&r->ids, &r->ids_capacity, id)) {
        out_of_memory(r);
        f.dropped = true;
        return f;
    }
    r->attacker_ids = id;
    r->ids[id - 1] = Relay::AttackerId{dir, at->number};
    char error[512];
    if (!attacker_datagram(r->attacker, id, dir, at->number, at->elapsed_us, data, len, answer,
                           error, sizeof error)) {
        attacker_fail(r, error);
        f.dropped = true;
        return f;
    }
    bool own = false;
    for (size_t i = 0; i < answer->count && i < ATTACKER_MAX_ACTIONS; i++) {
        const AttackerAction& a = answer->action[i];
        if (a.kind != AttackerAction::SEND || a.has_of)
            continue;
        const bool plain = a.payload == nullptr && a.after_us == 0;
        if (!own && a.to == dir) {
            own = true;
            used[i] = true;
            if (a.payload != nullptr && (a.len != len || memcmp(a.payload, data, len) != 0)) {
                f.sent_as = true;
                f.cut_to_fit = a.len > FATE_MAX_PAYLOAD;
                f.bytes_len = f.cut_to_fit ? FATE_MAX_PAYLOAD : a.len;
                memcpy(rewritten, a.payload, f.bytes_len);
                f.bytes = rewritten;
            }
            f.delayed = a.after_us > 0;
            f.delay_us = a.after_us;
        } else if (own && plain && a.to == dir && !f.duplicated && !f.sent_as && !f.delayed) {
            used[i] = true;
            f.duplicated = true;
        } else if (own && plain && a.to != dir && !f.reflected && !f.sent_as && !f.delayed) {
            used[i] = true;
            f.reflected = true;
        }
    }
    f.dropped = !own;
    return f;
}

// Carries out the fate of one datagram from the ATM or the bank. `data` is
// the datagram as received; it is kept as it is for later replays, after
// anything that copies an earlier one has done so.
void carry_out(Relay* r, Direction dir, const unsigned char* data, size_t len, int64_t now)
{
    Lane* lane = &r->lane[dir];
    Stats* st = &lane->stats;
    const uint64_t seq = ++st->received;
    if (r->first_us < 0)
        r->first_us = now;
    const Place at{seq, now - r->first_us};
    AttackerAnswer answer{};
    bool used[ATTACKER_MAX_ACTIONS] = {};
    Fate f = r->attacker != nullptr ? ask_attacker(r, dir, &at, data, len, now, &answer, used)
                                    : decide(r, dir, &at, data, len);

    if (f.dropped) {
        st->dropped++;
    } else {
        // What goes out: the datagram or its rewrite, or a cut or damaged
        // copy of it.
        static unsigned char work[MESG_SIZE];
        // A rewrite always has its bytes (the script's, or the relay's).
        const unsigned char* base = f.sent_as && f.bytes != nullptr ? f.bytes : data;
        const unsigned char* payload = base;
        const size_t out_len = f.truncated ? f.cut_to : base != data ? f.bytes_len : len;
        if (f.corrupted) {
            memcpy(work, base, out_len);
            work[f.corrupt_bit / 8] ^= static_cast<unsigned char>(1U << (f.corrupt_bit % 8));
            payload = work;
        }
        const size_t slot = (f.replay_of - 1) % REPLAY_KEEP;
        const unsigned char* replay_data = f.replayed ? lane->past[slot] : nullptr;
        const size_t replay_len = replay_data != nullptr ? lane->past_len[slot] : 0;
        bool hold = (f.delayed || f.held_until) && !f.not_delayed;
        if (hold &&
            (lane->held >= MAX_HELD || lane->held_bytes + out_len + replay_len > MAX_HELD_BYTES)) {
            f.not_delayed = true;
            f.held = lane->held;
            hold = false;
        }
        st->delayed += hold ? 1 : 0;
        st->not_delayed += f.not_delayed ? 1 : 0;
        st->reordered += f.reordered ? 1 : 0;
        st->corrupted += f.corrupted ? 1 : 0;
        st->truncated += f.truncated ? 1 : 0;
        emit(r, Event{Step::DECIDED, dir, seq, data, len, &f, COPY_DATAGRAM, 0, now - r->start_us});

        Outgoing header{dir,         seq,          len,        out_len,     replay_len, f.replay_of,
                        f.reordered, f.duplicated, f.replayed, f.reflected, nullptr};
        // It waits: it gets bytes of its own, and so does its replay. Without
        // the memory for them it goes now, and the run ends.
        auto* out = hold || f.reordered
                        ? static_cast<Outgoing*>(malloc(sizeof(Outgoing) + out_len + replay_len))
                        : nullptr;
        if ((hold || f.reordered) && out == nullptr)
            out_of_memory(r);
        if (out != nullptr) {
            *out = header;
            out->data = reinterpret_cast<unsigned char*>(out + 1);
            memcpy(out->data, payload, out_len);
            if (replay_len > 0)
                memcpy(out->data + out_len, replay_data, replay_len);
            // A time of its own counts from the first datagram; one gone
            // by already is now.
            const int64_t due = !f.held_until                    ? now + f.delay_us
                                : r->first_us + f.until_us > now ? r->first_us + f.until_us
                                                                 : now;
            if (hold && !timers_push(&r->timers, due, out)) {
                out_of_memory(r);
                out->reordered = false;
                send_or_hold_back(r, out);
            } else if (hold) {
                lane->held++;
                lane->held_bytes += out_len + replay_len;
            } else {
                send_or_hold_back(r, out);
            }
        } else {
            // It goes now, straight from where it is.
            send_all(r, &header, payload, replay_data);
            release_back(r, lane);
        }
    }
    if (f.dropped)
        emit(r, Event{Step::DECIDED, dir, seq, data, len, &f, COPY_DATAGRAM, 0, now - r->start_us});
    emit(r, Event{Step::DONE, dir, seq, data, len, &f, COPY_DATAGRAM, 0, now - r->start_us});
    if (lane->keep_past)
        keep_for_replay(r, lane, seq, data, len);
    for (size_t i = 0; i < r->injection_count; i++) {
        Injection& in = r->injections[i];
        if (!in.done && in.after_dir == dir && in.after == seq)
            inject(r, &in, now, &at, dir);
    }
    // The attacker's other sends, once this one has gone on.
    for (size_t i = 0; i < answer.count; i++) {
        const AttackerAction& a = answer.action[i];
        if (a.kind == AttackerAction::WAKE)
            attacker_wake_at(r, a, now);
        else if (i >= ATTACKER_MAX_ACTIONS || !used[i])
            attacker_send(r, a, data, len, now, false, &at, dir);
    }
    attacker_answer_free(&answer);
}

void report_held(Relay* r, const Outgoing* out)
{
    Fate f{};
    f.held_at_stop = true;
    r->lane[out->dir].stats.held_at_stop++;
    emit(r, Event{Step::HELD_AT_STOP, out->dir, out->seq, nullptr, out->received_len, &f,
                  COPY_DATAGRAM, 0, monotonic_us() - r->start_us});
}

}  // namespace

void relay_init(Relay* r, int fd, const Impairments im[DIRECTIONS], uint64_t seed, Script* script,
                const Move* moves, size_t move_count)
{
    r->fd = fd;
    r->script = script;
    r->moves = moves;
    r->move_count = move_count;
    size_t scripted = 0;
    const Injection* from_script = script_injections(script, &scripted);
    size_t& capacity = r->injection_capacity;
    for (size_t i = 0; i < move_count + scripted; i++) {
        Injection in{};
        if (i < move_count) {
            const Move& m = moves[i];
            if (m.kind != Move::INJECT)
                continue;
            in.dir = m.dir;
            in.after_dir = m.dir;
            in.after = m.after;
            in.at_us = m.at_us;
            in.bytes = m.to;
            in.len = m.to_len;
        } else {
            in = from_script[i - move_count];
        }
        if (!array_grow(&r->injections, &capacity, r->injection_count + 1)) {
            out_of_memory(r);
            break;
        }
        r->injections[r->injection_count++] = in;
    }
    r->first_us = -1;
    r->start_us = monotonic_us();
    r->reserve = malloc(RELAY_RESERVE);
    for (int d = 0; d < DIRECTIONS; d++) {
        const auto dir = static_cast<Direction>(d);
        Lane* lane = &r->lane[d];
        lane->im = im[d];
        fate_stream_seed(&lane->stream, seed, dir);
        move_stream_seed(&r->move_rng[d], seed, dir);
        lane->keep_past = im[d].replay > 0 || script_replays(script, dir) || r->attacker != nullptr;
        for (size_t i = 0; i < r->injection_count; i++)
            lane->keep_past =
                lane->keep_past || (r->injections[i].copy && r->injections[i].of_dir == dir);
    }
    // The local host as a destination, as the router sends.
    r->to[TO_BANK] = loopback(BANK_PORT);
    r->to[TO_ATM] = loopback(ATM_PORT);
    r->to[TO_BANK].sin_addr.s_addr = htonl(INADDR_ANY);
    r->to[TO_ATM].sin_addr.s_addr = htonl(INADDR_ANY);
}

void relay_datagram(Relay* r, const sockaddr_in* from, const unsigned char* data, size_t len,
                    size_t original_len, int64_t now_us)
{
    const sockaddr_in to = loopback(ROUTER_PORT);
    record(r, from, &to, data, len, original_len);
    const Sender sender = sender_of(ntohs(from->sin_port));
    if (sender == Sender::stranger) {
        fwrite(ROUTER_DROP_NOTICE, 1, sizeof ROUTER_DROP_NOTICE - 1, stderr);
        return;
    }
    carry_out(r, sender == Sender::atm ? TO_BANK : TO_ATM, data, len, now_us);
}

void relay_attacker_greeting(Relay* r, AttackerAnswer* first)
{
    attacker_actions(r, first, monotonic_us(), true);
}

void relay_attacker_check(Relay* r)
{
    char error[512];
    if (r->attacker != nullptr && !attacker_check(r->attacker, error, sizeof error))
        attacker_fail(r, error);
}

void relay_run_due(Relay* r, int64_t now_us)
{
    for (const TimerEntry* e = timers_peek(&r->timers); e != nullptr && e->due_us <= now_us;
         e = timers_peek(&r->timers)) {
        auto* out = static_cast<Outgoing*>(timers_pop(&r->timers));
        Lane* lane = &r->lane[out->dir];
        lane->held--;
        lane->held_bytes -= out->len + out->replay_len;
        send_or_hold_back(r, out);
    }
    for (Lane& lane : r->lane)
        if (lane.back != nullptr && lane.back_since_us + REORDER_MAX_US <= now_us)
            release_back(r, &lane);
    // Wake-ups the attacker asked for, each answered before the next.
    for (size_t i = 0; i < r->wake_count && !r->attacker_failed;) {
        if (r->wakes[i].due_us > now_us) {
            i++;
            continue;
        }
        const Relay::Wake w = r->wakes[i];
        r->wakes[i] = r->wakes[--r->wake_count];
        AttackerAnswer answer{};
        char error[512];
        if (!attacker_wake(r->attacker, w.tag,
                           now_us - (r->first_us >= 0 ? r->first_us : r->start_us), &answer, error,
                           sizeof error))
            attacker_fail(r, error);
        else
            attacker_actions(r, &answer, now_us, r->first_us < 0);
        free(w.tag);
        i = 0;
    }
    // Timed injections, in the order of their times (then of their lines).
    for (int64_t due = next_injection(r, false); due >= 0 && due <= now_us;
         due = next_injection(r, false)) {
        for (size_t i = 0; i < r->injection_count; i++) {
            Injection& in = r->injections[i];
            if (injection_due(r, in) == due) {
                inject(r, &in, now_us);
                break;
            }
        }
    }
}

int64_t relay_next_due(const Relay* r)
{
    const TimerEntry* e = timers_peek(&r->timers);
    int64_t due = e != nullptr ? e->due_us : -1;
    for (const Lane& lane : r->lane)
        if (lane.back != nullptr && (due < 0 || lane.back_since_us + REORDER_MAX_US < due))
            due = lane.back_since_us + REORDER_MAX_US;
    const int64_t injection = next_injection(r);
    if (injection >= 0 && (due < 0 || injection < due))
        due = injection;
    return due;
}

void relay_stop(Relay* r)
{
    while (auto* out = static_cast<Outgoing*>(timers_pop(&r->timers))) {
        report_held(r, out);
        free(out);
    }
    timers_free(&r->timers);
    for (size_t i = 0; i < r->injection_count; i++)
        free(r->injections[i].owned);
    free(r->injections);
    r->injections = nullptr;
    r->injection_count = 0;
    for (size_t i = 0; i < r->wake_count; i++)
        free(r->wakes[i].tag);
    free(r->wakes);
    r->wakes = nullptr;
    r->wake_count = 0;
    free(r->ids);
    r->ids = nullptr;
    free(r->reserve);
    r->reserve = nullptr;
    for (Lane& lane : r->lane) {
        if (lane.back != nullptr)
            report_held(r, lane.back);
        free(lane.back);
        lane.back = nullptr;
        for (unsigned char*& p : lane.past) {
            free(p);
            p = nullptr;
        }
    }
}
