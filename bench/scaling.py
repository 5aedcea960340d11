#!/usr/bin/env python3
"""Throughput of one shared interpreter object from 1, 2, 4 and 8 Python threads.

Each interpreter named with --python (a free-threaded 3.13t and the ordinary
3.13, say) runs every workload on tarvo and on the pure-Python reference
interpreter (reference.py, a tree walker over a dict), with every thread
count. One repeat of everything on every interpreter is one round; the
rounds alternate between the interpreters, and within a round the contenders
and thread counts alternate too, so a burst of load elsewhere on the machine
falls on all of them alike. The tables give the best round.

Workloads, one shared `Vell` (or reference `Vell`) per case:

    counter   each thread runs 1,000 `c<i> = c<i> + 1` lets on a name of its own
    get       each thread reads a name of its own, through its own bound method
    get-attr  the same written `vell.get(name)`, the shared object read every call
    shared    every thread runs the counter loop on the one name `c`; its
              steps follow each other and run as one, up to 64 under one lock
              (a run is atomic; a let left to run alone, where a run is cut
              short, is not, and may lose increments: only the bounds are
              checked)
    shared-get every thread reads the one name `g`
    interleaved every thread runs 1,000 lets that alternate `c = c + 1` on the
              one name `c` with a step of a name of its own, so that no two
              steps of `c` follow each other (those would run as one, under
              one lock: `shared` measures that)

Beside them, `local`: each thread adds integers in a loop on variables of
its own (plain Python, no shared object at all), measured the same way. It
shows how far this machine lets threads scale at all: processors that slow
each other down (a shared clock budget, neighbours on the host) hold back
every workload above as much as this one.

Every thread does the same amount of work; a case's time runs from the
first of its threads' start, once all are released, to the last one's end
(each thread reads the clock), and its rate is
the total number of operations over that time. Before the first round every
case is checked once (the counters reached their sums, the reads gave the
bound values), so a wrong program is never measured.

    python bench/scaling.py --python build/venv-3.13t/bin/python \\
                            --python build/venv-3.13/bin/python
"""

import argparse
import datetime
import json
import os
import platform
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
THREADS = (1, 2, 4, 8)
WORKLOADS = ("counter", "get", "get-attr", "shared", "shared-get", "interleaved")
CONTENDERS = ("tarvo", "reference")
COUNTER_LEN = 1_000
GET_BATCH = 1_000


def shown_path(path):
    """A path as committed output shows it: relative to the project root when it
    lies inside it, otherwise its last parts only."""
    path = os.path.abspath(path)
    if os.path.commonpath([path, ROOT]) == ROOT:
        return os.path.relpath(path, ROOT)
    return os.path.join("...", *path.split(os.sep)[-3:])


# ---- The child: one interpreter, one round ----


def counter_lets(m, name, other=None):
    """COUNTER_LEN lets `name = name + 1`, or alternately of `name` and `other`."""
    names = [name] if other is None else [name, other]
    return [m.Statement.let(n, m.Expr.binary_op(m.Expr.ident(n), "+", m.Expr.literal(1)))
            for k in range(COUNTER_LEN) for n in [names[k % len(names)]]]


LOCAL_LEN = 1_000


def local_case(threads):
    """The `local` workload: per thread, a loop of additions on locals."""
    sums = [None] * threads

    def worker(i):
        steps = range(LOCAL_LEN)

        def unit():
            total = 0
            for k in steps:
                total += k
            sums[i] = total
        return unit

    def check(units):
        assert sums == [LOCAL_LEN * (LOCAL_LEN - 1) // 2] * threads, sums

    return [lambda i=i: worker(i) for i in range(threads)], LOCAL_LEN, check


def make_case(m, workload, threads):
    """A shared interpreter object and, per thread, a setup that the thread runs
    before it is released: it makes the thread's own objects (names, statement
    lists, bound methods) and gives back the callable doing one unit of work
    (`ops` operations). Made on the thread that uses them, the objects' counts
    are that thread's own: made on one thread for all, side by side in memory,
    they would share cache lines whose counts every thread writes. Also the
    check of the end state after `units` units per thread."""
    vm = m.Vell()
    if workload in ("counter", "shared", "interleaved"):
        names = ["c%d" % i for i in range(threads)] if workload == "counter" else ["c"]
        own = ["o%d" % i for i in range(threads)] if workload == "interleaved" else None
        for name in names + (own or []):
            vm.run([m.Statement.let(name, m.Expr.literal(0))])

        def worker(i):
            run = vm.run
            stmts = counter_lets(m, names[i % len(names)], own and own[i])
            return lambda: run(stmts)

        def check(units):
            got = [vm.get(name) for name in names]
            if workload == "counter":
                assert got == [units * COUNTER_LEN] * threads, (workload, threads, got)
            elif workload == "interleaved":
                steps = units * COUNTER_LEN // 2
                mine = [vm.get(name) for name in own]
                assert mine == [steps] * threads, (workload, threads, mine)
                assert 1 <= got[0] <= threads * steps, (workload, threads, got)
            else:
                # Each lookup and each binding is atomic, a let as a whole is
                # not: threads on one name may lose each other's increments,
                # and a thread's own too, when another thread binds a value it
                # read before them (a thread's total is no lower bound: two
                # threads of one unit each were seen to end at 801).
                low, high = 1, threads * units * COUNTER_LEN
                assert low <= got[0] <= high, (workload, threads, got, low, high)

        return [lambda i=i: worker(i) for i in range(threads)], COUNTER_LEN, check

    names = ["g%d" % i for i in range(threads)] if workload != "shared-get" else ["g"]
    for k, name in enumerate(names):
        vm.run([m.Statement.let(name, m.Expr.literal(1000 + k))])
    seen = [None] * threads

    def worker(i):
        name = "g%d" % i if workload != "shared-get" else "g"  # a str of this thread's own
        batch = range(GET_BATCH)
        if workload == "get-attr":
            def unit():
                for _ in batch:
                    v = vm.get(name)
                seen[i] = v
        else:
            get = vm.get

            def unit():
                for _ in batch:
                    v = get(name)
                seen[i] = v
        return unit

    def check(units):
        want = [1000 + i % len(names) for i in range(threads)]
        assert seen == want, (workload, threads, seen, want)

    return [lambda i=i: worker(i) for i in range(threads)], GET_BATCH, check


def sampled(script, cases, samples):
    """Runs `script --child <case>` in a fresh process per sample, each child
    printing one figure; the cases interleaved, so that a change in the
    machine's load falls on every one. Gives each case's figures, sorted."""
    figures = {case: [] for case in cases}
    for _ in range(samples):
        for case in cases:
            out = subprocess.run([sys.executable, script, "--child", *map(str, case)],
                                 check=True, capture_output=True, text=True).stdout
            figures[case].append(float(out))
    return {case: sorted(got) for case, got in figures.items()}


def spread(figures):
    """min / median / max of sorted figures, as the sampling scripts print them."""
    return "min %6.1f  median %6.1f  max %6.1f" % (
        figures[0], statistics.median(figures), figures[-1])


def timed(setups, units):
    """Runs every thread's unit `units` times, all released at once; the wall
    time from the first thread's start to the last one's end. Each thread reads
    the clock itself: read on the thread that releases them, a start delayed by
    the scheduler would leave out work already done (one thread was once seen
    to finish 0.2 s of work before its releaser's clock was read)."""
    start = threading.Barrier(len(setups))
    errors = []
    spans = []

    def body(setup):
        try:
            fn = setup()
        finally:
            start.wait()
        begin = time.perf_counter()
        try:
            for _ in range(units):
                fn()
        except BaseException as error:  # reported after the join
            errors.append(error)
        spans.append((begin, time.perf_counter()))

    workers = [threading.Thread(target=body, args=(setup,)) for setup in setups]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    if errors:
        raise errors[0]
    return max(end for _, end in spans) - min(begin for begin, _ in spans)


def warm_up(modules):
    """One untimed unit of every case: the process's first lookups and bindings
    pay once for what every later one reuses (the thread's reader slot, the
    value pool's first chunks)."""
    for m in modules.values():
        for workload in WORKLOADS:
            setups, _, check = make_case(m, workload, 2)
            timed(setups, 1)
            check(1)


def child(args):
    sys.path.insert(0, HERE)
    import reference
    import tarvo
    modules = {"tarvo": tarvo, "reference": reference}
    plan = json.loads(args.child)
    warm_up(modules)
    out = {}
    for workload in WORKLOADS:
        for threads in THREADS:
            for contender in CONTENDERS:
                units = plan[contender][workload]
                fns, ops, check = make_case(modules[contender], workload, threads)
                elapsed = timed(fns, units)
                check(units)
                out["%s/%s/%d" % (contender, workload, threads)] = (
                    threads * units * ops / elapsed)
    for threads in THREADS:
        fns, ops, check = local_case(threads)
        elapsed = timed(fns, plan["local"])
        check(plan["local"])
        out["python/local/%d" % threads] = threads * plan["local"] * ops / elapsed
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    json.dump({"rates": out, "gil": gil}, sys.stdout)


def calibrate_child(args):
    """Units per thread so that one thread takes about --min-time per case."""
    sys.path.insert(0, HERE)
    import reference
    import tarvo
    plan = {}
    warm_up({"tarvo": tarvo, "reference": reference})
    for name, m in (("tarvo", tarvo), ("reference", reference)):
        plan[name] = {}
        for workload in WORKLOADS:
            units = 1
            while True:
                fns, _, check = make_case(m, workload, 1)
                elapsed = timed(fns, units)
                if elapsed >= args.min_time * 0.5:
                    break
                units *= 4
            check(units)
            plan[name][workload] = max(1, int(units * args.min_time / elapsed))
    units = 1
    while True:
        fns, _, check = local_case(1)
        elapsed = timed(fns, units)
        if elapsed >= args.min_time * 0.5:
            break
        units *= 4
    check(units)
    plan["local"] = max(1, int(units * args.min_time / elapsed))
    json.dump(plan, sys.stdout)


# ---- The parent: the rounds and the tables ----


def run_child(python, *extra):
    result = subprocess.run([python, os.path.abspath(__file__)] + list(extra),
                            capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit("%s failed:\n%s" % (python, result.stderr))
    return json.loads(result.stdout)


def describe(python):
    code = ("import sys, sysconfig, platform; print(platform.python_version() + "
            "('t' if sysconfig.get_config_var('Py_GIL_DISABLED') else ''))")
    return subprocess.run([python, "-c", code], capture_output=True, text=True,
                          check=True).stdout.strip()


def load():
    try:
        return "%.1f %.1f %.1f" % os.getloadavg()
    except OSError:
        return "unknown"


def machine_line():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return "%s; %d processors on the machine, %d available to this run; %s" % (
        model, os.cpu_count(), len(os.sched_getaffinity(0)), platform.platform())


def source_state():
    try:
        head = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], check=True,
                              capture_output=True, text=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--", "src", "vell"],
                               check=True, capture_output=True, text=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "not a git checkout"
    return "commit %s%s" % (head, " with uncommitted changes to the sources" if dirty else "")


def report(pythons, best, gil):
    lines = []
    for python in pythons:
        label = pythons[python]
        lines.append("")
        lines.append("%s (%s), interpreter lock %s; millions of operations per second, best round"
                     % (label, shown_path(python), "on" if gil[python] else "off"))
        header = "%-12s %-10s" % ("workload", "contender") + "".join(
            "%9s" % ("%d thr" % t) for t in THREADS) + "%10s" % "8 / 1"
        lines.append(header)
        lines.append("-" * len(header))
        for workload in WORKLOADS:
            for contender in CONTENDERS:
                rates = [best[python]["%s/%s/%d" % (contender, workload, t)] for t in THREADS]
                lines.append("%-12s %-10s" % (workload if contender == "tarvo" else "", contender)
                             + "".join("%9.2f" % (r / 1e6) for r in rates)
                             + "%9.2fx" % (rates[-1] / rates[0]))
        rates = [best[python]["python/local/%d" % t] for t in THREADS]
        lines.append("%-12s %-10s" % ("local", "python")
                     + "".join("%9.2f" % (r / 1e6) for r in rates)
                     + "%9.2fx" % (rates[-1] / rates[0]))
        lines.append("")
        lines.append("targets on %s:" % label)

        def rate(c, w, t):
            return best[python]["%s/%s/%d" % (c, w, t)]

        checks = [
            ("counter loops, distinct names: 8 threads / 1 >= 5",
             rate("tarvo", "counter", 8) / rate("tarvo", "counter", 1), 5),
            ("get, distinct names: 8 threads / 1 >= 5",
             rate("tarvo", "get", 8) / rate("tarvo", "get", 1), 5),
            ("counter loops, one name: 8 threads / 1 >= 1",
             rate("tarvo", "shared", 8) / rate("tarvo", "shared", 1), 1),
            ("get, one name: 8 threads / 1 >= 1",
             rate("tarvo", "shared-get", 8) / rate("tarvo", "shared-get", 1), 1),
        ]
        for workload in ("counter", "get"):
            checks.append(("%s at 8 threads: tarvo / walker >= 5" % workload,
                           rate("tarvo", workload, 8) / rate("reference", workload, 8), 5))
        for text, ratio, bound in checks:
            lines.append("  %-48s %7.2fx  %s" % (text, ratio,
                                                 "met" if ratio >= bound else "not met"))
        lines.append("  %-48s %7.2fx  (no target: no two steps of one name follow each other)" % (
            "counter steps of one name apart: 8 threads / 1",
            rate("tarvo", "interleaved", 8) / rate("tarvo", "interleaved", 1)))
        lines.append("  %-48s %7.2fx  (no target: the machine's own)" % (
            "local Python loops: 8 threads / 1", rates[-1] / rates[0]))
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--python", action="append", metavar="PATH",
                        help="an interpreter with tarvo installed (repeatable); default: this one")
    parser.add_argument("--repeat", type=int, default=5, help="rounds (default 5)")
    parser.add_argument("--min-time", type=float, default=0.2,
                        help="seconds of one thread's work per case (default 0.2)")
    parser.add_argument("--out", metavar="FILE", help="also write the report here")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--calibrate", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child is not None:
        return child(args)
    if args.calibrate:
        return calibrate_child(args)

    pythons = {p: describe(p) for p in (args.python or [sys.executable])}
    head = [
        "bench/scaling.py, %s" % datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
        "sources: %s" % source_state(),
        "machine: %s" % machine_line(),
        "load average at the start: %s" % load(),
        "%d rounds; each case about %.2f s of one thread's work per thread"
        % (args.repeat, args.min_time),
    ]
    for line in head:
        print(line, flush=True)
    plans = {p: run_child(p, "--calibrate", "--min-time", str(args.min_time)) for p in pythons}
    best, gil = {p: {} for p in pythons}, {}
    for r in range(args.repeat):
        for python in pythons:
            got = run_child(python, "--child", json.dumps(plans[python]))
            gil[python] = got["gil"]
            for key, value in got["rates"].items():
                best[python][key] = max(best[python].get(key, 0.0), value)
        print("round %d of %d done, load %s" % (r + 1, args.repeat, load()), flush=True)
    lines = head + report(pythons, best, gil) + ["", "load average at the end: %s" % load()]
    for line in lines[len(head):]:
        print(line)
    if args.out:
        with open(args.out, "w") as out:
            out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
