"""Smoke test of an installed tarvo distribution, run by tools/test_dists in a
fresh venv: the module comes from that venv's site-packages, not from the
source tree, runs a program, carries its metadata and stub package, and a
fault from a worker process comes back with its class and message.

With --mypy (mypy installed in the venv), a user's script is checked with
`mypy --strict` and no search path: correct use passes, a wrong argument is
flagged.
"""

import multiprocessing
import os
import subprocess
import sys
import sysconfig
import tempfile
from concurrent.futures import ProcessPoolExecutor
from importlib import metadata

import tarvo
from tarvo import Expr, Statement, Vell


def divide(divisor):
    vell = Vell()
    vell.run([Statement.let("q", Expr.binary_op(Expr.literal(84), "/", Expr.literal(divisor)))])
    return vell.get("q")


def main():
    site = os.path.realpath(sysconfig.get_paths()["platlib"])
    location = os.path.realpath(tarvo.__file__)
    assert os.path.dirname(location) == site, (location, site)
    assert os.path.isfile(os.path.join(site, "tarvo-stubs", "__init__.pyi"))
    assert not os.path.exists(os.path.join(site, "tarvo.pyi"))

    assert divide(2) == 42

    meta = metadata.metadata("tarvo")
    assert meta["License-Expression"] == "MIT", meta["License-Expression"]
    classifiers = meta.get_all("Classifier")
    assert "Typing :: Typed" in classifiers, classifiers
    assert "tarvo" in (meta["Description"] or meta.get_payload() or "")
    files = [str(f) for f in metadata.files("tarvo")]
    assert any(f.endswith("LICENSE") for f in files), files

    with ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as pool:
        error = pool.submit(divide, 0).exception()
    name = type(error).__module__ + "." + type(error).__qualname__
    assert name == "fault_runtime.FaultException", name
    assert error.args == ("attempt to divide by zero",), error.args
    if "--mypy" in sys.argv[1:]:
        check_user_script()
    print("smoke test passed:", location)


USER_SCRIPT = """\
from tarvo import Expr, Statement, Vell

vell = Vell()
vell.run([Statement.let("total", Expr.binary_op(Expr.literal(20), "+", Expr.literal(22)))])
print(vell.get("total"))
"""

WRONG_LINE = 'Statement.let("x", 5)\n'
WRONG_ERROR = (
    'user.py:6: error: Argument 2 to "let" of "Statement" has incompatible type '
    '"int"; expected "Expr"  [arg-type]'
)


def check_user_script():
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    with tempfile.TemporaryDirectory() as folder:
        for text, expected in [(USER_SCRIPT, []), (USER_SCRIPT + WRONG_LINE, [WRONG_ERROR])]:
            with open(os.path.join(folder, "user.py"), "w") as script:
                script.write(text)
            result = subprocess.run(
                [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "user.py"],
                cwd=folder,
                env=env,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                universal_newlines=True,
            )
            assert result.stdout.splitlines() == expected, result.stdout
            assert result.returncode == (1 if expected else 0), result.stdout


if __name__ == "__main__":
    main()
