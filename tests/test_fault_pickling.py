"""A FaultException crosses process boundaries: it pickles in the process that
raised it and unpickles, with its message, in any process that has tarvo
installed, even one that has not imported tarvo yet.

Each case runs in a child interpreter, so a pool that breaks or a crash while
unpickling fails the case without taking the suite with it.
"""

import json
import os
import subprocess
import sys

import pytest

# The worker module lives in its own file so that spawned workers can import
# it. It imports tarvo only inside the function: the parent then never imports
# tarvo itself unless it asks to, and whatever makes the fault's class
# importable there has to work without it.
WORKER = """\
def divide(divisor):
    from tarvo import Expr, Statement, Vell

    vell = Vell()
    vell.run([Statement.let("q", Expr.binary_op(Expr.literal(7), "/", Expr.literal(divisor)))])
    return vell.get("q")


def divide_into(queue, divisor):
    # multiprocessing's own Pool passes on only Exception subclasses (a
    # BaseException ends its worker), so a plain Process sends its outcome
    # through a queue, which pickles it as the pool would.
    try:
        queue.put(divide(divisor))
    except BaseException as error:
        queue.put(error)
"""

PARENT = """\
import json
import multiprocessing
import sys
from concurrent.futures import ProcessPoolExecutor

import fault_worker


def main():
    method, pool_kind, import_first = sys.argv[1:4]
    if import_first == "tarvo":
        import tarvo
    context = multiprocessing.get_context(method)
    if pool_kind == "executor":
        with ProcessPoolExecutor(max_workers=1, mp_context=context) as pool:
            futures = [pool.submit(fault_worker.divide, d) for d in (2, 0)]
            results = []
            for future in futures:
                error = future.exception()
                results.append(future.result() if error is None else error)
    else:
        queue = context.Queue()
        results = []
        for d in (2, 0):
            worker = context.Process(target=fault_worker.divide_into, args=(queue, d))
            worker.start()
            results.append(queue.get(timeout=60))
            worker.join()
    value, error = results
    error_type = type(error)

    # The class the parent received is the one tarvo raises in this process too.
    import tarvo
    try:
        tarvo.Vell().get("unbound")
    except BaseException as local:
        local_type = type(local)

    json.dump(
        {
            "value": value,
            "name": error_type.__module__ + "." + error_type.__qualname__,
            "bases": [b.__name__ for b in error_type.__bases__],
            "args": list(error.args),
            "same_class": error_type is local_type,
            "exported": hasattr(tarvo, "FaultException"),
        },
        sys.stdout,
        default=repr,
    )


if __name__ == "__main__":
    main()
"""

MESSAGE = "attempt to divide by zero"


def run_parent(tmp_path, *arguments):
    (tmp_path / "fault_worker.py").write_text(WORKER)
    (tmp_path / "parent.py").write_text(PARENT)
    # The worker module's folder goes first; a PYTHONPATH the suite runs
    # under (the sanitized build's module folder) is kept.
    path = [str(tmp_path)] + [p for p in [os.environ.get("PYTHONPATH")] if p]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    result = subprocess.run(
        [sys.executable, str(tmp_path / "parent.py")] + list(arguments),
        capture_output=True,
        text=True,
        cwd=str(tmp_path),
        env=env,
        timeout=180,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    return json.loads(result.stdout)


@pytest.mark.parametrize("method", ["spawn", "fork"])
@pytest.mark.parametrize("pool_kind", ["executor", "process"])
@pytest.mark.parametrize("import_first", ["tarvo", "nothing"])
def test_fault_from_a_worker_process_keeps_class_and_message(tmp_path, method, pool_kind, import_first):
    outcome = run_parent(tmp_path, method, pool_kind, import_first)
    assert outcome == {
        "value": 3,
        "name": "fault_runtime.FaultException",
        "bases": ["BaseException"],
        "args": [MESSAGE],
        "same_class": True,
        "exported": False,
    }


@pytest.mark.parametrize(
    "imports",
    [
        "import fault_runtime, tarvo",
        "import tarvo, fault_runtime",
        "import fault_runtime; from tarvo import Vell",
    ],
)
def test_fault_runtime_names_the_class_tarvo_raises(child_python, imports):
    result = child_python(
        imports
        + """
import pickle, sys, tarvo
try:
    tarvo.Vell().get("unbound")
except BaseException as error:
    fault = error
copy = pickle.loads(pickle.dumps(fault))
assert type(fault) is sys.modules["fault_runtime"].FaultException
assert type(copy) is type(fault) and copy.args == ('Value cannot be found: S("unbound")',)
assert not hasattr(tarvo, "FaultException")
print("ok")
"""
    )
    assert (result.returncode, result.stdout) == (0, "ok\n"), result.stderr


def test_fault_runtime_imported_again_after_removal_says_why(child_python):
    # tarvo serves only the first fault_runtime module; a second one would lack
    # the class and fail only later, at the first unpickling.
    result = child_python(
        """
import sys, tarvo
del sys.modules["fault_runtime"]
try:
    import fault_runtime
except ImportError as error:
    print(error)
"""
    )
    assert result.stdout == (
        "fault_runtime was imported again after it was removed from sys.modules; "
        "tarvo gives FaultException only to the first one\n"
    ), result.stderr


def test_fault_runtime_has_the_class_only(child_python):
    result = child_python(
        """
import fault_runtime
print(hasattr(fault_runtime, "FaultException"))
for name in ["Vell", "faultexception", ""]:
    try:
        getattr(fault_runtime, name)
    except AttributeError as error:
        print(error)
"""
    )
    assert result.stdout.splitlines() == [
        "True",
        "module 'fault_runtime' has no attribute 'Vell'",
        "module 'fault_runtime' has no attribute 'faultexception'",
        "module 'fault_runtime' has no attribute ''",
    ], result.stderr
