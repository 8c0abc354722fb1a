// Stores a key in a table and finds it again through the installed headers
// and library.
#include <util/hash_table.h>

#include <cstdio>

int main()
{
    HashTable* ht = hash_table_create(16);
    char balance[] = "100";
    if (hash_table_add(ht, "alice", balance) != 1)
        return 1;
    const auto* found = static_cast<const char*>(hash_table_find(ht, "alice"));
    printf("alice -> %s, size %u\n", found != nullptr ? found : "(none)", hash_table_size(ht));
    const int status = found == balance && hash_table_find(ht, "bob") == nullptr ? 0 : 1;
    hash_table_free(ht);
    return status;
}
