#!/usr/bin/env python3
"""Times long scripted sessions against two yardsticks, and counts what
they cost the system.

Usage: bench/run.py [BUILD_DIR] [--runs N]

BUILD_DIR (default: build) holds the program and the benchmark's
yardsticks (in a build configured with -DTOURNAMASTER_BENCH=ON, `cmake
--build BUILD_DIR --target bench` builds them all and runs this):
bench_c_yardstick, the same dialogue in C with fgets, strtol and printf,
and bench_flush_per_read, the plain iostream form that flushes before
every read.

For each session (one round, 200,000 rejected gauge rounds, 50,000
rejected hand-entry rounds), with standard input from a file and standard
output to a file, it checks that all three write the same bytes, times
them in interleaved runs, and prints the program's time as a ratio of each
yardstick's (median of the per-run ratios, with the lowest and highest).
It also counts the program's write and writev calls (strace) and its peak
resident memory (GNU time).

Then a save: a session that saves over an existing record, less the same
session declining to save, against the least a durable replace does
(bench_durable_replace: a new file beside, written, synced, renamed over
the old one, the directory synced) less a process that does nothing; all
four interleaved, in the same folder on the same disk, and the ratio of
the two differences of medians printed with its target.

Exits 1 if a call-count or memory target is missed; the ratios are figures
to read against their targets, not a pass mark, since they depend on the
machine.
"""

import argparse
import math
import os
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
# The program's time over each yardstick's, at most.
TARGETS = {"C yardstick": 0.75, "flush per read": 0.3}
# A save's cost over the least a durable replace costs, at most.
SAVE_TARGET = 1.25
SAVE_RUNS = 101
WITH_SAVE = "Rook\ny\ny\ny\nrook.txt\ny\n"
WITHOUT_SAVE = "Rook\ny\ny\nn\n"
RECORD = "Rook\n84\n8\n6\n9\n5\n0\n"


def timed(exe, script, out_path):
    with open(script, "rb") as stdin, open(out_path, "wb") as stdout:
        start = time.perf_counter()
        subprocess.run([exe], stdin=stdin, stdout=stdout, check=True)
        return time.perf_counter() - start


def peak_kib(exe, script, out_path, rss_path):
    """GNU time reads the peak: a child forked from this interpreter would
    count the interpreter's own pages as its peak until it executes."""
    with open(script, "rb") as stdin, open(out_path, "wb") as stdout:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss_path, exe],
                       stdin=stdin, stdout=stdout, check=True)
    with open(rss_path) as f:
        return int(f.read().split()[-1])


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


def save_cost(program, replace, work):
    """The median, lowest and highest of the per-run ratios of a save's
    cost to a durable replace's."""
    folder = os.path.join(work, "saves")
    os.makedirs(folder, exist_ok=True)
    scripts = {}
    for name, text in [("with", WITH_SAVE), ("without", WITHOUT_SAVE)]:
        scripts[name] = os.path.join(work, f"{name}.txt")
        with open(scripts[name], "w") as f:
            f.write(text)

    def session(script):
        with open(script, "rb") as stdin:
            start = time.perf_counter()
            subprocess.run([program], stdin=stdin, stdout=subprocess.DEVNULL,
                           cwd=folder, check=True)
            return time.perf_counter() - start

    def yardstick(*args):
        start = time.perf_counter()
        subprocess.run([replace, *args], cwd=folder, check=True)
        return time.perf_counter() - start

    contenders = [
        ("with", lambda: session(scripts["with"])),
        ("without", lambda: session(scripts["without"])),
        ("replace", lambda: yardstick("yardstick.txt", RECORD)),
        ("empty", lambda: yardstick()),
    ]
    # What the machine has yet to write (a build, the stages before) would
    # otherwise be written by the first syncs timed, and fall unevenly.
    os.sync()
    for _, timed_run in contenders:  # every record there before it counts
        timed_run()
    times = {name: [] for name, _ in contenders}
    for run in range(SAVE_RUNS):
        turn = contenders[run % 4:] + contenders[:run % 4]
        for name, timed_run in turn:
            times[name].append(timed_run())
    with open(os.path.join(folder, "rook.txt")) as f:
        if f.read() != RECORD:
            sys.exit("the saving session did not save the record")
    # Medians first: each difference is a few milliseconds of a noisy disk.
    median = {name: statistics.median(values) for name, values in
              times.items()}
    save = median["with"] - median["without"]
    least = median["replace"] - median["empty"]
    return save / least, save, least


def output_of(exe, script, out_path):
    timed(exe, script, out_path)
    with open(out_path, "rb") as f:
        return f.read()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", nargs="?", default="build")
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    program = os.path.join(build, "tournamaster")
    yardsticks = {"C yardstick": os.path.join(build, "bench_c_yardstick"),
                  "flush per read": os.path.join(build,
                                                 "bench_flush_per_read")}
    replace = os.path.join(build, "bench_durable_replace")
    for exe in [program, *yardsticks.values(), replace]:
        if not os.access(exe, os.X_OK):
            sys.exit(f"{exe} is missing: cmake -B {args.build_dir} "
                     f"-DTOURNAMASTER_BENCH=ON && cmake --build "
                     f"{args.build_dir} --target bench")
    if shutil.which("strace") is None or not os.path.exists("/usr/bin/time"):
        sys.exit("strace and GNU time are needed (Debian: strace, time)")

    missed = []
    peaks = {}
    with tempfile.TemporaryDirectory(prefix="tournamaster-bench-") as work:
        out_path = os.path.join(work, "out.txt")
        script = os.path.join(work, "script.txt")
        print(f"{'session':<18} {'rounds':>8} {'program s':>9} "
              f"{'output KiB':>10} {'writes':>7} {'target':>7} "
              f"{'peak KiB':>9}   ratio to each yardstick "
              "(median, lowest-highest, target)")
        for label, rounds, script_text in SESSIONS:
            with open(script, "w") as f:
                f.write(script_text)
            expected = output_of(program, script, out_path)
            for name, exe in yardsticks.items():
                if output_of(exe, script, out_path) != expected:
                    sys.exit(f"{name} does not write the program's output "
                             f"on the {label} session")

            # Interleaved, the order turning each run, so that a slow
            # spell of the machine falls on all three alike.
            contenders = [("program", program), *yardsticks.items()]
            times = {name: [] for name, _ in contenders}
            for run in range(args.runs):
                turn = contenders[run % 3:] + contenders[:run % 3]
                for name, exe in turn:
                    times[name].append(timed(exe, script, out_path))

            size = os.path.getsize(out_path)
            writes = count_writes(program, script, out_path,
                                  os.path.join(work, "trace"))
            target = math.ceil(size / 4096) + 16
            if writes > target:
                missed.append(f"{label}: {writes} write calls, "
                              f"target {target}")
            peaks[label] = peak_kib(program, script, out_path,
                                    os.path.join(work, "rss"))
            ratios = []
            for name in yardsticks:
                per_run = [p / y for p, y in zip(times["program"],
                                                 times[name])]
                median = statistics.median(per_run)
                # One round measures the start of a process, not a round.
                verdict = ("" if rounds == 1 else
                           f" {'<=' if median <= TARGETS[name] else '>'} "
                           f"{TARGETS[name]}")
                ratios.append(f"{name} {median:.2f} "
                              f"({min(per_run):.2f}-{max(per_run):.2f})"
                              f"{verdict}")
            print(f"{label:<18} {rounds:>8} "
                  f"{statistics.median(times['program']):>9.3f} "
                  f"{size / 1024:>10.0f} {writes:>7} {target:>7} "
                  f"{peaks[label]:>9}   {', '.join(ratios)}")

        ratio, save, least = save_cost(program, replace, work)
        print(f"a save over a record: {save * 1000:.2f} ms more than the "
              f"session without it; the least durable replace: "
              f"{least * 1000:.2f} ms more than an empty process; ratio "
              f"{ratio:.2f} {'<=' if ratio <= SAVE_TARGET else '>'} "
              f"{SAVE_TARGET} (medians of {SAVE_RUNS} interleaved runs)")

    growth = peaks["gauge rounds"] - peaks["one round"]
    print(f"peak memory growth, 200,000 rounds over one: {growth} KiB "
          f"(target 1024 KiB)")
    if growth > 1024:
        missed.append(f"memory grew by {growth} KiB")
    for miss in missed:
        print("MISSED:", miss)
    print("call-count and memory targets met" if not missed
          else "targets missed")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
