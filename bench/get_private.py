#!/usr/bin/env python3
"""`get` of a name per thread: one shared `Vell` beside a `Vell` for each thread.

The second shares nothing between the threads at all, so what its eight
threads reach is as far as this machine lets this work scale; the first is
scaling.py's `get` workload. Each case runs in a fresh process per sample;
prints millions of calls per second over all threads as min / median / max.

    taskset -c 0-7 build/venv-3.13t/bin/python bench/get_private.py --samples 5
"""

import argparse
import statistics
import subprocess
import sys

from scaling import GET_BATCH, make_case, timed


def private_setups(m, threads):
    def setup(i):
        vm = m.Vell()
        name = "g%d" % i
        vm.run([m.Statement.let(name, m.Expr.literal(1000 + i))])
        get, batch = vm.get, range(GET_BATCH)

        def unit():
            for _ in batch:
                get(name)

        return unit

    return [lambda i=i: setup(i) for i in range(threads)]


def child(threads, units, private):
    import tarvo

    if private:
        setups = private_setups(tarvo, threads)
    else:
        setups, _, check = make_case(tarvo, "get", threads)
    seconds = timed(setups, units)
    if not private:
        check(units)
    print(threads * units * GET_BATCH / seconds / 1e6)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--units", type=int, default=3000, help="batches of 1,000 calls a thread")
    parser.add_argument("--samples", type=int, default=5, help="processes a case")
    parser.add_argument("--child", nargs=3, type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(*args.child)
        return
    cases = [(t, p) for p in (0, 1) for t in (1, args.threads)]
    samples = {case: [] for case in cases}
    # Interleaved, so that a change in the machine's load falls on every case.
    for _ in range(args.samples):
        for threads, private in cases:
            out = subprocess.run([sys.executable, __file__, "--child", str(threads),
                                  str(args.units), str(private)],
                                 check=True, capture_output=True, text=True).stdout
            samples[(threads, private)].append(float(out))
    print("CPython %s, get of a name per thread, M calls/s over all threads" % sys.version.split()[0])
    for threads, private in cases:
        got = sorted(samples[(threads, private)])
        label = "%d thread%s, %s" % (threads, "" if threads == 1 else "s",
                                     "a Vell each" if private else "one shared Vell")
        print("  %-30s min %6.1f  median %6.1f  max %6.1f"
              % (label, got[0], statistics.median(got), got[-1]))


if __name__ == "__main__":
    main()
