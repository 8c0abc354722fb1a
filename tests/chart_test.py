#!/usr/bin/env python3
"""The adversary's chart (`adversary chart LOG`, `--chart FILE`), tested
through the built program; python3's standard library alone.

  chart_test.py ADVERSARY PEER bad-logs        a table of bad logs: status 2,
                                               LOG:LINE: and what is wrong
  chart_test.py ADVERSARY PEER escaping        payloads, words and file names
                                               with markup and control bytes
                                               come out as text
  chart_test.py ADVERSARY PEER big             10,000 datagrams fit in 5 MB;
                                               past the limit, the first are
                                               drawn and the rest counted
  chart_test.py ADVERSARY PEER browser CHROMIUM
                                               a seeded run with every
                                               impairment, its chart opened
                                               in headless Chromium: arrows,
                                               labels and fates against the
                                               log, a screenshot decoded

The browser test's session binds the fixed ports: it runs in a network
namespace of its own where the host allows one (unshare -n, or -rn for an
unprivileged user), otherwise on the host's ports.
"""
import html.parser
import json
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

# As the chart draws (adversary/chart_draw.h, chart_log.h).
PX_PER_MS = 2
ROW_PX = 14
GAP_S = 0.25
MAX_DATAGRAMS = 10000
MAX_PAGE = 5_000_000
LABEL_BYTES = 12

# The seeded run: every impairment, and one answer held for longer than the
# run lasts, so that the stop finds it held.
SEED = 3
IMPAIRMENTS = ["loss", "8%", "reorder", "15%", "duplicate", "10%", "corrupt", "10%",
               "truncate", "10%", "replay", "10%", "delay", "20ms", "10ms",
               "to-atm", "delay", "30s", "from", "#12", "until", "#12"]
# What the ATM sends: deposits, and one line of markup, quotes and a
# control byte, which the chart must show as text.
NASTY = "<script>alert('x')</script> & \"q\" \x1b[2J <b>"
ATM_LINES = [f"deposit alice {i}" for i in range(1, 25)] + [NASTY]


def escape(data):
    """A payload as the adversary's lines show it (report.h's escape_text)."""
    out = []
    for c in data:
        if c in (0x5C, 0x22):
            out.append("\\" + chr(c))
        elif c == 0x0A:
            out.append("\\n")
        elif c == 0x09:
            out.append("\\t")
        elif c < 0x20 or c >= 0x7F:
            out.append(f"\\x{c:02x}")
        else:
            out.append(chr(c))
    return "".join(out)


def first_bytes(data):
    shown = escape(data[:LABEL_BYTES])
    return f'"{shown}"{"…" if len(data) > LABEL_BYTES else ""}'


# ---------------------------------------------------------------- the log

def read_log(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f]


class Run:
    """A log, by datagram."""

    def __init__(self, events):
        self.events = events
        self.received = {}  # (dir, seq) -> the "received" object
        self.sent = []
        self.held = {}
        for e in events:
            key = (e.get("dir"), e.get("seq"))
            if e["event"] == "received":
                self.received[key] = e
            elif e["event"] == "sent":
                self.sent.append(e)
            elif e["event"] == "held at stop":
                self.held[key] = e

    def payload(self, key):
        return bytes.fromhex(self.received[key]["payload"])


# ---------------------------------------------------------------- the DOM

VOID = {"meta", "link", "br", "img", "hr", "input", "source", "wbr", "area", "base", "col",
        "embed", "param", "track"}


class Node:
    def __init__(self, tag, attrs, parent):
        self.tag = tag
        self.attrs = dict(attrs)
        self.parent = parent
        self.children = []
        self.text = ""

    def classes(self):
        return self.attrs.get("class", "").split()

    def walk(self):
        yield self
        for c in self.children:
            yield from c.walk()

    def all_text(self):
        return self.text + "".join(c.all_text() for c in self.children)


class Tree(html.parser.HTMLParser):
    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.root = Node("#root", [], None)
        self.at = self.root
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        node = Node(tag, attrs, self.at)
        self.at.children.append(node)
        if tag not in VOID:
            self.at = node

    def handle_startendtag(self, tag, attrs):
        self.at.children.append(Node(tag, attrs, self.at))

    def handle_endtag(self, tag):
        node = self.at
        while node is not self.root and node.tag != tag:
            node = node.parent
        if node is not self.root:
            self.at = node.parent

    def handle_data(self, data):
        self.at.text += data


def chart_svg(tree):
    for n in tree.root.walk():
        if n.tag == "svg" and n.attrs.get("id") == "chart":
            return n
    raise AssertionError("no <svg id=\"chart\"> in the page")


def path_ends(d):
    """The two points of an arrow's "M x y L x y" or "M x y H x"."""
    m = re.fullmatch(r"M(-?\d+) (-?\d+)(?:L(-?\d+) (-?\d+)|H(-?\d+))", d)
    assert m, f"unexpected path {d!r}"
    x0, y0 = int(m[1]), int(m[2])
    if m[3] is not None:
        return x0, y0, int(m[3]), int(m[4])
    return x0, y0, int(m[5]), y0


class Datagram:
    """One datagram's group in the chart."""

    def __init__(self, g):
        self.g = g
        self.key = (g.attrs["data-dir"], int(g.attrs["data-seq"]))
        self.inbound = [n for n in g.walk() if "in" in n.classes()]
        self.outs = [n for n in g.walk() if "out" in n.classes()]
        self.labels = [n.all_text() for n in g.walk() if n.tag == "text"]
        self.title = "".join(n.all_text() for n in g.children if n.tag == "title")

    def has(self, tag, cls):
        return [n for n in self.g.walk() if n.tag == tag and cls in n.classes()]

    def out(self, copy):
        found = [n for n in self.outs if copy_of(n) == copy]
        return found[0] if found else None


def copy_of(arrow):
    """Which copy an arrow out is: a duplicate is dashed, a replay purple."""
    classes = arrow.classes()
    return "duplicate" if "dup" in classes else "replay" if "rp" in classes else "datagram"


# ------------------------------------------------------------ processes

class Failure(Exception):
    pass


def check(cond, message):
    if not cond:
        raise Failure(message)


def chart(adversary, log, out=None):
    args = [adversary, "chart", log] + (["-o", out] if out else [])
    return subprocess.run(args, capture_output=True, timeout=60)


def chromium(binary, work, *args):
    """Headless Chromium with nothing of its own reaching out, its profile a
    new empty folder; every process it starts is gone when this returns."""
    profile = tempfile.mkdtemp(dir=work, prefix="profile.")
    argv = [binary, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
            "--no-first-run", "--disable-background-networking", "--disable-component-update",
            "--disable-sync", f"--user-data-dir={profile}", *args]
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=120)
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
    check(proc.returncode == 0, f"chromium {' '.join(args)}: status {proc.returncode}")
    return out.decode("utf-8", "replace")


def wait_for(path, word, proc, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if os.path.exists(path) and word in open(path, errors="replace").read():
            return
        check(proc.poll() is None, f"exited (status {proc.returncode}) before printing {word!r}: "
              + open(path, errors="replace").read())
        time.sleep(0.01)
    raise Failure(f"no {word!r} within {seconds} s")


def session(work, adversary, peer, new_netns):
    """The seeded run, from the ATM's lines to the adversary's stop: its log
    and the chart of --chart in `work`."""
    if new_netns:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    procs = []
    try:
        err = os.path.join(work, "adversary.err")
        with open(err, "w") as e, open(os.path.join(work, "adversary.out"), "w") as o:
            adv = subprocess.Popen([adversary, "--seed", str(SEED), "--log",
                                    os.path.join(work, "run.jsonl"), "--chart",
                                    os.path.join(work, "run.html"), *IMPAIRMENTS],
                                   stdout=o, stderr=e, stdin=subprocess.DEVNULL)
        procs.append(adv)
        wait_for(err, "adversary: seed", adv)
        bank_err = os.path.join(work, "bank.err")
        with open(bank_err, "w") as e:
            bank = subprocess.Popen([peer, "bank", "--echo", "ok ", "--wait", "forever"],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=e)
        procs.append(bank)
        wait_for(bank_err, "listening", bank)
        atm = subprocess.run([peer, "atm"], input="\n".join(ATM_LINES).encode() + b"\n",
                             capture_output=True, timeout=60)
        check(atm.returncode == 0, f"peer atm: status {atm.returncode}")
        adv.send_signal(signal.SIGTERM)
        check(adv.wait(timeout=30) == 0,
              f"adversary: status {adv.returncode}: " + open(err, errors="replace").read())
        # --chart without --log: the run keeps a log of its own for it.
        solo = os.path.join(work, "solo.html")
        with open(err, "w") as e:
            alone = subprocess.Popen([adversary, "--seed", "77", "--chart", solo, "loss", "1%"],
                                     stdout=subprocess.DEVNULL, stderr=e,
                                     stdin=subprocess.DEVNULL)
        procs.append(alone)
        wait_for(err, "adversary: seed", alone)
        alone.send_signal(signal.SIGTERM)
        check(alone.wait(timeout=30) == 0, "adversary --chart alone: status "
              + f"{alone.returncode}: " + open(err, errors="replace").read())
        text = open(solo, encoding="utf-8").read()
        check('<code id="seed">77</code>' in text and '<code id="impairments">loss 1%</code>'
              in text and '<svg id="chart"' in text, "--chart without --log: " + text[:2000])
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
            p.wait()


def netns_prefix():
    for flags in (["-n"], ["-rn"]):
        if shutil.which("unshare") and subprocess.run(
                ["unshare", *flags, "true"], stderr=subprocess.DEVNULL).returncode == 0:
            return ["unshare", *flags]
    return None


# ---------------------------------------------------------------- PNG

def png_pixels(path):
    """Width, height and rows of (r, g, b) of an 8-bit RGB or RGBA PNG."""
    data = open(path, "rb").read()
    check(data[:8] == b"\x89PNG\r\n\x1a\n", f"{path}: not a PNG")
    at = 8
    idat = b""
    width = height = None
    channels = None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        at += 12 + length
        if kind == b"IHDR":
            width, height, depth, color, _, _, interlace = struct.unpack(">IIBBBBB", body)
            check(depth == 8 and color in (2, 6) and interlace == 0,
                  f"{path}: an 8-bit RGB or RGBA PNG without interlace expected")
            channels = 3 if color == 2 else 4
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    raw = zlib.decompress(idat)
    stride = width * channels
    rows = []
    prev = bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        if f == 1:
            for i in range(channels, stride):
                line[i] = (line[i] + line[i - channels]) & 255
        elif f == 2:
            line = bytearray((a + b) & 255 for a, b in zip(line, prev))
        elif f == 3:
            for i in range(stride):
                left = line[i - channels] if i >= channels else 0
                line[i] = (line[i] + ((left + prev[i]) >> 1)) & 255
        elif f == 4:
            for i in range(stride):
                a = line[i - channels] if i >= channels else 0
                b = prev[i]
                c = prev[i - channels] if i >= channels else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else b if pb <= pc else c
                line[i] = (line[i] + pred) & 255
        rows.append([tuple(line[i:i + 3]) for i in range(0, stride, channels)])
        prev = line
    return width, height, rows


# ---------------------------------------------------------------- tests

def test_browser(adversary, peer, chromium_binary, work):
    prefix = netns_prefix()
    if prefix:
        subprocess.run(prefix + [sys.executable, os.path.abspath(__file__), adversary, peer,
                                 "session", work, "netns"], check=True, timeout=120)
    else:
        session(work, adversary, peer, False)
    log = os.path.join(work, "run.jsonl")
    page = os.path.join(work, "run.html")
    run = Run(read_log(log))
    source = open(page, encoding="utf-8").read()

    # The chart subcommand draws the same page from the same log.
    again = chart(adversary, log, os.path.join(work, "again.html"))
    check(again.returncode == 0, f"chart: status {again.returncode}: {again.stderr!r}")
    check(open(os.path.join(work, "again.html"), encoding="utf-8").read() == source,
          "adversary chart and --chart drew different pages from the same log")

    # Self-contained: nothing to fetch, no script, every reference inside.
    for word in ("http:", "https:", "//", "<script", "src=", "@import", "<link", "<img"):
        check(word not in source, f"the page has {word!r}")
    for ref in re.findall(r"url\(([^)]*)\)", source) + re.findall(r'href="([^"]*)"', source):
        check(ref.startswith("#"), f"the page refers to {ref!r}")

    dom = chromium(chromium_binary, work, "--dump-dom", "file://" + page)
    tree = Tree(dom)
    check(not [n for n in tree.root.walk() if n.tag in ("script", "img", "iframe", "object")],
          "the browser found a script or an embedded object")
    svg = chart_svg(tree)
    groups = {}
    for n in svg.walk():
        if "dg" in n.classes():
            d = Datagram(n)
            groups[d.key] = d
    check(set(groups) == set(run.received),
          f"{len(groups)} datagrams drawn for {len(run.received)} in the log")

    # One arrow per copy the log says went out, one per drop.
    outs = [n for n in svg.walk() if "out" in n.classes()]
    drops = [n for n in svg.walk() if "drop" in n.classes()]
    dropped = [k for k, e in run.received.items() if "dropped" in e["fate"]]
    check(len(outs) == len(run.sent), f"{len(outs)} arrows out for {len(run.sent)} copies sent")
    check(len(drops) == len(dropped), f"{len(drops)} drops drawn for {len(dropped)} dropped")
    drawn_copies = sorted((d.key[0], d.key[1], copy_of(o))
                          for d in groups.values() for o in d.outs)
    logged_copies = sorted((e["dir"], e["seq"], e["copy"]) for e in run.sent)
    check(drawn_copies == logged_copies, "the copies drawn are not the copies the log sent")

    # Labels: direction, number, size and first bytes, as the log has them.
    for key, e in run.received.items():
        d = groups[key]
        payload = run.payload(key)
        want = f"{e['dir']} #{e['seq']} {e['size']} B {first_bytes(payload)}"
        if "dropped" in e["fate"]:
            want += " dropped"
        check(want in d.labels, f"{key}: no label {want!r} in {d.labels}")
        check(f'payload: "{escape(payload)}"' in d.title, f"{key}: the title lacks the payload")
        fate = d.title.split("\n")[0]
        check(fate.startswith(f"{e['dir']} #{e['seq']} {e['size']} B: ")
              and all(word in fate for word in e["fate"]), f"{key}: title {d.title!r}")
    for s in run.sent:
        d = groups[(s["dir"], s["seq"])]
        head = {"datagram": f"{s['dir']} #{s['seq']} {s['size']} B",
                "duplicate": f"{s['dir']} #{s['seq']} duplicate {s['size']} B",
                "replay": f"{s['dir']} #{s['seq']} replay of #{s.get('replay_of')} {s['size']} B",
                }[s["copy"]]
        check(any(label.startswith(head) for label in d.labels),
              f"{(s['dir'], s['seq'])}: no label {head!r} in {d.labels}")

    # The markup the ATM sent is text, in the browser's own reading.
    nasty = [k for k, e in run.received.items() if run.payload(k) == NASTY.encode()]
    check(nasty, "the run lost the line of markup on its way in")
    check(first_bytes(NASTY.encode()) in groups[nasty[0]].labels[0],
          f"markup not shown as text: {groups[nasty[0]].labels[0]!r}")

    # Every fate, drawn so that it is seen: a table of what each must show.
    def arrow(d, copy):
        o = d.out(copy)
        return path_ends(o.attrs["d"]) if o is not None else None

    def dropped_ok(d, e):
        return (d.has("path", "x") and "drop" in d.inbound[0].classes() and not d.outs
                and path_ends(d.inbound[0].attrs["d"])[2] != 780)

    def delayed_ok(d, e):
        a = arrow(d, "datagram")
        if a is None:  # held at the stop instead
            return (d.key in run.held) or None
        return a[3] - a[1] >= PX_PER_MS * e["delay_ms"] * 0.9 and d.has("path", "hb")

    def duplicated_ok(d, e):
        if d.out("datagram") is None or d.out("duplicate") is None:
            return None
        return arrow(d, "duplicate") != arrow(d, "datagram")

    def replayed_ok(d, e):
        o = d.out("replay")
        if o is None:
            return None
        return (o.attrs.get("data-of") == str(e["replay_of"])
                and any(f"replay of #{e['replay_of']}" in label for label in d.labels))

    def corrupted_ok(d, e):
        if not d.outs:  # held at the stop
            return None
        marks = d.has("path", "bit")
        return (bool(marks) and all(m.attrs["data-bit"] == str(e["bit"]) for m in marks)
                and any(f"bit {e['bit']}" in label for label in d.labels))

    def truncated_ok(d, e):
        if not d.outs:
            return None
        marks = d.has("path", "cut")
        return (bool(marks) and all(m.attrs["data-cut"] == str(e["cut_to"]) for m in marks)
                and any(f"cut to {e['cut_to']} B" in label for label in d.labels))

    def reordered_ok(d, e):
        a = arrow(d, "datagram")
        if a is None:
            return None
        # It crosses an arrow of its direction that came in after it and
        # went out before it.
        for other in groups.values():
            b = arrow(other, "datagram") if other.key[0] == d.key[0] else None
            if b and b[1] > a[1] and b[3] < a[3]:
                return True
        return False

    def held_ok(d, e):
        return (d.has("rect", "stop") and "held" in d.inbound[0].classes()
                and any(label.endswith("held at stop") for label in d.labels) and not d.outs)

    fates = [  # word, the datagrams that have it, what must be seen
        ("dropped", lambda e: "dropped" in e["fate"], dropped_ok),
        ("delayed", lambda e: "delayed" in e["fate"], delayed_ok),
        ("duplicated", lambda e: "duplicated" in e["fate"], duplicated_ok),
        ("replayed", lambda e: "replayed" in e["fate"], replayed_ok),
        ("corrupted", lambda e: "corrupted" in e["fate"], corrupted_ok),
        ("truncated", lambda e: "truncated" in e["fate"], truncated_ok),
        ("reordered", lambda e: "reordered" in e["fate"], reordered_ok),
        ("held at stop", lambda e: (e["dir"], e["seq"]) in run.held, held_ok),
    ]
    for word, has, seen in fates:
        keys = [k for k, e in run.received.items() if has(e)]
        check(keys, f"the seeded run has no datagram {word}: choose another seed")
        results = [seen(groups[k], run.received[k]) for k in keys]
        check(all(r is not False for r in results),
              f"{word}: not drawn as it should be for "
              f"{[k for k, r in zip(keys, results) if r is False]}")
        check(any(r for r in results), f"{word}: no datagram shows it")

    # Time runs down the page: one row per event, never closer than a
    # label's height, and each idle stretch of over 250 ms cut short and
    # marked.
    rows = []
    for d in groups.values():
        rows.append(path_ends(d.inbound[0].attrs["d"])[1])
        rows += [path_ends(o.attrs["d"])[3] for o in d.outs]
        rows += [int(r.attrs["y"]) + 5 for r in d.has("rect", "stop")]
    rows.sort()
    check(all(b - a >= ROW_PX for a, b in zip(rows, rows[1:])), "events closer than a row")
    times = sorted(e["t"] for e in run.events if e["event"] != "start")
    idle = [b - a for a, b in zip(times, times[1:]) if b - a > GAP_S]
    gaps = [n for n in svg.walk() if "idle" in n.classes()]
    check(idle and len(gaps) == len(idle), f"{len(gaps)} gaps drawn for {len(idle)} in the log")
    check(all(g.all_text().endswith(" idle, cut short") for g in gaps), "a gap without its words")

    # A screenshot of the whole page: not blank, and not cut off (its end
    # bar is in it, with only the page's background below the last words).
    height = int(svg.attrs["height"])
    shot = os.path.join(work, "shot.png")
    # Window sizes are in CSS pixels; the picture is taken at half of them,
    # to keep its decoding quick.
    chromium(chromium_binary, work, f"--screenshot={shot}", f"--window-size=1500,{height + 800}",
             "--force-device-scale-factor=0.5", "--hide-scrollbars", "file://" + page)
    width, rows_count, rows = png_pixels(shot)
    white = (255, 255, 255)
    ink = sum(1 for row in rows for p in row if p != white)
    check(ink > width * rows_count // 50, f"the screenshot is nearly blank ({ink} pixels of ink)")
    colours = {"blue (to-bank)": (0x1D, 0x4E, 0xD8), "green (to-atm)": (0x04, 0x78, 0x57),
               "red (drops)": (0xDC, 0x26, 0x26), "purple (replays)": (0x7C, 0x3A, 0xED)}
    for name, c in colours.items():
        near = sum(1 for row in rows for p in row
                   if abs(p[0] - c[0]) + abs(p[1] - c[1]) + abs(p[2] - c[2]) < 60)
        check(near > 20, f"the screenshot has no {name} pixels")
    bars = [y for y, row in enumerate(rows)
            if sum(1 for p in row if max(p) < 80) > width * 0.6]
    check(bars, "the chart's end bar is not in the screenshot: it is cut off")
    below = [y for y in range(bars[-1] + 1, rows_count) if any(p != white for p in rows[y])]
    check(below and below[-1] < rows_count - 5,
          "the page runs to the screenshot's bottom edge: it may be cut off")

    # Printed, the chart runs on over pages rather than being cut to one.
    pdf = os.path.join(work, "run.pdf")
    chromium(chromium_binary, work, "--no-pdf-header-footer", f"--print-to-pdf={pdf}",
             "file://" + page)
    printed = open(pdf, "rb").read()
    pages = len(re.findall(rb"/Type\s*/Page[^s]", printed))
    check(printed.startswith(b"%PDF") and pages >= 2, f"printed: {pages} pages")

    # A 10,000-datagram page, drawn whole by the browser.
    big = os.path.join(work, "big.jsonl")
    write_big_log(big, MAX_DATAGRAMS, lambda i: f"deposit alice {i}".encode())
    r = chart(adversary, big, os.path.join(work, "big.html"))
    check(r.returncode == 0, f"chart of 10,000: status {r.returncode}: {r.stderr!r}")
    dom = chromium(chromium_binary, work, "--dump-dom", "file://" + os.path.join(work, "big.html"))
    drawn = len([n for n in chart_svg(Tree(dom)).walk() if "dg" in n.classes()])
    check(drawn == MAX_DATAGRAMS, f"the browser has {drawn} datagrams of 10,000")


def write_big_log(path, count, payload, start=True):
    """A log of `count` datagrams to the bank, each answered, with fates of
    every kind in turn; times 0.1 ms apart."""
    lines = []
    if start:
        lines.append({"event": "start", "t": 0.0, "seed": 1, "impairments": "loss 10%"})
    t = 0.001
    seq = {"to-bank": 0, "to-atm": 0}
    for i in range(1, count + 1):
        d = "to-bank" if i % 2 else "to-atm"
        seq[d] += 1
        n = seq[d]
        data = payload(i)
        t += 0.0001
        e = {"event": "received", "t": round(t, 6), "dir": d, "seq": n, "size": len(data),
             "payload": data.hex()}
        kind = i % 7
        copies = [("datagram", len(data), None)]
        if kind == 0:
            e["fate"] = ["dropped"]
            copies = []
        elif kind == 1:
            e["fate"] = ["forwarded", "delayed"]
            e["delay_ms"] = 20.5
        elif kind == 2 and n > 1:
            e["fate"] = ["forwarded", "replayed"]
            e["replay_of"] = n - 1
            copies.append(("replay", len(payload(i - 2)), n - 1))
        elif kind == 3:
            e["fate"] = ["forwarded", "duplicated"]
            copies.append(("duplicate", len(data), None))
        else:
            e["fate"] = ["forwarded"]
        lines.append(e)
        for copy, size, of in copies:
            s = {"event": "sent", "t": round(t + (0.0205 if kind == 1 else 0.00001), 6),
                 "dir": d, "seq": n, "size": size, "copy": copy}
            if of is not None:
                s["replay_of"] = of
            lines.append(s)
    lines.sort(key=lambda x: x["t"])
    with open(path, "w") as f:
        for x in lines:
            f.write(json.dumps(x) + "\n")


def test_big(adversary, peer, work):
    # Page sizes: a run of 10,000 like the README's, and one of the longest
    # datagrams, all of whose bytes need escaping; then past the limit.
    cases = [  # datagrams, payload, drawn at least
        (MAX_DATAGRAMS, lambda i: f"deposit alice {i}".encode(), MAX_DATAGRAMS),
        (MAX_DATAGRAMS + 2345, lambda i: f"deposit alice {i}".encode(), MAX_DATAGRAMS),
        (3000, lambda i: b'"' * 1000, 1),
    ]
    for count, payload, least in cases:
        log = os.path.join(work, f"big{count}.jsonl")
        page = os.path.join(work, f"big{count}.html")
        write_big_log(log, count, payload)
        r = chart(adversary, log, page)
        check(r.returncode == 0, f"{count}: status {r.returncode}: {r.stderr!r}")
        size = os.path.getsize(page)
        check(size <= MAX_PAGE, f"{count} datagrams: a page of {size} bytes")
        text = open(page, encoding="utf-8").read()
        drawn = text.count('<g class="dg"')
        check(least <= drawn <= min(count, MAX_DATAGRAMS), f"{count}: {drawn} drawn")
        more = re.search(r'<p class="more" id="more">This chart draws the first (\d+) of the '
                         r"log's (\d+) datagrams: (\d+) more are in the log", text)
        if drawn == count:
            check(more is None, f"{count}: all drawn, yet the page says some are not")
        else:
            check(more and (int(more[1]), int(more[2]), int(more[3])) == (drawn, count,
                                                                        count - drawn),
                  f"{count}: {drawn} drawn, and the page says {more and more.group(0)!r}")
        # The totals count every datagram, drawn or not.
        totals = re.search(r"<tr><td>to-bank</td><td>(\d+)</td>", text)
        check(totals and int(totals[1]) == (count + 1) // 2, f"{count}: to-bank totals wrong")

    # Datagrams of the largest size: only the first 16 MiB of payloads are
    # kept, not as many as 10,000 of them (655 MB), and the page says how
    # many more the log has.
    log = os.path.join(work, "largest.jsonl")
    write_big_log(log, 300, lambda i: bytes([i % 256]) * 65507)
    r = chart(adversary, log, os.path.join(work, "largest.html"))
    check(r.returncode == 0, f"the largest datagrams: status {r.returncode}: {r.stderr!r}")
    text = open(os.path.join(work, "largest.html"), encoding="utf-8").read()
    more = re.search(r"This chart draws the first (\d+) of the log's 300 datagrams", text)
    check(more and int(more[1]) <= (16 << 20) // 65507,
          f"the largest datagrams: {more and more.group(0)!r}")

    # Long texts in the start line are cut, and the page says so: no log
    # takes the page past its bound (1.8 MB of impairments gave 5.4 MB, and
    # 6 MB of impairments with 6 MB of script name 12 MB and more).
    for im_len, script_len in ((1_800_000, 0), (6_000_000, 6_000_000)):
        log = os.path.join(work, f"long{im_len}.jsonl")
        page = os.path.join(work, f"long{im_len}.html")
        write_big_log(log, MAX_DATAGRAMS, lambda i: f"deposit alice {i}".encode())
        with open(log) as f:
            lines = f.read().splitlines(keepends=True)
        start = json.loads(lines[0])
        start["impairments"] = "<&" * (im_len // 2)
        if script_len:
            start["script"] = "s" * script_len
        lines[0] = json.dumps(start) + "\n"
        with open(log, "w") as f:
            f.writelines(lines)
        r = chart(adversary, log, page)
        check(r.returncode == 0, f"impairments of {im_len} B: status {r.returncode}: {r.stderr!r}")
        size = os.path.getsize(page)
        check(size <= MAX_PAGE, f"impairments of {im_len} B: a page of {size} bytes")
        text = open(page, encoding="utf-8").read()
        check(f"(cut: the first 4096 of {im_len} bytes)" in text,
              f"impairments of {im_len} B: the page does not say they are cut")
        check(not script_len or f"(cut: the first 4096 of {script_len} bytes)" in text,
              f"a script name of {script_len} B: the page does not say it is cut")


def test_escaping(adversary, peer, work):
    # Markup, quotes, an ampersand, control bytes and bytes above ASCII in a
    # payload, in the impairments, the script's name and the log's own name.
    nasty = b"<script>alert(1)</script>&amp; \"'\x00\x1b[2J\n\xff</svg>"
    words = "loss 5% <b>bold</b> & \"q\" 'a' \x07"
    log = os.path.join(work, "a <b>&amp; \"log\".jsonl")
    with open(log, "w") as f:
        f.write(json.dumps({"event": "start", "t": 0, "seed": 5, "impairments": words,
                            "script": "</code><i>x.txt"}) + "\n")
        f.write(json.dumps({"event": "received", "t": 0.1, "dir": "to-bank", "seq": 1,
                            "size": len(nasty), "payload": nasty.hex(),
                            "fate": ["forwarded", "corrupted"], "bit": 3}) + "\n")
        f.write(json.dumps({"event": "sent", "t": 0.1, "dir": "to-bank", "seq": 1,
                            "size": len(nasty), "copy": "datagram"}) + "\n")
    page = os.path.join(work, "escaping.html")
    r = chart(adversary, log, page)
    check(r.returncode == 0, f"status {r.returncode}: {r.stderr!r}")
    source = open(page, encoding="utf-8").read()
    check(not re.search(r"[\x00-\x08\x0b-\x1f\x7f]", source), "a control byte reached the page")
    tree = Tree(source)
    tags = [n.tag for n in tree.root.walk()]
    for tag in ("script", "b", "i"):
        check(tag not in tags, f"a <{tag}> element came from the log")
    check(tags.count("svg") == 2, "an </svg> in the payload closed the chart")
    by_id = {n.attrs.get("id"): n for n in tree.root.walk() if "id" in n.attrs}
    check(by_id["impairments"].all_text() == escape(words.encode()),
          f"impairments shown as {by_id['impairments'].all_text()!r}")
    check(by_id["script"].all_text() == "</code><i>x.txt", "the script's name is not text")
    title = [n for n in tree.root.walk() if n.tag == "title"][0].all_text()
    check(escape(log.encode()) in title, f"the log's name is not text in {title!r}")
    g = [Datagram(n) for n in tree.root.walk() if "dg" in n.classes()][0]
    check(f'payload: "{escape(nasty)}"' in g.title, f"payload shown as {g.title!r}")
    check(f"to-bank #1 {len(nasty)} B {first_bytes(nasty)}" in g.labels,
          f"label shown as {g.labels}")


def test_labels(adversary, peer, work):
    # --label on the chart subcommand: a protocol whose messages share a
    # header shows the sequence number and operation on each arrow, for the
    # arrow in and the copy out; a corrupted copy's label shows its flip;
    # the whole payload stays in the title. A bad word is a usage error.
    msgs = [b"REQ|2d23e513|17|deposit|100", b"REQ|2d23e513|18|balance|0",
            b"REQ|2d23e513|19|deposit|100"]
    log = os.path.join(work, "labels.jsonl")
    with open(log, "w") as f:
        f.write(json.dumps({"event": "start", "t": 0, "seed": 1, "impairments": ""}) + "\n")
        for n, m in enumerate(msgs, 1):
            fate = ["forwarded", "corrupted"] if n == 3 else ["forwarded"]
            e = {"event": "received", "t": n / 10, "dir": "to-bank", "seq": n,
                 "size": len(m), "payload": m.hex(), "fate": fate}
            if n == 3:
                e["bit"] = 14 * 8  # '9' becomes '8'
            f.write(json.dumps(e) + "\n")
            f.write(json.dumps({"event": "sent", "t": n / 10, "dir": "to-bank", "seq": n,
                                "size": len(m), "copy": "datagram"}) + "\n")
    cases = [  # --label, the labels of #1, #2 and #3 (in, then out)
        (None, ['"REQ|2d23e513"…'] * 3),
        ("fields:|:3,4", ['"17|deposit"', '"18|balance"', '"19|deposit"']),
        ("bytes:13-14", ['…"17"…', '…"18"…', '…"19"…']),
        ("changed", ['"REQ|2d23e513"…', '…"8|balance|0"', '…"9|deposit|100"']),
    ]
    for label, expect in cases:
        page = os.path.join(work, "labels.html")
        args = [adversary, "chart", log, "-o", page] + (["--label", label] if label else [])
        r = subprocess.run(args, capture_output=True, timeout=60)
        check(r.returncode == 0, f"--label {label}: status {r.returncode}: {r.stderr!r}")
        groups = [Datagram(n) for n in Tree(open(page, encoding="utf-8").read()).root.walk()
                  if "dg" in n.classes()]
        for g, shown, m in zip(groups, expect, msgs):
            n = g.key[1]
            inbound = f"to-bank #{n} {len(m)} B {shown}"
            check(g.labels and g.labels[0] == inbound,
                  f"--label {label}: #{n} reads {g.labels[:1]}, not {inbound!r}")
            check(f'payload: "{escape(m)}"' in g.title, f"--label {label}: #{n}'s title")
        out3 = groups[2].labels[1]
        want = {"fields:|:3,4": '"18|deposit"', "bytes:13-14": '…"18"…'}.get(label)
        check(want is None or f"to-bank #3 {len(msgs[2])} B {want} bit 112" == out3,
              f"--label {label}: the corrupted copy reads {out3!r}")
    for bad in ("bytes:9", "fields:|:0", "last"):
        r = subprocess.run([adversary, "chart", log, "--label", bad], capture_output=True,
                           timeout=60)
        check(r.returncode == 2 and b"--label takes" in r.stderr, f"--label {bad}: {r}")


BAD_LOGS = [  # name, lines (a str is written as is), line, what the message says
    ("empty", "", 1, "empty"),
    ("cut short", "{\"event\": \"start\", \"t\": 0.0, \"seed\": 1, \"impairments\": \"\"}\n"
     "{\"event\": \"received\", \"t\": 0.1, \"dir\": \"to-b", 2, "cut short"),
    ("no end of line", "{\"event\": \"start\", \"t\": 0.0, \"seed\": 1, \"impairments\": \"\"}",
     1, "cut short"),
    ("not JSON", "hello\n", 1, "expected a JSON object"),
    ("blank line", "\n", 1, "expected a JSON object"),
    ("two objects", "{\"event\": \"start\", \"t\": 0, \"seed\": 1, \"impairments\": \"\"} {}\n",
     1, "after the object"),
    ("unknown event", [{"event": "stolen", "t": 0}], 1, "\"event\": \"stolen\""),
    ("no event", [{"t": 0}], 1, "no \"event\""),
    ("start late", ["S", "S"], 2, "after the first line"),
    # A key given twice counts with its last value, as for other JSON readers:
    # here a "start" line that is not the first.
    ("key twice", "{\"event\": \"start\", \"t\": 0, \"seed\": 1, \"impairments\": \"\"}\n"
     "{\"event\": \"received\", \"event\": \"start\", \"t\": 0, \"seed\": 1, "
     "\"impairments\": \"\"}\n", 2, "after the first line"),
    ("no seq", ["S", {"event": "received", "t": 0.1, "dir": "to-bank", "size": 0,
                      "payload": "", "fate": ["forwarded"]}], 2, "no \"seq\""),
    ("seq out of turn", ["S", "R1", "R3"], 3, "to-bank #3, expected #2"),
    ("bad direction", ["S", {"event": "received", "t": 0.1, "dir": "sideways", "seq": 1,
                             "size": 0, "payload": "", "fate": ["forwarded"]}], 2,
     "expected \"to-bank\" or \"to-atm\""),
    ("negative time", ["S", {"event": "received", "t": -1, "dir": "to-bank", "seq": 1,
                             "size": 0, "payload": "", "fate": ["forwarded"]}], 2, "\"t\": -1"),
    ("seq not whole", ["S", {"event": "received", "t": 1, "dir": "to-bank", "seq": 1.5,
                             "size": 0, "payload": "", "fate": ["forwarded"]}], 2, "\"seq\""),
    ("unknown fate word", ["S", {"event": "received", "t": 0.1, "dir": "to-bank", "seq": 1,
                                 "size": 1, "payload": "41", "fate": ["vanished"]}], 2,
     "unknown fate word \"vanished\""),
    ("no fate word", ["S", {"event": "received", "t": 0.1, "dir": "to-bank", "seq": 1,
                            "size": 1, "payload": "41", "fate": []}], 2, "no fate word"),
    ("dropped and forwarded", ["S", {"event": "received", "t": 0.1, "dir": "to-bank", "seq": 1,
                                     "size": 1, "payload": "41",
                                     "fate": ["dropped", "forwarded"]}], 2, "not both"),
    ("delay without its time", ["S", {"event": "received", "t": 0.1, "dir": "to-bank",
                                      "seq": 1, "size": 1, "payload": "41",
                                      "fate": ["forwarded", "delayed"]}], 2,
     "\"delayed\" without \"delay_ms\""),
    ("cut beyond the size", ["S", {"event": "received", "t": 0.1, "dir": "to-bank", "seq": 1,
                                   "size": 1, "payload": "41",
                                   "fate": ["forwarded", "truncated"], "cut_to": 5}], 2,
     "\"cut_to\""),
    ("payload too short", ["S", {"event": "received", "t": 0.1, "dir": "to-bank", "seq": 1,
                                 "size": 3, "payload": "4142", "fate": ["forwarded"]}], 2,
     "4 hex digits for a size of 3"),
    ("payload not hex", ["S", {"event": "received", "t": 0.1, "dir": "to-bank", "seq": 1,
                               "size": 1, "payload": "4g", "fate": ["forwarded"]}], 2, "not hex"),
    ("string not closed", "{\"event\": \"sta\n", 1, "without its closing quote"),
    ("NUL byte", "{\"event\": \"start\"\x00}\n", 1, "NUL"),
    ("sent, never received", ["S", {"event": "sent", "t": 0.1, "dir": "to-bank", "seq": 1,
                                    "size": 1, "copy": "datagram"}], 2, "never received"),
    ("sent, but dropped", ["S", "D1", {"event": "sent", "t": 0.2, "dir": "to-bank", "seq": 1,
                                       "size": 1, "copy": "datagram"}], 3, "was dropped"),
    ("a duplicate not drawn", ["S", "R1", {"event": "sent", "t": 0.2, "dir": "to-bank",
                                           "seq": 1, "size": 1, "copy": "duplicate"}], 3,
     "not duplicated"),
    ("sent twice", ["S", "R1", "C1", "C1"], 4, "a second datagram"),
    ("sent before received", ["S", "R1", {"event": "sent", "t": 0.05, "dir": "to-bank",
                                          "seq": 1, "size": 1, "copy": "datagram"}], 3,
     "before it was received"),
    # Sizes above the largest datagram, with and without a start line: they
    # made the chart's arrays double until they wrapped, and spin for ever.
    ("size of 2^63", ["S", {"event": "received", "t": 0.1, "dir": "to-bank", "seq": 1,
                            "size": 2**63, "payload": "", "fate": ["forwarded"]}], 2,
     "above the largest datagram"),
    ("size of 2^64-1, no start line", [{"event": "received", "t": 0.1, "dir": "to-bank",
                                        "seq": 1, "size": 2**64 - 1, "payload": "",
                                        "fate": ["forwarded"]}], 1, "above the largest"),
    ("a bit beyond the cut", ["S", {"event": "received", "t": 0.1, "dir": "to-bank",
                                    "seq": 1, "size": 5, "payload": "4142434445",
                                    "fate": ["forwarded", "corrupted", "truncated"],
                                    "bit": 16, "cut_to": 2}], 2, "\"bit\": 16"),
    ("a later form of the log", [{"event": "start", "version": 3, "t": 0, "seed": 1,
                                  "impairments": ""}], 1, "\"version\": 3"),
    ("a line past 16 MiB", "{\"event\": \"start\", \"impairments\": \"" + "x" * (17 << 20)
     + "\"}\n", 1, "a line of more than"),
    ("not UTF-8", "{\"event\": \"start\", \"t\": 0, \"seed\": 1, \"impairments\": \"\udcff\"}\n",
     1, "not JSON at byte"),
    ("held after it went", ["S", "R1", "C1", {"event": "held at stop", "t": 0.3,
                                              "dir": "to-bank", "seq": 1, "size": 1}], 4,
     "had gone already"),
]


def bad_log_lines(lines):
    short = {
        "S": {"event": "start", "t": 0.0, "seed": 1, "impairments": ""},
        "R1": {"event": "received", "t": 0.1, "dir": "to-bank", "seq": 1, "size": 1,
               "payload": "41", "fate": ["forwarded"]},
        "R3": {"event": "received", "t": 0.1, "dir": "to-bank", "seq": 3, "size": 1,
               "payload": "41", "fate": ["forwarded"]},
        "D1": {"event": "received", "t": 0.1, "dir": "to-bank", "seq": 1, "size": 1,
               "payload": "41", "fate": ["dropped"]},
        "C1": {"event": "sent", "t": 0.2, "dir": "to-bank", "seq": 1, "size": 1,
               "copy": "datagram"},
    }
    return "".join(json.dumps(short[x] if isinstance(x, str) else x) + "\n" for x in lines)


def test_bad_logs(adversary, peer, work):
    failed = []
    for name, lines, line, says in BAD_LOGS:
        log = os.path.join(work, re.sub(r"\W", "_", name) + ".jsonl")
        page = os.path.join(work, "page.html")
        with open(log, "wb") as f:
            f.write((lines if isinstance(lines, str) else bad_log_lines(lines))
                    .encode("utf-8", "surrogateescape"))
        if os.path.exists(page):
            os.unlink(page)
        r = chart(adversary, log, page)
        err = r.stderr.decode("utf-8", "replace")
        if r.returncode != 2 or not err.startswith(f"{log}:{line}: ") or says not in err \
                or err.count("\n") != 1 or os.path.exists(page):
            failed.append(f"{name}: status {r.returncode}, {err!r} (expected 2, "
                          f"{log}:{line}: ...{says}...)")
    # Good logs the chart reads: one from before the log had its start line,
    # and one with a key it does not know yet.
    good = [("no start line", ["R1", "C1"]),
            ("a key of the future", ["S", dict(json.loads(bad_log_lines(["R1"])),
                                               ttl=[1, {"a": None}], note="x")])]
    for name, lines in good:
        log = os.path.join(work, "good.jsonl")
        with open(log, "w") as f:
            f.write(bad_log_lines(lines))
        r = chart(adversary, log)
        if r.returncode != 0 or b'<g class="dg"' not in r.stdout:
            failed.append(f"{name}: status {r.returncode}, {r.stderr!r}")
    # A log as any JSON writer may give it: keys in another order, times with
    # an exponent, the largest seed, text escaped or as UTF-8.
    standard = os.path.join(work, "standard.jsonl")
    with open(standard, "w", encoding="utf-8") as f:
        for i, x in enumerate([
                {"script": "fates-\u00e9.txt", "impairments": "loss 5% \u00e9", "seed": 2**64 - 1,
                 "t": 0, "version": 2, "event": "start"},
                {"fate": ["forwarded"], "payload": "41", "size": 1, "seq": 1, "dir": "to-bank",
                 "t": 2e-06, "event": "received"},
                {"copy": "datagram", "size": 1, "seq": 1, "dir": "to-bank", "t": 3.5e-06,
                 "event": "sent"}]):
            f.write(json.dumps(x, ensure_ascii=i % 2 == 0) + "\n")
    r = chart(adversary, standard)
    page = r.stdout.decode("utf-8", "replace")
    if r.returncode != 0 or '<code id="seed">18446744073709551615</code>' not in page \
            or "fates-\\xc3\\xa9.txt" not in page or "loss 5% \\xc3\\xa9" not in page:
        failed.append(f"a standard log: status {r.returncode}, {r.stderr!r}")
    r = chart(adversary, os.path.join(work, "missing.jsonl"))
    if r.returncode != 1 or b"cannot read" not in r.stderr:
        failed.append(f"a missing log: status {r.returncode}, {r.stderr!r}")
    r = subprocess.run([adversary, "chart"], capture_output=True, timeout=60)
    if r.returncode != 2 or b"usage: adversary chart" not in r.stderr:
        failed.append(f"no log named: status {r.returncode}, {r.stderr!r}")
    # Logs damaged at random (seeded) end in a page or in status 2 with the
    # line, never in a crash or another status: under the sanitizers, no
    # byte of a bad log is read out of bounds.
    base_log = os.path.join(work, "base.jsonl")
    write_big_log(base_log, 40, lambda i: f"deposit \"alice\" {i}\n".encode())
    base = open(base_log, "rb").read()
    rng = random.Random(21)
    damaged = os.path.join(work, "damaged.jsonl")
    for case in range(300):
        data = bytearray(base)
        for _ in range(rng.randint(1, 4)):
            at = rng.randrange(len(data))
            kind = rng.randrange(3)
            if kind == 0:
                data[at] = rng.randrange(256)
            elif kind == 1:
                del data[at:at + rng.randint(1, 30)]
            else:
                data[at:at] = rng.choice([b'"', b"\\", b"{", b"}", b"[", b"]", b",", b":",
                                          b"\\u00", b"1e9", b"-", b"\n", b"\x00"])
        with open(damaged, "wb") as f:
            f.write(data)
        r = chart(adversary, damaged, os.path.join(work, "damaged.html"))
        if r.returncode not in (0, 2) or (r.returncode == 2 and not r.stderr.startswith(
                damaged.encode() + b":")):
            failed.append(f"damaged log {case} (seed 21): status {r.returncode}, "
                          f"{r.stderr[-500:]!r}")
            break

    # A page that cannot be written: the subcommand, and a run, which fails
    # before it starts.
    nowhere = os.path.join(work, "no-such-folder", "page.html")
    with open(os.path.join(work, "good.jsonl"), "w") as f:
        f.write(bad_log_lines(["S", "R1", "C1"]))
    r = chart(adversary, os.path.join(work, "good.jsonl"), nowhere)
    if r.returncode != 1 or f"cannot write {nowhere}".encode() not in r.stderr:
        failed.append(f"an unwritable page: status {r.returncode}, {r.stderr!r}")
    r = subprocess.run([adversary, "--chart", nowhere, "loss", "5%"], capture_output=True,
                       timeout=60)
    if r.returncode != 1 or f"adversary: cannot write {nowhere}".encode() not in r.stderr:
        failed.append(f"a run's unwritable --chart: status {r.returncode}, {r.stderr!r}")
    # Nor may the page be written over the log it is drawn from.
    same = os.path.join(work, "same")
    r = subprocess.run([adversary, "--log", same, "--chart", os.path.join(work, ".", "same")],
                       capture_output=True, timeout=60)
    if r.returncode != 2 or b"is the --log file" not in r.stderr:
        failed.append(f"--chart over --log: status {r.returncode}, {r.stderr!r}")
    check(not failed, "\n".join(failed))


def main():
    adversary, peer, mode = sys.argv[1:4]
    if mode == "session":
        session(sys.argv[4], adversary, peer, sys.argv[5] == "netns")
        return 0
    work = tempfile.mkdtemp(prefix="chart_test.")
    try:
        if mode == "browser":
            test_browser(adversary, peer, sys.argv[4], work)
        elif mode == "big":
            test_big(adversary, peer, work)
        elif mode == "escaping":
            test_escaping(adversary, peer, work)
        elif mode == "labels":
            test_labels(adversary, peer, work)
        elif mode == "bad-logs":
            test_bad_logs(adversary, peer, work)
        else:
            print(f"unknown mode {mode}", file=sys.stderr)
            return 2
    except Failure as e:
        print(f"FAIL chart {mode}: {e}\n(files kept in {work})", file=sys.stderr)
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print(f"ok chart {mode}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
