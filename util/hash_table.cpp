// The bins live in one allocation: the array of `num_bins` list pointers that
// `bins` points at, followed by the `num_bins` List records themselves, the
// i-th pointer pointing at the i-th record. A lookup therefore finds its bin
// by arithmetic, without loading the pointer: one cache miss fewer per
// operation on a large table, and no allocation overhead per bin.
#include "util/hash_table.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/storage_internal.h"

namespace {

// Two bytes as a little-endian unsigned value, whatever the host's order.
inline uint32_t read16(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
}

// One byte as a signed char widened to 32 bits: 0x80 and above count as
// negative. The trailing bytes of SuperFastHash are read this way on purpose.
inline uint32_t read_signed8(const unsigned char* p)
{
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
}

// SuperFastHash of len > 0 bytes at p, inline into the table's lookups.
inline uint32_t superfast_hash(const unsigned char* p, int len)
{
    auto h = static_cast<uint32_t>(len);
    const int rem = len & 3;
    for (int blocks = len >> 2; blocks > 0; blocks--) {
        h += read16(p);
        const uint32_t tmp = (read16(p + 2) << 11) ^ h;
        h = (h << 16) ^ tmp;
        p += 4;
        h += h >> 11;
    }
    switch (rem) {
    case 3:
        h += read16(p);
        h ^= h << 16;
        h ^= read_signed8(p + 2) << 18;
        h += h >> 11;
        break;
    case 2:
        h += read16(p);
        h ^= h << 11;
        h += h >> 17;
        break;
    case 1:
        h += read_signed8(p);
        h ^= h << 10;
        h += h >> 1;
        break;
    default:
        break;
    }
    h ^= h << 3;
    h += h >> 5;
    h ^= h << 4;
    h += h >> 17;
    h ^= h << 25;
    h += h >> 6;
    return h;
}

inline List* bin_records(const HashTable* ht)
{
    return reinterpret_cast<List*>(ht->bins + ht->num_bins);
}

}  // namespace

uint32_t hash(const char* data, int len)
{
    if (data == nullptr || len <= 0)
        return 0;
    return superfast_hash(reinterpret_cast<const unsigned char*>(data), len);
}

namespace {

// The bin of a key; `hash` is inlined here, so a lookup makes no call before
// the walk of its bin.
inline List* bin_of(const HashTable* ht, const char* key)
{
    return bin_records(ht) + hash(key, static_cast<int>(strlen(key))) % ht->num_bins;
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
    list_add(bin, key, val);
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
    const uint32_t before = list_size(bin);
    list_del(bin, key);
    ht->size -= before - list_size(bin);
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
        list_foreach(ht->bins[i], fn, arg);
}
