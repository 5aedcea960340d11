"""A vector compared with the very same vector.

x = [x, x] fifty times over is a value of 51 boxes whose walk visits 2^51
pairs; compared with itself it is equal at once when it holds no NaN and no
function. A NaN still makes it unequal, and a function still faults. Each
case runs in a child interpreter: a comparison that walks the shared parts
would hold it for hours, until the time limit ends it.
"""

import pytest

CHILD = """
from tarvo import Expr, Statement, Vell
L, I = Expr.literal, Expr.ident
v = Vell()
program = [Statement.fn("f", lambda x: x), Statement.let("x", L([0.5]))]
for _ in range(50):
    program.append(Statement.let("x", Expr.vector([I("x"), I("x")])))
program.append(Statement.let("z", {z}))
v.run(program)
try:
    v.run([Statement.let("r", Expr.equals(I("z"), I("z")))])
    print(v.get("r"))
except BaseException as error:
    print(type(error).__name__, error)
"""

CASES = [
    ("shared parts", 'I("x")', "True"),
    ("every kind that equals itself", 'Expr.vector([I("x"), L([None, True, "s", 3, -0.0, []])])',
     "True"),
    ("NaN after shared parts", 'Expr.vector([I("x"), L(float("nan"))])', "False"),
    ("function after shared parts", 'Expr.vector([I("x"), I("f")])',
     "FaultException Equality cannot be performed for Value::Fn"),
]


@pytest.mark.parametrize("z, expected", [case[1:] for case in CASES],
                         ids=[case[0] for case in CASES])
def test_a_vector_compared_with_itself(child_python, z, expected):
    result = child_python(CHILD.format(z=z))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [expected]


def test_nan_deep_inside_stays_unequal(child_python):
    code = CHILD.replace('L([0.5])', 'L([float("nan")])').format(z='I("x")')
    result = child_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["False"]
