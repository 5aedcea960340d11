"""examples/process_pool.py: one rule over many records in worker processes,
with concurrent.futures and on Dask's distributed scheduler, gives for every
record what evaluating it here gives, faults with their messages included.

Each run is a child interpreter, so a broken pool or a crash in a worker
fails its case, not the suite.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
RECORDS = 12000

DRIVER = """\
import json
import multiprocessing
import sys

import process_pool


def main():
    how, count = sys.argv[1], int(sys.argv[2])
    records = process_pool.make_records(count)
    if how == "dask":
        import logging
        from distributed import Client, LocalCluster

        with LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            dashboard_address=None,
            silence_logs=logging.ERROR,
        ) as cluster, Client(cluster) as client:
            outcomes = process_pool.evaluate_with_dask(client, records)
    else:
        context = multiprocessing.get_context(how)
        outcomes = process_pool.evaluate_with_processes(records, 2, context=context)
    json.dump(
        [
            [type(o).__module__ + "." + type(o).__qualname__, list(o.args)]
            if isinstance(o, BaseException)
            else o
            for o in outcomes
        ],
        sys.stdout,
    )


if __name__ == "__main__":
    main()
"""


def expected_outcome(record):
    # The rule of the example, in Python: all values are small positive ints.
    if record["quantity"] == 0:
        return ["fault_runtime.FaultException", ["attempt to divide by zero"]]
    total = record["price"] * record["quantity"]
    return {
        "total": total,
        "per_unit_budget": record["budget"] // record["quantity"],
        "over_limit": total > record["limit"],
    }


@pytest.mark.parametrize("how", ["fork", "spawn", "dask"])
def test_records_split_across_processes_give_what_one_process_gives(tmp_path, how):
    if how == "dask":
        pytest.importorskip("distributed")
    sys.path.insert(0, str(EXAMPLES))
    try:
        import process_pool
    finally:
        sys.path.remove(str(EXAMPLES))
    (tmp_path / "driver.py").write_text(DRIVER)
    path = [str(EXAMPLES)] + [p for p in [os.environ.get("PYTHONPATH")] if p]
    result = subprocess.run(
        [sys.executable, str(tmp_path / "driver.py"), how, str(RECORDS)],
        capture_output=True,
        text=True,
        cwd=str(tmp_path),
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(path)),
        timeout=300,
    )
    # Under the sanitized module, LeakSanitizer ends the process with an abort
    # at exit when the interpreter or Dask left memory behind; the sanitized
    # run judges those reports itself (errors always, leaks through our code),
    # so here only the output counts then.
    allowed = {0, -6} if how == "dask" and os.environ.get("TARVO_SANITIZED") == "1" else {0}
    assert result.returncode in allowed, result.stderr[-4000:]
    outcomes = json.loads(result.stdout)
    expected = [expected_outcome(r) for r in process_pool.make_records(RECORDS)]
    assert len(outcomes) == len(expected)
    mismatches = [(i, o, e) for i, (o, e) in enumerate(zip(outcomes, expected)) if o != e]
    assert not mismatches, mismatches[:5]
    # The records include faults, so the check above covers their way back.
    assert sum(isinstance(e, list) for e in expected) == 3
