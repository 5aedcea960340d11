// The module's three classes: instance layouts and type objects.
//
// Each instance embeds exactly one value of the wrapped native type, moved in
// when the instance is made and destroyed with it. Expr and Statement objects
// hold a shared reference to an immutable tree, which builders and runs share
// instead of copying.
//
// The allocator of each class makes that member empty (a null tree, no
// machine), so that an instance a host makes without the constructor or the
// builders (setting __new__ on the class does it) holds an empty payload,
// which every reader refuses, never uninitialised memory. The collector may
// also empty a Statement's tree or a Vell's store when it breaks a cycle.
//
// Vell and Statement objects take part in cyclic garbage collection: a
// Python function bound in the store or held by a Fn statement may refer back
// to the object. Expr objects hold no Python object and are never tracked.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "pyref.hpp"
#include "vell/machine.hpp"
#include "vell/syntax.hpp"

namespace tarvo {

struct PyExpr {
  PyObject ob_base;  // PyObject_HEAD
  vell::ExprRef expr;
};

// What a Statement object holds. The tree's nodes are shared with the trees
// of the if_ statements built from it, and a Fn node holds a Python function:
// so that the collector sees every reference to a function as often as it is
// held, each Fn node is shown only by the object whose root it is, and every
// if_ keeps, beside its tree, a reference to each Statement object in its
// lists whose tree reaches a function (once per place), which it shows in
// turn. A Fn root is then held by its own object, by the if_ trees that count
// in `held_by_parents`, and by nothing else unless some operation under way
// holds it too; only then is the function shown.
struct StatementTree {
  vell::StatementRef root;
  // The Statement objects in this if_'s lists whose trees reach a function.
  std::vector<PyRef> parts;
  // How many places in the trees of other objects hold this root and count
  // this object among their parts.
  std::size_t held_by_parents = 0;
  // Whether the tree holds a Fn node.
  bool reaches_function = false;

  StatementTree() = default;
  StatementTree(const StatementTree&) = delete;
  StatementTree& operator=(const StatementTree&) = delete;
  ~StatementTree() { clear(); }

  // Drops the tree and the parts; the object then holds no statement.
  void clear() noexcept;
};

struct PyStatement {
  PyObject ob_base;  // PyObject_HEAD
  StatementTree statement;
};

struct PyVell {
  PyObject ob_base;  // PyObject_HEAD
  // Empty only in an instance the constructor did not make.
  std::optional<vell::Machine> machine;
};

// The TypeErrors of an instance whose payload is empty.
inline constexpr const char* kNoMachine = "Vell object holds no interpreter";
inline constexpr const char* kNoExpr = "Expr object holds no expression";
inline constexpr const char* kNoStatement = "Statement object holds no statement";

// The type objects, created on first use and kept for the life of the
// process. Creation failure throws PyErrorAlreadySet.
PyTypeObject* expr_type();
PyTypeObject* statement_type();
PyTypeObject* vell_type();

// New instances holding the given tree as their root; throws
// PyErrorAlreadySet when the allocation fails.
PyObject* wrap_expr(vell::Expr&& expr);
PyObject* wrap_statement(vell::Statement&& statement);
// The same for an if_, holding `parts` (see StatementTree).
PyObject* wrap_statement(vell::Statement&& statement, std::vector<PyRef> parts);

}  // namespace tarvo
