// Each line is built as a json-c object and written by json-c, so that the
// log is JSON any reader takes: text as UTF-8, escaped where JSON says. A
// fate's JSON form and the times are fate.h's.
#include "adversary/log.h"

#include <json-c/json.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "adversary/report.h"

namespace {

// A line under construction: `ok` turns false, for good, when memory runs
// out for any of its parts.
struct Line {
    json_object* obj;
    bool ok;
};

Line line_begin(const char* event)
{
    Line l{json_object_new_object(), true};
    l.ok = l.obj != nullptr;
    if (l.ok) {
        json_object* e = json_object_new_string(event);
        l.ok = e != nullptr && json_object_object_add(l.obj, "event", e) == 0;
    }
    return l;
}

void add(Line* l, const char* key, json_object* value)
{
    if (!l->ok || value == nullptr || json_object_object_add(l->obj, key, value) != 0) {
        json_object_put(value);
        l->ok = false;
    }
}

// `text` as a JSON string: bytes that are not UTF-8 (a command line or a
// file name may have any) become U+FFFD, as JSON text must be Unicode.
json_object* utf8_string(const char* text, size_t len)
{
    // Each bad byte grows to three.
    char* clean = static_cast<char*>(malloc(3 * len + 1));
    if (clean == nullptr)
        return nullptr;
    size_t n = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    for (size_t i = 0; i < len;) {
        const unsigned char c = s[i];
        const size_t more = c < 0x80             ? 0
                            : (c & 0xe0) == 0xc0 ? 1
                            : (c & 0xf0) == 0xe0 ? 2
                            : (c & 0xf8) == 0xf0 ? 3
                                                 : 4;
        bool good = more < 4 && more < len - i;
        uint32_t cp = more == 0 ? c : c & (0x3fU >> more);
        for (size_t k = 1; good && k <= more; k++) {
            good = (s[i + k] & 0xc0) == 0x80;
            cp = (cp << 6) | (s[i + k] & 0x3fU);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        good = good && cp >= least[more] && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff);
        if (good) {
            memcpy(clean + n, s + i, more + 1);
            n += more + 1;
            i += more + 1;
        } else {
            // U+FFFD, the replacement character.
            clean[n++] = '\xef';
            clean[n++] = '\xbf';
            clean[n++] = '\xbd';
            i++;
        }
    }
    json_object* o =
        n <= INT32_MAX ? json_object_new_string_len(clean, static_cast<int>(n)) : nullptr;
    free(clean);
    return o;
}

void add_head(Line* l, int64_t t_us, Direction d, uint64_t seq, size_t len)
{
    add(l, "t", json_time(static_cast<uint64_t>(t_us)));
    add(l, "dir", json_object_new_string(direction_name(d)));
    add(l, "seq", json_object_new_uint64(seq));
    add(l, "size", json_object_new_uint64(len));
}

// Writes the line and releases it. False, with errno set, when memory ran
// out for it or the write failed.
bool line_end(FILE* log, Line* l)
{
    const char* text = l->ok ? json_object_to_json_string_ext(
                                   l->obj, JSON_C_TO_STRING_SPACED | JSON_C_TO_STRING_NOSLASHESCAPE)
                             : nullptr;
    bool ok = text != nullptr;
    if (ok) {
        fputs(text, log);
        putc('\n', log);
        ok = ferror(log) == 0;
    } else {
        errno = ENOMEM;
    }
    json_object_put(l->obj);
    return ok;
}

}  // namespace

bool log_start(FILE* log, int64_t t_us, uint64_t seed, char* const* words, int count,
               const char* script_path)
{
    Line l = line_begin("start");
    add(&l, "version", json_object_new_int(LOG_VERSION));
    add(&l, "t", json_time(static_cast<uint64_t>(t_us)));
    add(&l, "seed", json_object_new_uint64(seed));
    // The words joined by spaces, before they become a JSON string.
    size_t len = 0;
    for (int i = 0; i < count; i++)
        len += strlen(words[i]) + 1;
    char* joined = static_cast<char*>(malloc(len + 1));
    if (joined != nullptr) {
        size_t n = 0;
        for (int i = 0; i < count; i++) {
            if (strncmp(words[i], "--", 2) == 0) {
                i++;
                continue;
            }
            if (n > 0)
                joined[n++] = ' ';
            const size_t w = strlen(words[i]);
            memcpy(joined + n, words[i], w);
            n += w;
        }
        add(&l, "impairments", utf8_string(joined, n));
        free(joined);
    } else {
        l.ok = false;
    }
    if (script_path != nullptr)
        add(&l, "script", utf8_string(script_path, strlen(script_path)));
    return line_end(log, &l);
}

bool log_received(FILE* log, int64_t t_us, Direction d, uint64_t seq, const unsigned char* data,
                  size_t len, const Fate* f)
{
    static const char hex[] = "0123456789abcdef";
    Line l = line_begin("received");
    add_head(&l, t_us, d, seq, len);
    char* digits = static_cast<char*>(malloc(2 * len + 1));
    if (digits != nullptr) {
        for (size_t i = 0; i < len; i++) {
            digits[2 * i] = hex[data[i] >> 4];
            digits[2 * i + 1] = hex[data[i] & 15];
        }
        add(&l, "payload", json_object_new_string_len(digits, static_cast<int>(2 * len)));
        free(digits);
    } else {
        l.ok = false;
    }
    l.ok = l.ok && fate_json_add(f, l.obj);
    return line_end(log, &l);
}

bool log_sent(FILE* log, int64_t t_us, Direction d, uint64_t seq, Copy copy, size_t len,
              uint64_t replay_of)
{
    Line l = line_begin("sent");
    add_head(&l, t_us, d, seq, len);
    add(&l, "copy", json_object_new_string(COPY_NAME[copy]));
    if (copy == COPY_REPLAY)
        add(&l, "replay_of", json_object_new_uint64(replay_of));
    return line_end(log, &l);
}

bool log_held(FILE* log, int64_t t_us, Direction d, uint64_t seq, size_t len)
{
    Line l = line_begin(FATE_WORD[WORD_HELD_AT_STOP].word);
    add_head(&l, t_us, d, seq, len);
    return line_end(log, &l);
}
