#!/usr/bin/env python3
"""Times long scripted sessions and counts what they cost the system.

Usage: bench/run.py [path/to/tournamaster] [--runs N]

Writes three scripts (one round, 200,000 rejected gauge rounds, 50,000
rejected hand-entry rounds), runs the program on each with standard input
from the file and standard output to a file, and prints for each the
median time, rounds per second, write and writev calls (counted by strace)
and peak resident memory (read by GNU time). Exits 1 if a call-count or memory target is
missed; the times are figures to read, not a pass mark.
"""

import argparse
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SESSIONS = [
    ("one round", 1, "Rook\ny\ny\nn\n"),
    ("gauge rounds", 200_000, "Rook\ny\n" + "n\n" * 200_000 + "y\nn\n"),
    ("hand-entry rounds", 50_000,
     "Rook\nn\n" + "80 5 5 5 3\nn\n" * 50_000 + "80 5 5 5 3\ny\nn\n"),
]


def run_once(exe, script, out_path, rss_path):
    """Wall time and peak resident KiB of one run.

    GNU time reads the peak: a child forked from this interpreter would
    count the interpreter's own pages as its peak until it executes.
    """
    with open(script, "rb") as stdin, open(out_path, "wb") as stdout:
        start = time.perf_counter()
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss_path, exe],
                       stdin=stdin, stdout=stdout, check=True)
        elapsed = time.perf_counter() - start
    with open(rss_path) as f:
        return elapsed, int(f.read().split()[-1])


def count_writes(exe, script, out_path, trace_path):
    with open(script, "rb") as stdin, open(out_path, "wb") as stdout:
        subprocess.run(["strace", "-f", "-c", "-e", "trace=write,writev",
                        "-o", trace_path, exe], stdin=stdin, stdout=stdout,
                       check=True)
    calls = 0
    with open(trace_path) as trace:
        for line in trace:
            fields = line.split()
            if fields and fields[-1] in ("write", "writev"):
                calls += int(fields[3])
    return calls


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("exe", nargs="?", default="build/tournamaster")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    exe = os.path.abspath(args.exe)
    if shutil.which("strace") is None or not os.path.exists("/usr/bin/time"):
        sys.exit("strace and GNU time are needed (Debian: strace, time)")

    figures = {}
    with tempfile.TemporaryDirectory(prefix="tournamaster-bench-") as work:
        out_path = os.path.join(work, "out.txt")
        print(f"{'session':<18} {'rounds':>8} {'median s':>9} "
              f"{'rounds/s':>10} {'output KiB':>10} {'writes':>7} "
              f"{'target':>7} {'peak KiB':>9}")
        for label, rounds, script_text in SESSIONS:
            script = os.path.join(work, "script.txt")
            with open(script, "w") as f:
                f.write(script_text)
            runs = [run_once(exe, script, out_path, os.path.join(work, "rss"))
                    for _ in range(args.runs)]
            median = statistics.median(t for t, _ in runs)
            peak = max(rss for _, rss in runs)
            size = os.path.getsize(out_path)
            writes = count_writes(exe, script, out_path,
                                  os.path.join(work, "trace"))
            target = math.ceil(size / 4096) + 16
            figures[label] = (writes, target, peak)
            print(f"{label:<18} {rounds:>8} {median:>9.3f} "
                  f"{rounds / median:>10.0f} {size / 1024:>10.0f} "
                  f"{writes:>7} {target:>7} {peak:>9}")

    missed = []
    for label, (writes, target, _) in figures.items():
        if writes > target:
            missed.append(f"{label}: {writes} write calls, target {target}")
    growth = figures["gauge rounds"][2] - figures["one round"][2]
    print(f"peak memory growth, 200,000 rounds over one: {growth} KiB "
          f"(target 1024 KiB)")
    if growth > 1024:
        missed.append(f"memory grew by {growth} KiB")
    for miss in missed:
        print("MISSED:", miss)
    print("all targets met" if not missed else "targets missed")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
