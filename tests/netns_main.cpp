// Entry of the test programs that bind the router's fixed ports: each test
// process gets a network namespace of its own before anything else runs.
#include <gtest/gtest.h>

#include "tests/support/netns.h"

int main(int argc, char** argv)
{
    netns_enter_private();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
