#include "util/alloc.h"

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
