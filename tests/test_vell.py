"""The interpreter object: run, get and the text form of its store."""

import random
import signal
import sys
import sysconfig
import threading
import time

import pytest

from tarvo import Expr, Statement, Vell

lit = Expr.literal
ident = Expr.ident
let = Statement.let


def marker(name):
    return let(name, lit(True))


def test_new_interpreter_is_empty():
    vell = Vell()
    assert vell.run([]) is None
    assert repr(vell) == "Machine { vars: {} }"


def test_text_form_lists_every_binding():
    vell = Vell()
    vell.run([let("x", lit(5)), let(2, lit([None, "a"])), let("x", lit(6))])
    x, two = 'S("x"): Number(Int(6))', 'U(2): Vector([Null, String("a")])'
    # Entry order depends on the store's hash keys.
    assert repr(vell) in {
        "Machine { vars: {%s, %s} }" % (x, two),
        "Machine { vars: {%s, %s} }" % (two, x),
    }


@pytest.mark.parametrize(
    "value, text",
    [
        (1.0, "Float(1.0)"),
        (0.0, "Float(0.0)"),
        (-0.0, "Float(-0.0)"),
        (0.5, "Float(0.5)"),
        (-3.25, "Float(-3.25)"),
        (0.1, "Float(0.1)"),
        (1e15, "Float(1000000000000000.0)"),
        (9999999999999998.0, "Float(9999999999999998.0)"),
        (1e16, "Float(1e16)"),
        (-2.5e20, "Float(-2.5e20)"),
        (0.0001, "Float(0.0001)"),
        (0.00001, "Float(1e-5)"),
        (1.5e-5, "Float(1.5e-5)"),
        (5e-324, "Float(5e-324)"),
        (1.7976931348623157e308, "Float(1.7976931348623157e308)"),
        (float("nan"), "Float(NaN)"),
        (float("inf"), "Float(inf)"),
        (float("-inf"), "Float(-inf)"),
        (0, "Int(0)"),
        (-1, "Int(-1)"),
        (-(2**63), "Int(-9223372036854775808)"),
    ],
)
def test_number_text_forms(text_form, value, text):
    assert text_form(value) == "Number(%s)" % text


@pytest.mark.parametrize(
    "value, text",
    [
        ('a"b\\c\n', 'String("a\\"b\\\\c\\n")'),
        ("\t\r\0", 'String("\\t\\r\\0")'),
        ("it's", 'String("it\'s")'),
        ("\u00e9t\u00e9 \U0001d11e", 'String("\u00e9t\u00e9 \U0001d11e")'),
        ("e\u0301", 'String("e\\u{301}")'),
        ("\x07\x7f", 'String("\\u{7}\\u{7f}")'),
    ],
)
def test_string_text_forms(text_form, value, text):
    assert text_form(value) == text


def test_identifier_and_function_text_forms():
    def function(x):
        return x

    vell = Vell()
    vell.run([Statement.fn('a"b', function)])
    assert repr(vell) == 'Machine { vars: {S("a\\"b"): Function(PyVellFn { f: Py(%s) })} }' % hex(
        id(function)
    )


@pytest.mark.parametrize(
    "stmts, message",
    [
        ("let", "argument 'stmts': Can't extract `str` to `Vec`"),
        ({1: 2}, "argument 'stmts': 'dict' object cannot be converted to 'Sequence'"),
        ({marker("a")}, "argument 'stmts': 'set' object cannot be converted to 'Sequence'"),
        (
            (s for s in [marker("a")]),
            "argument 'stmts': 'generator' object cannot be converted to 'Sequence'",
        ),
        (marker("a"), "argument 'stmts': 'Statement' object cannot be converted to 'Sequence'"),
        (5, "argument 'stmts': 'int' object cannot be converted to 'Sequence'"),
        (None, "argument 'stmts': 'NoneType' object cannot be converted to 'Sequence'"),
        ([marker("a"), 5], "argument 'stmts': 'int' object cannot be converted to 'Statement'"),
        (
            [marker("a"), lit(1)],
            "argument 'stmts': 'Expr' object cannot be converted to 'Statement'",
        ),
        (range(1), "argument 'stmts': 'int' object cannot be converted to 'Statement'"),
    ],
)
def test_refused_statement_lists_run_nothing(stmts, message):
    vell = Vell()
    with pytest.raises(TypeError) as info:
        vell.run(stmts)
    assert str(info.value) == message
    assert repr(vell) == "Machine { vars: {} }"


class Breaks:
    """A sequence whose second element cannot be taken."""

    def __init__(self, first):
        self.first = first

    def __len__(self):
        return 2

    def __getitem__(self, index):
        if index == 0:
            return self.first
        raise LookupError("second element")


def test_failing_iteration_runs_nothing():
    vell = Vell()
    with pytest.raises(LookupError, match="second element"):
        vell.run(Breaks(marker("a")))
    assert repr(vell) == "Machine { vars: {} }"


class Understated:
    """A sequence that claims one element and yields all of its items."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return 1

    def __getitem__(self, index):
        return self.items[index]


# Short lists are held inline by run, longer ones on the heap, and a sequence
# that understates its length grows the holding while it is read: each way
# runs every statement in order and gives back every count it took. Without
# the interpreter lock a list is read some items at a time (32): the lengths
# around those edges too.
@pytest.mark.parametrize("count", [0, 1, 8, 9, 31, 32, 33, 40, 64, 65, 100])
@pytest.mark.parametrize("shape", [list, tuple, Understated], ids=["list", "tuple", "seq"])
def test_statement_lists_of_every_length_run_in_order(shape, count):
    vell = Vell()
    vell.run([let("trace", lit(""))])
    statements = [
        let("trace", Expr.binary_op(ident("trace"), "+", lit("%d," % i))) for i in range(count)
    ]
    counts = [sys.getrefcount(s) for s in statements]
    assert vell.run(shape(statements)) is None
    assert vell.get("trace") == "".join("%d," % i for i in range(count))
    assert [sys.getrefcount(s) for s in statements] == counts


@pytest.mark.parametrize("count", [1, 8, 9, 40])
@pytest.mark.parametrize("shape", [list, tuple, Understated], ids=["list", "tuple", "seq"])
def test_refused_last_element_releases_the_statements_taken(shape, count):
    vell = Vell()
    statements = [marker("m%d" % i) for i in range(count)]
    counts = [sys.getrefcount(s) for s in statements]
    with pytest.raises(TypeError, match="'int' object cannot be converted to 'Statement'"):
        vell.run(shape(statements + [5]))
    assert repr(vell) == "Machine { vars: {} }"
    assert [sys.getrefcount(s) for s in statements] == counts


# A refused element inside a batch of items read together, or at its edges,
# leaves no count on the statements read with it or not read at all.
@pytest.mark.parametrize("at", [0, 5, 31, 32, 33, 63, 64, 70])
def test_refused_element_amid_a_long_list_releases_every_count(at):
    vell = Vell()
    statements = [marker("m%d" % i) for i in range(70)]
    counts = [sys.getrefcount(s) for s in statements]
    with pytest.raises(TypeError, match="'int' object cannot be converted to 'Statement'"):
        vell.run(statements[:at] + [5] + statements[at:])
    assert repr(vell) == "Machine { vars: {} }"
    assert [sys.getrefcount(s) for s in statements] == counts


def test_tuple_of_statements_runs_like_a_list():
    vell = Vell()
    vell.run((let("a", lit(1)), let("b", ident("a"))))
    assert vell.get("b") == 1


def test_run_keeps_the_list_and_runs_it_again(raises_fault):
    calls = []
    program = [
        Statement.fn("count", lambda x: calls.append(x)),
        let("c", Expr.call("count", lit("go"))),
    ]
    first, second = Vell(), Vell()
    first.run(program)
    first.run(program)
    second.run(program[:1])
    assert calls == ["go", "go"]
    assert first.get("c") is None
    first.run([let("only_first", lit(1))])
    with raises_fault('Value cannot be found: S("only_first")'):
        second.get("only_first")


def test_changing_the_list_during_the_run_has_no_effect():
    vell = Vell()
    program = []

    def mutate(x):
        program.clear()
        program.append(marker("late"))
        return x

    program.extend([Statement.fn("m", mutate), let("a", Expr.call("m", lit(1))), let("b", lit(2))])
    vell.run(program)
    assert vell.get("b") == 2
    assert "late" not in repr(vell)


def test_faulting_run_keeps_what_ran_before(raises_fault):
    vell = Vell()
    with raises_fault("attempt to divide by zero"):
        vell.run(
            [
                let("a", lit(1)),
                let("b", lit(2)),
                let("c", Expr.binary_op(lit(1), "/", lit(0))),
                let("d", lit(4)),
            ]
        )
    assert [vell.get("a"), vell.get("b")] == [1, 2]
    for name in ("c", "d"):
        with raises_fault('Value cannot be found: S("%s")' % name):
            vell.get(name)


def test_integer_and_string_identifiers_are_different_variables(raises_fault):
    vell = Vell()
    vell.run([let(1, lit("int one")), let("1", lit("str one"))])
    assert vell.get(1) == "int one"
    assert vell.get("1") == "str one"
    assert vell.get(True) == "int one"
    vell = Vell()
    vell.run([let(7, lit(0))])
    with raises_fault('Value cannot be found: S("7")'):
        vell.get("7")


def test_get_returns_python_lists_for_sequences():
    vell = Vell()
    vell.run([let("t", lit((1, 2))), let("f", lit(0.5)), let("n", lit(None))])
    got = [vell.get("t"), vell.get("f"), vell.get("n")]
    assert got == [[1, 2], 0.5, None]
    assert [type(item) for item in got] == [list, float, type(None)]


def test_function_vector_read_faults_and_leaves_the_store(raises_fault):
    vell = Vell()
    vell.run([Statement.fn("f", lambda x: x), let("v", Expr.vector([ident("f")]))])
    with raises_fault():
        vell.get("v")
    with pytest.raises(TypeError):
        vell.get("f")
    assert repr(vell).count("PyVellFn") == 2


def test_called_function_may_use_the_running_interpreter():
    vell = Vell()
    seen = {}

    def reenter(x):
        vell.run([let("y", lit(x * 10))])
        seen["x"] = vell.get("x")
        seen["text"] = repr(vell)
        return x + 1

    vell.run(
        [
            Statement.fn("g", reenter),
            let("x", lit(4)),
            let("z", Expr.call("g", ident("x"))),
            # The nested run's binding is visible to the rest of the outer run.
            let("w", Expr.binary_op(ident("y"), "+", ident("z"))),
        ]
    )
    assert vell.get("w") == 45
    assert seen["x"] == 4
    assert 'S("y"): Number(Int(40))' in seen["text"]


@pytest.mark.parametrize("before, after", [(1, 1), (70, 3), (200, 130)])
def test_counter_steps_around_a_call_see_and_keep_its_binding(before, after):
    # Steps of one name that follow each other run under one lock: the call
    # between them must find every step before it done and none after it,
    # and the steps after it must start from what it bound.
    vell = Vell()
    seen = []

    def look(x):
        seen.append(vell.get("c"))
        vell.run([let("c", lit(1000))])
        return x

    step = let("c", Expr.binary_op(ident("c"), "+", lit(1)))
    vell.run([Statement.fn("look", look), let("c", lit(0))]
             + [step] * before + [let("x", Expr.call("look", lit(0)))] + [step] * after)
    assert seen == [before]
    assert vell.get("c") == 1000 + after


def test_let_binds_after_a_called_function_rebinds_its_identifier():
    vell = Vell()

    def rebind(x):
        vell.run([let("x", lit("inner"))])
        return "outer"

    vell.run([Statement.fn("g", rebind), let("x", Expr.call("g", lit(None)))])
    assert vell.get("x") == "outer"


def test_threads_share_one_interpreter():
    vell = Vell()

    def pause(x):
        time.sleep(0)  # lets other threads run in the middle of this run
        return x

    vell.run([Statement.fn("pause", pause)])
    errors = []
    threads_count, rounds = 8, 100

    def work(t):
        try:
            for k in range(rounds):
                name = "t%d_%d" % (t, k)
                vell.run(
                    [
                        let(name, Expr.call("pause", lit([t, k]))),
                        let("last%d" % t, ident(name)),
                    ]
                )
                assert vell.get(name) == [t, k]
                repr(vell)
        except BaseException as error:
            errors.append(error)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(threads_count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    for t in range(threads_count):
        assert vell.get("last%d" % t) == [t, rounds - 1]
        for k in range(rounds):
            assert vell.get("t%d_%d" % (t, k)) == [t, k]


def test_interpreter_made_on_one_thread_works_on_another():
    holder = []
    thread = threading.Thread(target=lambda: holder.append(Vell()))
    thread.start()
    thread.join()
    (vell,) = holder
    vell.run([let("x", lit(1))])
    assert vell.get("x") == 1


# get and set keep the identifiers of the name objects they were last given
# (a few, by the objects' addresses): every name must still find its own
# binding, whatever the order, and a kept name must stay alive, so that a new
# object made where a dropped one lay is never taken for it.
def test_names_given_again_and_again_find_their_own_bindings():
    vell = Vell()
    names = ["n%d" % i for i in range(100)] + list(range(100)) + ["%d" % i for i in range(100)]
    for round_ in range(3):
        for i, name in enumerate(names):
            vell.set(name, (round_, i))
        order = names[::-1] if round_ % 2 else names
        assert [vell.get(name) for name in order] == [
            [round_, names.index(name)] for name in order
        ]
    # 1 and "1" stay different names.
    assert vell.get(1) == [2, 101] and vell.get("1") == [2, 201]


@pytest.mark.parametrize("name, shown", [("late", 'S("late")'), (12345, "U(12345)")])
def test_kept_name_read_unbound_then_bound(raises_fault, name, shown):
    # The first get keeps the name object; the later ones find it kept, with
    # no binding behind it yet, and must still fault, then see the binding
    # once there is one, whichever way it is made.
    vell = Vell()
    for _ in range(3):
        with raises_fault("Value cannot be found: " + shown):
            vell.get(name)
    vell.set(name, 5)
    assert vell.get(name) == 5
    vell.run([let(name, lit("six"))])
    assert vell.get(name) == "six"
    # Another Vell keeps its own names: the same object is unbound there.
    with raises_fault("Value cannot be found: " + shown):
        Vell().get(name)


# get may give a kept name's number as the very object it made for that name
# last, but only while the binding holds the same number, to the bit and of
# the same kind. Each step rebinds the name one way, and two gets after it
# must both read what was bound.
REREADS = [
    ("ints", [1, 2, 2, -(2**63), 2**63 - 1, 7]),
    ("an int and a float of one value", [1, 1.0, 1, 2.0, 2]),
    ("zeros", [0.0, -0.0, 0.0, 0, -0.0]),
    ("nan and infinities", [float("nan"), float("inf"), float("nan"), -float("inf"), 1e308]),
    ("other kinds between", [5, "5", 5, [5], 5, None, 5.0, True, 1]),
]


def bind_by_set(vell, name, value):
    vell.set(name, value)


def bind_by_let(vell, name, value):
    vell.run([let(name, lit(value))])


def bind_by_computing(vell, name, value):
    # A number bound, then x = x * 1 run on it, which steps it in place;
    # anything else is bound by a let of its literal.
    vell.run([let(name, lit(value))])
    if type(value) in (int, float):
        vell.run([let(name, Expr.binary_op(ident(name), "*", lit(1)))])


@pytest.mark.parametrize("bind", [bind_by_set, bind_by_let, bind_by_computing])
@pytest.mark.parametrize("values", [v for _, v in REREADS], ids=[n for n, _ in REREADS])
def test_kept_name_reads_each_number_bound(values, bind):
    vell = Vell()
    for value in values:
        bind(vell, "x", value)
        for got in (vell.get("x"), vell.get("x")):
            assert type(got) is type(value)
            assert repr(got) == repr(value)


def test_new_name_objects_made_in_the_place_of_dropped_ones(raises_fault):
    vell = Vell()
    for i in range(2000):
        name = "fresh%d" % i
        vell.set(name, i)
        assert vell.get(name) == i
        del name
    for i in range(2000):
        other = "other%d" % i
        with raises_fault('Value cannot be found: S("%s")' % other):
            vell.get(other)
    assert vell.get("fresh1999") == 1999


def test_kept_names_are_few_and_released_with_their_vell():
    names = ["name%d" % i for i in range(200)]

    def counts():
        return [sys.getrefcount(name) for name in names]

    before = counts()
    vell = Vell()
    for name in names:
        vell.set(name, 1)
        vell.get(name)
    del name
    kept = [after - count for after, count in zip(counts(), before)]
    assert set(kept) <= {0, 1} and sum(kept) <= 16
    del vell
    assert counts() == before


@pytest.mark.skipif(
    bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
    reason="a free-threaded build keeps no names",
)
def test_four_names_used_in_turn_all_stay_kept():
    # A record's fields and a result: up to four names given in turn must
    # all stay kept, wherever their objects lie, or every call converts one
    # again and loses its cache. Each kept name holds one more reference.
    def counts(names):
        return [sys.getrefcount(name) for name in names]

    # Groups drawn from a pool, so that their objects lie anywhere apart.
    pool = ["name%d" % i for i in range(2000)]
    draw = random.Random(5)
    for _ in range(300):
        names = draw.sample(pool, 4)
        before = counts(names)
        vell = Vell()
        for _ in range(2):
            for i in range(4):
                vell.set(names[i], 1)
        assert [after - count for after, count in zip(counts(names), before)] == [1] * 4
        del vell
        assert counts(names) == before


@pytest.mark.parametrize(
    "name, error",
    [
        (-1, ValueError),
        (2**64, ValueError),
        (1.5, TypeError),
        ("\ud800", TypeError),
    ],
)
def test_refused_names_leave_the_kept_ones_as_they_were(name, error):
    vell = Vell()
    good = "good"
    vell.set(good, 1)
    with pytest.raises((TypeError, ValueError)):
        vell.get(name)
    with pytest.raises((TypeError, ValueError)):
        vell.set(name, 2)
    assert vell.get(good) == 1
    assert repr(vell) == 'Machine { vars: {S("good"): Number(Int(1))} }'


# A signal handler runs from inside a binding's poll when nothing else asks
# for it (set called from C, here by map): there it sets forty other names,
# enough to claim every kept entry. The set under way must still bind the
# name it was given, not whatever its entry was given meanwhile.
def test_signal_handlers_run_by_sets_poll_leave_its_name_alone():
    vell = Vell()
    names = ["main%d" % i for i in range(16)]
    others = ["other%d" % i for i in range(40)]
    calls = []
    wrong = []
    busy = []

    def handler(signum, frame):
        # The handler's own sets poll too: a nested call would bind the
        # others anew while this one is half-way.
        if busy:
            return
        busy.append(signum)
        for other in others:
            if calls and vell.get(other) != -len(calls):
                wrong.append((other, vell.get(other)))
        calls.append(signum)
        for other in others:
            vell.set(other, -len(calls))
        busy.pop()

    rounds = 2000
    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.0002, 0.0002)
    try:
        deadline = time.monotonic() + 20
        while len(calls) < 50 and time.monotonic() < deadline:
            list(map(vell.set, names * rounds, range(len(names) * rounds)))
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert len(calls) >= 50
    assert wrong == []
    assert [vell.get(name) for name in names] == [
        (rounds - 1) * len(names) + i for i in range(len(names))
    ]
