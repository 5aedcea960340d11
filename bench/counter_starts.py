#!/usr/bin/env python3
"""Counter loops of threads on one shared `Vell`, by where each counter starts.

Each thread steps a name of its own with runs of 1,000 `c<i> = c<i> + 1`; the
counters start at 0, bound before the threads begin by the main thread with a
`run` of a literal (`main`, as scaling.py's counter workload binds them) or
with `set` (`set`), or by each thread itself (`own`). `shared` puts every
thread on the one name `c`, bound by the main thread. Every case runs in a
fresh process per sample, so that each sample has a store, and hash keys, of
its own: which names share a shard is the keys' draw, and it moves the
figures from one process to the next. Prints millions of lets per second over
all threads, from the first thread's start to the last thread's end, per
sample and as min / median / max.

    taskset -c 0-7 build/venv-3.13t/bin/python bench/counter_starts.py
    taskset -c 0-7 build/venv-3.13t/bin/python bench/counter_starts.py \\
        --threads 8 --samples 9 main own
"""

import argparse
import functools
import statistics
import subprocess
import sys
import sysconfig

from scaling import COUNTER_LEN, counter_lets, timed

CASES = ("main", "set", "own", "shared")


def child(case, threads, runs):
    import tarvo
    from tarvo import Expr, Statement, Vell

    vell = Vell()
    names = ["c"] * threads if case == "shared" else ["c%d" % i for i in range(threads)]
    if case == "set":
        for name in names:
            vell.set(name, 0)
    elif case != "own":
        for name in set(names):
            vell.run([Statement.let(name, Expr.literal(0))])

    def setup(i):
        name = "c" if case == "shared" else "c%d" % i  # a str of this thread's own
        if case == "own":
            vell.run([Statement.let(name, Expr.literal(0))])
        lets = counter_lets(tarvo, name)
        run = vell.run
        run(lets)
        return lambda: run(lets)

    seconds = timed([functools.partial(setup, i) for i in range(threads)], runs)
    if case != "shared":
        want = (runs + 1) * COUNTER_LEN
        got = [vell.get(name) for name in names]
        assert got == [want] * threads, (got, want)
    print(threads * runs * COUNTER_LEN / seconds / 1e6)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("cases", nargs="*", help="cases to run, of %s (default: all)"
                        % ", ".join(CASES))
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--runs", type=int, default=400, help="runs of 1,000 lets a thread")
    parser.add_argument("--samples", type=int, default=6, help="processes a case")
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child[0], int(args.child[1]), int(args.child[2]))
        return
    cases = args.cases or list(CASES)
    unknown = sorted(set(cases) - set(CASES))
    if unknown:
        parser.error("unknown case %s" % ", ".join(unknown))
    samples = {case: [] for case in cases}
    # Interleaved, so that a change in the machine's load falls on every case.
    for _ in range(args.samples):
        for case in cases:
            out = subprocess.run(
                [sys.executable, __file__, "--child", case, str(args.threads), str(args.runs)],
                check=True, capture_output=True, text=True).stdout
            samples[case].append(float(out))
    build = " free-threaded" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""
    print("CPython %s%s, %d threads, %d runs of %d lets each, M lets/s over all threads"
          % (sys.version.split()[0], build, args.threads, args.runs, COUNTER_LEN))
    for case in cases:
        got = sorted(samples[case])
        print("  %-7s min %6.1f  median %6.1f  max %6.1f   (%s)"
              % (case, got[0], statistics.median(got), got[-1],
                 " ".join("%.1f" % g for g in samples[case])))


if __name__ == "__main__":
    main()
