// The fate-line reader (script_parse_line, as fate scripts and hunt use it)
// on any bytes. A line it takes gives a fate that the one check passes, and
// whose text, read again, is the same fate: the written and the read form of
// a fate agree. An injection line names no datagram: it is read as one with
// number 0 and no fate, and its bytes stay within the largest payload.
//
// Input: one line (it ends at the first newline; a NUL ends it early).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "adversary/report.h"
#include "adversary/script.h"
#include "fuzz/check.h"

namespace {

bool same(const Fate& a, const Fate& b)
{
    for (int w = 0; w < FATE_WORDS; w++) {
        uint64_t x = 0;
        uint64_t y = 0;
        const bool has = fate_has(&a, static_cast<FateWord>(w), &x);
        if (has != fate_has(&b, static_cast<FateWord>(w), &y) || (has && x != y))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string line(reinterpret_cast<const char*>(data), size);
    line.resize(std::min(line.find('\n'), line.size()));
    Direction dir = TO_BANK;
    uint64_t number = 0;
    Fate f{};
    char error[256];
    const int got = script_parse_line(line.c_str(), &dir, &number, &f, error, sizeof error);
    FUZZ_CHECK(got >= -1 && got <= 1);
    if (got < 0) {
        FUZZ_CHECK(memchr(error, '\0', sizeof error) != nullptr && error[0] != '\0');
        return 0;
    }
    Injection injection{};
    static unsigned char bytes[FATE_MAX_PAYLOAD];
    char why[256];
    const int injected = script_parse_injection(line.c_str(), &injection, bytes, why, sizeof why);
    if (injected != 0) {
        FUZZ_CHECK(got == injected);
        if (got == 1)
            FUZZ_CHECK(number == 0 && dir == injection.dir && same(f, Fate{}) &&
                       injection.len <= FATE_MAX_PAYLOAD);
        return 0;
    }
    // Without its size, the line can only be checked against itself.
    FUZZ_CHECK(fate_check(&f, number, false, 0) == FATE_WORDS);
    char words[512];
    fate_text(&f, words, sizeof words);
    const std::string again =
        std::string(direction_name(dir)) + " #" + std::to_string(number) + ": " + words;
    Direction dir2 = TO_ATM;
    uint64_t number2 = 0;
    Fate f2{};
    FUZZ_CHECK(script_parse_line(again.c_str(), &dir2, &number2, &f2, error, sizeof error) == got);
    FUZZ_CHECK(dir2 == dir && number2 == number && same(f, f2));
    return 0;
}
