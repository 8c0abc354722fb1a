#include "adversary/log.h"

#include <cinttypes>
#include <cstring>

#include "adversary/report.h"

namespace {

void put_head(FILE* log, const char* event, int64_t t_us, Direction d, uint64_t seq, size_t len)
{
    fprintf(log,
            "{\"event\": \"%s\", \"t\": %" PRId64 ".%06" PRId64
            ", \"dir\": \"%s\", \"seq\": %" PRIu64 ", \"size\": %zu",
            event, t_us / 1000000, t_us % 1000000, direction_name(d), seq, len);
}

bool line_end(FILE* log)
{
    fputs("}\n", log);
    return ferror(log) == 0;
}

// A JSON string's contents: bytes that JSON or a terminal would take for
// something else as \u00XX, so that any word given comes back as it was.
void put_string(FILE* log, const char* text)
{
    for (const char* p = text; *p != '\0'; p++) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\')
            fprintf(log, "\\%c", c);
        else if (c < 0x20 || c >= 0x7f)
            fprintf(log, "\\u%04x", c);
        else
            putc(c, log);
    }
}

}  // namespace

bool log_start(FILE* log, int64_t t_us, uint64_t seed, char* const* words, int count,
               const char* script_path)
{
    fprintf(log,
            "{\"event\": \"start\", \"t\": %" PRId64 ".%06" PRId64 ", \"seed\": %" PRIu64
            ", \"impairments\": \"",
            t_us / 1000000, t_us % 1000000, seed);
    bool first = true;
    for (int i = 0; i < count; i++) {
        if (strncmp(words[i], "--", 2) == 0) {
            i++;
            continue;
        }
        if (!first)
            putc(' ', log);
        put_string(log, words[i]);
        first = false;
    }
    putc('"', log);
    if (script_path != nullptr) {
        fputs(", \"script\": \"", log);
        put_string(log, script_path);
        putc('"', log);
    }
    return line_end(log);
}

bool log_received(FILE* log, int64_t t_us, Direction d, uint64_t seq, const unsigned char* data,
                  size_t len, const Fate* f)
{
    static const char hex[] = "0123456789abcdef";
    put_head(log, "received", t_us, d, seq, len);
    fputs(", \"payload\": \"", log);
    for (size_t i = 0; i < len; i++) {
        putc(hex[data[i] >> 4], log);
        putc(hex[data[i] & 15], log);
    }
    fputs("\", \"fate\": [", log);
    bool first = true;
    for (int w = 0; w < FATE_WORDS; w++) {
        uint64_t arg = 0;
        if (!fate_has(f, static_cast<FateWord>(w), &arg))
            continue;
        fprintf(log, "%s\"%s\"", first ? "" : ", ", FATE_WORD[w].word);
        first = false;
    }
    fputs("]", log);
    for (int w = 0; w < FATE_WORDS; w++) {
        uint64_t arg = 0;
        if (FATE_WORD[w].json_key == nullptr || !fate_has(f, static_cast<FateWord>(w), &arg))
            continue;
        if (FATE_WORD[w].argument == ARG_MS)
            fprintf(log, ", \"%s\": %" PRIu64 ".%03" PRIu64, FATE_WORD[w].json_key, arg / 1000,
                    arg % 1000);
        else
            fprintf(log, ", \"%s\": %" PRIu64, FATE_WORD[w].json_key, arg);
    }
    return line_end(log);
}

bool log_sent(FILE* log, int64_t t_us, Direction d, uint64_t seq, Copy copy, size_t len,
              uint64_t replay_of)
{
    static const char* const names[] = {"datagram", "duplicate", "replay"};
    put_head(log, "sent", t_us, d, seq, len);
    fprintf(log, ", \"copy\": \"%s\"", names[copy]);
    if (copy == COPY_REPLAY)
        fprintf(log, ", \"replay_of\": %" PRIu64, replay_of);
    return line_end(log);
}

bool log_held(FILE* log, int64_t t_us, Direction d, uint64_t seq, size_t len)
{
    put_head(log, FATE_WORD[WORD_HELD_AT_STOP].word, t_us, d, seq, len);
    return line_end(log);
}
