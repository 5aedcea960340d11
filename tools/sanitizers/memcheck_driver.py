"""Runs every operation of tests/test_leaks.py a few times, for valgrind.

Under memcheck a call costs some fifty times what it costs natively, so each
operation runs TARVO_MEMCHECK_ITERATIONS times (default 20): enough for every
path to allocate and free its memory, and for a lost block to be lost more
than once. Fault reports and printed tracebacks go to /dev/null. The driver
checks each operation's own assertions (the expected exception types) and
ends with the machines and statements it made released, so that whatever is
left at exit was lost, not merely still held.
"""

import gc
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests"))

import test_leaks  # noqa: E402  (after the path is set)
from tarvo import Vell  # noqa: E402


def fault_type():
    try:
        Vell().get("an identifier nobody binds")
    except BaseException as error:
        return type(error)
    raise AssertionError("reading an unbound identifier did not fault")


def main():
    iterations = int(os.environ.get("TARVO_MEMCHECK_ITERATIONS", "20"))
    fault = fault_type()
    with test_leaks._quiet():
        for make in test_leaks.OPERATIONS:
            operation, watched = make(fault)
            for _ in range(iterations):
                operation()
            del operation, watched
            gc.collect()
    print("%d operations, %d calls each" % (len(test_leaks.OPERATIONS), iterations))


if __name__ == "__main__":
    main()
