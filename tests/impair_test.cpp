// The adversary's command line and the fates it draws, without sockets.
#include "adversary/impair.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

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

    std::vector<std::string> none;
    ASSERT_EQ(parse(none, &cfg, &error), 0);
    EXPECT_FALSE(cfg.seed_given);
    std::vector<std::string> help{"--help"};
    EXPECT_EQ(parse(help, &cfg, &error), 1);
    EXPECT_NE(error.find("usage: adversary"), std::string::npos);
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
         "duplicate, corrupt, truncate, replay), to-bank, to-atm, --seed, --record, --log or "
         "--help"},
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
    }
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
        Rng rng{};
        rng_seed(&rng, 20261212, TO_BANK);
        int hits = 0;
        for (int i = 0; i < n; i++)
            hits += impair_decide(&im, &rng, 100).*c.hit ? 1 : 0;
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
    Impairments calm{};
    Rng a{};
    Rng b{};
    rng_seed(&a, 7, TO_BANK);
    rng_seed(&b, 7, TO_BANK);
    for (int i = 0; i < 100; i++) {
        impair_decide(&lossy, &a, static_cast<size_t>(i));
        impair_decide(&calm, &b, static_cast<size_t>(i));
    }
    EXPECT_EQ(memcmp(a.s, b.s, sizeof a.s), 0);

    Rng bank{};
    Rng atm{};
    rng_seed(&bank, 7, TO_BANK);
    rng_seed(&atm, 7, TO_ATM);
    EXPECT_NE(rng_next(&bank), rng_next(&atm));
}

TEST(AdversaryFate, ShapesOfEachFate)
{
    Impairments im{};
    im.truncate = 1;
    im.corrupt = 1;
    im.delay_us = 20000;
    im.jitter_us = 5000;
    Rng rng{};
    rng_seed(&rng, 3, TO_ATM);
    for (size_t size : {size_t{1}, size_t{2}, size_t{100}, size_t{1000}}) {
        for (int i = 0; i < 200; i++) {
            const Fate f = impair_decide(&im, &rng, size);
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
    const Fate empty = impair_decide(&im, &rng, 0);
    EXPECT_FALSE(empty.truncated || empty.corrupted);
    im.loss = 1;
    const Fate lost = impair_decide(&im, &rng, 100);
    EXPECT_TRUE(lost.dropped);
    EXPECT_FALSE(lost.truncated || lost.corrupted || lost.delayed);
}

}  // namespace
