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
#include "tests/support/storage_model.h"
#include "util/hash_table.h"

namespace {

int values[7];

// The table and the list agree with their models: sound chains, every key in
// its bin, the sizes, and what visiting yields (the list in insertion order,
// the table bin by bin and in insertion order within a bin).
void check_table(const HashTable* ht, const Model& m)
{
    FUZZ_CHECK(table_fault(ht).empty());
    FUZZ_CHECK(hash_table_size(ht) == m.size());
    FUZZ_CHECK(visited(ht) == in_visiting_order(m, ht->num_bins));
}

void check_list(const List* list, const Model& m)
{
    FUZZ_CHECK(chain_fault(list).empty());
    FUZZ_CHECK(list_size(list) == m.size());
    FUZZ_CHECK(visited(list) == m);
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
            const uint32_t bin = model_bin(key, ht->num_bins);
            FUZZ_CHECK(chain_fault(ht->bins[bin], bin, ht->num_bins).empty());
            FUZZ_CHECK(hash_table_size(ht) == m.size());
        } else {
            FUZZ_CHECK(list_find(list, key.c_str()) == model_find(m, key));
            check_list(list, m);
        }
    }
    check_table(ht, table_model);
    check_list(list, list_model);
    hash_table_free(ht);
    list_free(list);
    return 0;
}
