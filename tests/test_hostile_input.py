"""Hostile arguments for every builder and method of tarvo.

Each case is one call with an argument chosen to break a careless binding:
numbers at the edges of the native ranges, text that UTF-8 cannot hold,
subclasses that override the protocol methods, sequences that lie about their
length or change while they are read, objects whose protocol methods raise or
return the wrong type, and deep or self-referencing nesting. The same values
go in as literals, as elements of literal lists and as what a Python function
called by a program returns.

Every call must end in the documented result or exception, with its exact
message: never a crash, a SystemError, an exception left pending, an error
reported as unraisable, or a reference to the argument left behind.
"""

import array
import contextlib
import functools
import gc
import math
import os
import sys
import sysconfig
import warnings

import pytest

from tarvo import Expr, Statement, Vell

lit = Expr.literal

VALUE_HEADER = "failed to extract enum PyValue ('Null | Boolean | String | I64 | F64 | Vector')"
IDENT_HEADER = "failed to extract enum PyIdentifier ('U | S')"
STR_IS_NOT_A_LIST = "Can't extract `str` to `Vec`"
RESULT_FAILED = "Failed to run the Python function while holding the interpreter lock: "
CALL_FAILED = "Failed while executing Python function with Vell: "
UNREADABLE_FAULT = "A fault was taken over from Python code, but its message could not be read"
GENERIC_FAULT = "A fault occurred in the language core"
NOT_AN_OPERATOR = "Expected one of: +, -, *, /"
NOT_A_LIST = "TypeError: " + STR_IS_NOT_A_LIST


def _fault_type():
    try:
        Vell().get("unbound")
    except BaseException as error:
        return type(error)
    raise AssertionError("reading an unbound identifier did not fault")


FaultException = _fault_type()


# ---- Expected outcomes ----


class Gives:
    """The call returns this value (compared strictly: 1 is not 1.0 nor True)."""

    def __init__(self, value):
        self.value = value

    def __repr__(self):
        return "Gives(%r)" % (self.value,)


class Raises:
    """The call raises exactly `kind` with exactly `message`, or with a message
    that starts with `prefix` and contains every text of `contains`; its
    __cause__ is an instance of `cause`, or None."""

    def __init__(self, kind, message=None, prefix=None, contains=(), cause=type(None)):
        self.kind = kind
        self.message = message
        self.prefix = prefix
        self.contains = contains
        self.cause = cause

    def __repr__(self):
        return "Raises(%s, %r)" % (self.kind.__name__, self.message or self.prefix)


def Faults(message=None, prefix=None, contains=()):
    return Raises(FaultException, message, prefix, contains)


# ---- The frame around every case ----


def _reference_counts(args):
    # None and the booleans are shared by everything; their counts move with
    # unrelated work.
    return [None if arg is None or isinstance(arg, bool) else sys.getrefcount(arg) for arg in args]


@contextlib.contextmanager
def _collector_callbacks_set_aside():
    # The collector calls every callback in gc.callbacks, whoever put it there
    # (test frameworks keep a timing callback), at whatever point it runs: also
    # inside a case that drives the stack to the interpreter's recursion limit.
    # There a call into Python fails with RecursionError before the callback's
    # body runs, and the interpreter reports it as unraisable, with a traceback
    # of the frames running at that moment, which hold the case's arguments.
    # The module puts no callback there, so none of them belongs to a case.
    callbacks = gc.callbacks[:]
    del gc.callbacks[:]
    try:
        yield
    finally:
        gc.callbacks[:] = callbacks


def check_case(probe, args, expected, reported, assert_same):
    """Runs one case: `probe(*args)` must end as `expected` says, leave nothing
    pending, add nothing to `reported` (where the unraisable hook puts what it
    is given), and hold no reference to its arguments once its result is
    dropped."""
    with _collector_callbacks_set_aside():
        _check_case(probe, args, expected, reported, assert_same)


def _check_case(probe, args, expected, reported, assert_same):
    counts = _reference_counts(args)
    try:
        result = probe(*args)
    except BaseException as error:  # FaultException is a BaseException
        outcome = (type(error), str(error), error.__cause__)
        del error
    else:
        outcome = None
    if isinstance(expected, Gives):
        assert outcome is None, outcome
        assert_same(result, expected.value)
    else:
        assert outcome is not None, "returned %r" % (result,)
        kind, message, cause = outcome
        assert kind is not SystemError, message
        assert kind is expected.kind, outcome
        if expected.message is not None:
            assert message == expected.message
        if expected.prefix is not None:
            assert message.startswith(expected.prefix), message
        for text in expected.contains:
            assert text in message, (text, message)
        # Conversion errors carry no cause unless the error they replace had one.
        assert type(cause) is expected.cause, cause
        del cause
    result = outcome = None
    # Nothing may be left pending: a C call that returns with an exception
    # set makes the next call fail with a SystemError.
    vell = Vell()
    vell.run([Statement.let("ok", lit(1))])
    assert vell.get("ok") == 1
    # First: what is reported carries a traceback, whose frames may hold the
    # arguments.
    assert reported == []
    if _reference_counts(args) != counts:
        gc.collect()  # only cycles may still hold one
        assert _reference_counts(args) == counts, "a reference to an argument leaked"


@pytest.fixture
def hostile_call(assert_same):
    """check_case for the test's cases, with unraisable errors collected."""
    reported = []
    previous_hook = sys.unraisablehook
    sys.unraisablehook = reported.append
    yield functools.partial(check_case, reported=reported, assert_same=assert_same)
    sys.unraisablehook = previous_hook


# ---- Hostile classes ----


class HostileStr(str):
    """A str whose every overridable method raises: only its text may be read."""

    def __eq__(self, other):
        raise RuntimeError("__eq__ of HostileStr")

    def __hash__(self):
        raise RuntimeError("__hash__ of HostileStr")

    def __str__(self):
        raise RuntimeError("__str__ of HostileStr")

    def __repr__(self):
        raise RuntimeError("__repr__ of HostileStr")

    def __len__(self):
        raise RuntimeError("__len__ of HostileStr")

    def __iter__(self):
        raise RuntimeError("__iter__ of HostileStr")


class HostileKeyword(str):
    """A keyword name with a working hash whose str() raises."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        raise RuntimeError("__eq__ of HostileKeyword")

    def __str__(self):
        raise RuntimeError("__str__ of HostileKeyword")


class KeywordStrNotText(str):
    """A keyword name whose str() gives no text."""

    def __str__(self):
        return 5


class LyingStr(str):
    """A str that claims to be another text."""

    def __str__(self):
        return "+"


class HostileInt(int):
    def __index__(self):
        raise RuntimeError("__index__ of HostileInt")

    def __int__(self):
        raise RuntimeError("__int__ of HostileInt")

    def __float__(self):
        raise RuntimeError("__float__ of HostileInt")

    def __eq__(self, other):
        raise RuntimeError("__eq__ of HostileInt")

    __hash__ = int.__hash__


class PlainInt(int):
    pass


class HostileFloat(float):
    def __float__(self):
        raise RuntimeError("__float__ of HostileFloat")

    def __index__(self):
        raise RuntimeError("__index__ of HostileFloat")

    def __eq__(self, other):
        raise RuntimeError("__eq__ of HostileFloat")

    __hash__ = float.__hash__


class Index:
    def __init__(self, result):
        self.result = result

    def __index__(self):
        return self.result


class IndexRaises:
    def __index__(self):
        raise ValueError("index refused")


class StrNotText(Exception):
    def __str__(self):
        return 5


class IndexRaisesStrNotText:
    def __index__(self):
        raise StrNotText()


class IntOnly:
    def __int__(self):
        return 3


class FloatRaises:
    def __float__(self):
        raise ValueError("float refused")


class FloatWrongType:
    def __float__(self):
        return 3


class BoolRaises:
    def __bool__(self):
        raise ValueError("bool refused")


class ReprRaises:
    def __repr__(self):
        raise ValueError("repr refused")

    def __str__(self):
        raise ValueError("str refused")


class EqRaises:
    def __eq__(self, other):
        raise ValueError("eq refused")

    def __hash__(self):
        raise ValueError("hash refused")


class LenOnly:
    def __len__(self):
        return 2


class NamelessMeta(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise RuntimeError("no qualified name")
        return type.__getattribute__(cls, name)


class Nameless(metaclass=NamelessMeta):
    def __call__(self, _):
        return 1


class WrongNameMeta(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            return 42
        return type.__getattribute__(cls, name)


class WrongName(metaclass=WrongNameMeta):
    pass


def fake_numpy_bool(**methods):
    """An object of a type that names itself numpy.bool_."""
    return type("bool_", (), dict(methods, __module__="numpy"))()


class ClaimsToBeExpr:
    @property
    def __class__(self):
        return Expr


class Seq:
    """A sequence by __getitem__ alone, over a backing list."""

    def __init__(self, items):
        self.items = list(items)

    def __getitem__(self, index):
        return self.items[index]


class SeqLenRaises(Seq):
    def __len__(self):
        raise ValueError("len refused")


class SeqLenWrongType(Seq):
    def __len__(self):
        return "3"


class SeqLenHuge(Seq):
    def __len__(self):
        return 2**62


class SeqLenNegative(Seq):
    def __len__(self):
        return -1


class SeqLenTooBig(Seq):
    def __len__(self):
        return 2**64


class SeqIterRaises(Seq):
    def __iter__(self):
        raise ValueError("iteration refused")


class SeqLenFaults(Seq):
    def __len__(self):
        return Vell().get("missing")


class SeqIterFaults(Seq):
    def __iter__(self):
        return Vell().get("missing")


class SeqIterTypeErrorStrRaises(Seq):
    def __iter__(self):
        raise TypeError(StrRaises())


class SeqIterTypeError(Seq):
    def __iter__(self):
        raise TypeError("iteration refused") from KeyError("the cause")


class TypeErrorSubclass(TypeError):
    pass


class SeqIterTypeErrorSubclass(Seq):
    def __iter__(self):
        raise TypeErrorSubclass("iteration refused")


class SeqIterWrongType(Seq):
    def __iter__(self):
        return 5


class SeqGetitemRaises(Seq):
    def __getitem__(self, index):
        if index == 1:
            raise ValueError("item refused")
        return Seq.__getitem__(self, index)


class SeqClearsWhileRead(Seq):
    def __getitem__(self, index):
        item = Seq.__getitem__(self, index)
        if index == 1:
            self.items.clear()
        return item


class SeqGrowsWhileRead(Seq):
    def __getitem__(self, index):
        item = Seq.__getitem__(self, index)
        if len(self.items) < 5:
            self.items.append(self.items[len(self.items) % 3])
        return item


class SeqOfItself:
    def __getitem__(self, index):
        if index > 0:
            raise IndexError(index)
        return self


class SeqOfItselfCollecting:
    """SeqOfItself whose every read runs a collection of the youngest
    generation, so the collector also runs at the deepest level a conversion
    reaches."""

    def __getitem__(self, index):
        if index > 0:
            raise IndexError(index)
        gc.collect(0)
        return self


class ListAppendsWhileIterated(list):
    def __iter__(self):
        for item in list.__iter__(self):
            if len(self) < 6:
                self.append(self[len(self) % 3])
            yield item


class ListClearsWhileIterated(list):
    def __iter__(self):
        iterator = list.__iter__(self)
        first = next(iterator)
        self.clear()
        yield first
        yield from iterator


class ListLenRaises(list):
    def __len__(self):
        raise ValueError("len refused")


class ListGetitemRaises(list):
    def __getitem__(self, index):
        raise ValueError("getitem refused")


class TupleIterRaises(tuple):
    def __iter__(self):
        raise ValueError("iteration refused")


class ChangesOwner:
    """An element whose __index__ changes the list that holds it."""

    def __init__(self, change):
        self.change = change

    def __index__(self):
        self.change(_owner[0], self)
        return 7


# The list an owned element changes. Kept here rather than in the element, so
# that the list's reference count does not move when the element is freed.
_owner = [None]


def owned_by_list(change, *rest):
    # The element lives only in the list: a change that drops it frees it
    # while it is converted unless the reader holds its own reference.
    owner = [ChangesOwner(change)]
    owner.extend(rest)
    _owner[0] = owner
    return owner


class FaultsWhenRead:
    """An __index__ that lets a fault escape from a nested call."""

    def __index__(self):
        return Vell().get("missing")


def self_referencing_list():
    items = [1]
    items.append(items)
    return items


def nested_list(depth):
    value = 1
    for _ in range(depth):
        value = [value]
    return value


def released_memoryview():
    view = memoryview(b"ab")
    view.release()
    return view


def empty_generator():
    return (x for x in ())


# ---- Python objects as values ----


def refusal(type_name, qualname=None, boolean=None, string=None, i64=None, f64=None, vector=None):
    """The aggregated PyValue error for an object of `type_name` (the type's
    __name__, which the interpreter's messages use; `qualname` is the one the
    module's own mismatch messages use), with the given variant causes."""
    mismatch = "TypeError: '%s' object cannot be converted to '%%s'" % (qualname or type_name)
    causes = [
        ("Null", mismatch % "NoneType"),
        ("Boolean", boolean or mismatch % "PyBool"),
        ("String", string or mismatch % "PyString"),
        ("I64", i64 or "TypeError: '%s' object cannot be interpreted as an integer" % type_name),
        ("F64", f64 or "TypeError: must be real number, not %s" % type_name),
        ("Vector", vector or mismatch % "Sequence"),
    ]
    lines = [VALUE_HEADER]
    for name, cause in causes:
        lines.append(
            "- variant %s (%s): TypeError: failed to extract field PyValue::%s.0, caused by %s"
            % (name, name, name, cause)
        )
    return "\n".join(lines)


def surrogate_error(char, position):
    return (
        "UnicodeEncodeError: 'utf-8' codec can't encode character '\\u%04x' in position %d: "
        "surrogates not allowed" % (ord(char), position)
    )


class Refused:
    """No PyValue variant accepts the object: the aggregated TypeError."""

    def __init__(self, message):
        self.message = message


class Escapes:
    """The conversion ends with an error that is not an aggregated TypeError."""

    def __init__(self, kind, message):
        self.kind = kind
        self.message = message


INT_OVERFLOW = dict(
    i64="OverflowError: Python int too large to convert to C long",
    f64="OverflowError: int too large to convert to float",
)

# (id, factory of the Python object, what it becomes)
VALUES = [
    ("None", lambda: None, Gives(None)),
    ("True", lambda: True, Gives(True)),
    ("False", lambda: False, Gives(False)),
    ("2**63-1", lambda: 2**63 - 1, Gives(2**63 - 1)),
    ("-2**63", lambda: -(2**63), Gives(-(2**63))),
    ("2**63", lambda: 2**63, Gives(float(2**63))),
    ("-2**63-1", lambda: -(2**63) - 1, Gives(float(-(2**63) - 1))),
    ("2**64", lambda: 2**64, Gives(float(2**64))),
    ("-2**64", lambda: -(2**64), Gives(float(-(2**64)))),
    ("2**1024", lambda: 2**1024, Refused(refusal("int", **INT_OVERFLOW))),
    ("-2**1024", lambda: -(2**1024), Refused(refusal("int", **INT_OVERFLOW))),
    ("nan", lambda: float("nan"), Gives(float("nan"))),
    ("inf", lambda: float("inf"), Gives(float("inf"))),
    ("-inf", lambda: float("-inf"), Gives(float("-inf"))),
    ("-0.0", lambda: -0.0, Gives(-0.0)),
    ("denormal", lambda: 5e-324, Gives(5e-324)),
    (
        "lone surrogate",
        lambda: "\ud800",
        Refused(refusal("str", string=surrogate_error("\ud800", 0), vector=NOT_A_LIST)),
    ),
    (
        "surrogate inside",
        lambda: "a\udfffb",
        Refused(refusal("str", string=surrogate_error("\udfff", 1), vector=NOT_A_LIST)),
    ),
    ("NUL", lambda: "a\x00b", Gives("a\x00b")),
    ("last code point", lambda: "\U0010ffff", Gives("\U0010ffff")),
    ("str subclass", lambda: HostileStr("text"), Gives("text")),
    (
        "str subclass, surrogate",
        lambda: HostileStr("\ud800"),
        Refused(
            refusal(
                "HostileStr",
                string=surrogate_error("\ud800", 0),
                vector=NOT_A_LIST,
            )
        ),
    ),
    ("int subclass", lambda: HostileInt(5), Gives(5)),
    (
        "int subclass past 2**63",
        lambda: HostileInt(2**63),
        Refused(
            refusal(
                "HostileInt",
                i64="OverflowError: Python int too large to convert to C long",
                f64="RuntimeError: __float__ of HostileInt",
            )
        ),
    ),
    ("plain int subclass past 2**63", lambda: PlainInt(2**63), Gives(float(2**63))),
    ("float subclass", lambda: HostileFloat(2.5), Gives(2.5)),
    ("float subclass nan", lambda: HostileFloat("nan"), Gives(float("nan"))),
    ("bytes", lambda: b"ab", Gives([97, 98])),
    ("empty bytes", lambda: b"", Gives([])),
    ("bytearray", lambda: bytearray(b"\xff"), Gives([255])),
    ("memoryview", lambda: memoryview(b"ab"), Gives([97, 98])),
    ("memoryview of doubles", lambda: memoryview(array.array("d", [1.5])), Gives([1.5])),
    (
        "array of unsigned 64-bit",
        lambda: array.array("Q", [2**64 - 1, 1]),
        Gives([float(2**64 - 1), 1]),
    ),
    (
        "released memoryview",
        released_memoryview,
        Refused(
            refusal(
                "memoryview",
                vector="ValueError: operation forbidden on released memoryview object",
            )
        ),
    ),
    (
        "2-D memoryview",
        lambda: memoryview(b"abcd").cast("B", (2, 2)),
        Refused(
            refusal(
                "memoryview",
                vector="NotImplementedError: multi-dimensional sub-views are not implemented",
            )
        ),
    ),
    ("tuple", lambda: (1, [2.5, None]), Gives([1, [2.5, None]])),
    ("empty list", lambda: [], Gives([])),
    ("dict", lambda: {1: 2}, Refused(refusal("dict"))),
    ("set", lambda: {1}, Refused(refusal("set"))),
    ("frozenset", lambda: frozenset(), Refused(refusal("frozenset"))),
    ("dict keys", lambda: {1: 2}.keys(), Refused(refusal("dict_keys"))),
    ("generator", empty_generator, Refused(refusal("generator"))),
    ("iterator", lambda: iter([1]), Refused(refusal("list_iterator"))),
    ("range", lambda: range(3), Gives([0, 1, 2])),
    ("range across 2**63", lambda: range(2**63 - 1, 2**63 + 1), Gives([2**63 - 1, float(2**63)])),
    ("__index__", lambda: Index(41), Gives(41)),
    ("__index__ past 2**64", lambda: Index(2**64), Gives(float(2**64))),
    (
        "__index__ raises",
        IndexRaises,
        Refused(
            refusal("IndexRaises", i64="ValueError: index refused", f64="ValueError: index refused")
        ),
    ),
    (
        "__index__ wrong type",
        lambda: Index("7"),
        Refused(
            refusal(
                "Index",
                i64="TypeError: __index__ returned non-int (type str)",
                f64="TypeError: __index__ returned non-int (type str)",
            )
        ),
    ),
    (
        "__index__ raises an error without text",
        IndexRaisesStrNotText,
        Refused(
            refusal(
                "IndexRaisesStrNotText",
                i64="StrNotText: <exception str() failed>",
                f64="StrNotText: <exception str() failed>",
            )
        ),
    ),
    ("__int__ only", IntOnly, Refused(refusal("IntOnly"))),
    (
        "__float__ raises",
        FloatRaises,
        Refused(refusal("FloatRaises", f64="ValueError: float refused")),
    ),
    (
        "__float__ wrong type",
        FloatWrongType,
        Refused(
            refusal(
                "FloatWrongType",
                f64="TypeError: FloatWrongType.__float__ returned non-float (type int)",
            )
        ),
    ),
    ("__bool__ raises", BoolRaises, Refused(refusal("BoolRaises"))),
    ("__repr__ raises", ReprRaises, Refused(refusal("ReprRaises"))),
    ("__eq__ raises", EqRaises, Refused(refusal("EqRaises"))),
    ("__len__ only", LenOnly, Refused(refusal("LenOnly"))),
    (
        "unreadable qualname",
        Nameless,
        Refused(refusal("Nameless", "<failed to extract type name>")),
    ),
    (
        "qualname not a str",
        WrongName,
        Refused(refusal("WrongName", "<failed to extract type name>")),
    ),
    ("fake numpy bool", lambda: fake_numpy_bool(__bool__=lambda self: True), Gives(True)),
    (
        "fake numpy bool, __bool__ raises",
        lambda: fake_numpy_bool(__bool__=BoolRaises.__bool__),
        Refused(refusal("bool_", boolean="ValueError: bool refused")),
    ),
    (
        "fake numpy bool, __bool__ wrong type",
        lambda: fake_numpy_bool(__bool__=lambda self: 2),
        Refused(refusal("bool_", boolean="TypeError: __bool__ should return bool, returned int")),
    ),
    (
        "fake numpy bool without __bool__",
        lambda: fake_numpy_bool(),
        Refused(
            refusal(
                "bool_",
                boolean="TypeError: object of type '<class 'numpy.bool_'>' does not define a "
                "'__bool__' conversion",
            )
        ),
    ),
    ("sequence", lambda: Seq([1, 2]), Gives([1, 2])),
    (
        "__len__ faults",
        lambda: SeqLenFaults([1]),
        Escapes(FaultException, 'Value cannot be found: S("missing")'),
    ),
    ("__len__ raises", lambda: SeqLenRaises([1, 2]), Gives([1, 2])),
    ("__len__ wrong type", lambda: SeqLenWrongType([1, 2]), Gives([1, 2])),
    ("__len__ huge", lambda: SeqLenHuge([1, 2]), Gives([1, 2])),
    ("__len__ negative", lambda: SeqLenNegative([1, 2]), Gives([1, 2])),
    ("__len__ past 2**63", lambda: SeqLenTooBig([1, 2]), Gives([1, 2])),
    (
        "__iter__ raises",
        lambda: SeqIterRaises([1]),
        Refused(refusal("SeqIterRaises", vector="ValueError: iteration refused")),
    ),
    (
        "__iter__ wrong type",
        lambda: SeqIterWrongType([1]),
        Refused(
            refusal(
                "SeqIterWrongType", vector="TypeError: iter() returned non-iterator of type 'int'"
            )
        ),
    ),
    (
        "__getitem__ raises",
        lambda: SeqGetitemRaises([1, 2]),
        Refused(refusal("SeqGetitemRaises", vector="ValueError: item refused")),
    ),
    ("cleared while read", lambda: SeqClearsWhileRead([1, 2, 3]), Gives([1, 2])),
    ("grows while read", lambda: SeqGrowsWhileRead([1, 2, 3]), Gives([1, 2, 3, 1, 2])),
    (
        "list appends while iterated",
        lambda: ListAppendsWhileIterated([1, 2, 3]),
        Gives([1, 2, 3, 1, 2, 3]),
    ),
    ("list cleared while iterated", lambda: ListClearsWhileIterated([1, 2, 3]), Gives([1])),
    ("list __len__ raises", lambda: ListLenRaises([1, 2]), Gives([1, 2])),
    ("list __getitem__ raises", lambda: ListGetitemRaises([1, 2]), Gives([1, 2])),
    (
        "tuple __iter__ raises",
        lambda: TupleIterRaises((1,)),
        Refused(refusal("TupleIterRaises", vector="ValueError: iteration refused")),
    ),
    (
        "element clears its list",
        lambda: owned_by_list(lambda owner, _: owner.clear(), 2, 3),
        Gives([7]),
    ),
    (
        "element removes itself",
        lambda: owned_by_list(lambda owner, item: owner.remove(item), 2, 3),
        Gives([7, 3]),
    ),
    (
        "element appends to its list",
        lambda: owned_by_list(lambda owner, _: owner.append(4), 2, 3),
        Gives([7, 2, 3, 4]),
    ),
    (
        "self-referencing list",
        self_referencing_list,
        Escapes(RecursionError, "maximum recursion depth exceeded"),
    ),
    (
        "self-referencing sequence",
        SeqOfItself,
        Escapes(RecursionError, "maximum recursion depth exceeded"),
    ),
    (
        "nested 10**5 deep",
        lambda: nested_list(10**5),
        Escapes(RecursionError, "maximum recursion depth exceeded"),
    ),
    (
        "fault inside __index__",
        FaultsWhenRead,
        Escapes(FaultException, 'Value cannot be found: S("missing")'),
    ),
]


def value_read_back(value):
    """Expr.literal(value), run and read back."""
    vell = Vell()
    vell.run([Statement.let("x", lit(value))])
    return vell.get("x")


def value_set_back(value):
    """Vell.set with value, read back."""
    vell = Vell()
    vell.set("x", value)
    return vell.get("x")


def element_read_back(value):
    """Expr.literal([value]), run and read back."""
    return value_read_back([value])


def element_set_back(value):
    """Vell.set with [value], read back."""
    return value_set_back([value])


def returned_read_back(value):
    """The value a Python function called by a program returns, read back."""
    vell = Vell()
    vell.run([Statement.fn("f", lambda _: value), Statement.let("x", Expr.call("f", lit(None)))])
    return vell.get("x")


def as_literal(outcome):
    if isinstance(outcome, Refused):
        return Raises(TypeError, "argument 'value': " + outcome.message)
    if isinstance(outcome, Escapes):
        return Raises(outcome.kind, prefix=outcome.message)
    return outcome


def as_element(outcome):
    if isinstance(outcome, Refused):
        return Raises(
            TypeError,
            "argument 'value': " + refusal("list", vector="TypeError: " + outcome.message),
        )
    if isinstance(outcome, Escapes):
        return Raises(outcome.kind, prefix=outcome.message)
    return Gives([outcome.value])


def as_returned(outcome):
    if isinstance(outcome, Refused):
        description = "<class 'TypeError'>: %r (no traceback)" % (TypeError(outcome.message),)
        return Faults(RESULT_FAILED + description)
    if isinstance(outcome, Escapes):
        if outcome.kind is FaultException:
            return Faults(outcome.message)
        return Faults(prefix=RESULT_FAILED, contains=[outcome.kind.__name__, outcome.message])
    return outcome


VALUE_SLOTS = [
    ("literal", value_read_back, as_literal),
    ("set", value_set_back, as_literal),
    ("element", element_read_back, as_element),
    ("set element", element_set_back, as_element),
    ("returned", returned_read_back, as_returned),
]


@pytest.mark.parametrize(
    "probe, make, expected",
    [
        pytest.param(probe, make, expect(outcome), id="%s: %s" % (slot, name))
        for slot, probe, expect in VALUE_SLOTS
        for name, make, outcome in VALUES
    ],
)
def test_hostile_value(hostile_call, probe, make, expected):
    hostile_call(probe, (make(),), expected)


# ---- Python objects as identifiers ----


def _text_of_unbound(run):
    """The identifier text of the fault that reading an unbound name raises."""
    prefix = "Value cannot be found: "
    try:
        run()
    except FaultException as error:
        (message,) = error.args
        assert message.startswith(prefix), message
        return message[len(prefix) :]
    raise AssertionError("reading an unbound name did not fault")


def _only_key(vell, value_text):
    text = repr(vell)
    prefix, suffix = "Machine { vars: {", ": %s} }" % value_text
    assert text.startswith(prefix) and text.endswith(suffix), text
    return text[len(prefix) : -len(suffix)]


def ident_text(name):
    expr = Expr.ident(name)
    return _text_of_unbound(lambda: Vell().run([Statement.let("x", expr)]))


def call_text(name):
    expr = Expr.call(name, lit(None))
    return _text_of_unbound(lambda: Vell().run([Statement.let("x", expr)]))


def get_text(name):
    # Bound first, so that get finds it; a name that cannot be bound must be
    # refused by get in the same way.
    try:
        statement = Statement.let(name, lit(7))
    except BaseException:
        return Vell().get(name)
    vell = Vell()
    vell.run([statement])
    assert vell.get(name) == 7
    return _only_key(vell, "Number(Int(7))")


def let_text(name):
    vell = Vell()
    vell.run([Statement.let(name, lit(7))])
    return _only_key(vell, "Number(Int(7))")


def set_text(name):
    vell = Vell()
    vell.set(name, 7)
    return _only_key(vell, "Number(Int(7))")


def fn_text(name):
    def function(_):
        return 1

    vell = Vell()
    vell.run([Statement.fn(name, function)])
    return _only_key(vell, "Function(PyVellFn { f: Py(%#x) })" % id(function))


def ident_refusal(type_name, u=None, s=None, qualname=None):
    u = u or "TypeError: '%s' object cannot be interpreted as an integer" % type_name
    s = s or "TypeError: '%s' object cannot be converted to 'PyString'" % (qualname or type_name)
    return "\n".join(
        [
            IDENT_HEADER,
            "- variant U (U): TypeError: failed to extract field PyIdentifier::U.0, caused by " + u,
            "- variant S (S): TypeError: failed to extract field PyIdentifier::S.0, caused by " + s,
        ]
    )


NEGATIVE = "OverflowError: can't convert negative int to unsigned"
TOO_BIG = "OverflowError: int too big to convert"

# (id, factory, the identifier's text form, or Refused with the aggregated message)
IDENTIFIERS = [
    ("0", lambda: 0, "U(0)"),
    ("True", lambda: True, "U(1)"),
    ("False", lambda: False, "U(0)"),
    ("2**64-1", lambda: 2**64 - 1, "U(18446744073709551615)"),
    ("int subclass", lambda: HostileInt(5), "U(5)"),
    ("__index__", lambda: Index(2**64 - 1), "U(18446744073709551615)"),
    ("str", lambda: "x", 'S("x")'),
    ("empty str", lambda: "", 'S("")'),
    ("str subclass", lambda: HostileStr("q"), 'S("q")'),
    ("escapes", lambda: 'a"b\\\n\t\x00', 'S("a\\"b\\\\\\n\\t\\0")'),
    ("digits", lambda: "1", 'S("1")'),
    ("-1", lambda: -1, Refused(ident_refusal("int", u=NEGATIVE))),
    ("2**64", lambda: 2**64, Refused(ident_refusal("int", u=TOO_BIG))),
    ("-2**64", lambda: -(2**64), Refused(ident_refusal("int", u=NEGATIVE))),
    (
        "negative int subclass",
        lambda: HostileInt(-1),
        Refused(ident_refusal("HostileInt", u=NEGATIVE)),
    ),
    ("__index__ past 2**64", lambda: Index(2**64), Refused(ident_refusal("Index", u=TOO_BIG))),
    ("__index__ negative", lambda: Index(-1), Refused(ident_refusal("Index", u=NEGATIVE))),
    (
        "__index__ raises",
        IndexRaises,
        Refused(ident_refusal("IndexRaises", u="ValueError: index refused")),
    ),
    (
        "__index__ wrong type",
        lambda: Index(2.5),
        Refused(ident_refusal("Index", u="TypeError: __index__ returned non-int (type float)")),
    ),
    ("float", lambda: 1.0, Refused(ident_refusal("float"))),
    ("nan", lambda: float("nan"), Refused(ident_refusal("float"))),
    ("None", lambda: None, Refused(ident_refusal("NoneType"))),
    (
        "lone surrogate",
        lambda: "\ud800",
        Refused(ident_refusal("str", s=surrogate_error("\ud800", 0))),
    ),
    (
        "str subclass, surrogate",
        lambda: HostileStr("\udc80"),
        Refused(ident_refusal("HostileStr", s=surrogate_error("\udc80", 0))),
    ),
    ("bytes", lambda: b"x", Refused(ident_refusal("bytes"))),
    ("list", lambda: [1], Refused(ident_refusal("list"))),
    ("tuple", lambda: (1,), Refused(ident_refusal("tuple"))),
    ("__repr__ raises", ReprRaises, Refused(ident_refusal("ReprRaises"))),
    (
        "unreadable qualname",
        Nameless,
        Refused(ident_refusal("Nameless", qualname="<failed to extract type name>")),
    ),
    (
        "fault inside __index__",
        FaultsWhenRead,
        Escapes(FaultException, 'Value cannot be found: S("missing")'),
    ),
]

IDENTIFIER_SLOTS = [
    ("Expr.ident", "id", ident_text),
    ("Expr.call", "ident", call_text),
    ("Statement.let", "ident", let_text),
    ("Statement.fn", "ident", fn_text),
    ("Vell.get", "ident", get_text),
    ("Vell.set", "ident", set_text),
]


def as_identifier(parameter, outcome):
    if isinstance(outcome, Refused):
        return Raises(TypeError, "argument '%s': %s" % (parameter, outcome.message))
    if isinstance(outcome, Escapes):
        return Raises(outcome.kind, outcome.message)
    return Gives(outcome)


@pytest.mark.parametrize(
    "probe, make, expected",
    [
        pytest.param(probe, make, as_identifier(parameter, outcome), id="%s: %s" % (slot, name))
        for slot, parameter, probe in IDENTIFIER_SLOTS
        for name, make, outcome in IDENTIFIERS
    ],
)
def test_hostile_identifier(hostile_call, probe, make, expected):
    hostile_call(probe, (make(),), expected)


# ---- Objects that are not Expr where an Expr is taken ----

ONE = lit(1)

# (builder, parameter, call with the object in that parameter's place)
EXPR_PARAMETERS = [
    ("binary_op", "a", lambda x: Expr.binary_op(x, "+", ONE)),
    ("binary_op", "b", lambda x: Expr.binary_op(ONE, "+", x)),
    ("equals", "a", lambda x: Expr.equals(x, ONE)),
    ("equals", "b", lambda x: Expr.equals(ONE, x)),
    ("not_", "item", lambda x: Expr.not_(x)),
    ("greater_than", "a", lambda x: Expr.greater_than(x, ONE)),
    ("greater_than", "b", lambda x: Expr.greater_than(ONE, x)),
    ("less_than", "a", lambda x: Expr.less_than(x, ONE)),
    ("less_than", "b", lambda x: Expr.less_than(ONE, x)),
    ("call", "args", lambda x: Expr.call("f", x)),
    ("let", "pxpr", lambda x: Statement.let("x", x)),
    ("if_", "pxpr", lambda x: Statement.if_(x, [], [])),
]

# (id, factory, qualified name in the message)
NOT_EXPRS = [
    ("None", lambda: None, "NoneType"),
    ("int subclass", lambda: HostileInt(1), "HostileInt"),
    ("str subclass", lambda: HostileStr("x"), "HostileStr"),
    ("Statement", lambda: Statement.let("x", ONE), "Statement"),
    ("Vell", Vell, "Vell"),
    ("list of Expr", lambda: [ONE], "list"),
    ("unreadable qualname", Nameless, "<failed to extract type name>"),
    ("__eq__ raises", EqRaises, "EqRaises"),
    ("claims to be an Expr", ClaimsToBeExpr, "ClaimsToBeExpr"),
]


@pytest.mark.parametrize(
    "call, make, expected",
    [
        pytest.param(
            call,
            make,
            Raises(
                TypeError,
                "argument '%s': '%s' object cannot be converted to 'Expr'" % (p, qualname),
            ),
            id="%s %s: %s" % (builder, p, name),
        )
        for builder, p, call in EXPR_PARAMETERS
        for name, make, qualname in NOT_EXPRS
    ],
)
def test_hostile_expr_argument(hostile_call, call, make, expected):
    hostile_call(call, (make(),), expected)


# ---- Hostile sequences where a list is taken ----


def _logging_vell():
    """A new interpreter with "log" bound to a function that records its
    argument, and the list of the numbers recorded."""
    log = []
    vell = Vell()
    vell.run([Statement.fn("log", lambda number: log.append(number))])
    return vell, log


def log_statements():
    """Three statements that log 1, 2 and 3 when they run."""
    return [Statement.let("_", Expr.call("log", lit(n))) for n in (1, 2, 3)]


def items_read(make):
    """Expr.vector(sequence of literals 1, 2, 3), evaluated."""
    vell = Vell()
    vell.run([Statement.let("x", Expr.vector(make([lit(1), lit(2), lit(3)])))])
    return vell.get("x")


def then_read(make):
    vell, log = _logging_vell()
    vell.run([Statement.if_(lit(True), make(log_statements()), [])])
    return log


def otherwise_read(make):
    vell, log = _logging_vell()
    vell.run([Statement.if_(lit(False), [], make(log_statements()))])
    return log


def stmts_read(make):
    vell, log = _logging_vell()
    vell.run(make(log_statements()))
    return log


def self_referencing(items):
    items = list(items[:1])
    items.append(items)
    return items


# (id, factory of the sequence from the three elements, outcome: the numbers
# read, or an exception given as (kind, message after the prefix, whether the
# "argument" prefix applies, the expected __cause__ type))
SEQUENCES = [
    ("list", list, Gives([1, 2, 3])),
    ("tuple", tuple, Gives([1, 2, 3])),
    ("list subclass", ListLenRaises, Gives([1, 2, 3])),
    ("str", lambda items: "abc", (TypeError, STR_IS_NOT_A_LIST, True, None)),
    ("str subclass", lambda items: HostileStr("abc"), (TypeError, STR_IS_NOT_A_LIST, True, None)),
    ("empty str", lambda items: "", (TypeError, STR_IS_NOT_A_LIST, True, None)),
    (
        "dict",
        lambda items: dict.fromkeys(items),
        (TypeError, "'dict' object cannot be converted to 'Sequence'", True, None),
    ),
    ("set", set, (TypeError, "'set' object cannot be converted to 'Sequence'", True, None)),
    (
        "frozenset",
        frozenset,
        (TypeError, "'frozenset' object cannot be converted to 'Sequence'", True, None),
    ),
    (
        "generator",
        lambda items: (x for x in items),
        (TypeError, "'generator' object cannot be converted to 'Sequence'", True, None),
    ),
    (
        "iterator",
        iter,
        (TypeError, "'list_iterator' object cannot be converted to 'Sequence'", True, None),
    ),
    (
        "None",
        lambda items: None,
        (TypeError, "'NoneType' object cannot be converted to 'Sequence'", True, None),
    ),
    (
        "2**64",
        lambda items: 2**64,
        (TypeError, "'int' object cannot be converted to 'Sequence'", True, None),
    ),
    (
        "one element",
        lambda items: items[0],
        (TypeError, "'%(element)s' object cannot be converted to 'Sequence'", True, None),
    ),
    (
        "unreadable qualname",
        lambda items: Nameless(),
        (
            TypeError,
            "'<failed to extract type name>' object cannot be converted to 'Sequence'",
            True,
            None,
        ),
    ),
    (
        "bytes",
        lambda items: b"\x01",
        (TypeError, "'int' object cannot be converted to '%(element)s'", True, None),
    ),
    ("empty bytes", lambda items: b"", Gives([])),
    ("empty bytearray", lambda items: bytearray(), Gives([])),
    ("empty memoryview", lambda items: memoryview(b""), Gives([])),
    ("empty range", lambda items: range(0), Gives([])),
    (
        "range",
        lambda items: range(2),
        (TypeError, "'int' object cannot be converted to '%(element)s'", True, None),
    ),
    (
        "None element",
        lambda items: [items[0], None],
        (TypeError, "'NoneType' object cannot be converted to '%(element)s'", True, None),
    ),
    (
        "nested list",
        lambda items: [items],
        (TypeError, "'list' object cannot be converted to '%(element)s'", True, None),
    ),
    (
        "self-referencing",
        self_referencing,
        (TypeError, "'list' object cannot be converted to '%(element)s'", True, None),
    ),
    ("sequence", Seq, Gives([1, 2, 3])),
    ("__len__ raises", SeqLenRaises, Gives([1, 2, 3])),
    ("__len__ wrong type", SeqLenWrongType, Gives([1, 2, 3])),
    ("__len__ huge", SeqLenHuge, Gives([1, 2, 3])),
    ("__len__ negative", SeqLenNegative, Gives([1, 2, 3])),
    ("__len__ past 2**63", SeqLenTooBig, Gives([1, 2, 3])),
    ("__iter__ raises", SeqIterRaises, (ValueError, "iteration refused", False, None)),
    (
        "__iter__ faults",
        SeqIterFaults,
        (FaultException, 'Value cannot be found: S("missing")', False, None),
    ),
    (
        "__len__ faults",
        SeqLenFaults,
        (FaultException, 'Value cannot be found: S("missing")', False, None),
    ),
    (
        "__iter__ raises TypeError with failing str",
        SeqIterTypeErrorStrRaises,
        (TypeError, "<exception str() failed>", True, None),
    ),
    (
        "__iter__ raises TypeError",
        SeqIterTypeError,
        (TypeError, "iteration refused", True, KeyError),
    ),
    (
        "__iter__ raises TypeError subclass",
        SeqIterTypeErrorSubclass,
        (TypeErrorSubclass, "iteration refused", False, None),
    ),
    (
        "__iter__ wrong type",
        SeqIterWrongType,
        (TypeError, "iter() returned non-iterator of type 'int'", True, None),
    ),
    ("__getitem__ raises", SeqGetitemRaises, (ValueError, "item refused", False, None)),
    ("cleared while read", SeqClearsWhileRead, Gives([1, 2])),
    ("grows while read", SeqGrowsWhileRead, Gives([1, 2, 3, 1, 2])),
    ("list appends while iterated", ListAppendsWhileIterated, Gives([1, 2, 3, 1, 2, 3])),
    ("list cleared while iterated", ListClearsWhileIterated, Gives([1])),
    ("list __getitem__ raises", ListGetitemRaises, Gives([1, 2, 3])),
    ("tuple __iter__ raises", TupleIterRaises, (ValueError, "iteration refused", False, None)),
]

# (id, parameter, name of the element class, probe)
LIST_SLOTS = [
    ("Expr.vector", "items", "Expr", items_read),
    ("Statement.if_", "then", "Statement", then_read),
    ("Statement.if_", "otherwise", "Statement", otherwise_read),
    ("Vell.run", "stmts", "Statement", stmts_read),
]


def as_list_outcome(parameter, element, outcome):
    if isinstance(outcome, Gives):
        return outcome
    kind, message, prefixed, cause = outcome
    message = message % {"element": element}
    if prefixed:
        message = "argument '%s': %s" % (parameter, message)
    return Raises(kind, message, cause=cause or type(None))


@pytest.mark.parametrize(
    "probe, make, expected",
    [
        pytest.param(
            probe,
            make,
            as_list_outcome(parameter, element, outcome),
            id="%s %s: %s" % (slot, parameter, name),
        )
        for slot, parameter, element, probe in LIST_SLOTS
        for name, make, outcome in SEQUENCES
    ],
)
def test_hostile_sequence(hostile_call, probe, make, expected):
    hostile_call(probe, (make,), expected)


def test_run_is_not_changed_by_its_program_changing_the_list():
    # The statements are all taken before the first one runs: a program that
    # empties, extends or drops the list it was given runs exactly as given.
    log = []
    stmts = log_statements()

    def record(number):
        log.append(number)
        if number == 1:
            stmts.clear()
        else:
            stmts.append(Statement.let("late", lit(0)))

    vell = Vell()
    vell.run([Statement.fn("log", record)])
    vell.run(stmts)
    assert log == [1, 2, 3]
    assert len(stmts) == 2
    with pytest.raises(FaultException, match="Value cannot be found"):
        vell.get("late")


# ---- The operator of binary_op ----

OPERATORS = [
    ("+", lambda: "+", Gives(9)),
    ("-", lambda: "-", Gives(3)),
    ("*", lambda: "*", Gives(18)),
    ("/", lambda: "/", Gives(2)),
    ("str subclass", lambda: HostileStr("*"), Gives(18)),
    ("str() lies", lambda: LyingStr("x"), Raises(ValueError, NOT_AN_OPERATOR)),
    ("empty", lambda: "", Raises(ValueError, NOT_AN_OPERATOR)),
    ("doubled", lambda: "++", Raises(ValueError, NOT_AN_OPERATOR)),
    ("with space", lambda: " +", Raises(ValueError, NOT_AN_OPERATOR)),
    ("with NUL", lambda: "+\x00", Raises(ValueError, NOT_AN_OPERATOR)),
    ("NUL", lambda: "\x00", Raises(ValueError, NOT_AN_OPERATOR)),
    ("fullwidth plus", lambda: "\uff0b", Raises(ValueError, NOT_AN_OPERATOR)),
    ("%", lambda: "%", Raises(ValueError, NOT_AN_OPERATOR)),
    (
        "lone surrogate",
        lambda: "\ud800",
        Raises(UnicodeEncodeError, surrogate_error("\ud800", 0).split(": ", 1)[1]),
    ),
    (
        "str subclass, surrogate",
        lambda: HostileStr("\udfff"),
        Raises(UnicodeEncodeError, surrogate_error("\udfff", 0).split(": ", 1)[1]),
    ),
    (
        "None",
        lambda: None,
        Raises(TypeError, "argument 'o': 'NoneType' object cannot be converted to 'PyString'"),
    ),
    (
        "bytes",
        lambda: b"+",
        Raises(TypeError, "argument 'o': 'bytes' object cannot be converted to 'PyString'"),
    ),
    (
        "code point",
        lambda: ord("+"),
        Raises(TypeError, "argument 'o': 'int' object cannot be converted to 'PyString'"),
    ),
    (
        "list",
        lambda: ["+"],
        Raises(TypeError, "argument 'o': 'list' object cannot be converted to 'PyString'"),
    ),
]


def operator_result(o):
    vell = Vell()
    vell.run([Statement.let("x", Expr.binary_op(lit(6), o, lit(3)))])
    return vell.get("x")


@pytest.mark.parametrize("make, expected", [pytest.param(m, e, id=n) for n, m, e in OPERATORS])
def test_hostile_operator(hostile_call, make, expected):
    hostile_call(operator_result, (make(),), expected)


# ---- What Statement.fn takes, and Python functions that misbehave ----


def _plain(value):
    return value * 2


def _generator_function(value):
    yield value


class _WithMethod:
    def method(self, value):
        return value


def _not_function(qualname):
    return Raises(
        TypeError, "argument 'item': '%s' object cannot be converted to 'PyFunction'" % qualname
    )


FUNCTION_ITEMS = [
    ("def", lambda: _plain, Gives(10)),
    ("lambda", lambda: (lambda value: [value]), Gives([5])),
    ("builtin", lambda: abs, _not_function("builtin_function_or_method")),
    ("bound builtin method", lambda: [].append, _not_function("builtin_function_or_method")),
    ("bound method", lambda: _WithMethod().method, _not_function("method")),
    ("class", lambda: _WithMethod, _not_function("type")),
    ("partial", lambda: functools.partial(_plain), _not_function("partial")),
    ("staticmethod", lambda: staticmethod(_plain), _not_function("staticmethod")),
    ("callable instance", Nameless, _not_function("<failed to extract type name>")),
    ("None", lambda: None, _not_function("NoneType")),
    ("str", lambda: "_plain", _not_function("str")),
    (
        "generator function",
        lambda: _generator_function,
        Faults(
            RESULT_FAILED
            + "<class 'TypeError'>: %r (no traceback)" % (TypeError(refusal("generator")),)
        ),
    ),
]


def called_with_5(item):
    vell = Vell()
    vell.run([Statement.fn("f", item), Statement.let("x", Expr.call("f", lit(5)))])
    return vell.get("x")


@pytest.mark.parametrize("make, expected", [pytest.param(m, e, id=n) for n, m, e in FUNCTION_ITEMS])
def test_hostile_function_item(hostile_call, make, expected):
    hostile_call(called_with_5, (make(),), expected)


class UnrepresentableError(Exception):
    def __repr__(self):
        raise RuntimeError("no repr")


class ReprNotText(Exception):
    def __repr__(self):
        return 5


class UnrepresentableMeta(type):
    def __repr__(cls):
        raise RuntimeError("no repr of the class")


class UnrepresentableTypeError(Exception, metaclass=UnrepresentableMeta):
    pass


class FaultSubclass(FaultException):
    pass


class StrRaises:
    def __str__(self):
        raise RuntimeError("no str")


def _raise(kind, *args):
    # A new exception for every call: one kept across calls would keep the
    # frames of its last traceback, and with them this function.
    def function(_):
        raise kind(*args)

    return function


def _reads_unbound(_):
    return Vell().get("missing")


def _reraises_changed_fault(_):
    try:
        Vell().get("missing")
    except BaseException as fault:
        fault.args = ("changed on the way",)
        raise


def _two_parameters(a, b):
    return a


def _returns_itself(value):
    return _returns_itself


# (id, function, outcome of calling it from a program)
MISBEHAVING_FUNCTIONS = [
    (
        "raises ValueError",
        _raise(ValueError, "boom"),
        Faults(
            prefix=CALL_FAILED
            + "<class 'ValueError'>: ValueError('boom')\nTraceback (most recent call last):\n"
        ),
    ),
    (
        "wrong parameter count",
        _two_parameters,
        Faults(
            prefix=CALL_FAILED + "<class 'TypeError'>: TypeError(", contains=["_two_parameters"]
        ),
    ),
    (
        "unrepresentable exception",
        _raise(UnrepresentableError),
        Faults(
            prefix=CALL_FAILED
            + "<class 'test_hostile_input.UnrepresentableError'>: <unrepresentable exception>"
        ),
    ),
    (
        "exception whose repr is not text",
        _raise(ReprNotText),
        Faults(
            prefix=CALL_FAILED
            + "<class 'test_hostile_input.ReprNotText'>: <unrepresentable exception>"
        ),
    ),
    (
        "unrepresentable exception type",
        _raise(UnrepresentableTypeError, "x"),
        Faults(prefix=CALL_FAILED + "<unrepresentable type>: UnrepresentableTypeError('x')"),
    ),
    (
        "raises KeyboardInterrupt",
        _raise(KeyboardInterrupt),
        Faults(prefix=CALL_FAILED + "<class 'KeyboardInterrupt'>: KeyboardInterrupt()"),
    ),
    (
        "raises SystemExit",
        _raise(SystemExit, 3),
        Faults(prefix=CALL_FAILED + "<class 'SystemExit'>: SystemExit(3)"),
    ),
    (
        "raises StopIteration",
        _raise(StopIteration),
        Faults(prefix=CALL_FAILED + "<class 'StopIteration'>: StopIteration()"),
    ),
    ("raises FaultException", _raise(FaultException, "carried on"), Faults("carried on")),
    ("raises FaultException without text", _raise(FaultException), Faults(GENERIC_FAULT)),
    ("raises FaultException of two args", _raise(FaultException, 1, 2), Faults("(1, 2)")),
    (
        "raises FaultException with failing str",
        _raise(FaultException, StrRaises()),
        Faults(UNREADABLE_FAULT),
    ),
    (
        "raises FaultException with a lone surrogate",
        _raise(FaultException, "a\udc00"),
        Faults("a\\udc00"),
    ),
    (
        "raises a FaultException subclass",
        _raise(FaultSubclass, "sub"),
        Faults(
            prefix=CALL_FAILED + "<class 'test_hostile_input.FaultSubclass'>: FaultSubclass('sub')"
        ),
    ),
    ("lets a fault escape", _reads_unbound, Faults('Value cannot be found: S("missing")')),
    ("changes a fault's args", _reraises_changed_fault, Faults("changed on the way")),
    (
        "raises FaultException of a hostile str",
        _raise(FaultException, HostileStr("x")),
        Faults(UNREADABLE_FAULT),
    ),
    (
        "returns itself",
        _returns_itself,
        Faults(
            prefix=RESULT_FAILED, contains=["'function' object cannot be converted to 'Sequence'"]
        ),
    ),
]


@pytest.mark.parametrize(
    "function, expected", [pytest.param(f, e, id=n) for n, f, e in MISBEHAVING_FUNCTIONS]
)
def test_misbehaving_python_function(hostile_call, function, expected):
    hostile_call(called_with_5, (function,), expected)


def test_python_function_receives_hostile_values_as_plain_objects():
    # Whatever went in, the function sees new plain objects; what it does to
    # them does not reach the store.
    seen = []

    def inspect(value):
        seen.append(value)
        value.append("changed")
        return value

    vell = Vell()
    value = (HostileInt(1), HostileStr("s"), HostileFloat(-0.0), 2**63, [float("nan")])
    vell.run(
        [
            Statement.fn("f", inspect),
            Statement.let("x", lit(value)),
            Statement.let("y", Expr.call("f", Expr.ident("x"))),
        ]
    )
    (received,) = seen
    assert [type(item) for item in received[:5]] == [int, str, float, float, list]
    assert received[:3] == [1, "s", 0.0] and math.copysign(1.0, received[2]) == -1.0
    assert math.isnan(received[4][0])
    assert len(vell.get("x")) == 5
    assert vell.get("y")[-1] == "changed"


# ---- Argument binding, constructors and the instance of a method ----

BINDINGS = [
    (
        "Vell() positional",
        lambda: Vell(None),
        Raises(TypeError, "Vell.__new__() takes 0 positional arguments but 1 was given"),
    ),
    (
        "Vell() keyword",
        lambda: Vell(stmts=[]),
        Raises(TypeError, "Vell.__new__() got an unexpected keyword argument 'stmts'"),
    ),
    (
        "Vell() keyword with failing str",
        lambda: Vell(**{HostileKeyword("k"): 1}),
        Raises(RuntimeError, "__str__ of HostileKeyword"),
    ),
    (
        "Vell.__new__ of another type",
        lambda: Vell.__new__(int),
        Raises(TypeError, contains=["int", "Vell"]),
    ),
    ("Expr()", lambda: Expr(), Raises(TypeError, "No constructor defined for Expr")),
    (
        "Statement()",
        lambda: Statement(1, x=2),
        Raises(TypeError, "No constructor defined for Statement"),
    ),
    (
        "keyword whose str is not text",
        lambda: Vell(**{KeywordStrNotText("k"): 1}),
        Raises(TypeError, "__str__ returned non-string (type int)"),
    ),
    (
        "keyword named by a str subclass",
        lambda: Expr.literal(**{HostileKeyword("value"): 1}),
        Gives(1),
    ),
    (
        "unknown keyword with failing str",
        lambda: Expr.literal(**{HostileKeyword("valu"): 1}),
        Raises(RuntimeError, "__str__ of HostileKeyword"),
    ),
    (
        "keyword repeats a positional",
        lambda: Expr.equals(ONE, a=ONE),
        Raises(TypeError, "Expr.equals() got multiple values for argument 'a'"),
    ),
    (
        "too many before bad keywords",
        lambda: Expr.not_(ONE, ONE, item=None),
        Raises(TypeError, "Expr.not_() takes 1 positional arguments but 2 were given"),
    ),
    (
        "missing three",
        lambda: Statement.if_(),
        Raises(
            TypeError,
            "Statement.if_() missing 3 required positional arguments: 'pxpr', 'then', and 'otherwise'",
        ),
    ),
    (
        "first failing argument wins",
        lambda: Statement.if_(None, "x", 5),
        Raises(TypeError, "argument 'pxpr': 'NoneType' object cannot be converted to 'Expr'"),
    ),
    (
        "wrong b before wrong operator",
        lambda: Expr.binary_op(ONE, "%", None),
        Raises(TypeError, "argument 'b': 'NoneType' object cannot be converted to 'Expr'"),
    ),
    (
        "run on another instance",
        lambda: Vell.run(5, []),
        Raises(TypeError, contains=["'run'", "'int'"]),
    ),
    (
        "get on another instance",
        lambda: Vell.get(None, "x"),
        Raises(TypeError, contains=["'get'", "'NoneType'"]),
    ),
    (
        "set on another instance",
        lambda: Vell.set(None, "x", 1),
        Raises(TypeError, contains=["'set'", "'NoneType'"]),
    ),
    (
        "set with too few",
        lambda: Vell().set("x"),
        Raises(TypeError, "Vell.set() missing 1 required positional argument: 'value'"),
    ),
    (
        "set by keyword, value first",
        lambda: Vell().set(value=[1, 2.5], ident="x"),
        Gives(None),
    ),
    (
        "set with an unknown keyword",
        lambda: Vell().set("x", pxpr=1),
        Raises(TypeError, "Vell.set() got an unexpected keyword argument 'pxpr'"),
    ),
    (
        "repr of another instance",
        lambda: Vell.__repr__(Expr.literal(1)),
        Raises(TypeError, contains=["__repr__", "Expr"]),
    ),
]


def _built(call):
    """Calls `call`; an Expr it builds is evaluated."""
    result = call()
    if isinstance(result, Expr):
        vell = Vell()
        vell.run([Statement.let("x", result)])
        return vell.get("x")
    return result


@pytest.mark.parametrize("call, expected", [pytest.param(c, e, id=n) for n, c, e in BINDINGS])
def test_hostile_binding(hostile_call, call, expected):
    hostile_call(_built, (call,), expected)


# ---- Text forms of hostile values ----

TEXT_FORMS = [
    ("quote, backslash, controls", '"\\\n\t\r\x00', 'String("\\"\\\\\\n\\t\\r\\0")'),
    ("DEL and a combining mark", "\x7f\u0301", 'String("\\u{7f}\\u{301}")'),
    ("accented letter and single quote", "\u00e9'", 'String("\u00e9\'")'),
    ("nan", float("nan"), "Number(Float(NaN))"),
    ("-inf", float("-inf"), "Number(Float(-inf))"),
    ("-0.0", -0.0, "Number(Float(-0.0))"),
    ("2**63", 2**63, "Number(Float(9.223372036854776e18))"),
    ("denormal", 5e-324, "Number(Float(5e-324))"),
    ("-2**63", -(2**63), "Number(Int(-9223372036854775808))"),
    ("int subclass", HostileInt(-5), "Number(Int(-5))"),
    ("float subclass", HostileFloat(0.5), "Number(Float(0.5))"),
    ("bytes", b"\x00", "Vector([Number(Int(0))])"),
    ("nested empties", [(), [[]]], "Vector([Vector([]), Vector([Vector([])])])"),
]


@pytest.mark.parametrize("value, expected", [pytest.param(v, t, id=n) for n, v, t in TEXT_FORMS])
def test_text_form_of_hostile_value(hostile_call, value, expected):
    def text_form(value):
        vell = Vell()
        vell.run([Statement.let("x", lit(value))])
        text = repr(vell)
        prefix, suffix = 'Machine { vars: {S("x"): ', "} }"
        assert text.startswith(prefix) and text.endswith(suffix), text
        return text[len(prefix) : -len(suffix)]

    hostile_call(text_form, (value,), Gives(expected))


# ---- Nesting at the limits ----


def test_deep_values_cross_every_boundary(child_python):
    # A tree may be 10,000 levels deep: 9,999 vectors around a literal. Its
    # value comes back from get, goes to a Python function and shows in repr;
    # one more level is refused with a fault. A function handing back such a
    # value works where the interpreter's recursion limit allows it; CPython
    # 3.12 and later count C levels against a fixed limit of their own, which
    # sys.setrecursionlimit does not raise, and there it faults with the
    # RecursionError instead.
    result = child_python("""
        import sys
        from tarvo import Expr, Statement, Vell
        sys.setrecursionlimit(40000)

        def depth_of(value):
            depth = 0
            while isinstance(value, list):
                (value,) = value
                depth += 1
            return depth

        expr = Expr.literal(None)
        for _ in range(9999):
            expr = Expr.vector([expr])
        vell = Vell()
        vell.run([
            Statement.fn("depth", depth_of),
            Statement.fn("same", lambda value: value),
            Statement.let("x", expr),
            Statement.let("d", Expr.call("depth", Expr.ident("x"))),
        ])
        print(depth_of(vell.get("x")), vell.get("d"), repr(vell).count("Vector(["))
        for attempt in (
            lambda: Expr.vector([expr]),
            lambda: vell.run([Statement.let("y", Expr.call("same", Expr.ident("x")))]),
        ):
            try:
                attempt()
                print("accepted")
            except BaseException as error:
                print(type(error).__name__, error)
        """)
    assert result.returncode == 0, result.stderr[-2000:]
    lines = result.stdout.splitlines()
    assert lines[:2] == [
        "9999 9999 9999",
        "FaultException Nesting exceeds the limit of 10000 levels",
    ]
    assert lines[2] == "accepted" or (
        lines[2].startswith("FaultException " + RESULT_FAILED + "<class 'RecursionError'>")
        and sys.version_info >= (3, 12)
    ), lines[2]


def test_unbounded_reentrant_recursion_ends_in_a_fault(child_python):
    # A Python function that runs a program calling itself again, without
    # end: the interpreter's recursion limit or the language's nesting limit
    # stops it, and the outermost run ends with one FaultException.
    result = child_python("""
        import sys
        from tarvo import Expr, Statement, Vell
        sys.setrecursionlimit(200)
        vell = Vell()
        program = [Statement.let("x", Expr.call("again", Expr.literal(None)))]

        def again(_):
            vell.run(program)

        vell.run([Statement.fn("again", again)])
        try:
            vell.run(program)
        except BaseException as error:
            print(type(error).__name__)
            print("RecursionError" in str(error))
        vell.run([Statement.let("after", Expr.literal(1))])
        print(vell.get("after"))
        """)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.splitlines() == ["FaultException", "True", "1"]


# ---- Hostile surroundings of a failing Python function ----


class _UnwritableStringIO:
    def write(self, text):
        raise OSError("cannot write")


@pytest.mark.parametrize(
    "string_io, error",
    [
        pytest.param(_UnwritableStringIO, OSError, id="write raises"),
        pytest.param(5, TypeError, id="not callable"),
    ],
)
def test_unformattable_traceback_is_reported_as_unraisable(monkeypatch, string_io, error):
    # The traceback of a Python function's exception is formatted through
    # io.StringIO; when that fails, the fault says so and the failure goes to
    # the unraisable hook, once, naming the traceback.
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    with broken_string_io(monkeypatch, string_io):
        message = fault_of_failing_function()
    prefix = CALL_FAILED + "<class 'ValueError'>: ValueError('boom')\n<unformattable <traceback "
    assert message.startswith(prefix) and message.endswith(">>"), message
    (unraisable,) = reported
    assert unraisable.exc_type is error
    assert type(unraisable.object).__name__ == "traceback"
    assert "%#x" % id(unraisable.object) in message


def test_fault_while_formatting_a_traceback_goes_on_as_that_fault(monkeypatch):
    # A fault raised by the formatting itself is a fault like any other that
    # comes back from Python: it replaces the description being written.
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    with broken_string_io(monkeypatch, lambda: Vell().get("missing")):
        message = fault_of_failing_function()
    assert message == 'Value cannot be found: S("missing")'
    assert reported == []


@contextlib.contextmanager
def broken_string_io(monkeypatch, string_io):
    # Only StringIO is broken: CPython's own traceback printing needs the rest
    # of io, and crashes without io.open.
    fake_io = type(sys)("io")
    fake_io.__dict__.update(vars(sys.modules["io"]))
    fake_io.StringIO = string_io
    with monkeypatch.context() as patch:
        patch.setitem(sys.modules, "io", fake_io)
        yield


def fault_of_failing_function():
    """The message of the fault a Python function raising ValueError causes;
    the interpreter stays usable."""
    vell = Vell()
    program = [
        Statement.fn("f", _raise(ValueError, "boom")),
        Statement.let("x", Expr.call("f", lit(1))),
    ]
    with pytest.raises(FaultException) as info:
        vell.run(program)
    vell.run([Statement.let("ok", lit(1))])
    assert vell.get("ok") == 1
    (message,) = info.value.args
    return message


class _UnwritableStream:
    def write(self, text):
        raise OSError("cannot write")

    def flush(self):
        raise OSError("cannot flush")


def _faulting_hook(*args):
    Vell().get("in the hook")


@pytest.mark.parametrize(
    "name, value",
    [
        pytest.param("stderr", None, id="no sys.stderr"),
        pytest.param("stderr", _UnwritableStream(), id="unwritable sys.stderr"),
        pytest.param("excepthook", _raise(RuntimeError, "hook"), id="excepthook raises"),
        pytest.param("excepthook", _faulting_hook, id="excepthook faults"),
    ],
)
def test_resumed_fault_survives_hostile_printing(hostile_call, monkeypatch, name, value):
    # A fault that comes back out of a Python function is printed with its
    # traceback through sys.excepthook and sys.stderr before it goes on; a
    # broken hook or stream must not change the fault or leave an error set.
    monkeypatch.setattr(sys, name, value)
    hostile_call(called_with_5, (_reads_unbound,), Faults('Value cannot be found: S("missing")'))


class _FloatSubclassResult:
    def __float__(self):
        return PlainFloat(2.5)


class PlainFloat(float):
    pass


@pytest.mark.parametrize(
    "make, value, warning",
    [
        pytest.param(lambda: Index(True), 1, "__index__ returned non-int (type bool)", id="index"),
        pytest.param(
            _FloatSubclassResult,
            2.5,
            "_FloatSubclassResult.__float__ returned non-float (type PlainFloat)",
            id="float",
        ),
    ],
)
def test_deprecated_conversions_warn_and_fail_when_warnings_are_errors(
    hostile_call, make, value, warning
):
    # A conversion that CPython accepts with a DeprecationWarning gives the
    # value; when warnings are errors it raises, and the error is reported like
    # any other refusal: in the aggregated message, never as a pending error.
    with pytest.warns(DeprecationWarning, match=warning.replace("(", r"\(").replace(")", r"\)")):
        hostile_call(value_read_back, (make(),), Gives(value))
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        hostile_call(
            value_read_back,
            (make(),),
            Raises(TypeError, prefix="argument 'value': " + VALUE_HEADER, contains=[warning]),
        )


def test_lying_lengths_do_not_reserve_memory_at_every_level(child_python):
    # A sequence's __len__ is only a hint for the room to reserve. A deep
    # nesting of sequences that each claim 2**62 elements but hold one must
    # convert within memory proportional to what they hold: the address space
    # is limited to 512 MiB above what the interpreter already uses.
    result = child_python("""
        import resource, sys
        from tarvo import Expr, Statement, Vell
        sys.setrecursionlimit(5000)

        class Lying:
            def __init__(self, inner):
                self.inner = inner

            def __len__(self):
                return 2**62

            def __getitem__(self, index):
                if index:
                    raise IndexError(index)
                return self.inner

        value = 1
        for _ in range(900):
            value = Lying(value)
        with open("/proc/self/status") as status:
            (used,) = [int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:")]
        limit = used + 512 * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
        vell = Vell()
        vell.run([Statement.let("x", Expr.literal(value))])
        depth = 0
        value = vell.get("x")
        while isinstance(value, list):
            (value,) = value
            depth += 1
        print(depth, value)
        """)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout == "900 1\n"


# ---- Python code run in the middle of a conversion ----

# A class whose metaclass answers the first read of __name__ by moving the
# object that is being converted to another class, and hands back a name
# whose release collects garbage: the class, now held only by its own
# cycles, is freed as soon as the name is dropped, while the conversion is
# still asking the class about itself.
_CLASS_DROPPED_WHILE_READ = """
    import gc
    from tarvo import Expr, Statement, Vell

    class CollectingName(str):
        def __del__(self):
            gc.collect()

    victims = []

    class Meta(type):
        def __getattribute__(cls, name):
            if name == "__name__" and victims:
                victims.pop().__class__ = Plain
                return CollectingName("bool_")
            return type.__getattribute__(cls, name)

    class Plain:
        pass

    def victim():
        # Made in a function, so that nothing but the object and the
        # class's own cycles holds the class.
        obj = Meta("Doomed", (), {})()
        victims.append(obj)
        return obj

    def convert(entry):
        try:
            entry(victim())
        except BaseException as error:
            return ("%s: %s" % (type(error).__name__, error)).replace("\\n", "|")
        return "accepted"

    def returned(obj):
        vell = Vell()
        vell.run([Statement.fn("f", lambda _: obj), Statement.let("r", Expr.call("f", Expr.literal(0)))])

    print(convert(Expr.literal))
    print(convert(lambda obj: Expr.literal([1, obj])))
    print(convert(returned))
"""


def test_class_dropped_while_the_conversion_reads_it(child_python):
    # The conversion holds the class it asks about until it is done: the
    # object then counts as the Plain it became, which no variant accepts.
    result = child_python(_CLASS_DROPPED_WHILE_READ)
    assert result.returncode == 0, result.stderr[-2000:]
    literal, element, returned = result.stdout.splitlines()
    refusal = "'Plain' object cannot be converted to 'PyString'"
    assert literal.startswith("TypeError: argument 'value': " + VALUE_HEADER), literal
    assert element.startswith("TypeError: argument 'value': " + VALUE_HEADER), element
    assert returned.startswith("FaultException: " + RESULT_FAILED), returned
    for line in (literal, element, returned):
        assert refusal in line, line


# A garbage-collector callback that reads every list the collector knows of,
# at a collection after every allocation: a list that is still being filled
# must not be among them.
_EVERY_LIST_READ_AT_EVERY_COLLECTION = """
    import gc
    import sysconfig
    from tarvo import Expr, Statement, Vell

    read = [0]

    def read_every_list(phase, info):
        if phase == "start":
            for obj in gc.get_objects():
                if type(obj) is list:
                    read[0] += sum(1 for _ in obj)

    value = [[i, "s" * i, [float(i), None, [True]]] for i in range(40)]
    received = []
    vell = Vell()
    vell.run([
        Statement.let("x", Expr.literal(value)),
        Statement.fn("f", lambda argument: received.append(argument) or 0),
    ])
    gc.callbacks.append(read_every_list)
    gc.set_threshold(1)
    # A free-threaded build collects only once the objects made and still
    # alive come to a quarter of all live objects, whatever the threshold:
    # there the fetch is repeated, and what it gave kept, until one or more
    # collections have run.
    rounds = 30 if sysconfig.get_config_var("Py_GIL_DISABLED") else 3
    kept = []
    try:
        for _ in range(rounds):
            got = %s
            kept.append(got)
    finally:
        gc.set_threshold(700)
        gc.callbacks.remove(read_every_list)
    print(got == value, read[0] > 0)
"""


@pytest.mark.parametrize(
    "fetch",
    [
        pytest.param('vell.get("x")', id="get"),
        pytest.param(
            'vell.run([Statement.let("r", Expr.call("f", Expr.ident("x")))]) or received[-1]',
            id="argument of a called function",
        ),
    ],
)
def test_lists_being_built_are_out_of_the_collectors_sight(child_python, fetch):
    result = child_python(_EVERY_LIST_READ_AT_EVERY_COLLECTION % fetch)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout == "True True\n"


# A case driven to the recursion limit with a callback of other code in
# gc.callbacks, as test frameworks keep a timing callback there. In a child:
# on some versions a callback that fails there lets the conversion go on past
# the limit, which the interpreter ends with a fatal error.
_FOREIGN_COLLECTOR_CALLBACK = """
    import gc
    import sys

    sys.path.insert(0, %r)
    import test_hostile_input as cases
    from conftest import same_value

    def assert_same(actual, expected):
        assert same_value(actual, expected), (actual, expected)

    phases = []

    def timing(phase, info):
        try:
            phases.append(phase)
        except RecursionError:
            pass

    gc.callbacks.append(timing)
    reported = []
    sys.unraisablehook = reported.append
    deep = cases.Escapes(RecursionError, "maximum recursion depth exceeded")
    for slot, probe, expect in cases.VALUE_SLOTS:
        value = cases.SeqOfItselfCollecting()
        cases.check_case(probe, (value,), expect(deep), reported, assert_same)
    del phases[:]
    gc.collect()
    print(gc.callbacks == [timing], phases == ["start", "stop"])
"""


@pytest.mark.skipif(
    bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
    reason="the free-threaded collector has no young generation: gc.collect(0) there is a full"
    " collection at each of thousands of levels, minutes per case; the fixture under test is the"
    " same code on every build",
)
def test_collector_callbacks_of_other_code_leave_the_cases_alone(child_python):
    tests = os.path.dirname(os.path.abspath(__file__))
    result = child_python(_FOREIGN_COLLECTOR_CALLBACK % tests)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout == "True True\n"
