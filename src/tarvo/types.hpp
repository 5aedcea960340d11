// The module's three classes: instance layouts and type objects.
//
// Each instance embeds exactly one value of the wrapped native type, moved in
// when the instance is made and destroyed with it. Expr and Statement objects
// hold a shared reference to an immutable tree, which builders and runs share
// instead of copying; a Vell holds its machine, with the table of the names
// it was last given (name_table.hpp).
//
// The allocator of each class makes that member empty (a null tree, no
// machine, no names), so that an instance a host makes without the constructor or the
// builders (setting __new__ on the class does it) holds an empty payload,
// which every reader refuses, never uninitialised memory. The collector may
// also empty a Statement's tree or a Vell's store when it breaks a cycle.
//
// Vell and Statement objects take part in cyclic garbage collection: a
// Python function bound in the store or held by a Fn statement may refer back
// to the object (statement_type.cpp says how a Statement shows what it
// holds, and why only those whose trees reach a function are tracked). Expr
// objects hold no Python object and are never tracked.
#pragma once

#include <Python.h>

#include <optional>

#include "name_table.hpp"
#include "vell/machine.hpp"
#include "vell/syntax.hpp"

namespace tarvo {

// kCollected: whether the class takes part in cyclic garbage collection.
struct PyExpr {
  static constexpr bool kCollected = false;
  PyObject ob_base;  // PyObject_HEAD
  vell::ExprRef expr;
};

struct PyStatement {
  static constexpr bool kCollected = true;
  PyObject ob_base;  // PyObject_HEAD
  vell::StatementRef statement;
};

struct VellState {
  // Empty only in an instance the constructor did not make.
  std::optional<vell::Machine> machine;
  // The name objects get and set were last given, with their identifiers.
  NameTable names;
};

struct PyVell {
  static constexpr bool kCollected = true;
  PyObject ob_base;  // PyObject_HEAD
  VellState state;
};

// The TypeErrors of an instance whose payload is empty are in messages.hpp.

// The type objects, created on first use and kept for the life of the
// process. Creation failure throws PyErrorAlreadySet.
PyTypeObject* expr_type();
PyTypeObject* statement_type();
PyTypeObject* vell_type();

// New instances holding the given tree as their root; throws
// PyErrorAlreadySet when the allocation fails. A Statement comes untracked
// by the collector: only its maker knows whether it needs tracking
// (statement_type.cpp).
PyObject* wrap_expr(vell::Expr&& expr);
PyObject* wrap_statement(vell::Statement&& statement);

}  // namespace tarvo
