#!/usr/bin/env python3
"""How low the naive rule per record can go on this interpreter.

run.py's rule.record times, per record, the naive way of feeding a rule:

    run([let(k, literal(v)) for k, v in rec.items()] + rule)
    get('r')

Most of that line is not tarvo's: the comprehension (on 3.11 a function
object and a frame per record), the dict's items, the list and its
concatenation. This script times the line's parts side by side, in
interleaved rounds, the minimum of the rounds in ns per record:

  tarvo              run.py's case, as it is timed there
  tarvo unrolled     the three lets written out: no comprehension, no items()
  builders alone     the list of lets built and dropped, no run, no get
  shape alone        the very line with literal, let, run and get each a
                     builtin that does nothing ({}.get, len): what the line
                     costs with builders, run and get free
  run of built lists run(list) and get('r') of 4-statement lists built before
                     the timing, each list run once, so that its lets are as
                     new to the store as the naive way's, less the same loop
                     with len and {}.get in their place
  floor              shape alone + run of built lists: the naive way with
                     builders that cost nothing beyond a trivial builtin call
  simpleeval         run.py's contender (cached parse), when it is installed

Every case is checked on a record before it is timed (the rule is false for
it), but the shape, which computes nothing.

    python bench/rule_floor.py [--rounds 7] [--min-time 0.05]
"""

import argparse
import gc
import os
import sys
import timeit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tarvo  # noqa: E402
from run import RULE_RECORD, RULE_SOURCE, rule_expr, shown_path, source_state  # noqa: E402

try:
    import simpleeval
except ImportError:  # a bench-only extra
    simpleeval = None

BUILT_LISTS = 2_000


def cases():
    E, S = tarvo.Expr, tarvo.Statement
    vm = tarvo.Vell()
    rule = [S.let("r", rule_expr(tarvo))]
    nothing = {}
    names = {
        "run": vm.run, "get": vm.get, "let": S.let, "literal": E.literal, "rule": rule,
        "rec": dict(RULE_RECORD), "nothing": nothing.get, "length": len,
    }
    built = ("lists = [[let(k, literal(v)) for k, v in rec.items()] + rule"
             " for _ in range(%d)]" % BUILT_LISTS)
    out = [
        ("tarvo", "run([let(k, literal(v)) for k, v in rec.items()] + rule)\nget('r')", "", 1),
        ("tarvo unrolled",
         "run([let('id', literal(rec['id'])), let('score', literal(rec['score'])),"
         " let('weight', literal(rec['weight']))] + rule)\nget('r')", "", 1),
        ("builders alone", "[let(k, literal(v)) for k, v in rec.items()] + rule", "", 1),
        ("shape alone",
         "length([nothing(k, nothing(v)) for k, v in rec.items()] + rule)\nnothing('r')", "", 1),
        ("built lists, run", "for l in lists:\n    run(l)\n    get('r')", built, BUILT_LISTS),
        ("built lists, loop", "for l in lists:\n    length(l)\n    nothing('r')", built,
         BUILT_LISTS),
    ]
    if simpleeval is not None:
        s = simpleeval.SimpleEval()
        names.update(s=s, ev=s.eval, src=RULE_SOURCE, p=s.parse(RULE_SOURCE))
        out.append(("simpleeval", "s.names = rec\nev(src, previously_parsed=p)", "", 1))
    return out, names, vm


def check(names, vm):
    scope = dict(names)
    exec("run([let(k, literal(v)) for k, v in rec.items()] + rule)", scope)
    if vm.get("r") is not False:
        raise SystemExit("tarvo: wrong result; not timing a wrong program")
    vm.run([tarvo.Statement.let("r", tarvo.Expr.literal(True))])
    exec("run([let('id', literal(rec['id'])), let('score', literal(rec['score'])),"
         " let('weight', literal(rec['weight']))] + rule)", scope)
    if vm.get("r") is not False:
        raise SystemExit("tarvo unrolled: wrong result; not timing a wrong program")
    if "ev" in names:
        names["s"].names = names["rec"]
        if names["ev"](names["src"], previously_parsed=names["p"]) is not False:
            raise SystemExit("simpleeval: wrong result; not timing a wrong program")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--min-time", type=float, default=0.05,
                        help="seconds per case and round (default 0.05)")
    args = parser.parse_args()
    out, names, vm = cases()
    check(names, vm)
    timers = []
    for name, stmt, setup, per in out:
        timer = timeit.Timer(stmt, setup, globals=names)
        number = 1
        while timer.timeit(number) < args.min_time:
            number *= 2
        timers.append((name, timer, number, per))
    best = {name: float("inf") for name, _, _, _ in timers}
    gc.collect()
    for _ in range(args.rounds):
        for name, timer, number, per in timers:
            best[name] = min(best[name], timer.timeit(number) / (number * per) * 1e9)
    run_built = best.pop("built lists, run") - best.pop("built lists, loop")
    floor = best["shape alone"] + run_built
    print("python %s (%s); tarvo %s; sources: %s" % (
        sys.version.split()[0], shown_path(sys.executable), shown_path(tarvo.__file__),
        source_state()))
    print("load average at end: %.2f %.2f %.2f" % os.getloadavg())
    print("ns per record, minimum of %d interleaved rounds" % args.rounds)
    rows = list(best.items()) + [("run of built lists", run_built), ("floor", floor)]
    for name, ns in rows:
        print("  %-20s %8.1f" % (name, ns))
    if "simpleeval" in best:
        se = best["simpleeval"]
        print("simpleeval / tarvo %.2fx, simpleeval / tarvo unrolled %.2fx,"
              " simpleeval / floor %.2fx (target 5x: tarvo <= %.0f ns)"
              % (se / best["tarvo"], se / best["tarvo unrolled"], se / floor, se / 5))


if __name__ == "__main__":
    main()
