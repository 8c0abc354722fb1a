/* A C11 program using keyed storage through pkg-config: stores heap values,
 * finds them, releases them through the visit, and frees the table. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <util/hash_table.h>

static char* copy(const char* text)
{
    char* s = malloc(strlen(text) + 1);
    if (s != NULL)
        strcpy(s, text);
    return s;
}

static void release(const char* key, void* val, void* arg)
{
    (void)key;
    ++*(int*)arg;
    free(val);
}

int main(void)
{
    HashTable* ht = hash_table_create(16);
    List* list = list_create();
    int released = 0;
    int status = 0;
    if (hash_table_add(ht, "alice", copy("100")) != 1 || hash_table_add(ht, "bob", copy("7")) != 1)
        status = 1;
    const char* alice = hash_table_find(ht, "alice");
    list_add(list, "k", NULL);
    printf("alice -> %s, size %u, hash(\"abc\") = 0x%08X, list size %u\n",
           alice != NULL ? alice : "(none)", (unsigned)hash_table_size(ht),
           (unsigned)hash("abc", 3), (unsigned)list_size(list));
    hash_table_foreach(ht, release, &released);
    if (released != 2 || hash_table_find(ht, "carol") != NULL)
        status = 1;
    hash_table_free(ht);
    list_free(list);
    return status;
}
