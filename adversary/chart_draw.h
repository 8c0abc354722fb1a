// The chart of a run (chart_log.h) as one HTML page: inline SVG and CSS,
// nothing fetched, no script, printable.
//
// Three lifelines, the ATM's, the adversary's and the bank's; time runs down
// the page at CHART_PX_PER_MS, with at least CHART_ROW_PX between two events
// and any idle stretch longer than CHART_GAP_US cut to CHART_GAP_PX and
// marked. Each datagram is a group (class "dg", with data-dir and data-seq)
// whose <title> holds its fate and whole payload:
// one arrow into the adversary (class "in", with "drop" when dropped and
// "held" when held at the stop), and one arrow out (class "out"; "dup" for
// a duplicate, "rp" for a replay, with data-of) from the time it came in to the time
// each copy went, so that a delay slants and a reordered datagram crosses
// the one it waited for. Every text from the log is escaped.
#ifndef ADVERSARY_CHART_DRAW_H
#define ADVERSARY_CHART_DRAW_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "adversary/chart_log.h"
#include "adversary/label.h"

constexpr int CHART_PX_PER_MS = 2;
constexpr int CHART_ROW_PX = 14;
constexpr int64_t CHART_GAP_US = 250000;
constexpr int CHART_GAP_PX = 44;
// The page in bytes at most: past it, the chart draws the first datagrams
// that fit, and says how many more the log has.
constexpr size_t CHART_MAX_PAGE = 5000000;
// The bytes shown at most of each text of the page's header (the log's
// name, the impairments, the script's name); a longer one is cut, and the
// page says so.
constexpr size_t CHART_MAX_TEXT = 4096;

// Writes the page for `run`, read from the log called `name`, to `out`, its
// arrows labelled as `label` chooses (null: the first bytes of a payload).
// Returns false when memory runs out or the write fails (errno then says why).
[[nodiscard]] bool chart_draw(const ChartRun* run, const char* name, FILE* out,
                              const LabelChoice* label = nullptr);

#endif
