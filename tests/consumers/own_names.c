/* A C11 program that uses only the table and has functions of its own named
 * like the library's list and hash functions, doing something else. The
 * table must not call them, and linking the static library must not clash
 * with them. Prints "table ok" and exits 0 when the table gives the right
 * answers. */
#include <stdio.h>
#include <string.h>
#include <util/hash_table.h>

static int calls;

void list_add(List* list, const char* key, void* val)
{
    (void)list; (void)key; (void)val;
    calls++;
}

void list_del(List* list, const char* key)
{
    (void)list; (void)key;
    calls++;
}

uint32_t list_size(const List* list)
{
    (void)list;
    calls++;
    return 12345;
}

void list_foreach(const List* list, ListVisitFn fn, void* arg)
{
    (void)list; (void)fn; (void)arg;
    calls++;
}

uint32_t hash(const char* data, int len)
{
    (void)data; (void)len;
    calls++;
    return 7;
}

static void count(const char* key, void* val, void* arg)
{
    (void)key; (void)val;
    ++*(int*)arg;
}

int main(void)
{
    HashTable* ht = hash_table_create(10);
    char a[] = "123", b[] = "345";
    int visited = 0;
    const int added = hash_table_add(ht, "Alice", a) + hash_table_add(ht, "Bob", b);
    const int found = hash_table_find(ht, "Alice") == a && hash_table_find(ht, "Bob") == b;
    hash_table_del(ht, "Alice");
    const int deleted = hash_table_find(ht, "Alice") == NULL && hash_table_size(ht) == 1;
    hash_table_foreach(ht, count, &visited);
    hash_table_free(ht);
    printf("added %d, found %d, deleted %d, visited %d, own functions called %d times\n", added,
           found, deleted, visited, calls);
    if (added != 2 || !found || !deleted || visited != 1 || calls != 0)
        return 1;
    puts("table ok");
    return 0;
}
