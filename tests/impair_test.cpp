// The adversary's command line and the fates it draws, without sockets.
#include "adversary/impair.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "adversary/command_line.h"

namespace {

// The configuration points into `words`, which must outlive it.
int parse(std::vector<std::string>& words, AdversaryConfig* cfg, std::string* error)
{
    std::vector<char*> argv;
    argv.reserve(words.size());
    for (std::string& w : words)
        argv.push_back(w.data());
    char text[1024] = {};
    const int status =
        adversary_parse(static_cast<int>(argv.size()), argv.data(), cfg, text, sizeof text);
    *error = text;
    return status;
}

TEST(AdversaryParse, ImpairmentsApplyToTheirDirections)
{
    AdversaryConfig cfg;
    std::string error;
    std::vector<std::string> words{"--seed", "42",        "loss",   "10%",      "delay", "20ms",
                                   "5ms",    "to-bank",   "replay", "0.5%",     "loss",  "100%",
                                   "to-atm", "corrupt",   "1.5%",   "delay",    "1.5s",  "--log",
                                   "x.json", "--record",  "x.pcap", "truncate", "0%",    "reorder",
                                   "3%",     "duplicate", "100%"};
    ASSERT_EQ(parse(words, &cfg, &error), 0) << error;
    EXPECT_TRUE(cfg.seed_given);
    EXPECT_EQ(cfg.seed, 42U);
    EXPECT_STREQ(cfg.log_path, "x.json");
    EXPECT_STREQ(cfg.record_path, "x.pcap");
    const Impairments& bank = cfg.dir[TO_BANK];
    const Impairments& atm = cfg.dir[TO_ATM];
    EXPECT_DOUBLE_EQ(bank.loss, 1.0);  // set for both, then again for to-bank
    EXPECT_DOUBLE_EQ(atm.loss, 0.1);
    EXPECT_DOUBLE_EQ(bank.replay, 0.005);
    EXPECT_DOUBLE_EQ(atm.replay, 0.0);
    EXPECT_EQ(bank.delay_us, 20000);
    EXPECT_EQ(bank.jitter_us, 5000);
    EXPECT_EQ(atm.delay_us, 1500000);  // a new delay without a jitter has none
    EXPECT_EQ(atm.jitter_us, 0);
    EXPECT_DOUBLE_EQ(atm.corrupt, 0.015);
    EXPECT_DOUBLE_EQ(atm.reorder, 0.03);
    EXPECT_DOUBLE_EQ(atm.duplicate, 1.0);
    EXPECT_DOUBLE_EQ(bank.corrupt, 0.0);

    // Windows and bursts attach to the impairment before them, in its
    // directions; a later impairment of a kind replaces the earlier one.
    std::vector<std::string> windows{"delay", "0",        "loss",  "5%",    "burst",  "3",
                                     "from",  "#3",       "until", "250ms", "to-atm", "replay",
                                     "10%",   "until",    "#12",   "delay", "1ms",    "from",
                                     "2s",    "--script", "s.txt"};
    ASSERT_EQ(parse(windows, &cfg, &error), 0) << error;
    EXPECT_STREQ(cfg.script_path, "s.txt");
    for (const Impairments& im : cfg.dir) {
        EXPECT_DOUBLE_EQ(im.burst, 3);
        EXPECT_EQ(im.window[LOSS].from.kind, Bound::NUMBER);
        EXPECT_EQ(im.window[LOSS].from.value, 3);
        EXPECT_EQ(im.window[LOSS].until.kind, Bound::TIME);
        EXPECT_EQ(im.window[LOSS].until.value, 250000);
    }
    EXPECT_EQ(cfg.dir[TO_BANK].delay_us, 0);
    EXPECT_EQ(cfg.dir[TO_BANK].window[DELAY].from.kind, Bound::NONE);
    EXPECT_EQ(cfg.dir[TO_ATM].delay_us, 1000);
    EXPECT_EQ(cfg.dir[TO_ATM].window[DELAY].from.value, 2000000);
    EXPECT_EQ(cfg.dir[TO_ATM].window[REPLAY].until.value, 12);
    EXPECT_EQ(cfg.dir[TO_BANK].window[REPLAY].until.kind, Bound::NONE);

    std::vector<std::string> none;
    ASSERT_EQ(parse(none, &cfg, &error), 0);
    EXPECT_FALSE(cfg.seed_given);
    std::vector<std::string> help{"--help"};
    EXPECT_EQ(parse(help, &cfg, &error), 1);
}

// A bad word gets status 2 and one line naming it and what was expected.
TEST(AdversaryParse, BadWordsAreNamed)
{
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"loss", "150%"},
         "adversary: \"150%\" after \"loss\": expected a percentage from 0% to 100%, such as "
         "10% or 0.5%"},
        {{"loss", "10"}, "adversary: \"10\" after \"loss\""},
        {{"loss", "-1%"}, "adversary: \"-1%\" after \"loss\""},
        {{"loss"}, "adversary: \"loss\" needs a percentage after it, such as 10% or 0.5%"},
        {{"delay", "-3ms"},
         "adversary: \"-3ms\" after \"delay\": expected a time from 0 to 60s, such as 250us, "
         "20ms or 1.5s"},
        {{"delay", "3"}, "adversary: \"3\" after \"delay\""},
        {{"delay", "61s"}, "adversary: \"61s\" after \"delay\""},
        {{"delay"}, "adversary: \"delay\" needs a time after it, such as 250us, 20ms or 1.5s"},
        {{"dup", "5%"},
         "adversary: unknown word \"dup\": expected an impairment (loss, delay, reorder, "
         "duplicate, corrupt, truncate, replay), a move (replace, reflect, inject), to-bank, "
         "to-atm, --seed, --record, --log, --script, --chart, --label, --attacker, "
         "--attacker-timeout or --help"},
        // Moves: the word, and what its strings must be.
        {{"replace", "a"}, "adversary: \"replace\" needs two strings after it"},
        {{"replace", "", "b"}, "adversary: \"\" after \"replace\": expected the bytes to look for"},
        {{"replace", "\\q", "b"},
         "adversary: \"\\\\q\" after \"replace\": at byte 0, expected an escape"},
        {{"replace", "a", "b\\x4"}, "adversary: \"b\\\\x4\" after \"replace\": at byte 1"},
        {{"reflect", "200%"}, "adversary: \"200%\" after \"reflect\""},
        {{"inject", "x", "when", "#2"}, "adversary: \"when\" after the payload of \"inject\""},
        {{"inject", "x", "after", "2s"}, "adversary: \"2s\" after \"after\""},
        {{"inject", "x", "at", "#2"}, "adversary: \"#2\" after \"at\""},
        {{"inject", "x", "at"}, "adversary: \"inject\" needs a payload"},
        {{"inject", std::string(1001, 'x'), "at", "1s"}, "adversary: \"xxxx"},
        {{"inject", "x", "at", "1s", "from", "2s"}, "adversary: \"from\" must follow"},
        // Escaped: no raw newline or escape code reaches the terminal.
        {{"lo\nss\x1b[2J", "5%"}, "adversary: unknown word \"lo\\nss\\x1b[2J\""},
        {{"loss", "5\"%"}, "adversary: \"5\\\"%\" after \"loss\""},
        {{"from", "5s"}, "adversary: \"from\" must follow an impairment"},
        {{"loss", "5%", "until"}, "adversary: \"until\" needs a time or a datagram number"},
        {{"loss", "5%", "from", "#0"}, "adversary: \"#0\" after \"from\": expected a time"},
        {{"loss", "5%", "from", "12"}, "adversary: \"12\" after \"from\""},
        {{"to-atm", "from", "#2"}, "adversary: \"from\" must follow an impairment"},
        {{"loss", "5%", "burst"}, "adversary: \"burst\" needs a mean run of losses"},
        {{"loss", "5%", "burst", "0.5"},
         "adversary: \"0.5\" after \"burst\": expected a mean run of losses of at least 1 "},
        {{"loss", "90%", "burst", "2"},
         "adversary: \"2\" after \"burst\": expected a mean run of losses of at least 9 "},
        {{"delay", "5ms", "burst", "2"}, "adversary: unknown word \"burst\""},
        {{"--script"}, "adversary: \"--script\" needs a file name after it"},
        {{"to-bank", "10%"}, "adversary: unknown word \"10%\""},
        {{"--seed", "x1"}, "adversary: \"x1\" after \"--seed\": expected a whole number"},
        {{"--seed", "99999999999999999999"}, "adversary: \"99999999999999999999\" after"},
        {{"--seed"}, "adversary: \"--seed\" needs a seed after it"},
        {{"--log"}, "adversary: \"--log\" needs a file name after it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        AdversaryConfig cfg;
        std::string error;
        std::vector<std::string> args = c.args;
        EXPECT_EQ(parse(args, &cfg, &error), 2);
        EXPECT_EQ(error.rfind(c.message, 0), 0U) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
        adversary_config_free(&cfg);
    }
}

// Moves keep their order; each direction gets a move (and bytes) of its
// own; escapes give bytes, \x00 among them; windows attach to the move
// before them.
TEST(AdversaryParse, MovesApplyToTheirDirections)
{
    AdversaryConfig cfg;
    std::string error;
    std::vector<std::string> words{"replace", "withdraw 10", "withdraw\\x0099",
                                   "from",    "#2",          "to-atm",
                                   "reflect", "50%",         "until",
                                   "3s",      "to-bank",     "replace",
                                   "25%",     "a\\\"",       "\\n",
                                   "inject",  "\\tx",        "after",
                                   "#4",      "to-atm",      "inject",
                                   "y",       "at",          "1.5s"};
    ASSERT_EQ(parse(words, &cfg, &error), 0) << error;
    ASSERT_EQ(cfg.move_count, 6U);
    auto bytes = [](const unsigned char* p, size_t n) {
        return std::string(reinterpret_cast<const char*>(p), n);
    };
    for (int d = 0; d < 2; d++) {
        const Move& m = cfg.moves[d];
        EXPECT_EQ(m.kind, Move::REPLACE);
        EXPECT_EQ(m.dir, d);
        EXPECT_DOUBLE_EQ(m.share, 1);
        EXPECT_EQ(bytes(m.from, m.from_len), "withdraw 10");
        EXPECT_EQ(bytes(m.to, m.to_len), std::string("withdraw\0"
                                                     "99",
                                                     11));
        EXPECT_EQ(m.window.from.kind, Bound::NUMBER);
        EXPECT_EQ(m.window.from.value, 2);
    }
    EXPECT_NE(cfg.moves[0].from, cfg.moves[1].from);
    EXPECT_EQ(cfg.moves[2].kind, Move::REFLECT);
    EXPECT_EQ(cfg.moves[2].dir, TO_ATM);
    EXPECT_DOUBLE_EQ(cfg.moves[2].share, 0.5);
    EXPECT_EQ(cfg.moves[2].window.until.value, 3000000);
    EXPECT_EQ(cfg.moves[3].kind, Move::REPLACE);
    EXPECT_EQ(cfg.moves[3].dir, TO_BANK);
    EXPECT_DOUBLE_EQ(cfg.moves[3].share, 0.25);
    EXPECT_EQ(bytes(cfg.moves[3].from, cfg.moves[3].from_len), "a\"");
    EXPECT_EQ(bytes(cfg.moves[3].to, cfg.moves[3].to_len), "\n");
    EXPECT_EQ(cfg.moves[4].kind, Move::INJECT);
    EXPECT_EQ(cfg.moves[4].after, 4U);
    EXPECT_EQ(bytes(cfg.moves[4].to, cfg.moves[4].to_len), "\tx");
    EXPECT_EQ(cfg.moves[5].dir, TO_ATM);
    EXPECT_EQ(cfg.moves[5].after, 0U);
    EXPECT_EQ(cfg.moves[5].at_us, 1500000);
    adversary_config_free(&cfg);
}

// Over 10,000 datagrams each impairment hits its share within binomial
// bounds (five standard deviations; the seed is fixed, so this is not a
// matter of luck from run to run).
TEST(AdversaryFate, RatesAreWithinBinomialBounds)
{
    constexpr int n = 10000;
    struct Case {
        const char* name;
        double Impairments::*field;
        bool Fate::*hit;
        double p;
    };
    const Case cases[] = {
        {"loss", &Impairments::loss, &Fate::dropped, 0.1},
        {"duplicate", &Impairments::duplicate, &Fate::duplicated, 0.05},
        {"corrupt", &Impairments::corrupt, &Fate::corrupted, 0.2},
        {"truncate", &Impairments::truncate, &Fate::truncated, 0.01},
        {"reorder", &Impairments::reorder, &Fate::reordered, 0.5},
        {"replay", &Impairments::replay, &Fate::replayed, 0.3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Impairments im{};
        im.*c.field = c.p;
        FateStream s{};
        fate_stream_seed(&s, 20261212, TO_BANK);
        int hits = 0;
        for (int i = 0; i < n; i++) {
            const Place at{static_cast<uint64_t>(i) + 1, 0};
            hits += impair_decide(&im, &s, &at, 100).*c.hit ? 1 : 0;
        }
        const double sd = std::sqrt(n * c.p * (1 - c.p));
        EXPECT_NEAR(hits, n * c.p, 5 * sd);
    }
}

// Every datagram takes the same draws whatever its fate, and each direction
// has a stream of its own: a direction's fates depend on nothing else.
TEST(AdversaryFate, FatesDependOnlyOnTheirDirectionsStream)
{
    Impairments lossy{};
    lossy.loss = 0.5;
    lossy.corrupt = 0.5;
    lossy.delay_us = 1000;
    lossy.jitter_us = 1000;
    lossy.window[CORRUPT].from = Bound{Bound::NUMBER, 50};
    Impairments calm{};
    FateStream a{};
    FateStream b{};
    fate_stream_seed(&a, 7, TO_BANK);
    fate_stream_seed(&b, 7, TO_BANK);
    for (int i = 0; i < 100; i++) {
        const Place at{static_cast<uint64_t>(i) + 1, 0};
        impair_decide(&lossy, &a, &at, static_cast<size_t>(i));
        impair_decide(&calm, &b, &at, static_cast<size_t>(i));
    }
    EXPECT_EQ(memcmp(a.main.s, b.main.s, sizeof a.main.s), 0);

    FateStream bank{};
    FateStream atm{};
    fate_stream_seed(&bank, 7, TO_BANK);
    fate_stream_seed(&atm, 7, TO_ATM);
    EXPECT_NE(rng_next(&bank.main), rng_next(&atm.main));
}

std::vector<Fate> fates_of(const Impairments& im, int n, uint64_t seed = 11,
                           int64_t us_apart = 1000)
{
    FateStream s{};
    fate_stream_seed(&s, seed, TO_ATM);
    std::vector<Fate> out;
    out.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        const Place at{static_cast<uint64_t>(i) + 1, i * us_apart};
        out.push_back(impair_decide(&im, &s, &at, 50 + static_cast<size_t>(i % 7)));
    }
    return out;
}

bool same_fate(const Fate& a, const Fate& b)
{
    return a.dropped == b.dropped && a.truncated == b.truncated && a.cut_to == b.cut_to &&
           a.corrupted == b.corrupted && a.corrupt_bit == b.corrupt_bit && a.delayed == b.delayed &&
           a.delay_us == b.delay_us && a.reordered == b.reordered && a.duplicated == b.duplicated &&
           a.replayed == b.replayed && a.replay_pick == b.replay_pick;
}

bool same_fates(const std::vector<Fate>& a, const std::vector<Fate>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (!same_fate(a[i], b[i]))
            return false;
    return true;
}

AdversaryConfig config_of(std::vector<std::string> words)
{
    std::vector<char*> argv;
    argv.reserve(words.size());
    for (std::string& w : words)
        argv.push_back(w.data());
    AdversaryConfig cfg{};
    char error[1024] = {};
    EXPECT_EQ(
        adversary_parse(static_cast<int>(argv.size()), argv.data(), &cfg, error, sizeof error), 0)
        << error;
    return cfg;
}

// An impairment at 0% (any kind, with or without a window or a burst) and a
// delay of 0 change no other impairment's fates.
TEST(AdversaryFate, ZeroPercentIsANoOp)
{
    const std::vector<std::string> base{"loss",  "10%", "corrupt", "20%",    "duplicate", "5%",
                                        "delay", "3ms", "1ms",     "replay", "10%"};
    const std::vector<Fate> expected = fates_of(config_of(base).dir[TO_ATM], 2000);
    const std::vector<std::vector<std::string>> extras = {
        {"reorder", "0%"},
        {"truncate", "0%", "from", "#3"},
        {"to-atm", "reorder", "0%", "until", "1s"},
        {"to-bank", "loss", "100%"},
    };
    for (const auto& extra : extras) {
        SCOPED_TRACE(testing::PrintToString(extra));
        std::vector<std::string> words = base;
        words.insert(words.end(), extra.begin(), extra.end());
        EXPECT_TRUE(same_fates(fates_of(config_of(words).dir[TO_ATM], 2000), expected));
    }
    // Loss in bursts draws from a stream of its own: at 0% it changes nothing
    // either; and a delay of 0 holds nothing.
    std::vector<std::string> burst{"loss", "0%", "burst", "3", "corrupt", "20%"};
    std::vector<std::string> plain{"corrupt", "20%", "delay", "0"};
    EXPECT_TRUE(same_fates(fates_of(config_of(burst).dir[TO_ATM], 2000),
                           fates_of(config_of(plain).dir[TO_ATM], 2000)));
    for (const Fate& f : fates_of(config_of(plain).dir[TO_ATM], 100))
        EXPECT_FALSE(f.delayed);
}

// A window opens and closes where it says, by time or by number, both ends
// inclusive; outside it the impairment does nothing, and inside it the fates
// are those of the same impairment without a window.
TEST(AdversaryFate, WindowsByTimeAndByNumber)
{
    struct Case {
        std::vector<std::string> words;
        uint64_t first, last;  // the datagrams inside (1 ms apart, from 0)
    };
    const Case cases[] = {
        {{"loss", "100%", "from", "5ms", "until", "8ms"}, 6, 9},
        {{"loss", "100%", "from", "#3", "until", "#3"}, 3, 3},
        {{"loss", "100%", "until", "#4"}, 1, 4},
        {{"loss", "100%", "from", "0", "until", "2.5ms"}, 1, 3},
        {{"loss", "100%", "from", "#10"}, 10, 40},
        {{"loss", "100%", "until", "1ms", "from", "1ms"}, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        const std::vector<Fate> f = fates_of(config_of(c.words).dir[TO_ATM], 40);
        for (uint64_t i = 1; i <= 40; i++)
            EXPECT_EQ(f[i - 1].dropped, i >= c.first && i <= c.last) << "datagram " << i;
    }
    // Inside a window, the same fates as without it.
    const std::vector<Fate> open = fates_of(config_of({"corrupt", "30%"}).dir[TO_ATM], 100);
    const std::vector<Fate> windowed =
        fates_of(config_of({"corrupt", "30%", "from", "#20", "until", "#60"}).dir[TO_ATM], 100);
    int inside = 0;
    for (size_t i = 0; i < 100; i++) {
        const bool in = i + 1 >= 20 && i + 1 <= 60;
        EXPECT_EQ(windowed[i].corrupted, in && open[i].corrupted) << i;
        inside += in && open[i].corrupted ? 1 : 0;
    }
    EXPECT_GT(inside, 0);
}

// Gilbert's model over 100,000 datagrams: the share of losses and the mean
// run of consecutive losses are within bounds of what was asked. Losses of a
// two-state chain are correlated, so the bounds use the chain's variance:
// the count of losses has variance n P(1-P)(1+l)/(1-l), l = 1 - p - r the
// chain's second eigenvalue (p into the losing state, r = 1/N out of it);
// the runs are geometric, with variance (1-r)/r^2 each, about nPr of them.
// Five standard deviations either way; the seed is fixed.
TEST(AdversaryFate, BurstLossHasItsRateAndRunLength)
{
    struct Case {
        double p;
        double n;
    };
    for (const Case c : {Case{0.1, 4}, Case{0.05, 1}, Case{0.3, 10}, Case{0.5, 1.5}}) {
        SCOPED_TRACE(testing::Message() << "loss " << c.p << " burst " << c.n);
        Impairments im{};
        im.loss = c.p;
        im.burst = c.n;
        constexpr int total = 100000;
        const std::vector<Fate> f = fates_of(im, total, 20261213);
        long lost = 0;
        long runs = 0;
        for (size_t i = 0; i < f.size(); i++) {
            lost += f[i].dropped ? 1 : 0;
            runs += f[i].dropped && (i == 0 || !f[i - 1].dropped) ? 1 : 0;
        }
        const double r = 1 / c.n;
        const double p = c.p * r / (1 - c.p);
        const double l = 1 - p - r;
        const double sd_lost = std::sqrt(total * c.p * (1 - c.p) * (1 + l) / (1 - l));
        EXPECT_NEAR(static_cast<double>(lost), total * c.p, 5 * sd_lost);
        ASSERT_GT(runs, 0);
        const double mean_run = static_cast<double>(lost) / static_cast<double>(runs);
        const double sd_run = std::sqrt((1 - r) / (r * r) / (total * c.p * r));
        EXPECT_NEAR(mean_run, c.n, 5 * sd_run + 1e-9);
    }
    // Without a burst, losses are independent: runs average 1/(1-P).
    Impairments plain{};
    plain.loss = 0.5;
    const std::vector<Fate> f = fates_of(plain, 100000, 20261213);
    long lost = 0;
    long runs = 0;
    for (size_t i = 0; i < f.size(); i++) {
        lost += f[i].dropped ? 1 : 0;
        runs += f[i].dropped && (i == 0 || !f[i - 1].dropped) ? 1 : 0;
    }
    EXPECT_NEAR(static_cast<double>(lost) / static_cast<double>(runs), 2.0, 0.05);
}

TEST(AdversaryFate, ShapesOfEachFate)
{
    Impairments im{};
    im.truncate = 1;
    im.corrupt = 1;
    im.delay_us = 20000;
    im.jitter_us = 5000;
    FateStream rng{};
    fate_stream_seed(&rng, 3, TO_ATM);
    const Place at{1, 0};
    for (size_t size : {size_t{1}, size_t{2}, size_t{100}, size_t{1000}}) {
        for (int i = 0; i < 200; i++) {
            const Fate f = impair_decide(&im, &rng, &at, size);
            ASSERT_TRUE(f.truncated);
            EXPECT_LT(f.cut_to, size);
            EXPECT_EQ(f.corrupted, f.cut_to > 0);
            if (f.corrupted) {
                EXPECT_LT(f.corrupt_bit, f.cut_to * 8);
            }
            EXPECT_GE(f.delay_us, 15000);
            EXPECT_LE(f.delay_us, 25000);
        }
    }
    // Nothing to cut or flip in an empty datagram; a dropped one has no
    // other fate.
    const Fate empty = impair_decide(&im, &rng, &at, 0);
    EXPECT_FALSE(empty.truncated || empty.corrupted);
    im.loss = 1;
    const Fate lost = impair_decide(&im, &rng, &at, 100);
    EXPECT_TRUE(lost.dropped);
    EXPECT_FALSE(lost.truncated || lost.corrupted || lost.delayed);
}

}  // namespace
