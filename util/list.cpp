// The public list operations: thin wrappers over keyed storage's internal
// ones (storage_internal.h), which the table calls directly.
#include "util/list.h"

#include <cstdlib>
#include <cstring>

#include "util/storage_internal.h"

using namespace ks;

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
    ks_list_add(list, key, val);
}

void list_del(List* list, const char* key)
{
    ks_list_del(list, key);
}

uint32_t list_size(const List* list)
{
    return list->size;
}

void list_foreach(const List* list, ListVisitFn fn, void* arg)
{
    if (list != nullptr)
        ks_list_foreach(list, fn, arg);
}
