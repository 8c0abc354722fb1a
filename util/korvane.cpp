// A short, fixed run through the hash table whose six lines of output show at
// a glance that adding, finding, deleting, re-adding and counting behave.
// The table is never freed: the end of the process reclaims it.
// When its standard output cannot take the lines (a full disk, a closed
// descriptor), it says so on standard error and exits with status 1.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/hash_table.h"

namespace {

// A missing value prints as "(null)" rather than handing printf a null.
const char* text(void* val)
{
    return val != nullptr ? static_cast<const char*>(val) : "(null)";
}

void* value(const char* s)
{
    return const_cast<char*>(s);
}

}  // namespace

int main()
{
    // The table is never freed: the end of the process reclaims it. The
    // pointer is kept in a static, not on the stack, so that leak checkers
    // (valgrind, LeakSanitizer) still find the table reachable at exit and do
    // not report it as lost. It is set by assignment, not initialised, because
    // a static initialised at run time needs a guard from the C++ runtime.
    static HashTable* ht;
    ht = hash_table_create(10);
    printf("Size: %d\n", static_cast<int>(hash_table_size(ht)));
    hash_table_add(ht, "Alice", value("123"));
    hash_table_add(ht, "Bob", value("345"));
    printf("Alice -> %s\n", text(hash_table_find(ht, "Alice")));
    hash_table_del(ht, "Alice");
    hash_table_add(ht, "Alice", value("234"));
    printf("Alice -> %s\n", text(hash_table_find(ht, "Alice")));
    printf("Bob -> %s\n", text(hash_table_find(ht, "Bob")));
    printf("Charlie -> %s\n", hash_table_find(ht, "Charlie") != nullptr ? "FAIL" : "Not Found");
    printf("Size: %d\n", static_cast<int>(hash_table_size(ht)));
    if (fflush(stdout) != 0 || ferror(stdout) != 0) {
        const int err = errno;
        fprintf(stderr, "korvane: cannot write standard output: %s\n", strerror(err));
        return 1;
    }
    return 0;
}
