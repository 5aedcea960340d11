"""The type stub agrees with the built module and catches wrong builder arguments."""

import ast
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy")
pytest.importorskip("mypy.stubtest")

STUB_DIR = Path(__file__).resolve().parent.parent / "src" / "tarvo"


def run_tool(args, cwd):
    # The checkers find the stub as a user's would: the stub package tarvo-stubs
    # installed beside the module, with no search path of ours.
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    return subprocess.run(
        [sys.executable, "-m"] + args,
        capture_output=True,
        text=True,
        cwd=str(cwd),
        env=env,
        timeout=600,
    )


def test_stub_matches_the_runtime_module(tmp_path):
    assert (STUB_DIR / "tarvo.pyi").is_file()
    result = run_tool(["mypy.stubtest", "tarvo"], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


PROGRAM = """\
from typing import List
from tarvo import Expr, Statement, Vell

e = Expr.literal([1, (2.5, None), "s", True, b"ab", range(3)])
ops: List[str] = ["+", "-"]
for o in ops:
    Expr.binary_op(e, o, Expr.ident(0))
program = [
    Statement.let("x", Expr.call("f", Expr.vector([e, Expr.not_(e)]))),
    Statement.if_(Expr.less_than(e, e), [], (Statement.fn(1, lambda x: [x]),)),
]
vell = Vell()
vell.run(program)
value = vell.get("x")
if isinstance(value, list):
    value.append(None)
text: str = repr(vell)
vell.set(2, [1, (2.5, None), "s", range(3)])
vell.set(value=True, ident="r")
Expr.binary_op(1, "+", e)  # E
Statement.let("x", 5)  # E
Expr.literal({})  # E
Expr.vector([1])  # E
Expr.call("f", [e])  # E
Statement.fn("f", 1)  # E
Statement.if_(e, [e], [])  # E
vell.run(Statement.let("x", e))  # E
vell.get(1.5)  # E
vell.set(1.5, 1)  # E
vell.set("x", {})  # E
vell.set("x", Expr.literal(1))  # E
Vell(1)  # E
Expr.ident(None)  # E
"""


def test_type_checker_flags_wrong_builder_arguments(tmp_path):
    program = tmp_path / "program.py"
    program.write_text(PROGRAM)
    result = run_tool(
        ["mypy", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"), str(program)],
        tmp_path,
    )
    flagged = {
        int(match.group(1))
        for match in re.finditer(r"^[^\n]*program\.py:(\d+): error:", result.stdout, re.MULTILINE)
    }
    expected = {n for n, line in enumerate(PROGRAM.splitlines(), 1) if line.endswith("# E")}
    assert flagged == expected, result.stdout + result.stderr


def test_stub_keeps_to_old_syntax():
    # Type checkers read the stub on every supported Python: no syntax newer
    # than 3.8 and no `X | Y` unions, which only newer checkers understand.
    source = (STUB_DIR / "tarvo.pyi").read_text()
    ast.parse(source, feature_version=(3, 8))
    assert "|" not in re.sub(r"#.*", "", source)


USER_SCRIPT = """\
from tarvo import Expr, Statement, Vell

vell = Vell()
vell.run([Statement.let("total", Expr.binary_op(Expr.literal(20), "+", Expr.literal(22)))])
total = vell.get("total")
print(total)
"""


@pytest.mark.parametrize(
    "extra_line, expected",
    [
        ("", []),
        (
            'vell.run(Statement.let("x", Expr.literal(1)))\n',
            [
                'user.py:7: error: Argument 1 to "run" of "Vell" has incompatible type '
                '"Statement"; expected "Sequence[Statement]"  [arg-type]'
            ],
        ),
        (
            'Statement.let("x", 5)\n',
            [
                'user.py:7: error: Argument 2 to "let" of "Statement" has incompatible type '
                '"int"; expected "Expr"  [arg-type]'
            ],
        ),
    ],
    ids=["correct use", "statement for a list", "int for an expression"],
)
def test_strict_check_of_a_user_script_finds_the_installed_stub(tmp_path, extra_line, expected):
    script = tmp_path / "user.py"
    script.write_text(USER_SCRIPT + extra_line)
    result = run_tool(
        ["mypy", "--strict", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"), "user.py"],
        tmp_path,
    )
    assert result.stdout.splitlines() == expected, result.stdout + result.stderr
    assert result.returncode == (1 if expected else 0), result.stdout + result.stderr
