// Whole-structure checks shared by the keyed-storage tests, over the model
// of tests/support/storage_model.h.
#ifndef TESTS_STRUCTURE_CHECK_H
#define TESTS_STRUCTURE_CHECK_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/storage_model.h"

// The chain from head holds exactly `keys` in order, ends at tail with a null
// next, and size agrees; an empty list has null head and tail.
inline void expect_chain(const List* list, const std::vector<std::string>& keys)
{
    EXPECT_EQ(chain_keys(list), keys);
    EXPECT_EQ(chain_fault(list), "");
}

// Every element lies in its key's bin, every bin's chain is sound, and the
// table's size is the sum of the bins' sizes.
inline void expect_table_sound(const HashTable* ht)
{
    EXPECT_EQ(table_fault(ht), "");
}

#endif
