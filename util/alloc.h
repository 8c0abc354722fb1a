// Keyed storage's one allocation policy, shared by the list and the table.
#ifndef UTIL_ALLOC_H
#define UTIL_ALLOC_H

#include <cstddef>

// Returns `bytes` bytes from malloc. When the allocator is exhausted it
// reports "Could not malloc <what>" with the system's reason on standard
// error and ends the process with status 1, so callers never see null.
void* storage_alloc(size_t bytes, const char* what);

#endif
