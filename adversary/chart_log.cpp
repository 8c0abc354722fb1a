// One line of the log is one JSON object, read by json-c: its tokener says
// where a line stopped being JSON, for the message, and keeps every 64-bit
// number the writer can write. Keys the log does not know yet are passed
// over whatever their value.
#include "adversary/chart_log.h"

#include <json-c/json.h>
#include <sys/types.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "adversary/array.h"
#include "adversary/fate.h"

namespace {

// The keys the chart reads; a fate word's argument has the key of its
// entry in FATE_WORD (replay_of on a "sent" line too).
enum Key {
    // Each key's position is its index into KEY_NAME and into Fields::value; KEYS is both their
    // length and, in read_fields, the mark of a key the chart does not read.
    K_EVENT,
    K_T,
    K_DIR,
    K_SEQ,
    K_SIZE,
    K_PAYLOAD,
    K_FATE,
    K_COPY,
    K_SEED,
    K_IMPAIRMENTS,
    K_SCRIPT,
    K_VERSION,
    KEYS
};
// Must list the names in the order of Key, since read_fields turns a key into its Key by finding
// it here.
const char* const KEY_NAME[KEYS] = {"event", "t",    "dir",  "seq",         "size",   "payload",
                                    "fate",  "copy", "seed", "impairments", "script", "version"};

struct Text {
    const char* p;
    size_t len;
};

struct Fields {
    json_object* line;         // the whole object, for the fate's own reader
    json_object* value[KEYS];  // null when absent; owned by the line's object
};

// Lengths are compared first, so "to-bank" never matches a longer value that merely begins with
// it; memcmp is skipped for an empty text.
bool text_is(Text t, const char* s)
{
    return t.len == strlen(s) && (t.len == 0 || memcmp(t.p, s, t.len) == 0);
}

Text text_of(json_object* o)
{
    // Takes json-c's own length rather than strlen, so a string with an embedded NUL keeps every
    // byte and cannot match a shorter name.
    return Text{json_object_get_string(o), static_cast<size_t>(json_object_get_string_len(o))};
}

// The keys of `obj` that the chart reads, each of the kind it must be.
bool read_fields(json_object* obj, Fields* f, char* why, size_t why_size)
{
    *f = Fields{};
    // Kept so that fate_json_read can look up fate words' own keys, which are not in Key.
    f->line = obj;
    json_object_object_foreach(obj, key, value)
    {
        int k = 0;
        while (k < KEYS && strcmp(key, KEY_NAME[k]) != 0)
            k++;
        // "fate" is not type-checked here because fate_json_read checks it; an unknown key (k ==
        // KEYS) falls through both branches and is passed over whatever its value.
        if (k == K_EVENT || k == K_DIR || k == K_PAYLOAD || k == K_COPY || k == K_IMPAIRMENTS ||
            k == K_SCRIPT) {
            if (json_object_is_type(value, json_type_string) == 0) {
                snprintf(why, why_size, "\"%s\": expected a string", KEY_NAME[k]);
                return false;
            }
        } else if (k < KEYS && k != K_FATE) {
            // An integer or a floating value passes here; json_whole and json_scaled later decide
            // whether it is a whole number or a time in range.
            if (json_object_is_type(value, json_type_int) == 0 &&
                json_object_is_type(value, json_type_double) == 0) {
                snprintf(why, why_size, "\"%s\": expected a number", key);
                return false;
            }
        }
        if (k < KEYS)
            f->value[k] = value;
    }
    return true;
}

// Holds the state one line's reader leaves for the next: the line number for messages, the tokener
// reused on every line, and per-direction lookups from a datagram's number to its record.
struct Reader {
    ChartRun* run;
    const char* name;
    // Zero before the first line; chart_log_read raises it before each line is read, so `bad`
    // names the line being read.
    unsigned line;
    char* error;
    size_t error_size;
    json_tokener* tok;
    // Where each direction's kept datagrams are in run->datagram.
    size_t* index[DIRECTIONS];
    // Kept datagrams are a prefix of each direction, so a seq from 1 to kept[d] is kept and at
    // index[d][seq - 1] in run->datagram, the two directions interleaved there.
    size_t kept[DIRECTIONS];
    size_t index_capacity[DIRECTIONS];
};

// NOLINTNEXTLINE(cert-dcl50-cpp): printf's own checks apply through the attribute
__attribute__((format(printf, 2, 3))) int bad(Reader* r, const char* fmt, ...)
{
    // The reason is cut to 511 bytes before the "NAME:LINE: " prefix is added, and the whole again
    // to error_size.
    char why[512];
    va_list args;
    va_start(args, fmt);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started just above
    vsnprintf(why, sizeof why, fmt, args);
    va_end(args);
    snprintf(r->error, r->error_size, "%s:%u: %s", r->name, r->line, why);
    // Returns 2, the status of a bad log, so a caller can write `return bad(...)` and pass the
    // status straight up.
    return 2;
}

int need(Reader* r, const Fields* f, Key k)
{
    // Returns 0 when the key is present, else 2 with "no \"key\"" already written.
    return f->value[k] != nullptr ? 0 : bad(r, "no \"%s\"", KEY_NAME[k]);
}

// The value of `k` as the log wrote it, escaped and cut, for a message.
const char* shown(const Fields* f, Key k, char* buf, size_t size)
{
    // The string belongs to the json object and lives as long as the line's object; at most 24
    // bytes of it are escaped into `buf`.
    const char* s = json_object_to_json_string_ext(f->value[k], JSON_C_TO_STRING_PLAIN);
    if (s == nullptr)
        return "?";
    const size_t n = strlen(s);
    escape_text(s, n < 24 ? n : 24, buf, size);
    return buf;
}

// "seq", "size", "seed" and the like: present and a whole number.
int get_number(Reader* r, const Fields* f, Key k, uint64_t* out)
{
    if (need(r, f, k) != 0)
        return 2;
    if (!json_whole(f->value[k], out)) {
        char v[128];
        return bad(r, "\"%s\": %s: expected a whole number", KEY_NAME[k], shown(f, k, v, sizeof v));
    }
    return 0;
}

// "size": a datagram's, so no more than the largest there is.
int get_size(Reader* r, const Fields* f, uint64_t* out)
{
    if (get_number(r, f, K_SIZE, out) != 0)
        return 2;
    // Checked before the payload, so 2 * size cannot overflow and no datagram can ask for more
    // than FATE_MAX_SIZE bytes of buffer.
    if (*out > FATE_MAX_SIZE)
        return bad(r, "\"size\": %" PRIu64 " bytes, above the largest datagram (%" PRIu64 ")", *out,
                   FATE_MAX_SIZE);
    return 0;
}

// Reads "t" in seconds into microseconds: 1.25 scaled by 1000000 gives 1250000.
int get_time(Reader* r, const Fields* f, int64_t* t_us)
{
    uint64_t v = 0;
    if (need(r, f, K_T) != 0)
        return 2;
    // A year of seconds is far more than any run, and keeps every sum of
    // times in the chart's arithmetic far from overflowing.
    constexpr uint64_t MAX_T_US = 366ULL * 24 * 3600 * 1000000;
    if (!json_scaled(f->value[K_T], 1000000, MAX_T_US, &v)) {
        char s[128];
        return bad(r, "\"t\": %s: expected seconds from 0 up to a year, such as 1.25",
                   shown(f, K_T, s, sizeof s));
    }
    *t_us = static_cast<int64_t>(v);
    // Raised as soon as a time is read, even on a line that later fails, so last_us is the
    // greatest time of every line read this far.
    if (*t_us > r->run->last_us)
        r->run->last_us = *t_us;
    return 0;
}

int get_dir(Reader* r, const Fields* f, Direction* d)
{
    if (need(r, f, K_DIR) != 0)
        return 2;
    const Text t = text_of(f->value[K_DIR]);
    // Tries each direction's name in turn; the first that matches exactly gives its Direction.
    for (int i = 0; i < DIRECTIONS; i++)
        if (text_is(t, direction_name(static_cast<Direction>(i)))) {
            *d = static_cast<Direction>(i);
            return 0;
        }
    char v[128];
    escape_text(t.p, t.len < 24 ? t.len : 24, v, sizeof v);
    return bad(r, "\"dir\": \"%s\": expected \"to-bank\" or \"to-atm\"", v);
}

char* copy_text(json_object* o)
{
    const Text t = text_of(o);
    // One byte more for the terminating NUL; the caller treats null as memory running out.
    char* s = static_cast<char*>(malloc(t.len + 1));
    if (s != nullptr) {
        memcpy(s, t.p, t.len);
        s[t.len] = '\0';
    }
    return s;
}

int out_of_memory(Reader* r)
{
    snprintf(r->error, r->error_size, "adversary chart: out of memory");
    return 1;
}

int read_start(Reader* r, const Fields* f)
{
    ChartRun* run = r->run;
    if (r->line != 1)
        return bad(r, "\"start\" after the first line");
    // A log of a later form than this reader knows is refused, not misread;
    // the first form had no "version".
    uint64_t version = 1;
    // A log without "version" reads as version 1; one with it must have a whole number from 1 up
    // to LOG_VERSION.
    if (f->value[K_VERSION] != nullptr && get_number(r, f, K_VERSION, &version) != 0)
        return 2;
    if (version < 1 || version > LOG_VERSION)
        return bad(r, "\"version\": %" PRIu64 ": this adversary reads logs up to version %d",
                   version, LOG_VERSION);
    int64_t t = 0;
    if (get_time(r, f, &t) != 0 || get_number(r, f, K_SEED, &run->seed) != 0 ||
        need(r, f, K_IMPAIRMENTS) != 0)
        return 2;
    run->has_start = true;
    run->impairments = copy_text(f->value[K_IMPAIRMENTS]);
    if (f->value[K_SCRIPT] != nullptr)
        run->script = copy_text(f->value[K_SCRIPT]);
    // Both copies are tried before this one check; whichever succeeded is already in `run` and is
    // released by chart_run_free.
    if (run->impairments == nullptr || (f->value[K_SCRIPT] != nullptr && run->script == nullptr))
        return out_of_memory(r);
    return 0;
}

// The kept datagram `seq` of `d`, or null when it is past the kept ones:
// each direction's kept datagrams are its first, numbered from 1.
ChartDatagram* find(Reader* r, Direction d, uint64_t seq)
{
    // Null both for seq 0 and for a datagram only counted because it came after the kept ones.
    return seq >= 1 && seq <= r->kept[d] ? &r->run->datagram[r->index[d][seq - 1]] : nullptr;
}

int read_received(Reader* r, const Fields* f)
{
    ChartRun* run = r->run;
    // Built here in full and copied into run->datagram only when it is kept.
    ChartDatagram d{};
    d.line = r->line;
    uint64_t size = 0;
    if (get_time(r, f, &d.t_us) != 0 || get_dir(r, f, &d.dir) != 0 ||
        get_number(r, f, K_SEQ, &d.seq) != 0 || get_size(r, f, &size) != 0 ||
        need(r, f, K_PAYLOAD) != 0 || need(r, f, K_FATE) != 0)
        return 2;
    d.size = size;
    // Each direction numbers its own datagrams from 1 without gaps: after to-bank #3 the next
    // to-bank line must be #4, whatever to-atm has reached.
    const uint64_t expected = run->received[d.dir] + 1;
    if (d.seq != expected)
        return bad(r, "\"seq\": %s #%" PRIu64 ", expected #%" PRIu64, direction_name(d.dir), d.seq,
                   expected);
    const Text payload = text_of(f->value[K_PAYLOAD]);
    // Two hex digits per byte: a size of 3 needs exactly 6 digits, and any digit that is not hex
    // is refused before anything is kept.
    if (payload.len != 2 * size)
        return bad(r, "\"payload\": %zu hex digits for a size of %" PRIu64 " bytes", payload.len,
                   size);
    for (size_t i = 0; i < payload.len; i++)
        if (fate_hex_digit(payload.p[i]) < 0)
            return bad(r, "\"payload\": not hex at digit %zu", i + 1);
    char why[256];
    if (!fate_json_read(f->line, &d.fate, why, sizeof why))
        return bad(r, "%s", why);
    // FATE_WORDS means every fate word fits this datagram's number and size; otherwise the word
    // that does not fit is named with its argument.
    const FateWord wrong = fate_check(&d.fate, d.seq, true, size);
    if (wrong != FATE_WORDS) {
        uint64_t arg = 0;
        fate_has(&d.fate, wrong, &arg);
        return bad(r, "\"%s\": %" PRIu64 " cannot be for %s #%" PRIu64 " of %zu bytes",
                   FATE_WORD[wrong].json_key != nullptr ? FATE_WORD[wrong].json_key : "fate", arg,
                   direction_name(d.dir), d.seq, d.size);
    }

    // These totals are raised before the keep decision, so the counts cover every datagram of the
    // log, kept or not.
    run->received[d.dir]++;
    for (int w = 0; w < FATE_WORDS; w++) {
        uint64_t arg = 0;
        run->words[d.dir][w] += fate_has(&d.fate, static_cast<FateWord>(w), &arg) ? 1U : 0U;
    }
    // Those kept are the first of the log: once one is not, none after it.
    if (run->count >= CHART_MAX_DATAGRAMS || run->not_kept > 0 ||
        run->bytes_len + size > CHART_MAX_BYTES) {
        // Once not_kept is above zero every later datagram lands here too, which keeps each
        // direction's kept datagrams a prefix, as find needs; bytes_len 16777200 plus a size of
        // 100 already exceeds CHART_MAX_BYTES.
        run->not_kept++;
        return 0;
    }
    // All three arrays are grown before any of them is written, so running out of memory leaves
    // the run as it was before this line.
    if (!array_grow(&run->datagram, &run->capacity, run->count + 1) ||
        !array_grow(&run->bytes, &run->bytes_capacity, run->bytes_len + size + 1) ||
        !array_grow(&r->index[d.dir], &r->index_capacity[d.dir], r->kept[d.dir] + 1))
        return out_of_memory(r);
    r->index[d.dir][r->kept[d.dir]++] = run->count;
    d.payload_at = run->bytes_len;
    // Two digits make a byte, the first the high half: "a7" gives 10 * 16 + 7 = 167.
    for (size_t i = 0; i < size; i++)
        run->bytes[run->bytes_len++] = static_cast<unsigned char>(
            fate_hex_digit(payload.p[2 * i]) * 16 + fate_hex_digit(payload.p[2 * i + 1]));
    run->datagram[run->count++] = d;
    return 0;
}

// What a "sent" or "held at stop" line names: a datagram received and not
// dropped, and `d` its record when it is among those kept.
struct Named {
    // Time of the line, in microseconds.
    int64_t t;
    Direction dir;
    uint64_t seq;
    uint64_t size;
    // Null when the datagram was received but not kept.
    ChartDatagram* d;
};

int named(Reader* r, const Fields* f, const char* event, Named* n)
{
    *n = Named{};
    if (get_time(r, f, &n->t) != 0 || get_dir(r, f, &n->dir) != 0 ||
        get_number(r, f, K_SEQ, &n->seq) != 0 || get_size(r, f, &n->size) != 0)
        return 2;
    const char* dir = direction_name(n->dir);
    // A number from 1 up to the count received in its direction, so a copy named before its
    // "received" line is refused.
    if (n->seq == 0 || n->seq > r->run->received[n->dir])
        return bad(r, "%s: %s #%" PRIu64 " was never received", event, dir, n->seq);
    const ChartDatagram* d = n->d = find(r, n->dir, n->seq);
    // A datagram not kept is only counted, with none of these checks; a dropped one is named
    // before one held, and either before one sent too soon.
    const char* why = d == nullptr      ? nullptr
                      : d->fate.dropped ? "was dropped"
                      : d->held         ? "was held at the stop"
                      : n->t < d->t_us  ? "before it was received"
                                        : nullptr;
    return why == nullptr ? 0 : bad(r, "%s: %s #%" PRIu64 " %s", event, dir, n->seq, why);
}

int read_sent(Reader* r, const Fields* f)
{
    Named n{};
    if (named(r, f, "sent", &n) != 0 || need(r, f, K_COPY) != 0)
        return 2;
    const Direction dir = n.dir;
    const uint64_t seq = n.seq;
    const uint64_t size = n.size;
    ChartDatagram* d = n.d;
    // Index into COPY_NAME, and so the Copy of the line; COPIES when no name matches.
    int c = 0;
    while (c < COPIES && !text_is(text_of(f->value[K_COPY]), COPY_NAME[c]))
        c++;
    if (c == COPIES)
        return bad(r, "\"copy\": expected \"datagram\", \"duplicate\" or \"replay\"");
    const auto copy = static_cast<Copy>(c);
    uint64_t replay_of = 0;
    json_object* of = nullptr;
    // A replay must name what it replays, even when its datagram is not kept, and the number must
    // be whole.
    if (copy == COPY_REPLAY &&
        (json_object_object_get_ex(f->line, FATE_WORD[WORD_REPLAYED].json_key, &of) == 0 ||
         !json_whole(of, &replay_of)))
        return bad(r, "a replay without \"replay_of\"");
    // Counted before the record is looked at, so copies of datagrams not kept are in the totals
    // too.
    r->run->copies[dir][copy]++;
    if (d == nullptr)
        return 0;
    // At most one copy of each kind per datagram, which also keeps `copies` within the COPIES
    // slots of d->copy.
    for (int i = 0; i < d->copies; i++)
        if (d->copy[i].copy == copy)
            return bad(r, "sent: a second %s of %s #%" PRIu64, COPY_NAME[c], direction_name(dir),
                       seq);
    if (copy == COPY_DUPLICATE && !d->fate.duplicated)
        return bad(r, "sent: a duplicate of %s #%" PRIu64 ", which is not duplicated",
                   direction_name(dir), seq);
    if (copy == COPY_REPLAY && (!d->fate.replayed || d->fate.replay_of != replay_of))
        return bad(r, "sent: a replay of #%" PRIu64 " with %s #%" PRIu64 ", which replays %s",
                   replay_of, direction_name(dir), seq, d->fate.replayed ? "another" : "none");
    // A replay's size is taken as written; otherwise the copy must be as long as the datagram
    // after any cut: a 120-byte datagram truncated to 40 must go out as 40 bytes.
    const size_t expected = copy == COPY_REPLAY ? size
                            : d->fate.truncated ? d->fate.cut_to
                                                : d->size;
    if (size != expected)
        return bad(r, "\"size\": %" PRIu64 " for a copy of %zu bytes", size, expected);
    d->copy[d->copies++] = ChartCopy{copy, n.t, size, replay_of, r->line};
    return 0;
}

int read_held(Reader* r, const Fields* f)
{
    Named n{};
    if (named(r, f, "held at stop", &n) != 0)
        return 2;
    const Direction dir = n.dir;
    const uint64_t seq = n.seq;
    ChartDatagram* d = n.d;
    // Counted even for a datagram not kept, like copies.
    r->run->held[dir]++;
    if (d == nullptr)
        return 0;
    // Held at the stop means none of its copies had gone; after this, named refuses any later sent
    // or held line for it.
    if (d->copies > 0)
        return bad(r, "held at stop: %s #%" PRIu64 " had gone already", direction_name(dir), seq);
    if (n.size != d->size)
        return bad(r, "\"size\": %" PRIu64 " for %s #%" PRIu64 " of %zu bytes", n.size,
                   direction_name(dir), seq, d->size);
    d->held = true;
    d->held_us = n.t;
    d->held_line = r->line;
    return 0;
}

// The line's object, or null with the message given: json-c says where
// the line stopped being JSON.
json_object* parse_line(Reader* r, const char* line, size_t len, int* status)
{
    // Leading spaces and tabs are passed over; anything but an object, such as a bare number or an
    // array, is refused here with a short message.
    size_t at = strspn(line, " \t");
    if (at == len || line[at] != '{') {
        char v[64];
        escape_text(line + at, len - at < 12 ? len - at : 12, v, sizeof v);
        *status = at == len ? bad(r, "an empty line: expected a JSON object")
                            : bad(r, "unexpected \"%s\": expected a JSON object", v);
        return nullptr;
    }
    json_tokener_reset(r->tok);
    // The length fits an int because no line is longer than CHART_MAX_LINE, 16 MiB.
    json_object* obj = json_tokener_parse_ex(r->tok, line, static_cast<int>(len));
    // Where the tokener stopped; with trailing characters allowed it stops right after the object
    // instead of failing on what follows.
    const size_t end = json_tokener_get_parse_end(r->tok);
    const json_tokener_error e = json_tokener_get_error(r->tok);
    if (obj == nullptr) {
        // json_tokener_continue means the tokener wanted more input than the line had.
        if (e == json_tokener_continue)
            *status = bad(r, "the line ends inside the object (a string without its closing "
                             "quote, or no \"}\")");
        else
            *status = bad(r, "not JSON at byte %zu: %s", end + 1, json_tokener_error_desc(e));
        return nullptr;
    }
    // Only blanks may follow the object; the object is released before refusing anything else.
    at = end + strspn(line + end, " \t");
    if (at < len) {
        char v[64];
        escape_text(line + at, len - at < 12 ? len - at : 12, v, sizeof v);
        json_object_put(obj);
        *status = bad(r, "unexpected \"%s\" at byte %zu, after the object", v, at + 1);
        return nullptr;
    }
    return obj;
}

int read_line(Reader* r, const char* line, size_t len)
{
    int status = 0;
    json_object* obj = parse_line(r, line, len, &status);
    if (obj == nullptr)
        return status;
    Fields f{};
    char why[512];
    // Every reader below works on values owned by `obj`, so all of them run before the single
    // json_object_put; strings the run keeps are copied out.
    if (!read_fields(obj, &f, why, sizeof why))
        status = bad(r, "%s", why);
    else if (need(r, &f, K_EVENT) == 0) {
        const Text e = text_of(f.value[K_EVENT]);
        if (text_is(e, "start"))
            status = read_start(r, &f);
        else if (text_is(e, "received"))
            status = read_received(r, &f);
        else if (text_is(e, "sent"))
            status = read_sent(r, &f);
        else if (text_is(e, "held at stop"))
            status = read_held(r, &f);
        else {
            char v[64];
            escape_text(e.p, e.len < 24 ? e.len : 24, v, sizeof v);
            status = bad(r,
                         "\"event\": \"%s\": expected \"start\", \"received\", \"sent\" or "
                         "\"held at stop\"",
                         v);
        }
    } else
        status = 2;
    json_object_put(obj);
    return status;
}

}  // namespace

// One line of `in` into `*line` (grown as needed, up to CHART_MAX_LINE
// bytes): its length with the newline, 0 at the end of the file, or -1 for
// a line too long or memory running out (`*too_long` says which).
ssize_t read_bounded_line(FILE* in, char** line, size_t* capacity, bool* too_long)
{
    // Counts the bytes stored, the newline included.
    size_t n = 0;
    *too_long = false;
    for (int c = getc_unlocked(in); c != EOF; c = getc_unlocked(in)) {
        // Checked before storing, so a line of CHART_MAX_LINE bytes with its newline is read and
        // one byte more is refused.
        if (n >= CHART_MAX_LINE) {
            *too_long = true;
            return -1;
        }
        // Room for this byte and the NUL written after the loop.
        if (!array_grow(line, capacity, n + 2))
            return -1;
        (*line)[n++] = static_cast<char>(c);
        // The newline is kept and ends the line, so the next call starts on the next line.
        if (c == '\n')
            break;
    }
    // At the end of the file nothing is written, as `*line` may still be null.
    if (n > 0)
        (*line)[n] = '\0';
    return static_cast<ssize_t>(n);
}

int chart_log_read(FILE* in, const char* name, ChartRun* run, char* error, size_t error_size)
{
    *run = ChartRun{};
    Reader r{run, name, 0, error, error_size, json_tokener_new(), {}, {}, {}};
    if (r.tok == nullptr) {
        snprintf(error, error_size, "adversary chart: out of memory");
        return 1;
    }
    // What follows the object is the reader's to refuse, with a message of
    // its own.
    json_tokener_set_flags(r.tok, JSON_TOKENER_STRICT | JSON_TOKENER_VALIDATE_UTF8 |
                                      JSON_TOKENER_ALLOW_TRAILING_CHARS);
    char* line = nullptr;
    size_t line_size = 0;
    ssize_t n = 0;
    int status = 0;
    // Cleared so that an errno set while reading can be told apart from none; without one the
    // message says EIO.
    errno = 0;
    bool too_long = false;
    // Stops at the first error or at the end of the file, so the error names the first bad line.
    while (status == 0 && (n = read_bounded_line(in, &line, &line_size, &too_long)) != 0) {
        // Counted before any check, so every message names the line it is about.
        r.line++;
        if (n < 0) {
            if (too_long)
                status = bad(&r, "a line of more than %zu bytes", CHART_MAX_LINE);
            else
                status = out_of_memory(&r);
            break;
        }
        // Every line must end in a newline; a last line without one is taken as a log cut short.
        if (line[n - 1] != '\n') {
            status = bad(&r, "the line is cut short: the log ends in the middle of it");
            break;
        }
        // The newline is dropped so the JSON reader sees only the line.
        n--;
        // Refused because the blank skipping in parse_line stops at a NUL, while the tokener is
        // given the whole length.
        if (memchr(line, '\0', static_cast<size_t>(n)) != nullptr)
            status = bad(&r, "a NUL byte");
        else
            status = read_line(&r, line, static_cast<size_t>(n));
    }
    // A read error ends the loop as the end of the file does, so it is told apart only here.
    if (status == 0 && ferror(in) != 0) {
        snprintf(error, error_size, "adversary chart: cannot read %s: %s", name,
                 strerror(errno != 0 ? errno : EIO));
        status = 1;
    }
    if (status == 0 && r.line == 0) {
        r.line = 1;
        status = bad(&r, "empty: an adversary's log has at least its \"start\" line");
    }
    // Set whatever the status, for the caller's report.
    run->lines = r.line;
    free(line);
    json_tokener_free(r.tok);
    // Only the reader's lookups are freed; the datagrams and payloads stay with `run`.
    for (size_t* index : r.index)
        free(index);
    return status;
}

const unsigned char* chart_payload(const ChartRun* run, const ChartDatagram* d)
{
    // The datagram's `size` bytes start at its offset into the shared buffer; only a kept datagram
    // has bytes there.
    return run->bytes + d->payload_at;
}

void chart_run_free(ChartRun* run)
{
    // Everything is released, then emptied, so a second call frees nothing twice.
    free(run->impairments);
    free(run->script);
    free(run->datagram);
    free(run->bytes);
    *run = ChartRun{};
}
