// Running trees on a machine.
#pragma once

#include <vector>

#include "vell/machine.hpp"
#include "vell/syntax.hpp"
#include "vell/value.hpp"

namespace vell {

// Evaluates `expr`, consuming it. Faults end the evaluation at once; bindings
// made meanwhile (by called functions) stay.
ValueRef deduce_expr(Machine& machine, Expr&& expr);

// Runs `statements` in order, consuming them. A fault stops the run at every
// level of nesting; bindings made before it stay.
void deduce(Machine& machine, std::vector<Statement>&& statements);

}  // namespace vell
