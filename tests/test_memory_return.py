"""Memory of a large value goes back to the system once nothing holds it.

Measured in a child interpreter, whose resident memory holds nothing of other
tests: the value is built, read at its peak, dropped by rebinding its name,
and read again. The Python list it was made from stays alive throughout, so
that only the language's own memory changes.
"""

import pytest

# A value's block is 48 bytes; the vector's array of references (8 bytes an
# element) is not counted on, since the allocator may keep it (the sanitizers'
# allocators do). At least four fifths of the blocks' memory must go.
BLOCK_BYTES = 48
SHARE_RETURNED = 0.8

CHILD = """
import gc, os, sys
from tarvo import Expr, Statement, Vell

def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

n = int(sys.argv[1])
items = [{item}] * n
v = Vell()
v.run([Statement.let("keep", Expr.literal(1)), Statement.let("big", Expr.literal(items))])
{drop_where}
"""

DROP_HERE = """
gc.collect()
peak = resident()
v.run([Statement.let("big", Expr.literal(0))])
gc.collect()
print(peak - resident())
"""

# Dropped by a thread that ends afterwards: the blocks pass through its list
# and go to the pool at its exit.
DROP_ON_THREAD = """
import threading
gc.collect()
peak = resident()
thread = threading.Thread(target=v.run, args=([Statement.let("big", Expr.literal(0))],))
thread.start()
thread.join()
gc.collect()
print(peak - resident())
"""


@pytest.mark.parametrize("drop_where", [DROP_HERE, DROP_ON_THREAD], ids=["here", "thread"])
@pytest.mark.parametrize("item", ["0.5", "[1, 2.5]"], ids=["numbers", "vectors"])
def test_resident_memory_falls_after_a_large_value_is_dropped(child_python, drop_where, item):
    n = 1_000_000
    # A vector element holds two numbers: three blocks each.
    blocks = n * (3 if item.startswith("[") else 1)
    code = CHILD.format(item=item, drop_where=drop_where).replace("sys.argv[1]", str(n))
    result = child_python(code)
    assert result.returncode == 0, result.stderr
    fall = int(result.stdout.split()[-1])
    assert fall >= SHARE_RETURNED * blocks * BLOCK_BYTES, (fall, blocks)
