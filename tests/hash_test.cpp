#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "util/hash_table.h"

namespace {

struct Vector {
    std::string bytes;
    uint32_t expect;
};

// The first ten are the published values; the rest cover every length from 0
// to 8 and trailing bytes of 0x80 and above, which are read as signed chars.
// Those were worked out with a separate model of the algorithm (Python) that
// reproduces the first ten.
const Vector vectors[] = {
    {"abc", 0xD2BE198A},
    {"abcd", 0xDAD8B8DB},
    {"ab", 0x516B8B44},
    {"Alice", 0xF98FA6FF},
    {"Bob", 0x80CBF746},
    {"Charlie", 0xB9F078BD},
    {"\x61\x62\xff", 0xC25F0954},
    {"\xff\xff", 0x2B7E8647},
    {"\xff", 0},
    {"", 0},
    {"a", 0x115EA782},
    {"abcde", 0x51ED072E},
    {"abcdef", 0x963B9DDA},
    {"abcdefg", 0xF071C3ED},
    {"abcdefgh", 0xBE0F7428},
    {"\x80", 0xF30533C4},
    {"a\x80", 0x5289C6E0},
    {"ab\x80", 0x81AA4BD5},
    {"abc\x80", 0xF8E91DBC},
    {"abcd\x80", 0x0397FB3F},
    {"abcd\xfe\xff", 0xCB9EFF66},
    {"abcd\x01\x02\xc3", 0x6FEF3E4A},
    {std::string(1, '\0'), 0x5553595A},
    {std::string(3, '\0'), 0x95F4FD58},
    {std::string(7, '\xff'), 0x0CC62BE8},
};

TEST(Hash, KnownValuesAtEveryAlignment)
{
    alignas(16) char buf[64];
    for (const Vector& v : vectors) {
        for (size_t offset = 0; offset < 8; offset++) {
            SCOPED_TRACE("length " + std::to_string(v.bytes.size()) + " offset " +
                         std::to_string(offset));
            memset(buf, 0x5a, sizeof buf);
            std::copy(v.bytes.begin(), v.bytes.end(), buf + offset);
            EXPECT_EQ(hash(buf + offset, static_cast<int>(v.bytes.size())), v.expect);
        }
    }
}

TEST(Hash, NullOrNonPositiveLengthIsZero)
{
    EXPECT_EQ(hash(nullptr, 0), 0U);
    EXPECT_EQ(hash(nullptr, 5), 0U);
    // A negative length must not be read as a huge one.
    EXPECT_EQ(hash("abc", -1), 0U);
    EXPECT_EQ(hash("abc", INT32_MIN), 0U);
}

TEST(Hash, OnlyTheGivenBytesCount)
{
    const char text[] = "abcdefgh";
    EXPECT_EQ(hash(text, 3), hash("abc", 3));
    EXPECT_NE(hash(text, 4), hash(text, 3));
}

}  // namespace
