// The module's three classes: instance layouts and type objects.
//
// Each instance embeds exactly one value of the wrapped native type, moved in
// when the instance is made and destroyed with it. Expr and Statement objects
// hold a shared reference to an immutable tree, which builders and runs share
// instead of copying.
#pragma once

#include <Python.h>

#include "vell/machine.hpp"
#include "vell/syntax.hpp"

namespace tarvo {

struct PyExpr {
  PyObject ob_base;  // PyObject_HEAD
  vell::ExprRef expr;
};

struct PyStatement {
  PyObject ob_base;  // PyObject_HEAD
  vell::StatementRef statement;
};

struct PyVell {
  PyObject ob_base;  // PyObject_HEAD
  vell::Machine machine;
};

// The type objects, created on first use and kept for the life of the
// process. Creation failure throws PyErrorAlreadySet.
PyTypeObject* expr_type();
PyTypeObject* statement_type();
PyTypeObject* vell_type();

// New instances holding the given tree as their root; throws
// PyErrorAlreadySet when the allocation fails.
PyObject* wrap_expr(vell::Expr&& expr);
PyObject* wrap_statement(vell::Statement&& statement);

}  // namespace tarvo
