"""Vell.set: binding from Python without a tree.

`vell.set(ident, value)` must end exactly as
`vell.run([Statement.let(ident, Expr.literal(value))])` does: the same
binding, the same text form, the same error (type, message and cause) and the
same store left behind when it fails. Each case runs both ways on stores that
already hold bindings, and the two outcomes are compared whole.
"""

import sys
import threading

import pytest

from tarvo import Expr, Statement, Vell

try:
    import numpy
except ImportError:  # the numpy rows are left out
    numpy = None


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Floating:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class Raising:
    """Every conversion it is asked for raises, with a cause of its own."""

    def __index__(self):
        raise ValueError("no index") from KeyError("inner")

    def __float__(self):
        raise ArithmeticError("no float")


class Sequence:
    def __init__(self, *items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


class LyingSequence(Sequence):
    def __len__(self):
        return 3


class Text(str):
    pass


class Whole(int):
    pass


def function(x):
    return x


def prepared():
    """A store with bindings of every kind, among them the names cases use."""
    vell = Vell()
    vell.run(
        [
            Statement.let("x", Expr.literal([1, "a"])),
            Statement.let(0, Expr.literal(2.5)),
            Statement.fn("f", function),
            Statement.let("", Expr.literal(None)),
        ]
    )
    return vell


def entries(vell):
    """The store's text form as a set of entries: their order follows the
    store's own hash keys, which differ between stores."""
    text = repr(vell)
    prefix, suffix = "Machine { vars: {", "} }"
    assert text.startswith(prefix) and text.endswith(suffix), text
    found, depth, quoted, escaped, start = set(), 0, False, False, len(prefix)
    for at in range(len(prefix), len(text) - len(suffix)):
        char = text[at]
        if quoted:
            escaped, quoted = (not escaped and char == "\\"), quoted and (escaped or char != '"')
        elif char == '"':
            quoted = True
        elif char in "([{":
            depth += 1
        elif char in ")]}":
            depth -= 1
        elif char == "," and depth == 0:
            found.add(text[start:at].strip())
            start = at + 1
    last = text[start : len(text) - len(suffix)].strip()
    if last:
        found.add(last)
    return found


def outcome(action):
    """What `action(vell)` leaves: the error in full, or None, and the store."""
    vell = prepared()
    try:
        result = action(vell)
    except BaseException as error:  # FaultException is a BaseException
        cause = error.__cause__
        ended = (
            type(error),
            str(error),
            type(cause),
            str(cause),
            type(cause.__cause__) if cause is not None else None,
            str(cause.__cause__) if cause is not None else None,
        )
    else:
        assert result is None
        ended = None
    return ended, entries(vell)


def by_let(ident, value):
    return lambda vell: vell.run([Statement.let(ident, Expr.literal(value))])


def by_set(ident, value):
    return lambda vell: vell.set(ident, value)


def assert_same_as_let(ident, value):
    expected = outcome(by_let(ident, value))
    assert outcome(by_set(ident, value)) == expected
    return expected


VALUES = [
    ("None", None),
    ("True", True),
    ("False", False),
    ("0", 0),
    ("-1", -1),
    ("int max", 2**63 - 1),
    ("int min", -(2**63)),
    ("past int max", 2**63),
    ("past int min", -(2**63) - 1),
    ("float", 1.5),
    ("-0.0", -0.0),
    ("nan", float("nan")),
    ("inf", float("-inf")),
    ("empty str", ""),
    ("str", "text"),
    ("non-ASCII str", "\u00e9\u4e2d\U0001f600"),
    ("NUL in str", "a\x00b"),
    ("str subclass", Text("sub")),
    ("int subclass", Whole(7)),
    ("__index__", Index(3)),
    ("__float__", Floating(0.25)),
    ("empty list", []),
    ("list", [1, 2.0, "x", None, True]),
    ("tuple", (1, (2, (3,)))),
    ("bytes", b"ab"),
    ("range", range(3)),
    ("sequence", Sequence(1, "b")),
    ("sequence longer than it is", LyingSequence(1)),
    ("nested", [[[]], [None, [False]], "s"]),
]
if numpy is not None:
    VALUES += [
        ("numpy int", numpy.int64(-4)),
        ("numpy float", numpy.float32(0.5)),
        ("numpy bool", numpy.bool_(True)),
        ("numpy array", numpy.arange(3)),
    ]

NAMES = [
    ("str", "x"),
    ("new str", "fresh"),
    ("empty str", ""),
    ("digits", "0"),
    ("0", 0),
    ("new int", 12),
    ("2**64-1", 2**64 - 1),
    ("True", True),
    ("__index__", Index(5)),
    ("str subclass", Text("x")),
    ("int subclass", Whole(0)),
    ("function's name", "f"),
]


@pytest.mark.parametrize("value", [v for _, v in VALUES], ids=[n for n, _ in VALUES])
@pytest.mark.parametrize("ident", [i for _, i in NAMES], ids=[n for n, _ in NAMES])
def test_set_binds_as_a_let_of_the_literal(ident, value):
    ended, _ = assert_same_as_let(ident, value)
    assert ended is None


ERRORS = [
    ("dict value", "x", {}),
    ("int past every float", "x", 10**400),
    ("object value", "x", object()),
    ("surrogate value", "x", "\ud800"),
    ("bad element", "x", [1, object()]),
    ("deeply bad element", "x", [[1], ([{}],)]),
    ("conversions raise", "x", Raising()),
    ("element conversions raise", "x", [Raising()]),
    ("str subclass, surrogate", "x", Text("\udc00")),
    ("negative name", -1, 1),
    ("name past 2**64", 2**64, 1),
    ("float name", 1.5, 1),
    ("None name", None, 1),
    ("list name", ["x"], 1),
    ("surrogate name", "\ud800", 1),
    ("__index__ raises in name", Raising(), 1),
    ("__index__ negative name", Index(-3), 1),
    ("Expr as value", "x", Expr.literal(1)),
    # The literal is built before the let: its error comes first.
    ("both wrong", None, {}),
    ("both raise", Raising(), Raising()),
]


@pytest.mark.parametrize(
    "ident, value", [(i, v) for _, i, v in ERRORS], ids=[n for n, _, _ in ERRORS]
)
def test_set_refuses_as_a_let_of_the_literal(ident, value):
    ended, _ = assert_same_as_let(ident, value)
    assert ended is not None and ended[0] is TypeError, ended


def test_refused_arguments_are_named_ident_and_value():
    vell = Vell()
    with pytest.raises(TypeError) as value_error:
        vell.set("x", {})
    with pytest.raises(TypeError) as ident_error:
        vell.set(None, 1)
    assert str(value_error.value).startswith("argument 'value': ")
    assert str(ident_error.value).startswith("argument 'ident': ")
    assert repr(vell) == "Machine { vars: {} }"


BINDING = [
    ("by keyword", lambda v: v.set(ident="x", value=1), None),
    ("keywords reversed", lambda v: v.set(value=1, ident="x"), None),
    ("mixed", lambda v: v.set("x", value=1), None),
    (
        "none",
        lambda v: v.set(),
        "Vell.set() missing 2 required positional arguments: 'ident' and 'value'",
    ),
    ("one", lambda v: v.set("x"), "Vell.set() missing 1 required positional argument: 'value'"),
    (
        "three",
        lambda v: v.set("x", 1, 2),
        "Vell.set() takes 2 positional arguments but 3 were given",
    ),
    (
        "repeated",
        lambda v: v.set("x", ident="y"),
        "Vell.set() got multiple values for argument 'ident'",
    ),
    (
        "unknown",
        lambda v: v.set("x", 1, pxpr=2),
        "Vell.set() got an unexpected keyword argument 'pxpr'",
    ),
    (
        "let's names",
        lambda v: v.set(ident="x", pxpr=1),
        "Vell.set() got an unexpected keyword argument 'pxpr'",
    ),
]


@pytest.mark.parametrize(
    "call, message", [(c, m) for _, c, m in BINDING], ids=[n for n, _, _ in BINDING]
)
def test_arguments_bind_by_position_and_keyword(call, message):
    vell = prepared()
    before = repr(vell)
    if message is None:
        assert call(vell) is None
        assert vell.get("x") == 1
    else:
        with pytest.raises(TypeError) as error:
            call(vell)
        assert str(error.value) == message
        assert error.value.__cause__ is None
        assert repr(vell) == before


def test_set_rebinds_a_function_and_the_program_sees_it():
    vell = prepared()
    vell.set("f", 41)
    vell.run([Statement.let("y", Expr.binary_op(Expr.ident("f"), "+", Expr.literal(1)))])
    assert vell.get("y") == 42
    with pytest.raises(BaseException, match="to be Value::Function"):
        vell.run([Statement.let("z", Expr.call("f", Expr.literal(1)))])


def test_value_is_converted_once_and_not_kept():
    # The binding is a copy: changing the list afterwards changes nothing,
    # and the list is not held.
    items = [1, [2]]
    count = sys.getrefcount(items)
    vell = Vell()
    vell.set("x", items)
    items[1].append(3)
    assert vell.get("x") == [1, [2]]
    assert sys.getrefcount(items) == count


class SetsWhileConverted:
    """A value whose conversion binds the same name through set first."""

    def __init__(self, vell):
        self.vell = vell

    def __index__(self):
        self.vell.set("x", "inner")
        self.vell.set("seen", True)
        return 9


def test_set_from_inside_the_conversion_and_from_a_called_function():
    def via(action):
        vell = Vell()
        action(vell)
        return entries(vell)

    assert via(lambda v: v.set("x", SetsWhileConverted(v))) == via(
        lambda v: v.run([Statement.let("x", Expr.literal(SetsWhileConverted(v)))])
    )

    vell = Vell()

    def store(value):
        vell.set("stored", [value, value])
        return value + 1

    vell.run(
        [
            Statement.fn("store", store),
            Statement.let("r", Expr.call("store", Expr.literal(1))),
        ]
    )
    assert (vell.get("stored"), vell.get("r")) == ([1, 1], 2)


def test_threads_setting_one_store():
    vell = Vell()
    errors = []

    def work(n):
        try:
            for i in range(300):
                vell.set(n, [n, i])
                vell.set("shared", i)
                assert vell.get(n) == [n, i]
        except BaseException as error:  # pragma: no cover - reported below
            errors.append(error)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert [vell.get(n) for n in range(4)] == [[n, 299] for n in range(4)]
    assert vell.get("shared") == 299


def test_nesting_limit_of_values_is_that_of_literals(child_python):
    # A value as deep as a literal may be is bound; one level more is
    # refused in the same way, whichever limit (the language's or the
    # interpreter's own recursion limit on newer CPythons) ends it first.
    result = child_python("""
        import sys
        from tarvo import Expr, Statement, Vell
        sys.setrecursionlimit(40000)

        def nested(depth):
            value = None
            for _ in range(depth):
                value = [value]
            return value

        def ended(action):
            vell = Vell()
            try:
                action(vell)
            except BaseException as error:
                return type(error).__name__ + ": " + str(error)
            value, depth = vell.get("x"), 0
            while isinstance(value, list):
                (value,) = value
                depth += 1
            return "depth %d" % depth

        for depth in (9999, 10000, 10001, 10**5):
            value = nested(depth)
            by_let = ended(lambda v: v.run([Statement.let("x", Expr.literal(value))]))
            by_set = ended(lambda v: v.set("x", value))
            print(depth, by_set == by_let, by_set)
        """)
    assert result.returncode == 0, result.stderr[-2000:]
    lines = result.stdout.splitlines()
    assert [line.split(" ", 2)[1] for line in lines] == ["True"] * 4, lines
    # CPython 3.12 and later count C levels against a fixed limit of their
    # own, which sys.setrecursionlimit does not raise: there a value this deep
    # is refused with the RecursionError, by either way alike.
    assert lines[0] == "9999 True depth 9999" or (
        lines[0].startswith("9999 True RecursionError") and sys.version_info >= (3, 12)
    ), lines
    assert "Nesting exceeds the limit of 10000 levels" in lines[2] or "RecursionError" in lines[2]


@pytest.mark.skipif(
    sys.version_info >= (3, 12),
    reason="sequences are refused by a fixed limit on C levels there, which Python calls"
    " do not approach",
)
def test_recursion_limit_ends_plain_and_other_sequences_alike(child_python):
    # Near the interpreter's recursion limit, converting nested sequences is
    # refused with the RecursionError. Exact lists and tuples of plain values
    # take a direct path, a tuple subclass the general one; called alike,
    # both take the same levels and end alike at every depth. Each attempt
    # starts from a fresh descent, because some interpreters let a few levels
    # more through right after a refusal.
    result = child_python("""
        import sys
        from tarvo import Vell
        sys.setrecursionlimit(300)

        class Tuple(tuple):
            pass

        items = ([1, (2.5, ["s"])], [[[None]]])
        values = {"plain": items, "subclass": Tuple(items)}

        def attempt(value, depth):
            if depth:
                return attempt(value, depth - 1)
            vell = Vell()
            try:
                vell.set("x", value)
            except BaseException as error:
                return "%s: %s, caused by %r" % (type(error).__name__, error, error.__cause__)
            return repr(vell)

        for depth in range(240, 300):
            ends = {}
            for name, value in values.items():
                try:
                    ends[name] = attempt(value, depth)
                except RecursionError:
                    ends[name] = "no room to call"
            print(depth, ends["plain"] == ends["subclass"], ends["plain"])
        """)
    assert result.returncode == 0, result.stderr[-2000:]
    lines = result.stdout.splitlines()
    assert all(line.split(" ", 2)[1] == "True" for line in lines), lines
    ends = {line.split(" ", 2)[2] for line in lines}
    # Both a binding and a refusal by the recursion limit were seen.
    assert any(end.startswith("Machine") for end in ends), ends
    assert any(end.startswith("RecursionError: maximum recursion depth exceeded while converting")
               for end in ends), ends


# Rebinding a name to a number may write the number over the one its binding
# holds, but only when nothing else holds that one. Each case takes a hold on
# the number "x" is bound to (set twice first, so that the binding holds its
# own number and its name is kept); "x" is then set to other numbers, and the
# hold must still read 2.
def hold_in_binding(vell):
    vell.run([Statement.let("y", Expr.ident("x"))])
    return lambda: vell.get("y")


def hold_in_vector(vell):
    vell.run([Statement.let("v", Expr.vector([Expr.ident("x")]))])
    return lambda: vell.get("v")[0]


def hold_in_kept_literal(vell):
    # A let of a literal binds the literal's own value, which the Expr keeps.
    literal = Expr.literal(2)
    vell.run([Statement.let("x", literal)])

    def read():
        vell.run([Statement.let("z", literal)])
        return vell.get("z")

    return read


HOLDS = [
    ("another binding", hold_in_binding),
    ("a vector's element", hold_in_vector),
    ("the literal of a kept Expr", hold_in_kept_literal),
]


@pytest.mark.parametrize("take", [t for _, t in HOLDS], ids=[n for n, _ in HOLDS])
def test_a_number_held_elsewhere_is_never_written_over(take):
    vell = Vell()
    vell.set("x", 1)
    vell.set("x", 2)
    held = take(vell)
    assert held() == 2
    for value in (3, 4.5, -(2**63), 6):
        vell.set("x", value)
        assert held() == 2
        assert vell.get("x") == value
    assert type(vell.get("x")) is int


def test_a_number_held_by_the_evaluation_is_never_written_over():
    # The vector's first element is x's value, held while the call sets x.
    vell = Vell()
    vell.set("x", 1)
    vell.set("x", 2)

    def rebind(n):
        vell.set("x", 100)
        vell.set("x", 101)
        return n

    vell.run(
        [
            Statement.fn("g", rebind),
            Statement.let("r", Expr.vector([Expr.ident("x"), Expr.call("g", Expr.literal(0))])),
        ]
    )
    assert vell.get("r") == [2, 0]
    assert vell.get("x") == 101


# Bindings of every kind replaced by numbers and back, by set and by lets of
# the literals: after every step both stores read the same.
REBINDINGS = [
    ("int, int", [1, 2, 3]),
    ("int, float, int", [1, 2.5, -3]),
    ("int range ends", [2**63 - 1, -(2**63), 2**63, 0]),
    ("None", [None, 4, None, 5.5]),
    ("bool", [True, 4, False, 0.0, True]),
    ("str", ["s", 4, "a string longer than any inline buffer", 5]),
    ("list", [[1], 4, [2.0, [3]], 5.5, []]),
    ("inf, -0.0 and nan", [float("inf"), -0.0, float("nan"), 1]),
]
REBOUND_NAMES = [("kept str", "x"), ("kept int", 0), ("str subclass", Text("x"))]


@pytest.mark.parametrize("ident", [i for _, i in REBOUND_NAMES], ids=[n for n, _ in REBOUND_NAMES])
@pytest.mark.parametrize("values", [v for _, v in REBINDINGS], ids=[n for n, _ in REBINDINGS])
def test_rebinding_numbers_and_other_kinds_as_lets_do(ident, values):
    by_set, by_let = prepared(), prepared()
    for value in values:
        by_set.set(ident, value)
        by_let.run([Statement.let(ident, Expr.literal(value))])
        assert entries(by_set) == entries(by_let)
        got = by_set.get(ident)
        assert type(got) is type(by_let.get(ident))
        assert repr(got) == repr(by_let.get(ident))
