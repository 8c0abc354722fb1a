// hunt's parts alone: ddmin against predicates, and its command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "adversary/hunt_args.h"
#include "adversary/shrink.h"

namespace {

// ---- ddmin ----------------------------------------------------------------

// A test that fails when the subset holds at least `need` of `items`.
struct Rule {
    // Indices of the items whose presence in a subset is counted.
    std::set<size_t> items;
    // How many of `items` a subset must hold to fail; zero makes every subset fail, the empty one
    // included.
    size_t need;
};

// Counts how many rule items the subset holds, for example Rule{{1, 4, 6, 8}, 3} against {1, 4, 8}
// finds 3 and fails, against {1, 4} finds 2 and passes.
bool rule_fails(const Rule& rule, const std::set<size_t>& subset)
{
    size_t found = 0;
    for (size_t item : rule.items)
        found += subset.count(item);
    return found >= rule.need;
}

// Context handed to shrink_ddmin through its void pointer; `seen`, `subsets` and `failed` grow
// together, one entry per call, so index i describes the same call in all three.
struct Probe {
    Rule rule;
    std::vector<ShrinkTest> seen;  // every call, as made
    // The kept indices of each call, taken from its flags.
    std::vector<std::set<size_t>> subsets;
    // What probe_fails answered for each call.
    std::vector<bool> failed;
    // Subsets whose first test fails whatever the rule says, by chance.
    std::set<std::set<size_t>> fail_once;
};

// Turns shrink_ddmin's keep flags into the set of indices that are true; n of 0 gives the empty
// set.
std::set<size_t> subset_of(const bool* keep, size_t n)
{
    std::set<size_t> s;
    for (size_t i = 0; i < n; i++)
        if (keep[i])
            s.insert(i);
    return s;
}

// The predicate given to shrink_ddmin: true means the subset still fails. Besides the rule's
// answer it checks that each call's kept count matches its flags and that steps count calls from
// 1.
bool probe_fails(const ShrinkTest* t, void* ctx)
{
    auto* p = static_cast<Probe*>(ctx);
    p->seen.push_back(*t);
    p->subsets.push_back(subset_of(t->keep, t->n));
    EXPECT_EQ(t->kept, p->subsets.back().size());
    // `seen` already holds this call, so its size is this call's 1-based number.
    EXPECT_EQ(t->step, p->seen.size());
    // erase reports a removal only once, so a subset listed in fail_once fails by chance on its
    // first test alone; a repeat of it falls back to the rule.
    const bool chance = p->fail_once.erase(p->subsets.back()) > 0;
    p->failed.push_back(chance || rule_fails(p->rule, p->subsets.back()));
    return p->failed.back();
}

// Fails only when every item is present; an empty set gives need 0, a rule that always fails.
Rule needs_all(const std::set<size_t>& items)
{
    return Rule{items, items.size()};
}

struct Shrunk {
    std::set<size_t> kept;
    ShrinkResult result;
};

// Runs ddmin over n items with probe_fails and returns what was kept. The tests pass {1, 0} to
// have failures repeated and {0, 6} to stop after six tests.
Shrunk shrink(size_t n, Probe* probe, ShrinkLimits limits = {0, 0})
{
    // Chars, because std::vector<bool> has no data(); one extra element keeps the buffer non-empty
    // when n is 0.
    std::vector<char> keep(n + 1, 0);
    Shrunk out{};
    EXPECT_TRUE(shrink_ddmin(n, probe_fails, probe, limits, reinterpret_cast<bool*>(keep.data()),
                             &out.result));
    // Reads back the flags shrink_ddmin left, which are the subset it settled on.
    out.kept = subset_of(reinterpret_cast<const bool*>(keep.data()), n);
    // The result's counts must agree with the flags and with the calls the probe saw.
    EXPECT_EQ(out.result.kept, out.kept.size());
    EXPECT_EQ(out.result.tests, probe->seen.size());
    return out;
}

// A set from which no single item can go with the rule still failing.
void expect_one_minimal(const Rule& rule, const std::set<size_t>& kept)
{
    // Checks one-minimality only: the set fails, and removing any single item makes it pass. A
    // smaller failing set made of other items is not ruled out here.
    EXPECT_TRUE(rule_fails(rule, kept));
    for (size_t item : kept) {
        std::set<size_t> less = kept;
        less.erase(item);
        EXPECT_FALSE(rule_fails(rule, less)) << "item " << item << " can go too";
    }
}

TEST(Shrink, FindsASmallestFailingSubset)
{
    struct Case {
        const char* name;
        size_t n;
        Rule rule;
        // A set of sets, so a rule with several minimal answers is checked against all of them.
        std::set<std::set<size_t>> answers;  // any of these is right
    };
    const Case cases[] = {
        {"one item of sixteen", 16, needs_all({5}), {{5}}},
        {"the first and the last", 20, needs_all({0, 19}), {{0, 19}}},
        {"three apart", 33, needs_all({3, 17, 30}), {{3, 17, 30}}},
        {"all of them", 6, needs_all({0, 1, 2, 3, 4, 5}), {{0, 1, 2, 3, 4, 5}}},
        {"one item of one", 1, needs_all({0}), {{0}}},
        {"either of two", 12, Rule{{2, 9}, 1}, {{2}, {9}}},
        {"any three of four",
         10,
         Rule{{1, 4, 6, 8}, 3},
         {{1, 4, 6}, {1, 4, 8}, {1, 6, 8}, {4, 6, 8}}},
        {"fails with nothing", 7, Rule{{}, 0}, {{}}},
        {"nothing to shrink", 0, Rule{{}, 0}, {{}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Empty fail_once: every answer comes from the rule.
        Probe probe{c.rule, {}, {}, {}, {}};
        const Shrunk got = shrink(c.n, &probe);
        // Each rule in the table fails on the whole set, and no limit is given, so neither flag
        // should be set.
        EXPECT_FALSE(got.result.all_passed);
        EXPECT_FALSE(got.result.stopped);
        // count is 1 only when the kept set equals one of the answers exactly.
        EXPECT_EQ(c.answers.count(got.kept), 1U) << got.kept.size() << " items kept";
        expect_one_minimal(c.rule, got.kept);
        // The whole set first, then (when there is something to remove) the empty one.
        ASSERT_GE(probe.subsets.size(), 1U);
        EXPECT_EQ(probe.subsets[0].size(), c.n);
        // With n of 0 the whole set is the empty set, so there is no second call to check.
        if (c.n > 0) {
            ASSERT_GE(probe.subsets.size(), 2U);
            EXPECT_TRUE(probe.subsets[1].empty());
        }
    }
}

// One cause among many is found by halving, not by trying each item.
TEST(Shrink, HalvesTowardsOneCause)
{
    // The cause sits at n / 3, item 21 of 64 and item 333 of 1000.
    for (size_t n : {64U, 1000U}) {
        Probe probe{needs_all({n / 3}), {}, {}, {}, {}};
        const Shrunk got = shrink(n, &probe);
        EXPECT_EQ(got.kept, std::set<size_t>{n / 3});
        // The bound is 2 + 4·ceil(log2 n): 26 tests for n = 64 and 42 for n = 1000, far below one
        // test per item.
        EXPECT_LE(got.result.tests, 2 + 4 * static_cast<size_t>(std::ceil(std::log2(n))))
            << "n = " << n;
    }
}

TEST(Shrink, SaysWhenTheWholeSetPasses)
{
    // Need 1 out of no items can never be met, so even the whole set passes and ddmin stops after
    // that one test, leaving every item kept.
    Probe probe{Rule{{}, 1}, {}, {}, {}, {}};
    const Shrunk got = shrink(5, &probe);
    EXPECT_TRUE(got.result.all_passed);
    EXPECT_EQ(got.result.tests, 1U);
    EXPECT_EQ(got.kept.size(), 5U);
}

// Random causes (all of a few items) among random numbers of items: the
// cause is exactly what is left.
TEST(Shrink, RandomCausesAreFoundExactly)
{
    // Fixed seeds 1..300, so any failure reproduces from the seed printed.
    for (unsigned seed = 1; seed <= 300; seed++) {
        std::mt19937 gen(seed);
        const size_t n = 1 + gen() % 60;
        std::set<size_t> cause;
        // The cause has 1 to min(n, 4) distinct items, so the loop below can always fill it from
        // 0..n-1.
        const size_t size = 1 + gen() % std::min<size_t>(n, 4);
        while (cause.size() < size)
            cause.insert(gen() % n);
        Probe probe{needs_all(cause), {}, {}, {}, {}};
        const Shrunk got = shrink(n, &probe);
        // ASSERT ends the test at the first wrong seed rather than reporting all 300.
        ASSERT_EQ(got.kept, cause) << "seed " << seed << ", n " << n;
    }
}

// A test of real programs may fail once by chance: with a repeat, a chance
// failure does not make ddmin keep a removal.
TEST(Shrink, RepeatsKeepAChanceFailureOut)
{
    // The empty set failing by chance, unconfirmed, would leave nothing.
    Probe lucky{needs_all({5}), {}, {}, {}, {{}}};
    // The empty set is the second subset tried; its chance failure, taken at face value, lets
    // ddmin drop everything.
    const Shrunk without = shrink(16, &lucky);
    EXPECT_TRUE(without.kept.empty()) << "the chance failure was not what the test expected";

    Probe probe{needs_all({5}), {}, {}, {}, {{}}};
    // With repeats on, the empty set's failure is tested again, the repeat consults the rule and
    // passes, so the removal is not kept and item 5 survives.
    const Shrunk got = shrink(16, &probe, ShrinkLimits{1, 0});
    EXPECT_EQ(got.kept, std::set<size_t>{5});
    // Every failure is seen twice in a row, the second marked as a repeat
    // that confirms it; no pass is repeated.
    for (size_t i = 0; i < probe.seen.size(); i++) {
        const bool failed = probe.failed[i];
        // A repeat must test the very subset of the call before it and be marked as confirming.
        if (probe.seen[i].repeated) {
            ASSERT_GT(i, 0U);
            EXPECT_EQ(probe.subsets[i], probe.subsets[i - 1]);
            EXPECT_TRUE(probe.seen[i].confirms);
        } else {
            EXPECT_FALSE(probe.seen[i].confirms);
            // An unrepeated failure must be followed at once by its repeat.
            if (failed) {
                EXPECT_TRUE(i + 1 < probe.seen.size() && probe.seen[i + 1].repeated)
                    << "call " << i + 1 << " failed without a repeat";
            }
        }
    }
}

TEST(Shrink, StopsAtTheBoundWithAFailingSet)
{
    Probe probe{needs_all({2, 40, 77}), {}, {}, {}, {}};
    // A bound of six tests stops ddmin long before three items are isolated among 100.
    const Shrunk got = shrink(100, &probe, ShrinkLimits{0, 6});
    EXPECT_TRUE(got.result.stopped);
    EXPECT_EQ(got.result.tests, 6U);
    // Even when stopped, the kept set still fails the rule.
    EXPECT_TRUE(rule_fails(probe.rule, got.kept));
}

// ---- the command line -------------------------------------------------------

struct Parsed {
    int status;
    // Its strings point into `words` and `argv`, so a Parsed must not outlive or be copied away
    // from them.
    HuntArgs args;
    std::string error;
    std::vector<std::string> words;  // owns what args points into
    // Pointers into `words`, ending with nullptr in the manner of main's argv.
    std::vector<char*> argv;
};

// Prepends "hunt" as argv[0] and calls hunt_parse; all words are pushed before any pointer is
// taken, so no reallocation moves them.
void parse(const std::vector<std::string>& words, Parsed* p)
{
    p->words.assign(1, std::string("hunt"));
    for (const std::string& w : words)
        p->words.push_back(w);
    for (std::string& w : p->words)
        p->argv.push_back(w.data());
    p->argv.push_back(nullptr);
    // Starts empty so `error` stays empty if the parser writes nothing.
    char error[2048] = "";
    p->status = hunt_parse(static_cast<int>(p->words.size()), p->argv.data(), &p->args, error,
                           sizeof error);
    p->error = error;
}

// Every usage error returns status 2 and one line holding the word at fault, quoted with the
// option it followed.
TEST(HuntArgs, UsageErrorsNameTheWrongWord)
{
    struct Case {
        std::vector<std::string> words;
        const char* says;
    };
    const Case cases[] = {
        {{}, "expected -- and the command"},
        {{"loss", "10%"}, "expected -- and the command"},
        {{"--"}, "expected a command after --"},
        {{"--runs", "0", "--", "true"}, "\"0\" after \"--runs\""},
        {{"--runs", "ten", "--", "true"}, "\"ten\" after \"--runs\""},
        {{"--runs", "1000001", "--", "true"}, "\"1000001\" after \"--runs\""},
        {{"--seed", "-1", "--", "true"}, "\"-1\" after \"--seed\""},
        {{"--timeout", "0s", "--", "true"}, "\"0s\" after \"--timeout\""},
        {{"--timeout", "10", "--", "true"}, "\"10\" after \"--timeout\""},
        {{"--timeout", "2d", "--", "true"}, "\"2d\" after \"--timeout\""},
        {{"--out", "--", "true"}, "\"--out\" needs a value"},
        {{"--script"}, "\"--script\" needs a value"},
        {{"--log", "x", "--", "true"}, "\"--log\": expected --runs"},
        {{"--record", "x", "--", "true"}, "\"--record\": expected --runs"},
        {{"loss", "10%", "--runs", "5", "--", "true"}, "hunt's options come first"},
        {{"loss", "110%", "--", "true"}, "110%"},
        {{"lose", "10%", "--", "true"}, "lose"},
        {{"to-bank", "delay", "--", "true"}, "delay"},
        {{"--jobs", "0", "--", "true"}, "\"0\" after \"--jobs\""},
        {{"--jobs", "257", "--", "true"}, "\"257\" after \"--jobs\""},
        {{"--for", "10", "--", "true"}, "\"10\" after \"--for\""},
        {{"--for", "8d", "--", "true"}, "\"8d\" after \"--for\""},
        {{"--for", "169h", "--", "true"}, "\"169h\" after \"--for\""},
        {{"--junit", "--", "true"}, "\"--junit\" needs a value"},
        {{"--keep", "--", "true"}, "\"--keep\" needs a value"},
        {{"--inject-from"}, "\"--inject-from\" needs a value"},
    };
    for (const Case& c : cases) {
        Parsed p{};
        parse(c.words, &p);
        std::string line;
        for (const std::string& w : c.words)
            line += w + " ";
        EXPECT_EQ(p.status, 2) << line;
        EXPECT_NE(p.error.find(c.says), std::string::npos) << line << "-> " << p.error;
        EXPECT_EQ(p.error.find('\n'), std::string::npos) << "one line: " << p.error;
    }
}

TEST(HuntArgs, DefaultsAndValues)
{
    Parsed p{};
    parse({"--", "python3", "session.py", "--careful"}, &p);
    ASSERT_EQ(p.status, 0) << p.error;
    // Defaults: 100 runs, and a timeout of 60 s held as 60000000 µs.
    EXPECT_EQ(p.args.runs, 100U);
    EXPECT_FALSE(p.args.seed_given);
    EXPECT_EQ(p.args.timeout_us, 60000000);
    EXPECT_EQ(p.args.out_dir, nullptr);
    EXPECT_EQ(p.args.impairment_count, 0);
    ASSERT_NE(p.args.command, nullptr);
    EXPECT_STREQ(p.args.command[0], "python3");
    EXPECT_STREQ(p.args.command[2], "--careful");
    // The command list ends with a null pointer.
    EXPECT_EQ(p.args.command[3], nullptr);

    Parsed q{};
    // The seed is the largest uint64_t, and the five words between the options and -- are kept in
    // order as impairments.
    parse({"--runs", "7", "--seed", "18446744073709551615", "--timeout", "1.5s", "--out", "d",
           "loss", "10%", "to-atm", "replay", "1%", "--", "./session", "--", "x"},
          &q);
    ASSERT_EQ(q.status, 0) << q.error;
    EXPECT_EQ(q.args.runs, 7U);
    EXPECT_EQ(q.args.seed, UINT64_MAX);
    EXPECT_TRUE(q.args.seed_given);
    // 1.5 s is 1500000 µs.
    EXPECT_EQ(q.args.timeout_us, 1500000);
    EXPECT_STREQ(q.args.out_dir, "d");
    ASSERT_EQ(q.args.impairment_count, 5);
    EXPECT_STREQ(q.args.impairments[0], "loss");
    EXPECT_STREQ(q.args.impairments[4], "1%");
    // Only the first -- ends hunt's words; the command may have its own.
    EXPECT_STREQ(q.args.command[0], "./session");
    EXPECT_STREQ(q.args.command[1], "--");

    Parsed s{};
    parse({"--script", "f.txt", "--timeout", "250ms", "--", "true"}, &s);
    ASSERT_EQ(s.status, 0) << s.error;
    // A script lowers the default runs from 100 to 1.
    EXPECT_EQ(s.args.runs, 1U) << "a script is run once unless told";
    EXPECT_STREQ(s.args.script, "f.txt");
    EXPECT_EQ(s.args.timeout_us, 250000);

    // A budget lifts the default cap on runs; the options given keep their
    // text, to be given back as they were.
    Parsed b{};
    parse({"--for", "10m", "--jobs", "3", "--junit", "r.xml", "--timeout", "1234.5678s", "--",
           "true"},
          &b);
    ASSERT_EQ(b.status, 0) << b.error;
    // 10 minutes is 600 s, that is 600000000 µs; with no --runs given the run count becomes
    // 1000000.
    EXPECT_EQ(b.args.for_us, 600000000);
    EXPECT_STREQ(b.args.for_time_text, "10m");
    EXPECT_EQ(b.args.runs, 1000000U);
    EXPECT_FALSE(b.args.runs_given);
    EXPECT_EQ(b.args.jobs, 3U);
    EXPECT_STREQ(b.args.junit, "r.xml");
    EXPECT_STREQ(b.args.timeout_text, "1234.5678s");
    // 1234.5678 s converts exactly to 1234567800 µs.
    EXPECT_EQ(b.args.timeout_us, 1234567800);
    // q gave no --jobs, so it holds 0.
    EXPECT_EQ(q.args.jobs, 0U) << "the default, chosen when the runs start";

    // Kept fates go to every run beside the seed's: the runs stay many.
    Parsed k{};
    parse({"--keep", "attack.txt", "loss", "5%", "--", "true"}, &k);
    ASSERT_EQ(k.status, 0) << k.error;
    EXPECT_STREQ(k.args.keep, "attack.txt");
    EXPECT_EQ(k.args.script, nullptr);
    // --keep, unlike --script, leaves runs at the default 100.
    EXPECT_EQ(k.args.runs, 100U);

    Parsed h{};
    parse({"--help"}, &h);
    // --help returns 1 and puts the usage text in the error buffer.
    EXPECT_EQ(h.status, 1);
    EXPECT_NE(h.error.find("usage: adversary hunt"), std::string::npos);
}

TEST(HuntArgs, TimesAndTheDefaultJobs)
{
    struct Case {
        const char* text;
        double max_s;
        // Microseconds, or -1 when the text is refused.
        int64_t us;  // -1: refused
    };
    const Case cases[] = {
        {"500ms", 60, 500000},
        {"1.5s", 60, 1500000},
        {"2m", 1000, 120000000},
        {"1h", 86400, 3600000000},
        {"0.0000004s", 60, -1},
        {"60s", 60, 60000000},
        {"61s", 60, -1},
        {"1d", 1e9, -1},
        {"s", 60, -1},
        {"-1s", 60, -1},
        {"1e3s", 1e9, -1},
        {"", 60, -1},
        {"1234.5678s", 86400, 1234567800},
    };
    // The bound max_s is inclusive: 60s passes at max 60 and 61s is refused. Whole numbers with
    // ms, s, m or h are accepted; a bare number, a minus sign, an exponent, a missing number or
    // "d" are refused.
    for (const Case& c : cases)
        EXPECT_EQ(hunt_parse_time(c.text, c.max_s), c.us) << c.text;
    // Four per processor, within bounds, whatever the machine says.
    EXPECT_EQ(hunt_default_jobs(2), 8U);
    // Worked cases: 2 processors give 8 jobs, 1 or a count of -1 gives the floor of 4, and 64
    // would give 256, capped to 32.
    EXPECT_EQ(hunt_default_jobs(1), 4U);
    EXPECT_EQ(hunt_default_jobs(-1), 4U);
    EXPECT_EQ(hunt_default_jobs(64), 32U);
}

TEST(HuntArgs, RunSeedsDifferAndRepeat)
{
    std::set<uint64_t> seen;
    for (unsigned run = 1; run <= 10000; run++) {
        // The same base and run must give the same seed, so a run can be replayed from its seed.
        EXPECT_EQ(hunt_run_seed(42, run), hunt_run_seed(42, run));
        seen.insert(hunt_run_seed(42, run));
    }
    // All 10000 runs of base 42 get distinct seeds, and the base seed changes them too.
    EXPECT_EQ(seen.size(), 10000U);
    EXPECT_NE(hunt_run_seed(1, 1), hunt_run_seed(2, 1));
}

}  // namespace
