// One line of the log is one flat JSON object, read by a small parser of
// its own: strings are decoded in place in the line (never longer than their
// JSON), numbers are kept as text until a key says what they measure, and a
// key the log does not know yet is skipped whatever its value.
#include "adversary/chart_log.h"

#include <sys/types.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

// The keys the chart reads; a fate word's argument has the key of its
// entry in FATE_WORD (replay_of on a "sent" line too).
enum Key {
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
    KEYS
};
const char* const KEY_NAME[KEYS] = {"event", "t",    "dir",  "seq",         "size",  "payload",
                                    "fate",  "copy", "seed", "impairments", "script"};

struct Text {
    const char* p;
    size_t len;
};

struct Fields {
    bool has[KEYS];
    Text text[KEYS];  // strings decoded; numbers as written
    bool has_arg[FATE_WORDS];
    Text arg[FATE_WORDS];
    bool word[FATE_WORDS];  // the words of "fate"
};

struct Parser {
    char* at;
    char* end;
    char* why;
    size_t why_size;
};

// NOLINTNEXTLINE(cert-dcl50-cpp): printf's own checks apply through the attribute
__attribute__((format(printf, 2, 3))) bool fail(Parser* p, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vsnprintf(p->why, p->why_size, fmt, args);
    va_end(args);
    return false;
}

// What stands at the cursor, for a message: a few bytes, escaped.
const char* here(const Parser* p, char* buf, size_t size)
{
    if (p->at >= p->end)
        return "end of line";
    size_t n = static_cast<size_t>(p->end - p->at);
    char quoted[64];
    escape_text(p->at, n < 12 ? n : 12, quoted, sizeof quoted);
    snprintf(buf, size, "\"%s%s\"", quoted, n > 12 ? "..." : "");
    return buf;
}

void skip_space(Parser* p)
{
    while (p->at < p->end && (*p->at == ' ' || *p->at == '\t'))
        p->at++;
}

bool expect(Parser* p, char c, const char* what)
{
    skip_space(p);
    if (p->at < p->end && *p->at == c) {
        p->at++;
        return true;
    }
    char buf[80];
    return fail(p, "unexpected %s: expected %s", here(p, buf, sizeof buf), what);
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A string, decoded in place: \uXXXX below 0x100 gives that byte (as the
// log writes bytes it must escape), above it its UTF-8.
bool parse_string(Parser* p, Text* out)
{
    if (!expect(p, '"', "a string"))
        return false;
    char* w = p->at;
    const char* start = w;
    while (p->at < p->end && *p->at != '"') {
        const auto c = static_cast<unsigned char>(*p->at);
        if (c < 0x20)
            return fail(p, "a control byte \\x%02x inside a string", c);
        if (c != '\\') {
            *w++ = *p->at++;
            continue;
        }
        if (p->end - p->at < 2)
            break;
        const char e = p->at[1];
        p->at += 2;
        static const char plain[] = "\"\\/bfnrt";
        static const char value[] = "\"\\/\b\f\n\r\t";
        const char* k = e != '\0' ? strchr(plain, e) : nullptr;
        if (k != nullptr) {
            *w++ = value[k - plain];
            continue;
        }
        if (e != 'u')
            return fail(p, "unknown escape \"\\%c\" in a string", e);
        unsigned u = 0;
        for (int i = 0; i < 4; i++) {
            const int d = p->at < p->end ? hex_digit(*p->at) : -1;
            if (d < 0)
                return fail(p, "\"\\u\" without four hex digits in a string");
            u = u * 16 + static_cast<unsigned>(d);
            p->at++;
        }
        if (u < 0x100) {
            *w++ = static_cast<char>(u);
        } else if (u < 0x800) {
            *w++ = static_cast<char>(0xc0 | (u >> 6));
            *w++ = static_cast<char>(0x80 | (u & 0x3f));
        } else {
            *w++ = static_cast<char>(0xe0 | (u >> 12));
            *w++ = static_cast<char>(0x80 | ((u >> 6) & 0x3f));
            *w++ = static_cast<char>(0x80 | (u & 0x3f));
        }
    }
    if (p->at >= p->end)
        return fail(p, "a string without its closing quote");
    p->at++;
    *out = Text{start, static_cast<size_t>(w - start)};
    return true;
}

// A number as JSON writes it, kept as text.
bool parse_number(Parser* p, Text* out)
{
    skip_space(p);
    const char* start = p->at;
    const char* q = p->at;
    if (q < p->end && *q == '-')
        q++;
    const char* digits = q;
    while (q < p->end && *q >= '0' && *q <= '9')
        q++;
    bool ok = q > digits;
    if (ok && q < p->end && *q == '.') {
        const char* frac = ++q;
        while (q < p->end && *q >= '0' && *q <= '9')
            q++;
        ok = q > frac;
    }
    if (ok && q < p->end && (*q == 'e' || *q == 'E')) {
        q++;
        if (q < p->end && (*q == '+' || *q == '-'))
            q++;
        const char* exp = q;
        while (q < p->end && *q >= '0' && *q <= '9')
            q++;
        ok = q > exp;
    }
    if (!ok) {
        char buf[80];
        return fail(p, "unexpected %s: expected a number", here(p, buf, sizeof buf));
    }
    p->at = const_cast<char*>(q);
    *out = Text{start, static_cast<size_t>(q - start)};
    return true;
}

// Any value, passed over: for keys the chart does not read.
bool skip_value(Parser* p, int depth)
{
    skip_space(p);
    if (p->at >= p->end)
        return fail(p, "unexpected end of line: expected a value");
    Text t{};
    const char c = *p->at;
    if (c == '"')
        return parse_string(p, &t);
    if (c == '-' || (c >= '0' && c <= '9'))
        return parse_number(p, &t);
    static const char* const literals[] = {"true", "false", "null"};
    for (const char* lit : literals) {
        const size_t n = strlen(lit);
        if (static_cast<size_t>(p->end - p->at) >= n && memcmp(p->at, lit, n) == 0) {
            p->at += n;
            return true;
        }
    }
    if ((c == '[' || c == '{') && depth < 8) {
        const char close = c == '[' ? ']' : '}';
        p->at++;
        skip_space(p);
        if (p->at < p->end && *p->at == close) {
            p->at++;
            return true;
        }
        for (;;) {
            if (c == '{' && (!parse_string(p, &t) || !expect(p, ':', "\":\"")))
                return false;
            if (!skip_value(p, depth + 1))
                return false;
            skip_space(p);
            if (p->at < p->end && *p->at == ',') {
                p->at++;
                continue;
            }
            return expect(p, close, c == '[' ? "\",\" or \"]\"" : "\",\" or \"}\"");
        }
    }
    char buf[80];
    return fail(p, "unexpected %s: expected a value", here(p, buf, sizeof buf));
}

bool text_is(Text t, const char* s)
{
    return t.len == strlen(s) && (t.len == 0 || memcmp(t.p, s, t.len) == 0);
}

// The words of "fate", each one of the table's.
bool parse_fate(Parser* p, Fields* f)
{
    if (!expect(p, '[', "a list of fate words"))
        return false;
    skip_space(p);
    if (p->at < p->end && *p->at == ']') {
        p->at++;
        return true;
    }
    for (;;) {
        Text t{};
        if (!parse_string(p, &t))
            return false;
        int w = 0;
        while (w < FATE_WORDS && !text_is(t, FATE_WORD[w].word))
            w++;
        if (w == FATE_WORDS) {
            char word[128];
            escape_text(t.p, t.len < 24 ? t.len : 24, word, sizeof word);
            return fail(p, "\"fate\": unknown fate word \"%s\"", word);
        }
        if (f->word[w])
            return fail(p, "\"fate\": \"%s\" twice", FATE_WORD[w].word);
        f->word[w] = true;
        skip_space(p);
        if (p->at < p->end && *p->at == ',') {
            p->at++;
            continue;
        }
        return expect(p, ']', "\",\" or \"]\"");
    }
}

bool parse_object(Parser* p, Fields* f)
{
    *f = Fields{};
    if (!expect(p, '{', "a JSON object"))
        return false;
    skip_space(p);
    bool first = true;
    while (!(p->at < p->end && *p->at == '}')) {
        if (!first && !expect(p, ',', "\",\" or \"}\""))
            return false;
        first = false;
        Text key{};
        if (!parse_string(p, &key) || !expect(p, ':', "\":\" after a key"))
            return false;
        int k = 0;
        while (k < KEYS && !text_is(key, KEY_NAME[k]))
            k++;
        int w = 0;
        while (w < FATE_WORDS &&
               (FATE_WORD[w].json_key == nullptr || !text_is(key, FATE_WORD[w].json_key)))
            w++;
        if ((k < KEYS && f->has[k]) || (w < FATE_WORDS && f->has_arg[w])) {
            char name[64];
            escape_text(key.p, key.len < 24 ? key.len : 24, name, sizeof name);
            return fail(p, "\"%s\" twice", name);
        }
        bool ok = true;
        if (k == K_FATE) {
            ok = parse_fate(p, f);
        } else if (k == K_EVENT || k == K_DIR || k == K_PAYLOAD || k == K_COPY ||
                   k == K_IMPAIRMENTS || k == K_SCRIPT) {
            ok = parse_string(p, &f->text[k]);
        } else if (k < KEYS) {
            ok = parse_number(p, &f->text[k]);
        } else if (w < FATE_WORDS) {
            ok = parse_number(p, &f->arg[w]);
            f->has_arg[w] = ok;
        } else {
            ok = skip_value(p, 0);
        }
        if (!ok) {
            // The message names the key it was about.
            if (strncmp(p->why, "\"", 1) != 0) {
                char name[64];
                char why[256];
                escape_text(key.p, key.len < 24 ? key.len : 24, name, sizeof name);
                snprintf(why, sizeof why, "%s", p->why);
                snprintf(p->why, p->why_size, "\"%s\": %s", name, why);
            }
            return false;
        }
        if (k < KEYS)
            f->has[k] = true;
        skip_space(p);
    }
    p->at++;
    skip_space(p);
    if (p->at < p->end) {
        char buf[80];
        return fail(p, "unexpected %s after the object", here(p, buf, sizeof buf));
    }
    return true;
}

// A number of whole units with at most `places` decimal places, scaled by
// 10^places: "1.25" with 3 places is 1250. False for anything else (a sign,
// an exponent, more places, more than fits).
bool fixed_value(Text t, int places, uint64_t* out)
{
    uint64_t v = 0;
    size_t i = 0;
    int frac = -1;
    for (; i < t.len; i++) {
        const char c = t.p[i];
        if (c == '.' && frac < 0) {
            frac = 0;
            continue;
        }
        if (c < '0' || c > '9')
            return false;
        if (frac >= 0 && ++frac > places)
            return false;
        if (v > (UINT64_MAX - 9) / 10)
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    for (int k = frac < 0 ? 0 : frac; k < places; k++) {
        if (v > UINT64_MAX / 10)
            return false;
        v *= 10;
    }
    *out = v;
    return true;
}

struct Reader {
    ChartRun* run;
    const char* name;
    unsigned line;
    char* error;
    size_t error_size;
    // Where each direction's kept datagrams are in run->datagram.
    size_t* index[DIRECTIONS];
    size_t kept[DIRECTIONS];
    size_t index_capacity[DIRECTIONS];
};

// NOLINTNEXTLINE(cert-dcl50-cpp): printf's own checks apply through the attribute
__attribute__((format(printf, 2, 3))) int bad(Reader* r, const char* fmt, ...)
{
    char why[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(why, sizeof why, fmt, args);
    va_end(args);
    snprintf(r->error, r->error_size, "%s:%u: %s", r->name, r->line, why);
    return 2;
}

int need(Reader* r, const Fields* f, Key k)
{
    return f->has[k] ? 0 : bad(r, "no \"%s\"", KEY_NAME[k]);
}

// "t", "seq", "size" and the like: present and a number of the kind asked.
int get_number(Reader* r, const Fields* f, Key k, int places, uint64_t* out)
{
    if (need(r, f, k) != 0)
        return 2;
    if (!fixed_value(f->text[k], places, out)) {
        char v[64];
        escape_text(f->text[k].p, f->text[k].len < 24 ? f->text[k].len : 24, v, sizeof v);
        return bad(r, "\"%s\": %s: expected %s", KEY_NAME[k], v,
                   places == 6 ? "seconds, such as 1.25" : "a whole number");
    }
    return 0;
}

int get_time(Reader* r, const Fields* f, int64_t* t_us)
{
    uint64_t v = 0;
    if (get_number(r, f, K_T, 6, &v) != 0)
        return 2;
    if (v > static_cast<uint64_t>(INT64_MAX))
        return bad(r, "\"t\": too large");
    *t_us = static_cast<int64_t>(v);
    if (*t_us > r->run->last_us)
        r->run->last_us = *t_us;
    return 0;
}

int get_dir(Reader* r, const Fields* f, Direction* d)
{
    if (need(r, f, K_DIR) != 0)
        return 2;
    for (int i = 0; i < DIRECTIONS; i++)
        if (text_is(f->text[K_DIR], direction_name(static_cast<Direction>(i)))) {
            *d = static_cast<Direction>(i);
            return 0;
        }
    char v[64];
    escape_text(f->text[K_DIR].p, f->text[K_DIR].len < 24 ? f->text[K_DIR].len : 24, v, sizeof v);
    return bad(r, "\"dir\": \"%s\": expected \"to-bank\" or \"to-atm\"", v);
}

bool grow(void** p, size_t* capacity, size_t want, size_t item)
{
    if (want <= *capacity)
        return true;
    size_t cap = *capacity == 0 ? 64 : *capacity;
    while (cap < want)
        cap *= 2;
    void* grown = realloc(*p, cap * item);
    if (grown == nullptr)
        return false;
    *p = grown;
    *capacity = cap;
    return true;
}

char* copy_text(Text t)
{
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
    int64_t t = 0;
    if (get_time(r, f, &t) != 0 || get_number(r, f, K_SEED, 0, &run->seed) != 0 ||
        need(r, f, K_IMPAIRMENTS) != 0)
        return 2;
    run->has_start = true;
    run->impairments = copy_text(f->text[K_IMPAIRMENTS]);
    if (f->has[K_SCRIPT])
        run->script = copy_text(f->text[K_SCRIPT]);
    if (run->impairments == nullptr || (f->has[K_SCRIPT] && run->script == nullptr))
        return out_of_memory(r);
    return 0;
}

// The kept datagram `seq` of `d`, or null when it is past the kept ones:
// each direction's kept datagrams are its first, numbered from 1.
ChartDatagram* find(Reader* r, Direction d, uint64_t seq)
{
    return seq >= 1 && seq <= r->kept[d] ? &r->run->datagram[r->index[d][seq - 1]] : nullptr;
}

int read_received(Reader* r, const Fields* f)
{
    ChartRun* run = r->run;
    ChartDatagram d{};
    d.line = r->line;
    uint64_t size = 0;
    if (get_time(r, f, &d.t_us) != 0 || get_dir(r, f, &d.dir) != 0 ||
        get_number(r, f, K_SEQ, 0, &d.seq) != 0 || get_number(r, f, K_SIZE, 0, &size) != 0 ||
        need(r, f, K_PAYLOAD) != 0 || need(r, f, K_FATE) != 0)
        return 2;
    d.size = size;
    const uint64_t expected = run->received[d.dir] + 1;
    if (d.seq != expected)
        return bad(r, "\"seq\": %s #%" PRIu64 ", expected #%" PRIu64, direction_name(d.dir), d.seq,
                   expected);
    const Text payload = f->text[K_PAYLOAD];
    if (payload.len != 2 * size)
        return bad(r, "\"payload\": %zu hex digits for a size of %" PRIu64 " bytes", payload.len,
                   size);
    for (size_t i = 0; i < payload.len; i++)
        if (hex_digit(payload.p[i]) < 0)
            return bad(r, "\"payload\": not hex at digit %zu", i + 1);
    // The words, with their arguments, as the table gives them.
    bool any = false;
    for (int w = 0; w < FATE_WORDS; w++) {
        if (!f->word[w])
            continue;
        any = true;
        uint64_t arg = 0;
        if (FATE_WORD[w].json_key != nullptr) {
            if (!f->has_arg[w])
                return bad(r, "\"%s\" without \"%s\"", FATE_WORD[w].word, FATE_WORD[w].json_key);
            const int places = FATE_WORD[w].argument == ARG_MS ? 3 : 0;
            if (!fixed_value(f->arg[w], places, &arg))
                return bad(r, "\"%s\": expected %s", FATE_WORD[w].json_key,
                           places != 0 ? "milliseconds, such as 20.5" : "a whole number");
        }
        fate_set(&d.fate, static_cast<FateWord>(w), arg);
    }
    if (!any)
        return bad(r, "\"fate\": no fate word");
    if (f->word[WORD_DROPPED] != !f->word[WORD_FORWARDED])
        return bad(r, "\"fate\": expected \"dropped\" or \"forwarded\", not both");
    if (f->word[WORD_DROPPED]) {
        for (int w = 0; w < FATE_WORDS; w++)
            if (f->word[w] && w != WORD_DROPPED)
                return bad(r, "\"fate\": \"%s\" on a dropped datagram", FATE_WORD[w].word);
    }
    if (d.fate.truncated && d.fate.cut_to >= d.size)
        return bad(r, "\"cut_to\": %zu of a %zu-byte datagram", d.fate.cut_to, d.size);
    const size_t out_len = d.fate.truncated ? d.fate.cut_to : d.size;
    if (d.fate.corrupted && d.fate.corrupt_bit >= out_len * 8)
        return bad(r, "\"bit\": %zu of %zu bytes", d.fate.corrupt_bit, out_len);
    if (d.fate.replayed && d.fate.replay_of >= d.seq)
        return bad(r, "\"replay_of\": #%" PRIu64 " is not before #%" PRIu64, d.fate.replay_of,
                   d.seq);

    run->received[d.dir]++;
    for (int w = 0; w < FATE_WORDS; w++)
        run->words[d.dir][w] += f->word[w] ? 1 : 0;
    if (run->count >= CHART_MAX_DATAGRAMS) {
        run->not_kept++;
        return 0;
    }
    if (!grow(reinterpret_cast<void**>(&run->datagram), &run->capacity, run->count + 1,
              sizeof(ChartDatagram)) ||
        !grow(reinterpret_cast<void**>(&run->bytes), &run->bytes_capacity,
              run->bytes_len + size + 1, 1) ||
        !grow(reinterpret_cast<void**>(&r->index[d.dir]), &r->index_capacity[d.dir],
              r->kept[d.dir] + 1, sizeof(size_t)))
        return out_of_memory(r);
    r->index[d.dir][r->kept[d.dir]++] = run->count;
    d.payload_at = run->bytes_len;
    for (size_t i = 0; i < size; i++)
        run->bytes[run->bytes_len++] = static_cast<unsigned char>(hex_digit(payload.p[2 * i]) * 16 +
                                                                  hex_digit(payload.p[2 * i + 1]));
    run->datagram[run->count++] = d;
    return 0;
}

// What "sent" and "held at stop" name: a datagram received and not dropped.
int named(Reader* r, const Fields* f, const char* event, int64_t* t, Direction* dir, uint64_t* seq,
          uint64_t* size, ChartDatagram** d)
{
    if (get_time(r, f, t) != 0 || get_dir(r, f, dir) != 0 || get_number(r, f, K_SEQ, 0, seq) != 0 ||
        get_number(r, f, K_SIZE, 0, size) != 0)
        return 2;
    if (*seq == 0 || *seq > r->run->received[*dir])
        return bad(r, "%s: %s #%" PRIu64 " was never received", event, direction_name(*dir), *seq);
    *d = find(r, *dir, *seq);
    if (*d != nullptr && (*d)->fate.dropped)
        return bad(r, "%s: %s #%" PRIu64 " was dropped", event, direction_name(*dir), *seq);
    if (*d != nullptr && (*d)->held)
        return bad(r, "%s: %s #%" PRIu64 " was held at the stop", event, direction_name(*dir),
                   *seq);
    if (*d != nullptr && *t < (*d)->t_us)
        return bad(r, "%s: %s #%" PRIu64 " before it was received", event, direction_name(*dir),
                   *seq);
    return 0;
}

int read_sent(Reader* r, const Fields* f)
{
    int64_t t = 0;
    Direction dir{};
    uint64_t seq = 0;
    uint64_t size = 0;
    ChartDatagram* d = nullptr;
    if (named(r, f, "sent", &t, &dir, &seq, &size, &d) != 0 || need(r, f, K_COPY) != 0)
        return 2;
    static const char* const names[] = {"datagram", "duplicate", "replay"};
    int c = 0;
    while (c < 3 && !text_is(f->text[K_COPY], names[c]))
        c++;
    if (c == 3)
        return bad(r, "\"copy\": expected \"datagram\", \"duplicate\" or \"replay\"");
    const auto copy = static_cast<Copy>(c);
    uint64_t replay_of = 0;
    if (copy == COPY_REPLAY &&
        (!f->has_arg[WORD_REPLAYED] || !fixed_value(f->arg[WORD_REPLAYED], 0, &replay_of)))
        return bad(r, "a replay without \"replay_of\"");
    r->run->copies[dir][copy]++;
    if (d == nullptr)
        return 0;
    for (int i = 0; i < d->copies; i++)
        if (d->copy[i].copy == copy)
            return bad(r, "sent: a second %s of %s #%" PRIu64, names[c], direction_name(dir), seq);
    if (copy == COPY_DUPLICATE && !d->fate.duplicated)
        return bad(r, "sent: a duplicate of %s #%" PRIu64 ", which is not duplicated",
                   direction_name(dir), seq);
    if (copy == COPY_REPLAY && (!d->fate.replayed || d->fate.replay_of != replay_of))
        return bad(r, "sent: a replay of #%" PRIu64 " with %s #%" PRIu64 ", which replays %s",
                   replay_of, direction_name(dir), seq, d->fate.replayed ? "another" : "none");
    const size_t expected = copy == COPY_REPLAY ? size
                            : d->fate.truncated ? d->fate.cut_to
                                                : d->size;
    if (size != expected)
        return bad(r, "\"size\": %" PRIu64 " for a copy of %zu bytes", size, expected);
    d->copy[d->copies++] = ChartCopy{copy, t, size, replay_of, r->line};
    return 0;
}

int read_held(Reader* r, const Fields* f)
{
    int64_t t = 0;
    Direction dir{};
    uint64_t seq = 0;
    uint64_t size = 0;
    ChartDatagram* d = nullptr;
    if (named(r, f, "held at stop", &t, &dir, &seq, &size, &d) != 0)
        return 2;
    r->run->held[dir]++;
    if (d == nullptr)
        return 0;
    if (d->copies > 0)
        return bad(r, "held at stop: %s #%" PRIu64 " had gone already", direction_name(dir), seq);
    if (size != d->size)
        return bad(r, "\"size\": %" PRIu64 " for %s #%" PRIu64 " of %zu bytes", size,
                   direction_name(dir), seq, d->size);
    d->held = true;
    d->held_us = t;
    d->held_line = r->line;
    return 0;
}

int read_line(Reader* r, char* line, size_t len)
{
    Fields f{};
    char why[512];
    Parser p{};
    p.at = line;  // strings are decoded in place
    p.end = line + len;
    p.why = why;
    p.why_size = sizeof why;
    if (!parse_object(&p, &f))
        return bad(r, "%s", why);
    if (need(r, &f, K_EVENT) != 0)
        return 2;
    const Text e = f.text[K_EVENT];
    if (text_is(e, "start"))
        return read_start(r, &f);
    if (text_is(e, "received"))
        return read_received(r, &f);
    if (text_is(e, "sent"))
        return read_sent(r, &f);
    if (text_is(e, "held at stop"))
        return read_held(r, &f);
    char v[64];
    escape_text(e.p, e.len < 24 ? e.len : 24, v, sizeof v);
    return bad(
        r, "\"event\": \"%s\": expected \"start\", \"received\", \"sent\" or \"held at stop\"", v);
}

}  // namespace

int chart_log_read(FILE* in, const char* name, ChartRun* run, char* error, size_t error_size)
{
    *run = ChartRun{};
    Reader r{run, name, 0, error, error_size, {}, {}, {}};
    char* line = nullptr;
    size_t line_size = 0;
    ssize_t n = 0;
    int status = 0;
    errno = 0;
    while (status == 0 && (n = getline(&line, &line_size, in)) >= 0) {
        r.line++;
        if (n == 0 || line[n - 1] != '\n') {
            status = bad(&r, "the line is cut short: the log ends in the middle of it");
            break;
        }
        n--;
        if (memchr(line, '\0', static_cast<size_t>(n)) != nullptr)
            status = bad(&r, "a NUL byte");
        else
            status = read_line(&r, line, static_cast<size_t>(n));
    }
    if (status == 0 && ferror(in) != 0) {
        snprintf(error, error_size, "adversary chart: cannot read %s: %s", name,
                 strerror(errno != 0 ? errno : EIO));
        status = 1;
    }
    if (status == 0 && r.line == 0) {
        r.line = 1;
        status = bad(&r, "empty: an adversary's log has at least its \"start\" line");
    }
    run->lines = r.line;
    free(line);
    for (size_t* index : r.index)
        free(index);
    return status;
}

const unsigned char* chart_payload(const ChartRun* run, const ChartDatagram* d)
{
    return run->bytes + d->payload_at;
}

void chart_run_free(ChartRun* run)
{
    free(run->impairments);
    free(run->script);
    free(run->datagram);
    free(run->bytes);
    *run = ChartRun{};
}
