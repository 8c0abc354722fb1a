// Whole-structure checks shared by the keyed-storage tests.
#ifndef TESTS_STRUCTURE_CHECK_H
#define TESTS_STRUCTURE_CHECK_H

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "util/hash_table.h"

// The chain from head holds exactly `keys` in order, ends at tail with a null
// next, and size agrees; an empty list has null head and tail.
inline void expect_chain(const List* list, const std::vector<std::string>& keys)
{
    std::vector<std::string> seen;
    const ListElem* last = nullptr;
    for (const ListElem* e = list->head; e != nullptr && seen.size() <= keys.size(); e = e->next) {
        seen.emplace_back(e->key);
        last = e;
    }
    EXPECT_EQ(seen, keys);
    EXPECT_EQ(list->size, keys.size());
    EXPECT_EQ(list->tail, last);
    if (keys.empty()) {
        EXPECT_EQ(list->head, nullptr);
    }
}

// Every element lies in its key's bin, every bin's chain is sound, and the
// table's size is the sum of the bins' sizes.
inline void expect_table_sound(const HashTable* ht)
{
    uint32_t total = 0;
    for (uint32_t i = 0; i < ht->num_bins; i++) {
        const List* bin = ht->bins[i];
        std::vector<std::string> keys;
        for (const ListElem* e = bin->head; e != nullptr && keys.size() <= bin->size; e = e->next) {
            keys.emplace_back(e->key);
            EXPECT_EQ(hash(e->key, static_cast<int>(keys.back().size())) % ht->num_bins, i)
                << "key \"" << e->key << "\" in the wrong bin";
        }
        expect_chain(bin, keys);
        total += bin->size;
    }
    EXPECT_EQ(ht->size, total);
}

using Pairs = std::vector<std::pair<std::string, void*>>;

// What list_foreach or hash_table_foreach visits, in visiting order.
inline void collect_pair(const char* key, void* val, void* arg)
{
    static_cast<Pairs*>(arg)->emplace_back(key, val);
}

inline Pairs visited(const List* list)
{
    Pairs seen;
    list_foreach(list, collect_pair, &seen);
    return seen;
}

inline Pairs visited(const HashTable* ht)
{
    Pairs seen;
    hash_table_foreach(ht, collect_pair, &seen);
    return seen;
}

// The order a table visits the elements added in `model` order: bin by bin,
// and within a bin in the order added.
inline Pairs in_visiting_order(Pairs model, uint32_t num_bins)
{
    std::stable_sort(model.begin(), model.end(), [num_bins](const auto& a, const auto& b) {
        return hash(a.first.c_str(), static_cast<int>(a.first.size())) % num_bins <
               hash(b.first.c_str(), static_cast<int>(b.first.size())) % num_bins;
    });
    return model;
}

#endif
