/*
 * Turns the words after the program name into an AdversaryConfig: per-direction impairments with
 * their windows and burst loss, a list of byte-level moves, output paths, a seed, a label choice
 * and a command with its timeout. adversary_parse walks argv once, left to right, and carries
 * three pieces of state between words: `to`, the directions that later impairments and moves apply
 * to; `last`, the impairment kind that a following from or until attaches to; and
 * moves_from..moves_until, the moves that the last move word added. Small parsers check each value
 * (parse_number, parse_percent, parse_time, parse_bound, parse_whole). Every error goes through
 * bad, which formats one escaped message and returns 2. Moves own heap copies of their bytes, and
 * adversary_config_free releases them whether or not parsing reached the end.
 */
#include "adversary/command_line.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adversary/array.h"
#include "adversary/report.h"

// The caller prints this when adversary_parse returns 1. Its words should stay in step with the
// ones adversary_parse and parse_move accept.
const char ADVERSARY_USAGE[] =
    "usage: adversary [--seed N] [--record FILE] [--log FILE] [--script FILE] [--chart FILE]\n"
    "                 [--label WHAT] [IMPAIRMENT...] [to-bank IMPAIRMENT...] [to-atm "
    "IMPAIRMENT...]\n"
    "                 [--attacker COMMAND [--attacker-timeout T]]\n"
    "       adversary chart LOG [-o FILE] [--label WHAT]\n"
    "       adversary hunt [OPTION...] [IMPAIRMENT...] [to-bank IMPAIRMENT...]\n"
    "                      [to-atm IMPAIRMENT...] -- COMMAND [ARG...]  (see hunt --help)\n"
    "impairments (P a percentage such as 10% or 0.5%; T and J times such as 250us, 20ms, 1.5s):\n"
    "  loss P [burst N]  drop the datagram; with burst, in runs of N on average\n"
    "  delay T [J]       hold it for T, plus or minus up to J\n"
    "  reorder P         hold it back until the next one in its direction has gone\n"
    "  duplicate P       send one extra copy\n"
    "  corrupt P         flip one random bit of the payload\n"
    "  truncate P        cut the payload to a random shorter length, maybe 0\n"
    "  replay P          also send a copy of a random earlier datagram of its direction\n"
    "moves (strings take the escapes \\\\ \\\" \\n \\t \\xHH):\n"
    "  replace [P] FROM TO  every FROM in the payload becomes TO (in P of the datagrams)\n"
    "  reflect P         also send it back to its sender\n"
    "  inject PAYLOAD at T | after #N\n"
    "                    send a datagram nobody sent, towards the direction's receiver\n"
    "Each but inject may end with \"from X\" and \"until X\", X a time since the first\n"
    "datagram or a datagram number of its direction such as #12, both inclusive.\n"
    "Impairments and moves before to-bank or to-atm apply to both directions.\n";

namespace {

// This is the tail of the unknown-word message at the end of adversary_parse. It lists the words
// that may start a step of that loop, so a new word belongs here too.
const char* const IMPAIRMENT_WORDS =
    "an impairment (loss, delay, reorder, duplicate, corrupt, truncate, replay), a move "
    "(replace, reflect, inject), to-bank, to-atm, --seed, --record, --log, --script, --chart, "
    "--label, --attacker, --attacker-timeout or --help";

// A non-negative decimal number with an optional fraction, followed by
// exactly `unit` (one of `units`); -1 when the text is anything else.
double parse_number(const char* text, const char* const* units, size_t* unit)
{
    // Only digits and one dot are scanned, so a leading sign, space or exponent never reaches
    // strtod. Text such as "5", "5." or ".5" counts as a number, but "." alone does not.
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
    // A lone dot or an empty string has no digits and is rejected here, before any unit is tried.
    if (!digits)
        return -1;
    // The rest must equal a unit exactly, so "10 %" or "10%x" fail. A unit list holding "" accepts
    // a bare number, which is how burst counts are read.
    for (size_t i = 0; units[i] != nullptr; i++)
        if (strcmp(p, units[i]) == 0) {
            *unit = i;
            // strtod reads the same prefix the scan checked and stops at the unit. For "1.5ms"
            // with units us, ms, s, unit becomes 1 and the result is 1.5.
            return strtod(text, nullptr);
        }
    return -1;
}

// A percentage from 0% to 100% as a fraction; -1 otherwise.
double parse_percent(const char* text)
{
    // The only unit is "%", so a bare "10" is not a percentage.
    static const char* const units[] = {"%", nullptr};
    size_t unit = 0;
    const double p = parse_number(text, units, &unit);
    // "0.5%" gives 0.5 and returns 0.005. "150%" is above 100 and gives -1, as does any text
    // parse_number rejects.
    return p >= 0 && p <= 100 ? p / 100 : -1;
}

// One end of a window: a time, or # and a datagram number from 1.
bool parse_bound(const char* text, Bound* b)
{
    uint64_t n = 0;
    // "#12" gives a datagram number. Anything else must be a time, such as "5s".
    if (text[0] == '#') {
        // #0 is refused because numbers count from 1. The INT64_MAX bound lets the value fit the
        // signed Bound field without wrapping.
        if (!parse_whole(text + 1, &n) || n == 0 || n > INT64_MAX)
            return false;
        *b = Bound{Bound::NUMBER, static_cast<int64_t>(n)};
        return true;
    }
    // parse_time returns microseconds, so "5s" becomes a TIME bound of 5000000.
    const int64_t t = parse_time(text);
    if (t < 0)
        return false;
    *b = Bound{Bound::TIME, t};
    return true;
}

// This ties a percentage impairment word to the Impairments member it sets and to the index of
// that kind's window.
struct ProbabilityName {
    const char* word;
    double Impairments::*field;
    ImpairmentKind kind;
};
// delay is absent because it takes a time and an optional jitter, and adversary_parse handles it
// separately.
const ProbabilityName PROBABILITIES[] = {
    {"loss", &Impairments::loss, LOSS},
    {"reorder", &Impairments::reorder, REORDER},
    {"duplicate", &Impairments::duplicate, DUPLICATE},
    {"corrupt", &Impairments::corrupt, CORRUPT},
    {"truncate", &Impairments::truncate, TRUNCATE},
    {"replay", &Impairments::replay, REPLAY},
};

// This is a linear search by exact word, returning null for anything else. adversary_parse then
// tries the next kind of word.
const ProbabilityName* probability(const char* word)
{
    for (const ProbabilityName& n : PROBABILITIES)
        if (strcmp(word, n.word) == 0)
            return &n;
    return nullptr;
}

// The message for a bad word: `format` has one %s, for the escaped word,
// and may have a second, for `other` (escaped too).
int bad(char* error, size_t error_size, const char* format, const char* word,
        const char* other = "")
{
    // The word and `other` are escaped first, so control bytes in argv cannot reach the message
    // raw.
    char w[256];
    char o[256];
    escape_text(word, strlen(word), w, sizeof w);
    escape_text(other, strlen(other), o, sizeof o);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // A format with a single %s ignores the second argument, so one call shape serves both kinds
    // of message.
    snprintf(error, error_size, format, w, o);
#pragma GCC diagnostic pop
    // 2 is adversary_parse's error status, so callers can return this call directly.
    return 2;
}

// A string argument of a move in the adversary's escapes, into a new
// allocation; 2 with the message when it is bad or memory runs out.
int take_bytes(const char* text, const char* move, unsigned char** out, size_t* len, char* error,
               size_t error_size)
{
    // The static buffer holds at most FATE_MAX_PAYLOAD bytes and is reused by each call. Only the
    // malloc'd copy below outlives the call.
    static unsigned char buf[FATE_MAX_PAYLOAD];
    const char* bad_at = nullptr;
    const char* expected = nullptr;
    // quoted is false, so the whole argument is the payload and a double quote in it must be
    // escaped.
    if (!fate_unescape(text, false, buf, len, nullptr, &bad_at, &expected)) {
        char e[512];
        // The doubled %% leaves a %s that bad fills with the escaped text. For "a\q" the offset
        // printed is 1.
        snprintf(e, sizeof e, "adversary: \"%%s\" after \"%s\": at byte %zu, expected %s", move,
                 static_cast<size_t>(bad_at - text), expected);
        return bad(error, error_size, e, text);
    }
    *out = static_cast<unsigned char*>(malloc(*len > 0 ? *len : 1));
    if (*out == nullptr) {
        snprintf(error, error_size, "adversary: out of memory");
        return 2;
    }
    memcpy(*out, buf, *len);
    return 0;
}

// Adds a move for each direction in `to`, the first with `from` and `to`'s
// bytes, the second with copies; 2 with the message when memory runs out.
int add_moves(AdversaryConfig* cfg, const bool to[DIRECTIONS], const Move& m, char* error,
              size_t error_size)
{
    // The first stored move takes m's buffers as they are. Each later direction gets fresh
    // duplicates, so no two moves share bytes.
    Move copy = m;
    for (int d = 0; d < DIRECTIONS; d++) {
        if (!to[d])
            continue;
        // On failure, copy holds bytes no stored move owns, so they are freed here. On the first
        // pass these are the caller's own bytes.
        if (!array_grow(&cfg->moves, &cfg->move_capacity, cfg->move_count + 1)) {
            snprintf(error, error_size, "adversary: out of memory");
            free(copy.from);
            free(copy.to);
            return 2;
        }
        copy.dir = static_cast<Direction>(d);
        // Stored before duplicating: the move in the array now owns copy's current pointers, and
        // `copy` is then pointed at new duplicates.
        cfg->moves[cfg->move_count++] = copy;
        // The next direction's move owns bytes of its own.
        auto dup = [](const unsigned char* p, size_t n) -> unsigned char* {
            if (p == nullptr)
                return nullptr;
            auto* q = static_cast<unsigned char*>(malloc(n > 0 ? n : 1));
            if (q != nullptr)
                memcpy(q, p, n);
            return q;
        };
        copy.from = dup(copy.from, copy.from_len);
        copy.to = dup(copy.to, copy.to_len);
        // A null source stays null without error. Only a failed duplicate of real bytes counts as
        // running out of memory.
        if ((m.from != nullptr && copy.from == nullptr) ||
            (m.to != nullptr && copy.to == nullptr)) {
            free(copy.from);
            free(copy.to);
            snprintf(error, error_size, "adversary: out of memory");
            return 2;
        }
    }
    // After the last direction one spare set of duplicates is left in copy. Nothing owns it, so it
    // is freed.
    free(copy.from);
    free(copy.to);
    return 0;
}

// A move word (replace, reflect, inject) at argv[*i]: -1 when it is none,
// 0 with its moves added and *i on its last word, or 2 with the message.
int parse_move(int argc, char** argv, int* i, AdversaryConfig* cfg, const bool to[DIRECTIONS],
               char* error, size_t error_size)
{
    // next(k) is the k-th word after the move word, or null past the end of argv. This keeps every
    // lookahead within argc.
    const char* word = argv[*i];
    auto next = [&](int k) -> const char* { return *i + k < argc ? argv[*i + k] : nullptr; };
    Move m{};
    // A share of 1 means every datagram; inject and a replace without a percentage keep it.
    m.share = 1;
    if (strcmp(word, "reflect") == 0) {
        const char* value = next(1);
        m.kind = Move::REFLECT;
        if (value == nullptr)
            return bad(error, error_size,
                       "adversary: \"%s\" needs a percentage after it, such as 10%% or 100%%",
                       word);
        m.share = parse_percent(value);
        if (m.share < 0)
            return bad(error, error_size,
                       "adversary: \"%s\" after \"reflect\": expected a percentage from 0%% to "
                       "100%%, such as 10%% or 100%%",
                       value);
        *i += 1;
        return add_moves(cfg, to, m, error, error_size);
    }
    if (strcmp(word, "replace") == 0) {
        m.kind = Move::REPLACE;
        int k = 1;
        const char* share = next(1);
        // A leading percentage is taken only when it parses and at least three words follow. In
        // "replace 10% x", "10%" is FROM and x is TO; "replace 50% a b" gives share 0.5 with FROM
        // a and TO b.
        if (share != nullptr && next(3) != nullptr && parse_percent(share) >= 0) {
            m.share = parse_percent(share);
            k = 2;
        }
        if (next(k) == nullptr || next(k + 1) == nullptr)
            return bad(error, error_size,
                       "adversary: \"%s\" needs two strings after it, such as replace "
                       "\"withdraw 10\" \"withdraw 99\"",
                       word);
        // An empty FROM would match everywhere, so at least one byte is required.
        if (next(k)[0] == '\0')
            return bad(error, error_size,
                       "adversary: \"%s\" after \"replace\": expected the bytes to look for, "
                       "at least one",
                       next(k));
        int status = take_bytes(next(k), "replace", &m.from, &m.from_len, error, error_size);
        if (status == 0)
            status = take_bytes(next(k + 1), "replace", &m.to, &m.to_len, error, error_size);
        // If TO fails, take_bytes allocated nothing for it, and only FROM needs freeing.
        if (status != 0) {
            free(m.from);
            return status;
        }
        *i += k + 1;
        return add_moves(cfg, to, m, error, error_size);
    }
    if (strcmp(word, "inject") == 0) {
        m.kind = Move::INJECT;
        const char* payload = next(1);
        const char* when = next(2);
        const char* value = next(3);
        if (payload == nullptr || when == nullptr || value == nullptr)
            return bad(error, error_size,
                       "adversary: \"%s\" needs a payload and \"at T\" or \"after #N\", such "
                       "as inject \"withdraw 99\" after #2",
                       word);
        Bound b{};
        // at needs a TIME bound and after needs a #NUMBER bound. "inject x at #2" fails the check
        // below.
        const bool at = strcmp(when, "at") == 0;
        if (!at && strcmp(when, "after") != 0)
            return bad(error, error_size,
                       "adversary: \"%s\" after the payload of \"inject\": expected at or after",
                       when);
        if (!parse_bound(value, &b) || (at ? b.kind != Bound::TIME : b.kind != Bound::NUMBER))
            return bad(error, error_size,
                       at ? "adversary: \"%s\" after \"at\": expected a time from 0 to 60s, "
                            "such as 1.5s"
                          : "adversary: \"%s\" after \"after\": expected a datagram number "
                            "from #1, such as #2",
                       value);
        // Only one of at_us and after is set. The other keeps the zero from Move m{}.
        if (at)
            m.at_us = b.value;
        else
            m.after = static_cast<uint64_t>(b.value);
        // The payload goes in `to`; `from` stays null, which add_moves copies as null.
        const int status = take_bytes(payload, "inject", &m.to, &m.to_len, error, error_size);
        if (status != 0)
            return status;
        *i += 3;
        return add_moves(cfg, to, m, error, error_size);
    }
    // -1 is not a move, and adversary_parse goes on to its other words.
    return -1;
}

}  // namespace

// move_count counts only moves actually stored, so this works after a parse that stopped halfway.
// free on null is a no-op.
void adversary_config_free(AdversaryConfig* cfg)
{
    for (size_t i = 0; i < cfg->move_count; i++) {
        free(cfg->moves[i].from);
        free(cfg->moves[i].to);
    }
    free(cfg->moves);
    // The fields are reset so a second call finds nothing to free.
    cfg->moves = nullptr;
    cfg->move_count = 0;
    cfg->move_capacity = 0;
}

bool parse_whole(const char* text, uint64_t* out)
{
    // The first character must be a digit. strtoull would otherwise accept leading spaces and a
    // sign, and "-1" would wrap to the largest value.
    if (*text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(text, &end, 10);
    // ERANGE catches values past 64 bits, such as 18446744073709551616. The end check rejects
    // trailing text such as "12x".
    if (errno != 0 || *end != '\0')
        return false;
    *out = v;
    return true;
}

int64_t parse_time(const char* text)
{
    // A bare 0 is the one time without a unit, since parse_number demands one.
    if (strcmp(text, "0") == 0)
        return 0;
    static const char* const units[] = {"us", "ms", "s", nullptr};
    // These scale factors turn the matched unit index into microseconds, in the same order as
    // `units`.
    static const double scale[] = {1, 1e3, 1e6};
    size_t unit = 0;
    const double t = parse_number(text, units, &unit);
    if (t < 0)
        return -1;
    const double us = t * scale[unit];
    // 1.5s is 1500000 us. 0.0004ms is 0.4 us, which rounds to 0. Anything past MAX_TIME_US gives
    // -1, like bad text.
    return us <= static_cast<double>(MAX_TIME_US) ? static_cast<int64_t>(std::llround(us)) : -1;
}

int adversary_parse(int argc, char** argv, AdversaryConfig* cfg, char* error, size_t error_size)
{
    *cfg = AdversaryConfig{};
    // The default timeout is one second in microseconds, used when --attacker-timeout is not
    // given.
    cfg->attacker_timeout_us = 1000000;
    // Which directions the impairments that follow apply to, and the kind of
    // the last one, which a window attaches to.
    bool to[DIRECTIONS] = {true, true};
    int last = -1;
    // The moves the last move word added, which a window attaches to.
    size_t moves_from = 0;
    size_t moves_until = 0;
    for (int i = 0; i < argc; i++) {
        const char* word = argv[i];
        // value is the lookahead for options that take one argument. It is null at the last word,
        // and each option reports that itself.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (strcmp(word, "--help") == 0)
            return 1;
        // Exactly one direction is selected. The window targets are cleared, so "to-atm from 5s"
        // is rejected.
        if (strcmp(word, "to-bank") == 0 || strcmp(word, "to-atm") == 0) {
            to[TO_BANK] = strcmp(word, "to-bank") == 0;
            to[TO_ATM] = !to[TO_BANK];
            last = -1;
            moves_from = moves_until = 0;
            continue;
        }
        // The command and timeout are stored, not copied. Pointers into argv must outlive cfg.
        if (strcmp(word, "--attacker") == 0 || strcmp(word, "--attacker-timeout") == 0) {
            const bool timeout = strcmp(word, "--attacker-timeout") == 0;
            if (value == nullptr)
                return bad(error, error_size, "adversary: \"%s\" needs %s after it", word,
                           timeout ? "a time, such as 200ms" : "a command");
            if (timeout) {
                cfg->attacker_timeout_us = parse_time(value);
                // 0 and the -1 of bad text are both refused, since a timeout must be above zero.
                if (cfg->attacker_timeout_us <= 0)
                    return bad(error, error_size,
                               "adversary: \"%s\" after \"--attacker-timeout\": expected a time "
                               "above 0 and up to 60s, such as 200ms",
                               value);
            } else {
                cfg->attacker = value;
            }
            i++;
            last = -1;
            moves_from = moves_until = 0;
            continue;
        }
        // The move count before parse_move marks where the moves of this word begin.
        const size_t before = cfg->move_count;
        // When parse_move returns 0, it has already moved i to the move's last word.
        const int move = parse_move(argc, argv, &i, cfg, to, error, error_size);
        if (move > 0)
            return move;
        if (move == 0) {
            last = -1;
            moves_from = before;
            // An injection has its own time: no window.
            moves_until = cfg->moves[before].kind == Move::INJECT ? before : cfg->move_count;
            continue;
        }
        if (strcmp(word, "--seed") == 0 || strcmp(word, "--record") == 0 ||
            strcmp(word, "--log") == 0 || strcmp(word, "--script") == 0 ||
            strcmp(word, "--chart") == 0 || strcmp(word, "--label") == 0) {
            const bool seed = strcmp(word, "--seed") == 0;
            if (value == nullptr)
                return bad(error, error_size, "adversary: \"%s\" needs %s after it", word,
                           seed                           ? "a seed"
                           : strcmp(word, "--label") == 0 ? "what the chart's labels show"
                                                          : "a file name");
            // The seed may be any 64-bit value, 0 included.
            if (seed && !parse_whole(value, &cfg->seed))
                return bad(error, error_size,
                           "adversary: \"%s\" after \"--seed\": expected a whole number from 0 "
                           "to 18446744073709551615",
                           value);
            // label_parse judges the value, and its accepted words are listed in LABEL_WORDS.
            if (strcmp(word, "--label") == 0 && !label_parse(value, &cfg->label))
                return bad(error, error_size, "adversary: %s", LABEL_WORDS);
            if (seed)
                cfg->seed_given = true;
            else if (strcmp(word, "--label") == 0)
                cfg->label_given = true;
            else if (strcmp(word, "--record") == 0)
                cfg->record_path = value;
            else if (strcmp(word, "--log") == 0)
                cfg->log_path = value;
            else if (strcmp(word, "--chart") == 0)
                cfg->chart_path = value;
            else
                cfg->script_path = value;
            i++;
            last = -1;
            moves_from = moves_until = 0;
            continue;
        }
        if (strcmp(word, "from") == 0 || strcmp(word, "until") == 0) {
            Bound b{};
            // A window needs an impairment kind or a non-empty range of moves to attach to.
            // Options, direction words and injections clear both.
            if (last < 0 && moves_from == moves_until)
                return bad(error, error_size,
                           "adversary: \"%s\" must follow an impairment, as in \"loss 10%% from "
                           "5s\"",
                           word);
            if (value == nullptr)
                return bad(error, error_size,
                           "adversary: \"%s\" needs a time or a datagram number after it, such "
                           "as 5s or #12",
                           word);
            if (!parse_bound(value, &b))
                return bad(error, error_size,
                           "adversary: \"%s\" after \"%s\": expected a time from 0 to 60s or a "
                           "datagram number from #1, such as 5s or #12",
                           value, word);
            // The window goes to the last impairment kind in each selected direction and to each
            // move of the last move word. last and the range are kept, so "loss 10% from 1s until
            // 5s" sets both ends.
            for (int d = 0; d < DIRECTIONS && last >= 0; d++)
                if (to[d]) {
                    Window& w = cfg->dir[d].window[last];
                    (strcmp(word, "from") == 0 ? w.from : w.until) = b;
                }
            for (size_t k = moves_from; k < moves_until; k++) {
                Window& w = cfg->moves[k].window;
                (strcmp(word, "from") == 0 ? w.from : w.until) = b;
            }
            i++;
            continue;
        }
        if (strcmp(word, "delay") == 0) {
            // t is computed only when a value exists. The two checks below then separate a missing
            // time from a bad one.
            const int64_t t = value != nullptr ? parse_time(value) : -1;
            if (value == nullptr)
                return bad(error, error_size,
                           "adversary: \"%s\" needs a time after it, such as 250us, 20ms or 1.5s",
                           word);
            if (t < 0)
                return bad(error, error_size,
                           "adversary: \"%s\" after \"delay\": expected a time from 0 to 60s, "
                           "such as 250us, 20ms or 1.5s",
                           value);
            i++;
            // An optional jitter: the next word, when it is a time.
            int64_t j = 0;
            // A jitter is taken only when the next word parses as a time. "delay 20ms 5ms loss 1%"
            // gives t=20000 and j=5000, while "delay 20ms loss 1%" leaves j at 0.
            if (i + 1 < argc && parse_time(argv[i + 1]) >= 0)
                j = parse_time(argv[++i]);
            for (int d = 0; d < DIRECTIONS; d++)
                if (to[d]) {
                    cfg->dir[d].delay_us = t;
                    cfg->dir[d].jitter_us = j;
                    // A new delay resets its window, so a repeated delay does not inherit the
                    // window of the earlier one.
                    cfg->dir[d].window[DELAY] = Window{};
                }
            last = DELAY;
            moves_from = moves_until = 0;
            continue;
        }
        const ProbabilityName* name = probability(word);
        if (name != nullptr) {
            // p is a fraction from 0 to 1, so 10% arrives here as 0.1.
            const double p = value != nullptr ? parse_percent(value) : -1;
            if (value == nullptr)
                return bad(error, error_size,
                           "adversary: \"%s\" needs a percentage after it, such as 10%% or 0.5%%",
                           word);
            if (p < 0)
                return bad(error, error_size,
                           "adversary: \"%s\" after \"%s\": expected a percentage from 0%% to "
                           "100%%, such as 10%% or 0.5%%",
                           value, word);
            i++;
            // Loss may come in bursts: a mean run of at least one datagram,
            // and long enough for the share of losses asked.
            double burst = 0;
            if (name->kind == LOSS && i + 1 < argc && strcmp(argv[i + 1], "burst") == 0) {
                // The empty unit accepts a bare number such as 3 or 2.5.
                static const char* const units[] = {"", nullptr};
                size_t unit = 0;
                const char* n = i + 2 < argc ? argv[i + 2] : nullptr;
                burst = n != nullptr ? parse_number(n, units, &unit) : -1;
                if (n == nullptr)
                    return bad(error, error_size,
                               "adversary: \"%s\" needs a mean run of losses after it, such as 3",
                               "burst");
                // The mean run must be at least 1 and at least p/(1-p). At 75% loss p/(1-p) is 3,
                // so burst 2 fails and burst 3 passes. At 100%, p < 1 is false and the division by
                // 1-p is never done.
                if (burst < 1 || (p < 1 && p / (burst * (1 - p)) > 1)) {
                    char least[64];
                    // The minimum shown is the same bound, max(1, p/(1-p)), or 1 at 100% loss.
                    snprintf(least, sizeof least, "%.4g", p < 1 ? std::fmax(1, p / (1 - p)) : 1);
                    return bad(error, error_size,
                               "adversary: \"%s\" after \"burst\": expected a mean run of losses "
                               "of at least %s for this loss",
                               n, least);
                }
                // This steps over "burst" and its number. The loop's increment then passes the
                // number.
                i += 2;
            }
            for (int d = 0; d < DIRECTIONS; d++)
                if (to[d]) {
                    // The field is written through the member pointer from PROBABILITIES. Its
                    // window is reset, and a loss without burst stores 0, dropping any earlier
                    // burst.
                    cfg->dir[d].*(name->field) = p;
                    cfg->dir[d].window[name->kind] = Window{};
                    if (name->kind == LOSS)
                        cfg->dir[d].burst = burst;
                }
            last = name->kind;
            moves_from = moves_until = 0;
            continue;
        }
        // Reached by any word no branch above took, including stray values such as a third word
        // after delay.
        return bad(error, error_size, "adversary: unknown word \"%s\": expected %s", word,
                   IMPAIRMENT_WORDS);
    }
    // 0 is returned only after every word was consumed without error.
    return 0;
}
