/*
 * Reads a fate script into a sorted array of entries for each direction plus a list of injections,
 * then answers the run's lookups as it numbers datagrams. script_read tries each line as an
 * injection first and as a fate only when it is not one. Payload bytes are parsed into a static
 * buffer, then copied into an allocation recorded in `kept`, so every stored Fate and Injection
 * points at memory that script_free releases. After reading, each direction's entries are sorted
 * and a repeated number is rejected. script_find moves a cursor for each direction forward only,
 * so numbers must be asked in increasing order.
 */
#include "adversary/script.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adversary/array.h"
#include "adversary/fate.h"
#include "adversary/report.h"

// One scripted fate; `line` feeds the duplicate message and breaks ties when sorting.
struct ScriptEntry {
    uint64_t number;
    unsigned long line;  // where the script names it
    Fate fate;
};

struct Script {
    Injection* injections;
    size_t injection_count;
    ScriptEntry* entries[DIRECTIONS];
    size_t count[DIRECTIONS];
    // Never moves back: after a lookup of #5, a lookup of #3 misses even if the script names it.
    size_t next[DIRECTIONS];  // where the next lookup starts
    // Set when any entry of that direction has `replayed`.
    bool replays[DIRECTIONS];
    // The bytes its lines give, each an allocation of its own.
    unsigned char** kept;
    size_t kept_count;
    size_t kept_capacity;
};

namespace {

// Takes `bytes` into the script's keeping; on failure frees them.
bool keep_bytes(Script* s, unsigned char* bytes)
{
    // On failure the bytes are freed here, so the caller must not free them again.
    if (!array_grow(&s->kept, &s->kept_capacity, s->kept_count + 1)) {
        free(bytes);
        return false;
    }
    s->kept[s->kept_count++] = bytes;
    return true;
}

}  // namespace

namespace {

// Milliseconds as lines give them, " ms" included.
bool take_ms(const char** p, int64_t* us)
{
    uint64_t u = 0;
    // The milliseconds come back unsigned and are stored signed for the Injection's `at_us`.
    if (!fate_take_ms(p, &u) || !fate_take(p, " ms"))
        return false;
    *us = static_cast<int64_t>(u);
    return true;
}

// Quotes the word at `at`, up to a space, comma or colon. When `at` starts on one of those, that
// single character is shown; at the line's end a different message is used. It always returns -1,
// so parsers return it directly.
int bad_at(const char* at, const char* expected, char* error, size_t error_size)
{
    char w[128];
    size_t n = strcspn(at, " ,:");
    if (n == 0 && *at != '\0')
        n = 1;
    escape_text(at, n, w, sizeof w);
    if (n == 0)
        snprintf(error, error_size, "the line ends where %s was expected", expected);
    else
        snprintf(error, error_size, "unexpected \"%s\": expected %s", w, expected);
    return -1;
}

}  // namespace

int script_parse_injection(const char* line, Injection* out, unsigned char* bytes, char* error,
                           size_t error_size)
{
    *out = Injection{};
    const char* p = line;
    if (fate_take(&p, "to-bank injected"))
        out->dir = TO_BANK;
    else if (fate_take(&p, "to-atm injected"))
        out->dir = TO_ATM;
    else
        return 0;
    uint64_t size = 0;
    bool sized = false;
    const char* at = p;
    // The size is optional: it is read only when a digit follows the space; otherwise `p` goes
    // back, so " after" or " at" can still match.
    if (fate_take(&p, " ") && *p >= '0' && *p <= '9') {
        if (!fate_take_number(&p, &size) || size > FATE_MAX_PAYLOAD || !fate_take(&p, " B"))
            return bad_at(at + 1, "a size such as 15 B", error, error_size);
        sized = true;
    } else {
        p = at;
    }
    at = p;
    // Without "to-bank"/"to-atm" after "after", the injection follows a datagram of its own
    // direction.
    out->after_dir = out->dir;
    if (fate_take(&p, " after to-bank #") || fate_take(&p, " after to-atm #") ||
        fate_take(&p, " after #")) {
        // Right after a datagram of its own direction, or of the other.
        if (strncmp(at, " after to-", 10) == 0)
            out->after_dir = at[10] == 'b' ? TO_BANK : TO_ATM;
        // #0 is rejected as an anchor.
        if (!fate_take_number(&p, &out->after) || out->after == 0)
            return bad_at(strchr(at, '#'), "a datagram number such as #4", error, error_size);
        // When it went, for the reader: the place decides.
        at = p;
        int64_t when = 0;
        // "(at ...)" is optional; its time is parsed into `when` only to check it and is then
        // dropped.
        if (fate_take(&p, " (at ") && (!take_ms(&p, &when) || !fate_take(&p, ")")))
            return bad_at(at + 1, "(at and milliseconds), such as (at 1204.5 ms)", error,
                          error_size);
    } else if (fate_take(&p, " at ")) {
        at = p;
        if (!take_ms(&p, &out->at_us))
            return bad_at(at, "a time in milliseconds up to 120000, such as 1500 ms", error,
                          error_size);
    } else {
        return bad_at(*at == ' ' ? at + 1 : at, "after #N or at a time, such as after #3", error,
                      error_size);
    }
    if (fate_take(&p, ": copy of ")) {
        // A datagram of either direction as received, by its place.
        const char* of_at = p;
        out->copy = true;
        if (fate_take(&p, "to-bank #"))
            out->of_dir = TO_BANK;
        else if (fate_take(&p, "to-atm #"))
            out->of_dir = TO_ATM;
        else
            return bad_at(of_at, "a datagram such as to-bank #2", error, error_size);
        // A copy must end the line: "copy of to-bank #2 x" is rejected.
        if (!fate_take_number(&p, &out->of) || out->of == 0 || *p != '\0')
            return bad_at(of_at, "a datagram such as to-bank #2, and the end of the line", error,
                          error_size);
        // Its size, if given, is the copy's when it goes: not checked here.
        return 1;
    }
    if (!fate_take(&p, ": \""))
        return bad_at(p, "\": \" and the payload in double quotes, or \": copy of\"", error,
                      error_size);
    const char* bad = nullptr;
    const char* expected = nullptr;
    // On failure fate_unescape reports where the payload went wrong and what was expected.
    if (!fate_unescape(p, true, bytes, &out->len, &p, &bad, &expected))
        return bad_at(bad, expected, error, error_size);
    if (*p != '\0')
        return bad_at(p, "the end of the line", error, error_size);
    if (sized && size != out->len && !out->copy)
        return bad_at(line + strlen(direction_name(out->dir)) + 10,
                      "the size of the payload that the line gives", error, error_size);
    out->bytes = bytes;
    return 1;
}

// An injection line reports number 0 and an empty Fate; its bytes go to a static buffer shared
// across calls.
int script_parse_line(const char* line, Direction* dir, uint64_t* number, Fate* f, char* error,
                      size_t error_size)
{
    // An injection names no datagram: number 0, and no fate of its own.
    Injection injection{};
    static unsigned char bytes[FATE_MAX_PAYLOAD];
    const int injected = script_parse_injection(line, &injection, bytes, error, error_size);
    if (injected != 0) {
        *dir = injection.dir;
        *number = 0;
        *f = Fate{};
        return injected;
    }
    return fate_parse_line(line, dir, number, f, error, error_size);
}

Script* script_read(const char* path, char* error, size_t error_size, int* status)
{
    // The "e" mode opens the file close-on-exec.
    FILE* in = fopen(path, "re");
    // The name as messages give it: escaped, so that each stays one line.
    char shown[512];
    escape_text(path, strlen(path), shown, sizeof shown);
    if (in == nullptr) {
        // errno is saved before snprintf and strerror and restored for the caller.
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
    size_t injection_capacity = 0;
    char* line = nullptr;
    size_t line_size = 0;
    ssize_t n = 0;
    unsigned long line_number = 0;
    *status = 0;
    // Stops at the first bad line or failure, or at end of file or a read error.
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
        Injection injection{};
        static unsigned char injected[FATE_MAX_PAYLOAD];
        bool is_injection = false;
        // getline counts embedded NUL bytes, so a shorter strlen means the line holds one.
        if (strlen(line) != static_cast<size_t>(n))
            snprintf(why, sizeof why, "unexpected \"\\x00\": expected a line without NUL bytes");
        else if ((parsed = script_parse_injection(line, &injection, injected, why, sizeof why)) ==
                 0)
            parsed = fate_parse_line(line, &d, &seq, &f, why, sizeof why);
        else
            is_injection = parsed > 0;
        if (parsed < 0) {
            snprintf(error, error_size, "%s:%lu: %s", shown, line_number, why);
            *status = 2;
            break;
        }
        // A fate line that names nothing, such as "forwarded" alone, adds no entry.
        if (parsed == 0)
            continue;
        // The bytes a line gives are the script's own from here.
        const unsigned char* given = injection.bytes != nullptr ? injection.bytes : f.bytes;
        const size_t given_len = injection.bytes != nullptr ? injection.len : f.bytes_len;
        unsigned char* kept = nullptr;
        if (given != nullptr) {
            // At least one byte, so an empty payload still gets its own non-null pointer.
            kept = static_cast<unsigned char*>(malloc(given_len > 0 ? given_len : 1));
            if (kept == nullptr) {
                snprintf(error, error_size, "adversary: out of memory");
                *status = 1;
                break;
            }
            memcpy(kept, given, given_len);
            // keep_bytes has already freed `kept` when it fails.
            if (!keep_bytes(s, kept)) {
                snprintf(error, error_size, "adversary: out of memory");
                *status = 1;
                break;
            }
        }
        if (is_injection) {
            injection.bytes = kept;
            if (!array_grow(&s->injections, &injection_capacity, s->injection_count + 1)) {
                snprintf(error, error_size, "adversary: out of memory");
                *status = 1;
                break;
            }
            s->injections[s->injection_count++] = injection;
            continue;
        }
        f.bytes = kept;
        if (!array_grow(&s->entries[d], &capacity[d], s->count[d] + 1)) {
            snprintf(error, error_size, "adversary: out of memory");
            *status = 1;
            break;
        }
        // Entries are stored in file order and sorted after the whole file is read.
        s->entries[d][s->count[d]++] = ScriptEntry{seq, line_number, f};
        s->replays[d] = s->replays[d] || f.replayed;
    }
    // Why the file could not be read, for the caller (an open or a read
    // that a signal ended, say).
    int why = ENOMEM;
    // ferror tells a read failure from end of file. `why` otherwise stays ENOMEM, the errno set on
    // every other failure.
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
                // This leaves only the inner loop; the outer loop's `*status == 0` test stops the
                // rest.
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

const Injection* script_injections(const Script* s, size_t* count)
{
    *count = s != nullptr ? s->injection_count : 0;
    return s != nullptr ? s->injections : nullptr;
}

// With entries #2 and #5, asking #3 moves the cursor to #5 and returns null. Asking #5 then
// returns its fate, and asking #5 again still finds it because the cursor stays there.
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
    // Directions with no entries hold null, which free accepts.
    for (ScriptEntry* e : s->entries)
        free(e);
    for (size_t i = 0; i < s->kept_count; i++)
        free(s->kept[i]);
    free(static_cast<void*>(s->kept));
    free(s->injections);
    free(s);
}
