#include "util/hash_table.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/alloc_fail.h"
#include "tests/structure_check.h"

namespace {

int vals[8];

uint32_t bin_index(const HashTable* ht, const char* key)
{
    for (uint32_t i = 0; i < ht->num_bins; i++)
        for (const ListElem* e = ht->bins[i]->head; e != nullptr; e = e->next)
            if (strcmp(e->key, key) == 0)
                return i;
    return UINT32_MAX;
}

TEST(HashTable, ZeroBinsIsRefused)
{
    EXPECT_EQ(hash_table_create(0), nullptr);
    hash_table_free(nullptr);
}

TEST(HashTable, NewTableIsEmpty)
{
    HashTable* ht = hash_table_create(7);
    ASSERT_NE(ht, nullptr);
    EXPECT_EQ(ht->num_bins, 7U);
    EXPECT_EQ(hash_table_size(ht), 0U);
    for (uint32_t i = 0; i < ht->num_bins; i++)
        EXPECT_EQ(list_size(ht->bins[i]), 0U);
    EXPECT_EQ(hash_table_find(ht, "anything"), nullptr);
    EXPECT_EQ(hash_table_find(ht, ""), nullptr);
    hash_table_free(ht);
}

TEST(HashTable, DuplicateIsRefusedAndFirstValueStays)
{
    HashTable* ht = hash_table_create(10);
    EXPECT_EQ(hash_table_add(ht, "Alice", &vals[0]), 1);
    EXPECT_EQ(hash_table_add(ht, "Alice", &vals[1]), 0);
    EXPECT_EQ(hash_table_find(ht, "Alice"), &vals[0]);
    EXPECT_EQ(hash_table_size(ht), 1U);
    expect_table_sound(ht);
    hash_table_free(ht);
}

TEST(HashTable, DeleteAndReAdd)
{
    HashTable* ht = hash_table_create(10);
    hash_table_add(ht, "Alice", &vals[0]);
    hash_table_add(ht, "Bob", &vals[1]);
    hash_table_del(ht, "Charlie");
    EXPECT_EQ(hash_table_size(ht), 2U);
    hash_table_del(ht, "Alice");
    EXPECT_EQ(hash_table_size(ht), 1U);
    EXPECT_EQ(hash_table_find(ht, "Alice"), nullptr);
    EXPECT_EQ(hash_table_add(ht, "Alice", &vals[2]), 1);
    EXPECT_EQ(hash_table_find(ht, "Alice"), &vals[2]);
    EXPECT_EQ(hash_table_find(ht, "Bob"), &vals[1]);
    EXPECT_EQ(hash_table_size(ht), 2U);
    expect_table_sound(ht);
    hash_table_free(ht);
}

TEST(HashTable, KeysLieInTheirHashBins)
{
    HashTable* ht = hash_table_create(10);
    const std::pair<const char*, uint32_t> cases[] = {
        {"Alice", 3}, {"Bob", 8}, {"Charlie", 9}, {"", 0}};
    for (const auto& [key, bin] : cases) {
        SCOPED_TRACE(key);
        EXPECT_EQ(hash_table_add(ht, key, &vals[0]), 1);
        EXPECT_EQ(bin_index(ht, key), bin);
        EXPECT_EQ(hash_table_find(ht, key), &vals[0]);
    }
    hash_table_del(ht, "");
    EXPECT_EQ(hash_table_find(ht, ""), nullptr);
    EXPECT_EQ(hash_table_size(ht), 3U);
    expect_table_sound(ht);
    hash_table_free(ht);
}

// A key stored with a null value reads as absent, so it is accepted again and
// both elements count.
TEST(HashTable, NullValueIsAbsentAndMayBeAddedAgain)
{
    HashTable* ht = hash_table_create(1);
    EXPECT_EQ(hash_table_add(ht, "k", nullptr), 1);
    EXPECT_EQ(hash_table_find(ht, "k"), nullptr);
    EXPECT_EQ(hash_table_add(ht, "k", &vals[0]), 1);
    EXPECT_EQ(hash_table_size(ht), 2U);
    // The earlier, null element shadows the later one until it is deleted.
    EXPECT_EQ(hash_table_find(ht, "k"), nullptr);
    hash_table_del(ht, "k");
    EXPECT_EQ(hash_table_find(ht, "k"), &vals[0]);
    EXPECT_EQ(hash_table_size(ht), 1U);
    expect_table_sound(ht);
    hash_table_free(ht);
}

TEST(HashTable, KeyIsCopied)
{
    HashTable* ht = hash_table_create(10);
    char key[] = "Alice";
    hash_table_add(ht, key, &vals[0]);
    strcpy(key, "Bob");
    EXPECT_EQ(hash_table_find(ht, "Alice"), &vals[0]);
    EXPECT_EQ(hash_table_find(ht, "Bob"), nullptr);
    expect_table_sound(ht);
    hash_table_free(ht);
}

// Seeded random add/find/delete sequences, checked after every step against
// a vector of (key, value) in insertion order: the first element with a key
// is the one a find or delete sees, whatever the number of bins, and
// hash_table_foreach visits the vector bin by bin, keeping its order within
// a bin.
TEST(HashTable, RandomSequencesMatchModel)
{
    for (const uint32_t bins : {1U, 2U, 3U, 10U, 97U}) {
        for (unsigned seed = 1; seed <= 10; seed++) {
            SCOPED_TRACE("bins " + std::to_string(bins) + " seed " + std::to_string(seed));
            std::mt19937 rng(seed);
            std::vector<std::pair<std::string, void*>> model;
            auto first = [&](const std::string& key) {
                auto it = model.begin();
                while (it != model.end() && it->first != key)
                    ++it;
                return it;
            };
            HashTable* ht = hash_table_create(bins);
            for (int step = 0; step < 500 && !HasFailure(); step++) {
                std::string key(rng() % 3, 'a');
                for (char& c : key)
                    c = static_cast<char>("aBc\x80\xff"[rng() % 5]);
                void* val = rng() % 6 == 0 ? nullptr : &vals[rng() % 8];
                auto it = first(key);
                void* present = it == model.end() ? nullptr : it->second;
                switch (rng() % 3) {
                case 0: {
                    const int added = hash_table_add(ht, key.c_str(), val);
                    ASSERT_EQ(added, present == nullptr ? 1 : 0) << "add, step " << step;
                    if (added == 1)
                        model.emplace_back(key, val);
                    break;
                }
                case 1:
                    hash_table_del(ht, key.c_str());
                    if (it != model.end())
                        model.erase(it);
                    break;
                default:
                    break;
                }
                it = first(key);
                ASSERT_EQ(hash_table_find(ht, key.c_str()),
                          it == model.end() ? nullptr : it->second)
                    << "find, step " << step;
                ASSERT_EQ(hash_table_size(ht), model.size()) << "step " << step;
                expect_table_sound(ht);
            }
            EXPECT_EQ(visited(ht), in_visiting_order(model, bins));
            hash_table_free(ht);
        }
    }
}

// With 10 bins "Alice" lies in bin 3, "Bob" in bin 8 and "Charlie" in bin 9:
// the visit goes by bin, whatever the order of adding. The caller can release
// heap values on the way; a null table visits nothing.
TEST(HashTable, ForeachGoesByBinAndLetsTheCallerReleaseValues)
{
    HashTable* ht = hash_table_create(10);
    for (const char* key : {"Charlie", "Bob", "Alice"})
        hash_table_add(ht, key, strdup(key));
    std::vector<std::string> order;
    hash_table_foreach(
        ht,
        [](const char* key, void* val, void* arg) {
            EXPECT_STREQ(static_cast<char*>(val), key);
            free(val);
            static_cast<std::vector<std::string>*>(arg)->emplace_back(key);
        },
        &order);
    EXPECT_EQ(order, (std::vector<std::string>{"Alice", "Bob", "Charlie"}));
    hash_table_free(ht);
    EXPECT_TRUE(visited(static_cast<HashTable*>(nullptr)).empty());
}

// Every allocation that creating a table and adding to it makes, failed in
// turn: each gives the report naming what could not be allocated and exit
// status 1, never a table that is half built or an add that claims success.
TEST(HashTableDeath, ExhaustedAllocatorReportsAndExits)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* const create_reports[] = {
        "^Could not malloc HashTable: Cannot allocate memory\n$",
        "^Could not malloc HashTable bins: Cannot allocate memory\n$",
    };
    for (size_t n = 1; n <= std::size(create_reports); n++) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        EXPECT_EXIT(
            {
                alloc_fail_at(n);
                hash_table_create(2);
            },
            testing::ExitedWithCode(1), create_reports[n - 1]);
    }
    alloc_fail_at(0);
    HashTable* ht = hash_table_create(2);
    EXPECT_EQ(alloc_count(), std::size(create_reports));
    EXPECT_EXIT(
        {
            alloc_fail_at(1);
            if (hash_table_add(ht, "key", &vals[0]) == 1)
                fprintf(stderr, "add claimed success\n");
        },
        testing::ExitedWithCode(1), "^Could not malloc ListElem: Cannot allocate memory\n$");
    hash_table_free(ht);
}

// A workload touching every kind of allocation keyed storage makes.
void storage_workload()
{
    HashTable* ht = hash_table_create(3);
    const char* const keys[] = {"Alice", "Bob", "Charlie", "", "\xff", "Alice"};
    for (const char* key : keys)
        hash_table_add(ht, key, &vals[1]);
    hash_table_del(ht, "Bob");
    hash_table_add(ht, "Bob", &vals[2]);
    List* list = list_create();
    list_add(list, "x", nullptr);
    list_add(list, "x", &vals[3]);
    list_free(list);
    hash_table_free(ht);
}

// Every allocation of the workload failed in turn, one per run: each run ends
// with exactly one report and status 1, never a crash or a hang.
TEST(HashTableDeath, EveryAllocationFailedInTurn)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    alloc_fail_at(0);
    storage_workload();
    const size_t total = alloc_count();
    // The table and its bins; 5 adds (the second "Alice" is refused); the
    // re-added "Bob"; the list and its 2 adds.
    ASSERT_EQ(total, 2U + 5U + 1U + 1U + 2U);
    for (size_t n = 1; n <= total; n++) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
        EXPECT_EXIT(
            {
                alloc_fail_at(n);
                storage_workload();
            },
            testing::ExitedWithCode(1),
            "^Could not malloc (HashTable|HashTable bins|List|ListElem): Cannot allocate "
            "memory\n$");
    }
}

}  // namespace
