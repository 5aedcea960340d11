"""A first tour of Vell, the small strict expression language of tarvo.

Vell has no text syntax: a program is a list of statements built with the
static methods of Expr and Statement, run on an interpreter object, Vell().
Run this file with `python examples/quickstart.py`.
"""

from tarvo import Expr, Statement, Vell

lit, var = Expr.literal, Expr.ident


def show(what, value):
    print("%-38s %r" % (what, value))


vell = Vell()

# Variables and arithmetic. Integers are signed 64-bit, division truncates
# toward zero, and mixing an integer with a float gives a float.
vell.run(
    [
        Statement.let("price", lit(12)),
        Statement.let("count", lit(7)),
        Statement.let("total", Expr.binary_op(var("price"), "*", var("count"))),
        Statement.let("share", Expr.binary_op(var("total"), "/", lit(5))),
        Statement.let("half", Expr.binary_op(var("total"), "*", lit(0.5))),
    ]
)
show("total = price * count", vell.get("total"))
show("share = total / 5", vell.get("share"))
show("half = total * 0.5", vell.get("half"))

# Strings join with "+"; values can be vectors (they come back as lists).
vell.run(
    [
        Statement.let("greeting", Expr.binary_op(lit("Hello, "), "+", lit("Vell"))),
        Statement.let("pair", Expr.vector([var("greeting"), var("count")])),
    ]
)
show("greeting", vell.get("greeting"))
show("pair = [greeting, count]", vell.get("pair"))

# if_ needs a real boolean: there is no truthiness in Vell.
vell.run(
    [
        Statement.if_(
            Expr.greater_than(var("total"), lit(50)),
            [Statement.let("size", lit("large order"))],
            [Statement.let("size", lit("small order"))],
        )
    ]
)
show("if total > 50", vell.get("size"))


# A Python function bound with Statement.fn can be called from the language.
# It receives exactly one argument; pass several values as one vector.
def describe(args):
    name, amount = args
    return "%s: %d" % (name, amount)


vell.run(
    [
        Statement.fn("describe", describe),
        Statement.let("line", Expr.call("describe", Expr.vector([lit("total"), var("total")]))),
    ]
)
show('describe(["total", total])', vell.get("line"))

# Errors inside the language raise FaultException. It derives from
# BaseException, not Exception, and the module does not export it: catch
# BaseException and look at the class name. Every fault also writes a short
# report to standard error.
try:
    vell.run([Statement.let("oops", Expr.binary_op(var("total"), "/", lit(0)))])
except BaseException as error:
    if type(error).__name__ != "FaultException":
        raise
    show("total / 0 faulted with", str(error))

# A fault undoes nothing: earlier bindings stay, and the interpreter goes on.
show("total is still", vell.get("total"))
