#!/usr/bin/env python3
"""Instructions per operation, counted by valgrind's callgrind, differentially.

Each workload runs in a child of this interpreter under
`valgrind --tool=callgrind`: once with its unit (a `run` of 10,000 statements,
or a Python loop of 10,000 `get`s) done --low times and once --high times, the
same start-up, imports and set-up in both. The difference of the two totals,
over (high - low) x 10,000, is what one statement or one call costs in the
steady state, interpreter loop and module included, with nothing of the
start-up in it. Counting needs no quiet machine: the figures do not depend on
the load, only on the code run.

    python bench/instructions.py               # every workload
    python bench/instructions.py counter call  # some of them
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

UNIT = 10_000
DEFAULT_LOW, DEFAULT_HIGH = 2, 22

WORKLOADS = {
    "counter": "x = x + 1, per statement of a 10,000-statement run",
    "call": "x = f(x) with a Python f, per statement of a 10,000-statement run",
    "get": "get of an int, per call in a Python loop of 10,000",
    "dict.get": "dict.get of an int, per call in the same loop (what the loop itself costs is in it)",
    "literal": "Expr.literal(2) made and freed, per call in the same loop",
    "let": "Statement.let('x', e) of a prebuilt e, made and freed, per call in the same loop",
    "rule": "run.py's rule per record the naive way (three lets of literals built, run with"
            " the rule's let, get), per record in a Python loop of 10,000",
    "rule.set": "the same rule per record with set (three sets, run of the rule's let, get),"
                " per record in the same loop",
    "rule.eval": "the same rule by eval(code, {}, record), per record in the same loop",
}


def increment(v):
    return v + 1


def child(kind, times):
    """Sets the workload up, runs it once untimed (first bindings, box cache), then
    `times` units; the parent subtracts two of these."""
    import gc

    gc.disable()
    import tarvo

    E, S = tarvo.Expr, tarvo.Statement
    vm = tarvo.Vell()
    if kind == "counter":
        vm.run([S.let("x", E.literal(0))])
        stmts = [S.let("x", E.binary_op(E.ident("x"), "+", E.literal(1))) for _ in range(UNIT)]
        unit = lambda: vm.run(stmts)  # noqa: E731
        want = lambda done: vm.get("x") == done * UNIT  # noqa: E731
    elif kind == "call":
        vm.run([S.fn("f", increment), S.let("x", E.literal(0))])
        stmts = [S.let("x", E.call("f", E.ident("x"))) for _ in range(UNIT)]
        unit = lambda: vm.run(stmts)  # noqa: E731
        want = lambda done: vm.get("x") == done * UNIT  # noqa: E731
    elif kind in ("get", "dict.get"):
        vm.run([S.let("x", E.literal(123456))])
        get = vm.get if kind == "get" else {"x": 123456}.get
        r = range(UNIT)

        def unit():
            for _ in r:
                get("x")

        want = lambda done: get("x") == 123456  # noqa: E731
    elif kind in ("literal", "let"):
        literal, let, e = E.literal, S.let, E.literal(2)
        r = range(UNIT)

        if kind == "literal":
            def unit():
                for _ in r:
                    literal(2)
        else:
            def unit():
                for _ in r:
                    let("x", e)

        want = lambda done: type(literal(2)) is E and type(let("x", e)) is S  # noqa: E731
    elif kind == "rule":
        from run import RULE_RECORD, rule_expr

        run, get, let, literal = vm.run, vm.get, S.let, E.literal
        rule = [S.let("r", rule_expr(tarvo))]
        rec = dict(RULE_RECORD)
        r = range(UNIT)

        def unit():
            for _ in r:
                run([let(k, literal(v)) for k, v in rec.items()] + rule)
                get("r")

        want = lambda done: get("r") is False  # noqa: E731
    elif kind in ("rule.set", "rule.eval"):
        from run import RULE_RECORD, RULE_SOURCE, rule_expr

        set_, run, get = vm.set, vm.run, vm.get
        rule = [S.let("r", rule_expr(tarvo))]
        code = compile(RULE_SOURCE, "<rule>", "eval")
        rec = dict(RULE_RECORD)
        r = range(UNIT)

        if kind == "rule.set":
            def unit():
                for _ in r:
                    for k, v in rec.items():
                        set_(k, v)
                    run(rule)
                    get("r")

            want = lambda done: get("r") is False  # noqa: E731
        else:
            def unit():
                for _ in r:
                    eval(code, {}, rec)

            want = lambda done: eval(code, {}, rec) is False  # noqa: E731
    else:
        raise SystemExit("unknown workload %r" % kind)
    for done in range(1, times + 2):
        unit()
    if not want(times + 1):
        raise SystemExit("%s: wrong result; not counting a wrong program" % kind)


def total_instructions(out_file):
    with open(out_file) as f:
        for line in f:
            match = re.match(r"(?:summary|totals):\s+(\d+)", line)
            if match:
                return int(match.group(1))
    raise RuntimeError("no instruction total in %s" % out_file)


def count(kind, times, workdir, python=sys.executable):
    out_file = os.path.join(workdir, "callgrind.%s.%d" % (kind, times))
    env = dict(os.environ, PYTHONHASHSEED="0")
    subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out_file,
                    python, os.path.abspath(__file__), "--child", kind, str(times)],
                   check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return total_instructions(out_file)


def per_operation(kinds, low=DEFAULT_LOW, high=DEFAULT_HIGH, python=sys.executable):
    """{kind: instructions per operation}; each from two callgrind runs."""
    if shutil.which("valgrind") is None:
        raise RuntimeError("valgrind is not installed")
    figures = {}
    with tempfile.TemporaryDirectory() as workdir:
        for kind in kinds:
            ir_low = count(kind, low, workdir, python)
            ir_high = count(kind, high, workdir, python)
            figures[kind] = (ir_high - ir_low) / ((high - low) * UNIT)
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("kinds", nargs="*", metavar="WORKLOAD",
                        help="some of: %s (default: all)" % ", ".join(WORKLOADS))
    parser.add_argument("--low", type=int, default=DEFAULT_LOW)
    parser.add_argument("--high", type=int, default=DEFAULT_HIGH)
    parser.add_argument("--child", nargs=2, metavar=("WORKLOAD", "TIMES"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child[0], int(args.child[1]))
        return
    if args.high <= args.low:
        parser.error("--high must be above --low")
    kinds = args.kinds or list(WORKLOADS)
    unknown = [kind for kind in kinds if kind not in WORKLOADS]
    if unknown:
        parser.error("unknown workload %s; choose from %s" % (", ".join(unknown),
                                                               ", ".join(WORKLOADS)))
    figures = per_operation(kinds, args.low, args.high)
    # The header's helpers live with the timing suite; imported here only, so
    # that the counted children never load them.
    import datetime
    import platform

    import tarvo
    from run import shown_path, source_state

    print("tarvo instruction counts, %s" % datetime.datetime.now().strftime("%Y-%m-%d %H:%M"))
    print("python: %s (%s)" % (platform.python_version(), shown_path(sys.executable)))
    print("tarvo: %s; sources: %s" % (shown_path(tarvo.__file__), source_state()))
    print("command: %s" % " ".join([os.path.basename(sys.executable)] + sys.argv))
    print("instructions per operation: valgrind --tool=callgrind, whole process, "
          "(Ir(%d units) - Ir(%d units)) / (%d x %d)" % (
              args.high, args.low, args.high - args.low, UNIT))
    for kind in kinds:
        print("  %-9s %9.1f   %s" % (kind, figures[kind], WORKLOADS[kind]))


if __name__ == "__main__":
    main()
