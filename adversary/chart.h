// `adversary chart LOG [-o FILE]`, and the chart of a run (--chart) or of a
// hunt's failure: the run's JSON log (log.h) read back (chart_log.h) and
// drawn as one HTML page (chart_draw.h).
#ifndef ADVERSARY_CHART_H
#define ADVERSARY_CHART_H

#include <cstddef>
#include <cstdio>

#include "adversary/label.h"

// The whole subcommand: `argv[1]` is "chart". Returns the exit status: 0,
// 1 when a file cannot be read or written, 2 on a usage error or a bad log
// ("LOG:LINE: " and what is wrong, on standard error).
int chart_main(int argc, char** argv);

// Writes the chart of the log in `log` (read from where it stands, named
// `log_name` in messages) to the file `html_path`. Returns 0, or the status
// as above with one line in `error`.
int chart_stream(FILE* log, const char* log_name, const char* html_path, char* error,
                 size_t error_size, const LabelChoice* label = nullptr);

// The same from the log file `log_path`.
int chart_file(const char* log_path, const char* html_path, char* error, size_t error_size,
               const LabelChoice* label = nullptr);

extern const char CHART_USAGE[];

#endif
