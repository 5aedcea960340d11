"""Self-check of the reference interpreter.

The first table runs programs on the reference alone against results worked
out by hand from the language's rules; the second runs the same programs on
tarvo and on the reference and requires the same outcome (skipped when tarvo
is not importable).

    python -m pytest bench/test_reference.py
"""

import pytest

import reference

INT_MIN = -(2**63)
INT_MAX = 2**63 - 1
NAN = float("nan")
INF = float("inf")


def canon(value):
    """Comparable form of a result: types kept apart, NaN and -0.0 by their text."""
    if isinstance(value, list):
        return ["list"] + [canon(item) for item in value]
    if isinstance(value, float):
        return ("float", repr(value))
    return (type(value).__name__, value)


def is_fault(error):
    return type(error).__name__ in ("Fault", "FaultException")


def fault_text(message):
    # A Python error inside a fault message is described with its traceback,
    # whose layout is the implementation's own: compare up to the description.
    head, _, _ = message.partition("<class '")
    return head


def outcome(m, build, names):
    """Runs build(m) on a new interpreter and reads names: the run's fault, then each value."""
    vm = m.Vell()
    result = []
    try:
        vm.run(build(m))
        result.append(("ran",))
    except BaseException as error:  # a language fault is not an Exception in tarvo
        if not is_fault(error):
            raise
        result.append(("fault", fault_text(error.args[0])))
    for name in names:
        try:
            result.append(canon(vm.get(name)))
        except TypeError as error:
            result.append(("TypeError", str(error).splitlines()[0]))
        except BaseException as error:
            if not is_fault(error):
                raise
            result.append(("fault", fault_text(error.args[0])))
    return result


# ---- Programs: each takes a module (tarvo or reference) and returns statements ----


def let_value(e):
    """A program binding `r` to the expression that e(Expr) builds."""
    return lambda m: [m.Statement.let("r", e(m.Expr))]


def lit(E, *values):
    return [E.literal(v) for v in values]


def bop(a, op, b):
    return lambda E: E.binary_op(E.literal(a), op, E.literal(b))


def counter(m):
    E, S = m.Expr, m.Statement
    step = S.let("x", E.binary_op(E.ident("x"), "+", E.literal(1)))
    return [S.let("x", E.literal(INT_MAX - 50))] + [step] * 100


def branches(m):
    E, S = m.Expr, m.Statement
    bump = S.let("n", E.binary_op(E.ident("n"), "+", E.literal(1)))
    return [S.let("n", E.literal(0)),
            S.if_(E.greater_than(E.literal(0.0), E.literal(-0.0)), [bump, bump], [bump]),
            S.if_(E.less_than(E.literal(3), E.literal(3)), [bump], [S.let("seen", E.ident("n"))]),
            S.if_(E.literal(1), [bump], [bump])]


def increment(v):
    return v + 1


def pair(v):
    return (v, [v * 0.5, None])


def boom(v):
    raise ValueError("boom")


def calls(m):
    E, S = m.Expr, m.Statement
    return ([S.fn("f", increment), S.fn("p", pair), S.let("x", E.literal(0))]
            + [S.let("x", E.call("f", E.ident("x")))] * 20
            + [S.let("v", E.call("p", E.ident("x"))), S.let("y", E.call("x", E.literal(1)))])


def raising(m):
    E, S = m.Expr, m.Statement
    return [S.fn("g", boom), S.let("a", E.literal(1)), S.let("b", E.call("g", E.ident("a"))),
            S.let("c", E.literal(2))]


def vectors(m):
    E, S = m.Expr, m.Statement
    return [S.fn("f", increment),
            S.let("v", E.vector([E.literal(1), E.literal("a\"\n"), E.literal((2.5, None))])),
            S.let("same", E.equals(E.ident("v"), E.ident("v"))),
            S.let("fs", E.vector([E.ident("f")])),
            S.let("big", E.literal(2**63)), S.let("bytes", E.literal(b"ab")),
            S.let(7, E.literal(True))]


# (name, program, names read afterwards, expected outcome on the reference)
CASES = [
    ("int add wraps", let_value(bop(INT_MAX, "+", 1)), ["r"], [("ran",), ("int", INT_MIN)]),
    ("int sub wraps", let_value(bop(INT_MIN, "-", 1)), ["r"], [("ran",), ("int", INT_MAX)]),
    ("int mul wraps", let_value(bop(2**62, "*", 4)), ["r"], [("ran",), ("int", 0)]),
    ("int div truncates", let_value(bop(-7, "/", 2)), ["r"], [("ran",), ("int", -3)]),
    ("int div by negative", let_value(bop(7, "/", -2)), ["r"], [("ran",), ("int", -3)]),
    ("int div by zero", let_value(bop(1, "/", 0)), ["r"],
     [("fault", "attempt to divide by zero"), ("fault", 'Value cannot be found: S("r")')]),
    ("int div overflow", let_value(bop(INT_MIN, "/", -1)), ["r"],
     [("fault", "attempt to divide with overflow"), ("fault", 'Value cannot be found: S("r")')]),
    ("int meets float", let_value(bop(1, "+", 0.5)), ["r"], [("ran",), ("float", "1.5")]),
    ("float meets int", let_value(bop(2.5, "-", 1)), ["r"], [("ran",), ("float", "1.5")]),
    ("int to float ties to even", let_value(bop(2**53 + 1, "*", 1.0)), ["r"],
     [("ran",), ("float", repr(2.0**53))]),
    ("float div by zero", let_value(bop(1, "/", 0.0)), ["r"], [("ran",), ("float", "inf")]),
    ("float div by negative zero", let_value(bop(1, "/", -0.0)), ["r"],
     [("ran",), ("float", "-inf")]),
    ("zero div by zero", let_value(bop(0.0, "/", 0)), ["r"], [("ran",), ("float", "nan")]),
    ("strings concatenate", let_value(bop("ab", "+", "cd")), ["r"], [("ran",), ("str", "abcd")]),
    ("strings do not subtract", let_value(bop("ab", "-", "cd")), [],
     [("fault", "Unknown binary operation for Value::String")]),
    ("string and int", let_value(bop("a", "+", 1)), [],
     [("fault", "Binary operator for unknown type")]),
    ("null and null", let_value(bop(None, "+", None)), [],
     [("fault", "Binary operator for unknown type")]),
    ("int never equals float", let_value(lambda E: E.equals(*lit(E, 1, 1.0))), ["r"],
     [("ran",), ("bool", False)]),
    ("null on the left never faults", let_value(lambda E: E.equals(*lit(E, None, False))), ["r"],
     [("ran",), ("bool", False)]),
    ("boolean against null", let_value(lambda E: E.equals(*lit(E, False, None))), [],
     [("fault", "Expected other item to be Value::Boolean")]),
    ("number against string", let_value(lambda E: E.equals(*lit(E, 1, "1"))), [],
     [("fault", "Expected other item to be Value::Number")]),
    ("vectors stop at the first difference",
     let_value(lambda E: E.equals(*lit(E, (1, "a"), (2, 3)))), ["r"], [("ran",), ("bool", False)]),
    ("vectors fault on a mismatched pair",
     let_value(lambda E: E.equals(*lit(E, (1, "a"), (1, 3)))), [],
     [("fault", "Expected other item to be Value::String")]),
    ("nan is not equal to itself", let_value(lambda E: E.equals(*lit(E, NAN, NAN))), ["r"],
     [("ran",), ("bool", False)]),
    ("positive nan above infinity", let_value(lambda E: E.greater_than(*lit(E, NAN, INF))), ["r"],
     [("ran",), ("bool", True)]),
    ("negative nan below minus infinity",
     let_value(lambda E: E.less_than(*lit(E, -NAN, -INF))), ["r"], [("ran",), ("bool", True)]),
    ("int below float", let_value(lambda E: E.less_than(*lit(E, 3, 3.5))), ["r"],
     [("ran",), ("bool", True)]),
    ("ordering needs numbers", let_value(lambda E: E.greater_than(*lit(E, "b", "a"))), [],
     [("fault", "Both left-hand and right-hand side values must be a number")]),
    ("not inverts", let_value(lambda E: E.not_(E.literal(True))), ["r"],
     [("ran",), ("bool", False)]),
    ("not needs a boolean", let_value(lambda E: E.not_(E.literal(0))), [],
     [("fault", "The not expression must be used on a boolean value")]),
    ("counter wraps past the largest int", counter, ["x"], [("ran",), ("int", INT_MIN + 49)]),
    ("if takes booleans only", branches, ["n", "seen"],
     [("fault", "Expected deduced condition to be a bool, got other type"), ("int", 2),
      ("int", 2)]),
    ("calls of Python functions", calls, ["x", "v"],
     [("fault", 'Expected S("x") to be Value::Function, got Value::Number'), ("int", 20),
      ["list", ("int", 20), ["list", ("float", "10.0"), ("NoneType", None)]]]),
    ("a raising function faults the run", raising, ["a", "b", "c"],
     [("fault", "Failed while executing Python function with Vell: "), ("int", 1),
      ("fault", 'Value cannot be found: S("b")'), ("fault", 'Value cannot be found: S("c")')]),
]

VECTOR_NAMES = ["v", "same", "fs", "big", "bytes", 7, "7"]


@pytest.mark.parametrize("build, names, want", [case[1:] for case in CASES],
                         ids=[case[0] for case in CASES])
def test_reference_follows_the_rules(build, names, want):
    assert outcome(reference, build, names) == want


def test_reference_vectors_and_conversions():
    assert outcome(reference, vectors, VECTOR_NAMES) == [
        ("ran",),
        ["list", ("int", 1), ("str", 'a"\n'), ["list", ("float", "2.5"), ("NoneType", None)]],
        ("bool", True),
        ("fault", reference.NESTED_FUNCTION),
        ("float", repr(2.0**63)),
        ["list", ("int", 97), ("int", 98)],
        ("bool", True),
        ("fault", 'Value cannot be found: S("7")'),
    ]


@pytest.mark.parametrize("value, text", [
    (1.0, "Number(Float(1.0))"), (1e16, "Number(Float(1e16))"),
    (1e15, "Number(Float(1000000000000000.0))"), (0.0001, "Number(Float(0.0001))"),
    (0.00001, "Number(Float(1e-5))"), (-2.5e20, "Number(Float(-2.5e20))"),
    (-0.0, "Number(Float(-0.0))"), (NAN, "Number(Float(NaN))"), (-INF, "Number(Float(-inf))"),
    (INT_MIN, "Number(Int(-9223372036854775808))"), (None, "Null"), (True, "Boolean(true)"),
    ('q"\\\n\t\0\'é', 'String("q\\"\\\\\\n\\t\\0\'é")'), ("e\u0301\u200b", 'String("e\\u{301}\\u{200b}")'),
    ((), "Vector([])"), ((1, None), "Vector([Number(Int(1)), Null])"),
])
def test_reference_text_forms(value, text):
    vm = reference.Vell()
    vm.run([reference.Statement.let("v", reference.Expr.literal(value))])
    assert repr(vm) == 'Machine { vars: {S("v"): %s} }' % text


def every_node(m):
    E, S = m.Expr, m.Statement
    one, x = E.literal(1), E.ident("x")
    return [one, x, E.binary_op(one, "+", x), E.equals(one, x), E.not_(x),
            E.greater_than(one, x), E.less_than(one, x), E.call("f", x), E.vector([one]),
            S.let("x", one), S.if_(x, [], []), S.fn("f", increment), m.Vell()]


@pytest.mark.parametrize("obj", every_node(reference), ids=lambda obj: type(obj).__name__)
def test_reference_objects_have_slots(obj):
    # The benchmarks' walker contender is one with __slots__ nodes: an instance
    # dictionary on any of them would slow every attribute read it times.
    assert not hasattr(obj, "__dict__")


# ---- The same programs on tarvo ----

PROGRAMS = [case[:3] for case in CASES] + [("vectors and conversions", vectors, VECTOR_NAMES)]


@pytest.mark.parametrize("build, names", [p[1:] for p in PROGRAMS], ids=[p[0] for p in PROGRAMS])
def test_tarvo_and_reference_agree(build, names):
    tarvo = pytest.importorskip("tarvo")
    assert outcome(tarvo, build, names) == outcome(reference, build, names)


STORE_VALUES = [0, -1, INT_MIN, 1.5, 1e-7, 1e16, -0.0, NAN, INF, "", "a\"b\\c\n", "\u00e9\u0301",
                "\u200b\x7f", None, True, False, [], [1, [2.5, None]], b"ab", 2**63]


@pytest.mark.parametrize("key", ["n", 3])
@pytest.mark.parametrize("value", STORE_VALUES, ids=repr)
def test_tarvo_and_reference_show_the_same_store(key, value):
    tarvo = pytest.importorskip("tarvo")
    texts = []
    for m in (tarvo, reference):
        vm = m.Vell()
        vm.run([m.Statement.let(key, m.Expr.literal(value))])
        texts.append(repr(vm))
    assert texts[0] == texts[1]


# ---- Conversion errors and Python errors inside faults ----


def variant_lines(enum, causes):
    return "".join("\n- variant %s (%s): TypeError: failed to extract field %s::%s.0, caused by %s"
                   % (variant, variant, enum, variant, cause) for variant, cause in causes)


DICT_REFUSED = (
    "failed to extract enum PyValue ('Null | Boolean | String | I64 | F64 | Vector')"
    + variant_lines("PyValue", [
        ("Null", "TypeError: 'dict' object cannot be converted to 'NoneType'"),
        ("Boolean", "TypeError: 'dict' object cannot be converted to 'PyBool'"),
        ("String", "TypeError: 'dict' object cannot be converted to 'PyString'"),
        ("I64", "TypeError: 'dict' object cannot be interpreted as an integer"),
        ("F64", "TypeError: must be real number, not dict"),
        ("Vector", "TypeError: 'dict' object cannot be converted to 'Sequence'"),
    ]))


@pytest.mark.parametrize("build, message", [
    (lambda: reference.Expr.literal({}), "argument 'value': " + DICT_REFUSED),
    # An element's own aggregated error nests in the Vector line of its sequence.
    (lambda: reference.Expr.literal([{}]), "argument 'value': "
     + DICT_REFUSED.replace("'dict'", "'list'").replace("not dict", "not list").rsplit(
         "\n", 1)[0]
     + "\n- variant Vector (Vector): TypeError: failed to extract field PyValue::Vector.0, "
       "caused by TypeError: " + DICT_REFUSED),
    (lambda: reference.Expr.ident(-1), "argument 'id': failed to extract enum PyIdentifier ('U | S')"
     + variant_lines("PyIdentifier", [
         ("U", "OverflowError: can't convert negative int to unsigned"),
         ("S", "TypeError: 'int' object cannot be converted to 'PyString'")])),
    (lambda: reference.Expr.ident("\ud800"), "argument 'id': failed to extract enum PyIdentifier "
     "('U | S')" + variant_lines("PyIdentifier", [
         ("U", "TypeError: 'str' object cannot be interpreted as an integer"),
         ("S", "UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800' in position 0: "
               "surrogates not allowed")])),
], ids=["dict", "list of a dict", "negative name", "lone surrogate name"])
def test_reference_aggregates_every_variant(build, message):
    with pytest.raises(TypeError) as info:
        build()
    assert str(info.value) == message
    assert info.value.__cause__ is None


def test_reference_describes_python_errors_without_its_own_frames():
    def wrong_arity(x, y):
        return x

    vm = reference.Vell()
    vm.run([reference.Statement.fn("g", boom), reference.Statement.fn("h", wrong_arity)])
    messages = []
    for name in ("g", "h"):
        with pytest.raises(reference.Fault) as info:
            vm.run([reference.Statement.let("r", reference.Expr.call(name, reference.Expr.literal(1)))])
        messages.append(info.value.message)
    head, traceback_text = messages[0].split("\n", 1)
    assert head == reference.CALL_FAILED + "<class 'ValueError'>: ValueError('boom')"
    assert traceback_text.startswith("Traceback (most recent call last):\n  File ")
    # One frame, the function's own: none of the interpreter's.
    assert traceback_text.count("\n  File ") == 1 and "in boom\n" in traceback_text
    # The call itself failed, before any Python frame of the function ran.
    assert messages[1].startswith(reference.CALL_FAILED + "<class 'TypeError'>: TypeError(")
    assert messages[1].endswith(" (no traceback)")
