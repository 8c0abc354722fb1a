/*
 * Counts each malloc that the linker's --wrap sends here. Once armed, it fails only the chosen
 * call, with ENOMEM, and passes every other call to the real malloc.
 */
#include "tests/alloc_fail.h"

#include <cerrno>
#include <cstdlib>

namespace {
size_t fail_at;  // 0: never fail
size_t calls;
}  // namespace

// The linker's --wrap fixes these two names.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" void* __real_malloc(size_t bytes);

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" void* __wrap_malloc(size_t bytes)
{
    calls++;
    // After alloc_fail_at(3), the third call fails and later calls reach the real malloc again.
    if (fail_at != 0 && calls == fail_at) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_malloc(bytes);
}

void alloc_fail_at(size_t n)
{
    fail_at = n;
    calls = 0;
}

size_t alloc_count(void)
{
    return calls;
}
