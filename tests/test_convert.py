"""Conversion of Python objects to language values and identifiers, and back."""

import decimal
import sys

import pytest

from tarvo import Expr, Statement, Vell

lit = Expr.literal

VALUE_HEADER = "failed to extract enum PyValue ('Null | Boolean | String | I64 | F64 | Vector')"
IDENT_HEADER = "failed to extract enum PyIdentifier ('U | S')"


def value_lines(type_name, i64_cause, f64_cause, vector_cause, string_cause=None):
    """The six variant lines of an aggregated PyValue error for an object of
    `type_name`; the causes are those the interpreter or the list rule give."""
    mismatch = "TypeError: '%s' object cannot be converted to '%%s'" % type_name
    string_cause = string_cause or mismatch % "PyString"
    return [
        "- variant Null (Null): TypeError: failed to extract field PyValue::Null.0, caused by "
        + mismatch % "NoneType",
        "- variant Boolean (Boolean): TypeError: failed to extract field PyValue::Boolean.0, "
        "caused by " + mismatch % "PyBool",
        "- variant String (String): TypeError: failed to extract field PyValue::String.0, "
        "caused by " + string_cause,
        "- variant I64 (I64): TypeError: failed to extract field PyValue::I64.0, caused by "
        + i64_cause,
        "- variant F64 (F64): TypeError: failed to extract field PyValue::F64.0, caused by "
        + f64_cause,
        "- variant Vector (Vector): TypeError: failed to extract field PyValue::Vector.0, "
        "caused by " + vector_cause,
    ]


DICT_MESSAGE = "\n".join(
    [VALUE_HEADER]
    + value_lines(
        "dict",
        "TypeError: 'dict' object cannot be interpreted as an integer",
        "TypeError: must be real number, not dict",
        "TypeError: 'dict' object cannot be converted to 'Sequence'",
    )
)


class Indexable:
    def __index__(self):
        return 41


class Floatable:
    def __float__(self):
        return 2.5


class MyInt(int):
    pass


class MyFloat(float):
    pass


class MyStr(str):
    pass


@pytest.mark.parametrize(
    "value, text",
    [
        (None, "Null"),
        (True, "Boolean(true)"),
        (False, "Boolean(false)"),
        (1, "Number(Int(1))"),
        (1.0, "Number(Float(1.0))"),
        ("1", 'String("1")'),
        ("", 'String("")'),
        (2**63 - 1, "Number(Int(9223372036854775807))"),
        (-(2**63), "Number(Int(-9223372036854775808))"),
        # Past the integer range an int becomes the nearest double.
        (2**63, "Number(Float(9.223372036854776e18))"),
        (-(2**63) - 1, "Number(Float(-9.223372036854776e18))"),
        (MyInt(5), "Number(Int(5))"),
        (Indexable(), "Number(Int(41))"),
        (MyFloat(0.5), "Number(Float(0.5))"),
        (Floatable(), "Number(Float(2.5))"),
        (decimal.Decimal("0.25"), "Number(Float(0.25))"),
        (MyStr("s"), 'String("s")'),
        ([], "Vector([])"),
        ((1, [2.5, None]), "Vector([Number(Int(1)), Vector([Number(Float(2.5)), Null])])"),
        (b"ab", "Vector([Number(Int(97)), Number(Int(98))])"),
        (bytearray(b"\x00"), "Vector([Number(Int(0))])"),
        (range(3), "Vector([Number(Int(0)), Number(Int(1)), Number(Int(2))])"),
        ([True, 1], "Vector([Boolean(true), Number(Int(1))])"),
    ],
)
def test_python_objects_become_values(text_form, value, text):
    assert text_form(value) == text


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        (True, True),
        (7, 7),
        (-0.0, -0.0),
        (float("inf"), float("inf")),
        (float("-inf"), float("-inf")),
        (float("nan"), float("nan")),
        ("h\u00e9llo \u2713 \U0001d11e", "h\u00e9llo \u2713 \U0001d11e"),
        ("a\0b", "a\0b"),
        ((1, [2.5, None]), [1, [2.5, None]]),
        (range(2), [0, 1]),
        (b"ab", [97, 98]),
        (MyInt(3), 3),
        (MyStr("s"), "s"),
        ([[], [[]]], [[], [[]]]),
    ],
)
def test_values_read_back_as_plain_python_objects(evaluate, assert_same, value, expected):
    assert_same(evaluate(lit(value)), expected)


@pytest.mark.parametrize(
    "value, expected",
    [(None, None), (False, False), (-3, -3), (2.5, 2.5), ("x", "x"), ((1, ("a",)), [1, ["a"]])],
)
def test_values_reach_python_functions_converted(run_program, assert_same, value, expected):
    received = []

    def spy(argument):
        received.append(argument)
        return argument

    (result,) = run_program(
        [Statement.fn("spy", spy), Statement.let("r", Expr.call("spy", lit(value)))], "r"
    )
    assert len(received) == 1
    assert_same(received[0], expected)
    assert_same(result, expected)


def test_every_read_builds_new_objects():
    vell = Vell()
    vell.run([Statement.let("v", lit([1, [2]]))])
    first, second = vell.get("v"), vell.get("v")
    assert first == second and first is not second and first[1] is not second[1]
    first[1].append(3)
    assert vell.get("v") == [1, [2]]


def test_numpy_boolean_scalars_are_booleans(text_form):
    numpy = pytest.importorskip("numpy")
    assert text_form(numpy.bool_(True)) == "Boolean(true)"
    assert text_form([numpy.bool_(False)]) == "Vector([Boolean(false)])"
    # Other numpy scalars go by their number protocols.
    assert text_form(numpy.int64(-4)) == "Number(Int(-4))"
    assert text_form(numpy.float64(0.5)) == "Number(Float(0.5))"


@pytest.mark.parametrize("type_name", ["Index", "bool_"])
def test_a_type_is_asked_for_its_names_with_the_same_strings_each_time(type_name):
    # A name string made for each lookup stays in the type's attribute cache
    # until the next lookup replaces it. Without the interpreter lock, each
    # conversion then dropped a string that another thread had made, and a
    # daemon thread ended at exit could leave the lock of those drops taken.
    asked = []

    class Recording(type):
        def __getattribute__(cls, name):
            asked.append(name)
            return super().__getattribute__(name)

    # Named bool_, the type is asked for __module__ too (numpy's are "numpy").
    Index = Recording(type_name, (), {"__index__": lambda self: 7})
    vell = Vell()
    for _ in range(3):
        vell.set("x", Index())
    assert vell.get("x") == 7
    first = {}
    for name in asked:
        assert name is first.setdefault(name, name), name
    expected = {"__name__", "__module__"} if type_name == "bool_" else {"__name__"}
    assert expected <= set(first)


def test_dict_error_message():
    with pytest.raises(TypeError) as info:
        lit({})
    assert str(info.value) == "argument 'value': " + DICT_MESSAGE
    assert info.value.__cause__ is None


def test_huge_int_error_message():
    with pytest.raises(TypeError) as info:
        lit(2**1024)
    assert str(info.value) == "argument 'value': " + "\n".join(
        [VALUE_HEADER]
        + value_lines(
            "int",
            "OverflowError: Python int too large to convert to C long",
            "OverflowError: int too large to convert to float",
            "TypeError: 'int' object cannot be converted to 'Sequence'",
        )
    )


def test_lone_surrogate_error_message():
    with pytest.raises(TypeError) as info:
        lit("\ud800")
    assert str(info.value) == "argument 'value': " + "\n".join(
        [VALUE_HEADER]
        + value_lines(
            "str",
            "TypeError: 'str' object cannot be interpreted as an integer",
            "TypeError: must be real number, not str",
            "TypeError: Can't extract `str` to `Vec`",
            string_cause="UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800' "
            "in position 0: surrogates not allowed",
        )
    )


def test_failing_element_nests_its_own_message():
    with pytest.raises(TypeError) as info:
        lit([1, {}])
    message = str(info.value)
    assert message.startswith("argument 'value': " + VALUE_HEADER + "\n")
    vector_line = (
        "- variant Vector (Vector): TypeError: failed to extract field PyValue::Vector.0, "
        "caused by TypeError: " + DICT_MESSAGE
    )
    assert message.endswith("\n" + vector_line)
    assert message.count(VALUE_HEADER) == 2


def _generator():
    yield 1


@pytest.mark.parametrize(
    "value",
    [{1}, object(), _generator(), lambda x: x, iter([1]), {"a": 1}.keys(), Expr.literal(1)],
    ids=["set", "object", "generator", "function", "iterator", "dict-keys", "Expr"],
)
def test_unconvertible_objects(value):
    with pytest.raises(TypeError) as info:
        lit(value)
    lines = str(info.value).split("\n")
    assert lines[0] == "argument 'value': " + VALUE_HEADER
    assert [line.split(":")[0] for line in lines[1:]] == [
        "- variant Null (Null)",
        "- variant Boolean (Boolean)",
        "- variant String (String)",
        "- variant I64 (I64)",
        "- variant F64 (F64)",
        "- variant Vector (Vector)",
    ]


@pytest.mark.parametrize(
    "ident, name",
    [
        (0, "U(0)"),
        (True, "U(1)"),
        (False, "U(0)"),
        (2**64 - 1, "U(18446744073709551615)"),
        (Indexable(), "U(41)"),
        ("x", 'S("x")'),
        (MyStr("y"), 'S("y")'),
        ("", 'S("")'),
    ],
)
def test_identifiers(ident, name):
    vell = Vell()
    vell.run([Statement.let(ident, lit(1))])
    assert repr(vell) == "Machine { vars: {%s: Number(Int(1))} }" % name
    assert vell.get(ident) == 1


def ident_message(u_cause, s_cause):
    return "\n".join(
        [
            IDENT_HEADER,
            "- variant U (U): TypeError: failed to extract field PyIdentifier::U.0, caused by "
            + u_cause,
            "- variant S (S): TypeError: failed to extract field PyIdentifier::S.0, caused by "
            + s_cause,
        ]
    )


@pytest.mark.parametrize(
    "ident, message",
    [
        (
            -1,
            ident_message(
                "OverflowError: can't convert negative int to unsigned",
                "TypeError: 'int' object cannot be converted to 'PyString'",
            ),
        ),
        (
            2**64,
            ident_message(
                "OverflowError: int too big to convert",
                "TypeError: 'int' object cannot be converted to 'PyString'",
            ),
        ),
        (
            1.5,
            ident_message(
                "TypeError: 'float' object cannot be interpreted as an integer",
                "TypeError: 'float' object cannot be converted to 'PyString'",
            ),
        ),
        (
            None,
            ident_message(
                "TypeError: 'NoneType' object cannot be interpreted as an integer",
                "TypeError: 'NoneType' object cannot be converted to 'PyString'",
            ),
        ),
        (
            "\udfff",
            ident_message(
                "TypeError: 'str' object cannot be interpreted as an integer",
                "UnicodeEncodeError: 'utf-8' codec can't encode character '\\udfff' "
                "in position 0: surrogates not allowed",
            ),
        ),
    ],
)
def test_identifier_errors(ident, message):
    vell = Vell()
    for call, parameter in [
        (lambda: vell.get(ident), "ident"),
        (lambda: Expr.ident(ident), "id"),
        (lambda: Statement.let(ident, lit(1)), "ident"),
    ]:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == "argument '%s': %s" % (parameter, message)


def test_function_value_cannot_be_read():
    vell = Vell()
    vell.run([Statement.fn("f", lambda x: x)])
    with pytest.raises(TypeError) as info:
        vell.get("f")
    assert str(info.value) == "Value::Function cannot be converted to a Python object"


def test_function_inside_a_vector_faults(raises_fault):
    vell = Vell()
    vell.run(
        [
            Statement.fn("f", lambda x: x),
            Statement.let("v", Expr.vector([lit(1), Expr.vector([Expr.ident("f")])])),
        ]
    )
    with raises_fault() as info:
        vell.get("v")
    (message,) = info.value.args
    prefix = "Expected a result that is not an error, got: "
    assert message.startswith(prefix)
    described = message[len(prefix) :]
    type_at = described.index("<class 'TypeError'>")
    repr_at = described.index("TypeError('Value::Function cannot be converted to a Python object')")
    assert type_at < repr_at


def _deep(levels, leaf=0):
    value = leaf
    for _ in range(levels):
        value = [value]
    return value


def _depth(value):
    levels = 0
    while isinstance(value, list):
        assert len(value) == 1
        value = value[0]
        levels += 1
    return levels, value


@pytest.fixture
def recursion_limit():
    """Lets a test raise the recursion limit; restores it afterwards."""
    old = sys.getrecursionlimit()
    yield sys.setrecursionlimit
    sys.setrecursionlimit(old)


# Before 3.12 every C-level recursion guard counts against sys.getrecursionlimit();
# from 3.12 on the interpreter guards C recursion with a fixed limit of its own,
# which is reached before the language's nesting limit.
SHARED_RECURSION_LIMIT = sys.version_info < (3, 12)


@pytest.mark.skipif(not SHARED_RECURSION_LIMIT, reason="C recursion has its own fixed limit")
def test_nesting_past_the_recursion_limit_raises_recursion_error():
    with pytest.raises(RecursionError):
        lit(_deep(sys.getrecursionlimit() + 10))
    assert Vell().run([Statement.let("v", lit(_deep(sys.getrecursionlimit() // 2)))]) is None


@pytest.mark.skipif(not SHARED_RECURSION_LIMIT, reason="C recursion has its own fixed limit")
def test_nesting_past_ten_thousand_levels_is_refused(recursion_limit, raises_fault):
    recursion_limit(50000)
    vell = Vell()
    vell.run([Statement.let("v", lit(_deep(10000)))])
    assert _depth(vell.get("v")) == (10000, 0)
    with raises_fault("Nesting exceeds the limit of 10000 levels"):
        lit(_deep(10001))
    with raises_fault("Nesting exceeds the limit of 10000 levels"):
        lit([[0], _deep(10001)])


def test_very_deep_input_raises_recursion_error_without_crashing(raises_fault):
    deep = _deep(200000)
    with pytest.raises(RecursionError):
        lit(deep)
    vell = Vell()
    vell.run([Statement.fn("give", lambda _: deep)])
    # The recursion error of the result conversion becomes the fault of the call.
    with raises_fault() as info:
        vell.run([Statement.let("r", Expr.call("give", lit(None)))])
    (message,) = info.value.args
    assert message.startswith(
        "Failed to run the Python function while holding the interpreter lock: "
    )
    assert "<class 'RecursionError'>" in message
    vell.run([Statement.let("r", lit(1))])
    assert vell.get("r") == 1


def test_values_built_by_the_language_nest_up_to_the_limit(raises_fault):
    vell = Vell()
    wrap = [Statement.let("v", Expr.vector([Expr.ident("v")]))]
    vell.run([Statement.let("v", lit(0))])
    for _ in range(10000):
        vell.run(wrap)
    with raises_fault("Nesting exceeds the limit of 10000 levels"):
        vell.run(wrap)
    # The faulting Let left the old binding, which still converts in full.
    assert _depth(vell.get("v")) == (10000, 0)


class RaisingIndex:
    """Its __index__ raises the given exception, with whatever causes it has."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


def chained(count):
    """`count` ValueErrors 0, 1, ..., each the __cause__ of the one before; the
    list of them, the first first."""
    errors = [ValueError(i) for i in range(count)]
    for error, cause in zip(errors, errors[1:]):
        error.__cause__ = cause
    return errors


def looped(count, back_to):
    errors = chained(count)
    errors[-1].__cause__ = errors[back_to]
    return errors


def ident_refusal(errors):
    with pytest.raises(TypeError) as info:
        Expr.ident(RaisingIndex(errors[0]))
    return str(info.value)


NOT_A_STRING = "TypeError: 'RaisingIndex' object cannot be converted to 'PyString'"


@pytest.mark.parametrize(
    "errors, causes",
    [
        pytest.param(chained(1), "ValueError: 0", id="no cause"),
        pytest.param(
            chained(3),
            "ValueError: 0, caused by ValueError: 1, caused by ValueError: 2",
            id="chain",
        ),
        pytest.param(looped(1, 0), "ValueError: 0", id="its own cause"),
        pytest.param(
            looped(4, 1),
            "ValueError: 0, caused by ValueError: 1, caused by ValueError: 2, "
            "caused by ValueError: 3",
            id="loop back into the chain",
        ),
    ],
)
def test_cause_chain_is_written_once_each(errors, causes):
    assert ident_refusal(errors) == "argument 'id': " + ident_message(causes, NOT_A_STRING)


def test_long_cause_chain_is_written_whole():
    # Each link is written once and checked against those written before in
    # constant time: a million links take about a second, where a search
    # through the links written so far takes minutes. The links carry no
    # arguments, to keep the chain small; the last one is told by its own.
    count = 1_000_000
    errors = [ValueError() for _ in range(count - 1)] + [ValueError("last")]
    for error, cause in zip(errors, errors[1:]):
        error.__cause__ = cause
    message = ident_refusal(errors)
    del errors
    # The field's own ", caused by " comes before the first link.
    assert message.count(", caused by ValueError: ") == count
    assert message.count("ValueError: , caused by ") == count - 1
    assert ", caused by ValueError: last\n- variant S (S): " in message
