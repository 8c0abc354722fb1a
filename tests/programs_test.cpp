// The built programs, run as a user would: their output and their linkage.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tests/support/harness.h"

namespace {

TEST(Korvane, PrintsItsSixLines)
{
    ProcPtr p = proc_start({KORVANE_PATH}, Out::pipe);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(proc_wait_exit(p), 0);
    EXPECT_EQ(proc_out(p), "Size: 0\n"
                           "Alice -> 123\n"
                           "Alice -> 234\n"
                           "Bob -> 345\n"
                           "Charlie -> Not Found\n"
                           "Size: 2\n");
    EXPECT_EQ(proc_err(p), "");
}

// Output that cannot be written is a failure, said on standard error with the
// system's reason: a full device and a closed standard output.
TEST(Korvane, ReportsOutputThatCannotBeWritten)
{
    const std::pair<const char*, const char*> cases[] = {
        {">/dev/full", "No space left on device"},
        {">&-", "Bad file descriptor"},
    };
    for (const auto& [redirect, reason] : cases) {
        SCOPED_TRACE(redirect);
        const std::string script = std::string("exec \"") + KORVANE_PATH + "\" " + redirect;
        ProcPtr p = proc_start({"/bin/sh", "-c", script}, Out::pipe);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(proc_wait_exit(p), 1);
        EXPECT_EQ(proc_err(p),
                  std::string("korvane: cannot write standard output: ") + reason + "\n");
    }
}

// The programs need no library but libc: the dynamic section names nothing
// else (the loader is not listed there).
TEST(Linkage, ProgramsNeedOnlyLibc)
{
    for (const char* program : {PROGRAM_PATHS}) {
        SCOPED_TRACE(program);
        ProcPtr p = proc_start({READELF_PATH, "--dynamic", program}, Out::pipe);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(proc_wait_exit(p), 0);
        std::string needed;
        const std::string out = proc_out(p);
        for (size_t pos = 0; (pos = out.find("(NEEDED)", pos)) != std::string::npos; pos++) {
            const size_t open = out.find('[', pos);
            needed += out.substr(open, out.find(']', open) - open + 1);
        }
        EXPECT_EQ(needed, "[libc.so.6]") << out;
    }
}

}  // namespace
