// The key hash on any bytes, any length and any alignment: the same bytes
// always hash the same wherever they lie, and the result matches a plain
// byte-at-a-time model of SuperFastHash kept here.
//
// Input: one byte choosing the alignment offset, then the bytes to hash.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/check.h"
#include "util/hash_table.h"

namespace {

// The algorithm as written, with 16-bit reads assembled from bytes and the
// trailing single bytes sign-extended through int8_t.
uint32_t model(const uint8_t* p, size_t n)
{
    if (n == 0)
        return 0;
    uint32_t h = static_cast<uint32_t>(n);
    auto r16 = [&](size_t i) { return p[i] + 256U * p[i + 1]; };
    auto s8 = [&](size_t i) {
        return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(p[i])));
    };
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        h += r16(i);
        const uint32_t tmp = (r16(i + 2) << 11) ^ h;
        h = (h << 16) ^ tmp;
        h += h >> 11;
    }
    switch (n - i) {
    case 3:
        h += r16(i);
        h ^= h << 16;
        h ^= s8(i + 2) << 18;
        h += h >> 11;
        break;
    case 2:
        h += r16(i);
        h ^= h << 11;
        h += h >> 17;
        break;
    case 1:
        h += s8(i);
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

alignas(64) uint8_t buf_a[70000];
alignas(64) uint8_t buf_b[70000];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 65536)
        return 0;
    const size_t offset = data[0] % 16;
    const uint8_t* bytes = data + 1;
    const size_t n = size - 1;
    memcpy(buf_a + offset, bytes, n);
    memcpy(buf_b + 16 + (offset * 7) % 16, bytes, n);
    const int len = static_cast<int>(n);
    const uint32_t h = hash(reinterpret_cast<const char*>(buf_a + offset), len);
    FUZZ_CHECK(h == hash(reinterpret_cast<const char*>(buf_b + 16 + (offset * 7) % 16), len));
    FUZZ_CHECK(h == hash(reinterpret_cast<const char*>(bytes), len));
    FUZZ_CHECK(h == model(bytes, n));
    FUZZ_CHECK(hash(reinterpret_cast<const char*>(bytes), -len - 1) == 0);
    FUZZ_CHECK(hash(nullptr, len) == 0);
    return 0;
}
