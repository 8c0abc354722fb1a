// Pieces shared by the list and the table, not part of keyed storage's
// public interface.
#ifndef UTIL_STORAGE_INTERNAL_H
#define UTIL_STORAGE_INTERNAL_H

#include <cstddef>
#include <cstring>

#include "util/list.h"

// Returns `bytes` bytes from malloc. When the allocator is exhausted it
// reports "Could not malloc <what>" with the system's reason on standard
// error and ends the process with status 1, so callers never see null.
void* storage_alloc(size_t bytes, const char* what);

// Releases every element of a chain, with its key copy, starting at `head`.
void list_release_chain(ListElem* head);

// Whether two NUL-terminated keys are equal, byte for byte.
inline bool keys_equal(const char* a, const char* b)
{
    return strcmp(a, b) == 0;
}

// The first element of the list whose key equals `key`, or null. Inline so
// that a table lookup compiles into one loop with the hashing before it,
// without calls.
inline ListElem* list_find_elem(const List* list, const char* key)
{
    for (ListElem* e = list->head; e != nullptr; e = e->next)
        if (keys_equal(e->key, key))
            return e;
    return nullptr;
}

#endif
