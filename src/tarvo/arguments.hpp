// Argument conversions the classes share. Each returns the converted argument
// or ends the call with the argument's error (with the "argument '<p>': "
// prefix where it applies).
#pragma once

#include <Python.h>

#include <vector>

#include "inline_vector.hpp"
#include "pyref.hpp"
#include "types.hpp"
#include "vell/identifier.hpp"
#include "vell/syntax.hpp"

namespace tarvo {

// The identifier rule (to_identifier), with the argument's error on failure.
vell::Identifier identifier_argument(PyObject* object, const char* parameter);

// The instance rule for Expr: a shared reference to the wrapped tree.
vell::ExprRef expr_argument(PyObject* object, const char* parameter);

// The list-argument rule with the instance rule for each element: shared
// references to the wrapped trees, in order.
std::vector<vell::ExprRef> exprs_argument(PyObject* object, const char* parameter);

// The same rule for Statement objects, keeping the objects themselves: each
// holds its immutable tree for as long as the reference to it lives, at the
// cost of a plain Python reference instead of an atomic count.
std::vector<PyRef> statement_objects_argument(PyObject* object, const char* parameter);

// The Statement objects of a call that holds them only while it runs: a list
// of up to eight needs no allocation.
using StatementObjects = InlineVector<PyRef, 8>;

// statement_objects_argument into the caller's `out`, which must be empty.
void statement_objects_argument(PyObject* object, const char* parameter, StatementObjects& out);

// The tree of an object that passed the instance rule for Statement.
inline const vell::Statement& statement_of(const PyRef& object) {
  return *reinterpret_cast<const PyStatement*>(object.get())->statement;
}

}  // namespace tarvo
