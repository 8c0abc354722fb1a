// The adversary: a router that misbehaves on purpose, so that ATM and bank
// programs can be tested against a bad network and an attacker on the wire.
// It takes the router's place on the same ports, with the same rules of who
// is the ATM and who is the bank (source port, and this host's addresses
// only), the same drop notice and the same receive queue, and passes each
// datagram on after the impairments of its command line (impair.h) have
// done their work.
//
// One thread and one loop, with a timer queue (a binary min-heap of held
// datagrams, each owning its bytes) whose earliest due time is the timeout
// of a poll on the socket; with nothing held, the loop blocks in the receive
// itself, so that a datagram costs no more system calls than the router's. Held datagrams are
// bounded in number and bytes; past the bound a datagram goes at once and is counted.
//
// Standard output: one line per datagram from the ATM or the bank, with its
// direction, its number in that direction, its size and its fate; buffered
// as the router's trace is, line by line only on a terminal. Standard
// error: the seed at start, drop notices, and a summary per direction when
// SIGINT or SIGTERM ends it (status 0).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adversary/impair.h"
#include "adversary/record.h"
#include "router/clock.h"
#include "router/local_hosts.h"
#include "router/ports.h"
#include "router/router.h"

namespace {

constexpr size_t MESG_SIZE = 1000;           // as the router: longer datagrams go on cut
constexpr size_t MAX_HELD = 10000;           // datagrams in the timer queue at most...
constexpr size_t MAX_HELD_BYTES = 16 << 20;  // ...and bytes
constexpr size_t REPLAY_KEEP = 256;          // earlier datagrams kept per direction for replays
constexpr int64_t REORDER_MAX_US = 1000000;  // a held-back datagram goes after 1 s at most

struct Stats {
    uint64_t received, forwarded, dropped, duplicated, delayed, reordered, corrupted, truncated,
        replayed, not_delayed;
};

// A datagram on its way out, with what goes out right after it.
struct Outgoing {
    Direction dir;
    unsigned char* data;  // owned; the replayed copy follows the datagram's bytes
    size_t len;
    size_t replay_len;
    bool reordered;
    bool duplicated;
    bool replayed;
};

// An entry of the timer queue.
struct Held {
    int64_t due_us;
    uint64_t order;  // arrival order: entries due at the same time keep it
    Outgoing out;
};

struct TimerQueue {
    Held* heap;
    size_t count;
    size_t capacity;
    size_t bytes;
    uint64_t next_order;
};

struct Lane {
    Impairments im;
    Rng rng;
    Stats stats;
    // The last REPLAY_KEEP datagrams as received, for replays.
    unsigned char* past[REPLAY_KEEP];
    size_t past_len[REPLAY_KEEP];
    uint64_t past_seq[REPLAY_KEEP];
    size_t past_count;
    // A datagram held back by reorder until the next one has gone.
    Outgoing back;
    bool has_back;
    int64_t back_since_us;
};

struct Adversary {
    Router* r;
    LocalHosts* hosts;
    Lane lane[DIRECTIONS];
    TimerQueue timers;
    Record* record;
    FILE* log;
    int64_t start_us;
};

// Text put together piece by piece; what does not fit is cut.
struct Text {
    char buf[512];
    size_t at;
};

// A null `t` takes nothing: text that nobody asked for is not put together.
// printf's own checks apply through the format attribute.
// NOLINTNEXTLINE(cert-dcl50-cpp)
__attribute__((format(printf, 2, 3))) void text_add(Text* t, const char* fmt, ...)
{
    if (t == nullptr || t->at >= sizeof t->buf - 1)
        return;
    va_list args;
    va_start(args, fmt);
    const int n = vsnprintf(t->buf + t->at, sizeof t->buf - t->at, fmt, args);
    va_end(args);
    if (n > 0)
        t->at = std::min(t->at + static_cast<size_t>(n), sizeof t->buf - 1);
}

[[noreturn]] void fail(const char* what)
{
    fprintf(stderr, "adversary: %s: %s\n", what, strerror(errno));
    exit(1);
}

void* alloc(size_t n)
{
    void* p = malloc(n > 0 ? n : 1);
    if (p == nullptr)
        fail("out of memory");
    return p;
}

bool earlier(const Held& a, const Held& b)
{
    return a.due_us < b.due_us || (a.due_us == b.due_us && a.order < b.order);
}

void timers_push(TimerQueue* q, int64_t due_us, const Outgoing& out)
{
    if (q->count == q->capacity) {
        q->capacity = q->capacity == 0 ? 64 : q->capacity * 2;
        auto* grown = static_cast<Held*>(realloc(q->heap, q->capacity * sizeof(Held)));
        if (grown == nullptr)
            fail("out of memory");
        q->heap = grown;
    }
    size_t i = q->count++;
    q->heap[i] = Held{due_us, q->next_order++, out};
    q->bytes += out.len + out.replay_len;
    while (i > 0 && earlier(q->heap[i], q->heap[(i - 1) / 2])) {
        const Held t = q->heap[i];
        q->heap[i] = q->heap[(i - 1) / 2];
        q->heap[(i - 1) / 2] = t;
        i = (i - 1) / 2;
    }
}

Outgoing timers_pop(TimerQueue* q)
{
    const Outgoing out = q->heap[0].out;
    q->bytes -= out.len + out.replay_len;
    q->heap[0] = q->heap[--q->count];
    for (size_t i = 0;;) {
        const size_t l = 2 * i + 1;
        const size_t r = l + 1;
        size_t m = i;
        if (l < q->count && earlier(q->heap[l], q->heap[m]))
            m = l;
        if (r < q->count && earlier(q->heap[r], q->heap[m]))
            m = r;
        if (m == i)
            break;
        const Held t = q->heap[i];
        q->heap[i] = q->heap[m];
        q->heap[m] = t;
        i = m;
    }
    return out;
}

sockaddr_in local(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

void send_one(Adversary* a, Direction dir, const unsigned char* data, size_t len)
{
    const auto count = static_cast<int>(len);
    if (dir == TO_BANK)
        router_sendto_bank(a->r, data, count);
    else
        router_sendto_atm(a->r, data, count);
    if (a->record != nullptr) {
        const sockaddr_in from = local(ROUTER_PORT);
        const sockaddr_in to = local(dir == TO_BANK ? BANK_PORT : ATM_PORT);
        record_add(a->record, &from, &to, data, len);
    }
}

void release_back(Adversary* a, Lane* lane);

// Sends a datagram whose time has come, with its copies, and lets a
// datagram held back in its direction go after it.
void go(Adversary* a, Outgoing out)
{
    Lane* lane = &a->lane[out.dir];
    if (out.reordered && !lane->has_back) {
        lane->back = out;
        lane->back.reordered = false;
        lane->has_back = true;
        lane->back_since_us = monotonic_us();
        return;
    }
    send_one(a, out.dir, out.data, out.len);
    if (out.duplicated)
        send_one(a, out.dir, out.data, out.len);
    if (out.replayed)
        send_one(a, out.dir, out.data + out.len, out.replay_len);
    free(out.data);
    release_back(a, lane);
}

void release_back(Adversary* a, Lane* lane)
{
    if (!lane->has_back)
        return;
    lane->has_back = false;
    go(a, lane->back);
}

void keep_for_replay(Lane* lane, uint64_t seq, const unsigned char* data, size_t len)
{
    const size_t slot = (seq - 1) % REPLAY_KEEP;
    free(lane->past[slot]);
    lane->past[slot] = static_cast<unsigned char*>(alloc(len));
    memcpy(lane->past[slot], data, len);
    lane->past_len[slot] = len;
    lane->past_seq[slot] = seq;
    if (lane->past_count < REPLAY_KEEP)
        lane->past_count++;
}

// Decides and carries out the fate of one datagram from the ATM or the bank.
// `data` is the datagram as received; it is kept as it is for later replays
// (when replays are asked for in its direction), after anything that copies
// an earlier one has done so.
void handle(Adversary* a, Direction dir, const sockaddr_in* from, const unsigned char* data,
            size_t len)
{
    Lane* lane = &a->lane[dir];
    Stats* st = &lane->stats;
    const uint64_t seq = ++st->received;
    const int64_t now = monotonic_us();
    if (a->record != nullptr) {
        const sockaddr_in to = local(ROUTER_PORT);
        record_add(a->record, from, &to, data, len);
    }
    const Fate f = impair_decide(&lane->im, &lane->rng, len);
    Text line{};
    Text json_text{};
    Text* json = a->log != nullptr ? &json_text : nullptr;  // only with --log
    text_add(&line, "%s #%" PRIu64 " %zu B: ", direction_name(dir), seq, len);
    text_add(json,
             "{\"t\": %.6f, \"dir\": \"%s\", \"seq\": %" PRIu64 ", \"size\": %zu, \"fate\": [",
             static_cast<double>(now - a->start_us) / 1e6, direction_name(dir), seq, len);

    // The earlier datagram a replay copies: chosen before this one is kept.
    uint64_t replay_of = 0;
    const unsigned char* replay_data = nullptr;
    size_t replay_len = 0;
    if (f.replayed && lane->past_count > 0) {
        const size_t slot = f.replay_pick % lane->past_count;
        replay_of = lane->past_seq[slot];
        replay_len = lane->past_len[slot];
        replay_data = lane->past[slot];
    }

    if (f.dropped) {
        st->dropped++;
        text_add(&line, "dropped");
        text_add(json, "\"dropped\"]}");
    } else {
        // What goes out: the datagram, or a cut or damaged copy of it.
        static unsigned char work[MESG_SIZE];
        const unsigned char* payload = data;
        size_t out_len = len;
        text_add(&line, "forwarded");
        if (f.truncated) {
            st->truncated++;
            out_len = f.cut_to;
            text_add(&line, ", truncated to %zu B", f.cut_to);
            text_add(json, "\"truncated\", ");
        }
        if (f.corrupted) {
            st->corrupted++;
            memcpy(work, data, out_len);
            work[f.corrupt_bit / 8] ^= static_cast<unsigned char>(1U << (f.corrupt_bit % 8));
            payload = work;
            text_add(&line, ", corrupted bit %zu", f.corrupt_bit);
            text_add(json, "\"corrupted\", ");
        }
        bool hold = f.delayed;
        if (hold && (a->timers.count >= MAX_HELD ||
                     a->timers.bytes + out_len + replay_len > MAX_HELD_BYTES)) {
            hold = false;
            st->not_delayed++;
            text_add(&line, ", not delayed (%zu held)", a->timers.count);
            text_add(json, "\"not delayed\", ");
        } else if (hold) {
            st->delayed++;
            text_add(&line, ", delayed %.1f ms", static_cast<double>(f.delay_us) / 1000);
            text_add(json, "\"delayed\", ");
        }
        if (f.reordered) {
            st->reordered++;
            text_add(&line, ", reordered");
            text_add(json, "\"reordered\", ");
        }
        if (f.duplicated) {
            st->duplicated++;
            text_add(&line, ", duplicated");
            text_add(json, "\"duplicated\", ");
        }
        if (replay_data != nullptr) {
            st->replayed++;
            text_add(&line, ", replayed #%" PRIu64, replay_of);
            text_add(json, "\"replayed\", ");
        }
        st->forwarded++;
        text_add(json, "\"forwarded\"]");
        if (hold)
            text_add(json, ", \"delay_ms\": %.3f", static_cast<double>(f.delay_us) / 1000);
        if (f.corrupted)
            text_add(json, ", \"bit\": %zu", f.corrupt_bit);
        if (f.truncated)
            text_add(json, ", \"cut_to\": %zu", f.cut_to);
        if (replay_data != nullptr)
            text_add(json, ", \"replay_of\": %" PRIu64, replay_of);
        text_add(json, "}");

        if (hold || f.reordered) {
            // It waits: it gets bytes of its own, and so does its replay.
            Outgoing out{dir,
                         static_cast<unsigned char*>(alloc(out_len + replay_len)),
                         out_len,
                         replay_len,
                         f.reordered,
                         f.duplicated,
                         replay_data != nullptr};
            memcpy(out.data, payload, out_len);
            if (replay_data != nullptr)
                memcpy(out.data + out_len, replay_data, replay_len);
            if (hold)
                timers_push(&a->timers, now + f.delay_us, out);
            else
                go(a, out);
        } else {
            // It goes now, straight from where it is.
            send_one(a, dir, payload, out_len);
            if (f.duplicated)
                send_one(a, dir, payload, out_len);
            if (replay_data != nullptr)
                send_one(a, dir, replay_data, replay_len);
            release_back(a, lane);
        }
    }
    puts(line.buf);
    if (a->log != nullptr)
        fprintf(a->log, "%s\n", json_text.buf);
    if (lane->im.replay > 0)
        keep_for_replay(lane, seq, data, len);
}

volatile sig_atomic_t stop_requested = 0;
int stop_socket = -1;

// SIGINT or SIGTERM: ends the loop. Shutting the socket's receiving side
// wakes a receive that is blocked, and makes one that is about to block
// return at once, so the signal is never left waiting for a datagram.
void on_stop(int)
{
    const int saved = errno;
    stop_requested = 1;
    shutdown(stop_socket, SHUT_RD);
    errno = saved;
}

void summary(const Adversary* a)
{
    for (int d = 0; d < DIRECTIONS; d++) {
        const Stats& s = a->lane[d].stats;
        fprintf(stderr,
                "adversary: %s: received %" PRIu64 ", forwarded %" PRIu64 ", dropped %" PRIu64
                ", duplicated %" PRIu64 ", delayed %" PRIu64 ", reordered %" PRIu64
                ", corrupted %" PRIu64 ", truncated %" PRIu64 ", replayed %" PRIu64
                ", not delayed (queue full) %" PRIu64 "\n",
                direction_name(static_cast<Direction>(d)), s.received, s.forwarded, s.dropped,
                s.duplicated, s.delayed, s.reordered, s.corrupted, s.truncated, s.replayed,
                s.not_delayed);
    }
}

// The poll timeout: until the earliest held datagram is due, or a
// held-back one must go; -1 when nothing is held.
int timeout_ms(const Adversary* a)
{
    int64_t due = -1;
    if (a->timers.count > 0)
        due = a->timers.heap[0].due_us;
    for (const Lane& lane : a->lane)
        if (lane.has_back && (due < 0 || lane.back_since_us + REORDER_MAX_US < due))
            due = lane.back_since_us + REORDER_MAX_US;
    if (due < 0)
        return -1;
    const int64_t left = due - monotonic_us();
    return left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
}

void run_due(Adversary* a)
{
    const int64_t now = monotonic_us();
    while (a->timers.count > 0 && a->timers.heap[0].due_us <= now)
        go(a, timers_pop(&a->timers));
    for (Lane& lane : a->lane)
        if (lane.has_back && lane.back_since_us + REORDER_MAX_US <= now)
            release_back(a, &lane);
}

}  // namespace

int main(int argc, char** argv)
{
    static Adversary a;
    AdversaryConfig cfg;
    char error[1024];
    const int parsed = adversary_parse(argc - 1, argv + 1, &cfg, error, sizeof error);
    if (parsed == 1) {
        fputs(error, stdout);
        return 0;
    }
    if (parsed != 0) {
        fprintf(stderr, "%s\n", error);
        return 2;
    }
    if (!cfg.seed_given && getrandom(&cfg.seed, sizeof cfg.seed, 0) != sizeof cfg.seed)
        cfg.seed = static_cast<uint64_t>(monotonic_us());

    if (cfg.record_path != nullptr) {
        char why[256];
        a.record = record_open(cfg.record_path, why, sizeof why);
        if (a.record == nullptr) {
            fprintf(stderr, "adversary: cannot write %s: %s\n", cfg.record_path, why);
            return 1;
        }
    }
    if (cfg.log_path != nullptr) {
        a.log = fopen(cfg.log_path, "we");
        if (a.log == nullptr) {
            fprintf(stderr, "adversary: cannot write %s: %s\n", cfg.log_path, strerror(errno));
            return 1;
        }
    }
    a.r = router_create();
    if (a.r == nullptr)
        return 1;
    a.hosts = local_hosts_create();
    if (a.hosts == nullptr)
        fail("out of memory");
    for (int d = 0; d < DIRECTIONS; d++) {
        a.lane[d].im = cfg.dir[d];
        rng_seed(&a.lane[d].rng, cfg.seed, static_cast<Direction>(d));
    }
    a.start_us = monotonic_us();
    fprintf(stderr, "adversary: seed %" PRIu64 " (the same run again: --seed %" PRIu64 ")\n",
            cfg.seed, cfg.seed);

    // SIGINT and SIGTERM end the loop between datagrams (see on_stop).
    stop_socket = a.r->sockfd;
    struct sigaction act {};
    act.sa_handler = on_stop;  // no SA_RESTART: a blocked call returns
    sigemptyset(&act.sa_mask);
    if (sigaction(SIGINT, &act, nullptr) != 0 || sigaction(SIGTERM, &act, nullptr) != 0)
        fail("sigaction");

    static unsigned char buf[MESG_SIZE];
    while (stop_requested == 0) {
        run_due(&a);
        // With nothing held, one blocking receive is all a datagram costs;
        // otherwise poll until it comes or the next held one is due.
        const int timeout = timeout_ms(&a);
        if (timeout >= 0) {
            pollfd p{a.r->sockfd, POLLIN, 0};
            if (poll(&p, 1, timeout) <= 0)
                continue;
        }
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            recvfrom(a.r->sockfd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0 || stop_requested != 0)
            continue;
        const uint16_t port = ntohs(from.sin_port);
        const bool peer =
            (port == ATM_PORT || port == BANK_PORT) && local_hosts_has(a.hosts, from.sin_addr);
        if (!peer) {
            fwrite(ROUTER_DROP_NOTICE, 1, sizeof ROUTER_DROP_NOTICE - 1, stderr);
            continue;
        }
        handle(&a, port == ATM_PORT ? TO_BANK : TO_ATM, &from, buf, static_cast<size_t>(n));
    }
    summary(&a);
    record_free(a.record);
    if (a.log != nullptr)
        fclose(a.log);
    return 0;
}
