// Fate scripts and the fate words: what a line says, what is wrong with a bad
// one, and that every fate the adversary prints reads back as itself.
#include "adversary/script.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "adversary/report.h"

namespace {

std::string text_of(const Fate& f)
{
    char out[256];
    fate_text(&f, out, sizeof out);
    return out;
}

// Each case parses one line and prints the fate back. The printed text is the one canonical order,
// so a line written in another order still matches: "forwarded, duplicated, delayed 1 ms" prints
// as "forwarded, delayed 1 ms, duplicated". The size after the number, as in "15 B", may be left
// out.
TEST(AdversaryScript, LinesGiveTheirFates)
{
    struct Case {
        const char* line;
        int result;  // 1 a fate, 0 nothing named
        Direction dir;
        uint64_t number;
        const char* fate;  // as printed again
    };
    // The last two cases give 0: a plain "forwarded" and "held at stop" name nothing to do, but
    // the direction and number are still filled in.
    const Case cases[] = {
        {"to-bank #4 15 B: dropped", 1, TO_BANK, 4, "dropped"},
        {"to-atm #2 18 B: forwarded, delayed 20.4 ms, replayed #1", 1, TO_ATM, 2,
         "forwarded, delayed 20.4 ms, replayed #1"},
        {"to-bank #7: forwarded, corrupted bit 17", 1, TO_BANK, 7, "forwarded, corrupted bit 17"},
        {"to-bank #9 40 B: forwarded, truncated to 3 B, corrupted bit 23, delayed 0.25 ms, "
         "reordered, duplicated, replayed #8",
         1, TO_BANK, 9,
         "forwarded, truncated to 3 B, corrupted bit 23, delayed 0.25 ms, reordered, duplicated, "
         "replayed #8"},
        // Any order after forwarded; printed in the one order.
        {"to-atm #3: forwarded, duplicated, delayed 1 ms", 1, TO_ATM, 3,
         "forwarded, delayed 1 ms, duplicated"},
        {"to-atm #300: forwarded, not delayed (10000 held)", 1, TO_ATM, 300,
         "forwarded, not delayed (10000 held)"},
        {"to-atm #257: forwarded, replayed #1", 1, TO_ATM, 257, "forwarded, replayed #1"},
        {"to-bank #3 12 B: forwarded, sent as \"withdraw\\x0099\\n\", reflected", 1, TO_BANK, 3,
         "forwarded, reflected, sent as \"withdraw\\x0099\\n\""},
        // A cut and a flip work on the rewrite's bytes.
        {"to-atm #2: forwarded, truncated to 2 B, corrupted bit 15, sent as \"abc\", cut to fit", 1,
         TO_ATM, 2, "forwarded, truncated to 2 B, corrupted bit 15, sent as \"abc\", cut to fit"},
        {"to-atm #2: forwarded, sent as \"\"", 1, TO_ATM, 2, "forwarded, sent as \"\""},
        {"to-bank #1 5 B: forwarded, held until 2500.5 ms", 1, TO_BANK, 1,
         "forwarded, held until 2500.5 ms"},
        {"to-bank #1 5 B: forwarded", 0, TO_BANK, 1, "forwarded"},
        {"to-bank #6 5 B: held at stop", 0, TO_BANK, 6, "held at stop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // These start values differ from most cases, so a parse that never writes them fails on
        // every to-bank case and on every number check.
        Direction dir = TO_ATM;
        uint64_t number = 0;
        Fate f{};
        char error[256] = {};
        // ASSERT leaves the whole test on the first failing case, and the parser's error text goes
        // with the failure.
        ASSERT_EQ(script_parse_line(c.line, &dir, &number, &f, error, sizeof error), c.result)
            << error;
        EXPECT_EQ(dir, c.dir);
        EXPECT_EQ(number, c.number);
        // The check compares printed text, not fields, so it covers every part of the fate that
        // fate_text shows.
        EXPECT_EQ(text_of(f), c.fate);
    }
}

// An injection line: where it goes, and its bytes; as the adversary prints
// one, with its size and the time it went.
TEST(AdversaryScript, InjectionLines)
{
    // after is the datagram an injection follows and at_us its time in microseconds, with 0 for
    // the form not used. A "(at 1204.5 ms)" after a place is not read back, so at_us stays 0. For
    // example, "at 1500 ms" gives 1500000.
    struct Case {
        const char* line;
        Direction dir;
        uint64_t after;
        int64_t at_us;
        std::string bytes;
    };
    // A to-bank injection placed "after to-atm #4" still gives after = 4. For a copy, bytes holds
    // the source as "direction number", built the same way in the check below.
    const Case cases[] = {
        {"to-bank injected 11 B after #3 (at 1204.5 ms): \"withdraw 99\"", TO_BANK, 3, 0,
         "withdraw 99"},
        {"to-atm injected at 1500 ms: \"ok\\x00\\n\"", TO_ATM, 0, 1500000,
         std::string("ok\0\n", 4)},
        {"to-atm injected 0 B at 0.25 ms: \"\"", TO_ATM, 0, 250, ""},
        {"to-atm injected 12 B after #7 (at 3 ms): copy of to-bank #5", TO_ATM, 7, 0, "to-bank 5"},
        {"to-bank injected at 3 ms: copy of to-bank #1", TO_BANK, 0, 3000, "to-bank 1"},
        {"to-bank injected 2 B after to-atm #4 (at 3 ms): \"ab\"", TO_BANK, 4, 0, "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Injection in{};
        // Storage handed to the parser for the decoded payload. The check reads the payload back
        // only through in.bytes and in.len.
        unsigned char bytes[FATE_MAX_PAYLOAD];
        char error[256] = {};
        ASSERT_EQ(script_parse_injection(c.line, &in, bytes, error, sizeof error), 1) << error;
        EXPECT_EQ(in.dir, c.dir);
        EXPECT_EQ(in.after, c.after);
        EXPECT_EQ(in.at_us, c.at_us);
        // A copy carries no bytes of its own, only the direction and number of the datagram it
        // repeats.
        if (in.copy)
            EXPECT_EQ(direction_name(in.of_dir) + std::string(" ") + std::to_string(in.of),
                      c.bytes);
        else
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(in.bytes), in.len), c.bytes);
    }
    Injection in{};
    unsigned char bytes[FATE_MAX_PAYLOAD];
    char error[256] = {};
    // A fate line is not an injection: it gives 0, not the -1 of an error.
    EXPECT_EQ(script_parse_injection("to-bank #3: dropped", &in, bytes, error, sizeof error), 0);
    // The longest payload there is, and one byte more.
    const std::string most = "to-bank injected at 1 ms: \"" + std::string(1000, 'x') + "\"";
    // 1000 bytes is accepted, while 1001 gives -1. The error quotes the text from the first byte
    // past the limit, with the closing quote that follows it.
    EXPECT_EQ(script_parse_injection(most.c_str(), &in, bytes, error, sizeof error), 1);
    const std::string over = "to-bank injected at 1 ms: \"" + std::string(1001, 'x') + "\"";
    EXPECT_EQ(script_parse_injection(over.c_str(), &in, bytes, error, sizeof error), -1);
    EXPECT_STREQ(error, "unexpected \"x\\\"\": expected the closing quote of a payload of at "
                        "most 1000 B");
}

// Only the start of each error is checked, so a case may give just its first words. For example,
// "delayed 1.2345 ms" checks no more than the quoted word.
TEST(AdversaryScript, BadLinesNameTheWord)
{
    struct Case {
        const char* line;
        const char* error;
    };
    // The bounds below come from sizes. A 10 B datagram has bits 0 to 79, so bit 80 is refused.
    // After "truncated to 2 B" only bits 0 to 15 remain, so bit 16 is refused in either word
    // order. A truncation to the datagram's own size is refused too.
    const Case cases[] = {
        {"to-bonk #4: dropped", "unexpected \"to-bonk\": expected to-bank or to-atm"},
        {"to-bank 4: dropped", "unexpected \"4\": expected a datagram number such as #4"},
        {"to-bank #0: dropped", "unexpected \"#0\": expected a datagram number"},
        {"to-bank #4 15: dropped", "unexpected \"15\": expected a size such as 15 B"},
        {"to-bank #4 15 B dropped", "unexpected \"dropped\": expected \": \" and a fate"},
        {"to-bank #4: lost", "unexpected \"lost\": expected dropped, forwarded or held at stop"},
        {"to-bank #4: dropped, duplicated",
         "unexpected \",\": expected \", \" and a fate word, or the end of the line"},
        {"to-bank #4: forwarded, dropped", "unexpected \"dropped\": expected a fate word after"},
        {"to-bank #4: forwarded, duplicated, duplicated", "unexpected \"duplicated\""},
        {"to-bank #4: duplicated", "unexpected \"duplicated\": expected dropped, forwarded"},
        {"to-bank #4: forwarded, replayed #4", "unexpected \"#4\": expected an earlier datagram"},
        {"to-bank #300: forwarded, replayed #1", "unexpected \"#1\": expected an earlier"},
        {"to-bank #4: forwarded, delayed 20.4ms", "unexpected \"20.4ms\": expected a time"},
        {"to-bank #4: forwarded, delayed 120001 ms", "unexpected \"120001\": expected a time"},
        {"to-bank #4: forwarded, delayed 1.2345 ms", "unexpected \"1.2345\""},
        {"to-bank #4 10 B: forwarded, truncated to 10 B", "unexpected \"to\": expected \"to\""},
        {"to-bank #4 10 B: forwarded, corrupted bit 80", "unexpected \"bit\""},
        {"to-bank #4 10 B: forwarded, truncated to 2 B, corrupted bit 16", "unexpected \"bit\""},
        // The whole fate is checked once read, whatever the words' order,
        // and no size makes the bound on a bit wrap.
        {"to-atm #1 5 B: forwarded, corrupted bit 16, truncated to 2 B", "unexpected \"bit\""},
        {"to-atm #1: forwarded, corrupted bit 16, truncated to 2 B", "unexpected \"bit\""},
        {"to-atm #1: forwarded, truncated to 2 B, corrupted bit 16", "unexpected \"bit\""},
        {"to-atm #1 2305843009213693953 B: forwarded, corrupted bit 9",
         "unexpected \"2305843009213693953\": expected a size"},
        {"to-atm #1 65508 B: forwarded", "unexpected \"65508\": expected a size"},
        {"to-atm #1: forwarded, truncated to 2305843009213693952 B", "unexpected \"to\""},
        {"to-bank #4: forwarded,", "unexpected \",\": expected \", \" and a fate word"},
        {"to-bank #4: forwarded\x1b[2J", "unexpected \"\\x1b[2J\""},
        {"to-bank #4: forwarded, reordered ", "unexpected \" \""},
        // Bytes in full: quoted, escaped, no longer than the relay sends.
        {"to-bank #4: forwarded, sent as withdraw", "unexpected \"withdraw\": expected the bytes"},
        {"to-bank #4: forwarded, sent as \"withdraw", "the line ends where the closing quote"},
        {"to-bank #4: forwarded, sent as \"a\\qb\"", "unexpected \"\\\\qb"},
        {"to-bank #4: forwarded, sent as \"a\\x4g\"", "unexpected \"\\\\x4g"},
        {"to-bank #4: forwarded, sent as \"ab\", truncated to 2 B", "unexpected \"to\""},
        {"to-bank #4: forwarded, cut to fit", "unexpected \"cut\": expected \"sent as\""},
        {"to-bank #4: dropped, reflected", "unexpected \",\""},
        {"to-bank #4: forwarded, delayed 2 ms, held until 3 ms",
         "unexpected \"3\": expected a time"},
        // Injections: a place or a time, then the bytes.
        {"to-bank injected at 2 ms: copy of to-bank 2",
         "unexpected \"to-bank\": expected a datagram"},
        {"to-bank injected at 2 ms: copy of to-atm #2 B",
         "unexpected \"to-atm\": expected a datagram"},
        {"to-bank injected: \"x\"", "unexpected \":\": expected after #N or at a time"},
        {"to-bank injected after #0: \"x\"", "unexpected \"#0\": expected a datagram number"},
        {"to-bank injected at 2s: \"x\"", "unexpected \"2s\": expected a time in milliseconds"},
        {"to-bank injected 2 B at 2 ms: \"x\"",
         "unexpected \"2\": expected the size of the payload"},
        {"to-bank injected at 2 ms: x", "unexpected \":\": expected \": \" and the payload"},
        {"to-atm injected after #2 (at 2s): \"x\"", "unexpected \"(at\": expected (at and"},
        {"to-atm injected after #2: \"x\" y", "unexpected \" \": expected the end of the line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Direction dir = TO_ATM;
        uint64_t number = 0;
        Fate f{};
        char error[256] = {};
        // Injection-shaped lines go through script_parse_line as well, and every line here must
        // give -1.
        EXPECT_EQ(script_parse_line(c.line, &dir, &number, &f, error, sizeof error), -1);
        // rfind(prefix, 0) == 0 is a starts-with test.
        EXPECT_EQ(std::string(error).rfind(c.error, 0), 0U) << error;
    }
}

// Every fate the adversary can print reads back as the same fate: the longest
// delay the command line can give (a minute and a jitter of a minute) too.
TEST(AdversaryScript, PrintedFatesReadBack)
{
    // These settings are high enough that many of the 3000 fates carry several words at once,
    // which exercises the print order.
    Impairments im{};
    im.loss = 0.1;
    im.truncate = 0.3;
    im.corrupt = 0.3;
    im.reorder = 0.3;
    im.duplicate = 0.3;
    im.replay = 0.3;
    // Two delay and jitter pairs in microseconds: one under the 20 ms range, and the largest time
    // the parser allows for both.
    for (const auto& [delay, jitter] : {std::pair<int64_t, int64_t>{20000, 19999},
                                        std::pair<int64_t, int64_t>{MAX_TIME_US, MAX_TIME_US}}) {
        SCOPED_TRACE(testing::Message() << "delay " << delay << " us, jitter " << jitter << " us");
        im.delay_us = delay;
        im.jitter_us = jitter;
        FateStream s{};
        // A fixed seed makes the 3000 fates the same on every run.
        fate_stream_seed(&s, 99, TO_BANK);
        int64_t longest = 0;
        for (uint64_t n = 1; n <= 3000; n++) {
            const Place at{n, 0};
            // Sizes cycle from 1 to 40 bytes: n = 39 gives 40 and n = 40 gives 1.
            Fate f = impair_decide(&im, &s, &at, 1 + n % 40);
            f.replayed = f.replayed && n > 1;
            // A replay targets one of the up to 256 datagrams before n. For n = 300 and
            // replay_pick 10, this gives 300 - 1 - 10 % 256 = 289. The earliest it can reach is
            // 300 - 1 - 255 = 44, which is why "#300 replayed #1" is refused above and "#257
            // replayed #1" is accepted.
            f.replay_of = f.replayed ? n - 1 - f.replay_pick % std::min<uint64_t>(n - 1, 256) : 0;
            // Every 17th delayed fate becomes "not delayed", holding n, so that form is printed
            // and read back too.
            f.not_delayed = n % 17 == 0 && f.delayed;
            f.held = f.not_delayed ? n : 0;
            // Only delays actually applied count, so the check after the loop shows that the
            // jitter pushed some delay above the base delay.
            longest = f.delayed && !f.not_delayed ? std::max(longest, f.delay_us) : longest;
            const std::string line = "to-bank #" + std::to_string(n) + ": " + text_of(f);
            SCOPED_TRACE(line);
            Direction dir = TO_ATM;
            uint64_t number = 0;
            Fate back{};
            char error[256] = {};
            const int got =
                script_parse_line(line.c_str(), &dir, &number, &back, error, sizeof error);
            // 0 is allowed, since fates that print as a plain "forwarded" give 0 and not an error.
            ASSERT_GE(got, 0) << error;
            EXPECT_EQ(text_of(back), text_of(f));
            EXPECT_EQ(number, n);
        }
        EXPECT_GT(longest, delay);
    }
}

// Writes text to a fresh file under /tmp and unlinks it when the owner goes.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string& text)
    {
        // mkstemp rewrites the trailing six X's in place, which is why the name is a writable
        // array.
        char name[] = "/tmp/adversary-script.XXXXXX";
        const int fd = mkstemp(name);
        path = name;
        if (fd >= 0) {
            EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            close(fd);
        }
    }
    ~TempFile()
    {
        unlink(path.c_str());
    }
};

// A file: blank lines and comments skipped, each datagram named once; a bad
// line gives status 2 with FILE:LINE:, an unreadable file status 1.
TEST(AdversaryScript, Files)
{
    // The file holds a comment, a blank line, a CRLF line end and numbers out of order, and all of
    // them are accepted.
    const TempFile good("# a run\n\nto-bank #2 5 B: dropped\r\nto-atm #1: forwarded\n"
                        "to-bank #3: forwarded, replayed #2\nto-bank #1: forwarded, duplicated\n");
    char error[512] = {};
    int status = -1;
    Script* s = script_read(good.path.c_str(), error, sizeof error, &status);
    ASSERT_NE(s, nullptr) << error;
    EXPECT_EQ(status, 0);
    // Only to-bank has a replay, "#3 replayed #2", so only that direction replays.
    EXPECT_TRUE(script_replays(s, TO_BANK));
    EXPECT_FALSE(script_replays(s, TO_ATM));
    // "to-atm #1: forwarded" names nothing, so it gives no entry and the find returns null.
    EXPECT_EQ(script_find(s, TO_ATM, 1), nullptr);
    ASSERT_NE(script_find(s, TO_BANK, 1), nullptr);
    EXPECT_TRUE(script_find(s, TO_BANK, 1)->duplicated);
    EXPECT_TRUE(script_find(s, TO_BANK, 2)->dropped);
    EXPECT_EQ(script_find(s, TO_BANK, 3)->replay_of, 2U);
    // A number that no line names has no fate.
    EXPECT_EQ(script_find(s, TO_BANK, 4), nullptr);
    script_free(s);

    struct Case {
        std::string text;
        const char* error;  // after "FILE:"
    };
    // Line numbers count blank and comment lines, as case 2's "3:" shows. A second fate for one
    // datagram names the line of the first. The last case's string of 20 bytes keeps its NUL,
    // which is refused.
    const Case cases[] = {
        {"to-bank #1: dropped\nadversary: seed 1\n", "2: unexpected \"adversary\""},
        {"\n\n  to-bank #1: dropped\n", "3: unexpected \" \""},
        {"to-atm #4: dropped\nto-atm #4: forwarded, duplicated\n",
         "2: \"#4\": to-atm #4 already has a fate on line 1"},
        {std::string("to-atm #4: dro\0pped\n", 20), "1: unexpected \"\\x00\": expected a line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        const TempFile bad(c.text);
        status = -1;
        EXPECT_EQ(script_read(bad.path.c_str(), error, sizeof error, &status), nullptr);
        EXPECT_EQ(status, 2);
        // Each message starts with the path, then the line number and the error.
        EXPECT_EQ(std::string(error).rfind(bad.path + ":" + c.error, 0), 0U) << error;
    }
    // A file name is escaped in a message too, which stays one line.
    {
        // The template still ends in six X's, while the newline and the escape byte stay in the
        // file name.
        char name[] = "/tmp/adversary\nscript\x1b[2J.XXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(write(fd, "to-bank #1: lost\n", 17), 17);
        close(fd);
        status = -1;
        EXPECT_EQ(script_read(name, error, sizeof error, &status), nullptr);
        unlink(name);
        EXPECT_EQ(status, 2);
        EXPECT_EQ(std::string(error).rfind("/tmp/adversary\\nscript\\x1b[2J.", 0), 0U) << error;
        // The escaped name keeps the whole message on one line.
        EXPECT_EQ(std::string(error).find('\n'), std::string::npos) << error;
    }
    // A file that cannot be read gives status 1 and a message with no line number.
    EXPECT_EQ(script_read("/nonexistent/script", error, sizeof error, &status), nullptr);
    EXPECT_EQ(status, 1);
    EXPECT_STREQ(error, "adversary: cannot read /nonexistent/script: No such file or directory");
}

}  // namespace
