// The adversary's timer queue against a simple model: a sorted list.
#include "adversary/timers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

// Random due times from a small range (so that ties are common), pushes and
// pops interleaved: every pop gives the earliest due time, ties in the order
// they were pushed. Small and large queues run both sift paths at every
// depth.
TEST(AdversaryTimers, EarliestFirstTiesInArrivalOrder)
{
    struct Case {
        int64_t range;  // due times from 0 to range - 1
        int pushes;
        int pop_every;  // a pop after every this many pushes (0: none until the end)
    };
    const Case cases[] = {{1, 1, 0}, {3, 10, 0}, {50, 1000, 3}, {1000000, 5000, 2}, {1, 300, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pushes << " pushes over " << c.range);
        std::mt19937_64 rng(static_cast<uint64_t>(c.pushes) * 7919 +
                            static_cast<uint64_t>(c.range));
        TimerQueue q{};
        // The items are the places of an array, in the order they are pushed.
        std::vector<int> items(static_cast<size_t>(c.pushes));
        // The model: (due, item's place) pairs, taken out from the smallest.
        std::vector<std::pair<int64_t, size_t>> model;
        auto pop_and_check = [&] {
            ASSERT_FALSE(model.empty());
            const auto least = std::min_element(model.begin(), model.end());
            const TimerEntry* top = timers_peek(&q);
            ASSERT_NE(top, nullptr);
            EXPECT_EQ(top->due_us, least->first);
            EXPECT_EQ(timers_pop(&q), &items[least->second]);
            model.erase(least);
        };
        for (int i = 0; i < c.pushes; i++) {
            const auto due = static_cast<int64_t>(rng() % static_cast<uint64_t>(c.range));
            const auto place = static_cast<size_t>(i);
            ASSERT_TRUE(timers_push(&q, due, &items[place]));
            model.emplace_back(due, place);
            if (c.pop_every > 0 && i % c.pop_every == 0)
                pop_and_check();
        }
        while (!model.empty())
            pop_and_check();
        EXPECT_EQ(timers_peek(&q), nullptr);
        EXPECT_EQ(timers_pop(&q), nullptr);
        timers_free(&q);
    }
}

}  // namespace
