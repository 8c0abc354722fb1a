// SuperFastHash, as keyed storage computes it: all arithmetic on unsigned
// 32-bit values, 16-bit reads little-endian whatever the host's order, and a
// trailing single byte read as a signed char. Internal: `hash` (hash.cpp) is
// the public way in.
#ifndef UTIL_SUPERFAST_HASH_H
#define UTIL_SUPERFAST_HASH_H

#include <cstdint>

namespace ks {

// Two bytes as a little-endian unsigned value, whatever the host's order.
inline uint32_t read16(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
}

// One byte as a signed char widened to 32 bits: 0x80 and above count as
// negative. The trailing bytes of SuperFastHash are read this way on purpose.
inline uint32_t read_signed8(const unsigned char* p)
{
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
}

// SuperFastHash of len > 0 bytes at p. Inline: the table compiles it into
// each lookup, and `hash` wraps it for everyone else.
inline uint32_t ks_superfast_hash(const unsigned char* p, int len)
{
    auto h = static_cast<uint32_t>(len);
    const int rem = len & 3;
    for (int blocks = len >> 2; blocks > 0; blocks--) {
        h += read16(p);
        const uint32_t tmp = (read16(p + 2) << 11) ^ h;
        h = (h << 16) ^ tmp;
        p += 4;
        h += h >> 11;
    }
    switch (rem) {
    case 3:
        h += read16(p);
        h ^= h << 16;
        h ^= read_signed8(p + 2) << 18;
        h += h >> 11;
        break;
    case 2:
        h += read16(p);
        h ^= h << 11;
        h += h >> 17;
        break;
    case 1:
        h += read_signed8(p);
        h ^= h << 10;
        h += h >> 1;
        break;
    default:
        break;
    }
    h ^= h << 3;
    h += h >> 5;
    h ^= h << 4;
    h += h >> 17;
    h ^= h << 25;
    h += h >> 6;
    return h;
}

}  // namespace ks

#endif
