// The key hash on its own, so that a program that uses only the table, or
// defines a `hash` of its own, does not take this object from the static
// library; the table uses its own inline copy.
#include "util/hash_table.h"
#include "util/superfast_hash.h"

uint32_t hash(const char* data, int len)
{
    if (data == nullptr || len <= 0)
        return 0;
    return ks::ks_superfast_hash(reinterpret_cast<const unsigned char*>(data), len);
}
