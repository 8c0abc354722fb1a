#include "adversary/script.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adversary/array.h"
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

int script_parse_line(const char* line, Direction* dir, uint64_t* number, Fate* f, char* error,
                      size_t error_size)
{
    return fate_parse_line(line, dir, number, f, error, error_size);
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
        if (!array_grow(&s->entries[d], &capacity[d], s->count[d] + 1)) {
            snprintf(error, error_size, "adversary: out of memory");
            *status = 1;
            break;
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
