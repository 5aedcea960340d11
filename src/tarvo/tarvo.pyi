"""Type stub of the tarvo module: the Vell language's builders and interpreter."""

from typing import Any, Callable, List, Sequence, SupportsFloat, SupportsIndex, Union, final

__all__ = ["Vell", "Statement", "Expr"]

# What Expr.literal takes in. Integers outside the signed 64-bit range, and
# anything with __float__, become floats; anything with __index__ an integer;
# any sequence other than str a vector (so bytes and range too). None of these
# aliases exists at run time: import them only under TYPE_CHECKING.
_ValueIn = Union[None, bool, int, float, str, SupportsIndex, SupportsFloat, Sequence["_ValueIn"]]

# What Vell.get gives back, and what a bound Python function receives: always
# freshly built plain objects, every sequence as a list.
_ValueOut = Union[None, bool, int, float, str, List["_ValueOut"]]

# A variable's name: an integer from 0 to 2**64 - 1 (anything with __index__)
# or a str. 1 and "1" name different variables.
_Identifier = Union[int, str, SupportsIndex]

# The operator of binary_op is typed `str`, not Literal["+", "-", "*", "/"]:
# programs are built by code, and an operator held in a variable or read from
# data is a plain str to a type checker, so a Literal would reject correct
# programs. The module checks the text itself and raises ValueError for
# anything but the four operators.
_Operator = str

# Statement.fn takes only a plain function (def or lambda); other callables
# are refused at run time, which Callable cannot express.
_Function = Callable[[Any], _ValueIn]

@final
class Vell:
    """An interpreter with its own variable store."""

    def __new__(cls) -> Vell: ...
    def run(self, stmts: Sequence[Statement]) -> None: ...
    def get(self, ident: _Identifier) -> _ValueOut: ...
    def set(self, ident: _Identifier, value: _ValueIn) -> None: ...

@final
class Statement:
    @staticmethod
    def let(ident: _Identifier, pxpr: Expr) -> Statement: ...
    @staticmethod
    def if_(pxpr: Expr, then: Sequence[Statement], otherwise: Sequence[Statement]) -> Statement: ...
    @staticmethod
    def fn(ident: _Identifier, item: _Function) -> Statement: ...

@final
class Expr:
    @staticmethod
    def literal(value: _ValueIn) -> Expr: ...
    @staticmethod
    def ident(id: _Identifier) -> Expr: ...
    @staticmethod
    def binary_op(a: Expr, o: _Operator, b: Expr) -> Expr: ...
    @staticmethod
    def equals(a: Expr, b: Expr) -> Expr: ...
    @staticmethod
    def not_(item: Expr) -> Expr: ...
    @staticmethod
    def greater_than(a: Expr, b: Expr) -> Expr: ...
    @staticmethod
    def less_than(a: Expr, b: Expr) -> Expr: ...
    @staticmethod
    def call(ident: _Identifier, args: Expr) -> Expr: ...
    @staticmethod
    def vector(items: Sequence[Expr]) -> Expr: ...
