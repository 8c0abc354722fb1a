#!/usr/bin/env python3
"""trace-log, the service's bounded trace file, through the built program.

  trace_log_test.py TRACE_LOG

Each case runs a command under trace-log and reads back the files: each
stays under its size, there are at most KEEP + 1 of them, and together,
oldest first, they hold exactly the last lines the command wrote, each
whole, in order (a line is lost only with the oldest file)."""
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL", what)


def files(path, keep):
    """The trace's files, oldest first, and their contents."""
    names = [f"{path}.{n}" for n in range(keep, 0, -1)] + [path]
    return [(n, open(n, "rb").read()) for n in names if os.path.exists(n)]


def run(tool, work, max_bytes, keep, command, timeout=60):
    path = os.path.join(work, "trace.log")
    p = subprocess.Popen([tool, path, str(max_bytes), str(keep)] + command,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, err = p.communicate(timeout=timeout)
    finally:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return p, out, err, path


def wait_for_writer(path, last, seconds=30):
    """The writer ends after the command; waits (bounded) for the last line."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if os.path.exists(path) and open(path, "rb").read().endswith(last):
            return True
        time.sleep(0.01)
    return False


def bounded_and_whole(tool):
    """Lines of random lengths, some longer than a file: every file within
    its size (a longer line alone in its own), whole lines, a suffix kept."""
    rng = random.Random(27)
    for max_bytes, keep, count in ((300, 3, 2000), (4096, 0, 500), (5000, 2, 3000)):
        with tempfile.TemporaryDirectory() as work:
            lines = []
            for i in range(count):
                n = rng.choice((0, 5, 40, 200, 1000, 4035)) if i % 7 else 10
                lines.append(f"{i:05d} ".encode() + bytes(rng.randrange(33, 127) for _ in range(n)) + b"\n")
            src = os.path.join(work, "lines")
            open(src, "wb").write(b"".join(lines))
            what = f"max {max_bytes}, keep {keep}"
            p, _, err, path = run(tool, work, max_bytes, keep, ["cat", src])
            check(p.returncode == 0, f"{what}: status {p.returncode}, {err!r}")
            check(wait_for_writer(path, lines[-1]), f"{what}: the last line never came")
            found = files(path, keep)
            check(len(found) <= keep + 1, f"{what}: {len(found)} files")
            extra = [n for n in os.listdir(work) if n.startswith("trace.log.")
                     and n not in {f"trace.log.{k}" for k in range(1, keep + 1)}]
            check(not extra, f"{what}: files beyond KEEP: {extra}")
            for name, data in found:
                check(data.endswith(b"\n"), f"{what}: {name} ends inside a line")
                n = data.count(b"\n")
                check(len(data) <= max_bytes or n == 1, f"{what}: {name} holds {len(data)} bytes in {n} lines")
            kept = b"".join(d for _, d in found)
            first = kept.split(b"\n", 1)[0]
            start = next((i for i, x in enumerate(lines) if x.rstrip(b"\n") == first), None)
            check(start is not None and kept == b"".join(lines[start:]),
                  f"{what}: the files are not the last lines, whole and in order")


def command_is_itself(tool):
    """COMMAND keeps the pid it was started with (a passed socket's
    LISTEN_PID stays true), its exit status, and its standard error goes to
    the file too; a last line without a newline is kept."""
    with tempfile.TemporaryDirectory() as work:
        p, _, _, path = run(tool, work, 1000, 1,
                            ["sh", "-c", "echo pid $$; echo notice >&2; printf tail; exit 7"])
        check(p.returncode == 7, f"exit status {p.returncode}, not 7")
        check(wait_for_writer(path, b"tail"), "the last line without newline never came")
        check(open(path, "rb").read() == f"pid {p.pid}\nnotice\ntail".encode(),
              f"file: {open(path, 'rb').read()!r}, command pid {p.pid}")


def stop_of_the_whole_service(tool):
    """A stop signals every process of the service: the writer still writes
    everything the command wrote before it died."""
    with tempfile.TemporaryDirectory() as work:
        p, _, _, path = run(tool, work, 100000, 5,
                            ["sh", "-c", "seq 1 50000; kill -TERM 0; sleep 30"])
        check(p.returncode == -signal.SIGTERM, f"status {p.returncode}")
        check(wait_for_writer(path, b"\n50000\n"), "the lines before the stop did not all come")
        kept = b"".join(d for _, d in files(path, 5))
        check(kept == b"".join(f"{i}\n".encode() for i in range(1, 50001)), "lines lost at stop")


def refusals(tool):
    with tempfile.TemporaryDirectory() as work:
        for args in ([], ["f", "0", "1", "true"], ["f", "10", "x", "true"], ["f", "1Q", "1", "true"],
                     ["f", "99999999999999999999", "1", "true"], ["f", "10", "1001", "true"]):
            p = subprocess.run([tool] + args, cwd=work, capture_output=True, timeout=30)
            check(p.returncode == 2 and b"usage: trace-log" in p.stderr, f"{args}: {p.returncode}")
        marker = os.path.join(work, "ran")
        p = subprocess.run([tool, os.path.join(work, "none", "trace.log"), "1M", "1",
                            "touch", marker], capture_output=True, timeout=30)
        check(p.returncode == 1 and b"cannot open" in p.stderr and not os.path.exists(marker),
              f"a folder that does not exist: {p.returncode} {p.stderr!r}")


def main():
    tool = os.path.realpath(sys.argv[1])
    for case in (bounded_and_whole, command_is_itself, stop_of_the_whole_service, refusals):
        print("--", case.__name__, flush=True)
        case(tool)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
