// Running trees on a machine.
//
// Evaluation only reads trees: one tree may run any number of times, also on
// several threads at once. The forms taking a tree by rvalue take it over and
// destroy it afterwards, for callers that build a tree only to run it.
//
// In a list, a counter's steps on one name that follow each other (Lets of
// `x = x <op> <number literal>`, an integer division excepted) run as one,
// up to 64 under one lock of the binding: as if the thread ran them back to
// back with nobody in between, with the bindings, faults and poll hook calls
// of the Lets run one at a time. The one-statement form runs no such run.
#pragma once

#include <span>
#include <vector>

#include "vell/identifier.hpp"
#include "vell/machine.hpp"
#include "vell/name_cache.hpp"
#include "vell/syntax.hpp"
#include "vell/value.hpp"

namespace vell {

// Evaluates `expr`. Faults end the evaluation at once; bindings made meanwhile
// (by called functions) stay.
ValueRef deduce_expr(Machine& machine, const Expr& expr);
ValueRef deduce_expr(Machine& machine, Expr&& expr);

// Runs `statements` in order. A fault stops the run at every level of nesting;
// bindings made before it stay.
void deduce(Machine& machine, std::span<const StatementRef> statements);
// One statement: a list is run by running its statements in order, stopping at
// the first fault. It runs in the program its caller has entered: a host that
// runs a list this way makes one ProgramEntry (nesting.hpp) around it.
void deduce(Machine& machine, const Statement& statement);
// A list of statements given by address, run in the program its caller has
// entered, as the one-statement form runs: for a host that keeps statements
// in objects of its own.
void deduce(Machine& machine, std::span<const Statement* const> statements);
void deduce(Machine& machine, const std::vector<Statement>& statements);
void deduce(Machine& machine, std::vector<Statement>&& statements);

// Binds `id` to `value` as running the statement that binds a literal of it
// would, without building the statement: it enters as a program does, and the
// literal's evaluation takes its level (refused at the limit or with the
// stack nearly used up) and its step of the host's poll (whose hook may end
// it), so it faults where that statement would.
void deduce_binding(Machine& machine, Identifier&& id, ValueRef value);

// The same for a name kept with its NameCache, as a host keeps the names it
// binds again and again: the same entry, level and poll step, then the
// binding through the cache (Store's cached insert). `id` and `cache` must
// stay as they are until it returns, the poll's hook included.
void deduce_binding(Machine& machine, const Identifier& id, const NameCache& cache, ValueRef value);

// The same for a number, which is written over the number the binding holds
// when nothing else holds that one (Store::assign_number): a host rebinding a
// field of a record to a new number again and again then makes and frees no
// value. Otherwise the number is boxed and bound as above.
void deduce_binding(Machine& machine, const Identifier& id, const NameCache& cache,
                    const Number& number);

}  // namespace vell
