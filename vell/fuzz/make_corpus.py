#!/usr/bin/env python3
"""Writes the seed corpus of program_fuzzer into corpus/.

Each seed is a small program in the byte form program_decoder.cpp reads: one
byte per choice, the choice being the byte modulo the number of options. The
helpers below mirror the decoder's choices one to one, so a seed says what it
builds. Run from anywhere: python3 vell/fuzz/make_corpus.py
"""
import hashlib
import pathlib
import shutil

# ---- names ----
def U(k):  # U(0), U(1), U(2)
    return [0, k]
UMAX = [3]
X = [4]
S0 = [5]  # S("0"), not the same name as U(0)
EMPTY = [6]
def RAW_NAME(data):
    return [7, len(data)] + list(data)

# ---- leaf values ----
NULL = [0]
def BOOL(b):
    return [1, int(b)]
def STR(k):  # 0 "", 1 "a", 2 quotes, 3 control, 4 combining, 5 DEL, 6 ill-formed, 7 cut short,
    return [2, k]  # 8 surrogate, 9 overlong, 10 joiners and emoji, 11 past the last code point
def RAW_STR(data):
    return [2, 12, len(data)] + list(data)
def INT(k):  # 0 0, 1 1, 2 -1, 3 INT64_MIN, 4 INT64_MAX, 6 2**53+1
    return [3, 1, k]
def SMALL_INT(v):
    return [3, 1, 5, v & 0xFF]
def FLOAT(k):  # 0 NaN, 1 -NaN, 2 inf, 3 -inf, 4 -0.0, 5 0.0, 6 denorm_min, 7 -denorm_min,
    return [3, 0, k]  # 8 min normal, 9 max, 10 1e16, 11 1e-4, 12 0.1, 13 2**53+1
NAN, NEG_NAN, INF, NEG_INF, NEG_ZERO, ZERO, DENORM = (FLOAT(k) for k in range(7))

# ---- values (in literals) ----
def V(leaf):
    return [3] + leaf
def VVEC(*items):
    return [0, len(items)] + sum(items, [])
def VFUNC(script):
    return [1] + script
def VDEEP(selector, leaf, sibling=0, side=NULL):
    return [2] + selector + [sibling] + leaf + side

# ---- chain lengths ----
def SHORT(n):
    return [n]
AT_LIMIT = [0xF0]      # 9999 levels: a tree on a leaf exactly at the limit
ONE_PAST = [0xF1]      # 10000 levels: a tree one past (a vector value on a leaf at) the limit
TWO_PAST = [0xF2]
def NEAR(below):       # 9999 - below levels
    return [0xF4, below]

# ---- expressions ----
def LIT(value):
    return [0] + value
def LEAF(leaf):
    return LIT(V(leaf))
def ID(name):
    return [1] + name
ADD, SUB, MUL, DIV = range(4)
def BIN(op, left, right, by_value=0):
    return [2, op, by_value] + left + right
def EQ(left, right, by_value=0):
    return [3, 0, by_value] + left + right
def GT(left, right, by_value=0):
    return [5, 0, by_value] + left + right
def LT(left, right, by_value=0):
    return [6, 0, by_value] + left + right
def NOT(operand, by_value=0):
    return [4, by_value] + operand
def CALL(name, argument, by_value=0):
    return [7] + name + [by_value] + argument
def VEC(*items, by_value=0):
    return [8, len(items), by_value] + sum(items, [])
def SHARED(k):
    return [9, k]
# Wrappers: 0 Not, 1 [x], 2 BinaryOp, 3 Equals, 4 GreaterThan, 5 LessThan, 6 Call, 7 [side, x]
def DEEP(length, wrapper, base, side=NULL, op=ADD, name=X, by_value=0, side_first=0):
    return [10] + length + [wrapper, by_value, side_first, op] + name + side + base
def BASE_LIT(leaf):
    return [0] + leaf
def BASE_ID(name):
    return [1] + name

# ---- statements ----
def LET(name, expr, by_value=0):
    return [5 if by_value else 0] + name + expr
def IF(condition, then, otherwise, by_value=0):
    return ([6 if by_value else 1] + condition + [len(then)] + sum(then, []) + [len(otherwise)] +
            sum(otherwise, []))
def FN(name, script):
    return [2] + name + script
def DEEP_IF(length, condition, descend, name, leaf, by_value=0):
    return [3] + length + [int(condition), int(descend), by_value] + name + leaf

# ---- function scripts ----
def SCRIPT(actions, result=0, name=0):  # result: 0 argument, 1 Null, 2 itself, 3 last value
    return [name, len(actions)] + sum(actions, []) + [result]
def BIND_ARGUMENT(name):
    return [0] + name
def BIND_SELF(name):
    return [1] + name
def READ(name):
    return [2] + name
def EVALUATE(expr):
    return [3] + expr
def RUN(*statements):
    return [4, len(statements)] + sum(statements, [])
FAULT = [5]

# ---- program steps ----
def RUN_STEP(statement):
    return [0] + statement
def EVAL_STEP(expr):
    return [2] + expr

# Seeds near the nesting limit are few: one costs as much to run as hundreds of
# small ones, and the fuzzer derives more of them from these.
SEEDS = {
    "let_then_read": [RUN_STEP(LET(X, LEAF(SMALL_INT(5)))), EVAL_STEP(ID(X))],
    "unbound_name": [EVAL_STEP(ID(U(2)))],
    "int_arithmetic": [EVAL_STEP(BIN(op, LEAF(INT(4)), LEAF(INT(2)))) for op in range(4)],
    "int_edges": [EVAL_STEP(BIN(ADD, LEAF(INT(4)), LEAF(INT(1)))),
                  EVAL_STEP(BIN(DIV, LEAF(INT(3)), LEAF(INT(2)))),
                  EVAL_STEP(BIN(DIV, LEAF(INT(1)), LEAF(INT(0)))),
                  EVAL_STEP(BIN(MUL, LEAF(INT(3)), LEAF(INT(2))))],
    "float_edges": [EVAL_STEP(BIN(ADD, LEAF(NAN), LEAF(INF))),
                    EVAL_STEP(BIN(SUB, LEAF(INF), LEAF(INF))),
                    EVAL_STEP(BIN(DIV, LEAF(SMALL_INT(1)), LEAF(NEG_ZERO))),
                    EVAL_STEP(BIN(MUL, LEAF(DENORM), LEAF(FLOAT(12))))],
    "mixed_numbers": [EVAL_STEP(EQ(LEAF(INT(1)), LEAF(FLOAT(12)))),
                      EVAL_STEP(LT(LEAF(INT(6)), LEAF(FLOAT(13)))),
                      EVAL_STEP(GT(LEAF(NEG_NAN), LEAF(NEG_INF)))],
    "strings": [EVAL_STEP(BIN(ADD, LEAF(STR(k)), LEAF(STR(k + 1)))) for k in range(0, 12, 2)],
    "string_sub": [EVAL_STEP(BIN(SUB, LEAF(STR(1)), LEAF(STR(1))))],
    "raw_string": [EVAL_STEP(LEAF(RAW_STR(b"\x00\xc3\xa9\xcc\x81\xf0\x9f"))),
                   EVAL_STEP(EQ(LEAF(RAW_STR(b"x")), LEAF(STR(1))))],
    "equality_kinds": [EVAL_STEP(EQ(LEAF(leaf), LEAF(other)))
                       for leaf, other in [(NULL, BOOL(1)), (BOOL(1), NULL), (STR(1), INT(0)),
                                           (INT(0), STR(0)), (NAN, NAN), (NEG_ZERO, ZERO)]],
    "comparisons": [EVAL_STEP(GT(LEAF(INT(3)), LEAF(INT(4)))),
                    EVAL_STEP(LT(LEAF(NEG_ZERO), LEAF(ZERO))),
                    EVAL_STEP(GT(LEAF(STR(1)), LEAF(INT(1))))],
    "not": [EVAL_STEP(NOT(LEAF(BOOL(0)))), EVAL_STEP(NOT(LEAF(NULL))),
            EVAL_STEP(NOT(NOT(LEAF(BOOL(1)), by_value=1)))],
    "vectors": [EVAL_STEP(VEC(LEAF(INT(1)), VEC(LEAF(STR(3)), LEAF(NULL)), LEAF(FLOAT(4)))),
                EVAL_STEP(EQ(VEC(LEAF(INT(1))), VEC(LEAF(INT(1)), by_value=1))),
                EVAL_STEP(EQ(VEC(LEAF(INT(1))), VEC(LEAF(STR(1)))))],
    "vector_values": [EVAL_STEP(LIT(VVEC(V(INT(2)), VVEC(V(STR(4)), V(NAN)), V(NULL))))],
    "if_else": [RUN_STEP(IF(LEAF(BOOL(1)), [LET(X, LEAF(INT(1)))], [LET(X, LEAF(INT(2)))])),
                RUN_STEP(IF(LEAF(BOOL(0)), [LET(U(1), LEAF(INT(1)))],
                            [LET(U(1), LEAF(INT(2))), LET(U(2), ID(U(1)))])),
                RUN_STEP(IF(LEAF(INT(0)), [], [])),
                EVAL_STEP(ID(U(2)))],
    "if_by_value": [RUN_STEP(IF(EQ(LEAF(INT(1)), LEAF(INT(1))), [LET(X, LEAF(STR(2)), by_value=1)],
                                [], by_value=1))],
    "fn_and_call": [RUN_STEP(FN(X, SCRIPT([]))), EVAL_STEP(CALL(X, LEAF(INT(4))))],
    "call_not_function": [RUN_STEP(LET(X, LEAF(INT(1)))), EVAL_STEP(CALL(X, LEAF(NULL))),
                          EVAL_STEP(CALL(U(0), LEAF(NULL)))],
    "fn_rebinds_itself": [RUN_STEP(FN(U(0), SCRIPT([BIND_ARGUMENT(U(0)), READ(U(0))], result=3))),
                          EVAL_STEP(CALL(U(0), LEAF(STR(4)))), EVAL_STEP(CALL(U(0), LEAF(NULL)))],
    "fn_binds_clone": [RUN_STEP(FN(X, SCRIPT([BIND_SELF(U(1)), READ(U(1))], result=2))),
                       EVAL_STEP(CALL(X, LEAF(NULL))), EVAL_STEP(CALL(U(1), LEAF(BOOL(1))))],
    "fn_recursion": [RUN_STEP(FN(X, SCRIPT([EVALUATE(CALL(X, ID(X)))], result=3))),
                     EVAL_STEP(CALL(X, LEAF(INT(1))))],
    "fn_runs_statements": [RUN_STEP(FN(X, SCRIPT([RUN(LET(U(2), ID(X)), FN(X, SCRIPT([FAULT])))],
                                                 result=1))),
                           EVAL_STEP(CALL(X, LEAF(NULL))), EVAL_STEP(CALL(X, LEAF(NULL)))],
    "fn_faults": [RUN_STEP(FN(EMPTY, SCRIPT([READ(U(2)), FAULT], name=2))),
                  EVAL_STEP(VEC(LEAF(INT(1)), CALL(EMPTY, LEAF(NULL))))],
    "function_value": [EVAL_STEP(LIT(VFUNC(SCRIPT([], result=2, name=2)))),
                       EVAL_STEP(EQ(LIT(VFUNC(SCRIPT([]))), LEAF(NULL))),
                       EVAL_STEP(EQ(LEAF(NULL), LIT(VFUNC(SCRIPT([])))))],
    "names": [RUN_STEP(LET(name, LEAF(INT(1)))) for name in [UMAX, S0, EMPTY, U(0)]] +
             [RUN_STEP(LET(RAW_NAME(b"\xff\x00"), ID(S0))), EVAL_STEP(ID(RAW_NAME(b"\xff\x00")))],
    "shared_subtrees": [EVAL_STEP(BIN(ADD, BIN(MUL, LEAF(INT(2)), LEAF(INT(2))), SHARED(0))),
                        EVAL_STEP(VEC(SHARED(0), SHARED(1), SHARED(0)))],
    "short_chains": [EVAL_STEP(DEEP(SHORT(20), w, BASE_LIT(BOOL(1)), side=BOOL(1))) for w in range(8)],
    "chain_at_limit_not": [EVAL_STEP(DEEP(AT_LIMIT, 0, BASE_LIT(BOOL(1))))],
    "chain_past_limit_vector": [EVAL_STEP(DEEP(ONE_PAST, 1, BASE_LIT(NULL)))],
    "chain_at_limit_add": [EVAL_STEP(DEEP(AT_LIMIT, 2, BASE_LIT(INT(1)), side=INT(1)))],
    "chain_by_value_past": [EVAL_STEP(DEEP(TWO_PAST, 3, BASE_LIT(NULL), by_value=1))],
    "chain_of_calls": [RUN_STEP(FN(X, SCRIPT([]))), EVAL_STEP(DEEP(NEAR(3), 6, BASE_LIT(INT(0))))],
    "deep_if_at_limit": [RUN_STEP(DEEP_IF(AT_LIMIT, True, True, X, INT(3))), EVAL_STEP(ID(X))],
    "deep_if_past_limit": [RUN_STEP(DEEP_IF(ONE_PAST, False, False, X, INT(3), by_value=1))],
    "deep_vector_past": [EVAL_STEP(LIT(VDEEP(TWO_PAST, STR(3), sibling=1)))],
    "deep_vector_in_vector": [EVAL_STEP(VEC(LIT(VDEEP(AT_LIMIT, NULL))))],
}


def main():
    out = pathlib.Path(__file__).resolve().parent / "corpus"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir()
    for name, steps in SEEDS.items():
        data = bytes(sum(steps, []))
        (out / name).write_bytes(data)
    print(f"{len(SEEDS)} seeds, {sum(p.stat().st_size for p in out.iterdir())} bytes in {out}")


if __name__ == "__main__":
    main()
