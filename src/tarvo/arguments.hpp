// Argument conversions the classes share. Each returns the converted argument
// or ends the call with the argument's error (with the "argument '<p>': "
// prefix where it applies).
#pragma once

#include <Python.h>

#include <vector>

#include "vell/identifier.hpp"
#include "vell/syntax.hpp"

namespace tarvo {

// The PyIdentifier rule.
vell::Identifier identifier_argument(PyObject* object, const char* parameter);

// The instance rule for Expr: a deep copy of the wrapped tree.
vell::Expr expr_argument(PyObject* object, const char* parameter);

// The list-argument rule with the instance rule for each element.
std::vector<vell::Expr> exprs_argument(PyObject* object, const char* parameter);
std::vector<vell::Statement> statements_argument(PyObject* object, const char* parameter);

}  // namespace tarvo
