#include "adversary/report.h"

#include <cinttypes>
#include <cstdarg>
#include <cstring>

const FateWordForm FATE_WORD[FATE_WORDS] = {
    {"dropped", ARG_NONE, nullptr},        {"forwarded", ARG_NONE, nullptr},
    {"truncated", ARG_BYTES, "cut_to"},    {"corrupted", ARG_BIT, "bit"},
    {"delayed", ARG_MS, "delay_ms"},       {"not delayed", ARG_HELD, "held"},
    {"reordered", ARG_NONE, nullptr},      {"duplicated", ARG_NONE, nullptr},
    {"replayed", ARG_NUMBER, "replay_of"}, {"held at stop", ARG_NONE, nullptr},
};

const char* const COPY_NAME[COPIES] = {"datagram", "duplicate", "replay"};

namespace {

// TextBuffer put together piece by piece; what does not fit is cut.
struct TextBuffer {
    char* buf;
    size_t size;
    size_t at;
};

// NOLINTNEXTLINE(cert-dcl50-cpp)
__attribute__((format(printf, 2, 3))) void text_add(TextBuffer* t, const char* fmt, ...)
{
    if (t->at + 1 >= t->size)
        return;
    va_list args;
    va_start(args, fmt);
    const int n = vsnprintf(t->buf + t->at, t->size - t->at, fmt, args);
    va_end(args);
    if (n > 0)
        t->at =
            t->at + static_cast<size_t>(n) < t->size ? t->at + static_cast<size_t>(n) : t->size - 1;
}

}  // namespace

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
    case WORD_HELD_AT_STOP:
        return f->held_at_stop;
    case FATE_WORDS:
        break;
    }
    return false;
}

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
    case WORD_HELD_AT_STOP:
        f->held_at_stop = true;
        break;
    case FATE_WORDS:
        break;
    }
}

FateWord fate_check(const Fate* f, uint64_t seq, bool sized, uint64_t size)
{
    // Raw flags, not fate_has: it hides what "dropped" would not let happen.
    const bool set[FATE_WORDS] = {f->dropped,  false,          f->truncated, f->corrupted,
                                  f->delayed,  f->not_delayed, f->reordered, f->duplicated,
                                  f->replayed, f->held_at_stop};
    if (f->dropped || f->held_at_stop)
        for (int w = WORD_TRUNCATED; w < FATE_WORDS; w++)
            if (set[w] && !(w == WORD_HELD_AT_STOP && !f->dropped))
                return static_cast<FateWord>(w);
    if (f->truncated && (f->cut_to >= FATE_MAX_SIZE || (sized && f->cut_to >= size)))
        return WORD_TRUNCATED;
    // Divided, not multiplied: no size can make the bound wrap.
    const bool bounded = f->truncated || sized;
    const uint64_t out_len = f->truncated ? f->cut_to : size;
    if (f->corrupted && bounded && f->corrupt_bit / 8 >= out_len)
        return WORD_CORRUPTED;
    if (f->delayed && (f->delay_us < 0 || f->delay_us > MAX_DELAY_US))
        return WORD_DELAYED;
    if (f->replayed &&
        (f->replay_of == 0 || f->replay_of >= seq || seq - f->replay_of > REPLAY_KEEP))
        return WORD_REPLAYED;
    return FATE_WORDS;
}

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
    TextBuffer t{out, size, 0};
    out[0] = '\0';
    for (int i = 0; i < FATE_WORDS; i++) {
        uint64_t arg = 0;
        if (!fate_has(f, static_cast<FateWord>(i), &arg))
            continue;
        text_add(&t, "%s%s", t.at > 0 ? ", " : "", FATE_WORD[i].word);
        switch (FATE_WORD[i].argument) {
        case ARG_NONE:
            break;
        case ARG_BYTES:
            text_add(&t, " to %" PRIu64 " B", arg);
            break;
        case ARG_BIT:
            text_add(&t, " bit %" PRIu64, arg);
            break;
        case ARG_MS: {
            // Exact: a line read back as a script gives the same delay.
            char ms[24];
            ms_text(arg, ms, sizeof ms);
            text_add(&t, " %s ms", ms);
            break;
        }
        case ARG_HELD:
            text_add(&t, " (%" PRIu64 " held)", arg);
            break;
        case ARG_NUMBER:
            text_add(&t, " #%" PRIu64, arg);
            break;
        }
    }
}

void escape_text(const char* text, size_t len, char* out, size_t size)
{
    static const char hex[] = "0123456789abcdef";
    size_t at = 0;
    for (size_t i = 0; i < len && at + 5 < size; i++) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\\' || c == '"' || c == '\n' || c == '\t') {
            out[at++] = '\\';
            out[at++] = c == '\n' ? 'n' : c == '\t' ? 't' : static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            out[at++] = '\\';
            out[at++] = 'x';
            out[at++] = hex[c >> 4];
            out[at++] = hex[c & 15];
        } else {
            out[at++] = static_cast<char>(c);
        }
    }
    if (size > 0)
        out[at < size ? at : size - 1] = '\0';
}

void report_summary(FILE* out, Direction d, const Stats* s)
{
    fprintf(out,
            "adversary: %s: received %" PRIu64 ", forwarded %" PRIu64 ", dropped %" PRIu64
            ", held at stop %" PRIu64 ", duplicated %" PRIu64 ", delayed %" PRIu64
            ", reordered %" PRIu64 ", corrupted %" PRIu64 ", truncated %" PRIu64
            ", replayed %" PRIu64 ", not delayed (queue full) %" PRIu64 ", send failed %" PRIu64
            "\n",
            direction_name(d), s->received, s->forwarded, s->dropped, s->held_at_stop,
            s->duplicated, s->delayed, s->reordered, s->corrupted, s->truncated, s->replayed,
            s->not_delayed, s->send_failed);
}
