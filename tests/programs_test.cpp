// The built programs, run as a user would: their output and their linkage.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

struct Output {
    std::string out;
    int status;
};

Output run(const std::string& cmd)
{
    Output r{{}, -1};
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    r.status = pclose(p);
    return r;
}

TEST(Korvane, PrintsItsSixLines)
{
    const Output r = run(KORVANE_PATH " 2>&1");
    EXPECT_EQ(r.out,
              "Size: 0\n"
              "Alice -> 123\n"
              "Alice -> 234\n"
              "Bob -> 345\n"
              "Charlie -> Not Found\n"
              "Size: 2\n");
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
}

// The programs need no library but libc: the dynamic section names nothing
// else (the loader is not listed there).
TEST(Linkage, ProgramsNeedOnlyLibc)
{
    for (const char* program : {PROGRAM_PATHS}) {
        SCOPED_TRACE(program);
        const Output r = run(std::string("readelf -d ") + program + " | grep NEEDED");
        EXPECT_EQ(r.out.find("Shared library: [libc.so.6]"), r.out.find("Shared library: ["))
            << r.out;
        EXPECT_NE(r.out.find("[libc.so.6]"), std::string::npos) << r.out;
        size_t needed = 0;
        for (size_t pos = 0; (pos = r.out.find("NEEDED", pos)) != std::string::npos; pos++)
            needed++;
        EXPECT_EQ(needed, 1U) << r.out;
    }
}

}  // namespace
