// Invariants the fuzzer checks on what it builds and computes. Each check
// reports a broken invariant through finding(); a fault of the core is an
// outcome like any other and is compared, never reported.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vell/machine.hpp"
#include "vell/syntax.hpp"
#include "vell/value.hpp"

namespace vell::fuzz {

// What running something gave: a value, or the message of the fault it raised.
struct Outcome {
  ValueRef value;
  std::optional<std::string> fault;

  // The value's text form, or "fault: <message>".
  std::string text() const;
};

Outcome evaluate(Machine& machine, const Expr& expr);
// Through the form that takes the tree over and destroys it afterwards.
Outcome evaluate_owned(Machine& machine, Expr&& expr);
std::optional<std::string> run(Machine& machine, const Statement& statement);

// A structural text of a tree: every node with its recorded height, literals
// and names in their text forms, a Fn by its function's text.
std::string tree_text(const Expr& expr);
std::string tree_text(const Statement& statement);

// A deep copy has the original's text and heights and shares no node, no
// literal value and no function object with it.
void check_copy(const Expr& expr);
void check_copy(const Statement& statement);

// A value's copy prints the same and follows the copy rule; strings and
// floats print in forms that read back to what they were.
void check_value(const Value& value);

// Equality, order, arithmetic and not on two values, through the core's
// functions and through trees run on `machine`, against what they must give.
void check_pair(Machine& machine, const Value& left, const Value& right);

// Copies of lists of trees are element by element the same; the lists then run
// on `machine`, by reference and taken over.
void check_lists(Machine& machine, std::vector<Statement> statements, std::vector<Expr> exprs);

// A Let whose expression is free of calls binds exactly what evaluating that
// expression gives just before, or faults as that evaluation does and leaves
// the binding as it was.
void check_let(Machine& machine, const Statement& let);

}  // namespace vell::fuzz
