/*
 * Runs the chart subcommand. chart_main turns the arguments into a log path, an optional output
 * path and a label choice, then calls chart_file. chart_file opens the log and calls chart_stream,
 * which reads it into a ChartRun with chart_log_read, opens the output, and lets write_page draw
 * it with chart_draw. Each step puts one line into the caller's error buffer and returns a status,
 * where 1 means a file could not be read or written.
 */
#include "adversary/chart.h"

#include <cerrno>
#include <cstring>

#include "adversary/chart_draw.h"
#include "adversary/chart_log.h"
#include "adversary/report.h"

const char CHART_USAGE[] =
    "usage: adversary chart LOG [-o FILE] [--label WHAT]\n"
    "Draws the run of the adversary's JSON log LOG (--log) as one HTML page, to FILE or\n"
    "standard output. --label chooses what each arrow shows of its payload (the whole\n"
    "payload stays on hover):\n"
    "  first          its first 12 bytes (the default)\n"
    "  bytes:A-B      bytes A to B, counted from 0, at most 64 of them\n"
    "  fields:S:LIST  the fields between separators S (one byte) that LIST names,\n"
    "                 counted from 1, such as fields:|:2,3 or fields:|:2-4\n"
    "  changed        the bytes that differ from its direction's previous payload\n";

namespace {

// The page for `run` into `out` (named `out_name`), closed here unless it is
// standard output.
int write_page(const ChartRun* run, const char* log_name, FILE* out, const char* out_name,
               char* error, size_t error_size, const LabelChoice* label)
{
    // The 64 KiB buffer makes the page fully buffered; it is static so it still exists after
    // return, because standard output stays open.
    static char buffer[1 << 16];
    setvbuf(out, buffer, _IOFBF, sizeof buffer);
    errno = 0;
    bool ok = chart_draw(run, log_name, out, label);
    // chart_draw sets ENOMEM when memory runs out, and a failed write that leaves errno at 0 is
    // reported as EIO.
    int saved = errno != 0 ? errno : EIO;
    // Standard output is only flushed, while a file is closed. A flush or close error replaces the
    // saved errno only if drawing had succeeded, so the first failure is the one reported.
    if (out == stdout && fflush(out) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (out != stdout && fclose(out) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok)
        return 0;
    snprintf(error, error_size, "adversary chart: cannot write %s: %s", out_name, strerror(saved));
    return 1;
}

}  // namespace

int chart_stream(FILE* log, const char* log_name, const char* html_path, char* error,
                 size_t error_size, const LabelChoice* label)
{
    ChartRun run{};
    int status = chart_log_read(log, log_name, &run, error, error_size);
    if (status == 0) {
        // The "e" mode opens the output with close-on-exec.
        FILE* out = html_path != nullptr ? fopen(html_path, "we") : stdout;
        if (out == nullptr) {
            snprintf(error, error_size, "adversary chart: cannot write %s: %s", html_path,
                     strerror(errno));
            status = 1;
        } else {
            status = write_page(&run, log_name, out,
                                html_path != nullptr ? html_path : "standard output", error,
                                error_size, label);
        }
    }
    // This runs on every path, including a failed read, since run starts zeroed.
    chart_run_free(&run);
    return status;
}

int chart_file(const char* log_path, const char* html_path, char* error, size_t error_size,
               const LabelChoice* label)
{
    FILE* log = fopen(log_path, "re");
    if (log == nullptr) {
        snprintf(error, error_size, "adversary chart: cannot read %s: %s", log_path,
                 strerror(errno));
        return 1;
    }
    const int status = chart_stream(log, log_path, html_path, error, error_size, label);
    fclose(log);
    return status;
}

int chart_main(int argc, char** argv)
{
    const char* log_path = nullptr;
    const char* html_path = nullptr;
    LabelChoice label{};
    // Counting starts at 2 because argv[1] is "chart". A second -o or a second log path falls
    // through to "unexpected", and a repeated --label simply overwrites the earlier one.
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0) {
            fputs(CHART_USAGE, stdout);
            return 0;
        }
        if (strcmp(argv[i], "-o") == 0 && i + 1 < argc && html_path == nullptr) {
            html_path = argv[++i];
        } else if (strcmp(argv[i], "--label") == 0 && i + 1 < argc) {
            if (!label_parse(argv[++i], &label)) {
                fprintf(stderr, "adversary chart: %s\n", LABEL_WORDS);
                return 2;
            }
        } else if (argv[i][0] != '-' && log_path == nullptr) {
            log_path = argv[i];
        } else {
            char word[256];
            // The stray word is escaped into 256 bytes so that control bytes in it show as visible
            // text.
            escape_text(argv[i], strlen(argv[i]), word, sizeof word);
            fprintf(stderr, "adversary chart: unexpected \"%s\"\n%s", word, CHART_USAGE);
            return 2;
        }
    }
    if (log_path == nullptr) {
        fputs(CHART_USAGE, stderr);
        return 2;
    }
    char error[1024];
    const int status = chart_file(log_path, html_path, error, sizeof error, &label);
    if (status != 0)
        fprintf(stderr, "%s\n", error);
    return status;
}
