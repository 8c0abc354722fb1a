// The JSON-log reader (chart_log_read) on any bytes, and the chart drawn from
// what it takes. Either it refuses the log with "NAME:LINE: " and a reason,
// or the page it draws keeps to CHART_MAX_PAGE bytes; neither may hang,
// overflow or read out of bounds (the sanitizers see to that).
//
// Input: the log's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "adversary/chart_draw.h"
#include "adversary/chart_log.h"
#include "fuzz/check.h"

namespace {

ssize_t count_bytes(void* cookie, const char*, size_t n)
{
    *static_cast<size_t*>(cookie) += n;
    return static_cast<ssize_t>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // fmemopen takes no empty buffer: an empty log is one byte short of a
    // newline-only one, which the reader refuses as well.
    char empty = '\n';
    FILE* in =
        size > 0 ? fmemopen(const_cast<uint8_t*>(data), size, "r") : fmemopen(&empty, 1, "r");
    if (in == nullptr)
        return 0;
    ChartRun run{};
    char error[1024];
    const int status = chart_log_read(in, "log", &run, error, sizeof error);
    fclose(in);
    FUZZ_CHECK(status == 0 || status == 1 || status == 2);
    if (status == 2)
        FUZZ_CHECK(strncmp(error, "log:", 4) == 0);
    if (status == 0) {
        size_t written = 0;
        cookie_io_functions_t io{};
        io.write = count_bytes;
        FILE* out = fopencookie(&written, "w", io);
        if (out != nullptr) {
            const bool drawn = chart_draw(&run, "log", out);
            fclose(out);
            FUZZ_CHECK(!drawn || written <= CHART_MAX_PAGE);
        }
    }
    chart_run_free(&run);
    return 0;
}
