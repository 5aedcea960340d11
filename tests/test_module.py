"""The module object and its three classes as Python sees them."""

import gc
import importlib.util
import inspect
import sys
import sysconfig
import textwrap
import weakref

import pytest

import tarvo
from tarvo import Expr, Statement, Vell

CLASSES = [(Vell, "Vell"), (Statement, "Statement"), (Expr, "Expr")]

# The classes whose instances can hold a Python function, and so take part in
# cyclic garbage collection; an Expr holds no Python object.
COLLECTED = {Vell, Statement}

# CPython's type flags, as in object.h.
HEAPTYPE = 1 << 9
BASETYPE = 1 << 10
HAVE_GC = 1 << 14


def test_module_exports_exactly_the_three_classes_in_registration_order():
    assert tarvo.__all__ == ["Vell", "Statement", "Expr"]
    assert type(tarvo.__all__) is list
    assert tarvo.__doc__ == ""
    public = {name for name in vars(tarvo) if not name.startswith("__")}
    assert public == {"Vell", "Statement", "Expr"}
    assert not hasattr(tarvo, "FaultException")


@pytest.mark.parametrize("cls, name", CLASSES)
def test_classes_are_builtins_heap_types(cls, name):
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert repr(cls) == "<class 'builtins.{}'>".format(name)
    assert cls.__bases__ == (object,)
    assert cls.__flags__ & HEAPTYPE
    assert not cls.__flags__ & BASETYPE
    assert bool(cls.__flags__ & HAVE_GC) == (cls in COLLECTED)


@pytest.mark.parametrize("cls, name", CLASSES)
def test_classes_cannot_be_subclassed(cls, name):
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Sub", (cls,), {})


BUILDER_NAMES = {
    Statement: ("let", "if_", "fn"),
    Expr: (
        "literal",
        "ident",
        "binary_op",
        "equals",
        "not_",
        "greater_than",
        "less_than",
        "call",
        "vector",
    ),
}
BUILDERS = [(cls, name) for cls, names in BUILDER_NAMES.items() for name in names]


@pytest.mark.parametrize(
    "cls, methods",
    [(Vell, {"run", "get", "set"})] + [(cls, set(names)) for cls, names in BUILDER_NAMES.items()],
)
def test_classes_offer_only_their_methods(cls, methods):
    assert {name for name in dir(cls) if not name.startswith("_")} == methods


@pytest.mark.parametrize("cls", [Statement, Expr])
@pytest.mark.parametrize("args, kwargs", [((), {}), ((1,), {"x": 2})])
def test_builder_classes_have_no_constructor(cls, args, kwargs):
    with pytest.raises(TypeError) as info:
        cls(*args, **kwargs)
    assert str(info.value) == "No constructor defined for " + cls.__name__


def test_class_docstrings():
    assert Vell.__text_signature__ == "()"
    assert str(inspect.signature(Vell)) == "()"
    assert Statement.__doc__ is None
    assert Expr.__doc__ is None


@pytest.mark.parametrize(
    "method, signature",
    [
        (Vell.run, "($self, stmts)"),
        (Vell.get, "($self, ident)"),
        (Statement.let, "(ident, pxpr)"),
        (Statement.if_, "(pxpr, then, otherwise)"),
        (Statement.fn, "(ident, item)"),
        (Expr.literal, "(value)"),
        (Expr.ident, "(id)"),
        (Expr.binary_op, "(a, o, b)"),
        (Expr.equals, "(a, b)"),
        (Expr.not_, "(item)"),
        (Expr.greater_than, "(a, b)"),
        (Expr.less_than, "(a, b)"),
        (Expr.call, "(ident, args)"),
        (Expr.vector, "(items)"),
    ],
)
def test_method_text_signatures(method, signature):
    assert method.__text_signature__ == signature
    assert method.__doc__ is None
    # `$self` marks the instance, which inspect shows as positional-only.
    assert str(inspect.signature(method)) == signature.replace("$self", "self, /")


def test_bound_methods_hide_the_instance():
    vell = Vell()
    assert str(inspect.signature(vell.run)) == "(stmts)"
    assert str(inspect.signature(vell.get)) == "(ident)"


@pytest.mark.parametrize(
    "cls, name",
    [
        (Statement, "let"),
        (Statement, "if_"),
        (Statement, "fn"),
        (Expr, "literal"),
        (Expr, "vector"),
    ],
)
def test_builders_are_static_methods(cls, name):
    assert isinstance(inspect.getattr_static(cls, name), staticmethod)



@pytest.mark.parametrize("cls, name", BUILDERS)
def test_builders_are_static_builtins_bound_to_nothing(cls, name):
    # A builtin function bound to nothing, which the interpreter's call
    # specialisation takes; one whose __self__ were the class would read as a
    # class method to inspect, help and stub checkers.
    method = getattr(cls, name)
    assert type(method).__name__ == "builtin_function_or_method"
    assert method.__self__ is None
    assert method.__name__ == method.__qualname__ == name
    assert inspect.getattr_static(cls, name).__func__ is method
    instance = Expr.literal(1) if cls is Expr else Statement.let("x", Expr.literal(1))
    assert getattr(instance, name) is method


@pytest.mark.parametrize(
    "make, tracked",
    [
        (Vell, True),
        (lambda: Expr.literal(1), False),
        # Of the collected classes' instances, only those that can hold a
        # Python object are tracked: a Let never does (test_collector.py).
        (lambda: Statement.let("x", Expr.literal(1)), False),
        (lambda: Statement.fn("f", lambda x: x), True),
    ],
    ids=["Vell", "Expr", "Statement", "Statement.fn"],
)
def test_instances_are_plain_immutable_objects(make, tracked):
    instance = make()
    with pytest.raises(AttributeError):
        instance.extra = 1
    assert not hasattr(instance, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(instance)
    assert gc.is_tracked(instance) is tracked
    # Identity equality and hashing, those of object.
    other = make()
    assert instance == instance and instance != other
    assert hash(instance) == object.__hash__(instance)


def test_instances_hold_a_reference_to_their_class():
    before = sys.getrefcount(Expr)
    instances = [Expr.literal(i) for i in range(100)]
    assert sys.getrefcount(Expr) >= before + 100
    del instances
    assert sys.getrefcount(Expr) == before


def test_second_import_returns_the_cached_module():
    import tarvo as again

    assert again is tarvo


def test_module_initialises_once_per_process(child_python):
    result = child_python(
        """
        import sys
        import tarvo
        first = tarvo
        try:
            del sys.modules["tarvo"]
            import tarvo
        except ImportError as error:
            print("ImportError:", error)
        else:
            print("no error")
        vell = first.Vell()
        vell.run([first.Statement.let("x", first.Expr.literal(1))])
        print(vell.get("x"))
        """
    )
    assert result.returncode == 0, result.stderr
    message, value = result.stdout.splitlines()
    assert message.startswith("ImportError: ")
    assert "once per interpreter process" in message
    # The module that was loaded first keeps working.
    assert value == "1"


def test_second_initialisation_message_is_true_of_the_build(child_python):
    # Only a module built for CPython 3.8 says that it was.
    result = child_python(
        """
        import sys
        import tarvo
        del sys.modules["tarvo"]
        try:
            import tarvo
        except ImportError as error:
            print(error)
        """
    )
    assert result.returncode == 0, result.stderr
    expected = "tarvo may only be initialised once per interpreter process"
    if sys.version_info < (3, 9):
        expected += " (built for CPython 3.8 or older)"
    assert result.stdout == expected + "\n"


SUB_INTERPRETER_REFUSAL = "tarvo runs only in the main interpreter, not in a sub-interpreter"

# How each kind of sub-interpreter is made and given code: the legacy kind,
# which shares the interpreter lock and allows modules like this one, and
# the kind the interpreters module makes. Each entry names the modules that
# offer it, the first one found is used.
SUB_INTERPRETERS = {
    "legacy": (
        ["_testcapi"],
        """
        import _testcapi

        def in_sub_interpreter(code):
            _testcapi.run_in_subinterp(code)
        """,
    ),
    "created": (
        ["_interpreters", "_xxsubinterpreters"],
        """
        try:
            import _interpreters as interpreters
            run = interpreters.exec
        except ImportError:
            import _xxsubinterpreters as interpreters
            run = interpreters.run_string

        def in_sub_interpreter(code):
            run(interpreters.create(), code)
        """,
    ),
}

_IMPORT_ATTEMPT = """
try:
    import tarvo
except ImportError as error:
    print("refused:", error, flush=True)
else:
    print("imported", flush=True)
"""


@pytest.mark.parametrize("kind", sorted(SUB_INTERPRETERS))
def test_sub_interpreter_import_is_refused_and_spoils_nothing(child_python, kind):
    modules, maker = SUB_INTERPRETERS[kind]
    if not any(importlib.util.find_spec(name) for name in modules):
        pytest.skip("this CPython has no way to make such a sub-interpreter")
    # A sub-interpreter that imports tarvo before the main interpreter does,
    # and one that imports it after, are refused; the main interpreter's own
    # import in between works.
    result = child_python(
        textwrap.dedent(maker)
        + textwrap.dedent(
            """
            import sys
            attempt = %r
            in_sub_interpreter(attempt)
            print("main:", "tarvo" in sys.modules, flush=True)
            import tarvo
            vell = tarvo.Vell()
            vell.run([tarvo.Statement.let("x", tarvo.Expr.literal(1))])
            print("main:", vell.get("x"), flush=True)
            in_sub_interpreter(attempt)
            """
        )
        % _IMPORT_ATTEMPT
    )
    assert result.returncode == 0, result.stderr
    first, absent, works, second = result.stdout.splitlines()
    assert (absent, works) == ("main: False", "main: 1")
    refusals = ["refused: " + SUB_INTERPRETER_REFUSAL]
    # A free-threaded build makes its legacy sub-interpreters check modules
    # as strictly as the created kind.
    strict = kind == "created" or sysconfig.get_config_var("Py_GIL_DISABLED")
    if strict and sys.version_info >= (3, 12):
        # From 3.12 on CPython itself refuses a module like this one in an
        # interpreter of this kind once it knows the module is of that kind:
        # 3.12 after the first refusal, 3.13 from the first import on, having
        # asked the module in the main interpreter.
        refusals.append("refused: module tarvo does not support loading in subinterpreters")
    assert first in refusals
    assert second in refusals
