/*
 * Escapes text so it can be shown on one line, and prints one summary line of counts for a
 * direction.
 */
#include "adversary/report.h"

#include <cinttypes>
#include <cstdarg>
#include <cstring>

void escape_text(const char* text, size_t len, char* out, size_t size)
{
    static const char hex[] = "0123456789abcdef";
    size_t at = 0;
    // The loop needs room for the longest escape (four bytes) plus the terminator, so with size 6
    // one escape fits and then the loop stops.
    for (size_t i = 0; i < len && at + 5 < size; i++) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\\' || c == '"' || c == '\n' || c == '\t') {
            out[at++] = '\\';
            // Newline and tab become letters; the backslash and the double quote keep their own
            // character after the added backslash.
            out[at++] = c == '\n' ? 'n' : c == '\t' ? 't' : static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            out[at++] = '\\';
            out[at++] = 'x';
            // High nibble first, so byte 0x7f becomes \x7f.
            out[at++] = hex[c >> 4];
            out[at++] = hex[c & 15];
        } else {
            out[at++] = static_cast<char>(c);
        }
    }
    // With size 0 nothing is written, not even the terminator.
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
