"""The fault report names the raising place relative to the source tree.

Whoever built the module and wherever (pip builds from a temporary copy), the
report reads `faulted at vell/src/machine.cpp:14:8`, a path that exists in the
project's tree, never the absolute path of the build machine's folder.
"""

import pathlib
import re

import pytest

SOURCE_ROOT = pathlib.Path(__file__).resolve().parents[1]
REPORT = re.compile(r"faulted at ([^\n]+):(\d+):(\d+):\n")

CASES = [
    ("unbound name", "vell/", 'Vell().get("missing")'),
    (
        "integer division by zero",
        "vell/",
        'Vell().run([Statement.let("x", Expr.binary_op(Expr.literal(1), "/", Expr.literal(0)))])',
    ),
    (
        "condition not a Boolean",
        "vell/",
        "Vell().run([Statement.if_(Expr.literal(1), [], [])])",
    ),
    (
        "a Python function raises",
        "src/tarvo/",
        "vell = Vell()\n"
        "vell.run([Statement.fn('f', lambda x: 1 // 0)])\n"
        "vell.run([Statement.let('y', Expr.call('f', Expr.literal(1)))])",
    ),
]


@pytest.mark.parametrize(
    "directory, program", [case[1:] for case in CASES], ids=[case[0] for case in CASES]
)
def test_report_names_a_file_of_the_source_tree(child_python, directory, program):
    code = (
        "from tarvo import Expr, Statement, Vell\n"
        "try:\n"
        + "".join(f"    {line}\n" for line in program.splitlines())
        + "except BaseException as error:\n"
        "    assert type(error).__name__ == 'FaultException', error\n"
        "else:\n"
        "    raise SystemExit('no fault')\n"
    )
    result = child_python(code)
    assert result.returncode == 0, result.stderr
    places = REPORT.findall(result.stderr)
    assert len(places) == 1, result.stderr
    path, line, _column = places[0]
    relative = pathlib.PurePosixPath(path)
    assert not relative.is_absolute(), result.stderr
    assert ".." not in relative.parts, result.stderr
    assert path.startswith(directory), result.stderr
    source = SOURCE_ROOT / relative
    assert source.is_file(), result.stderr
    assert 1 <= int(line) <= len(source.read_text(encoding="utf-8").splitlines())
