/*
 * Tests a list that maps copied string keys to caller-owned value pointers, with head and tail
 * pointers and appends in insertion order. Lookups compare keys byte for byte, return the first
 * match's value, and give null both for a missing key and for a stored null value. Each test
 * builds a list, changes it, and checks the whole chain with the structure_check helpers
 * (expect_chain, chain_fault, visited, Model), not just single lookups. Memory comes back through
 * list_free, and an allocation failure ends the process with status 1 and a message.
 */
#include "util/list.h"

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

// Only the addresses are used, as distinct value pointers; the ints are never read.
int vals[8];

// Adds the given keys in order, each with vals[i] as its value.
List* make_list(const std::vector<const char*>& keys)
{
    // Each key i gets &vals[i], so a list built here holds at most eight keys.
    List* list = list_create();
    for (size_t i = 0; i < keys.size(); i++)
        list_add(list, keys[i], &vals[i]);
    return list;
}

TEST(List, NewListIsEmptyAndNullListIsAccepted)
{
    List* list = list_create();
    EXPECT_EQ(list->head, nullptr);
    EXPECT_EQ(list->tail, nullptr);
    EXPECT_EQ(list_size(list), 0U);
    EXPECT_EQ(list_find(list, "a"), nullptr);
    list_free(list);

    // Both calls take a null list: find gives null and free does nothing.
    EXPECT_EQ(list_find(nullptr, "a"), nullptr);
    list_free(nullptr);
}

TEST(List, AddKeepsInsertionOrder)
{
    List* list = make_list({"one", "two", "three"});
    expect_chain(list, {"one", "two", "three"});
    // Checks that each append moved tail to the new element.
    EXPECT_EQ(list->tail->val, &vals[2]);
    EXPECT_EQ(list_find(list, "one"), &vals[0]);
    EXPECT_EQ(list_find(list, "two"), &vals[1]);
    EXPECT_EQ(list_find(list, "three"), &vals[2]);
    list_free(list);
}

// Removal from every position, checked against the whole structure.
TEST(List, DeleteFromEveryPosition)
{
    struct Case {
        std::vector<const char*> keys;
        const char* del;
        std::vector<std::string> after;
    };
    // Every case checks the full chain afterwards, so a stale head, tail or link shows up, not
    // just a wrong lookup.
    const Case cases[] = {
        {{"a", "b", "c"}, "a", {"b", "c"}},       // head
        {{"a", "b", "c"}, "b", {"a", "c"}},       // middle
        {{"a", "b", "c"}, "c", {"a", "b"}},       // tail
        {{"a"}, "a", {}},                         // the only element
        {{"a", "b", "c"}, "x", {"a", "b", "c"}},  // absent
        {{"a", "b", "c"}, "A", {"a", "b", "c"}},  // case matters
        {{"a", "b", "c"}, "", {"a", "b", "c"}},   // empty key, absent
        {{}, "a", {}},                            // empty list
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("delete ") + c.del + " from " + std::to_string(c.keys.size()));
        List* list = make_list(c.keys);
        list_del(list, c.del);
        expect_chain(list, c.after);
        // Here every key is unique, so one delete leaves no match.
        EXPECT_EQ(list_find(list, c.del), nullptr);
        list_free(list);
    }
}

TEST(List, AddAfterRemovingTheOnlyElement)
{
    List* list = make_list({"a"});
    list_del(list, "a");
    list_add(list, "b", &vals[1]);
    expect_chain(list, {"b"});
    // Deleting the last element must clear both head and tail; otherwise this add would link after
    // a freed element.
    EXPECT_EQ(list->head, list->tail);
    list_free(list);
}

TEST(List, DuplicateKeysKeepBothAndFirstWins)
{
    // Adding does not reject duplicates: the size is 3, and find returns the earliest "k".
    List* list = make_list({"k", "x", "k"});
    EXPECT_EQ(list_size(list), 3U);
    EXPECT_EQ(list_find(list, "k"), &vals[0]);
    // Deleting removes only the earliest match, so the later "k" becomes visible to find.
    list_del(list, "k");
    expect_chain(list, {"x", "k"});
    EXPECT_EQ(list_find(list, "k"), &vals[2]);
    list_del(list, "k");
    expect_chain(list, {"x"});
    EXPECT_EQ(list_find(list, "k"), nullptr);
    list_free(list);
}

TEST(List, KeyIsCopiedAndCaseSensitive)
{
    char key[] = "Key";
    List* list = list_create();
    list_add(list, key, &vals[0]);
    // Changing the caller's buffer after the add leaves the stored key "Key", because the list
    // keeps its own copy at another address.
    key[0] = 'k';
    EXPECT_NE(list->head->key, key);
    EXPECT_STREQ(list->head->key, "Key");
    EXPECT_EQ(list_find(list, "Key"), &vals[0]);
    EXPECT_EQ(list_find(list, "key"), nullptr);
    list_free(list);
}

TEST(List, NullValueReadsAsAbsent)
{
    List* list = list_create();
    list_add(list, "n", nullptr);
    EXPECT_EQ(list_size(list), 1U);
    // find returns the stored value itself, so a null value reads as absent even though size
    // counts the element.
    EXPECT_EQ(list_find(list, "n"), nullptr);
    list_free(list);
}

TEST(List, KeysWithHighBytesAndEmptyKey)
{
    // Keys with bytes above 0x7f and the empty key are found like any other.
    List* list = make_list({"\xff\x80", "", "\xc3\xa9"});
    EXPECT_EQ(list_find(list, "\xff\x80"), &vals[0]);
    EXPECT_EQ(list_find(list, ""), &vals[1]);
    EXPECT_EQ(list_find(list, "\xc3\xa9"), &vals[2]);
    list_free(list);
}

// Random adds and deletes against a vector of (key, value) in insertion order;
// list_foreach visits exactly that vector.
TEST(List, RandomSequencesMatchModel)
{
    for (unsigned seed = 1; seed <= 20; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        Model model;
        List* list = list_create();
        for (int step = 0; step < 400; step++) {
            // Keys are one or two copies of 'a', 'b' or 'c', so the six possible keys collide
            // often, giving duplicates and deletes of absent keys.
            const std::string key(1 + rng() % 2, static_cast<char>('a' + rng() % 3));
            // About one value in five is null, which exercises the absent-on-null rule against the
            // model.
            void* val = rng() % 5 == 0 ? nullptr : &vals[rng() % 8];
            if (rng() % 2 == 0) {
                list_add(list, key.c_str(), val);
                model.emplace_back(key, val);
            } else {
                list_del(list, key.c_str());
                model_del(model, key);
            }
            EXPECT_EQ(chain_fault(list), "") << "step " << step;
            ASSERT_EQ(list_find(list, key.c_str()), model_find(model, key)) << "step " << step;
            ASSERT_EQ(visited(list), model) << "visit, step " << step;
            // Stops this seed after its first failure so one fault does not repeat 400 times.
            if (HasFailure())
                break;
        }
        list_free(list);
    }
}

// A caller stores heap values and releases them through list_foreach before
// list_free; the leak checkers (ASan, valgrind) see nothing left over. A null
// list visits nothing.
TEST(List, ForeachLetsTheCallerReleaseValues)
{
    List* list = list_create();
    for (const char* key : {"a", "b", "a"})
        list_add(list, key, strdup(key));
    int calls = 0;
    list_foreach(
        list,
        [](const char* key, void* val, void* arg) {
            EXPECT_STREQ(static_cast<char*>(val), key);
            free(val);
            ++*static_cast<int*>(arg);
        },
        &calls);
    // Three calls for three adds: the duplicate "a" is visited too, each element once.
    EXPECT_EQ(calls, 3);
    list_free(list);
    EXPECT_TRUE(visited(static_cast<List*>(nullptr)).empty());
}

using ListDeath = testing::Test;

TEST(ListDeath, ExhaustedAllocatorReportsAndExits)
{
    // The failure is armed inside each EXPECT_EXIT block, so only the child process sees it; the
    // parent's allocator is untouched.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alloc_fail_at(1);
            list_create();
        },
        testing::ExitedWithCode(1), "^Could not malloc List: Cannot allocate memory\n$");
    EXPECT_EXIT(
        {
            List* list = list_create();
            alloc_fail_at(1);
            list_add(list, "key", nullptr);
        },
        testing::ExitedWithCode(1), "^Could not malloc ListElem: Cannot allocate memory\n$");
}

}  // namespace
