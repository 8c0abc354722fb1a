#include "adversary/impair.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char ADVERSARY_USAGE[] =
    "usage: adversary [--seed N] [--record FILE] [--log FILE] [IMPAIRMENT...]\n"
    "                 [to-bank IMPAIRMENT...] [to-atm IMPAIRMENT...]\n"
    "impairments (P a percentage such as 10% or 0.5%; T and J times such as 250us, 20ms, 1.5s):\n"
    "  loss P        drop the datagram\n"
    "  delay T [J]   hold it for T, plus or minus up to J\n"
    "  reorder P     hold it back until the next one in its direction has gone\n"
    "  duplicate P   send one extra copy\n"
    "  corrupt P     flip one random bit of the payload\n"
    "  truncate P    cut the payload to a random shorter length, maybe 0\n"
    "  replay P      also send a copy of a random earlier datagram of its direction\n"
    "Impairments before to-bank or to-atm apply to both directions.\n";

namespace {

constexpr int64_t MAX_DELAY_US = 60 * 1000000LL;  // a minute: longer holds help no test

const char* const IMPAIRMENT_WORDS =
    "an impairment (loss, delay, reorder, duplicate, corrupt, truncate, replay), to-bank, "
    "to-atm, --seed, --record, --log or --help";

// A non-negative decimal number with an optional fraction, followed by
// exactly `unit` (one of `units`); -1 when the text is anything else.
double parse_number(const char* text, const char* const* units, size_t* unit)
{
    const char* p = text;
    bool digits = false;
    while (*p >= '0' && *p <= '9') {
        p++;
        digits = true;
    }
    if (*p == '.') {
        p++;
        while (*p >= '0' && *p <= '9') {
            p++;
            digits = true;
        }
    }
    if (!digits)
        return -1;
    for (size_t i = 0; units[i] != nullptr; i++)
        if (strcmp(p, units[i]) == 0) {
            *unit = i;
            return strtod(text, nullptr);
        }
    return -1;
}

// A percentage from 0% to 100% as a fraction; -1 otherwise.
double parse_percent(const char* text)
{
    static const char* const units[] = {"%", nullptr};
    size_t unit = 0;
    const double p = parse_number(text, units, &unit);
    return p >= 0 && p <= 100 ? p / 100 : -1;
}

// A time such as 250us, 20ms or 1.5s in microseconds, at most a minute; -1
// otherwise.
int64_t parse_time(const char* text)
{
    static const char* const units[] = {"us", "ms", "s", nullptr};
    static const double scale[] = {1, 1e3, 1e6};
    size_t unit = 0;
    const double t = parse_number(text, units, &unit);
    if (t < 0)
        return -1;
    const double us = t * scale[unit];
    return us <= static_cast<double>(MAX_DELAY_US) ? static_cast<int64_t>(std::llround(us)) : -1;
}

bool parse_seed(const char* text, uint64_t* seed)
{
    if (*text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    *seed = v;
    return true;
}

// The probability field that `word` names, or null.
double* probability(Impairments* im, const char* word)
{
    struct Name {
        const char* word;
        double Impairments::*field;
    };
    static const Name names[] = {
        {"loss", &Impairments::loss},           {"reorder", &Impairments::reorder},
        {"duplicate", &Impairments::duplicate}, {"corrupt", &Impairments::corrupt},
        {"truncate", &Impairments::truncate},   {"replay", &Impairments::replay},
    };
    for (const Name& n : names)
        if (strcmp(word, n.word) == 0)
            return &(im->*n.field);
    return nullptr;
}

}  // namespace

const char* direction_name(Direction d)
{
    return d == TO_BANK ? "to-bank" : "to-atm";
}

int adversary_parse(int argc, char** argv, AdversaryConfig* cfg, char* error, size_t error_size)
{
    *cfg = AdversaryConfig{};
    // Which directions the impairments that follow apply to.
    bool to[DIRECTIONS] = {true, true};
    for (int i = 0; i < argc; i++) {
        const char* word = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (strcmp(word, "--help") == 0) {
            snprintf(error, error_size, "%s", ADVERSARY_USAGE);
            return 1;
        }
        if (strcmp(word, "to-bank") == 0 || strcmp(word, "to-atm") == 0) {
            to[TO_BANK] = strcmp(word, "to-bank") == 0;
            to[TO_ATM] = !to[TO_BANK];
            continue;
        }
        if (strcmp(word, "--seed") == 0 || strcmp(word, "--record") == 0 ||
            strcmp(word, "--log") == 0) {
            const bool seed = strcmp(word, "--seed") == 0;
            if (value == nullptr || (seed && !parse_seed(value, &cfg->seed))) {
                if (value == nullptr)
                    snprintf(error, error_size, "adversary: \"%s\" needs %s after it", word,
                             seed ? "a seed" : "a file name");
                else
                    snprintf(error, error_size,
                             "adversary: \"%s\" after \"--seed\": expected a whole number from 0 "
                             "to 18446744073709551615",
                             value);
                return 2;
            }
            if (seed)
                cfg->seed_given = true;
            else if (strcmp(word, "--record") == 0)
                cfg->record_path = value;
            else
                cfg->log_path = value;
            i++;
            continue;
        }
        if (strcmp(word, "delay") == 0) {
            const int64_t t = value != nullptr ? parse_time(value) : -1;
            if (t < 0) {
                if (value == nullptr)
                    snprintf(error, error_size,
                             "adversary: \"delay\" needs a time after it, such as 250us, 20ms "
                             "or 1.5s");
                else
                    snprintf(error, error_size,
                             "adversary: \"%s\" after \"delay\": expected a time from 0 to 60s, "
                             "such as 250us, 20ms or 1.5s",
                             value);
                return 2;
            }
            i++;
            // An optional jitter: the next word, when it is a time.
            int64_t j = 0;
            if (i + 1 < argc && parse_time(argv[i + 1]) >= 0)
                j = parse_time(argv[++i]);
            for (int d = 0; d < DIRECTIONS; d++)
                if (to[d]) {
                    cfg->dir[d].delay_us = t;
                    cfg->dir[d].jitter_us = j;
                }
            continue;
        }
        Impairments probe{};
        if (probability(&probe, word) != nullptr) {
            const double p = value != nullptr ? parse_percent(value) : -1;
            if (p < 0) {
                if (value == nullptr)
                    snprintf(error, error_size,
                             "adversary: \"%s\" needs a percentage after it, such as 10%% or "
                             "0.5%%",
                             word);
                else
                    snprintf(error, error_size,
                             "adversary: \"%s\" after \"%s\": expected a percentage from 0%% to "
                             "100%%, such as 10%% or 0.5%%",
                             value, word);
                return 2;
            }
            for (int d = 0; d < DIRECTIONS; d++) {
                double* field = probability(&cfg->dir[d], word);
                if (to[d] && field != nullptr)
                    *field = p;
            }
            i++;
            continue;
        }
        snprintf(error, error_size, "adversary: unknown word \"%s\": expected %s", word,
                 IMPAIRMENT_WORDS);
        return 2;
    }
    return 0;
}

void rng_seed(Rng* r, uint64_t seed, Direction d)
{
    // splitmix64 over the seed, with the direction mixed in, fills the state.
    uint64_t x = seed ^ (0x9E3779B97F4A7C15ULL * (static_cast<uint64_t>(d) + 1));
    for (uint64_t& word : r->s) {
        x += 0x9E3779B97F4A7C15ULL;
        uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        word = z ^ (z >> 31);
    }
}

uint64_t rng_next(Rng* r)
{
    uint64_t* s = r->s;
    const uint64_t result = ((s[1] * 5) << 7 | (s[1] * 5) >> 57) * 9;
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = s[3] << 45 | s[3] >> 19;
    return result;
}

double rng_unit(Rng* r)
{
    return static_cast<double>(rng_next(r) >> 11) * 0x1.0p-53;
}

Fate impair_decide(const Impairments* im, Rng* r, size_t size)
{
    // Always the same ten draws, in this order.
    const double u_loss = rng_unit(r);
    const double u_truncate = rng_unit(r);
    const uint64_t cut_pick = rng_next(r);
    const double u_corrupt = rng_unit(r);
    const uint64_t bit_pick = rng_next(r);
    const double u_jitter = rng_unit(r);
    const double u_reorder = rng_unit(r);
    const double u_duplicate = rng_unit(r);
    const double u_replay = rng_unit(r);
    const uint64_t replay_pick = rng_next(r);

    Fate f{};
    f.dropped = u_loss < im->loss;
    if (f.dropped)
        return f;
    size_t len = size;
    f.truncated = len > 0 && u_truncate < im->truncate;
    if (f.truncated) {
        f.cut_to = cut_pick % len;
        len = f.cut_to;
    }
    f.corrupted = len > 0 && u_corrupt < im->corrupt;
    if (f.corrupted)
        f.corrupt_bit = bit_pick % (len * 8);
    f.delayed = im->delay_us > 0 || im->jitter_us > 0;
    if (f.delayed) {
        const auto jitter =
            static_cast<int64_t>((2 * u_jitter - 1) * static_cast<double>(im->jitter_us));
        f.delay_us = im->delay_us + jitter > 0 ? im->delay_us + jitter : 0;
    }
    f.reordered = u_reorder < im->reorder;
    f.duplicated = u_duplicate < im->duplicate;
    f.replayed = u_replay < im->replay;
    f.replay_pick = replay_pick;
    return f;
}
