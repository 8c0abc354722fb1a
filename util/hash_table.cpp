// The bins live in one allocation: the array of `num_bins` list pointers that
// `bins` points at, followed by the `num_bins` List records themselves, the
// i-th pointer pointing at the i-th record. A lookup therefore finds its bin
// by arithmetic, without loading the pointer: one cache miss fewer per
// operation on a large table, and no allocation overhead per bin.
//
// The table calls only keyed storage's internal functions, never the public
// list_* or hash: in the shared library those internal calls cannot be taken
// over by a program's own functions of the same names, and from the static
// library a program that uses only the table links nothing that defines them.
#include "util/hash_table.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/storage_internal.h"
#include "util/superfast_hash.h"

using namespace ks;

namespace {

inline List* bin_records(const HashTable* ht)
{
    return reinterpret_cast<List*>(ht->bins + ht->num_bins);
}

// The bin of a key: its hash, computed inline (the table's own copy of
// `hash`, so that a lookup makes no call before the walk of its bin), modulo
// the number of bins. The empty key hashes to 0.
inline List* bin_of(const HashTable* ht, const char* key)
{
    const size_t len = strlen(key);
    const uint32_t h = len == 0 ? 0
                                : ks_superfast_hash(reinterpret_cast<const unsigned char*>(key),
                                                    static_cast<int>(len));
    return bin_records(ht) + h % ht->num_bins;
}

}  // namespace

HashTable* hash_table_create(uint32_t num_bins)
{
    if (num_bins == 0)
        return nullptr;
    auto* ht = static_cast<HashTable*>(ks_alloc(sizeof(HashTable), "HashTable"));
    ht->num_bins = num_bins;
    // An array of pointers to lists, then the lists: the size of a pointer is
    // meant. Where size_t cannot hold the product (32-bit hosts and a huge
    // count), no allocator could serve it: report it like any failed one.
    constexpr size_t per_bin = sizeof(List*) + sizeof(List);  // NOLINT(bugprone-sizeof-expression)
    size_t bytes = 0;
    if (__builtin_mul_overflow(per_bin, size_t{num_bins}, &bytes))
        ks_alloc_failed("HashTable bins", ENOMEM);
    ht->bins = static_cast<List**>(ks_alloc(bytes, "HashTable bins"));
    List* lists = bin_records(ht);
    for (uint32_t i = 0; i < num_bins; i++) {
        lists[i] = List{nullptr, nullptr, 0};
        ht->bins[i] = &lists[i];
    }
    ht->size = 0;
    return ht;
}

void hash_table_free(HashTable* ht)
{
    if (ht == nullptr)
        return;
    for (uint32_t i = 0; i < ht->num_bins; i++)
        ks_release_chain(ht->bins[i]->head);
    free(ht->bins);  // the list records too
    free(ht);
}

int hash_table_add(HashTable* ht, const char* key, void* val)
{
    List* bin = bin_of(ht, key);
    const ListElem* e = ks_find_elem(bin, key);
    if (e != nullptr && e->val != nullptr)
        return 0;
    ks_list_add(bin, key, val);
    ht->size++;
    return 1;
}

void* hash_table_find(HashTable* ht, const char* key)
{
    const ListElem* e = ks_find_elem(bin_of(ht, key), key);
    return e != nullptr ? e->val : nullptr;
}

void hash_table_del(HashTable* ht, const char* key)
{
    List* bin = bin_of(ht, key);
    const uint32_t before = bin->size;
    ks_list_del(bin, key);
    ht->size -= before - bin->size;
}

uint32_t hash_table_size(const HashTable* ht)
{
    return ht->size;
}

void hash_table_foreach(const HashTable* ht, ListVisitFn fn, void* arg)
{
    if (ht == nullptr)
        return;
    for (uint32_t i = 0; i < ht->num_bins; i++)
        ks_list_foreach(ht->bins[i], fn, arg);
}
