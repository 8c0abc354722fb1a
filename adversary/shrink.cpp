// ddmin over an array of item numbers: the current failing set, split into
// `parts` chunks of nearly equal size. A failing chunk becomes the set (and
// the split starts again from two); else a failing complement does (with one
// chunk fewer); else the split doubles, until chunks are single items and
// none can go.
#include "adversary/shrink.h"

#include <algorithm>
#include <cstdlib>

namespace {

struct Shrink {
    ShrinkFails fails;
    void* ctx;
    ShrinkLimits limits;
    size_t n;
    bool* mask;  // the subset under test
    ShrinkResult* result;
};

bool out_of_tests(const Shrink* s)
{
    return s->limits.max_tests != 0 && s->result->tests >= s->limits.max_tests;
}

// Tests the items of `set` (`count` of them), with the repeats a failure
// needs. A test that the bound does not allow counts as a pass.
bool fails_with(Shrink* s, const size_t* set, size_t count)
{
    std::fill(s->mask, s->mask + s->n, false);
    for (size_t i = 0; i < count; i++)
        s->mask[set[i]] = true;
    for (int attempt = 0; attempt <= s->limits.repeats; attempt++) {
        if (out_of_tests(s)) {
            s->result->stopped = true;
            return false;
        }
        const ShrinkTest t{
            s->mask, s->n, count, ++s->result->tests, attempt > 0, attempt == s->limits.repeats};
        if (!s->fails(&t, s->ctx))
            return false;
    }
    return true;
}

// The bounds of chunk `i` of `parts` over `count` items.
size_t chunk_start(size_t count, size_t parts, size_t i)
{
    return count * i / parts;
}

}  // namespace

bool shrink_ddmin(size_t n, ShrinkFails fails, void* ctx, ShrinkLimits limits, bool* keep,
                  ShrinkResult* result)
{
    *result = ShrinkResult{};
    auto* set = static_cast<size_t*>(calloc(n > 0 ? n : 1, sizeof(size_t)));
    auto* trial = static_cast<size_t*>(calloc(n > 0 ? n : 1, sizeof(size_t)));
    auto* mask = static_cast<bool*>(malloc(n > 0 ? n : 1));
    if (set == nullptr || trial == nullptr || mask == nullptr) {
        free(set);
        free(trial);
        free(mask);
        return false;
    }
    Shrink s{fails, ctx, limits, n, mask, result};
    size_t count = n;
    for (size_t i = 0; i < n; i++)
        set[i] = i;

    if (!fails_with(&s, set, count)) {
        result->all_passed = !result->stopped;
    } else if (n > 0 && fails_with(&s, set, 0)) {
        count = 0;
    } else {
        size_t parts = 2;
        while (count >= 2 && !result->stopped) {
            parts = std::min(parts, count);
            bool reduced = false;
            // A chunk alone.
            for (size_t i = 0; i < parts && !reduced && !result->stopped; i++) {
                const size_t from = chunk_start(count, parts, i);
                const size_t to = chunk_start(count, parts, i + 1);
                if (fails_with(&s, set + from, to - from)) {
                    std::copy(set + from, set + to, trial);
                    std::copy(trial, trial + (to - from), set);
                    count = to - from;
                    parts = 2;
                    reduced = true;
                }
            }
            // All but a chunk (with two chunks, the same tests as above).
            for (size_t i = 0; parts > 2 && i < parts && !reduced && !result->stopped; i++) {
                const size_t from = chunk_start(count, parts, i);
                const size_t to = chunk_start(count, parts, i + 1);
                size_t k = 0;
                for (size_t j = 0; j < count; j++)
                    if (j < from || j >= to)
                        trial[k++] = set[j];
                if (fails_with(&s, trial, k)) {
                    std::copy(trial, trial + k, set);
                    count = k;
                    parts = std::max<size_t>(parts - 1, 2);
                    reduced = true;
                }
            }
            if (!reduced) {
                if (parts >= count)
                    break;
                parts = std::min(parts * 2, count);
            }
        }
    }
    if (!result->all_passed) {
        std::fill(keep, keep + n, false);
        for (size_t i = 0; i < count; i++)
            keep[set[i]] = true;
        result->kept = count;
    } else {
        std::fill(keep, keep + n, true);
        result->kept = n;
    }
    free(set);
    free(trial);
    free(mask);
    return true;
}
