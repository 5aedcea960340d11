"""One rule evaluated over many records, split across worker processes.

A Vell interpreter lives in one process, and syntax trees do not pickle: each
worker builds its trees itself, from a builder function that does pickle (a
function defined at the top level of a module), and evaluates its share of the
records. A record whose evaluation faults comes back as the FaultException
itself, with its message: faults pickle like other exceptions. (Each fault
also writes its report to the worker's standard error, as it does anywhere.)

    python examples/process_pool.py [RECORDS] [WORKERS]

The same functions run on Dask's distributed scheduler as they are:

    from distributed import Client, LocalCluster
    with LocalCluster(n_workers=4, threads_per_worker=1) as cluster, Client(cluster) as client:
        outcomes = evaluate_with_dask(client, make_records(100_000))
"""

import itertools
import sys
import time
from concurrent.futures import ProcessPoolExecutor

from tarvo import Expr, Statement, Vell

OUTPUTS = ("total", "per_unit_budget", "over_limit")


def build_rule():
    """The rule: what each record's fields give. A quantity of 0 faults."""
    lit, var, op = Expr.literal, Expr.ident, Expr.binary_op
    return [
        Statement.let("total", op(var("price"), "*", var("quantity"))),
        Statement.let("per_unit_budget", op(var("budget"), "/", var("quantity"))),
        Statement.if_(
            Expr.greater_than(var("total"), var("limit")),
            [Statement.let("over_limit", lit(True))],
            [Statement.let("over_limit", lit(False))],
        ),
    ]


def make_records(count):
    """Records as dicts of field values; every 5000th has a quantity of 0."""
    return [
        {"price": i % 97 + 1, "quantity": i % 5000, "budget": 10000, "limit": 50000}
        for i in range(count)
    ]


def is_fault(outcome):
    # FaultException is not a module attribute; its class name tells it apart.
    return type(outcome).__name__ == "FaultException"


def evaluate_chunk(build, records, outputs=OUTPUTS):
    """Runs the rule from `build()` on each record in a fresh interpreter.

    Returns one outcome per record: a dict of the output names' values, or the
    FaultException that stopped the rule.
    """
    rule = build()
    outcomes = []
    for record in records:
        vell = Vell()
        vell.run([Statement.let(name, Expr.literal(value)) for name, value in record.items()])
        try:
            vell.run(rule)
        except BaseException as error:
            if not is_fault(error):
                raise
            outcomes.append(error)
            continue
        outcomes.append({name: vell.get(name) for name in outputs})
    return outcomes


def chunks_of(records, count):
    size = max(1, -(-len(records) // count))
    return [records[start : start + size] for start in range(0, len(records), size)]


def evaluate_with_processes(records, workers, build=build_rule, context=None):
    """Splits the records into a few chunks per worker process; `context` is a
    multiprocessing context (fork, spawn), the platform's default if None."""
    chunks = chunks_of(records, workers * 4)
    with ProcessPoolExecutor(max_workers=workers, mp_context=context) as pool:
        results = pool.map(evaluate_chunk, itertools.repeat(build), chunks)
        return [outcome for chunk in results for outcome in chunk]


def evaluate_with_dask(client, records, build=build_rule, chunks=16):
    """The same job on a Dask distributed client's workers."""
    futures = client.map(evaluate_chunk, [build] * chunks, chunks_of(records, chunks), pure=False)
    return [outcome for chunk in client.gather(futures) for outcome in chunk]


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    workers = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    started = time.perf_counter()
    outcomes = evaluate_with_processes(make_records(count), workers)
    elapsed = time.perf_counter() - started
    faults = [outcome for outcome in outcomes if is_fault(outcome)]
    over = sum(1 for outcome in outcomes if not is_fault(outcome) and outcome["over_limit"])
    print("%d records on %d processes in %.2f s" % (len(outcomes), workers, elapsed))
    print("%d over the limit, %d faulted" % (over, len(faults)))
    if faults:
        print("first fault: %s" % faults[0])


if __name__ == "__main__":
    main()
