// The chart's labels (adversary/label.h): which bytes of a payload show.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "adversary/label.h"

namespace {

// A label as text: "..." marks bytes left out before or after.
std::string shown(const char* choice, const std::string& data, const char* prev = nullptr)
{
    // label_parse fills c; a refused choice gives "(refused)", which no expected text matches, so
    // a bad choice in a table shows as a mismatch.
    LabelChoice c{};
    if (!label_parse(choice, &c))
        return "(refused)";
    LabelText t{};
    // A null prev is passed as a null pointer with length 0, which "changed" treats as the first
    // datagram of its direction.
    const auto* p = reinterpret_cast<const unsigned char*>(prev);
    // data goes by size(), so it may hold NUL bytes; prev goes by strlen, so it may not.
    label_make(&c, reinterpret_cast<const unsigned char*>(data.data()), data.size(), p,
               prev != nullptr ? strlen(prev) : 0, &t);
    // The before and after flags become "..." on their side of the bytes shown.
    return std::string(t.before ? "..." : "") +
           std::string(reinterpret_cast<const char*>(t.bytes), t.len) + (t.after ? "..." : "");
}

TEST(Label, ShowsWhatWasChosen)
{
    struct Case {
        const char* choice;
        std::string data;
        const char* prev;
        const char* expect;
    };
    // Fields split on '|' are REQ, 2d23e513, 17, deposit and 100, counted from 1. Bytes are
    // inclusive from 0: bytes:13-14 is "17", and bytes:24-40 stops at the end, so it shows
    // "...100".
    const std::string req = "REQ|2d23e513|17|deposit|100";
    // For "changed", the label runs from the first to the last differing byte. With "deposit|100"
    // against "balance|000" that is bytes 14 to 24, "8|balance|0". If no byte of its own differs,
    // it shows what "first" would.
    const Case cases[] = {
        {"first", req, nullptr, "REQ|2d23e513..."},
        {"first", "short", nullptr, "short"},
        {"first", "", nullptr, ""},
        {"bytes:13-14", req, nullptr, "...17..."},
        {"bytes:4-7", "REQ|", nullptr, "..."},  // past the end: nothing of it
        {"bytes:0-63", "whole", nullptr, "whole"},
        {"bytes:24-40", req, nullptr, "...100"},
        {"fields:|:3,4", req, nullptr, "17|deposit"},
        {"fields:|:3-5", req, nullptr, "17|deposit|100"},
        {"fields:|:1,9", req, nullptr, "REQ"},  // a field the payload lacks
        {"fields: :2", "balance alice", nullptr, "alice"},
        {"fields:|:2", "no separator", nullptr, ""},
        {"fields:|:2", "a||c", nullptr, ""},  // an empty field
        // The bytes that differ from the direction's previous datagram.
        {"changed", req, nullptr, "REQ|2d23e513..."},  // the first of its direction
        {"changed", "REQ|2d23e513|18|deposit|100", req.c_str(), "...8..."},
        {"changed", "REQ|2d23e513|18|balance|000", req.c_str(), "...8|balance|0..."},
        {"changed", "REQ|2d23e513|17|deposit|1000", req.c_str(), "...0"},  // longer
        {"changed", "REQ|2d", req.c_str(), "REQ|2d"},  // nothing of its own changed
        {"changed", req, req.c_str(), "REQ|2d23e513..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.choice) + " of \"" + c.data + "\"");
        EXPECT_EQ(shown(c.choice, c.data, c.prev), c.expect);
    }
}

TEST(Label, NeverMoreThanItsRoom)
{
    const std::string big(1000, 'x');
    const std::string other = std::string(1000, 'y');
    // Every byte differs from prev and the payload has no comma, so each choice starts at byte 0
    // and is cut at LABEL_MAX with a trailing "...".
    for (const char* choice : {"bytes:0-63", "fields:,:1", "changed"}) {
        SCOPED_TRACE(choice);
        const std::string got = shown(choice, big, other.c_str());
        EXPECT_EQ(got, std::string(LABEL_MAX, 'x') + "...");
    }
}

TEST(Label, RefusesWhatItCannotRead)
{
    // The list covers reversed ranges, a byte end above 63, field numbers 0 and 65, trailing text,
    // digits that overflow, an empty separator, an argument to "changed" and a wrong case.
    for (const char* bad : {"",
                            "last",
                            "bytes:",
                            "bytes:3",
                            "bytes:5-4",
                            "bytes:0-64",
                            "bytes:-3",
                            "bytes:1-2x",
                            "bytes:0-99999999999999999999999",
                            "bytes:99999999999999999999-3",
                            "fields:",
                            "fields:|",
                            "fields:|:",
                            "fields:|:0",
                            "fields:|:65",
                            "fields:|:2-1",
                            "fields:|:1,",
                            "fields:|:a",
                            "fields::",
                            "changed:1",
                            "First"}) {
        SCOPED_TRACE(bad);
        // c starts with values no successful parse of these inputs would leave, to show that a
        // refused parse writes neither kind nor from.
        LabelChoice c{LABEL_BYTES, 1, 2, 'x', 3};
        EXPECT_FALSE(label_parse(bad, &c));
        EXPECT_EQ(c.kind, LABEL_BYTES);
        EXPECT_EQ(c.from, 1U);
    }
}

}  // namespace
