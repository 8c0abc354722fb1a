/*
 * Describes what the adversary did to one datagram as a Fate of flags and arguments. It converts a
 * Fate to and from a script line such as "to-bank #4 15 B: forwarded, truncated to 12 B, corrupted
 * bit 17" and to and from fields of a JSON log object. FATE_WORD (indexed by FateWord) gives each
 * word's text, argument kind and JSON key. ARGUMENT_FORM (indexed by WordArgument) says how an
 * argument is written, and both fate_text and fate_parse_line use it. fate_has derives the words a
 * Fate shows for the writers, fate_set sets them for the readers, and fate_check rejects
 * combinations that cannot happen. A parsed "sent as" points into one static buffer that the next
 * parsed line overwrites.
 */
#include "adversary/fate.h"

#include <json-c/json.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adversary/report.h"

// The entries follow FateWord order: fate_has, fate_set, fate_check's set array and both readers
// index by the enum. A null json_key means the word has no JSON argument.
const FateWordForm FATE_WORD[FATE_WORDS] = {
    {"dropped", ARG_NONE, nullptr},     {"forwarded", ARG_NONE, nullptr},
    {"truncated", ARG_BYTES, "cut_to"}, {"corrupted", ARG_BIT, "bit"},
    {"delayed", ARG_MS, "delay_ms"},    {"held until", ARG_MS, "until_ms"},
    {"not delayed", ARG_HELD, "held"},  {"reordered", ARG_NONE, nullptr},
    {"duplicated", ARG_NONE, nullptr},  {"replayed", ARG_NUMBER, "replay_of"},
    {"reflected", ARG_NONE, nullptr},   {"sent as", ARG_BYTES_TEXT, nullptr},
    {"cut to fit", ARG_NONE, nullptr},  {"held at stop", ARG_NONE, nullptr},
};

const char* const COPY_NAME[COPIES] = {"datagram", "duplicate", "replay", "reflection"};

namespace {

// TextBuffer put together piece by piece; what does not fit is cut.
struct TextBuffer {
    // The destination, always kept terminated once something has been put in it.
    char* buf;
    // Capacity in bytes, the terminator included.
    size_t size;
    // Count of characters written so far, which is also where the next one goes.
    size_t at;
};

void text_put(TextBuffer* t, const char* text)
{
    // Copying stops one short of size, so the terminator below always fits and long text is cut
    // silently.
    for (; *text != '\0' && t->at + 1 < t->size; text++)
        t->buf[t->at++] = *text;
    t->buf[t->at] = '\0';
}

// How each kind of argument stands after its word on a line, written and
// read alike, and what a message says it should be.
struct ArgumentForm {
    // Text between the word and its argument, such as " to ".
    const char* before;
    // Text after the argument, such as " B".
    const char* after;
    // The description that error messages give when the argument is wrong.
    const char* expected;
};
// With 20400 us, "delayed" is written as "delayed 20.4 ms". Reading uses the same before and after
// strings, so written lines read back.
const ArgumentForm ARGUMENT_FORM[] = {
    {"", "", ""},  // ARG_NONE
    {" to ", " B", "\"to\" and a shorter size, such as to 12 B"},
    {" bit ", "", "\"bit\" and a bit of the payload, such as bit 17"},
    {" ", " ms", "a time in milliseconds up to 120000, such as 20.4 ms"},
    {" (", " held)", "a count such as (10000 held)"},
    {" #", "", "an earlier datagram of the same direction, at most 256 back, such as #1"},
    {" \"", "\"", "the bytes in double quotes, such as \"withdraw 99\""},
};
static_assert(sizeof ARGUMENT_FORM / sizeof ARGUMENT_FORM[0] == ARG_BYTES_TEXT + 1);

// Where fate_parse_line keeps the bytes of a "sent as" it read: the caller
// copies them before it reads another line.
unsigned char parsed_bytes[FATE_MAX_PAYLOAD];

}  // namespace

// dropped hides every other word except held at stop, and not delayed hides both delayed and held
// until. forwarded is derived as neither dropped nor held at stop. Words without an argument leave
// *arg at 0.
bool fate_has(const Fate* f, FateWord w, uint64_t* arg)
{
    *arg = 0;
    switch (w) {
    case WORD_DROPPED:
        return f->dropped;
    case WORD_FORWARDED:
        return !f->dropped && !f->held_at_stop;
    case WORD_TRUNCATED:
        *arg = f->cut_to;
        return !f->dropped && f->truncated;
    case WORD_CORRUPTED:
        *arg = f->corrupt_bit;
        return !f->dropped && f->corrupted;
    case WORD_DELAYED:
        *arg = static_cast<uint64_t>(f->delay_us);
        return !f->dropped && f->delayed && !f->not_delayed;
    case WORD_HELD_UNTIL:
        *arg = static_cast<uint64_t>(f->until_us);
        return !f->dropped && f->held_until && !f->not_delayed;
    case WORD_NOT_DELAYED:
        *arg = f->held;
        return !f->dropped && f->not_delayed;
    case WORD_REORDERED:
        return !f->dropped && f->reordered;
    case WORD_DUPLICATED:
        return !f->dropped && f->duplicated;
    case WORD_REPLAYED:
        *arg = f->replay_of;
        return !f->dropped && f->replayed;
    case WORD_REFLECTED:
        return !f->dropped && f->reflected;
    case WORD_SENT_AS:
        return !f->dropped && f->sent_as;
    case WORD_CUT_TO_FIT:
        return !f->dropped && f->sent_as && f->cut_to_fit;
    case WORD_HELD_AT_STOP:
        return f->held_at_stop;
    case FATE_WORDS:
        break;
    }
    return false;
}

// The inverse of fate_has, used by the readers. forwarded sets nothing, because it is the absence
// of dropped and held at stop.
void fate_set(Fate* f, FateWord w, uint64_t arg)
{
    switch (w) {
    case WORD_DROPPED:
        f->dropped = true;
        break;
    case WORD_FORWARDED:
        break;
    case WORD_TRUNCATED:
        f->truncated = true;
        f->cut_to = arg;
        break;
    case WORD_CORRUPTED:
        f->corrupted = true;
        f->corrupt_bit = arg;
        break;
    case WORD_DELAYED:
        f->delayed = true;
        f->delay_us = static_cast<int64_t>(arg);
        break;
    case WORD_HELD_UNTIL:
        f->held_until = true;
        f->until_us = static_cast<int64_t>(arg);
        break;
    case WORD_NOT_DELAYED:
        f->not_delayed = true;
        f->held = arg;
        break;
    case WORD_REORDERED:
        f->reordered = true;
        break;
    case WORD_DUPLICATED:
        f->duplicated = true;
        break;
    case WORD_REPLAYED:
        f->replayed = true;
        f->replay_of = arg;
        break;
    case WORD_REFLECTED:
        f->reflected = true;
        break;
    case WORD_SENT_AS:
        f->sent_as = true;
        break;
    case WORD_CUT_TO_FIT:
        f->cut_to_fit = true;
        break;
    case WORD_HELD_AT_STOP:
        f->held_at_stop = true;
        break;
    case FATE_WORDS:
        break;
    }
}

// This returns the first word whose flags cannot be true together with the rest, or FATE_WORDS
// when the fate is consistent.
FateWord fate_check(const Fate* f, uint64_t seq, bool sized, uint64_t size)
{
    // Raw flags, not fate_has: it hides what "dropped" would not let happen.
    const bool set[FATE_WORDS] = {f->dropped,    false,          f->truncated,   f->corrupted,
                                  f->delayed,    f->held_until,  f->not_delayed, f->reordered,
                                  f->duplicated, f->replayed,    f->reflected,   f->sent_as,
                                  f->cut_to_fit, f->held_at_stop};
    // A dropped or held-back datagram cannot have any other word. held at stop is exempt only when
    // not dropped, so dropped together with held at stop names held at stop.
    if (f->dropped || f->held_at_stop)
        for (int w = WORD_TRUNCATED; w < FATE_WORDS; w++)
            if (set[w] && !(w == WORD_HELD_AT_STOP && !f->dropped))
                return static_cast<FateWord>(w);
    // cut to fit only qualifies a rewrite, so without sent as it is the word at fault.
    if (f->cut_to_fit && !f->sent_as)
        return WORD_CUT_TO_FIT;
    // A rewrite gives the size that a cut and a flip work on.
    if (f->sent_as) {
        sized = true;
        size = f->bytes_len;
    }
    // The cut must be below FATE_MAX_SIZE and, when the size is known, below it. For a 15 B
    // datagram, "truncated to 15 B" fails and "to 12 B" passes.
    if (f->truncated && (f->cut_to >= FATE_MAX_SIZE || (sized && f->cut_to >= size)))
        return WORD_TRUNCATED;
    // Divided, not multiplied: no size can make the bound wrap.
    const bool bounded = f->truncated || sized;
    const uint64_t out_len = f->truncated ? f->cut_to : size;
    // After a cut to 12 B the bits are 0 to 95: bit 96 gives 96/8 = 12 ≥ 12 and fails. With
    // neither a cut nor a known size, the bit is not checked.
    if (f->corrupted && bounded && f->corrupt_bit / 8 >= out_len)
        return WORD_CORRUPTED;
    // The delay must lie between 0 and MAX_DELAY_US.
    if (f->delayed && (f->delay_us < 0 || f->delay_us > MAX_DELAY_US))
        return WORD_DELAYED;
    // One time to go: a delay or a time of its own.
    if (f->held_until && (f->delayed || f->until_us < 0 || f->until_us > MAX_DELAY_US))
        return WORD_HELD_UNTIL;
    // The replayed datagram must be an earlier one, no more than REPLAY_KEEP back. For #10,
    // "replayed #10" and "replayed #0" both fail.
    if (f->replayed &&
        (f->replay_of == 0 || f->replay_of >= seq || seq - f->replay_of > REPLAY_KEEP))
        return WORD_REPLAYED;
    return FATE_WORDS;
}

// Microseconds are shown as milliseconds with trailing zeros of the fraction dropped. 20400 gives
// "20.4", 20000 gives "20" (the fraction shrinks to the dot and is left out), and 5 gives "0.005".
void ms_text(uint64_t us, char* out, size_t size)
{
    char frac[8];
    snprintf(frac, sizeof frac, ".%03u", static_cast<unsigned>(us % 1000));
    size_t n = strlen(frac);
    while (n > 1 && frac[n - 1] == '0')
        frac[--n] = '\0';
    snprintf(out, size, "%" PRIu64 "%s", us / 1000, n > 1 ? frac : "");
}

void fate_text(const Fate* f, char* out, size_t size)
{
    // The buffer starts empty, so a fate with no words still yields a terminated string.
    TextBuffer t{out, size, 0};
    if (size > 0)
        out[0] = '\0';
    // size > 0 keeps text_put from writing into a zero-length buffer.
    for (int i = 0; i < FATE_WORDS && size > 0; i++) {
        uint64_t arg = 0;
        if (!fate_has(f, static_cast<FateWord>(i), &arg))
            continue;
        // Words come in FATE_WORD order, joined by ", ", as in "forwarded, delayed 20.4 ms".
        text_put(&t, t.at > 0 ? ", " : "");
        text_put(&t, FATE_WORD[i].word);
        const WordArgument kind = FATE_WORD[i].argument;
        if (kind == ARG_NONE)
            continue;
        if (kind == ARG_BYTES_TEXT) {
            // Each byte takes four at most, escaped.
            static char shown[FATE_MAX_PAYLOAD * 4 + 8];
            escape_text(reinterpret_cast<const char*>(f->bytes), f->bytes_len, shown, sizeof shown);
            text_put(&t, ARGUMENT_FORM[kind].before);
            text_put(&t, shown);
            text_put(&t, ARGUMENT_FORM[kind].after);
            continue;
        }
        // A delay is exact: a line read back as a script gives the same one.
        char number[24];
        if (kind == ARG_MS)
            ms_text(arg, number, sizeof number);
        else
            snprintf(number, sizeof number, "%" PRIu64, arg);
        text_put(&t, ARGUMENT_FORM[kind].before);
        text_put(&t, number);
        text_put(&t, ARGUMENT_FORM[kind].after);
    }
}

namespace {

// A delay of a minute with a jitter of a minute can give up to two.
constexpr auto MAX_DELAY = static_cast<uint64_t>(MAX_DELAY_US);

// A word: the text up to the next space, comma or colon.
size_t word_length(const char* p)
{
    // For " 12 B" this gives 0; for "12 B" it gives 2.
    return strcspn(p, " ,:");
}

// The message for a bad part of a line, starting at `at`: the word there,
// escaped, and what was expected.
int bad_word(const char* at, const char* expected, char* error, size_t error_size)
{
    char w[128];
    // A space before a word is not the word that is wrong.
    while (at[0] == ' ' && at[1] != ' ' && at[1] != '\0' && word_length(at + 1) > 0)
        at++;
    size_t n = word_length(at);
    if (n == 0)
        n = *at != '\0' ? 1 : 0;
    escape_text(at, n, w, sizeof w);
    if (n == 0)
        snprintf(error, error_size, "the line ends where %s was expected", expected);
    else
        snprintf(error, error_size, "unexpected \"%s\": expected %s", w, expected);
    // -1 is fate_parse_line's error status, so callers return this directly.
    return -1;
}

}  // namespace

bool fate_take_number(const char** p, uint64_t* out)
{
    // A leading digit is required so strtoull cannot skip spaces or take a sign.
    if (**p < '0' || **p > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(*p, &end, 10);
    // Overflow past 64 bits fails. Trailing text is left for the caller, which is the difference
    // from parse_whole.
    if (errno != 0)
        return false;
    *out = v;
    *p = end;
    return true;
}

bool fate_take(const char** p, const char* text)
{
    const size_t n = strlen(text);
    // This is a literal prefix test. p moves only on a match, so a failed take can be followed by
    // another.
    if (strncmp(*p, text, n) != 0)
        return false;
    *p += n;
    return true;
}

bool fate_take_ms(const char** p, uint64_t* us)
{
    uint64_t whole = 0;
    // The whole part is bounded before it is multiplied by 1000, so the product cannot wrap.
    if (!fate_take_number(p, &whole) || whole > MAX_DELAY / 1000)
        return false;
    uint64_t frac = 0;
    if (**p == '.') {
        (*p)++;
        int digits = 0;
        while (**p >= '0' && **p <= '9' && digits < 3) {
            frac = frac * 10 + static_cast<uint64_t>(**p - '0');
            (*p)++;
            digits++;
        }
        // One to three fraction digits are allowed. "20." fails, and so does a fourth digit as in
        // "20.4005", since microseconds are the finest unit.
        if (digits == 0 || (**p >= '0' && **p <= '9'))
            return false;
        // The fraction is padded to three digits: "20.4" gives frac 400 and 20400 us.
        for (; digits < 3; digits++)
            frac *= 10;
    }
    *us = whole * 1000 + frac;
    return *us <= MAX_DELAY;
}

int fate_hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // -1 for any other character, the terminator included. This lets the \x check stop at the end
    // of the text.
    return -1;
}

int fate_parse_line(const char* line, Direction* dir, uint64_t* number, Fate* f, char* error,
                    size_t error_size)
{
    *f = Fate{};
    const char* p = line;
    if (fate_take(&p, "to-bank "))
        *dir = TO_BANK;
    else if (fate_take(&p, "to-atm "))
        *dir = TO_ATM;
    else
        return bad_word(p, "to-bank or to-atm", error, error_size);
    const char* number_at = p;
    // The number must be present and from #1. bad_word reports from the '#' onward.
    if (!fate_take(&p, "#") || !fate_take_number(&p, number) || *number == 0)
        return bad_word(number_at, "a datagram number such as #4", error, error_size);
    uint64_t size = 0;
    bool sized = false;
    // The size is optional. Without it, fate_check cannot bound truncated and corrupted against
    // the datagram.
    if (fate_take(&p, " ")) {
        const char* at = p;
        if (!fate_take_number(&p, &size) || size > FATE_MAX_SIZE || !fate_take(&p, " B"))
            return bad_word(at, "a size such as 15 B, or a colon", error, error_size);
        sized = true;
    }
    if (!fate_take(&p, ": "))
        return bad_word(p, "\": \" and a fate", error, error_size);

    // The fate's words, each once, in any order after the first.
    bool seen[FATE_WORDS] = {};
    // Where each word's argument is, and what it must be, for a message
    // once the whole fate is checked.
    const char* where[FATE_WORDS] = {};
    const char* expects[FATE_WORDS] = {};
    int count = 0;
    // The first word must be dropped, forwarded or held at stop, and later words may be none of
    // these. So "forwarded" comes before any other word, and a word seen twice is refused.
    for (;;) {
        const char* at = p;
        int w = -1;
        // Words are tried in FATE_WORD order, as literal prefixes of the rest of the line.
        for (int i = 0; i < FATE_WORDS && w < 0; i++)
            if (fate_take(&p, FATE_WORD[i].word))
                w = i;
        const bool alone = w == WORD_DROPPED || w == WORD_HELD_AT_STOP;
        if (w < 0 || seen[w] || (count == 0) != (alone || w == WORD_FORWARDED))
            return bad_word(at,
                            count == 0 ? "dropped, forwarded or held at stop"
                                       : "a fate word after forwarded, each once (truncated, "
                                         "corrupted, delayed, held until, not delayed, reordered, "
                                         "duplicated, replayed, reflected, sent as, cut to fit)",
                            error, error_size);
        seen[w] = true;
        count++;
        uint64_t arg = 0;
        const char* arg_at = p;
        const WordArgument kind = FATE_WORD[w].argument;
        const ArgumentForm& form = ARGUMENT_FORM[kind];
        const char* expected = form.expected;
        // The bytes are unescaped up to the closing quote, and p is left after it. f->bytes points
        // into parsed_bytes and is overwritten by the next line with sent as.
        if (kind == ARG_BYTES_TEXT) {
            const char* bad = nullptr;
            if (!fate_take(&p, form.before))
                return bad_word(arg_at, expected, error, error_size);
            if (!fate_unescape(p, true, parsed_bytes, &f->bytes_len, &p, &bad, &expected))
                return bad_word(bad, expected, error, error_size);
            f->bytes = parsed_bytes;
        }
        // The other arguments are the before text, a number (in milliseconds for ARG_MS) and the
        // after text.
        const bool ok = kind == ARG_NONE || kind == ARG_BYTES_TEXT ||
                        (fate_take(&p, form.before) &&
                         (kind == ARG_MS ? fate_take_ms(&p, &arg) : fate_take_number(&p, &arg)) &&
                         fate_take(&p, form.after));
        // Skipping the space makes a message point at the argument itself rather than at the
        // space.
        if (*arg_at == ' ')
            arg_at++;
        if (!ok)
            return bad_word(arg_at, expected, error, error_size);
        fate_set(f, static_cast<FateWord>(w), arg);
        where[w] = arg_at;
        expects[w] = expected;
        // cut to fit has no argument, so a complaint about it points at the word.
        if (w == WORD_CUT_TO_FIT) {
            where[w] = at;
            expects[w] = "\"sent as\" and its bytes before cut to fit";
        }
        if (*p == '\0')
            break;
        // After dropped or held at stop the line must end. Otherwise words are separated by
        // exactly ", ".
        if (alone || !fate_take(&p, ", "))
            return bad_word(p, "\", \" and a fate word, or the end of the line", error, error_size);
    }
    // Consistency is checked only after all words are read, because the words may come in any
    // order.
    const FateWord wrong = fate_check(f, *number, sized, size);
    if (wrong != FATE_WORDS)
        // fate_check names a word the line has, whose place was kept.
        return where[wrong] != nullptr
                   ? bad_word(where[wrong], expects[wrong], error, error_size)
                   : bad_word(p, "a fate that fits the datagram", error, error_size);
    // 0 means a plain forward or held at stop. 1 means the line asks for something more, dropped
    // included.
    if (f->held_at_stop || (count == 1 && seen[WORD_FORWARDED]))
        return 0;
    return 1;
}

bool fate_unescape(const char* text, bool quoted, unsigned char* out, size_t* len, const char** end,
                   const char** bad, const char** expected)
{
    // The message used when a backslash starts anything but the five escapes.
    static const char escapes[] = "an escape: \\\\, \\\", \\n, \\t or \\x and two hex digits";
    size_t n = 0;
    const char* p = text;
    for (;;) {
        // Unquoted text runs to the end of the string. Quoted text stops at the first unescaped
        // double quote.
        if (*p == '\0' || (quoted && *p == '"'))
            break;
        // The check comes before each byte is stored, so exactly FATE_MAX_PAYLOAD bytes are
        // accepted and one more is refused.
        if (n == FATE_MAX_PAYLOAD) {
            *bad = p;
            *expected = quoted ? "the closing quote of a payload of at most 1000 B"
                               : "the end of a payload of at most 1000 B";
            return false;
        }
        if (*p != '\\') {
            out[n++] = static_cast<unsigned char>(*p++);
            continue;
        }
        const char c = p[1];
        if (c == '\\' || c == '"' || c == 'n' || c == 't') {
            out[n++] = static_cast<unsigned char>(c == 'n' ? '\n' : c == 't' ? '\t' : c);
            p += 2;
            continue;
        }
        // A trailing backslash or \x without two hex digits stops here. The short-circuit never
        // reads past a terminator.
        if (c != 'x' || fate_hex_digit(p[2]) < 0 || fate_hex_digit(p[3]) < 0) {
            *bad = p;
            *expected = escapes;
            return false;
        }
        // "\x41" gives the single byte 0x41.
        out[n++] = static_cast<unsigned char>(fate_hex_digit(p[2]) * 16 + fate_hex_digit(p[3]));
        p += 4;
    }
    // A quoted text that reaches the end of the string lacks its closing quote.
    if (quoted && *p != '"') {
        *bad = p;
        *expected = "the closing quote";
        return false;
    }
    *len = n;
    if (end != nullptr)
        *end = quoted ? p + 1 : p;
    return true;
}

bool json_whole(json_object* o, uint64_t* out)
{
    // Only a JSON integer that is not negative counts. Doubles, strings and negative numbers fail.
    if (json_object_is_type(o, json_type_int) == 0 || json_object_get_int64(o) < 0)
        return false;
    *out = json_object_get_uint64(o);
    return true;
}

bool json_scaled(json_object* o, uint64_t scale, uint64_t max, uint64_t* out)
{
    uint64_t whole = 0;
    if (json_whole(o, &whole)) {
        // Dividing max rather than multiplying keeps whole * scale from wrapping.
        if (whole > max / scale)
            return false;
        *out = whole * scale;
        return true;
    }
    if (json_object_is_type(o, json_type_double) == 0)
        return false;
    // A double is scaled and rounded: 20.5 ms with scale 1000 gives 20500 us.
    const double v = json_object_get_double(o) * static_cast<double>(scale);
    // !(v >= 0) also rejects NaN, which fails every comparison.
    if (!(v >= 0) || v > static_cast<double>(max))
        return false;
    *out = static_cast<uint64_t>(llround(v));
    return true;
}

namespace {

// A fixed-point number with its exact decimals: `v` in 10^-places units,
// written as those digits (json_object_new_double_s), not as the nearest
// double would print.
json_object* json_fixed(uint64_t v, int places)
{
    // unit is 10^places, so 3 places gives 1000.
    uint64_t unit = 1;
    for (int i = 0; i < places; i++)
        unit *= 10;
    char text[48];
    // v=20400 with 3 places prints "20.400". The zero padding keeps 20005 as "20.005" rather than
    // "20.5".
    snprintf(text, sizeof text, "%" PRIu64 ".%0*" PRIu64, v / unit, places, v % unit);
    // The double is the value JSON readers get, and the text is what json-c prints for it.
    return json_object_new_double_s(static_cast<double>(v) / static_cast<double>(unit), text);
}

bool json_add(json_object* obj, const char* key, json_object* value)
{
    // json_add takes ownership of value. On failure it releases value and returns false, and a
    // null value from a failed allocation fails the same way.
    if (value == nullptr || json_object_object_add(obj, key, value) != 0) {
        json_object_put(value);
        return false;
    }
    return true;
}

}  // namespace

json_object* json_time(uint64_t us)
{
    // Microseconds become seconds with six places: 1500000 gives 1.500000.
    return json_fixed(us, 6);
}

bool fate_json_add(const Fate* f, json_object* line)
{
    // The "fate" list holds the words fate_has shows, in FATE_WORD order.
    json_object* words = json_object_new_array();
    for (int w = 0; words != nullptr && w < FATE_WORDS; w++) {
        uint64_t arg = 0;
        if (!fate_has(f, static_cast<FateWord>(w), &arg))
            continue;
        json_object* word = json_object_new_string(FATE_WORD[w].word);
        // On failure the list is dropped and set to null. The loop stops, and json_add below
        // reports the failure.
        if (word == nullptr || json_object_array_add(words, word) != 0) {
            json_object_put(word);
            json_object_put(words);
            words = nullptr;
        }
    }
    bool ok = json_add(line, "fate", words);
    // Each shown word with a JSON key adds its argument. ms arguments are written with three
    // places, so 20400 us appears as 20.400. sent as has no key, and its bytes are not written
    // here.
    for (int w = 0; ok && w < FATE_WORDS; w++) {
        uint64_t arg = 0;
        if (FATE_WORD[w].json_key == nullptr || !fate_has(f, static_cast<FateWord>(w), &arg))
            continue;
        ok = json_add(line, FATE_WORD[w].json_key,
                      FATE_WORD[w].argument == ARG_MS ? json_fixed(arg, 3)
                                                      : json_object_new_uint64(arg));
    }
    return ok;
}

bool fate_json_read(json_object* line, Fate* f, char* why, size_t why_size)
{
    *f = Fate{};
    json_object* list = nullptr;
    if (json_object_object_get_ex(line, "fate", &list) == 0 ||
        json_object_is_type(list, json_type_array) == 0) {
        snprintf(why, why_size, "\"fate\": expected a list of fate words");
        return false;
    }
    bool word[FATE_WORDS] = {};
    const size_t n = json_object_array_length(list);
    for (size_t i = 0; i < n; i++) {
        json_object* item = json_object_array_get_idx(list, i);
        if (json_object_is_type(item, json_type_string) == 0) {
            snprintf(why, why_size, "\"fate\": expected a list of fate words");
            return false;
        }
        const char* text = json_object_get_string(item);
        const auto len = static_cast<size_t>(json_object_get_string_len(item));
        int w = 0;
        // The lookup uses the exact length and bytes, so a longer string sharing a prefix such as
        // "delayedx" is unknown.
        while (w < FATE_WORDS &&
               !(strlen(FATE_WORD[w].word) == len && memcmp(text, FATE_WORD[w].word, len) == 0))
            w++;
        if (w == FATE_WORDS) {
            char shown[128];
            // At most 24 bytes of an unknown word are shown, escaped.
            escape_text(text, len < 24 ? len : 24, shown, sizeof shown);
            snprintf(why, why_size, "\"fate\": unknown fate word \"%s\"", shown);
            return false;
        }
        if (word[w]) {
            snprintf(why, why_size, "\"fate\": \"%s\" twice", FATE_WORD[w].word);
            return false;
        }
        word[w] = true;
    }
    if (n == 0) {
        snprintf(why, why_size, "\"fate\": no fate word");
        return false;
    }
    // Exactly one of dropped and forwarded is required. A list with neither, or with both, is
    // refused.
    if (word[WORD_DROPPED] == word[WORD_FORWARDED]) {
        snprintf(why, why_size, "\"fate\": expected \"dropped\" or \"forwarded\", not both");
        return false;
    }
    for (int w = 0; w < FATE_WORDS; w++) {
        if (!word[w])
            continue;
        // dropped allows no other word, matching what fate_has would write for a dropped datagram.
        if (word[WORD_DROPPED] && w != WORD_DROPPED) {
            snprintf(why, why_size, "\"fate\": \"%s\" on a dropped datagram", FATE_WORD[w].word);
            return false;
        }
        uint64_t arg = 0;
        const char* key = FATE_WORD[w].json_key;
        if (key != nullptr) {
            json_object* value = nullptr;
            if (json_object_object_get_ex(line, key, &value) == 0) {
                snprintf(why, why_size, "\"%s\" without \"%s\"", FATE_WORD[w].word, key);
                return false;
            }
            const bool ms = FATE_WORD[w].argument == ARG_MS;
            // ms values are read into microseconds up to MAX_DELAY_US, and other arguments as
            // whole numbers. fate_check is not called here.
            if (ms ? !json_scaled(value, 1000, MAX_DELAY_US, &arg) : !json_whole(value, &arg)) {
                snprintf(why, why_size, "\"%s\": expected %s", key,
                         ms ? "milliseconds up to 120000, such as 20.5" : "a whole number");
                return false;
            }
        }
        fate_set(f, static_cast<FateWord>(w), arg);
    }
    return true;
}
