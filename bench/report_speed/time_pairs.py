#!/usr/bin/env python3
"""Times two commands in turn, A B A B ..., as whole processes.

    time_pairs.py RUNS 'COMMAND A' 'COMMAND B'

One run of each first, not counted (it fills the page cache). For every run:
the wall time (from the start to the reaped exit) and the CPU time the kernel
accounts for the child (wait4); then one more run of each under GNU time for
its peak resident size (a child of this program would start with the
program's own size as its peak). Prints the median,
minimum and maximum of each figure and of A's time over B's, pair by pair,
so the ratio holds while the machine's speed drifts. Output is thrown away.
"""
import os
import shlex
import statistics
import subprocess
import sys
import time


def run(command):
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit(f"time_pairs: {shlex.join(command)} exited with {child.returncode}")
    return wall, usage.ru_utime + usage.ru_stime


def peak_kib(command):
    result = subprocess.run(["/usr/bin/time", "-f", "%M", *command], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, check=True)
    return int(result.stderr.strip().splitlines()[-1])


def row(name, values, unit, digits=3):
    print(f"  {name:<14} median {statistics.median(values):.{digits}f}{unit}  "
          f"(min {min(values):.{digits}f}, max {max(values):.{digits}f})")


def main():
    runs, a, b = int(sys.argv[1]), shlex.split(sys.argv[2]), shlex.split(sys.argv[3])
    run(a), run(b)
    figures = {"a": [], "b": []}
    for _ in range(runs):
        figures["a"].append(run(a))
        figures["b"].append(run(b))
    print(f"A: {shlex.join(a)}\nB: {shlex.join(b)}\n{runs} runs each, in turn")
    for key in ("a", "b"):
        wall, cpu = zip(*figures[key])
        row(f"{key.upper()} wall", wall, " s")
        row(f"{key.upper()} cpu", cpu, " s")
    print(f"  A peak         {peak_kib(a) / 1024:.1f} MiB\n  B peak         {peak_kib(b) / 1024:.1f} MiB")
    row("A/B wall", [x[0] / y[0] for x, y in zip(figures["a"], figures["b"])], "", 2)
    row("A/B cpu", [x[1] / max(y[1], 1e-3) for x, y in zip(figures["a"], figures["b"])], "", 2)


if __name__ == "__main__":
    main()
