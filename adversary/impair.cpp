#include "adversary/impair.h"

namespace {

// splitmix64 over the seed, with the direction and the stream's own constant
// mixed in, fills the state.
void rng_seed(Rng* r, uint64_t seed, Direction d, uint64_t stream)
{
    uint64_t x = seed ^ (0x9E3779B97F4A7C15ULL * (static_cast<uint64_t>(d) + 1)) ^ stream;
    for (uint64_t& word : r->s) {
        x += 0x9E3779B97F4A7C15ULL;
        uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        word = z ^ (z >> 31);
    }
}

// The burst chain's next state. Gilbert's model: a datagram is lost exactly
// while the chain is in its losing state, which it leaves with probability
// 1/N after each loss, so runs of losses are geometric with mean N; it enters
// that state with the probability that makes the long-run share of losses P.
// The first datagram starts from that long-run share.
bool burst_step(FateStream* s, double p, double n)
{
    const double u = rng_unit(&s->burst);
    if (!s->started) {
        s->started = true;
        s->losing = u < p;
    } else if (p >= 1) {
        s->losing = true;
    } else if (s->losing) {
        s->losing = u >= 1 / n;
    } else {
        s->losing = u < p / (n * (1 - p));
    }
    return s->losing;
}

bool bound_passed(const Bound& b, const Place* at)
{
    return b.kind == Bound::TIME ? at->elapsed_us >= b.value
                                 : static_cast<int64_t>(at->number) >= b.value;
}

}  // namespace

const char* direction_name(Direction d)
{
    return d == TO_BANK ? "to-bank" : "to-atm";
}

void fate_stream_seed(FateStream* s, uint64_t seed, Direction d)
{
    *s = FateStream{};
    rng_seed(&s->main, seed, d, 0);
    rng_seed(&s->burst, seed, d, 0x6275727374ULL);
}

void move_stream_seed(Rng* r, uint64_t seed, Direction d)
{
    rng_seed(r, seed, d, 0x6d6f766573ULL);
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

bool window_open(const Window* w, const Place* at)
{
    if (w->from.kind != Bound::NONE && !bound_passed(w->from, at))
        return false;
    if (w->until.kind == Bound::NONE)
        return true;
    return w->until.kind == Bound::TIME ? at->elapsed_us <= w->until.value
                                        : static_cast<int64_t>(at->number) <= w->until.value;
}

Fate impair_decide(const Impairments* im, FateStream* s, const Place* at, size_t size)
{
    // Always the same ten draws from the main stream, in this order, and one
    // from the burst stream when losses come in bursts.
    Rng* r = &s->main;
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
    const bool burst_loss = im->burst > 0 && burst_step(s, im->loss, im->burst);
    auto open = [&](ImpairmentKind k) { return window_open(&im->window[k], at); };

    Fate f{};
    f.dropped = (im->burst > 0 ? burst_loss : u_loss < im->loss) && open(LOSS);
    if (f.dropped)
        return f;
    size_t len = size;
    f.truncated = len > 0 && u_truncate < im->truncate && open(TRUNCATE);
    if (f.truncated) {
        f.cut_to = cut_pick % len;
        len = f.cut_to;
    }
    f.corrupted = len > 0 && u_corrupt < im->corrupt && open(CORRUPT);
    if (f.corrupted)
        f.corrupt_bit = bit_pick % (len * 8);
    f.delayed = (im->delay_us > 0 || im->jitter_us > 0) && open(DELAY);
    if (f.delayed) {
        const auto jitter =
            static_cast<int64_t>((2 * u_jitter - 1) * static_cast<double>(im->jitter_us));
        f.delay_us = im->delay_us + jitter > 0 ? im->delay_us + jitter : 0;
    }
    f.reordered = u_reorder < im->reorder && open(REORDER);
    f.duplicated = u_duplicate < im->duplicate && open(DUPLICATE);
    f.replayed = u_replay < im->replay && open(REPLAY);
    f.replay_pick = replay_pick;
    return f;
}
