/*
 * Turns a --label choice into a short text taken from a datagram's payload. label_parse reads the
 * choice once into a LabelChoice, and label_make applies it to each payload, and to the previous
 * one for changed. Both paths append through take, so the text never passes LABEL_MAX bytes, and
 * before and after record that payload bytes were left out.
 */
#include "adversary/label.h"

#include <algorithm>
#include <cstring>

const char LABEL_WORDS[] =
    "--label takes first, bytes:A-B, fields:S:LIST (such as fields:|:2-4) or changed";

namespace {

// A decimal number up to `max`, ending at `*end`; false for none or more.
bool read_number(const char* text, const char** end, size_t max, size_t* n)
{
    size_t v = 0;
    const char* c = text;
    for (; *c >= '0' && *c <= '9'; c++) {
        const auto digit = static_cast<size_t>(*c - '0');
        // Rejects a number that would pass max without overflowing. With max 100 and v 10, the
        // digit 1 gives (100-1)/10 = 9, so 101 is refused, while the digit 0 gives 10 and 100 is
        // kept.
        if (v > (max - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    *end = c;
    *n = v;
    // True only when at least one digit was read; *end and *n are set either way.
    return c != text;
}

bool parse_fields(const char* list, uint64_t* fields)
{
    uint64_t set = 0;
    const char* c = list;
    for (;;) {
        size_t first = 0;
        size_t last = 0;
        if (!read_number(c, &c, LABEL_MAX_FIELD, &first) || first == 0)
            return false;
        last = first;
        if (*c == '-' && (!read_number(c + 1, &c, LABEL_MAX_FIELD, &last) || last < first))
            return false;
        // Field f sets bit f-1, so the list 2-4 gives 0b1110.
        for (size_t f = first; f <= last; f++)
            set |= uint64_t{1} << (f - 1);
        if (*c == '\0')
            break;
        if (*c != ',')
            return false;
        c++;
    }
    *fields = set;
    return true;
}

void take(LabelText* out, const unsigned char* data, size_t len)
{
    // Copies only what still fits, and marks the rest as cut with after.
    const size_t n = std::min(len, LABEL_MAX - out->len);
    memcpy(out->bytes + out->len, data, n);
    out->len += n;
    if (n < len)
        out->after = true;
}

void make_range(LabelText* out, const unsigned char* data, size_t len, size_t from, size_t to)
{
    // A start past the payload's end gives an empty text, with before set when the payload had any
    // bytes.
    if (from >= len) {
        out->before = len > 0;
        return;
    }
    // The end is capped at the payload's length: from 2, to 5 and len 4 copy bytes 2 and 3.
    const size_t end = std::min(to + 1, len);
    take(out, data + from, end - from);
    out->before = from > 0;
    out->after = out->after || end < len;
}

void make_fields(const LabelChoice* c, LabelText* out, const unsigned char* data, size_t len)
{
    unsigned field = 1;
    size_t start = 0;
    bool first = true;
    // Reaching i == len counts as a final separator, so the last field is taken too. With sep |
    // and fields 2, "a|b|c" gives "b"; chosen fields are joined again with sep.
    for (size_t i = 0; i <= len && field <= LABEL_MAX_FIELD; i++) {
        if (i < len && data[i] != c->sep)
            continue;
        if (((c->fields >> (field - 1)) & 1U) != 0) {
            if (!first)
                take(out, &c->sep, 1);
            take(out, data + start, i - start);
            first = false;
        }
        field++;
        start = i + 1;
    }
}

}  // namespace

bool label_parse(const char* text, LabelChoice* choice)
{
    LabelChoice c{};
    const char* end = nullptr;
    if (strcmp(text, "first") == 0) {
        c.kind = LABEL_FIRST;
    } else if (strcmp(text, "changed") == 0) {
        c.kind = LABEL_CHANGED;
    } else if (strncmp(text, "bytes:", 6) == 0) {
        c.kind = LABEL_BYTES;
        // The bound of SIZE_MAX/2 keeps to + 1 in make_range from overflowing, and the span must
        // stay below LABEL_MAX.
        if (!read_number(text + 6, &end, SIZE_MAX / 2, &c.from) || *end != '-' ||
            !read_number(end + 1, &end, SIZE_MAX / 2, &c.to) || *end != '\0' || c.to < c.from ||
            c.to - c.from >= LABEL_MAX)
            return false;
    } else if (strncmp(text, "fields:", 7) == 0 && text[7] != '\0' && text[8] == ':') {
        // The test above needs a separator at text[7] and a colon at text[8]; fields:|:2-4 gives
        // the separator | and the list 2-4.
        c.kind = LABEL_FIELDS;
        c.sep = static_cast<unsigned char>(text[7]);
        if (!parse_fields(text + 9, &c.fields))
            return false;
    } else {
        return false;
    }
    *choice = c;
    return true;
}

void label_make(const LabelChoice* choice, const unsigned char* data, size_t len,
                const unsigned char* prev, size_t prev_len, LabelText* out)
{
    *out = LabelText{};
    switch (choice->kind) {
    case LABEL_FIRST:
        make_range(out, data, len, 0, LABEL_FIRST_BYTES - 1);
        return;
    case LABEL_BYTES:
        make_range(out, data, len, choice->from, choice->to);
        return;
    case LABEL_FIELDS:
        make_fields(choice, out, data, len);
        return;
    case LABEL_CHANGED: {
        if (prev == nullptr) {
            make_range(out, data, len, 0, LABEL_FIRST_BYTES - 1);
            return;
        }
        // Bytes past the shorter payload's end differ too.
        size_t first = 0;
        const size_t common = std::min(len, prev_len);
        while (first < common && data[first] == prev[first])
            first++;
        // Reached when the payload equals the previous one or is a prefix of it.
        if (first == len) {  // nothing of its own changed: its start, as by default
            make_range(out, data, len, 0, LABEL_FIRST_BYTES - 1);
            return;
        }
        size_t last = len - 1;
        // With unequal lengths, last stays at the final byte, since the tail differs anyway.
        if (len == prev_len)
            while (last > first && data[last] == prev[last])
                last--;
        // At most LABEL_MAX bytes are taken, counted from the first changed byte.
        make_range(out, data, len, first, std::min(last, first + LABEL_MAX - 1));
        return;
    }
    }
}
