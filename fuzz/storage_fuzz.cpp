// Drives a hash table and a stand-alone list with a byte stream of
// operations, and after every step compares both with a simple model (a
// vector of key and value in insertion order) and checks the structures' own
// invariants: size equals the number of elements, every element lies in its
// key's bin, head and tail agree with the chain. The table's touched bin is
// checked after every step and every bin once the input is done, and so is
// what visiting each structure yields: the model, in bin order for the table.
//
// Input: one byte choosing the number of bins, then operations of the form
//   op byte | key length byte | key bytes (a NUL ends the key early)
// where the op byte's low two bits pick add, find or delete, bit 2 picks the
// table or the list, and bits 3-5 pick the value (0 is null).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "util/hash_table.h"

namespace {

using Model = std::vector<std::pair<std::string, void*>>;

int values[7];

Model::iterator first_of(Model& m, const std::string& key)
{
    auto it = m.begin();
    while (it != m.end() && it->first != key)
        ++it;
    return it;
}

void* model_find(Model& m, const std::string& key)
{
    const auto it = first_of(m, key);
    return it == m.end() ? nullptr : it->second;
}

void model_del(Model& m, const std::string& key)
{
    const auto it = first_of(m, key);
    if (it != m.end())
        m.erase(it);
}

// The chain is sound and holds `size` elements; returns how many of them lie
// in `bin` of `num_bins` (all of them when num_bins is 0).
uint32_t check_chain(const List* list, uint32_t bin, uint32_t num_bins)
{
    uint32_t n = 0;
    uint32_t placed = 0;
    const ListElem* last = nullptr;
    for (const ListElem* e = list->head; e != nullptr; e = e->next) {
        FUZZ_CHECK(n < list->size);
        n++;
        last = e;
        if (num_bins == 0 || hash(e->key, static_cast<int>(strlen(e->key))) % num_bins == bin)
            placed++;
    }
    FUZZ_CHECK(n == list->size);
    FUZZ_CHECK(list->tail == last);
    FUZZ_CHECK((list->head == nullptr) == (list->size == 0));
    FUZZ_CHECK(last == nullptr || last->next == nullptr);
    return placed;
}

void check_table(const HashTable* ht, const Model& m)
{
    uint32_t total = 0;
    for (uint32_t i = 0; i < ht->num_bins; i++) {
        FUZZ_CHECK(check_chain(ht->bins[i], i, ht->num_bins) == ht->bins[i]->size);
        total += ht->bins[i]->size;
    }
    FUZZ_CHECK(total == ht->size);
    FUZZ_CHECK(hash_table_size(ht) == m.size());
}

void check_list(const List* list, const Model& m)
{
    check_chain(list, 0, 0);
    FUZZ_CHECK(list_size(list) == m.size());
    const ListElem* e = list->head;
    for (const auto& kv : m) {
        FUZZ_CHECK(e != nullptr && kv.first == e->key && kv.second == e->val);
        e = e->next;
    }
}

void collect(const char* key, void* val, void* arg)
{
    static_cast<Model*>(arg)->emplace_back(key, val);
}

// Visiting yields every element once: the list in insertion order, the
// table bin by bin and in insertion order within a bin.
void check_visits(const HashTable* ht, Model table_model, const List* list, const Model& list_model)
{
    Model seen;
    list_foreach(list, collect, &seen);
    FUZZ_CHECK(seen == list_model);
    seen.clear();
    hash_table_foreach(ht, collect, &seen);
    const auto bin = [ht](const std::string& k) {
        return hash(k.c_str(), static_cast<int>(k.size())) % ht->num_bins;
    };
    std::stable_sort(table_model.begin(), table_model.end(),
                     [&bin](const auto& a, const auto& b) { return bin(a.first) < bin(b.first); });
    FUZZ_CHECK(seen == table_model);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    static const uint32_t bin_counts[] = {1, 2, 3, 7, 10, 64, 1000, 4096};
    HashTable* ht = hash_table_create(bin_counts[data[0] % 8]);
    List* list = list_create();
    Model table_model;
    Model list_model;
    size_t pos = 1;
    while (pos + 2 <= size) {
        const uint8_t op = data[pos];
        const size_t want = data[pos + 1] % 16;
        pos += 2;
        const size_t len = want < size - pos ? want : size - pos;
        std::string key(reinterpret_cast<const char*>(data + pos), len);
        pos += len;
        key.resize(strnlen(key.c_str(), key.size()));  // a C string ends at its first NUL
        const unsigned v = (op >> 3) & 7;
        void* val = v == 0 ? nullptr : &values[v - 1];
        const bool on_table = (op & 4) == 0;
        Model& m = on_table ? table_model : list_model;
        switch (op & 3) {
        case 0:
            if (on_table) {
                const bool present = model_find(m, key) != nullptr;
                FUZZ_CHECK(hash_table_add(ht, key.c_str(), val) == (present ? 0 : 1));
                if (!present)
                    m.emplace_back(key, val);
            } else {
                list_add(list, key.c_str(), val);
                m.emplace_back(key, val);
            }
            break;
        case 1:
            if (on_table)
                hash_table_del(ht, key.c_str());
            else
                list_del(list, key.c_str());
            model_del(m, key);
            break;
        default:
            break;
        }
        if (on_table) {
            FUZZ_CHECK(hash_table_find(ht, key.c_str()) == model_find(m, key));
            // The touched bin after every step; the whole table at the end.
            const uint32_t bin = hash(key.c_str(), static_cast<int>(key.size())) % ht->num_bins;
            FUZZ_CHECK(check_chain(ht->bins[bin], bin, ht->num_bins) == ht->bins[bin]->size);
            FUZZ_CHECK(hash_table_size(ht) == m.size());
        } else {
            FUZZ_CHECK(list_find(list, key.c_str()) == model_find(m, key));
            check_list(list, m);
        }
    }
    check_table(ht, table_model);
    check_visits(ht, table_model, list, list_model);
    hash_table_free(ht);
    list_free(list);
    return 0;
}
