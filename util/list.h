// A singly linked list of text keys paired with untyped value pointers, kept
// in insertion order. Usable from C (C99 and later) and C++ (C++11 and later).
//
// Ownership: the list owns its elements and their key copies; every value
// belongs to the caller and is never copied, inspected or released here.
// Keys are NUL-terminated and compared exactly (case-sensitive). Keys may
// repeat: the list never refuses one, and a null value reads as absence.
//
// An exhausted allocator is reported on standard error ("Could not malloc
// List" or "Could not malloc ListElem", then the system's reason) and ends
// the process with status 1; no operation leaves a list half-changed.
#ifndef UTIL_LIST_H
#define UTIL_LIST_H

#include <stdint.h>

#include "util/keyed_storage_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ListElem ListElem;
typedef struct List List;

struct ListElem {
    char* key;       // the element's own copy of the key
    void* val;       // the caller's value, stored as given
    ListElem* next;  // null for the last element
};

struct List {
    ListElem* head;  // null exactly when size is 0
    ListElem* tail;  // null exactly when size is 0
    uint32_t size;
};

// Called with each key and value and the caller's `arg`.
typedef void (*ListVisitFn)(const char* key, void* val, void* arg);

// Returns a new, empty list.
KEYED_STORAGE_API List* list_create(void);

// Releases the list, its elements and their key copies. Values are not
// touched. A null list does nothing.
KEYED_STORAGE_API void list_free(List* list);

// Returns the value of the first element whose key equals `key`, or null when
// there is none. A null list yields null.
KEYED_STORAGE_API void* list_find(List* list, const char* key);

// Appends an element holding a copy of `key` and the pointer `val`. No search
// for an equal key is made.
KEYED_STORAGE_API void list_add(List* list, const char* key, void* val);

// Removes the first element whose key equals `key`; an absent key changes
// nothing.
KEYED_STORAGE_API void list_del(List* list, const char* key);

// Returns the number of elements.
KEYED_STORAGE_API uint32_t list_size(const List* list);

// Calls `fn` with each element's key and value and `arg`, in insertion order,
// so that a caller can, for one, release its values before list_free. `fn`
// may change or release the value it is given, but must not add to, delete
// from or free this list, and must not throw. A null list visits nothing.
KEYED_STORAGE_API void list_foreach(const List* list, ListVisitFn fn, void* arg);

#ifdef __cplusplus
}
#endif

#endif
