#include "util/storage_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void* storage_alloc(size_t bytes, const char* what)
{
    void* p = malloc(bytes);
    if (p == nullptr) {
        // The same shape perror gives: text, colon, blank, reason.
        const int err = errno;
        fprintf(stderr, "Could not malloc %s: %s\n", what, strerror(err));
        exit(1);
    }
    return p;
}

void list_release_chain(ListElem* head)
{
    while (head != nullptr) {
        ListElem* next = head->next;
        free(head);  // the key copy lives in the same allocation
        head = next;
    }
}
