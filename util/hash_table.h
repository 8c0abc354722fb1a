// A map from text keys to untyped value pointers over a fixed number of bins,
// each a List, the bin of a key being hash(key) modulo the number of bins.
// The table never grows or rehashes; its bins simply get longer. Usable from
// C (C99 and later) and C++ (C++11 and later).
//
// Ownership: the table owns its bin array, its lists, their elements and key
// copies; values belong to the caller, who keeps each one alive while it is
// in the table (hash_table_foreach visits them, for instance to release them
// before hash_table_free).
//
// An exhausted allocator is reported on standard error ("Could not malloc
// HashTable" and the like, then the system's reason) and ends the process with
// status 1; no operation leaves a table half-built or claims an add it did
// not make.
#ifndef UTIL_HASH_TABLE_H
#define UTIL_HASH_TABLE_H

#include <stdint.h>

#include "util/keyed_storage_api.h"
#include "util/list.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HashTable HashTable;

struct HashTable {
    uint32_t num_bins;  // at least 1
    List** bins;        // num_bins lists, owned by the table
    uint32_t size;      // the sum of the bins' sizes
};

// SuperFastHash of `len` bytes at `data`: 16-bit reads are little-endian
// whatever the host, a trailing single byte is read as a signed char, and any
// alignment of `data` is fine. A null `data` or a `len` of 0 or less yields 0.
KEYED_STORAGE_API uint32_t hash(const char* data, int len);

// Returns a new, empty table of `num_bins` bins, or null when `num_bins` is 0.
KEYED_STORAGE_API HashTable* hash_table_create(uint32_t num_bins);

// Releases the table and everything it owns; values are not touched. A null
// table does nothing.
KEYED_STORAGE_API void hash_table_free(HashTable* ht);

// Stores a copy of `key` with `val` and returns 1, or returns 0 and changes
// nothing when `key` is already present with a non-null value.
// Null values: a key stored with a null value reads as absent, so adding it
// again is accepted (1) and stores a second element, which stays hidden
// behind the null one: hash_table_find keeps returning null however often
// the key is added. To give such a key a value, delete it first
// (hash_table_del removes the earliest element, the null one).
KEYED_STORAGE_API int hash_table_add(HashTable* ht, const char* key, void* val);

// Returns the value of `key`, or null when it is absent.
KEYED_STORAGE_API void* hash_table_find(HashTable* ht, const char* key);

// Removes the earliest element stored under `key`; an absent key changes
// nothing.
KEYED_STORAGE_API void hash_table_del(HashTable* ht, const char* key);

// Returns the number of elements.
KEYED_STORAGE_API uint32_t hash_table_size(const HashTable* ht);

// Calls `fn` with each element's key and value and `arg`: bin by bin from
// bin 0, and within a bin in insertion order. `fn` may change or release the
// value it is given, but must not add to, delete from or free this table,
// and must not throw. A null table visits nothing.
KEYED_STORAGE_API void hash_table_foreach(const HashTable* ht, ListVisitFn fn, void* arg);

#ifdef __cplusplus
}
#endif

#endif
