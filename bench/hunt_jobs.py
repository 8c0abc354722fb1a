#!/usr/bin/env python3
"""hunt's runs side by side: the careful bank's hunt (examples/) timed with
--jobs 1 and with the default, alternately, several times; prints each time
and the speed-up's range. Both sides run in the same minutes, so that the
machine's other work weighs on both.

usage: hunt_jobs.py ADVERSARY EXAMPLES_DIR RUNS REPETITIONS
"""
import os
import subprocess
import sys
import tempfile
import time

GOAL = 4.0


def timed(adversary, session, runs, jobs):
    args = [adversary, "hunt", "--runs", str(runs), "--seed", "1"]
    if jobs is not None:
        args += ["--jobs", str(jobs)]
    # The interpreter itself, not a wrapper script found in PATH (pyenv's
    # shims cost more than the session).
    args += ["loss", "10%", "--", sys.executable, session, "--careful"]
    with tempfile.TemporaryDirectory() as here:
        start = time.monotonic()
        done = subprocess.run(args, cwd=here, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, timeout=1800)
        took = time.monotonic() - start
    if done.returncode != 0:
        sys.exit(f"hunt_jobs: the careful bank's hunt ended with {done.returncode}:\n"
                 f"{done.stdout[-2000:]}{done.stderr[-2000:]}")
    return took


def main():
    adversary, examples = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    runs, reps = int(sys.argv[3]), int(sys.argv[4])
    session = os.path.join(examples, "atm_session.py")
    ratios = []
    for _ in range(reps):
        one = timed(adversary, session, runs, 1)
        default = timed(adversary, session, runs, None)
        ratios.append(one / default)
        print(f"  {runs} runs: --jobs 1 {one:6.1f} s, default {default:6.1f} s, "
              f"speed-up {one / default:5.2f}")
    low, high = min(ratios), max(ratios)
    mark = "ok" if low >= GOAL else "MISSED"
    print(f"  speed-up of the default over --jobs 1   {low:5.2f} to {high:5.2f} "
          f"over {reps} pair{'s' if reps != 1 else ''}  goal >= {GOAL:.1f}: {mark}")


if __name__ == "__main__":
    main()
