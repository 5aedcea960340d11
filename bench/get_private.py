#!/usr/bin/env python3
"""`get` of a name per thread: one shared `Vell` beside a `Vell` for each thread.

The second shares nothing between the threads at all, so what its eight
threads reach is as far as this machine lets this work scale; the first is
scaling.py's `get` workload. Each case runs in a fresh process per sample;
prints millions of calls per second over all threads as min / median / max.

    taskset -c 0-7 build/venv-3.13t/bin/python bench/get_private.py --samples 5
"""

import argparse
import sys

from scaling import GET_BATCH, make_case, sampled, spread, timed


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
    cases = [(t, args.units, p) for p in (0, 1) for t in (1, args.threads)]
    samples = sampled(__file__, cases, args.samples)
    print("CPython %s, get of a name per thread, M calls/s over all threads" % sys.version.split()[0])
    for threads, units, private in cases:
        label = "%d thread%s, %s" % (threads, "" if threads == 1 else "s",
                                     "a Vell each" if private else "one shared Vell")
        print("  %-30s %s" % (label, spread(samples[(threads, units, private)])))


if __name__ == "__main__":
    main()
