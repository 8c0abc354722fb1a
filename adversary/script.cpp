#include "adversary/script.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adversary/report.h"

struct ScriptEntry {
    uint64_t number;
    unsigned long line;  // where the script names it
    Fate fate;
};

struct Script {
    ScriptEntry* entries[DIRECTIONS];
    size_t count[DIRECTIONS];
    size_t next[DIRECTIONS];  // where the next lookup starts
    bool replays[DIRECTIONS];
};

namespace {

// A delay of a minute with a jitter of a minute can give up to two.
constexpr auto MAX_DELAY = static_cast<uint64_t>(MAX_DELAY_US);

// A word: the text up to the next space, comma or colon.
size_t word_length(const char* p)
{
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
    return -1;
}

// A whole number at `*p`, advancing past it.
bool take_number(const char** p, uint64_t* out)
{
    if (**p < '0' || **p > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(*p, &end, 10);
    if (errno != 0)
        return false;
    *out = v;
    *p = end;
    return true;
}

bool take(const char** p, const char* text)
{
    const size_t n = strlen(text);
    if (strncmp(*p, text, n) != 0)
        return false;
    *p += n;
    return true;
}

// Milliseconds with at most three decimals, as the adversary prints them,
// in microseconds.
bool take_ms(const char** p, uint64_t* us)
{
    uint64_t whole = 0;
    if (!take_number(p, &whole) || whole > MAX_DELAY / 1000)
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
        if (digits == 0 || (**p >= '0' && **p <= '9'))
            return false;
        for (; digits < 3; digits++)
            frac *= 10;
    }
    *us = whole * 1000 + frac;
    return *us <= MAX_DELAY && take(p, " ms");
}

// How each kind of argument stands after its word on a line, and what a
// message says it should be.
struct ArgumentForm {
    const char* before;
    const char* after;  // milliseconds bring their own " ms"
    const char* expected;
};
const ArgumentForm ARGUMENT_FORM[] = {
    {"", "", ""},  // ARG_NONE
    {" to ", " B", "\"to\" and a shorter size, such as to 12 B"},
    {" bit ", "", "\"bit\" and a bit of the payload, such as bit 17"},
    {" ", "", "a time in milliseconds up to 120000, such as 20.4 ms"},
    {" (", " held)", "a count such as (10000 held)"},
    {" #", "", "an earlier datagram of the same direction, at most 256 back, such as #1"},
};
static_assert(sizeof ARGUMENT_FORM / sizeof ARGUMENT_FORM[0] == ARG_NUMBER + 1);

}  // namespace

int script_parse_line(const char* line, Direction* dir, uint64_t* number, Fate* f, char* error,
                      size_t error_size)
{
    *f = Fate{};
    const char* p = line;
    if (take(&p, "to-bank "))
        *dir = TO_BANK;
    else if (take(&p, "to-atm "))
        *dir = TO_ATM;
    else
        return bad_word(p, "to-bank or to-atm", error, error_size);
    const char* number_at = p;
    if (!take(&p, "#") || !take_number(&p, number) || *number == 0)
        return bad_word(number_at, "a datagram number such as #4", error, error_size);
    uint64_t size = 0;
    bool sized = false;
    if (take(&p, " ")) {
        const char* at = p;
        if (!take_number(&p, &size) || size > FATE_MAX_SIZE || !take(&p, " B"))
            return bad_word(at, "a size such as 15 B, or a colon", error, error_size);
        sized = true;
    }
    if (!take(&p, ": "))
        return bad_word(p, "\": \" and a fate", error, error_size);

    // The fate's words, each once, in any order after the first.
    bool seen[FATE_WORDS] = {};
    // Where each word's argument is, and what it must be, for a message
    // once the whole fate is checked.
    const char* where[FATE_WORDS] = {};
    const char* expects[FATE_WORDS] = {};
    int count = 0;
    for (;;) {
        const char* at = p;
        int w = -1;
        for (int i = 0; i < FATE_WORDS && w < 0; i++)
            if (take(&p, FATE_WORD[i].word))
                w = i;
        const bool alone = w == WORD_DROPPED || w == WORD_HELD_AT_STOP;
        if (w < 0 || seen[w] || (count == 0) != (alone || w == WORD_FORWARDED))
            return bad_word(at,
                            count == 0 ? "dropped, forwarded or held at stop"
                                       : "a fate word after forwarded, each once (truncated, "
                                         "corrupted, delayed, not delayed, reordered, duplicated, "
                                         "replayed)",
                            error, error_size);
        seen[w] = true;
        count++;
        uint64_t arg = 0;
        const char* arg_at = p;
        const WordArgument kind = FATE_WORD[w].argument;
        const ArgumentForm& form = ARGUMENT_FORM[kind];
        const bool ok =
            kind == ARG_NONE ||
            (take(&p, form.before) &&
             (kind == ARG_MS ? take_ms(&p, &arg) : take_number(&p, &arg)) && take(&p, form.after));
        const char* expected = form.expected;
        if (*arg_at == ' ')
            arg_at++;
        if (!ok)
            return bad_word(arg_at, expected, error, error_size);
        fate_set(f, static_cast<FateWord>(w), arg);
        where[w] = arg_at;
        expects[w] = expected;
        if (*p == '\0')
            break;
        if (alone || !take(&p, ", "))
            return bad_word(p, "\", \" and a fate word, or the end of the line", error, error_size);
    }
    const FateWord wrong = fate_check(f, *number, sized, size);
    if (wrong != FATE_WORDS)
        return bad_word(where[wrong], expects[wrong], error, error_size);
    if (f->held_at_stop || (count == 1 && seen[WORD_FORWARDED]))
        return 0;
    return 1;
}

Script* script_read(const char* path, char* error, size_t error_size, int* status)
{
    FILE* in = fopen(path, "re");
    // The name as messages give it: escaped, so that each stays one line.
    char shown[512];
    escape_text(path, strlen(path), shown, sizeof shown);
    if (in == nullptr) {
        const int why = errno;
        snprintf(error, error_size, "adversary: cannot read %s: %s", shown, strerror(why));
        *status = 1;
        errno = why;
        return nullptr;
    }
    auto* s = static_cast<Script*>(calloc(1, sizeof(Script)));
    if (s == nullptr) {
        snprintf(error, error_size, "adversary: out of memory");
        *status = 1;
        fclose(in);
        return nullptr;
    }
    size_t capacity[DIRECTIONS] = {};
    char* line = nullptr;
    size_t line_size = 0;
    ssize_t n = 0;
    unsigned long line_number = 0;
    *status = 0;
    while (*status == 0 && (n = getline(&line, &line_size, in)) >= 0) {
        line_number++;
        // The line without its end (and a carriage return before it).
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
            line[--n] = '\0';
        if (n == 0 || line[0] == '#')
            continue;
        Direction d = TO_BANK;
        uint64_t seq = 0;
        Fate f{};
        char why[512];
        int parsed = -1;
        if (strlen(line) == static_cast<size_t>(n))
            parsed = script_parse_line(line, &d, &seq, &f, why, sizeof why);
        else
            snprintf(why, sizeof why, "unexpected \"\\x00\": expected a line without NUL bytes");
        if (parsed < 0) {
            snprintf(error, error_size, "%s:%lu: %s", shown, line_number, why);
            *status = 2;
            break;
        }
        if (parsed == 0)
            continue;
        if (s->count[d] == capacity[d]) {
            capacity[d] = capacity[d] == 0 ? 64 : 2 * capacity[d];
            auto* grown = static_cast<ScriptEntry*>(
                realloc(s->entries[d], capacity[d] * sizeof(ScriptEntry)));
            if (grown == nullptr) {
                snprintf(error, error_size, "adversary: out of memory");
                *status = 1;
                break;
            }
            s->entries[d] = grown;
        }
        s->entries[d][s->count[d]++] = ScriptEntry{seq, line_number, f};
        s->replays[d] = s->replays[d] || f.replayed;
    }
    // Why the file could not be read, for the caller (an open or a read
    // that a signal ended, say).
    int why = ENOMEM;
    if (*status == 0 && ferror(in) != 0) {
        why = errno;
        snprintf(error, error_size, "adversary: cannot read %s: %s", shown, strerror(why));
        *status = 1;
    }
    free(line);
    fclose(in);
    for (int d = 0; d < DIRECTIONS && *status == 0; d++) {
        if (s->entries[d] == nullptr)
            continue;
        qsort(s->entries[d], s->count[d], sizeof(ScriptEntry), [](const void* a, const void* b) {
            const auto* x = static_cast<const ScriptEntry*>(a);
            const auto* y = static_cast<const ScriptEntry*>(b);
            if (x->number != y->number)
                return x->number < y->number ? -1 : 1;
            return x->line < y->line ? -1 : x->line > y->line ? 1 : 0;
        });
        for (size_t i = 1; i < s->count[d]; i++) {
            const ScriptEntry& e = s->entries[d][i];
            if (e.number == s->entries[d][i - 1].number) {
                snprintf(error, error_size,
                         "%s:%lu: \"#%" PRIu64 "\": %s #%" PRIu64 " already has a fate on line %lu",
                         shown, e.line, e.number, direction_name(static_cast<Direction>(d)),
                         e.number, s->entries[d][i - 1].line);
                *status = 2;
                break;
            }
        }
    }
    if (*status != 0) {
        script_free(s);
        errno = why;
        return nullptr;
    }
    return s;
}

const Fate* script_find(Script* s, Direction d, uint64_t number)
{
    if (s == nullptr)
        return nullptr;
    size_t& i = s->next[d];
    while (i < s->count[d] && s->entries[d][i].number < number)
        i++;
    return i < s->count[d] && s->entries[d][i].number == number ? &s->entries[d][i].fate : nullptr;
}

bool script_replays(const Script* s, Direction d)
{
    return s != nullptr && s->replays[d];
}

void script_free(Script* s)
{
    if (s == nullptr)
        return;
    for (ScriptEntry* e : s->entries)
        free(e);
    free(s);
}
