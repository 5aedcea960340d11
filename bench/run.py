#!/usr/bin/env python3
"""Benchmarks tarvo against the ways a Python user could do the same work.

Every workload runs on each contender that applies to it, in this one process:
tarvo; CPython executing equivalent compiled code (a module-level code object
and the same code inside a function); the pure-Python reference interpreter
(reference.py); simpleeval and asteval when installed, each parsed once and
evaluated many times. Before a contender is timed, its result is checked
against the expected one, so a wrong program is never measured.

Timing uses timeit: each case is calibrated to about --min-time seconds per
repeat; the contenders of a workload are then timed in --repeat rounds, one
repeat of each per round. The table quotes the minimum and the median per
operation, and the ratio of the contender's minimum to tarvo's (above 1:
tarvo is faster). The targets are checked on the minimums.

Bytes per binding are measured in a fresh child process per figure, from the
resident set size in /proc/self/statm, because tracemalloc cannot see memory
that C++ allocates.

The store's thread scaling comes from the C++ benchmark (vell/bench): pass
--core-bench with the path of vell_bench, or build it at the default place
(build/bench/vell/bench/vell_bench) and it is found and run.

Instruction counts per statement come from instructions.py (valgrind's
callgrind on a child of this interpreter), group `instructions`.

    python bench/run.py                  # everything
    python bench/run.py --quick          # shorter timings, for a smoke test
    python bench/run.py --only run build # some groups: run, build, get, set, rule, scale,
                                         # memory, core, instructions
"""

import argparse
import ast
import datetime
import gc
import json
import os
import platform
import random
import statistics
import subprocess
import sys
import timeit

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def shown_path(path):
    """A path as the output shows it: relative to the project root when it lies
    inside it, otherwise only its last parts (results are committed, and no
    machine's own folders belong in them)."""
    path = os.path.abspath(path)
    if os.path.commonpath([path, ROOT]) == ROOT:
        return os.path.relpath(path, ROOT)
    parts = path.split(os.sep)
    return os.path.join("...", *parts[-3:])

# Sibling modules: the script's own directory is first on the path.
import instructions as instruction_counts  # noqa: E402
import reference  # noqa: E402

try:
    import tarvo
except ImportError as error:
    sys.exit("tarvo is not importable (%s); install it first: python -m pip install %s"
             % (error, ROOT))

try:
    import simpleeval
except ImportError:
    simpleeval = None
try:
    import asteval
except ImportError:
    asteval = None

DEFAULT_CORE_BENCH = os.path.join(ROOT, "build", "bench", "vell", "bench", "vell_bench")
GROUPS = ("run", "build", "get", "set", "rule", "scale", "memory", "core", "instructions")


class Case:
    """One contender on one workload: a timeit statement and its globals."""

    def __init__(self, contender, stmt, names, ops):
        self.contender = contender
        self.stmt = stmt
        self.names = names
        self.ops = ops


class Measured:
    def __init__(self, workload, contender, ns_min, ns_median, ops):
        self.workload = workload
        self.contender = contender
        self.ns_min = ns_min
        self.ns_median = ns_median
        self.ops = ops


def expect(what, got, want):
    if type(got) is not type(want) or got != want:
        raise RuntimeError("%s: got %r, expected %r; not timing a wrong program" % (what, got, want))


# ---- Programs shared by tarvo and the reference interpreter ----


def counter_program(m, n):
    E, S = m.Expr, m.Statement
    return [S.let("x", E.binary_op(E.ident("x"), "+", E.literal(1))) for _ in range(n)]


def call_program(m, n):
    E, S = m.Expr, m.Statement
    return [S.let("x", E.call("f", E.ident("x"))) for _ in range(n)]


def increment(v):
    return v + 1


IF_X = 5
COMPARISONS = (("greater_than", ">"), ("less_than", "<"), ("equals", "=="))


def if_shape(n):
    """(builder name, Python operator, literal) of each of the n conditions on x."""
    return [COMPARISONS[i % 3] + (i % 10,) for i in range(n)]


def if_program(m, n):
    E, S = m.Expr, m.Statement

    def bump(name):
        return S.let(name, E.binary_op(E.ident(name), "+", E.literal(1)))

    return [S.if_(getattr(E, builder)(E.ident("x"), E.literal(k)), [bump("a")], [bump("b")])
            for builder, _, k in if_shape(n)]


def if_source(n):
    return "".join("if x %s %d:\n    a = a + 1\nelse:\n    b = b + 1\n" % (op, k)
                   for _, op, k in if_shape(n))


def if_expected(n):
    taken = sum(1 for _, op, k in if_shape(n)
                if {">": IF_X > k, "<": IF_X < k, "==": IF_X == k}[op])
    return taken, n - taken


# The arithmetic chain: 20 operators, left-deep, over 21 leaves that mix Int
# and Float literals with idents bound to an Int and a Float. Every operator
# has an ident below it, so CPython's compiler cannot fold any of it away.
ARITH_NAMES = {"a": 7, "b": 2.5, "c": 3}
ARITH_STEPS = [("+", 3), ("*", "c"), ("-", 4), ("/", 2), ("+", "a"), ("*", 2), ("-", "c"),
               ("+", "b"), ("*", 1.5), ("-", "a"), ("/", 2), ("+", 0.75), ("*", "c"), ("-", "b"),
               ("+", 10), ("/", "b"), ("*", 4), ("-", 0.5), ("+", "a"), ("*", 2)]
ARITH_RESULT = 295.0


# The 21-node expression: the chain's first 10 operators over 11 leaves.
EXPR21_STEPS = ARITH_STEPS[:10]
EXPR21_RESULT = 52.25


def arith_expr(m, steps=ARITH_STEPS):
    E = m.Expr

    def leaf(x):
        return E.ident(x) if isinstance(x, str) else E.literal(x)

    tree = leaf("a")
    for op, operand in steps:
        tree = E.binary_op(tree, op, leaf(operand))
    return tree


def arith_source(steps=ARITH_STEPS):
    """The chain as Python source. Int / Int becomes //, which truncates like the language
    for the non-negative operands met here."""

    def is_int(leaf):
        return type(ARITH_NAMES.get(leaf, leaf)) is int

    text, ints = "a", True
    for op, operand in steps:
        ints = ints and is_int(operand)
        text = "(%s %s %s)" % (text, "//" if op == "/" and ints else op, operand)
    return text


def chain_builder(steps, m=None):
    """A function of no arguments building the chain as one nested expression, with no
    loop or helper call between the factories: with a module m, m.Expr's literal, ident
    and binary_op; without, ast.Constant, ast.Name and ast.BinOp with shared context and
    operator objects, as the compiler shares them (Int / Int is ast.FloorDiv, as in
    arith_source). Either way the factories are the function's globals."""
    if m is not None:
        leaf = lambda x: "I(%r)" % x if isinstance(x, str) else "L(%r)" % x  # noqa: E731
        scope = {"L": m.Expr.literal, "I": m.Expr.ident, "B": m.Expr.binary_op}
    else:
        leaf = lambda x: "N(%r, load)" % x if isinstance(x, str) else "C(%r)" % x  # noqa: E731
        scope = {"C": ast.Constant, "N": ast.Name, "B": ast.BinOp, "load": ast.Load(),
                 "add": ast.Add(), "sub": ast.Sub(), "mult": ast.Mult(), "div": ast.Div(),
                 "floordiv": ast.FloorDiv()}
    ast_ops = {"+": "add", "-": "sub", "*": "mult", "/": "div"}

    def is_int(x):
        return type(ARITH_NAMES.get(x, x)) is int

    text, ints = leaf("a"), True
    for op, operand in steps:
        ints = ints and is_int(operand)
        if m is not None:
            op_text = repr(op)
        else:
            op_text = "floordiv" if op == "/" and ints else ast_ops[op]
        text = "B(%s, %s, %s)" % (text, op_text, leaf(operand))
    exec("def build():\n    return %s\n" % text, scope)
    return scope["build"]


TREE_LEAVES = 500  # 500 leaves and 499 operators: 999 nodes


def build_tree(literal, ident, node, lo=0, hi=TREE_LEAVES):
    """A balanced tree over leaves lo..hi-1, built bottom-up from the three factories."""
    if hi - lo == 1:
        return ident("t") if lo % 2 else literal(lo)
    mid = (lo + hi) // 2
    return node(build_tree(literal, ident, node, lo, mid), "+" if lo % 2 else "-",
                build_tree(literal, ident, node, mid, hi))


def tree_source(lo=0, hi=TREE_LEAVES):
    if hi - lo == 1:
        return "t" if lo % 2 else str(lo)
    mid = (lo + hi) // 2
    return "(%s %s %s)" % (tree_source(lo, mid), "+" if lo % 2 else "-", tree_source(mid, hi))


AST_OPS = {"+": ast.Add(), "-": ast.Sub()}


def ast_tree():
    load = ast.Load()
    return build_tree(ast.Constant, lambda name: ast.Name(name, load),
                      lambda left, op, right: ast.BinOp(left, AST_OPS[op], right))


# ---- Workloads ----


def run_counter(n=10_000):
    cases = []
    for name, m in (("tarvo", tarvo), ("reference", reference)):
        vm = m.Vell()
        vm.run([m.Statement.let("x", m.Expr.literal(0))])
        stmts = counter_program(m, n)
        vm.run(stmts)
        expect(name, vm.get("x"), n)
        cases.append(Case(name, "run(stmts)", {"run": vm.run, "stmts": stmts}, n))

    code = compile("x = x + 1\n" * n, "<counter>", "exec")
    ns = {"x": 0}
    exec(code, ns)
    expect("cpython exec", ns["x"], n)
    cases.append(Case("cpython exec", "exec(code, ns)", {"code": code, "ns": ns}, n))

    fns = {}
    exec("def counter(x):\n" + "    x = x + 1\n" * n + "    return x\n", fns)
    expect("cpython function", fns["counter"](0), n)
    cases.append(Case("cpython function", "f(0)", {"f": fns["counter"]}, n))

    if simpleeval is not None:
        s = simpleeval.SimpleEval(names={"x": 0})
        loop = "for _ in r: names['x'] = ev('x + 1', previously_parsed=p)"
        names = {"r": range(n), "names": s.names, "ev": s.eval, "p": s.parse("x + 1")}
        exec(loop, names)
        expect("simpleeval", s.names["x"], n)
        cases.append(Case("simpleeval", loop, names, n))

    if asteval is not None:
        a = asteval.Interpreter(max_statement_length=10**8)
        a.symtable["x"] = 0
        tree = a.parse("x = x + 1\n" * n)
        a.run(tree)
        expect("asteval", a.symtable["x"], n)
        cases.append(Case("asteval", "run(tree)", {"run": a.run, "tree": tree}, n))
    return cases


def run_arith(batch=1, steps=ARITH_STEPS, result=ARITH_RESULT):
    """One evaluation of the arithmetic chain; with batch > 1, that many in one run."""
    source = arith_source(steps)
    cases = []
    for name, m in (("tarvo", tarvo), ("reference", reference)):
        vm = m.Vell()
        vm.run([m.Statement.let(k, m.Expr.literal(v)) for k, v in ARITH_NAMES.items()])
        stmts = [m.Statement.let("r", arith_expr(m, steps)) for _ in range(batch)]
        vm.run(stmts)
        expect(name, vm.get("r"), result)
        cases.append(Case(name, "run(stmts)", {"run": vm.run, "stmts": stmts}, batch))

    ns = dict(ARITH_NAMES)
    if batch == 1:
        code = compile(source, "<arith>", "eval")
        expect("cpython eval", eval(code, ns), result)
        cases.append(Case("cpython eval", "eval(code, ns)", {"code": code, "ns": ns}, 1))
    else:
        code = compile(("r = %s\n" % source) * batch, "<arith>", "exec")
        exec(code, ns)
        expect("cpython exec", ns["r"], result)
        cases.append(Case("cpython exec", "exec(code, ns)", {"code": code, "ns": ns}, batch))

    fns = {}
    exec("def arith(a, b, c):\n" + ("    r = %s\n" % source) * batch + "    return r\n", fns)
    expect("cpython function", fns["arith"](**ARITH_NAMES), result)
    cases.append(Case("cpython function", "f(7, 2.5, 3)", {"f": fns["arith"]}, batch))

    if simpleeval is not None and batch == 1:
        s = simpleeval.SimpleEval(names=dict(ARITH_NAMES))
        names = {"ev": s.eval, "src": source, "p": s.parse(source)}
        expect("simpleeval", s.eval(source, previously_parsed=names["p"]), result)
        cases.append(Case("simpleeval", "ev(src, previously_parsed=p)", names, 1))

    if asteval is not None:
        a = asteval.Interpreter(max_statement_length=10**8)
        a.symtable.update(ARITH_NAMES)
        tree = a.parse(("r = %s\n" % source) * batch)
        a.run(tree)
        expect("asteval", a.symtable["r"], result)
        cases.append(Case("asteval", "run(tree)", {"run": a.run, "tree": tree}, batch))
    return cases


def run_one_let():
    """One run of a one-statement list, x = x + 1, called from Python: what a call of run
    costs beside its statement."""
    cases = []
    for name, m in (("tarvo", tarvo), ("reference", reference)):
        vm = m.Vell()
        vm.run([m.Statement.let("x", m.Expr.literal(0))])
        stmts = counter_program(m, 1)
        vm.run(stmts)
        expect(name, vm.get("x"), 1)
        cases.append(Case(name, "run(stmts)", {"run": vm.run, "stmts": stmts}, 1))

    code = compile("x = x + 1\n", "<one>", "exec")
    ns = {"x": 0}
    exec(code, ns)
    expect("cpython exec", ns["x"], 1)
    cases.append(Case("cpython exec", "exec(code, ns)", {"code": code, "ns": ns}, 1))
    return cases


def run_if(n=1_000):
    taken, not_taken = if_expected(n)
    cases = []
    for name, m in (("tarvo", tarvo), ("reference", reference)):
        vm = m.Vell()
        vm.run([m.Statement.let(k, m.Expr.literal(v)) for k, v in (("x", IF_X), ("a", 0), ("b", 0))])
        stmts = if_program(m, n)
        vm.run(stmts)
        expect(name, (vm.get("a"), vm.get("b")), (taken, not_taken))
        cases.append(Case(name, "run(stmts)", {"run": vm.run, "stmts": stmts}, n))

    source = if_source(n)
    code = compile(source, "<ifs>", "exec")
    ns = {"x": IF_X, "a": 0, "b": 0}
    exec(code, ns)
    expect("cpython exec", (ns["a"], ns["b"]), (taken, not_taken))
    cases.append(Case("cpython exec", "exec(code, ns)", {"code": code, "ns": ns}, n))

    fns = {}
    body = "".join("    " + line + "\n" for line in source.splitlines())
    exec("def ifs(x, a, b):\n" + body + "    return a, b\n", fns)
    expect("cpython function", fns["ifs"](IF_X, 0, 0), (taken, not_taken))
    cases.append(Case("cpython function", "f(5, 0, 0)", {"f": fns["ifs"]}, n))

    if simpleeval is not None:
        # simpleeval evaluates expressions only; its user writes the control flow.
        s = simpleeval.SimpleEval(names={"x": IF_X, "a": 0, "b": 0})
        conditions = [s.parse("x %s %d" % (op, k)) for _, op, k in if_shape(n)]
        loop = ("for c in conditions:\n"
                "    if ev('', previously_parsed=c):\n"
                "        names['a'] = ev('a + 1', previously_parsed=pa)\n"
                "    else:\n"
                "        names['b'] = ev('b + 1', previously_parsed=pb)\n")
        names = {"conditions": conditions, "names": s.names, "ev": s.eval,
                 "pa": s.parse("a + 1"), "pb": s.parse("b + 1")}
        exec(loop, names)
        expect("simpleeval", (s.names["a"], s.names["b"]), (taken, not_taken))
        cases.append(Case("simpleeval", loop, names, n))

    if asteval is not None:
        a = asteval.Interpreter(max_statement_length=10**8)
        a.symtable.update({"x": IF_X, "a": 0, "b": 0})
        tree = a.parse(source)
        a.run(tree)
        expect("asteval", (a.symtable["a"], a.symtable["b"]), (taken, not_taken))
        cases.append(Case("asteval", "run(tree)", {"run": a.run, "tree": tree}, n))
    return cases


def run_call(n=10_000):
    cases = []
    for name, m in (("tarvo", tarvo), ("reference", reference)):
        vm = m.Vell()
        vm.run([m.Statement.fn("f", increment), m.Statement.let("x", m.Expr.literal(0))])
        stmts = call_program(m, n)
        vm.run(stmts)
        expect(name, vm.get("x"), n)
        cases.append(Case(name, "run(stmts)", {"run": vm.run, "stmts": stmts}, n))

    code = compile("x = f(x)\n" * n, "<call>", "exec")
    ns = {"x": 0, "f": increment}
    exec(code, ns)
    expect("cpython exec", ns["x"], n)
    cases.append(Case("cpython exec", "exec(code, ns)", {"code": code, "ns": ns}, n))

    fns = {"f": increment}
    exec("def calls(x):\n" + "    x = f(x)\n" * n + "    return x\n", fns)
    expect("cpython function", fns["calls"](0), n)
    cases.append(Case("cpython function", "g(0)", {"g": fns["calls"]}, n))

    if simpleeval is not None:
        s = simpleeval.SimpleEval(names={"x": 0}, functions={"f": increment})
        loop = "for _ in r: names['x'] = ev('f(x)', previously_parsed=p)"
        names = {"r": range(n), "names": s.names, "ev": s.eval, "p": s.parse("f(x)")}
        exec(loop, names)
        expect("simpleeval", s.names["x"], n)
        cases.append(Case("simpleeval", loop, names, n))

    if asteval is not None:
        a = asteval.Interpreter(max_statement_length=10**8)
        a.symtable.update({"x": 0, "f": increment})
        tree = a.parse("x = f(x)\n" * n)
        a.run(tree)
        expect("asteval", a.symtable["x"], n)
        cases.append(Case("asteval", "run(tree)", {"run": a.run, "tree": tree}, n))
    return cases


def build_binary_op():
    cases = []
    for name, m in (("tarvo", tarvo), ("reference", reference)):
        E = m.Expr
        names = {"bop": E.binary_op, "l": E.literal(1), "r": E.ident("x")}
        vm = m.Vell()
        vm.run([m.Statement.let("x", E.literal(2)),
                m.Statement.let("y", eval("bop(l, '+', r)", names))])
        expect(name, vm.get("y"), 3)
        cases.append(Case(name, "bop(l, '+', r)", names, 1))

    names = {"BinOp": ast.BinOp, "l": ast.Constant(1), "add": ast.Add(),
             "r": ast.Name("x", ast.Load())}
    node = eval("BinOp(l, add, r)", names)
    expect("ast nodes", eval(compile(ast.fix_missing_locations(ast.Expression(node)), "<b>",
                                     "eval"), {"x": 2}), 3)
    cases.append(Case("ast nodes", "BinOp(l, add, r)", names, 1))

    if simpleeval is not None:
        s = simpleeval.SimpleEval(names={"x": 2})
        expect("simpleeval parse", s.eval("", previously_parsed=s.parse("1 + x")), 3)
        cases.append(Case("simpleeval parse", "parse('1 + x')", {"parse": s.parse}, 1))
    if asteval is not None:
        a = asteval.Interpreter()
        a.symtable["x"] = 2
        expect("asteval parse", a.run(a.parse("1 + x")), 3)
        cases.append(Case("asteval parse", "parse('1 + x')", {"parse": a.parse}, 1))
    return cases


def build_literal():
    cases = []
    for name, m in (("tarvo", tarvo), ("reference", reference)):
        vm = m.Vell()
        names = {"literal": m.Expr.literal}
        vm.run([m.Statement.let("y", eval("literal(1)", names))])
        expect(name, vm.get("y"), 1)
        cases.append(Case(name, "literal(1)", names, 1))

    names = {"Constant": ast.Constant}
    node = eval("Constant(1)", names)
    expect("ast nodes", eval(compile(ast.fix_missing_locations(ast.Expression(node)), "<l>",
                                     "eval"), {}), 1)
    cases.append(Case("ast nodes", "Constant(1)", names, 1))
    return cases


def build_let():
    """A let of a prebuilt expression; Python's statement of that shape is an Assign
    whose one target is a Name (x = e): two nodes and the targets' list."""
    cases = []
    for name, m in (("tarvo", tarvo), ("reference", reference)):
        vm = m.Vell()
        names = {"let": m.Statement.let, "e": m.Expr.literal(1)}
        vm.run([eval("let('x', e)", names)])
        expect(name, vm.get("x"), 1)
        cases.append(Case(name, "let('x', e)", names, 1))

    names = {"Assign": ast.Assign, "Name": ast.Name, "store": ast.Store(), "e": ast.Constant(1)}
    node = eval("Assign([Name('x', store)], e)", names)
    ns = {}
    exec(compile(ast.fix_missing_locations(ast.Module([node], [])), "<let>", "exec"), ns)
    expect("ast nodes", ns["x"], 1)
    cases.append(Case("ast nodes", "Assign([Name('x', store)], e)", names, 1))
    return cases


def build_tree21():
    cases = []
    for name, m in (("tarvo", tarvo), ("reference", reference)):
        build = chain_builder(EXPR21_STEPS, m)
        vm = m.Vell()
        vm.run([m.Statement.let(k, m.Expr.literal(v)) for k, v in ARITH_NAMES.items()]
               + [m.Statement.let("r", build())])
        expect(name, vm.get("r"), EXPR21_RESULT)
        cases.append(Case(name, "build()", {"build": build}, 1))

    build = chain_builder(EXPR21_STEPS)
    tree = ast.fix_missing_locations(ast.Expression(build()))
    expect("ast nodes", eval(compile(tree, "<t21>", "eval"), dict(ARITH_NAMES)), EXPR21_RESULT)
    expect("ast tree shape", ast.dump(tree),
           ast.dump(ast.parse(arith_source(EXPR21_STEPS), mode="eval")))
    cases.append(Case("ast nodes", "build()", {"build": build}, 1))
    return cases


def tree_value():
    ns = {"t": 1}
    return eval(tree_source(), ns)


def build_tree_case():
    want = tree_value()
    cases = []
    for name, m in (("tarvo", tarvo), ("reference", reference)):
        E = m.Expr
        names = {"build": build_tree, "lit": E.literal, "ident": E.ident, "node": E.binary_op}
        vm = m.Vell()
        vm.run([m.Statement.let("t", E.literal(1)),
                m.Statement.let("v", eval("build(lit, ident, node)", names))])
        expect(name, vm.get("v"), want)
        cases.append(Case(name, "build(lit, ident, node)", names, 1))

    tree = ast_tree()
    got = eval(compile(ast.fix_missing_locations(ast.Expression(tree)), "<t>", "eval"), {"t": 1})
    expect("ast nodes", got, want)
    cases.append(Case("ast nodes", "tree()", {"tree": ast_tree}, 1))

    source = tree_source()
    if simpleeval is not None:
        s = simpleeval.SimpleEval(names={"t": 1})
        expect("simpleeval parse", s.eval("", previously_parsed=s.parse(source)), want)
        cases.append(Case("simpleeval parse", "parse(src)", {"parse": s.parse, "src": source}, 1))
    if asteval is not None:
        a = asteval.Interpreter(max_statement_length=10**8)
        a.symtable["t"] = 1
        expect("asteval parse", a.run(a.parse(source)), want)
        cases.append(Case("asteval parse", "parse(src)", {"parse": a.parse, "src": source}, 1))
    return cases


VECTOR_LEN = 100


def get_int():
    cases = []
    for name, m in (("tarvo", tarvo), ("reference", reference)):
        vm = m.Vell()
        vm.run([m.Statement.let("x", m.Expr.literal(123456))])
        expect(name, vm.get("x"), 123456)
        cases.append(Case(name, "get('x')", {"get": vm.get}, 1))
    d = {"x": 123456}
    cases.append(Case("dict.get", "dget('x')", {"dget": d.get}, 1))
    cases.append(Case("dict[key]", "d['x']", {"d": d}, 1))
    return cases


def get_list():
    items = list(range(VECTOR_LEN))
    cases = []
    for name, m in (("tarvo", tarvo), ("reference", reference)):
        vm = m.Vell()
        vm.run([m.Statement.let("v", m.Expr.literal(items))])
        expect(name, vm.get("v"), items)
        cases.append(Case(name, "get('v')", {"get": vm.get}, 1))
    d = {"v": list(items)}
    cases.append(Case("dict.get", "dget('v')", {"dget": d.get}, 1))
    # tarvo hands out a new list on every call; so does this one.
    cases.append(Case("dict.get + copy", "dget('v').copy()", {"dget": d.get}, 1))
    return cases


RECORD = {"id": 41, "score": 2.5, "tag": "blue"}


def set_cases(name, value):
    """Binding one value from Python: set, against the same binding built as a
    let of a literal and run, and against a dict store."""
    vm = tarvo.Vell()
    vm.set(name, value)
    expect("tarvo set", vm.get(name), value)
    run_vm = tarvo.Vell()
    run_vm.run([tarvo.Statement.let(name, tarvo.Expr.literal(value))])
    expect("tarvo run(let)", run_vm.get(name), value)
    names = {"name": name, "value": value}
    return [
        Case("tarvo", "set(name, value)", dict(names, set=vm.set), 1),
        Case("tarvo run(let)", "run([let(name, literal(value))])",
             dict(names, run=run_vm.run, let=tarvo.Statement.let,
                  literal=tarvo.Expr.literal), 1),
        Case("dict[key] =", "d[name] = value", dict(names, d={}), 1),
    ]


def set_record():
    """A record's three fields bound one by one; per record."""
    vm = tarvo.Vell()
    for k, v in RECORD.items():
        vm.set(k, v)
    expect("tarvo set", [vm.get(k) for k in RECORD], list(RECORD.values()))
    items = list(RECORD.items())
    names = {"items": items}
    return [
        Case("tarvo", "for k, v in items: set(k, v)", dict(names, set=vm.set), 1),
        Case("tarvo run(let)", "run([let(k, literal(v)) for k, v in items])",
             dict(names, run=tarvo.Vell().run, let=tarvo.Statement.let,
                  literal=tarvo.Expr.literal), 1),
        Case("dict[key] =", "for k, v in items: d[k] = v", dict(names, d={}), 1),
    ]


# A rule evaluated per record: three fields bound from Python, a 10-node rule
# (not, <, +, *, /, five leaves), its result read back.
RULE_RECORD = {"id": 41, "score": 2.5, "weight": 3}
RULE_SOURCE = "not (score * weight + id // 2 < 30.0)"  # id / 2: Int / Int truncates
# Each contender is checked on these before it is timed on RULE_RECORD; the last
# is false only where id / 2 truncates.
RULE_CHECKS = ((RULE_RECORD, False), ({"id": 40, "score": 3.5, "weight": 3}, True),
               ({"id": 41, "score": 3.2, "weight": 3}, False))


def rule_expr(m):
    E = m.Expr
    total = E.binary_op(E.binary_op(E.ident("score"), "*", E.ident("weight")), "+",
                        E.binary_op(E.ident("id"), "/", E.literal(2)))
    return E.not_(E.less_than(total, E.literal(30.0)))


def rule_case(contender, step, names):
    """The case timing `step` on RULE_RECORD, once its last line, the result, has given
    the right value on every record of RULE_CHECKS (the names' store as it is left)."""
    lines = step.split("\n")
    checked = "\n".join(lines[:-1] + ["result_ = " + lines[-1]])
    for record, want in RULE_CHECKS:
        scope = dict(names, rec=dict(record))
        exec(checked, scope)
        expect("%s on %r" % (contender, record), scope["result_"], want)
    return Case(contender, step, dict(names, rec=dict(RULE_RECORD)), 1)


def rule_record():
    cases = []
    # The naive way: each field a let of a literal, built per record, run in one list
    # with the rule's let.
    for name, m in (("tarvo", tarvo), ("reference", reference)):
        vm = m.Vell()
        names = {"run": vm.run, "get": vm.get, "let": m.Statement.let,
                 "literal": m.Expr.literal, "rule": [m.Statement.let("r", rule_expr(m))]}
        cases.append(rule_case(name, "run([let(k, literal(v)) for k, v in rec.items()] + rule)"
                               "\nget('r')", names))

    # The same lets written out, beside the target's case: what the naive way
    # costs without the comprehension (on 3.11 a function and a frame a record)
    # and the dict's items; not what the target measures.
    vm = tarvo.Vell()
    names = {"run": vm.run, "get": vm.get, "let": tarvo.Statement.let,
             "literal": tarvo.Expr.literal, "rule": [tarvo.Statement.let("r", rule_expr(tarvo))]}
    unrolled = ("run([let('id', literal(rec['id'])), let('score', literal(rec['score'])),"
                " let('weight', literal(rec['weight']))] + rule)\nget('r')")
    cases.append(rule_case("tarvo unrolled", unrolled, names))

    vm = tarvo.Vell()
    names = {"set": vm.set, "run": vm.run, "get": vm.get,
             "rule": [tarvo.Statement.let("r", rule_expr(tarvo))]}
    cases.append(rule_case("tarvo set", "for k, v in rec.items(): set(k, v)\nrun(rule)\nget('r')",
                           names))

    code = compile(RULE_SOURCE, "<rule>", "eval")
    cases.append(rule_case("cpython eval", "eval(code, {}, rec)", {"code": code}))

    if simpleeval is not None:
        s = simpleeval.SimpleEval()
        names = {"s": s, "ev": s.eval, "src": RULE_SOURCE, "p": s.parse(RULE_SOURCE)}
        cases.append(rule_case("simpleeval", "s.names = rec\nev(src, previously_parsed=p)",
                               names))
    if asteval is not None:
        a = asteval.Interpreter()
        names = {"update": a.symtable.update, "run": a.run, "tree": a.parse(RULE_SOURCE)}
        cases.append(rule_case("asteval", "update(rec)\nrun(tree)", names))
    return cases


REPR_BINDINGS = 10_000


def repr_entries(text):
    head, tail = "Machine { vars: {", "} }"
    if not (text.startswith(head) and text.endswith(tail)):
        raise RuntimeError("not a store's text form: %r" % text[:40])
    return sorted(text[len(head):-len(tail)].split(", "))


def repr_store():
    cases = []
    texts = {}
    for name, m in (("tarvo", tarvo), ("reference", reference)):
        vm = m.Vell()
        for start in range(0, REPR_BINDINGS, 1000):
            vm.run([m.Statement.let("v%d" % i, m.Expr.literal(i))
                    for i in range(start, start + 1000)])
        texts[name] = repr_entries(repr(vm))
        cases.append(Case(name, "repr(vm)", {"vm": vm}, 1))
    # The order of entries is the store's own; the entries must be the same.
    expect("tarvo repr entries", texts["tarvo"], texts["reference"])
    d = {"v%d" % i: i for i in range(REPR_BINDINGS)}
    cases.append(Case("dict repr", "repr(d)", {"d": d}, 1))
    return cases


SCALE_SIZES = (1_000, 100_000, 1_000_000)
SCALE_SAMPLE = 1_000
BIND_BATCH = 10_000


def bind_many(vm, n, prefix="k"):
    E, S = tarvo.Expr, tarvo.Statement
    for start in range(0, n, BIND_BATCH):
        vm.run([S.let("%s%d" % (prefix, i), E.literal(i))
                for i in range(start, min(n, start + BIND_BATCH))])


def scale_cases(n):
    """let and get per operation on a store that already holds n bindings."""
    rng = random.Random(n)
    sample = ["k%d" % rng.randrange(n) for _ in range(SCALE_SAMPLE)]
    vm = tarvo.Vell()
    bind_many(vm, n)
    E, S = tarvo.Expr, tarvo.Statement
    lets = [S.let(name, E.literal(j)) for j, name in enumerate(sample)]
    vm.run(lets)
    expect("tarvo let", vm.get(sample[-1]), SCALE_SAMPLE - 1)
    d = {"k%d" % i: i for i in range(n)}
    pairs = [(name, j) for j, name in enumerate(sample)]
    return {
        "let": [Case("tarvo", "run(lets)", {"run": vm.run, "lets": lets}, SCALE_SAMPLE),
                Case("dict", "for k, v in pairs: d[k] = v", {"d": d, "pairs": pairs},
                     SCALE_SAMPLE)],
        "get": [Case("tarvo", "for k in names: get(k)", {"get": vm.get, "names": sample},
                     SCALE_SAMPLE),
                Case("dict.get", "for k in names: dget(k)", {"dget": d.get, "names": sample},
                     SCALE_SAMPLE)],
    }


# ---- Memory per binding, one child process per figure ----


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory_child(kind, n):
    """Prints the resident bytes per binding of a store of n names bound to ints."""
    if kind == "tarvo":
        # One batch first, on a store that is kept, so that the allocators'
        # working space for building and running a batch is in place before the
        # baseline is taken.
        warm = tarvo.Vell()
        bind_many(warm, BIND_BATCH, prefix="w")
        gc.collect()
        before = resident_bytes()
        vm = tarvo.Vell()
        bind_many(vm, n)
        gc.collect()
        after = resident_bytes()
        expect("tarvo binding", vm.get("k%d" % (n - 1)), n - 1)
    elif kind == "dict":
        gc.collect()
        before = resident_bytes()
        # Names and ints are new objects, held only by the dict, as the store
        # holds its own keys and values.
        d = {"k%d" % i: i + 1_000_000 for i in range(n)}
        gc.collect()
        after = resident_bytes()
        expect("dict binding", d["k%d" % (n - 1)], n - 1 + 1_000_000)
    else:
        raise SystemExit("unknown memory kind %r" % kind)
    print(json.dumps({"kind": kind, "n": n, "bytes_per_binding": (after - before) / n}))


def measure_memory(kind, n):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--memory-child", kind,
                          str(n)], check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])["bytes_per_binding"]


# ---- Core store scaling, from the C++ benchmark ----


def run_core(path, min_time, cpus):
    """The store's benchmarks, on `cpus`: they time 1 to 16 threads, so they run on the
    processors this process had before --pin, not on the one it runs on."""
    cmd = [path, "--benchmark_filter=^store/", "--benchmark_format=json",
           "--benchmark_min_time=%g" % min_time]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True,
                         preexec_fn=lambda: os.sched_setaffinity(0, cpus)).stdout
    rates = {}
    for bench in json.loads(out)["benchmarks"]:
        # store/<map>/<mix>/<keys>/real_time/threads:<n>
        parts = bench["name"].split("/")
        threads = int(parts[-1].split(":")[1])
        rates[(parts[1], parts[2], parts[3], threads)] = bench["items_per_second"]
    return rates


# ---- Timing and report ----


def calibrate(timer, min_time):
    number = 1
    while True:
        elapsed = timer.timeit(number)
        if elapsed >= min_time * 0.5:
            return max(1, int(number * min_time / elapsed))
        number *= int(min(10, max(2, min_time / max(elapsed, 1e-9))))


def measure(workload, cases, repeat, min_time):
    """Times the contenders of one workload in rounds, one repeat of each per round, so a
    burst of load from elsewhere on the machine falls on all of them alike."""
    timers = []
    for case in cases:
        timer = timeit.Timer(case.stmt, globals=case.names)
        timers.append((case, timer, calibrate(timer, min_time), []))
    for _ in range(repeat):
        for case, timer, number, per_op in timers:
            per_op.append(timer.timeit(number) / number / case.ops * 1e9)
    return [Measured(workload, case.contender, min(per_op), statistics.median(per_op), case.ops)
            for case, _, _, per_op in timers]


def version_of(module):
    if module is None:
        return "missing"
    try:
        from importlib.metadata import version
        return version(module.__name__)
    except Exception:  # not installed as a distribution
        return getattr(module, "__version__", "installed")


def source_state():
    """The commit of the repository, and whether its tree had uncommitted changes."""
    try:
        head = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], check=True,
                              capture_output=True, text=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain"],
                               check=True, capture_output=True, text=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "not a git checkout"
    return "commit %s%s" % (head, " with uncommitted changes" if dirty else "")


def machine_line(cpus, pin):
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    pinned = "" if pin is None else " (the Python suite pinned to processor %d)" % pin
    return "%s, %d processors available%s, %s" % (model, len(cpus), pinned, platform.platform())


def print_table(results, out):
    width = max(len(r.workload) for r in results)
    cwidth = max(len(r.contender) for r in results)
    header = "%-*s  %-*s  %14s  %14s  %10s" % (width, "workload", cwidth, "contender",
                                               "ns/op (min)", "ns/op (median)", "vs tarvo")
    print(header, file=out)
    print("-" * len(header), file=out)
    tarvo_min = {r.workload: r.ns_min for r in results if r.contender == "tarvo"}
    last = None
    for r in results:
        base = tarvo_min.get(r.workload)
        ratio = "%9.2fx" % (r.ns_min / base) if base else ""
        name = r.workload if r.workload != last else ""
        last = r.workload
        print("%-*s  %-*s  %14.1f  %14.1f  %10s" % (width, name, cwidth, r.contender, r.ns_min,
                                                    r.ns_median, ratio), file=out)


class Target:
    def __init__(self, text, measured, bound, at_most, note=None, unit="x"):
        self.text = text
        self.measured = measured  # None when a figure it needs was not taken
        self.bound = bound
        self.at_most = at_most
        self.note = note
        self.unit = unit  # "x" for a ratio; "" for a count

    def met(self):
        if self.measured is None:
            return None
        return self.measured <= self.bound if self.at_most else self.measured >= self.bound

    def line(self):
        if self.measured is None:
            text = "%-76s  %10s  not measured" % (self.text, "-")
        else:
            figure = ("%9.2fx" % self.measured if self.unit == "x"
                      else "%10.1f" % self.measured)
            text = "%-76s  %s  %s" % (self.text, figure, "met" if self.met() else "NOT MET")
        return text + ("\n    (%s)" % self.note if self.note else "")


def targets(results, scale, memory, core, instructions, cpus):
    by = {(r.workload, r.contender): r.ns_min for r in results}

    def ratio(workload, num, den):
        a, b = by.get((workload, num)), by.get((workload, den))
        return a / b if a and b else None

    t = [
        Target("counter loop: tarvo / cpython exec (code object) <= 0.8",
               ratio("run.counter", "tarvo", "cpython exec"), 0.8, True),
        Target("counter loop: reference (__slots__ walker) / tarvo >= 5",
               ratio("run.counter", "reference", "tarvo"), 5, False),
        Target("counter loop: simpleeval (cached parse) / tarvo >= 20",
               ratio("run.counter", "simpleeval", "tarvo"), 20, False),
        Target("21-node expression: tarvo / cpython eval <= 1",
               ratio("run.expr21", "tarvo", "cpython eval"), 1, True),
        Target("41-node chain: tarvo / cpython eval <= 2",
               ratio("run.arith", "tarvo", "cpython eval"), 2, True),
        Target("41-node chain: reference / tarvo >= 4",
               ratio("run.arith", "reference", "tarvo"), 4, False),
        Target("x = f(x): tarvo / cpython exec (code object) <= 2",
               ratio("run.call", "tarvo", "cpython exec"), 2, True),
        Target("x = f(x): reference / tarvo >= 1.5",
               ratio("run.call", "reference", "tarvo"), 1.5, False),
        Target("run([one let]): tarvo / exec of a one-statement code object <= 0.6",
               ratio("run.one_let", "tarvo", "cpython exec"), 0.6, True),
        Target("rule per record, builders: simpleeval (cached parse) / tarvo >= 5",
               ratio("rule.record", "simpleeval", "tarvo"), 5, False),
        Target("rule per record: tarvo set / eval(code, {}, record) <= 1.5",
               ratio("rule.record", "tarvo set", "cpython eval"), 1.5, True),
        Target("get of an int: tarvo / dict.get <= 1.5",
               ratio("get.int", "tarvo", "dict.get"), 1.5, True),
        Target("set of an int: tarvo set / run([let(literal)]) <= 0.5",
               ratio("set.int", "tarvo", "tarvo run(let)"), 0.5, True),
        Target("Expr.literal: tarvo / ast.Constant <= 1",
               ratio("build.literal", "tarvo", "ast nodes"), 1, True),
        Target("Expr.binary_op of two leaves: tarvo / ast.BinOp <= 1",
               ratio("build.binary_op", "tarvo", "ast nodes"), 1, True),
        Target("Statement.let: tarvo / ast.Assign of a Name <= 1",
               ratio("build.let", "tarvo", "ast nodes"), 1, True),
        Target("21-node tree: tarvo / the same ast tree <= 0.5",
               ratio("build.tree21", "tarvo", "ast nodes"), 0.5, True),
        Target("binary_op of two leaves: tarvo / reference <= 0.5",
               ratio("build.binary_op", "tarvo", "reference"), 0.5, True),
        Target("instructions per x = x + 1 statement (callgrind, differential) <= 400",
               instructions.get("counter"), 400, True, unit=""),
    ]
    for op in ("let", "get"):
        small, large = scale.get((op, 1_000)), scale.get((op, 1_000_000))
        t.append(Target("scale: tarvo %s per op, 10^6 / 10^3 bindings <= 2" % op,
                        large / small if small and large else None, 2, True))
    tb, db = memory.get(("tarvo", 1_000_000)), memory.get(("dict", 1_000_000))
    t.append(Target("bytes per binding at 10^6: tarvo / dict <= 1",
                    tb / db if tb and db else None, 1, True))
    one = core.get(("vell", "read95", "distinct", 1))
    eight = core.get(("vell", "read95", "distinct", 8))
    locked = core.get(("mutex", "read95", "distinct", 8))
    p1 = core.get(("private", "read95", "distinct", 1))
    p8 = core.get(("private", "read95", "distinct", 8))
    ceiling = None
    if p1 and p8:
        ceiling = ("the same harness on a map per thread, nothing shared: 8 threads / 1 thread"
                   " = %.2fx in this run, the ceiling on this machine" % (p8 / p1))
    if len(cpus) >= 8 or not core:
        t.append(Target("core store read-heavy distinct keys: 8 threads / 1 thread >= 5",
                        eight / one if one and eight else None, 5, False, ceiling))
    t.append(Target("core store read-heavy distinct keys, 8 threads: store / one mutex >= 3",
                    eight / locked if eight and locked else None, 3, False))
    return t


WORKLOADS = [
    ("run", "run.counter", "x = x + 1, 10,000 Let statements in one run; per statement",
     run_counter),
    ("run", "run.one_let", "run of a one-statement list (x = x + 1) from Python", run_one_let),
    ("run", "run.expr21", "21-node Int/Float expression (10 operators), one evaluation",
     lambda: run_arith(steps=EXPR21_STEPS, result=EXPR21_RESULT)),
    ("run", "run.arith", "41-node Int/Float chain (20 operators), one evaluation", run_arith),
    ("run", "run.arith x1000", "the same chain, 1,000 evaluations in one run; per evaluation",
     lambda: run_arith(batch=1000)),
    ("run", "run.if", "1,000 if_ statements on comparisons; per statement", run_if),
    ("run", "run.call", "x = f(x) with a Python f, 10,000 statements in one run; per statement",
     run_call),
    ("build", "build.literal", "one literal of an int, made and freed", build_literal),
    ("build", "build.binary_op", "one binary_op of two leaves", build_binary_op),
    ("build", "build.let", "one let of a prebuilt expression", build_let),
    ("build", "build.tree21", "the 21-node expression, built in one nested call; per tree",
     build_tree21),
    ("build", "build.tree", "a balanced 999-node tree, built bottom-up; per tree",
     build_tree_case),
    ("get", "get.int", "get of an int", get_int),
    ("get", "get.list100", "get of a 100-element list", get_list),
    ("get", "repr.10000", "repr of a store with 10,000 bindings", repr_store),
    ("set", "set.int", "binding an int from Python", lambda: set_cases("x", 123456)),
    ("set", "set.list100", "binding a 100-element list from Python",
     lambda: set_cases("v", list(range(VECTOR_LEN)))),
    ("set", "set.record", "binding a record's 3 fields (int, float, str); per record",
     set_record),
    ("rule", "rule.record", "a 10-node rule on a record's 3 fields bound from Python, its"
     " result read back; per record", rule_record),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--min-time", type=float, default=0.2,
                        help="seconds per repeat of each case (default 0.2)")
    parser.add_argument("--quick", action="store_true", help="--repeat 3 --min-time 0.05")
    parser.add_argument("--only", nargs="+", choices=GROUPS, default=list(GROUPS))
    parser.add_argument("--core-bench", default=DEFAULT_CORE_BENCH,
                        help="path of the C++ benchmark vell_bench")
    parser.add_argument("--pin", type=int, help="run this process on one CPU")
    parser.add_argument("--json", help="also write the raw figures to this file")
    parser.add_argument("--memory-child", nargs=2, metavar=("KIND", "N"), help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.memory_child:
        memory_child(args.memory_child[0], int(args.memory_child[1]))
        return
    if args.quick:
        args.repeat, args.min_time = 3, 0.05
    cpus = os.sched_getaffinity(0)
    if args.pin is not None:
        os.sched_setaffinity(0, {args.pin})

    out = sys.stdout
    print("tarvo benchmark, %s" % datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), file=out)
    print("machine: %s" % machine_line(cpus, args.pin), file=out)
    print("python: %s (%s)" % (platform.python_version(), shown_path(sys.executable)), file=out)
    print("tarvo: %s, built %s; sources: %s" % (
        shown_path(tarvo.__file__), datetime.datetime.fromtimestamp(os.path.getmtime(tarvo.__file__))
        .strftime("%Y-%m-%d %H:%M"), source_state()), file=out)
    print("contenders: simpleeval %s, asteval %s" % (version_of(simpleeval), version_of(asteval)),
          file=out)
    print("load average at start: %.2f %.2f %.2f" % os.getloadavg(), file=out)
    print("timing: timeit, %d interleaved repeats of about %.2f s per case; ratios on the"
          " minimum" % (args.repeat, args.min_time), file=out)
    print("command: %s" % " ".join([os.path.basename(sys.executable)] + sys.argv), file=out)
    print(file=out)

    results = []
    for group, name, description, make in WORKLOADS:
        if group not in args.only:
            continue
        print("# %s: %s" % (name, description), file=sys.stderr)
        results.extend(measure(name, make(), args.repeat, args.min_time))
        gc.collect()

    scale = {}
    if "scale" in args.only:
        for n in SCALE_SIZES:
            print("# scale: %d bindings" % n, file=sys.stderr)
            cases = scale_cases(n)
            for op in ("let", "get"):
                workload = "scale.%s 10^%d" % (op, len(str(n)) - 1)
                for m in measure(workload, cases[op], args.repeat, args.min_time):
                    results.append(m)
                    if m.contender == "tarvo":
                        scale[(op, n)] = m.ns_min
            del cases
            gc.collect()

    if results:
        print_table(results, out)
        print(file=out)

    memory = {}
    if "memory" in args.only:
        print("bytes per binding (resident set growth in a fresh process, names k0.. bound to"
              " ints)", file=out)
        for n in SCALE_SIZES:
            for kind in ("tarvo", "dict"):
                memory[(kind, n)] = measure_memory(kind, n)
            # A small store may not grow the resident set by even one page.
            ratio = ("%.2f" % (memory[("tarvo", n)] / memory[("dict", n)])
                     if memory[("dict", n)] > 0 else "n/a")
            print("  10^%d bindings: tarvo %8.1f   dict %8.1f   tarvo/dict %s" % (
                len(str(n)) - 1, memory[("tarvo", n)], memory[("dict", n)], ratio), file=out)
        print("  (at 10^3 the figures are dominated by allocator granularity)", file=out)
        print(file=out)

    core = {}
    if "core" in args.only:
        if os.path.exists(args.core_bench):
            print("# core: %s" % shown_path(args.core_bench), file=sys.stderr)
            core = run_core(args.core_bench, max(args.min_time, 0.1), cpus)
            print("core store, operations per second (C++ benchmark %s)" % shown_path(args.core_bench),
                  file=out)
            print("  %-7s %-8s %-9s %s" % ("map", "mix", "keys", "  ".join(
                "%8s" % ("%dt" % t) for t in sorted({k[3] for k in core}))), file=out)
            for key in sorted({k[:3] for k in core}):
                rates = [core.get(key + (t,)) for t in sorted({k[3] for k in core})]
                print("  %-7s %-8s %-9s %s" % (key + ("  ".join(
                    "%8s" % ("%.1fM" % (r / 1e6) if r else "-") for r in rates),)), file=out)
            print(file=out)
        else:
            print("core store: %s not built; build it with VELL_BUILD_BENCHMARKS=ON"
                  % shown_path(args.core_bench), file=out)
            print(file=out)

    instructions = {}
    if "instructions" in args.only:
        print("# instructions: valgrind --tool=callgrind", file=sys.stderr)
        try:
            instructions = instruction_counts.per_operation(list(instruction_counts.WORKLOADS))
        except (RuntimeError, OSError, subprocess.CalledProcessError) as error:
            print("instructions: not counted (%s)" % error, file=out)
        else:
            print("instructions per operation (bench/instructions.py: valgrind --tool=callgrind,"
                  " whole process, (Ir(%d units) - Ir(%d units)) / (%d x %d))" % (
                      instruction_counts.DEFAULT_HIGH, instruction_counts.DEFAULT_LOW,
                      instruction_counts.DEFAULT_HIGH - instruction_counts.DEFAULT_LOW,
                      instruction_counts.UNIT), file=out)
            for kind, figure in instructions.items():
                print("  %-9s %9.1f   %s" % (kind, figure, instruction_counts.WORKLOADS[kind]),
                      file=out)
        print(file=out)

    print("targets (ratios of minimum times; higher-is-faster for throughput)", file=out)
    for target in targets(results, scale, memory, core, instructions, cpus):
        print("  " + target.line(), file=out)

    print(file=out)
    print("load average at end: %.2f %.2f %.2f" % os.getloadavg(), file=out)

    if args.json:
        with open(args.json, "w") as f:
            json.dump({"results": [vars(r) for r in results],
                       "scale": {"%s %d" % k: v for k, v in scale.items()},
                       "memory": {"%s %d" % k: v for k, v in memory.items()},
                       "core": {"/".join(map(str, k)): v for k, v in core.items()},
                       "instructions": instructions}, f, indent=1)


if __name__ == "__main__":
    main()
