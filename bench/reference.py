"""A pure-Python interpreter of the Vell language.

This is what a user would write instead of tarvo: plain Python node objects
and a tree-walking evaluator over a dict. It offers the same builders as the
extension module (``Expr.literal``, ``Statement.let``, ``Vell().run`` and so
on), so one program-building function can target either, and it keeps the
language's semantics:

- values are ``None`` (Null), ``bool``, ``str``, ``int`` (Int, always within
  64 bits), ``float`` (Float), ``tuple`` (Vector, immutable like the shared
  values of the language) and ``Function``;
- Int addition, subtraction and multiplication wrap modulo 2**64; Int division
  truncates toward zero and faults on a zero divisor and on -2**63 / -1; an
  Int meeting a Float is converted, Float arithmetic never faults;
- ``+`` concatenates two strings; conditions and ``not_`` take only booleans;
  equality is decided by the left operand's kind and never equates an Int with
  a Float; ordering works on numbers only, by IEEE 754 totalOrder once a Float
  is involved;
- a called Python function receives exactly one argument and its result is
  read back by the same rules as a literal.

Faults raise ``Fault``, whose ``args`` hold exactly the message. Argument
errors raise ``TypeError``/``ValueError`` with the extension's texts, the
aggregated conversion errors with their line for each variant included.
Faults are not reported on standard error.

The module has no dependencies beyond the standard library and runs on
CPython 3.8 and later.
"""

import math
import operator
import struct
import sys
import traceback
import types
import unicodedata

__all__ = ["Vell", "Statement", "Expr", "Fault", "Function"]

INT_MIN = -(1 << 63)
INT_MAX = (1 << 63) - 1
U_MAX = (1 << 64) - 1
_MASK = (1 << 64) - 1
_INF = float("inf")
# The NaN of an invalid operation, computed here by the processor rather than
# taken from float("nan"), whose sign bit may differ.
_INVALID = _INF - _INF

# Fixed texts whose wording the language leaves open; kept equal to the
# extension's so that messages can be compared one for one.
STR_AS_LIST = "Can't extract `str` to `Vec`"
FUNCTION_TO_PYTHON = "Value::Function cannot be converted to a Python object"
NESTED_FUNCTION = "Expected a result that is not an error, got: "
RESULT_NOT_EXTRACTED = "Failed to run the Python function while holding the interpreter lock"
CALL_FAILED = "Failed while executing Python function with Vell: "
FUNCTION_EQUALITY = "Equality cannot be performed for Value::Fn"


class Fault(Exception):
    """The language's one error: the current run stops, earlier bindings stay."""

    @property
    def message(self):
        return self.args[0]


class Function:
    """A Function value: a Python function bound by ``Statement.fn``."""

    __slots__ = ("f",)

    def __init__(self, f):
        self.f = f

    def call(self, argument):
        if type(argument) is tuple or type(argument) is Function:
            argument = _argument_to_python(argument)
        try:
            result = self.f(argument)
        except Fault:
            raise
        except BaseException as error:  # the language turns every Python error into a fault
            raise Fault(CALL_FAILED + describe(error)) from None
        t = type(result)
        if t is int and INT_MIN <= result <= INT_MAX:
            return result
        if result is None or t is bool or t is float or (t is str and result.isascii()):
            return result
        try:
            return to_value(result)
        except TypeError as error:
            raise Fault(RESULT_NOT_EXTRACTED + ": " + describe(error)) from None

    def text(self):
        return "Function(PyVellFn { f: Py(%#x) })" % id(self.f)


def describe(error):
    """Description of a Python exception inside fault messages: its type, its repr
    and its traceback as the interpreter prints it, without this module's own
    frames (the extension's are native and never appear)."""
    text = "%r: %r" % (type(error), error)
    frames = [tb for tb in _walk(error.__traceback__) if tb.tb_frame.f_code.co_filename != _HERE]
    if not frames:
        return text + " (no traceback)"
    chain = None
    for tb in reversed(frames):
        chain = types.TracebackType(chain, tb.tb_frame, tb.tb_lasti, tb.tb_lineno)
    if sys.version_info >= (3, 13):
        # From 3.13 on the interpreter's own printer shows no column markers.
        lines = traceback.StackSummary.extract(traceback.walk_tb(chain)).format()
    else:
        lines = traceback.format_tb(chain)
    return text + "\nTraceback (most recent call last):\n" + "".join(lines).rstrip("\n")


def _walk(tb):
    while tb is not None:
        yield tb
        tb = tb.tb_next


# ---- Conversion between Python objects and values ----


def _type_mismatch(obj, target):
    try:
        name = type(obj).__qualname__
    except Exception:  # a type whose name cannot be read
        name = "<failed to extract type name>"
    return TypeError("'%s' object cannot be converted to '%s'" % (name, target))


def _is_sequence(obj):
    # The sequence protocol as the C API sees it: an item getter, and not a dict.
    return not isinstance(obj, dict) and hasattr(type(obj), "__getitem__")


def read_list(obj, convert):
    """Reads a list argument: a str is refused, a non-sequence too, the rest iterated."""
    if isinstance(obj, str):
        raise TypeError(STR_AS_LIST)
    if not _is_sequence(obj):
        raise _type_mismatch(obj, "Sequence")
    return [convert(item) for item in obj]


def _plain_str(obj):
    text = str.__getitem__(obj, slice(None))  # a str copy that skips __str__ overrides
    if not text.isascii():
        text.encode("utf-8")  # lone surrogates cannot be encoded: the interpreter's error
    return text


_HERE = describe.__code__.co_filename
_VALUE_ENUM = "failed to extract enum PyValue ('Null | Boolean | String | I64 | F64 | Vector')"
_IDENT_ENUM = "failed to extract enum PyIdentifier ('U | S')"


def to_value(obj):
    """A Python object as a value, by the literal rules; TypeError when none applies."""
    t = type(obj)
    if t is int:
        return obj if INT_MIN <= obj <= INT_MAX else _to_float(obj)
    if obj is None or t is bool or t is float:
        return obj
    if t is str and obj.isascii():
        return obj
    try:
        return _to_value_slow(obj)
    except Exception:  # every variant refused it
        pass
    raise _value_error(obj)


def _to_float(obj):
    try:
        return float(obj)
    except OverflowError:
        pass
    raise _value_error(obj)


def _to_value_slow(obj):
    t = type(obj)
    if t.__module__ == "numpy" and t.__name__ in ("bool_", "bool"):
        return bool(obj)
    if isinstance(obj, str):
        return _plain_str(obj)
    try:
        number = int.__index__(obj) if isinstance(obj, int) else operator.index(obj)
        if INT_MIN <= number <= INT_MAX:
            return number
    except Exception:  # not an integer: the next variants may still take it
        pass
    if _has_double(t):
        try:
            return _double(obj)
        except Exception:  # Vector may still take it
            pass
    return tuple(read_list(obj, to_value))


def _has_double(t):
    return issubclass(t, float) or hasattr(t, "__float__") or hasattr(t, "__index__")


def _double(obj):
    """What the interpreter's C reading of a double gives: a float subclass's own
    value, else __float__ (which must give a float) or __index__."""
    if isinstance(obj, float):
        return float.__float__(obj)
    if hasattr(type(obj), "__float__"):
        return float(obj)
    return float(operator.index(obj))


def to_key(obj):
    """A Python object as an identifier: an int for U, a str for S."""
    t = type(obj)
    if t is str and obj.isascii():
        return obj
    if t is int and 0 <= obj <= U_MAX:
        return obj
    if isinstance(obj, str) and not hasattr(t, "__index__"):
        # U refuses a str without running anything, so S is tried at once.
        try:
            return _plain_str(obj)
        except Exception as error:
            s_failure = _flatten(error)
        u_failure = _refusal(_unsigned, obj)
    else:
        try:
            return _unsigned(obj)
        except Exception as error:
            u_failure = _flatten(error)
        if isinstance(obj, str):
            try:
                return _plain_str(obj)
            except Exception as error:
                s_failure = _flatten(error)
        else:
            s_failure = "TypeError: " + str(_type_mismatch(obj, "PyString"))
    return _raise_aggregated(_IDENT_ENUM, "PyIdentifier", [("U", u_failure), ("S", s_failure)])


def _unsigned(obj):
    number = int.__index__(obj) if isinstance(obj, int) else operator.index(obj)
    if number < 0:
        raise OverflowError("can't convert negative int to unsigned")
    if number > U_MAX:
        raise OverflowError("int too big to convert")
    return number


# ---- The aggregated conversion error: one line for each variant's refusal ----
# Built only once a conversion has failed; the texts of the interpreter's own
# refusals are those of the C functions each variant calls.


def _flatten(error):
    """An error and its chain of causes on one line."""
    parts = []
    seen = []
    while error is not None and not any(error is other for other in seen):
        seen.append(error)
        try:
            text = str(error)
        except Exception:
            text = "<exception str() failed>"
        parts.append(type(error).__qualname__ + ": " + text)
        error = error.__cause__
    return ", caused by ".join(parts)


def _raise_aggregated(header, enum, failures):
    lines = [header]
    for variant, failure in failures:
        lines.append("\n- variant %s (%s): TypeError: failed to extract field %s::%s.0, caused by %s"
                     % (variant, variant, enum, variant, failure))
    raise TypeError("".join(lines))


def _c_type_name(t):
    # tp_name: the bare name for classes made in Python, module and name otherwise.
    if t.__flags__ & (1 << 9) or t.__module__ == "builtins":
        return t.__name__
    return t.__module__ + "." + t.__name__


def _refusal(convert, obj):
    try:
        convert(obj)
    except Exception as error:
        return _flatten(error)
    return "TypeError: the object was refused"


def _as_long(obj):
    number = int.__index__(obj) if isinstance(obj, int) else operator.index(obj)
    if not INT_MIN <= number <= INT_MAX:
        raise OverflowError("Python int too large to convert to C long")


def _as_double(obj):
    t = type(obj)
    if not _has_double(t):
        raise TypeError("must be real number, not %s" % _c_type_name(t))
    _double(obj)


def _value_error(obj):
    """The aggregated TypeError for an object that no value variant accepts."""
    if isinstance(obj, str):
        string = _refusal(_plain_str, obj)
        vector = "TypeError: " + STR_AS_LIST
    else:
        string = "TypeError: " + str(_type_mismatch(obj, "PyString"))
        vector = _vector_refusal(obj)
    failures = [("Null", "TypeError: " + str(_type_mismatch(obj, "NoneType"))),
                ("Boolean", "TypeError: " + str(_type_mismatch(obj, "PyBool"))),
                ("String", string), ("I64", _refusal(_as_long, obj)),
                ("F64", _refusal(_as_double, obj)), ("Vector", vector)]
    try:
        _raise_aggregated(_VALUE_ENUM, "PyValue", failures)
    except TypeError as error:
        return error


def _vector_refusal(obj):
    if not _is_sequence(obj):
        return "TypeError: " + str(_type_mismatch(obj, "Sequence"))
    try:
        for item in obj:
            try:
                to_value(item)
            except TypeError as error:  # the element's own aggregated error nests here
                return "TypeError: " + str(error)
    except Exception as error:
        return _flatten(error)
    return "TypeError: the object was refused"


def _argument_to_python(value):
    if type(value) is Function:
        raise Fault(NESTED_FUNCTION + describe(TypeError(FUNCTION_TO_PYTHON)))
    return _to_python_nested(value)


def _to_python_nested(value):
    if type(value) is tuple:
        return [_to_python_nested(item) for item in value]
    if type(value) is Function:
        raise Fault(NESTED_FUNCTION + describe(TypeError(FUNCTION_TO_PYTHON)))
    return value


def to_python(value):
    """A value as new Python objects: a Function alone is a TypeError, inside a vector a fault."""
    if type(value) is tuple:
        return _to_python_nested(value)
    if type(value) is Function:
        raise TypeError(FUNCTION_TO_PYTHON)
    return value


# ---- Text forms ----

_ESCAPES = {"\\": "\\\\", '"': '\\"', "\t": "\\t", "\r": "\\r", "\n": "\\n", "\0": "\\0"}

# Grapheme_Extend is Mn, Me and these extra code points.
_OTHER_GRAPHEME_EXTEND = frozenset(
    [0x09BE, 0x09D7, 0x0B3E, 0x0B57, 0x0BBE, 0x0BD7, 0x0CC2, 0x0CD5, 0x0CD6, 0x0D3E, 0x0D57,
     0x0DCF, 0x0DDF, 0x1B35, 0x200C, 0x302E, 0x302F, 0xFF9E, 0xFF9F, 0x1133E, 0x11357, 0x114B0,
     0x114BD, 0x115AF, 0x11930, 0x1D165, 0x1D16E, 0x1D16F, 0x1D170, 0x1D171, 0x1D172]
    + list(range(0xE0020, 0xE0080)))


def _is_grapheme_extend(ch):
    return unicodedata.category(ch) in ("Mn", "Me") or ord(ch) in _OTHER_GRAPHEME_EXTEND


def quote(text):
    if text.isascii() and text.isprintable() and '"' not in text and "\\" not in text:
        return '"' + text + '"'
    out = ['"']
    for ch in text:
        escape = _ESCAPES.get(ch)
        if escape is not None:
            out.append(escape)
        elif not ch.isprintable() or _is_grapheme_extend(ch):
            out.append("\\u{%x}" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def float_text(x):
    if x != x:
        return "NaN"
    if x == _INF:
        return "inf"
    if x == -_INF:
        return "-inf"
    # repr gives the shortest round-trip digits and switches to scientific form
    # below 1e-4 and from 1e16, as the language does; only the exponent differs.
    text = repr(x)
    mantissa, e, exponent = text.partition("e")
    return mantissa + "e" + str(int(exponent)) if e else text


def key_text(key):
    return "S(%s)" % quote(key) if type(key) is str else "U(%d)" % key


def value_text(value):
    t = type(value)
    if value is None:
        return "Null"
    if t is bool:
        return "Boolean(true)" if value else "Boolean(false)"
    if t is str:
        return "String(%s)" % quote(value)
    if t is int:
        return "Number(Int(%d))" % value
    if t is float:
        return "Number(Float(%s))" % float_text(value)
    if t is tuple:
        return "Vector([%s])" % ", ".join(map(value_text, value))
    return value.text()


def kind_name(value):
    t = type(value)
    if value is None:
        return "Value::Null"
    if t is bool:
        return "Value::Boolean"
    if t is str:
        return "Value::String"
    if t is int or t is float:
        return "Value::Number"
    if t is tuple:
        return "Value::Vector"
    return "Value::Function"


# ---- Semantics ----


def _not_found(key):
    return Fault("Value cannot be found: " + key_text(key))


def _wrap(n):
    return ((n - INT_MIN) & _MASK) + INT_MIN


def _bad_operands(a, b):
    if type(a) is str and type(b) is str:
        return Fault("Unknown binary operation for Value::String")
    return Fault("Binary operator for unknown type")


def _add(a, b):
    ta = type(a)
    tb = type(b)
    if ta is int:
        if tb is int:
            r = a + b
            return r if INT_MIN <= r <= INT_MAX else _wrap(r)
        if tb is float:
            return a + b
    elif ta is float:
        if tb is float or tb is int:
            return a + b
    elif ta is str and tb is str:
        return a + b
    raise _bad_operands(a, b)


def _sub(a, b):
    ta = type(a)
    tb = type(b)
    if ta is int:
        if tb is int:
            r = a - b
            return r if INT_MIN <= r <= INT_MAX else _wrap(r)
        if tb is float:
            return a - b
    elif ta is float and (tb is float or tb is int):
        return a - b
    raise _bad_operands(a, b)


def _mul(a, b):
    ta = type(a)
    tb = type(b)
    if ta is int:
        if tb is int:
            r = a * b
            return r if INT_MIN <= r <= INT_MAX else _wrap(r)
        if tb is float:
            return a * b
    elif ta is float and (tb is float or tb is int):
        return a * b
    raise _bad_operands(a, b)


def _div(a, b):
    ta = type(a)
    tb = type(b)
    if ta is int and tb is int:
        if b == 0:
            raise Fault("attempt to divide by zero")
        if b == -1 and a == INT_MIN:
            raise Fault("attempt to divide with overflow")
        q = abs(a) // abs(b)
        return q if (a < 0) == (b < 0) else -q
    if (ta is int or ta is float) and (tb is int or tb is float):
        if b == 0:
            # Python raises where IEEE 754 gives an infinity or a NaN: a NaN
            # dividend is passed on, 0 / 0 gives the processor's own NaN (its
            # sign bit, set on x86, matters to totalOrder).
            x = float(a)
            if x != x:
                return x
            if x == 0.0:
                return _INVALID
            return math.copysign(_INF, x) * math.copysign(1.0, b)
        return a / b
    raise _bad_operands(a, b)


_OPERATORS = {"+": _add, "-": _sub, "*": _mul, "/": _div}


def equal(a, b):
    ta = type(a)
    if a is None:
        return b is None
    if ta is bool:
        if type(b) is bool:
            return a == b
        raise Fault("Expected other item to be Value::Boolean")
    if ta is str:
        if type(b) is str:
            return a == b
        raise Fault("Expected other item to be Value::String")
    if ta is int or ta is float:
        tb = type(b)
        if tb is int or tb is float:
            return ta is tb and a == b
        raise Fault("Expected other item to be Value::Number")
    if ta is tuple:
        if type(b) is not tuple:
            raise Fault("Expected other item to be Value::Vector")
        if len(a) != len(b):
            return False
        for x, y in zip(a, b):
            if not equal(x, y):
                return False
        return True
    raise Fault(FUNCTION_EQUALITY)


_PACK = struct.Struct("<d").pack
_UNPACK_INT = struct.Struct("<q").unpack


def _total_order_key(x):
    bits = _UNPACK_INT(_PACK(x))[0]
    return bits ^ INT_MAX if bits < 0 else bits


def compare(a, b):
    """Negative, zero or positive as a is below, equal to or above b."""
    ta = type(a)
    tb = type(b)
    if ta is int and tb is int:
        return (a > b) - (a < b)
    if (ta is int or ta is float) and (tb is int or tb is float):
        x = float(a)
        y = float(b)
        if x < y:
            return -1
        if x > y:
            return 1
        # Equal, zeros of either sign, or NaNs: the plain order says nothing.
        kx = _total_order_key(x)
        ky = _total_order_key(y)
        return (kx > ky) - (kx < ky)
    raise Fault("Both left-hand and right-hand side values must be a number")


# ---- Expressions ----


def _expr_arg(obj, parameter):
    if not isinstance(obj, Expr):
        raise TypeError("argument '%s': %s" % (parameter, _type_mismatch(obj, "Expr")))
    return obj


def _statement_item(obj):
    if not isinstance(obj, Statement):
        raise _type_mismatch(obj, "Statement")
    return obj


def _expr_item(obj):
    if not isinstance(obj, Expr):
        raise _type_mismatch(obj, "Expr")
    return obj


def _list_arg(obj, convert, parameter):
    try:
        return read_list(obj, convert)
    except TypeError as error:
        if type(error) is not TypeError:
            raise
        raise TypeError("argument '%s': %s" % (parameter, error)) from error.__cause__


def _key_arg(obj, parameter):
    try:
        return to_key(obj)
    except TypeError as error:
        raise TypeError("argument '%s': %s" % (parameter, error)) from error.__cause__


class Expr:
    """An expression node; the static methods build them bottom-up."""

    __slots__ = ()

    @staticmethod
    def literal(value):
        try:
            return Literal(to_value(value))
        except TypeError as error:
            raise TypeError("argument 'value': %s" % error) from error.__cause__

    @staticmethod
    def ident(id):  # noqa: A002 - the builder's parameter name
        return Ident(_key_arg(id, "id"))

    @staticmethod
    def binary_op(a, o, b):
        _expr_arg(a, "a")
        if not isinstance(o, str):
            raise TypeError("argument 'o': %s" % _type_mismatch(o, "PyString"))
        _expr_arg(b, "b")
        apply = _OPERATORS.get(o)
        if apply is None:
            raise ValueError("Expected one of: +, -, *, /")
        return BinaryOp(a, apply, b)

    @staticmethod
    def equals(a, b):
        return Equals(_expr_arg(a, "a"), _expr_arg(b, "b"))

    @staticmethod
    def not_(item):
        return Not(_expr_arg(item, "item"))

    @staticmethod
    def greater_than(a, b):
        return GreaterThan(_expr_arg(a, "a"), _expr_arg(b, "b"))

    @staticmethod
    def less_than(a, b):
        return LessThan(_expr_arg(a, "a"), _expr_arg(b, "b"))

    @staticmethod
    def call(ident, args):
        key = _key_arg(ident, "ident")
        return Call(key, _expr_arg(args, "args"))

    @staticmethod
    def vector(items):
        return VectorExpr(tuple(_list_arg(items, _expr_item, "items")))


class Literal(Expr):
    __slots__ = ("value",)

    def __init__(self, value):
        self.value = value

    def evaluate(self, vars):
        return self.value


class Ident(Expr):
    __slots__ = ("key",)

    def __init__(self, key):
        self.key = key

    def evaluate(self, vars):
        try:
            return vars[self.key]
        except KeyError:
            raise _not_found(self.key) from None


class BinaryOp(Expr):
    __slots__ = ("left", "apply", "right")

    def __init__(self, left, apply, right):
        self.left = left
        self.apply = apply
        self.right = right

    def evaluate(self, vars):
        return self.apply(self.left.evaluate(vars), self.right.evaluate(vars))


class Equals(Expr):
    __slots__ = ("left", "right")

    def __init__(self, left, right):
        self.left = left
        self.right = right

    def evaluate(self, vars):
        return equal(self.left.evaluate(vars), self.right.evaluate(vars))


class Not(Expr):
    __slots__ = ("operand",)

    def __init__(self, operand):
        self.operand = operand

    def evaluate(self, vars):
        value = self.operand.evaluate(vars)
        if type(value) is not bool:
            raise Fault("The not expression must be used on a boolean value")
        return not value


class GreaterThan(Expr):
    __slots__ = ("left", "right")

    def __init__(self, left, right):
        self.left = left
        self.right = right

    def evaluate(self, vars):
        return compare(self.left.evaluate(vars), self.right.evaluate(vars)) > 0


class LessThan(Expr):
    __slots__ = ("left", "right")

    def __init__(self, left, right):
        self.left = left
        self.right = right

    def evaluate(self, vars):
        return compare(self.left.evaluate(vars), self.right.evaluate(vars)) < 0


class Call(Expr):
    __slots__ = ("key", "argument")

    def __init__(self, key, argument):
        self.key = key
        self.argument = argument

    def evaluate(self, vars):
        argument = self.argument.evaluate(vars)
        try:
            function = vars[self.key]
        except KeyError:
            raise _not_found(self.key) from None
        if type(function) is not Function:
            raise Fault("Expected %s to be Value::Function, got %s"
                        % (key_text(self.key), kind_name(function)))
        return function.call(argument)


class VectorExpr(Expr):
    __slots__ = ("items",)

    def __init__(self, items):
        self.items = items

    def evaluate(self, vars):
        return tuple([item.evaluate(vars) for item in self.items])


# ---- Statements ----


class Statement:
    """A statement node; the static methods build them."""

    __slots__ = ()

    @staticmethod
    def let(ident, pxpr):
        key = _key_arg(ident, "ident")
        return Let(key, _expr_arg(pxpr, "pxpr"))

    @staticmethod
    def if_(pxpr, then, otherwise):
        condition = _expr_arg(pxpr, "pxpr")
        then = tuple(_list_arg(then, _statement_item, "then"))
        otherwise = tuple(_list_arg(otherwise, _statement_item, "otherwise"))
        return If(condition, then, otherwise)

    @staticmethod
    def fn(ident, item):
        key = _key_arg(ident, "ident")
        if type(item) is not types.FunctionType:
            raise TypeError("argument 'item': %s" % _type_mismatch(item, "PyFunction"))
        return Fn(key, item)


class Let(Statement):
    __slots__ = ("key", "expr")

    def __init__(self, key, expr):
        self.key = key
        self.expr = expr

    def execute(self, vars):
        vars[self.key] = self.expr.evaluate(vars)


class If(Statement):
    __slots__ = ("condition", "then", "otherwise")

    def __init__(self, condition, then, otherwise):
        self.condition = condition
        self.then = then
        self.otherwise = otherwise

    def execute(self, vars):
        chosen = self.condition.evaluate(vars)
        if type(chosen) is not bool:
            raise Fault("Expected deduced condition to be a bool, got other type")
        for statement in self.then if chosen else self.otherwise:
            statement.execute(vars)


class Fn(Statement):
    __slots__ = ("key", "f")

    def __init__(self, key, f):
        self.key = key
        self.f = f

    def execute(self, vars):
        vars[self.key] = Function(self.f)


# ---- The interpreter ----


class Vell:
    """An interpreter with its own variable store."""

    __slots__ = ("vars",)

    def __init__(self):
        self.vars = {}

    def run(self, stmts):
        # The whole list is checked before anything runs, and later changes to
        # it do not reach the statements being run.
        statements = _list_arg(stmts, _statement_item, "stmts")
        vars = self.vars
        for statement in statements:
            statement.execute(vars)

    def get(self, ident):
        key = ident if type(ident) is str and ident.isascii() else _key_arg(ident, "ident")
        try:
            value = self.vars[key]
        except KeyError:
            raise _not_found(key) from None
        if type(value) is tuple or type(value) is Function:
            return to_python(value)
        return value

    def __repr__(self):
        entries = ", ".join(key_text(k) + ": " + value_text(v) for k, v in self.vars.items())
        return "Machine { vars: {" + entries + "} }"
