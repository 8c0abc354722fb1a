// What a chart's arrow shows of a payload (chart_draw.h): by default its
// first bytes, or a byte range, some fields between separators, or the bytes
// that changed since the direction's previous datagram, so that a protocol
// whose messages share a header shows its sequence number and operation.
#ifndef ADVERSARY_LABEL_H
#define ADVERSARY_LABEL_H

#include <cstddef>
#include <cstdint>

enum LabelKind : uint8_t {
    LABEL_FIRST,    // the first LABEL_FIRST_BYTES bytes
    LABEL_BYTES,    // bytes `from` to `to`, both included
    LABEL_FIELDS,   // the fields in `fields`, split at `sep`, joined by it
    LABEL_CHANGED,  // from the first byte that differs from the previous
                    // datagram of the direction to the last (LABEL_MAX at most)
};

constexpr size_t LABEL_FIRST_BYTES = 12;
constexpr size_t LABEL_MAX = 64;  // bytes on a label at most
constexpr unsigned LABEL_MAX_FIELD = 64;

struct LabelChoice {
    LabelKind kind;
    size_t from;
    size_t to;
    unsigned char sep;
    uint64_t fields;  // bit n - 1 for field n
};

// The bytes a label shows, and whether the payload has bytes before or
// after them that it leaves out (drawn as an ellipsis).
struct LabelText {
    unsigned char bytes[LABEL_MAX];
    size_t len;
    bool before;
    bool after;
};

// Reads --label's word: "first", "bytes:A-B" (counted from 0, B - A below
// LABEL_MAX), "fields:S:LIST" (S one byte, LIST such as 2,4 or 2-4, fields
// counted from 1, to LABEL_MAX_FIELD) or "changed". Returns false, with
// `choice` unchanged, for anything else.
[[nodiscard]] bool label_parse(const char* text, LabelChoice* choice);

// What --label takes, for a message about a bad word.
extern const char LABEL_WORDS[];

// The label of the payload `data` (`len` bytes); `prev` is the payload of
// the direction's previous datagram (null for its first), which only
// LABEL_CHANGED reads.
void label_make(const LabelChoice* choice, const unsigned char* data, size_t len,
                const unsigned char* prev, size_t prev_len, LabelText* out);

#endif
