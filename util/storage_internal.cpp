#include "util/storage_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void ks_alloc_failed(const char* what, int err)
{
    // The same shape perror gives: text, colon, blank, reason.
    fprintf(stderr, "Could not malloc %s: %s\n", what, strerror(err));
    exit(1);
}

void* ks_alloc(size_t bytes, const char* what)
{
    void* p = malloc(bytes);
    if (p == nullptr)
        ks_alloc_failed(what, errno);
    return p;
}

void ks_release_chain(ListElem* head)
{
    while (head != nullptr) {
        ListElem* next = head->next;
        free(head);  // the key copy lives in the same allocation
        head = next;
    }
}
