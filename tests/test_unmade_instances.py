"""Instances that a host makes without their constructor or builders.

The classes cannot be subclassed, and object.__new__ refuses them, but their
types can be changed: a host that sets __new__ gets an instance whose wrapped
payload was never made. Every method and every reader of an argument must
refuse such an instance with a TypeError, and keeping, collecting and dropping
it must be harmless. A careless reader crashes the interpreter, so each way
of making one runs in a child interpreter.
"""

import json

import pytest

# How each way tries to make an instance `it` of `cls` (`other` is an
# instance of another of the classes, `made()` makes one of `cls` the usual
# way), and what comes of it: "refused" by the interpreter at once, "usual"
# (the class's own constructor ran: the instance behaves as made() does) or
# "unmade" (every use refused), for all classes or by class.
ROUTES = {
    "object.__new__": ("it = object.__new__(cls)", "refused"),
    # The interpreter keeps the class's own constructor for this one.
    "__new__ set to object.__new__": (
        "cls.__new__ = object.__new__; it = cls()",
        {"Vell": "usual", "Expr": "refused", "Statement": "refused"},
    ),
    "__new__ set to a function": (
        "cls.__new__ = staticmethod(lambda c: object.__new__(c)); it = cls()",
        "unmade",
    ),
    "object.__new__ after __new__ is set": (
        "cls.__new__ = staticmethod(lambda c: c); it = object.__new__(cls)",
        "unmade",
    ),
    "__class__ of another class's instance": ("other.__class__ = cls; it = other", "refused"),
    "copy of an instance": ("it = copy.copy(made())", "refused"),
    "subclass": ("it = type('Sub', (cls,), {})()", "refused"),
}

# What a made instance of each class is, one of another class, and the uses
# of an instance `it`; every use must fail with exactly the TypeError given.
CLASSES = {
    "Vell": {
        "made": "Vell()",
        "other": "Expr.literal(1)",
        "uses": {
            "get": ("it.get('x')", "Vell object holds no interpreter"),
            "run": ("it.run([Statement.let('x', Expr.literal(1))])",
                    "Vell object holds no interpreter"),
            "run of nothing": ("it.run([])", "Vell object holds no interpreter"),
            "set": ("it.set('x', 1)", "Vell object holds no interpreter"),
            "repr": ("repr(it)", "Vell object holds no interpreter"),
        },
    },
    "Expr": {
        "made": "Expr.literal(1)",
        "other": "Statement.let('x', Expr.literal(1))",
        "uses": {
            "not_": ("Expr.not_(it)", "argument 'item': Expr object holds no expression"),
            "vector": ("Expr.vector([Expr.literal(1), it])",
                       "argument 'items': Expr object holds no expression"),
            "binary_op": ("Expr.binary_op(Expr.literal(1), '+', it)",
                          "argument 'b': Expr object holds no expression"),
            "let": ("Statement.let('x', it)",
                    "argument 'pxpr': Expr object holds no expression"),
            "if_": ("Statement.if_(it, [], [])",
                    "argument 'pxpr': Expr object holds no expression"),
        },
    },
    "Statement": {
        "made": "Statement.let('x', Expr.literal(1))",
        "other": "Expr.literal(1)",
        "uses": {
            "run": ("Vell().run([Statement.let('y', Expr.literal(2)), it])",
                    "argument 'stmts': Statement object holds no statement"),
            "if_ then": ("Statement.if_(Expr.literal(True), [it], [])",
                         "argument 'then': Statement object holds no statement"),
            "if_ otherwise": ("Statement.if_(Expr.literal(True), [], [it])",
                              "argument 'otherwise': Statement object holds no statement"),
        },
    },
}

CHILD = """
import copy, gc, json, sys
from tarvo import Expr, Statement, Vell
cls = {cls}
other = {other}
made = lambda: {made}
def uses(it):
    report = {{}}
    for name, code in {uses!r}.items():
        try:
            eval(code)
        except BaseException as error:
            report[name] = type(error).__name__ + ": " + str(error)
        else:
            report[name] = "no error"
        gc.collect()
    return report
usual = uses(made())
try:
    exec({route!r})
except TypeError as error:
    print(json.dumps({{"refused": str(error)}}))
    sys.exit(0)
gc.collect()
report = uses(it)
# The instance is collected beside a tracked neighbour, then dropped.
keep = [it]
keep.append(keep)
del it, keep
gc.collect()
print(json.dumps({{"uses": report, "usual": usual}}))
"""


@pytest.mark.parametrize("route", list(ROUTES))
@pytest.mark.parametrize("cls", list(CLASSES))
def test_instance_made_another_way_is_refused_or_refuses_every_use(child_python, cls, route):
    shape = CLASSES[cls]
    code, expected = ROUTES[route]
    if isinstance(expected, dict):
        expected = expected[cls]
    result = child_python(
        CHILD.format(
            cls=cls,
            other=shape["other"],
            made=shape["made"],
            route=code.replace("; ", "\n"),
            uses={name: use for name, (use, _) in shape["uses"].items()},
        )
    )
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout.strip().splitlines()[-1])
    if expected == "refused":
        assert "refused" in outcome, outcome
        assert outcome["refused"]
    elif expected == "usual":
        assert outcome["uses"] == outcome["usual"]
    else:
        assert outcome.get("uses") == {
            name: "TypeError: " + message for name, (_, message) in shape["uses"].items()
        }
