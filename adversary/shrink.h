// Delta debugging (Zeller and Hildebrandt's ddmin): from a set of items that
// makes a test fail, a smallest subset that still does, found by removing
// chunks and keeping each removal after which the test still fails. Nothing
// here knows what the items are or how the test runs, so it can be tested
// with any predicate.
#ifndef ADVERSARY_SHRINK_H
#define ADVERSARY_SHRINK_H

#include <cstddef>

// One test of a subset: keep[i] says whether item i is in it.
struct ShrinkTest {
    const bool* keep;
    size_t n;       // items in all
    size_t kept;    // items in this subset
    size_t step;    // 1 for the first test, and so on
    bool repeated;  // a repeat of a test that has just failed
    bool confirms;  // a failure now completes the subset's confirmation
};

// True when the test fails with the subset.
typedef bool (*ShrinkFails)(const ShrinkTest* test, void* ctx);

struct ShrinkLimits {
    int repeats;       // each failure is confirmed by this many more tests, all failing
    size_t max_tests;  // stop after this many tests (repeats included); 0: no bound
};

struct ShrinkResult {
    size_t kept;      // items in the subset left in keep
    size_t tests;     // calls of the predicate, repeats included
    bool all_passed;  // the whole set did not fail: keep holds all of it
    bool stopped;     // max_tests ran out: keep fails but may not be smallest
};

// Shrinks the set of `n` items. The whole set is tested first (it must fail,
// or all_passed is set and nothing else is done), then the empty set, then
// ddmin's chunks and their complements. On return `keep` (of n entries) holds
// a failing subset from which no single item can be removed with the test
// still failing (1-minimal), unless `stopped`. A failure counts only when
// all its repeats fail too, since a test of real programs has timing of its
// own. Returns false, with keep untouched, only when memory runs out.
bool shrink_ddmin(size_t n, ShrinkFails fails, void* ctx, ShrinkLimits limits, bool* keep,
                  ShrinkResult* result);

#endif
