// Each element and its key copy share one allocation: the key text follows
// the record, so an add costs one malloc and a lookup touches the record and
// the key in adjacent memory. The record's `key` field still points at the
// copy, so readers of the struct see nothing unusual.
#include "util/storage_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ks {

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

void ks_list_add(List* list, const char* key, void* val)
{
    const size_t len = strlen(key) + 1;
    auto* e = static_cast<ListElem*>(ks_alloc(sizeof(ListElem) + len, "ListElem"));
    e->key = reinterpret_cast<char*>(e + 1);
    memcpy(e->key, key, len);
    e->val = val;
    e->next = nullptr;
    if (list->tail != nullptr)
        list->tail->next = e;
    else
        list->head = e;
    list->tail = e;
    list->size++;
}

void ks_list_del(List* list, const char* key)
{
    ListElem* prev = nullptr;
    for (ListElem** link = &list->head; *link != nullptr; link = &(*link)->next) {
        ListElem* curr = *link;
        if (ks_keys_equal(curr->key, key)) {
            if (curr == list->tail)
                list->tail = prev;
            *link = curr->next;
            list->size--;
            free(curr);
            return;
        }
        prev = curr;
    }
}

void ks_list_foreach(const List* list, ListVisitFn fn, void* arg)
{
    const ListElem* e = list->head;
    while (e != nullptr) {
        const ListElem* next = e->next;
        fn(e->key, e->val, arg);
        e = next;
    }
}

}  // namespace ks
