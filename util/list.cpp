// Each element and its key copy share one allocation: the key text follows
// the record, so an add costs one malloc and a lookup touches the record and
// the key in adjacent memory. The record's `key` field still points at the
// copy, so readers of the struct see nothing unusual.
#include "util/list.h"

#include <cstdlib>
#include <cstring>

#include "util/storage_internal.h"

List* list_create(void)
{
    auto* list = static_cast<List*>(ks_alloc(sizeof(List), "List"));
    list->head = nullptr;
    list->tail = nullptr;
    list->size = 0;
    return list;
}

void list_free(List* list)
{
    if (list == nullptr)
        return;
    ks_release_chain(list->head);
    free(list);
}

void* list_find(List* list, const char* key)
{
    if (list == nullptr)
        return nullptr;
    const ListElem* e = ks_find_elem(list, key);
    return e != nullptr ? e->val : nullptr;
}

void list_add(List* list, const char* key, void* val)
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

void list_del(List* list, const char* key)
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

uint32_t list_size(const List* list)
{
    return list->size;
}

void list_foreach(const List* list, ListVisitFn fn, void* arg)
{
    if (list == nullptr)
        return;
    const ListElem* e = list->head;
    while (e != nullptr) {
        const ListElem* next = e->next;
        fn(e->key, e->val, arg);
        e = next;
    }
}
