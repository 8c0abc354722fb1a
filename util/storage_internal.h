// Pieces shared by the list and the table, not part of keyed storage's
// public interface: the list's operations themselves, which the public
// list_* functions wrap and the table calls directly. They are C++ names in
// namespace ks, so that they cannot collide with a program's own names when
// the static library is linked in; the shared library does not export them.
#ifndef UTIL_STORAGE_INTERNAL_H
#define UTIL_STORAGE_INTERNAL_H

#include <cstddef>
#include <cstring>

#include "util/list.h"

namespace ks {

// Reports "Could not malloc <what>" with the system's text for `err` on
// standard error and ends the process with status 1: keyed storage's one
// answer to an exhausted allocator.
[[noreturn]] void ks_alloc_failed(const char* what, int err);

// Returns `bytes` bytes from malloc, or ends the process through
// ks_alloc_failed, so callers never see null.
void* ks_alloc(size_t bytes, const char* what);

// Releases every element of a chain, with its key copy, starting at `head`.
void ks_release_chain(ListElem* head);

// list_add, list_del and list_foreach, for a list that is not null.
void ks_list_add(List* list, const char* key, void* val);
void ks_list_del(List* list, const char* key);
void ks_list_foreach(const List* list, ListVisitFn fn, void* arg);

// Whether two NUL-terminated keys are equal, byte for byte.
inline bool ks_keys_equal(const char* a, const char* b)
{
    return strcmp(a, b) == 0;
}

// The first element of the list whose key equals `key`, or null. Inline so
// that a table lookup compiles into one loop with the hashing before it,
// without calls.
inline ListElem* ks_find_elem(const List* list, const char* key)
{
    for (ListElem* e = list->head; e != nullptr; e = e->next)
        if (ks_keys_equal(e->key, key))
            return e;
    return nullptr;
}

}  // namespace ks

#endif
