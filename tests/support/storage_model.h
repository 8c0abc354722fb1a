// A model of keyed storage, for tests and fuzz targets that check the list
// and the table against it: the elements as a vector of (key, value) in
// insertion order, and what the structures must look like. Nothing here
// depends on a test framework: a check returns what is wrong, or "".
#ifndef TESTS_SUPPORT_STORAGE_MODEL_H
#define TESTS_SUPPORT_STORAGE_MODEL_H

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "util/hash_table.h"

using Model = std::vector<std::pair<std::string, void*>>;

inline uint32_t model_bin(const std::string& key, uint32_t num_bins)
{
    return hash(key.c_str(), static_cast<int>(key.size())) % num_bins;
}

// The value of the first element with `key`, or null, as list_find answers.
inline void* model_find(const Model& m, const std::string& key)
{
    for (const auto& kv : m)
        if (kv.first == key)
            return kv.second;
    return nullptr;
}

// Removes the first element with `key`, as list_del does.
inline void model_del(Model& m, const std::string& key)
{
    const auto it =
        std::find_if(m.begin(), m.end(), [&](const auto& kv) { return kv.first == key; });
    if (it != m.end())
        m.erase(it);
}

// The order a table visits the elements added in `m` order: bin by bin, and
// within a bin in the order added.
inline Model in_visiting_order(Model m, uint32_t num_bins)
{
    std::stable_sort(m.begin(), m.end(), [num_bins](const auto& a, const auto& b) {
        return model_bin(a.first, num_bins) < model_bin(b.first, num_bins);
    });
    return m;
}

inline void model_collect(const char* key, void* val, void* arg)
{
    static_cast<Model*>(arg)->emplace_back(key, val);
}

// What list_foreach or hash_table_foreach visits, in visiting order.
inline Model visited(const List* list)
{
    Model seen;
    list_foreach(list, model_collect, &seen);
    return seen;
}

inline Model visited(const HashTable* ht)
{
    Model seen;
    hash_table_foreach(ht, model_collect, &seen);
    return seen;
}

// What is wrong with the chain of `list`, or "": it must end at tail with a
// null next after exactly `size` elements (head and tail null when empty)
// and, with num_bins above 0, hold only keys of bin `bin`.
inline std::string chain_fault(const List* list, uint32_t bin = 0, uint32_t num_bins = 0)
{
    uint32_t n = 0;
    const ListElem* last = nullptr;
    for (const ListElem* e = list->head; e != nullptr; e = e->next) {
        if (n++ == list->size)
            return "more elements than the size, " + std::to_string(list->size);
        if (num_bins > 0 && model_bin(e->key, num_bins) != bin)
            return "key \"" + std::string(e->key) + "\" in bin " + std::to_string(bin);
        last = e;
    }
    if (n != list->size)
        return std::to_string(n) + " elements, size " + std::to_string(list->size);
    if (list->tail != last)
        return "tail is not the last element";
    if ((list->head == nullptr) != (list->size == 0))
        return "head and size disagree";
    return "";
}

// What is wrong with the table, or "": every bin's chain is sound and holds
// only its own keys, and the size is the sum of the bins' sizes.
inline std::string table_fault(const HashTable* ht)
{
    uint32_t total = 0;
    for (uint32_t i = 0; i < ht->num_bins; i++) {
        const std::string fault = chain_fault(ht->bins[i], i, ht->num_bins);
        if (!fault.empty())
            return "bin " + std::to_string(i) + ": " + fault;
        total += ht->bins[i]->size;
    }
    if (ht->size != total)
        return "size " + std::to_string(ht->size) + ", bins hold " + std::to_string(total);
    return "";
}

// The keys of the chain from head, in order.
inline std::vector<std::string> chain_keys(const List* list)
{
    std::vector<std::string> keys;
    for (const ListElem* e = list->head; e != nullptr && keys.size() <= list->size; e = e->next)
        keys.emplace_back(e->key);
    return keys;
}

#endif
