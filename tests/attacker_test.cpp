// The attacker protocol against small attacker commands: what the adversary
// asks, what each answer gives, and every way a COMMAND can fail. Every
// wait is bounded by the attacker's timeout; every COMMAND is stopped by
// attacker_free, which each test's owner calls on every path out.
#include "adversary/attacker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int64_t PATIENT_US = 10 * 1000000LL;  // for answers that will come
// SHORT_US is 200000 µs, which a failure line prints as "within 0.200 s", as the first case of
// SilenceAndExitsStopIt expects.
constexpr int64_t SHORT_US = 200 * 1000LL;      // for answers that will not

// Lets the owning pointer below stop the COMMAND whenever it leaves scope, an ASSERT's early
// return included; reset() stops it sooner.
struct AttackerFree {
    void operator()(Attacker* a) const
    {
        attacker_free(a);
    }
};
using AttackerPtr = std::unique_ptr<Attacker, AttackerFree>;

// An answer freed on every path out.
struct Answer {
    // Value-initialized, so an answer that no call filled has a zero count and is freed as zeros.
    AttackerAnswer a{};
    Answer() = default;
    // Copies are refused because each copy's destructor would free the same actions.
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    ~Answer()
    {
        attacker_answer_free(&a);
    }
};

// A folder of its own for each test, removed with everything in it.
struct TempDir {
    std::string path;
    TempDir()
    {
        // mkdtemp fills the six X's of tmpl in place; when it fails, path stays empty and the
        // destructor removes nothing.
        char tmpl[] = "/tmp/attacker_test.XXXXXX";
        path = mkdtemp(tmpl) != nullptr ? tmpl : "";
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir()
    {
        if (!path.empty())
            std::filesystem::remove_all(path);
    }
    // Writes TEXT byte for byte to NAME in the folder and returns the full path. The unnamed
    // ofstream closes at the end of its statement, so the file is complete before the path is
    // used.
    std::string file(const std::string& name, const std::string& text) const
    {
        std::string p = path + "/" + name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
};

// Reads a whole file as bytes. A file that cannot be opened gives an empty string, which gone()
// takes to mean the process has no entry.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// An attacker that writes the lines of ANSWERS, one for each question, and
// keeps the questions it read in QUESTIONS, one line each (a shell's loop:
// these tables start many of them).
const char* const SCRIPTED = R"sh(exec 3>"$2"; n=0
while [ "$n" -lt "$(wc -l < "$1")" ] && IFS= read -r q; do
    printf '%s\n' "$q" >&3; n=$((n + 1)); sed -n "${n}p" "$1"
done
cat >&3
)sh";

// The shortest good answer to the greeting: protocol version 1 and no actions.
const char* const HELLO = R"({"hello": "attacker", "version": 1})";

// Runs SCRIPTED under sh with the answers file as $1 and QUESTIONS as $2. For each question read
// while fewer have come than there are answers, it copies the question to QUESTIONS and prints the
// matching answer line. Once the answers run out, cat copies the rest of its input to QUESTIONS
// until that input ends. With four answers, four questions are answered and a fifth would get
// nothing.
struct Scripted {
    TempDir dir;
    std::string questions;
    std::string command;
    explicit Scripted(const std::vector<std::string>& answers)
    {
        std::string text;
        for (const std::string& a : answers)
            text += a + "\n";
        const std::string script = dir.file("scripted.sh", SCRIPTED);
        const std::string file = dir.file("answers", text);
        questions = dir.path + "/questions";
        // The paths come from mkdtemp's template with letters and digits filled in, so they hold
        // no spaces and the command needs no quoting.
        command = "sh " + script + " " + file + " " + questions;
    }
};

// Returns null when json-c cannot parse the line; a non-null result is the caller's to release
// with json_object_put.
json_object* parse(const std::string& line)
{
    return json_tokener_parse(line.c_str());
}

// getline drops each newline, so text that ends in one gives no empty last line.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);)
        out.push_back(line);
    return out;
}

// Asks datagram 1 (to-bank, seq 1, "hi") and returns the result.
bool ask_one(Attacker* a, Answer* out, char* error, size_t size)
{
    const unsigned char hi[] = {'h', 'i'};
    // The fourth number is the time in microseconds, 0 here; the answer lands in out, which frees
    // it.
    return attacker_datagram(a, 1, TO_BANK, 1, 0, hi, sizeof hi, &out->a, error, size);
}

// Gives two lowercase hex digits per byte, so {0xab, 0x00} gives "ab00" and an empty payload gives
// an empty string; two digits and the terminator fill the three bytes of two.
std::string hex(const AttackerAction& act)
{
    std::string s;
    char two[3];
    for (size_t i = 0; i < act.len; i++) {
        snprintf(two, sizeof two, "%02x", act.payload[i]);
        s += two;
    }
    return s;
}

// An action as one comparable line.
std::string describe(const AttackerAction& act)
{
    std::string s;
    if (act.kind == AttackerAction::WAKE) {
        s = std::string("wake ") + (act.tag != nullptr ? act.tag : "(null)");
    } else {
        s = std::string("send ") + direction_name(act.to);
        if (act.payload != nullptr)
            s += " payload [" + hex(act) + "]";
        if (act.has_of)
            s += " of " + std::to_string(act.of);
    }
    return s + " after " + std::to_string(act.after_us);
}

// Joins the actions with "; ". An answer with no actions gives "", which the tables expect for
// dropped datagrams.
std::string describe(const AttackerAnswer& a)
{
    std::string s;
    for (size_t i = 0; i < a.count; i++)
        s += (i > 0 ? "; " : "") + describe(a.action[i]);
    return s;
}

TEST(Attacker, AsksInTheProtocolsWords)
{
    // Four answers for four questions: the greeting, datagrams 1 and 2, and the wake-up "w-1".
    Scripted s({HELLO, R"({"id": 1, "actions": []})", R"({"id": 2, "actions": []})",
                R"({"wake": "w-1", "actions": []})"});
    Answer first;
    char error[1200] = {};
    AttackerPtr a(
        attacker_start(s.command.c_str(), UINT64_MAX, PATIENT_US, &first.a, error, sizeof error));
    ASSERT_NE(a, nullptr) << error;
    const unsigned char bytes[] = {0x00, 0xff, 'A', 0x7f};
    Answer one;
    ASSERT_TRUE(attacker_datagram(a.get(), 1, TO_BANK, 1, 1500000, bytes, sizeof bytes, &one.a,
                                  error, sizeof error))
        << error;
    Answer two;
    // An empty datagram, and a time before the first datagram.
    ASSERT_TRUE(
        attacker_datagram(a.get(), 2, TO_ATM, 1, -5, nullptr, 0, &two.a, error, sizeof error))
        << error;
    Answer woken;
    // 61000001 µs must go out as 61.000001, so the last microsecond survives the conversion to
    // seconds.
    ASSERT_TRUE(attacker_wake(a.get(), "w-1", 61000001, &woken.a, error, sizeof error)) << error;
    // Stopping the COMMAND first means its shell has written every question before QUESTIONS is
    // read.
    a.reset();

    const std::vector<std::string> q = lines_of(slurp(s.questions));
    // One line each for the greeting, the two datagrams and the wake-up.
    ASSERT_EQ(q.size(), 4U);
    struct Field {
        size_t line;
        const char* key;
        json_type type;
        const char* text;  // as json-c gives it back
    };
    // The second datagram was asked at -5 µs with no bytes, and comes back with "t" 0.000000 and
    // an empty "payload". 1500000 µs becomes 1.500000, and the bytes 00 ff 41 7f become
    // "00ff417f".
    const Field fields[] = {
        {0, "hello", json_type_string, "atm-adversary"},
        {0, "version", json_type_int, "1"},
        // The largest seed makes the round trip.
        {0, "seed", json_type_int, "18446744073709551615"},
        {1, "id", json_type_int, "1"},
        {1, "dir", json_type_string, "to-bank"},
        {1, "seq", json_type_int, "1"},
        {1, "t", json_type_double, "1.500000"},
        {1, "payload", json_type_string, "00ff417f"},
        {2, "id", json_type_int, "2"},
        {2, "dir", json_type_string, "to-atm"},
        {2, "t", json_type_double, "0.000000"},
        {2, "payload", json_type_string, ""},
        {3, "wake", json_type_string, "w-1"},
        {3, "t", json_type_double, "61.000001"},
    };
    // Key counts per line: the greeting's hello, version and seed; a datagram's id, dir, seq, t
    // and payload; a wake-up's wake and t. A matching count means a line has no key beyond these.
    const size_t keys[] = {3, 5, 5, 2};
    std::vector<json_object*> parsed;
    parsed.reserve(q.size());
    for (const std::string& line : q)
        parsed.push_back(parse(line));
    for (size_t i = 0; i < q.size(); i++) {
        ASSERT_NE(parsed[i], nullptr) << q[i];
        EXPECT_EQ(static_cast<size_t>(json_object_object_length(parsed[i])), keys[i]) << q[i];
    }
    for (const Field& f : fields) {
        SCOPED_TRACE(q[f.line] + " " + f.key);
        json_object* v = nullptr;
        ASSERT_TRUE(json_object_object_get_ex(parsed[f.line], f.key, &v));
        EXPECT_TRUE(json_object_is_type(v, f.type));
        // Integers are compared through json_object_get_uint64, so 18446744073709551615 is not cut
        // down to a signed 64-bit value.
        if (f.type == json_type_int)
            EXPECT_EQ(std::to_string(json_object_get_uint64(v)), f.text);
        else
            EXPECT_STREQ(json_object_get_string(v), f.text);
    }
    for (json_object* o : parsed)
        json_object_put(o);
}

TEST(Attacker, AnswersGiveTheirActions)
{
    struct Case {
        const char* greeting;  // the answer to the greeting
        const char* answer;    // to datagram 1, or null to ask nothing more
        const char* first;     // the greeting's actions, described
        const char* actions;   // the datagram's
    };
    // Seconds in "after" become microseconds: 0.5 is 500000, 1.25 is 1250000, 120 is 120000000,
    // and 0.0000004 (0.4 µs) is expected as 0; a missing "after" is 0. Hex read as "ABcd09" comes
    // back lowercase through hex(), keys may come in any order, and "of" 1 names datagram 1.
    const Case cases[] = {
        {HELLO, nullptr, "", ""},
        {R"({"hello": "attacker", "version": 1, "actions": []})", nullptr, "", ""},
        {R"({"hello": "attacker", "version": 1, "actions": [{"send": "to-bank", "payload": "6869"}, {"wake": "start", "after": 0.5}, {"send": "to-atm", "payload": "", "after": 2}]})",
         nullptr,
         "send to-bank payload [6869] after 0; wake start after 500000; "
         "send to-atm payload [] after 2000000",
         ""},
        // An empty list drops the datagram.
        {HELLO, R"({"id": 1, "actions": []})", "", ""},
        {HELLO, R"({"id": 1, "actions": [{"send": "to-bank"}]})", "", "send to-bank after 0"},
        {HELLO, R"({"actions": [{"send": "to-atm"}, {"send": "to-bank"}], "id": 1})", "",
         "send to-atm after 0; send to-bank after 0"},
        {HELLO, R"({"id": 1, "actions": [{"send": "to-atm", "payload": "ABcd09"}]})", "",
         "send to-atm payload [abcd09] after 0"},
        {HELLO, R"({"id": 1, "actions": [{"send": "to-bank", "of": 1, "after": 1.25}]})", "",
         "send to-bank of 1 after 1250000"},
        {HELLO, R"({"id": 1, "actions": [{"after": 0.0000004, "send": "to-bank"}]})", "",
         "send to-bank after 0"},
        {HELLO, R"({"id": 1, "actions": [{"send": "to-bank", "after": 120}]})", "",
         "send to-bank after 120000000"},
        {HELLO, R"({"id": 1, "actions": [{"wake": "a b.c-1"}, {"wake": "x", "after": 3}]})", "",
         "wake a b.c-1 after 0; wake x after 3000000"},
    };
    // Each case gets its own script and COMMAND, stopped when the pointer leaves the iteration,
    // continue included.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.greeting) + " / " + (c.answer != nullptr ? c.answer : "-"));
        std::vector<std::string> answers{c.greeting};
        if (c.answer != nullptr)
            answers.emplace_back(c.answer);
        Scripted s(answers);
        Answer first;
        char error[1200] = {};
        AttackerPtr a(
            attacker_start(s.command.c_str(), 7, PATIENT_US, &first.a, error, sizeof error));
        ASSERT_NE(a, nullptr) << error;
        EXPECT_EQ(describe(first.a), c.first);
        // Greeting-only cases ask no datagram.
        if (c.answer == nullptr)
            continue;
        Answer out;
        ASSERT_TRUE(ask_one(a.get(), &out, error, sizeof error)) << error;
        EXPECT_EQ(describe(out.a), c.actions);
        // An empty "payload" must still give a non-null pointer, so it stays distinct from a send
        // with no "payload".
        if (strstr(c.actions, "payload []") != nullptr) {
            EXPECT_NE(out.a.action[0].payload, nullptr);
        }
    }
}

TEST(Attacker, WakeAnswersNeedBytesOfTheirOwn)
{
    // Datagram 1's answer asks for the wake-up "later" after 0.1 s. Its answer may send by "of" or
    // by bytes. The answer for "again" holds a bare send, which a datagram's answer may hold (see
    // AnswersGiveTheirActions) but a wake-up's may not.
    Scripted s(
        {HELLO, R"({"id": 1, "actions": [{"wake": "later", "after": 0.1}]})",
         R"({"wake": "later", "actions": [{"send": "to-atm", "of": 1}, {"send": "to-bank", "payload": "00"}]})",
         R"({"wake": "again", "actions": [{"send": "to-atm"}]})"});
    Answer first;
    char error[1200] = {};
    AttackerPtr a(attacker_start(s.command.c_str(), 1, PATIENT_US, &first.a, error, sizeof error));
    ASSERT_NE(a, nullptr) << error;
    Answer one;
    ASSERT_TRUE(ask_one(a.get(), &one, error, sizeof error)) << error;
    Answer woken;
    // Asked at 100000 µs, the 0.1 s that the datagram's answer gave.
    ASSERT_TRUE(attacker_wake(a.get(), "later", 100000, &woken.a, error, sizeof error)) << error;
    EXPECT_EQ(describe(woken.a), "send to-atm of 1 after 0; send to-bank payload [00] after 0");
    Answer again;
    EXPECT_FALSE(attacker_wake(a.get(), "again", 200000, &again.a, error, sizeof error));
    EXPECT_NE(strstr(error, "line 4 of its output"), nullptr) << error;
    EXPECT_NE(strstr(error, "action 1: a send on a wake-up needs \"payload\" or \"of\""), nullptr)
        << error;
    // A failed call leaves the answer with no actions.
    EXPECT_EQ(again.a.count, 0U);
}

// Answers that are not answers, each after the greeting was answered well
// (greeting null) or as the greeting's own answer.
TEST(Attacker, BadAnswersStopIt)
{
    struct Case {
        const char* greeting;  // null: HELLO, then `answer` to datagram 1
        std::string answer;
        const char* wrong;  // what the line says is wrong
    };
    // The NUL case holds 28 bytes: the 24 of a good answer, a NUL, then " {}", so bytes after a
    // NUL still count as more after the value. "of" must name a datagram already asked, here only
    // 1, so 0 and 2 both fail. "after" must lie between 0 and 120 s, so -1 and 120.5 fail. Empty,
    // quoted, NUL, tab and numeric tags all draw one tag message. A string "version" counts as
    // none, and "seed" belongs to the question, not the answer.
    const Case cases[] = {
        // Not JSON at all, or not all of the line.
        {nullptr, "{\"id\": 1,", "not JSON"},
        {nullptr, "ok", "not JSON"},
        {nullptr, "", "not JSON"},
        {nullptr, R"({"id": 1, "actions": []} {})", "not JSON"},
        {nullptr, std::string("{\"id\": 1, \"actions\": []}\0 {}", 28),
         "not JSON: more after the value"},
        {nullptr, "{\"id\": 1, \"actions\": [], \"x\": \"\xff\"}", "not JSON"},
        // JSON, not an answer.
        {nullptr, "[]", "not a JSON object"},
        {nullptr, "1", "not a JSON object"},
        {nullptr, R"({"id": 1})", "no \"actions\""},
        {nullptr, R"({"actions": []})", "no \"id\""},
        {nullptr, R"({"id": 1, "actions": {}})", "\"actions\" is not a list"},
        {nullptr, R"({"id": 1, "actions": [], "note": 1})", "has no key \"note\""},
        {nullptr, R"({"id": "1", "actions": []})", "\"id\" is not a datagram's id"},
        {nullptr, R"({"id": -1, "actions": []})", "\"id\" is not a datagram's id"},
        {nullptr, R"({"id": 1, "actions": [1]})", "action 1 is not an object"},
        {nullptr, R"({"id": 1, "actions": [{}]})", "action 1 has neither of \"send\" and \"wake\""},
        {nullptr,
         R"({"id": 1, "actions": [{"send": "to-bank"}, {"send": "to-bank", "wake": "w"}]})",
         "action 2 has both of \"send\" and \"wake\""},
        {nullptr, R"({"id": 1, "actions": [{"send": "bank"}]})",
         "action 1: \"send\" is neither \"to-bank\" nor \"to-atm\""},
        {nullptr, R"({"id": 1, "actions": [{"send": 1}]})", "neither \"to-bank\" nor"},
        {nullptr, R"({"id": 1, "actions": [{"send": "to-bank", "paylod": "00"}]})",
         "action 1 has a key \"paylod\" that send actions do not have"},
        {nullptr, R"({"id": 1, "actions": [{"wake": "w", "payload": "00"}]})",
         "a key \"payload\" that wake actions do not have"},
        {nullptr, R"({"id": 1, "actions": [{"send": "to-bank", "payload": "abc"}]})",
         "an odd number of hex digits"},
        {nullptr, R"({"id": 1, "actions": [{"send": "to-bank", "payload": "0g"}]})",
         "something other than a hex digit at 1"},
        {nullptr, R"({"id": 1, "actions": [{"send": "to-bank", "payload": 12}]})",
         "\"payload\" is not a string"},
        {nullptr, R"({"id": 1, "actions": [{"send": "to-bank", "payload": "00", "of": 1}]})",
         "both \"payload\" and \"of\""},
        {nullptr, R"({"id": 1, "actions": [{"send": "to-bank", "of": 2}]})",
         "\"of\" is not an id from 1 to 1"},
        {nullptr, R"({"id": 1, "actions": [{"send": "to-bank", "of": 0}]})",
         "\"of\" is not an id from 1 to 1"},
        {nullptr, R"({"id": 1, "actions": [{"send": "to-bank", "after": -1}]})",
         "\"after\" is not between 0 and 120 seconds"},
        {nullptr, R"({"id": 1, "actions": [{"send": "to-bank", "after": 120.5}]})",
         "\"after\" is not between 0 and 120 seconds"},
        {nullptr, R"({"id": 1, "actions": [{"send": "to-bank", "after": 1e999}]})", "not"},
        {nullptr, R"({"id": 1, "actions": [{"send": "to-bank", "after": "1"}]})",
         "\"after\" is not a number of seconds"},
        {nullptr, R"({"id": 1, "actions": [{"wake": ""}]})", "a tag is 1 to 64 bytes"},
        {nullptr, R"({"id": 1, "actions": [{"wake": "a\"b"}]})", "a tag is 1 to 64 bytes"},
        {nullptr, R"({"id": 1, "actions": [{"wake": "a\u0000b"}]})", "a tag is 1 to 64 bytes"},
        {nullptr, R"({"id": 1, "actions": [{"wake": "tab\there"}]})", "a tag is 1 to 64 bytes"},
        {nullptr, R"({"id": 1, "actions": [{"wake": 5}]})", "a tag is 1 to 64 bytes"},
        // Out of turn.
        {nullptr, R"({"id": 2, "actions": []})", "id 2 out of turn: expected id 1"},
        {nullptr, R"({"wake": "w", "actions": []})", "a wake-up's answer, out of turn"},
        {nullptr, HELLO, "a greeting's answer, out of turn: expected id 1"},
        // The greeting's answer.
        {R"({"hello": "attacker"})", "", "the greeting's answer has no \"version\""},
        {R"({"hello": "attacker", "version": 2})", "", "speaks version 2, not 1"},
        {R"({"hello": "attacker", "version": "1"})", "", "has no \"version\""},
        {R"({"hello": "atm-adversary", "version": 1})", "", "expected the greeting's answer"},
        {R"({"id": 1, "actions": []})", "", "expected the greeting's answer"},
        {R"({"hello": "attacker", "version": 1, "actions": [{"send": "to-bank"}]})", "",
         "action 1: a send in the greeting needs \"payload\" or \"of\""},
        {R"({"hello": "attacker", "version": 1, "actions": [{"send": "to-bank", "of": 1}]})", "",
         "\"of\" names a datagram before any came"},
        {R"({"hello": "attacker", "version": 1, "seed": 1})", "", "has no key \"seed\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.greeting != nullptr ? std::string(c.greeting) : c.answer);
        // A case with a greeting scripts only that line, so the start itself must fail. The others
        // script HELLO and then the bad line as the answer to datagram 1.
        Scripted s(c.greeting != nullptr ? std::vector<std::string>{c.greeting}
                                         : std::vector<std::string>{HELLO, c.answer});
        Answer first;
        char error[1200] = {};
        AttackerPtr a(
            attacker_start(s.command.c_str(), 1, PATIENT_US, &first.a, error, sizeof error));
        if (c.greeting != nullptr) {
            EXPECT_EQ(a, nullptr);
            EXPECT_EQ(first.a.count, 0U);
            EXPECT_NE(strstr(error, "line 1 of its output: "), nullptr) << error;
        } else {
            ASSERT_NE(a, nullptr) << error;
            Answer out;
            EXPECT_FALSE(ask_one(a.get(), &out, error, sizeof error));
            EXPECT_EQ(out.a.count, 0U);
            EXPECT_NE(strstr(error, "line 2 of its output: "), nullptr) << error;
        }
        // Every failure line begins with the fixed 10-byte prefix tested here, whose last byte is
        // the quote that opens the command.
        EXPECT_EQ(strncmp(error, "attacker \"", 10), 0) << error;
        EXPECT_NE(strstr(error, c.wrong), nullptr) << error;
        // Each failure is one line, whatever bytes the bad answer held.
        EXPECT_EQ(strchr(error, '\n'), nullptr) << error;
    }
}

TEST(Attacker, TheFailureLineNamesCommandAndQuotesTheLine)
{
    // A long answer with a control byte: the line quotes it escaped and cut.
    const std::string junk = "\x01" + std::string(200, 'x');
    TempDir dir;
    const std::string answer = dir.file("answer", std::string(HELLO) + "\n" + junk + "\n");
    // The shell answers the greeting with the file's first line and datagram 1 with its last, then
    // drains its input.
    const std::string command =
        "read l; head -n 1 " + answer + "; read l; tail -n 1 " + answer + "; cat >/dev/null";
    Answer first;
    char error[1200] = {};
    AttackerPtr a(attacker_start(command.c_str(), 1, PATIENT_US, &first.a, error, sizeof error));
    ASSERT_NE(a, nullptr) << error;
    Answer out;
    ASSERT_FALSE(ask_one(a.get(), &out, error, sizeof error));
    // The command is quoted cut to its first 60 bytes, and the bad line to 80 (the escaped 0x01
    // and 79 x's), each followed by an ellipsis.
    std::string cut = command.substr(0, 60);
    const std::string expected = "attacker \"" + cut + "\"..., line 2 of its output: \"\\x01" +
                                 std::string(79, 'x') + "\"...: not JSON: invalid string sequence";
    // json-c's own words for what is wrong may differ between versions.
    const std::string got = error;
    // ": not JSON" is 10 characters, so the comparison ends just after it and leaves out json-c's
    // own description.
    EXPECT_EQ(got.substr(0, expected.find(": not JSON") + 10),
              expected.substr(0, expected.find(": not JSON") + 10));

    // After a failure it is asked nothing more, and says so again.
    Answer again;
    char second[1200] = {};
    const unsigned char b[] = {1};
    // Once it has failed, later calls ask nothing and copy the same failure line into the new
    // buffer, the check included.
    EXPECT_FALSE(
        attacker_datagram(a.get(), 2, TO_ATM, 1, 0, b, 1, &again.a, second, sizeof second));
    EXPECT_STREQ(second, error);
    EXPECT_FALSE(attacker_check(a.get(), second, sizeof second));
    EXPECT_STREQ(second, error);
}

// COMMANDs that do not answer, answer out of turn, or go.
TEST(Attacker, SilenceAndExitsStopIt)
{
    struct Case {
        const char* command;
        const char* expected;  // the whole line, or (with `part`) part of it
        int64_t timeout_us;    // short where no answer will come
        bool greets;           // answers the greeting
        bool part;
    };
    // Long enough for a shell to answer the greeting on a busy machine.
    const int64_t answers_greeting_us = 2000000;
    const std::string hello = std::string("echo '") + HELLO + "'";
    // Reads the greeting question and answers it with HELLO; each command below then goes on from
    // there.
    const std::string after_hello = "read l; " + hello + "; ";
    // Reads on without answering, so datagram 1 waits out answers_greeting_us: 2000000 µs prints
    // as within 2.000 s.
    const std::string c_timeout = after_hello + "cat >/dev/null";
    const std::string c_exit = after_hello + "exit 3";
    // Kills its own shell with signal 9 once datagram 1's question is read.
    const std::string c_killed = after_hello + "read l; kill -9 $$";
    // Closes its standard output while it keeps reading.
    const std::string c_closed = after_hello + "exec >&-; cat >/dev/null";
    // Prints part of a line with no newline and exits with status 0.
    const std::string c_partial = after_hello + "read l; printf '{\"id\": 1'";
    // A shell exits with status 127 when the command is not found, so that case matches only part
    // of the line. The first two cases never answer the greeting, so the start fails and the whole
    // line is compared.
    const Case cases[] = {
        {"cat >/dev/null",
         "attacker \"cat >/dev/null\", line 1 of its output: no answer about the greeting "
         "within 0.200 s",
         SHORT_US, false, false},
        {"exit 4",
         "attacker \"exit 4\", line 1 of its output: exited with status 4 before the stop "
         "(asked about the greeting)",
         PATIENT_US, false, false},
        {"exec /nonexistent/attacker", "exited with status 127 before the stop", PATIENT_US, false,
         true},
        {c_timeout.c_str(), "line 2 of its output: no answer about datagram 1 within 2.000 s",
         answers_greeting_us, true, true},
        {c_exit.c_str(), "line 2 of its output: exited with status 3 before the stop", PATIENT_US,
         true, true},
        {c_killed.c_str(), "was killed by signal 9", PATIENT_US, true, true},
        {c_closed.c_str(), "line 2 of its output: closed its output before the stop", PATIENT_US,
         true, true},
        {c_partial.c_str(),
         "line 2 of its output: \"{\\\"id\\\": 1\": exited with status 0 before the stop, in the "
         "middle of this line",
         PATIENT_US, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Answer first;
        char error[1200] = {};
        // The timeout comes from the case: short where silence is the point, patient where an exit
        // is to be seen.
        AttackerPtr a(attacker_start(c.command, 1, c.timeout_us, &first.a, error, sizeof error));
        if (c.greets) {
            ASSERT_NE(a, nullptr) << error;
            Answer out;
            EXPECT_FALSE(ask_one(a.get(), &out, error, sizeof error));
        } else {
            EXPECT_EQ(a, nullptr);
        }
        if (c.part)
            EXPECT_NE(strstr(error, c.expected), nullptr) << error;
        else
            EXPECT_STREQ(error, c.expected);
    }
}

// Between questions, its output descriptor tells of a line out of turn or
// an exit, and attacker_check says which.
TEST(Attacker, CheckSeesWhatComesBetweenQuestions)
{
    struct Case {
        std::string command;
        const char* expected;
    };
    // Reads the greeting question and answers it; each case then acts before any datagram is
    // asked.
    const std::string hello = std::string("read l; echo '") + HELLO + "'; ";
    const Case cases[] = {
        {hello + "echo '{\"id\": 1, \"actions\": []}'; cat >/dev/null",
         "line 2 of its output: \"{\\\"id\\\": 1, \\\"actions\\\": []}\": written out of turn"},
        {hello + "exit 5", "line 2 of its output: exited with status 5 before the stop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Answer first;
        char error[1200] = {};
        AttackerPtr a(
            attacker_start(c.command.c_str(), 1, PATIENT_US, &first.a, error, sizeof error));
        // A line out of turn may come with the answer before it, and is
        // out of turn as soon as it is seen.
        if (a != nullptr) {
            // poll waits up to PATIENT_US / 1000 = 10000 ms for the output to become readable,
            // through the unasked line or its end, so the check has something to see.
            pollfd p{attacker_fd(a.get()), POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, static_cast<int>(PATIENT_US / 1000)), 1);
            EXPECT_FALSE(attacker_check(a.get(), error, sizeof error));
        }
        EXPECT_NE(strstr(error, c.expected), nullptr) << error;
    }

    // Quiet between questions: nothing to say, and it still answers.
    Scripted s({HELLO, R"({"id": 1, "actions": []})"});
    Answer first;
    char error[1200] = {};
    AttackerPtr a(attacker_start(s.command.c_str(), 1, PATIENT_US, &first.a, error, sizeof error));
    ASSERT_NE(a, nullptr) << error;
    EXPECT_TRUE(attacker_check(a.get(), error, sizeof error)) << error;
    Answer out;
    EXPECT_TRUE(ask_one(a.get(), &out, error, sizeof error)) << error;
}

// Two lines for one question: the second is out of turn, however the two
// arrive (together, or the second after the next question).
TEST(Attacker, TwoLinesForOneQuestion)
{
    // After datagram 1's question the shell prints two answers at once; the second, for id 2, was
    // never asked for.
    const std::string command = std::string("read l; echo '") + HELLO +
                                "'; read l; echo '{\"id\": 1, \"actions\": []}'; "
                                "echo '{\"id\": 2, \"actions\": []}'; cat >/dev/null";
    Answer first;
    char error[1200] = {};
    AttackerPtr a(attacker_start(command.c_str(), 1, PATIENT_US, &first.a, error, sizeof error));
    ASSERT_NE(a, nullptr) << error;
    // Seen with the first answer, or once it has come, at the next question.
    Answer one;
    // When ask_one fails, the extra line came with the first and error already holds the failure.
    // When it succeeds, poll waits for the extra line and the next datagram must fail on it.
    if (ask_one(a.get(), &one, error, sizeof error)) {
        pollfd p{attacker_fd(a.get()), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, static_cast<int>(PATIENT_US / 1000)), 1);
        Answer two;
        const unsigned char b[] = {1};
        EXPECT_FALSE(
            attacker_datagram(a.get(), 2, TO_ATM, 1, 0, b, 1, &two.a, error, sizeof error));
    }
    EXPECT_NE(strstr(error, "line 3 of its output: \"{\\\"id\\\": 2, \\\"actions\\\": []}\": "
                            "written out of turn"),
              nullptr)
        << error;
}

// A datagram larger than the pipe holds, written to a COMMAND that has
// exited: the adversary gets a failure line, not SIGPIPE's death.
TEST(Attacker, ExitedCommandIsNoSigpipe)
{
    // Answers the greeting and exits without reading another line.
    const std::string command = std::string("read l; echo '") + HELLO + "'";
    Answer first;
    char error[1200] = {};
    AttackerPtr a(attacker_start(command.c_str(), 1, PATIENT_US, &first.a, error, sizeof error));
    ASSERT_NE(a, nullptr) << error;
    // Its output ends: it has gone (or is going) before the question.
    pollfd p{attacker_fd(a.get()), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, static_cast<int>(PATIENT_US / 1000)), 1);
    // 65507 bytes become 131014 hex digits in the question, more than a Linux pipe's default
    // 65536-byte buffer, so the whole write cannot land in the pipe.
    const std::vector<unsigned char> big(ATTACKER_MAX_PAYLOAD, 0xab);
    Answer out;
    EXPECT_FALSE(attacker_datagram(a.get(), 1, TO_BANK, 1, 0, big.data(), big.size(), &out.a, error,
                                   sizeof error));
    // The test process survives the write, and the failure names the exit.
    EXPECT_NE(strstr(error, "exited with status 0 before the stop"), nullptr) << error;
}

// The largest payload goes out and comes back whole; one byte more is refused.
TEST(Attacker, LargestPayloads)
{
    TempDir dir;
    // The script echoes each payload back and appends id - 1 zero bytes. Datagram 1 returns its
    // 65507 bytes whole; datagram 2 returns 65508, one too many.
    const std::string script = dir.file("echo.py", R"(import json, sys
sys.stdin.readline()
print(json.dumps({"hello": "attacker", "version": 1}), flush=True)
for line in sys.stdin:
    q = json.loads(line)
    extra = "00" * (q["id"] - 1)
    print(json.dumps({"id": q["id"], "actions": [{"send": "to-atm", "payload": q["payload"] + extra}]}),
          flush=True)
)");
    const std::string command = std::string(PYTHON3_PATH) + " " + script;
    Answer first;
    char error[1200] = {};
    AttackerPtr a(attacker_start(command.c_str(), 1, PATIENT_US, &first.a, error, sizeof error));
    ASSERT_NE(a, nullptr) << error;
    std::vector<unsigned char> big(ATTACKER_MAX_PAYLOAD);
    // i * 7 cut to a byte varies the bytes, so a shifted or lost byte fails the memcmp.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<unsigned char>(i * 7);
    Answer out;
    ASSERT_TRUE(attacker_datagram(a.get(), 1, TO_BANK, 1, 0, big.data(), big.size(), &out.a, error,
                                  sizeof error))
        << error;
    ASSERT_EQ(out.a.count, 1U);
    ASSERT_EQ(out.a.action[0].len, big.size());
    EXPECT_EQ(memcmp(out.a.action[0].payload, big.data(), big.size()), 0);
    Answer longer;
    EXPECT_FALSE(attacker_datagram(a.get(), 2, TO_BANK, 2, 0, big.data(), big.size(), &longer.a,
                                   error, sizeof error));
    EXPECT_NE(strstr(error, "\"payload\" is longer than 65507 bytes"), nullptr) << error;
}

TEST(Attacker, LinesLongerThanTheBoundAreRefused)
{
    TempDir dir;
    // Writes 2^20 + 10 = 1048586 x's and a newline as the greeting's answer, 10 bytes past the
    // 1048576-byte bound, then reads until its input ends.
    const std::string script = dir.file("long.py", R"(import sys
sys.stdin.readline()
sys.stdout.write("x" * ((1 << 20) + 10) + "\n")
sys.stdout.flush()
sys.stdin.read()
)");
    const std::string command = std::string(PYTHON3_PATH) + " " + script;
    Answer first;
    char error[1200] = {};
    AttackerPtr a(attacker_start(command.c_str(), 1, PATIENT_US, &first.a, error, sizeof error));
    // The overlong line fails the start, and the failure line still quotes the line's beginning.
    EXPECT_EQ(a, nullptr);
    EXPECT_NE(strstr(error, "line 1 of its output: \"xxxx"), nullptr) << error;
    EXPECT_NE(strstr(error, "a line longer than 1048576 bytes"), nullptr) << error;
}

// Saves standard error in a file while it lives.
struct StderrToFile {
    int saved = -1;
    explicit StderrToFile(const std::string& path)
    {
        // Flushes stdio first, so output buffered for the old stderr is not written into the file.
        fflush(stderr);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // saved keeps the real stderr for the destructor. If open failed, saved stays -1 and
            // stderr is left alone.
            saved = dup(STDERR_FILENO);
            dup2(fd, STDERR_FILENO);
            close(fd);
        }
    }
    StderrToFile(const StderrToFile&) = delete;
    StderrToFile& operator=(const StderrToFile&) = delete;
    ~StderrToFile()
    {
        if (saved >= 0) {
            // Puts the real stderr back and drops the copy.
            dup2(saved, STDERR_FILENO);
            close(saved);
        }
    }
};

TEST(Attacker, StandardErrorPassesThrough)
{
    TempDir dir;
    const std::string err = dir.path + "/stderr";
    // The COMMAND writes to its standard error before the greeting, and again before exiting with
    // status 1 at datagram 1.
    const std::string command = std::string("echo 'from the attacker' >&2; read l; echo '") +
                                HELLO + "'; read l; echo 'and its last words' >&2; exit 1";
    std::string failure;
    {
        // Locals die in reverse order, so the pointer below goes before redirect and the COMMAND
        // is stopped while stderr still points at the file.
        StderrToFile redirect(err);
        ASSERT_GE(redirect.saved, 0);
        Answer first;
        char error[1200] = {};
        AttackerPtr a(
            attacker_start(command.c_str(), 1, PATIENT_US, &first.a, error, sizeof error));
        Answer out;
        if (a != nullptr && !ask_one(a.get(), &out, error, sizeof error))
            failure = error;
    }
    EXPECT_NE(failure.find("exited with status 1"), std::string::npos) << failure;
    // Exactly the COMMAND's two lines reach the file; nothing else was written to stderr while it
    // was redirected.
    EXPECT_EQ(slurp(err), "from the attacker\nand its last words\n");
}

bool gone(pid_t pid)
{
    // A process killed after its parent may stay a zombie of whoever adopts
    // it: that is gone too.
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    // rfind finds the name's last ')' in case the name holds one. In "1234 (sleep) S ..." it is at
    // 11 and the state letter S at 13.
    const size_t paren = stat.rfind(')');
    // No stat text means no such process; state Z (zombie) or X (dead) counts as gone too.
    return stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() &&
                            (stat[paren + 2] == 'Z' || stat[paren + 2] == 'X'));
}

// A process that was killed (not waited for: it is not ours) takes a moment
// to die; true once it has, false when the bound passed first.
bool gone_within(pid_t pid, int64_t bound_us)
{
    // Checks every 10 ms, so a bound of 10000000 µs allows about 1000 checks before giving up.
    for (int64_t waited = 0; !gone(pid); waited += 10000) {
        if (waited >= bound_us)
            return false;
        // poll with no descriptors only sleeps, here for 10 ms.
        poll(nullptr, 0, 10);
    }
    return true;
}

// What COMMAND starts goes with it at the stop: one that ignores the end of
// its input, and a child of its own that keeps its output open.
TEST(Attacker, NothingOutlivesTheStop)
{
    TempDir dir;
    const std::string pids = dir.path + "/pids";
    // The first shell leaves a background sleep running and writes its own pid and the sleep's.
    // The second ignores SIGTERM and writes only its pid.
    const std::string commands[] = {
        "sleep 300 & echo $$ $! > " + pids + "; read l; echo '" + HELLO + "'; wait",
        "trap '' TERM; echo $$ > " + pids + "; read l; echo '" + HELLO +
            "'; while :; do sleep 1; done",
    };
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        Answer first;
        char error[1200] = {};
        AttackerPtr a(
            attacker_start(command.c_str(), 1, PATIENT_US, &first.a, error, sizeof error));
        ASSERT_NE(a, nullptr) << error;
        std::vector<pid_t> started;
        std::stringstream s(slurp(pids));
        for (long pid = 0; s >> pid;)
            started.push_back(static_cast<pid_t>(pid));
        ASSERT_FALSE(started.empty());
        for (pid_t pid : started)
            EXPECT_FALSE(gone(pid)) << pid;
        // reset stops the COMMAND; the sleep child and the TERM-ignoring shell must both be gone
        // within PATIENT_US.
        a.reset();
        for (pid_t pid : started)
            EXPECT_TRUE(gone_within(pid, PATIENT_US)) << pid;
    }
}

// The shipped Python helper, run by itself: it forwards everything.
TEST(Attacker, PythonHelperForwardsEverything)
{
    const std::string command = std::string(PYTHON3_PATH) + " " + EXAMPLES_DIR + "/attacker.py";
    Answer first;
    char error[1200] = {};
    AttackerPtr a(
        attacker_start(command.c_str(), UINT64_MAX, PATIENT_US, &first.a, error, sizeof error));
    ASSERT_NE(a, nullptr) << error;
    // The helper's answer to the greeting has no actions.
    EXPECT_EQ(first.a.count, 0U);
    const unsigned char b[] = {'o', 'k'};
    // ids 1 to 4 alternate between to-bank and to-atm, with seq (id + 1) / 2 = 1, 1, 2, 2 and a
    // time of id µs.
    for (uint64_t id = 1; id <= 4; id++) {
        const Direction d = id % 2 == 1 ? TO_BANK : TO_ATM;
        Answer out;
        ASSERT_TRUE(attacker_datagram(a.get(), id, d, (id + 1) / 2, static_cast<int64_t>(id), b,
                                      sizeof b, &out.a, error, sizeof error))
            << error;
        // Forwarding shows as a send in the datagram's own direction, with no payload and no
        // delay.
        EXPECT_EQ(describe(out.a), std::string("send ") + direction_name(d) + " after 0");
    }
    // After four answered questions nothing is pending, so the check returns true.
    EXPECT_TRUE(attacker_check(a.get(), error, sizeof error)) << error;
}

}  // namespace
