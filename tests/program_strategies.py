"""Random Vell programs that can be built on tarvo and on the reference interpreter.

A program is drawn as plain data (lists of nested tuples), so that hypothesis
can show and shrink it; ``build_statements`` turns that data into statements through
the builders of either module, with the same arguments on both sides:

    ("lit", value)  ("id", name)  ("bin", a, op, b)  ("eq", a, b)  ("not", e)
    ("gt", a, b)    ("lt", a, b)  ("call", name, e)  ("vec", [e, ...])
    ("let", name, e)  ("if", e, [s, ...], [s, ...])  ("fn", name, function)

Functions are named entries of FUNCTIONS: each is made for one module and one
interpreter object, so that it can re-enter the interpreter that calls it.
"""

from hypothesis import strategies as st

INT_MIN = -(2**63)
INT_MAX = 2**63 - 1
# The one NaN the programs use: the processor's NaN of an invalid operation,
# which is also what 0 / 0.0 and inf - inf give. Which of two different NaN
# operands an operation passes on is left open by IEEE 754 (compiled C++ and
# CPython's own float code choose differently), so no program may hold two.
NAN = float("inf") - float("inf")

# Few names, so that programs read what they bound, rebind it and call it;
# both identifier kinds, and 1 next to "1".
NAMES = ["a", "b", "f", 1, "1", "\u00e9"]


class Index:
    """Not a number, but with an integer to stand for."""

    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


class NearFloat:
    def __float__(self):
        return 0.25


class BadFloat:
    """__float__ that breaks its contract."""

    def __float__(self):
        return 1


class ShadowFloat(float):
    """A float whose __float__ disagrees with the value it holds."""

    def __float__(self):
        return 0.0


class ShadowInt(int):
    def __index__(self):
        return 0


class ShadowStr(str):
    def __str__(self):
        return "shadow"


class Items:
    """A sequence only through __getitem__ and __len__."""

    def __len__(self):
        return 2

    def __getitem__(self, i):
        if i >= 2:
            raise IndexError(i)
        return [i, "item"][i]


def _numpy_values():
    try:
        import numpy
    except ImportError:
        return []
    return [
        lambda: numpy.bool_(True),
        lambda: numpy.int64(-5),
        lambda: numpy.uint64(2**64 - 1),
        lambda: numpy.float32(0.1),
        lambda: numpy.float64(-0.0),
        lambda: numpy.array([1, 2]),
    ]


# Objects of other types than the plain ones, each made afresh by a call: some
# convert, some are refused with the aggregated error.
ODD_VALUES = [
    lambda: Index(7),
    lambda: Index(2**64),
    NearFloat,
    BadFloat,
    lambda: ShadowFloat(2.5),
    lambda: ShadowInt(3),
    lambda: ShadowStr("s\u00e9"),
    Items,
    lambda: [1, Index(-1)],
] + _numpy_values()

ints = st.one_of(
    st.sampled_from([INT_MIN, INT_MIN + 1, -2, -1, 0, 1, 2, 3, INT_MAX - 1, INT_MAX]),
    st.integers(-100, 100),
    st.integers(INT_MIN, INT_MAX),
)
floats = st.one_of(
    st.sampled_from([0.0, -0.0, 0.5, -1.0, 2.5, 1e300, float("inf"), float("-inf"), NAN]),
    st.floats(allow_nan=False, allow_infinity=True),
)
strings = st.sampled_from(["", "a", "ab", "\u00e9", 'q"\\\n'])
scalars = st.one_of(st.none(), st.booleans(), ints, floats, strings)
# Sequences of any kind become vectors; an int beyond 64 bits becomes a float.
literal_values = st.one_of(
    scalars,
    st.recursive(
        scalars,
        lambda inner: st.one_of(st.lists(inner, max_size=3), st.tuples(inner, inner)),
        max_leaves=6,
    ),
    st.sampled_from([2**63, -(2**63) - 1, b"ab", range(3)]),
    st.builds(lambda make: make(), st.sampled_from(ODD_VALUES)),
)
# True names U(1), as 1 does.
names = st.sampled_from(NAMES + [True])
call_names = st.one_of(st.just("f"), names)  # "f" is often a function


def _expressions(leaf):
    def branches(inner):
        return st.one_of(
            st.tuples(st.just("bin"), inner, st.sampled_from("+-*/"), inner),
            st.tuples(st.just("eq"), inner, inner),
            st.tuples(st.just("not"), inner),
            st.tuples(st.just("gt"), inner, inner),
            st.tuples(st.just("lt"), inner, inner),
            st.tuples(st.just("call"), call_names, inner),
            st.tuples(st.just("vec"), st.lists(inner, max_size=3)),
        )

    return st.recursive(leaf, branches, max_leaves=8)


idents = st.tuples(st.just("id"), names)
any_expressions = _expressions(st.one_of(st.tuples(st.just("lit"), literal_values), idents))
# Mostly well-typed arithmetic and conditions too, so that runs get past the
# first operator and reach wrapping, division and totalOrder.
numeric = st.recursive(
    st.one_of(st.tuples(st.just("lit"), st.one_of(ints, floats)), idents),
    lambda inner: st.tuples(st.just("bin"), inner, st.sampled_from("+-*/"), inner),
    max_leaves=6,
)
conditions = st.one_of(
    st.tuples(st.sampled_from(["gt", "lt", "eq"]), numeric, numeric),
    st.tuples(st.just("eq"), any_expressions, any_expressions),
    st.tuples(st.just("not"), st.tuples(st.sampled_from(["gt", "lt"]), numeric, numeric)),
    any_expressions,
)
expressions = st.one_of(numeric, conditions, any_expressions)
# What a call statement passes: often a plain value, so that the call happens.
arguments = st.one_of(st.tuples(st.just("lit"), literal_values), idents, expressions)


# ---- Python functions a program may bind ----


def _fault_text(error):
    """A fault's message, on either side; other errors propagate."""
    if type(error).__name__ not in ("Fault", "FaultException"):
        raise error
    return error.args[0]


def _make_functions():
    def identity(m, vm):
        return lambda x: x

    def increment(m, vm):
        # Python's own + on whatever arrives: a TypeError for most kinds.
        return lambda x: x + 1

    def halve(m, vm):
        return lambda x: x / 2

    def pair(m, vm):
        return lambda x: (x, [x, None])

    def raises(m, vm):
        def raises(x):
            raise ValueError("boom", x)

        return raises

    def two_parameters(m, vm):
        return lambda x, y: x

    def returns_dict(m, vm):
        return lambda x: {"x": x}

    def returns_set(m, vm):
        return lambda x: {1}

    def returns_nested_dict(m, vm):
        return lambda x: [x, {}]

    def returns_function(m, vm):
        return lambda x: identity

    def returns_surrogate(m, vm):
        return lambda x: "\ud800"

    def returns_huge(m, vm):
        return lambda x: 2**1024

    def returns_wide(m, vm):
        return lambda x: 2**64

    def returns_odd(m, vm):
        # Every odd object once, by the argument's length or value.
        def returns_odd(x):
            key = len(x) if isinstance(x, (list, str)) else 0 if x is None else int(x != x)
            return ODD_VALUES[key % len(ODD_VALUES)]()

        return returns_odd

    def rebinds_a(m, vm):
        # Re-enters the interpreter calling it and rebinds a name.
        def rebinds_a(x):
            vm.run([m.Statement.let("a", m.Expr.literal(x))])
            return "rebound"

        return rebinds_a

    def rebinds_f(m, vm):
        # Rebinds the name of the function being called, with a function.
        def rebinds_f(x):
            vm.run([m.Statement.fn("f", lambda y: [x, y])])
            return x

        return rebinds_f

    def reads_b(m, vm):
        # An unbound "b" faults inside; the fault leaves this function unchanged.
        return lambda x: vm.get("b")

    def runs_faulting(m, vm):
        # A nested run that binds and then faults; the fault is caught here.
        def runs_faulting(x):
            try:
                vm.run(
                    [
                        m.Statement.let(1, m.Expr.literal(x)),
                        m.Statement.let("b", m.Expr.not_(m.Expr.ident(1))),
                    ]
                )
            except BaseException as error:
                return _fault_text(error)
            return "no fault"

        return runs_faulting

    def runs_call(m, vm):
        # A nested run that itself calls "f", one level deep: bound to "f"
        # itself it would recurse until each side's own depth limit, which
        # the two do not share.
        active = []

        def runs_call(x):
            if active:
                return "nested"
            active.append(x)
            try:
                vm.run([m.Statement.let("1", m.Expr.call("f", m.Expr.literal(x)))])
            finally:
                active.pop()
            return vm.get("1")

        return runs_call

    return {
        function.__name__: function
        for function in [
            identity,
            increment,
            halve,
            pair,
            raises,
            two_parameters,
            returns_dict,
            returns_set,
            returns_nested_dict,
            returns_function,
            returns_surrogate,
            returns_huge,
            returns_wide,
            returns_odd,
            rebinds_a,
            rebinds_f,
            reads_b,
            runs_faulting,
            runs_call,
        ]
    }


FUNCTIONS = _make_functions()
functions = st.sampled_from(sorted(FUNCTIONS))


def _statements(depth):
    call = st.tuples(st.just("let"), names, st.tuples(st.just("call"), call_names, arguments))
    leaf = st.one_of(
        st.tuples(st.just("let"), names, expressions),
        call,
        call,
        st.tuples(st.just("fn"), names, functions),
    )
    if depth == 0:
        return leaf
    inner = st.lists(_statements(depth - 1), max_size=3)
    return st.one_of(leaf, leaf, st.tuples(st.just("if"), conditions, inner, inner))


def _first_binding(name):
    """A binding for `name` to start a program with, or none (None)."""
    number = st.tuples(st.just("lit"), st.one_of(ints, floats))
    value = st.tuples(st.just("lit"), literal_values)
    bindings = [
        st.tuples(st.just("let"), st.just(name), number),
        st.tuples(st.just("let"), st.just(name), value),
    ]
    if name == "f":
        bindings = [st.tuples(st.just("fn"), st.just(name), functions)] * 4 + bindings[:1]
    else:
        bindings.append(st.tuples(st.just("fn"), st.just(name), functions))
    return st.one_of(*bindings, *bindings, st.none())


# A program is a few statement lists, run one after another on one
# interpreter, so that a fault in one does not hide what the next would do.
# Most names are bound first; each may also stay unbound.
programs = st.tuples(
    st.tuples(*[_first_binding(name) for name in NAMES]),
    st.lists(st.lists(_statements(2), min_size=1, max_size=4), min_size=1, max_size=3),
).map(lambda parts: [[s for s in parts[0] if s is not None] + parts[1][0]] + parts[1][1:])


# ---- Building ----


def build_expr(m, node):
    E = m.Expr
    kind = node[0]
    if kind == "lit":
        return E.literal(node[1])
    if kind == "id":
        return E.ident(node[1])
    if kind == "bin":
        return E.binary_op(build_expr(m, node[1]), node[2], build_expr(m, node[3]))
    if kind == "eq":
        return E.equals(build_expr(m, node[1]), build_expr(m, node[2]))
    if kind == "not":
        return E.not_(build_expr(m, node[1]))
    if kind == "gt":
        return E.greater_than(build_expr(m, node[1]), build_expr(m, node[2]))
    if kind == "lt":
        return E.less_than(build_expr(m, node[1]), build_expr(m, node[2]))
    if kind == "call":
        return E.call(node[1], build_expr(m, node[2]))
    assert kind == "vec", node
    return E.vector([build_expr(m, item) for item in node[1]])


def build_statement(m, vm, node):
    S = m.Statement
    kind = node[0]
    if kind == "let":
        return S.let(node[1], build_expr(m, node[2]))
    if kind == "fn":
        return S.fn(node[1], FUNCTIONS[node[2]](m, vm))
    assert kind == "if", node
    return S.if_(
        build_expr(m, node[1]),
        [build_statement(m, vm, item) for item in node[2]],
        [build_statement(m, vm, item) for item in node[3]],
    )


def build_statements(m, vm, nodes):
    return [build_statement(m, vm, node) for node in nodes]
