// Layout first, then the page: drawn once into a counter, to find how many
// datagrams fit, then written. Every event of a drawn datagram (its
// arrival, each copy that went, its stop) gets a row, in the order of time,
// and rows are placed down the page by the time between them: to scale, but
// never closer than a label's height, and never further than a marked gap.
// A copy's arrow runs from its datagram's arrival row to its own row, which
// is what makes a delay slant and a reordering cross.
#include "adversary/chart_draw.h"
#include "adversary/label.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "adversary/array.h"

namespace {

constexpr int WIDTH = 1500;
constexpr int AXIS_X = 70;  // time labels end here
constexpr int ATM_X = 480;
constexpr int ADV_X = 780;
constexpr int BANK_X = 1080;
constexpr int TOP = 76;              // the first event's row
constexpr size_t COPY_ROOM = 65536;  // a copy's bytes, for its label
constexpr int TICK_SPACING = 56;     // between two time labels, at least

int from_x(Direction d)
{
    return d == TO_BANK ? ATM_X : BANK_X;
}

int to_x(Direction d)
{
    return d == TO_BANK ? BANK_X : ATM_X;
}

const char* dir_class(Direction d)
{
    return d == TO_BANK ? "tb" : "ta";
}

// Text into an element: what could start markup or an entity, escaped.
// (No text from the log goes into an attribute.)
void put_text(FILE* out, const char* s)
{
    for (; *s != '\0'; s++) {
        if (*s == '&')
            fputs("&amp;", out);
        else if (*s == '<')
            fputs("&lt;", out);
        else if (*s == '>')
            fputs("&gt;", out);
        else
            putc(*s, out);
    }
}

// Bytes as text that shows every byte (report.h's escape_text), into a
// buffer grown to fit.
struct Escaped {
    char* buf;
    size_t size;
    bool failed;  // memory ran out: the page is not whole
};

const char* escaped(Escaped* e, const void* data, size_t len)
{
    if (!array_grow(&e->buf, &e->size, 4 * len + 8)) {
        e->failed = true;
        return nullptr;
    }
    escape_text(static_cast<const char*>(data), len, e->buf, e->size);
    return e->buf;
}

// Exact milliseconds from microseconds, without trailing zeros: "20.4".
void put_ms(FILE* out, uint64_t us)
{
    char ms[24];
    ms_text(us, ms, sizeof ms);
    fputs(ms, out);
}

// A time since the start, for the axis: "1.234567 s".
void put_seconds(FILE* out, int64_t us)
{
    fprintf(out, "%" PRId64 ".%06" PRId64 " s", us / 1000000, us % 1000000);
}

enum What : uint8_t { ARRIVED = 0, FIRST_COPY = 1, STOPPED = 4, WHATS = 5 };

struct Event {
    int64_t t_us;
    unsigned line;
    uint32_t datagram;
    uint8_t what;
};

struct Gap {
    int top;
    int bottom;
    int64_t us;
};

struct Tick {
    int y;
    int64_t t_us;
};

struct Layout {
    int* y;  // WHATS rows per drawn datagram
    Gap* gaps;
    size_t gap_count;
    Tick* ticks;
    size_t tick_count;
    int bottom;
    // Each direction's drawn datagrams by number, for what replays copy.
    const ChartDatagram** by_seq[DIRECTIONS];
    size_t drawn_in[DIRECTIONS];
    LabelChoice label;  // what the arrows show of a payload
};

void layout_free(Layout* l)
{
    free(l->y);
    free(l->gaps);
    free(l->ticks);
    for (const ChartDatagram**& p : l->by_seq)
        free(static_cast<void*>(p));
    *l = Layout{};
}

int by_time(const void* a, const void* b)
{
    const auto* x = static_cast<const Event*>(a);
    const auto* y = static_cast<const Event*>(b);
    if (x->t_us != y->t_us)
        return x->t_us < y->t_us ? -1 : 1;
    return x->line < y->line ? -1 : x->line > y->line ? 1 : 0;
}

bool lay_out(const ChartRun* run, size_t drawn, Layout* l)
{
    *l = Layout{};
    size_t events = 0;
    for (size_t i = 0; i < drawn; i++)
        events +=
            1 + static_cast<size_t>(run->datagram[i].copies) + (run->datagram[i].held ? 1 : 0);
    auto* ev = static_cast<Event*>(malloc((events + 1) * sizeof(Event)));
    l->y = static_cast<int*>(calloc(drawn * WHATS + 1, sizeof(int)));
    l->gaps = static_cast<Gap*>(malloc((events + 1) * sizeof(Gap)));
    l->ticks = static_cast<Tick*>(malloc((events + 1) * sizeof(Tick)));
    bool ok = ev != nullptr && l->y != nullptr && l->gaps != nullptr && l->ticks != nullptr;
    for (size_t d = 0; d < DIRECTIONS && ok; d++) {
        l->by_seq[d] = static_cast<const ChartDatagram**>(malloc((drawn + 1) * sizeof(void*)));
        ok = l->by_seq[d] != nullptr;
    }
    if (!ok) {
        free(ev);
        layout_free(l);
        return false;
    }
    size_t n = 0;
    for (size_t i = 0; i < drawn; i++) {
        const ChartDatagram* d = &run->datagram[i];
        const auto k = static_cast<uint32_t>(i);
        l->by_seq[d->dir][l->drawn_in[d->dir]++] = d;
        ev[n++] = Event{d->t_us, d->line, k, ARRIVED};
        for (int c = 0; c < d->copies; c++)
            ev[n++] =
                Event{d->copy[c].t_us, d->copy[c].line, k, static_cast<uint8_t>(FIRST_COPY + c)};
        if (d->held)
            ev[n++] = Event{d->held_us, d->held_line, k, STOPPED};
    }
    qsort(ev, n, sizeof(Event), by_time);
    int y = TOP;
    int last_tick = -TICK_SPACING;
    for (size_t i = 0; i < n; i++) {
        if (i > 0) {
            const int64_t dt = ev[i].t_us - ev[i - 1].t_us;
            if (dt > CHART_GAP_US) {
                l->gaps[l->gap_count++] = Gap{y, y + CHART_GAP_PX, dt};
                y += CHART_GAP_PX;
            } else {
                const int64_t scaled = dt * CHART_PX_PER_MS / 1000;
                y += scaled > CHART_ROW_PX ? static_cast<int>(scaled) : CHART_ROW_PX;
            }
        }
        l->y[ev[i].datagram * WHATS + ev[i].what] = y;
        if (y - last_tick >= TICK_SPACING) {
            l->ticks[l->tick_count++] = Tick{y, ev[i].t_us};
            last_tick = y;
        }
    }
    l->bottom = y + 40;
    free(ev);
    return true;
}

// One of a drawn datagram's copies, as it went out: which bytes it carried.
const unsigned char* copy_bytes(const ChartRun* run, const Layout* l, const ChartDatagram* d,
                                const ChartCopy* c, unsigned char* work, size_t* len)
{
    if (c->copy == COPY_REPLAY) {
        const uint64_t of = c->replay_of;
        if (of == 0 || of > l->drawn_in[d->dir])
            return nullptr;
        const ChartDatagram* orig = l->by_seq[d->dir][of - 1];
        *len = orig->size;
        return chart_payload(run, orig);
    }
    *len = d->fate.truncated ? d->fate.cut_to : d->size;
    const size_t shown = std::min(*len, COPY_ROOM);
    memcpy(work, chart_payload(run, d), shown);
    if (d->fate.corrupted && d->fate.corrupt_bit / 8 < shown)
        work[d->fate.corrupt_bit / 8] ^=
            static_cast<unsigned char>(1U << (d->fate.corrupt_bit % 8));
    return work;
}

// The payload of the datagram before `d` in its direction, for a label of
// what changed; null for the first (and unless that label is asked for).
const unsigned char* previous_payload(const ChartRun* run, const Layout* l, const ChartDatagram* d,
                                      size_t* len)
{
    if (l->label.kind != LABEL_CHANGED)
        return nullptr;
    for (const ChartDatagram* p = d; p-- != run->datagram;)
        if (p->dir == d->dir) {
            *len = p->size;
            return chart_payload(run, p);
        }
    return nullptr;
}

// The bytes --label chose (label.h), escaped and quoted, with an ellipsis
// where bytes are left out.
void put_label(FILE* out, Escaped* e, const ChartRun* run, const Layout* l, const ChartDatagram* d,
               const unsigned char* data, size_t len)
{
    size_t prev_len = 0;
    const unsigned char* prev = previous_payload(run, l, d, &prev_len);
    LabelText t{};
    label_make(&l->label, data, len, prev, prev_len, &t);
    const char* text = escaped(e, t.bytes, t.len);
    fputs(t.before ? " \xe2\x80\xa6\"" : " \"", out);  // an ellipsis, in UTF-8
    if (text != nullptr)
        put_text(out, text);
    fputs(t.after ? "\"\xe2\x80\xa6" : "\"", out);
}

// A label at (x, y), its text starting, centred or ending there.
enum Anchor { START, MIDDLE, END };

void open_label(FILE* out, int x, int y, Anchor a)
{
    static const char* const cls[] = {"l", "l m", "l e"};
    fprintf(out, "<text class=\"%s\" x=\"%d\" y=\"%d\">", cls[a], x, y);
}

void draw_copy(FILE* out, const ChartRun* run, const Layout* l, const ChartDatagram* d,
               const ChartCopy* c, int y0, int y1, Escaped* e)
{
    static const char* const copy_class[] = {"", " dup", " rp"};
    const int x0 = ADV_X;
    const int x1 = to_x(d->dir);
    const int tip = x1 + (d->dir == TO_BANK ? -2 : 2);
    fprintf(out, "<path class=\"out %s%s\"", dir_class(d->dir), copy_class[c->copy]);
    if (c->copy == COPY_REPLAY)
        fprintf(out, " data-of=\"%" PRIu64 "\"", c->replay_of);
    fprintf(out, " d=\"M%d %dL%d %d\"/>\n", x0, y0, tip, y1);
    // What was done to its bytes, marked on the arrow a third of the way.
    if (c->copy != COPY_REPLAY && (d->fate.corrupted || d->fate.truncated)) {
        const int mx = x0 + (x1 - x0) / 3;
        const int my = y0 + (y1 - y0) / 3;
        if (d->fate.truncated)
            fprintf(out,
                    "<path class=\"mk cut\" data-cut=\"%zu\" d=\"M%d %dl6 -12m4 12l6 -12\"/>\n",
                    d->fate.cut_to, mx - 8, my + 6);
        if (d->fate.corrupted)
            fprintf(out, "<path class=\"mk bit\" data-bit=\"%zu\" d=\"M%d %dl5 -7l5 14l5 -7\"/>\n",
                    d->fate.corrupt_bit, mx + 14, my);
    }
    static unsigned char work[COPY_ROOM];
    size_t len = 0;
    const unsigned char* bytes = copy_bytes(run, l, d, c, work, &len);
    const bool right = d->dir == TO_BANK;
    open_label(out, right ? x1 + 8 : x1 - 8, y1 + 3, right ? START : END);
    fprintf(out, "%s #%" PRIu64, direction_name(d->dir), d->seq);
    if (c->copy == COPY_DUPLICATE)
        fputs(" duplicate", out);
    if (c->copy == COPY_REPLAY)
        fprintf(out, " replay of #%" PRIu64, c->replay_of);
    fprintf(out, " %zu B", c->size);
    if (bytes != nullptr)
        put_label(out, e, run, l, d, bytes, len);
    if (c->copy != COPY_REPLAY) {
        if (d->fate.truncated)
            fprintf(out, " cut to %zu B", d->fate.cut_to);
        if (d->fate.corrupted)
            fprintf(out, " bit %zu", d->fate.corrupt_bit);
    }
    if (c->copy == COPY_DATAGRAM) {
        if (d->fate.delayed && !d->fate.not_delayed) {
            fputs(" delayed ", out);
            put_ms(out, static_cast<uint64_t>(d->fate.delay_us));
            fputs(" ms", out);
        }
        if (d->fate.not_delayed)
            fprintf(out, " not delayed (%zu held)", d->fate.held);
        if (d->fate.reordered)
            fputs(" reordered", out);
    }
    fputs("</text>\n", out);
}

void draw_datagram(FILE* out, const ChartRun* run, const Layout* l, size_t i, Escaped* e)
{
    const ChartDatagram* d = &run->datagram[i];
    const int* rows = &l->y[i * WHATS];
    const int y = rows[ARRIVED];
    const char* dir = direction_name(d->dir);
    char words[256];
    fate_text(&d->fate, words, sizeof words);

    // No colour class on the group: its arrowhead would reach every child.
    fprintf(out, "<g class=\"dg\" data-dir=\"%s\" data-seq=\"%" PRIu64 "\">", dir, d->seq);
    fprintf(out, "<title>%s #%" PRIu64 " %zu B: ", dir, d->seq, d->size);
    put_text(out, words);
    if (d->held)
        fputs("; held at stop", out);
    const char* all = escaped(e, chart_payload(run, d), d->size);
    fputs("\npayload: \"", out);
    if (all != nullptr)
        put_text(out, all);
    putc('"', out);
    if (d->fate.corrupted) {
        const size_t byte = d->fate.corrupt_bit / 8;
        const unsigned char was = chart_payload(run, d)[byte];
        fprintf(out, "\nbit %zu flipped: byte %zu went from 0x%02x to 0x%02x", d->fate.corrupt_bit,
                byte, was, was ^ (1U << (d->fate.corrupt_bit % 8)));
    }
    fputs("</title>\n", out);

    // Into the adversary: to its lifeline, or short of it with a cross.
    const int x0 = from_x(d->dir);
    const int toward = d->dir == TO_BANK ? 1 : -1;
    const char* kind = d->fate.dropped ? " drop dr" : d->held ? " held" : "";
    fprintf(out, "<path class=\"in %s%s\" d=\"M%d %dH%d\"/>\n", dir_class(d->dir), kind, x0, y,
            ADV_X - toward * (d->fate.dropped ? 8 : 2));
    if (d->fate.dropped)
        fprintf(out, "<path class=\"x\" d=\"M%d %dl12 12m0 -12l-12 12\"/>\n",
                ADV_X - 6 - toward * 8, y - 6);
    open_label(out, (x0 + ADV_X) / 2, y - 3, MIDDLE);
    fprintf(out, "%s #%" PRIu64 " %zu B", dir, d->seq, d->size);
    put_label(out, e, run, l, d, chart_payload(run, d), d->size);
    if (d->fate.dropped)
        fputs(" dropped", out);
    fputs("</text>\n", out);

    // Held: a bar down the adversary's lifeline for as long as it was held.
    const int bar_x = ADV_X + toward * 4;
    if (d->fate.delayed && !d->fate.not_delayed && d->copies > 0)
        fprintf(out, "<path class=\"hb\" d=\"M%d %dV%d\"/>\n", bar_x, y, rows[FIRST_COPY]);
    if (d->held) {
        const int ys = rows[STOPPED];
        fprintf(out, "<path class=\"hb hs\" d=\"M%d %dV%d\"/>\n", bar_x, y, ys);
        fprintf(out, "<rect class=\"stop\" x=\"%d\" y=\"%d\" width=\"10\" height=\"10\"/>\n",
                bar_x - 5, ys - 5);
        open_label(out, bar_x + toward * 10, ys + 3, toward < 0 ? END : START);
        fprintf(out, "%s #%" PRIu64 " held at stop</text>\n", dir, d->seq);
    }
    for (int c = 0; c < d->copies; c++)
        draw_copy(out, run, l, d, &d->copy[c], y, rows[FIRST_COPY + c], e);
    if (!d->fate.dropped && !d->held && d->copies == 0) {
        open_label(out, ADV_X + toward * 10, y + 12, toward < 0 ? END : START);
        fputs("no copy in the log (a send failed, or the log ends early)</text>\n", out);
    }
    fputs("</g>\n", out);
}

const char STYLE[] =
    "body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;color:#111827;background:#fff;"
    "-webkit-print-color-adjust:exact;print-color-adjust:exact}\n"
    "h1{font-size:1.4em;margin:0 0 .3em}\n"
    "code{font:13px ui-monospace,monospace;background:#f3f4f6;padding:0 .25em}\n"
    "table{border-collapse:collapse;margin:.6em 0;font-size:13px}\n"
    "th,td{border:1px solid #d1d5db;padding:.15em .5em;text-align:right}\n"
    "th{background:#f3f4f6;font-weight:600}td:first-child,th:first-child{text-align:left}\n"
    ".more{font-weight:600;color:#b91c1c}\n"
    "svg{display:block;max-width:100%;height:auto}\n"
    ".legend{margin:.4em 0 1em;border:1px solid #d1d5db}\n"
    "text{font:10px ui-monospace,monospace;fill:#111827;paint-order:stroke;stroke:#fff;"
    "stroke-width:3px;stroke-linejoin:round}\n"
    "text.m{text-anchor:middle}text.e{text-anchor:end}\n"
    "text.h{font:bold 13px system-ui,sans-serif;text-anchor:middle}\n"
    "text.t{fill:#6b7280;text-anchor:end}text.g{fill:#6b7280;text-anchor:middle}\n"
    ".ll{stroke:#9ca3af;stroke-width:1.5}.head{fill:#f3f4f6;stroke:#6b7280}\n"
    ".a,.in,.out{fill:none;stroke-width:1.5}\n"
    ".tb{stroke:#1d4ed8;marker-end:url(#h-tb)}.ta{stroke:#047857;marker-end:url(#h-ta)}\n"
    ".dup{stroke-dasharray:6 3}.rp{stroke:#7c3aed;marker-end:url(#h-rp)}\n"
    ".dr{stroke:#dc2626;marker-end:none}.held{marker-end:none}\n"
    ".x{stroke:#dc2626;stroke-width:2.5;fill:none}\n"
    ".mk{fill:none;stroke:#ea580c;stroke-width:2.5}\n"
    ".hb{stroke:#f59e0b;stroke-width:3;stroke-opacity:.5}.hs{stroke:#6b7280;stroke-dasharray:3 3}\n"
    ".stop{fill:#fff;stroke:#374151;stroke-width:2}\n"
    ".gap{fill:#f9fafb;stroke:#9ca3af;stroke-dasharray:4 4}\n"
    ".end{stroke:#111827;stroke-width:6}\n"
    "g.dg:hover text{font-weight:bold}\n"
    "@media print{body{margin:0}.legend,table{break-inside:avoid}}\n";

// The markers of arrowheads, one per colour.
void put_defs(FILE* out)
{
    static const char* const heads[][2] = {{"tb", "#1d4ed8"}, {"ta", "#047857"}, {"rp", "#7c3aed"}};
    fputs("<defs>", out);
    for (const auto& h : heads)
        fprintf(out,
                "<marker id=\"h-%s\" viewBox=\"0 0 10 10\" refX=\"9\" refY=\"5\" markerWidth=\"5\" "
                "markerHeight=\"5\" orient=\"auto-start-reverse\"><path d=\"M0 0L10 5L0 10z\" "
                "fill=\"%s\"/></marker>",
                h[0], h[1]);
    fputs("</defs>\n", out);
}

// Each fate as it looks in the chart, drawn with the chart's own classes
// (and none of the ones that mark a datagram's arrows), in cells of 272 by
// 52, each shape drawn from its cell's corner (x, y).
// The legend: each mark as the chart draws it, from its own corner (0, 0),
// with what it means below it.
struct LegendEntry {
    const char* drawing;
    const char* text;
};
const LegendEntry LEGEND[] = {
    {"<path class=\"a tb\" d=\"M0 0h118\"/>", "forwarded (to-bank blue, to-atm green)"},
    {"<path class=\"hb\" d=\"M0 0v24\"/><path class=\"a tb\" d=\"M0 0l118 24\"/>",
     "delayed: slants by its delay"},
    {"<path class=\"a tb dr\" d=\"M0 0h110\"/><path class=\"x\" d=\"M108 -6l12 12m0 -12l-12 12\"/>",
     "dropped: ends in a cross"},
    {"<path class=\"a tb\" d=\"M0 0l118 6\"/><path class=\"a tb dup\" d=\"M0 0l118 20\"/>",
     "duplicated: a second arrow, dashed"},
    {"<path class=\"a tb rp\" d=\"M0 0l118 12\"/>", "replayed: purple, \"replay of #N\""},
    {"<path class=\"a tb\" d=\"M0 0h118\"/><path class=\"mk\" d=\"M50 0l5 -7l5 14l5 -7\"/>",
     "corrupted: \"bit N\" flipped"},
    {"<path class=\"a tb\" d=\"M0 0h118\"/><path class=\"mk\" d=\"M50 6l6 -12m4 12l6 -12\"/>",
     "truncated: \"cut to N B\""},
    {"<path class=\"a tb\" d=\"M0 0l118 24\"/><path class=\"a tb\" d=\"M0 24l118 -12\"/>",
     "reordered: crosses the next one"},
    {"<path class=\"a tb held\" d=\"M0 0h114\"/><path class=\"hb hs\" d=\"M118 0v22\"/>"
     "<rect class=\"stop\" x=\"113\" y=\"17\" width=\"10\" height=\"10\"/>",
     "held at stop: still held at the end"},
    {"<rect class=\"gap\" x=\"0\" y=\"0\" width=\"118\" height=\"14\"/>",
     "an idle stretch, cut short"},
};

void put_legend(FILE* out)
{
    fputs("<svg class=\"legend\" viewBox=\"0 0 1500 118\" width=\"1500\" height=\"118\" "
          "role=\"img\" aria-label=\"legend\">\n",
          out);
    put_defs(out);
    int k = 0;
    for (const LegendEntry& entry : LEGEND) {
        fprintf(out, "<g transform=\"translate(%d %d)\">%s<text x=\"0\" y=\"38\">",
                12 + (k % 5) * 296, 14 + (k / 5) * 52, entry.drawing);
        put_text(out, entry.text);
        fputs("</text></g>\n", out);
        k++;
    }
    fputs("</svg>\n", out);
}

// Text from the log or the command line into an element, cut to its first
// CHART_MAX_TEXT bytes, so that no text can take the page past its bound;
// a cut text says so. `empty` stands for an empty one.
void put_cut_text(FILE* out, Escaped* e, const char* text, const char* empty)
{
    const size_t len = strlen(text);
    const bool cut = len > CHART_MAX_TEXT;
    const size_t shown = cut ? CHART_MAX_TEXT : len;
    const char* t = escaped(e, text, shown);
    if (t == nullptr)
        return;
    put_text(out, len == 0 ? empty : t);
    if (cut)
        fprintf(out, "... (cut: the first %zu of %zu bytes)", shown, len);
}

void put_header(FILE* out, const ChartRun* run, const char* name, size_t drawn, Escaped* e)
{
    fputs("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>", out);
    fputs("adversary run: ", out);
    put_cut_text(out, e, name, "");
    fprintf(out,
            "</title>\n<style>\n%s</style>\n</head>\n<body>\n<h1>Adversary run</h1>\n<p>Log <code>",
            STYLE);
    put_cut_text(out, e, name, "");
    fputs("</code>", out);
    if (run->has_start) {
        fprintf(out,
                "; seed <code id=\"seed\">%" PRIu64
                "</code>; impairments <code id=\"impairments\">",
                run->seed);
        put_cut_text(out, e, run->impairments, "none");
        fputs("</code>", out);
        if (run->script != nullptr) {
            fputs("; fates from the script <code id=\"script\">", out);
            put_cut_text(out, e, run->script, "");
            fputs("</code>", out);
        }
    } else {
        fputs("; its seed and impairments are not in it (it has no \"start\" line)", out);
    }
    fprintf(out, "; %u lines.</p>\n", run->lines);

    // Per direction: datagrams by fate word, as the adversary's lines give
    // them, and the copies that went out.
    fputs("<table id=\"totals\">\n<tr><th>direction</th><th>received</th>", out);
    for (const FateWordForm& w : FATE_WORD)
        fprintf(out, "<th>%s</th>", w.word);
    fputs("<th>copies sent</th></tr>\n", out);
    for (int d = 0; d < DIRECTIONS; d++) {
        fprintf(out, "<tr><td>%s</td><td>%" PRIu64 "</td>",
                direction_name(static_cast<Direction>(d)), run->received[d]);
        for (int w = 0; w < FATE_WORDS; w++)
            fprintf(out, "<td>%" PRIu64 "</td>",
                    w == WORD_HELD_AT_STOP ? run->held[d] : run->words[d][w]);
        fprintf(out, "<td>%" PRIu64 "</td></tr>\n",
                run->copies[d][COPY_DATAGRAM] + run->copies[d][COPY_DUPLICATE] +
                    run->copies[d][COPY_REPLAY]);
    }
    fputs("</table>\n", out);
    const uint64_t total = run->received[TO_BANK] + run->received[TO_ATM];
    if (drawn < total)
        fprintf(out,
                "<p class=\"more\" id=\"more\">This chart draws the first %zu of the log's %" PRIu64
                " datagrams: %" PRIu64 " more are in the log (counted above).</p>\n",
                drawn, total, total - drawn);
    fprintf(out,
            "<p>Time runs down the page, %d px per millisecond, with at least %d px between two "
            "events; idle stretches longer than %" PRId64
            " ms are cut short and marked. Hover over "
            "an arrow for its datagram's fate and whole payload.</p>\n",
            CHART_PX_PER_MS, CHART_ROW_PX, CHART_GAP_US / 1000);
    put_legend(out);
}

// The chart up to its first datagram: lifelines, the time axis, the gaps.
void put_chart_top(FILE* out, const Layout* l)
{
    const int height = l->bottom + 30;
    fprintf(out,
            "<svg id=\"chart\" viewBox=\"0 0 %d %d\" width=\"%d\" height=\"%d\" role=\"img\" "
            "aria-label=\"message-sequence chart\">\n",
            WIDTH, height, WIDTH, height);
    put_defs(out);
    static const struct {
        int x;
        const char* name;
    } lifelines[] = {
        {ATM_X, "ATM (32002)"}, {ADV_X, "adversary (32000)"}, {BANK_X, "bank (32001)"}};
    for (const auto& ll : lifelines)
        fprintf(
            out,
            "<path class=\"ll\" d=\"M%d 44V%d\"/><rect class=\"head\" x=\"%d\" y=\"14\" "
            "width=\"160\" height=\"30\" rx=\"4\"/><text class=\"h\" x=\"%d\" y=\"34\">%s</text>\n",
            ll.x, l->bottom, ll.x - 80, ll.x, ll.name);
    for (size_t i = 0; i < l->tick_count; i++) {
        fprintf(out, "<text class=\"t\" x=\"%d\" y=\"%d\">", AXIS_X, l->ticks[i].y + 3);
        put_seconds(out, l->ticks[i].t_us);
        fputs("</text>\n", out);
    }
    for (size_t i = 0; i < l->gap_count; i++) {
        const Gap& g = l->gaps[i];
        fprintf(
            out,
            "<g class=\"idle\"><rect class=\"gap\" x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\"/>"
            "<text class=\"g\" x=\"%d\" y=\"%d\">",
            AXIS_X + 8, g.top + 8, WIDTH - AXIS_X - 20, g.bottom - g.top - 16, ADV_X,
            (g.top + g.bottom) / 2 + 4);
        if (g.us >= 1000000)
            fprintf(out, "%" PRId64 ".%02" PRId64 " s", g.us / 1000000, g.us % 1000000 / 10000);
        else
            fprintf(out, "%" PRId64 " ms", g.us / 1000);
        fputs(" idle, cut short</text></g>\n", out);
    }
}

// The end of the chart and of the page, after the last datagram.
void put_chart_end(FILE* out, const Layout* l)
{
    fprintf(out,
            "<g id=\"end\"><path class=\"end\" d=\"M%d %dH%d\"/><text class=\"g\" x=\"%d\" "
            "y=\"%d\">end of the log</text></g>\n</svg>\n",
            AXIS_X + 8, l->bottom, WIDTH - 12, ADV_X, l->bottom + 20);
    fputs("<p id=\"end-of-page\">End of the chart.</p>\n</body>\n</html>\n", out);
}

// The whole page for the first `drawn` datagrams, laid out in `l`.
void put_page(FILE* out, const ChartRun* run, const char* name, const Layout* l, size_t drawn,
              Escaped* e)
{
    put_header(out, run, name, drawn, e);
    put_chart_top(out, l);
    for (size_t i = 0; i < drawn; i++)
        draw_datagram(out, run, l, i, e);
    put_chart_end(out, l);
}

ssize_t count_bytes(void* cookie, const char*, size_t n)
{
    *static_cast<size_t*>(cookie) += n;
    return static_cast<ssize_t>(n);
}

// How many of the kept datagrams fit in a page of CHART_MAX_PAGE bytes:
// the page of them all is drawn into a counter, up to the first that does
// not fit. Fewer datagrams never make a datagram's drawing longer (its rows
// can only move up), so the page of those is no longer than counted.
size_t fitting(const ChartRun* run, const char* name, const Layout* all, Escaped* e, bool* ok)
{
    size_t written = 0;
    cookie_io_functions_t io{};
    io.write = count_bytes;
    FILE* counter = fopencookie(&written, "w", io);
    if (counter == nullptr) {
        *ok = false;
        return 0;
    }
    // What follows the last datagram, and room for the header's word of how
    // many more there are.
    put_chart_end(counter, all);
    fflush(counter);
    const size_t room = CHART_MAX_PAGE - written - 512;
    written = 0;
    put_header(counter, run, name, run->count, e);
    put_chart_top(counter, all);
    size_t n = 0;
    while (n < run->count) {
        draw_datagram(counter, run, all, n, e);
        fflush(counter);
        // cppcheck-suppress unsignedLessThanZero ; `written` grows as the counter is written
        if (written > room)
            break;
        n++;
    }
    fclose(counter);
    return n;
}

}  // namespace

bool chart_draw(const ChartRun* run, const char* name, FILE* out, const LabelChoice* label)
{
    Layout l{};
    Escaped e{};
    bool ok = lay_out(run, run->count, &l);
    const LabelChoice chosen = label != nullptr ? *label : LabelChoice{};
    l.label = chosen;
    const size_t drawn = ok ? fitting(run, name, &l, &e, &ok) : 0;
    if (ok && drawn < run->count) {
        layout_free(&l);
        ok = lay_out(run, drawn, &l);
        l.label = chosen;
    }
    if (ok)
        put_page(out, run, name, &l, drawn, &e);
    ok = ok && !e.failed;
    free(e.buf);
    layout_free(&l);
    if (!ok) {
        errno = ENOMEM;
        return false;
    }
    return fflush(out) == 0 && ferror(out) == 0;
}
