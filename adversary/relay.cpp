#include "adversary/relay.h"

#include <sys/socket.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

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
    unsigned char* data;
};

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
    int64_t t_us;  // since the adversary started
};

// A line on standard output. Its stream keeps its error flag, so a write
// that failed at any flush so far ends the run as a file's would.
void print_line(Relay* r, const Event& e)
{
    char words[256];
    fate_text(e.fate, words, sizeof words);
    errno = 0;
    printf("%s #%" PRIu64 " %zu B: %s\n", direction_name(e.dir), e.seq, e.len, words);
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
    }
    if (!logged)
        write_failed(r, r->log_path);
}

// Sends one copy and counts it only when it went.
void send_copy(Relay* r, Direction dir, uint64_t seq, Copy copy, const unsigned char* data,
               size_t len, uint64_t replay_of)
{
    Stats* st = &r->lane[dir].stats;
    const sockaddr_in* to = &r->to[dir];
    if (sendto(r->fd, data, len, 0, reinterpret_cast<const sockaddr*>(to), sizeof *to) < 0) {
        st->send_failed++;
        return;
    }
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
Fate decide(Relay* r, Direction dir, const Place* at, size_t len)
{
    Lane* lane = &r->lane[dir];
    Fate f = impair_decide(&lane->im, &lane->stream, at, len);
    const Fate* scripted = script_find(r->script, dir, at->number);
    if (scripted != nullptr) {
        f = *scripted;
        if (f.truncated && f.cut_to >= len)
            f.truncated = false;
        const size_t out_len = f.truncated ? f.cut_to : len;
        if (f.corrupted && f.corrupt_bit >= out_len * 8)
            f.corrupted = false;
        if (f.replayed) {
            const size_t slot = (f.replay_of - 1) % REPLAY_KEEP;
            f.replayed = f.replay_of < at->number && lane->past[slot] != nullptr &&
                         lane->past_seq[slot] == f.replay_of;
        }
    } else if (f.replayed) {
        // A random one of those kept; none yet for the first.
        f.replayed = lane->past_count > 0;
        if (f.replayed)
            f.replay_of = lane->past_seq[f.replay_pick % lane->past_count];
    }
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
    Fate f = decide(r, dir, &at, len);

    if (f.dropped) {
        st->dropped++;
    } else {
        // What goes out: the datagram, or a cut or damaged copy of it.
        static unsigned char work[MESG_SIZE];
        const unsigned char* payload = data;
        const size_t out_len = f.truncated ? f.cut_to : len;
        if (f.corrupted) {
            memcpy(work, data, out_len);
            work[f.corrupt_bit / 8] ^= static_cast<unsigned char>(1U << (f.corrupt_bit % 8));
            payload = work;
        }
        const size_t slot = (f.replay_of - 1) % REPLAY_KEEP;
        const unsigned char* replay_data = f.replayed ? lane->past[slot] : nullptr;
        const size_t replay_len = f.replayed ? lane->past_len[slot] : 0;
        bool hold = f.delayed && !f.not_delayed;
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

        Outgoing header{dir,         seq,         len,          out_len,    replay_len,
                        f.replay_of, f.reordered, f.duplicated, f.replayed, nullptr};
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
            if (hold && !timers_push(&r->timers, now + f.delay_us, out)) {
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

void relay_init(Relay* r, int fd, const Impairments im[DIRECTIONS], uint64_t seed, Script* script)
{
    r->fd = fd;
    r->script = script;
    r->first_us = -1;
    r->start_us = monotonic_us();
    r->reserve = malloc(RELAY_RESERVE);
    for (int d = 0; d < DIRECTIONS; d++) {
        const auto dir = static_cast<Direction>(d);
        Lane* lane = &r->lane[d];
        lane->im = im[d];
        fate_stream_seed(&lane->stream, seed, dir);
        lane->keep_past = im[d].replay > 0 || script_replays(script, dir);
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
}

int64_t relay_next_due(const Relay* r)
{
    const TimerEntry* e = timers_peek(&r->timers);
    int64_t due = e != nullptr ? e->due_us : -1;
    for (const Lane& lane : r->lane)
        if (lane.back != nullptr && (due < 0 || lane.back_since_us + REORDER_MAX_US < due))
            due = lane.back_since_us + REORDER_MAX_US;
    return due;
}

void relay_stop(Relay* r)
{
    while (auto* out = static_cast<Outgoing*>(timers_pop(&r->timers))) {
        report_held(r, out);
        free(out);
    }
    timers_free(&r->timers);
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
