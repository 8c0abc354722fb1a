// Allocation-failure injection for tests. Test programs that link this file
// are built with -Wl,--wrap=malloc, so every malloc made by the project's
// static libraries goes through a counter that can make one chosen call fail.
#ifndef TESTS_ALLOC_FAIL_H
#define TESTS_ALLOC_FAIL_H

#include <cstddef>

// Makes the n-th wrapped malloc from now on (1 = the next one) return null
// with errno ENOMEM; 0 disarms.
void alloc_fail_at(size_t n);

// Number of wrapped mallocs since the last alloc_fail_at call.
size_t alloc_count(void);

#endif
