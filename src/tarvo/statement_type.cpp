// The class Statement: static builders of statements.
#include <cstddef>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "arguments.hpp"
#include "call_frame.hpp"
#include "heap_type.hpp"
#include "py_function.hpp"
#include "types.hpp"

namespace tarvo {
namespace {

constexpr const char* kIdentPxpr[] = {"ident", "pxpr"};
constexpr const char* kPxprThenOtherwise[] = {"pxpr", "then", "otherwise"};
constexpr const char* kIdentItem[] = {"ident", "item"};

constexpr Callable kLet{"Statement", "let", kIdentPxpr};
constexpr Callable kIf{"Statement", "if_", kPxprThenOtherwise};
constexpr Callable kFn{"Statement", "fn", kIdentItem};

PyTypeObject* g_type = nullptr;

StatementTree& tree_of(PyObject* object) {
  return reinterpret_cast<PyStatement*>(object)->statement;
}

PyObject* let(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    PyObject* bound[2];
    bind(kLet, args, nargs, kwnames, bound);
    vell::Identifier id = identifier_argument(bound[0], "ident");
    vell::ExprRef expr = expr_argument(bound[1], "pxpr");
    return wrap_statement(vell::Statement::let(std::move(id), std::move(expr)));
  });
}

PyObject* if_(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    PyObject* bound[3];
    bind(kIf, args, nargs, kwnames, bound);
    vell::ExprRef condition = expr_argument(bound[0], "pxpr");
    const std::vector<PyRef> then = statement_objects_argument(bound[1], "then");
    const std::vector<PyRef> otherwise = statement_objects_argument(bound[2], "otherwise");
    std::vector<PyRef> parts;
    auto roots = [&parts](const std::vector<PyRef>& objects) {
      std::vector<vell::StatementRef> roots;
      roots.reserve(objects.size());
      for (const PyRef& object : objects) {
        const StatementTree& tree = tree_of(object.get());
        roots.push_back(tree.root);
        if (tree.reaches_function) parts.push_back(PyRef::new_reference(object.get()));
      }
      return roots;
    };
    std::vector<vell::StatementRef> then_roots = roots(then);
    std::vector<vell::StatementRef> otherwise_roots = roots(otherwise);
    return wrap_statement(vell::Statement::if_(std::move(condition), std::move(then_roots),
                                               std::move(otherwise_roots)),
                          std::move(parts));
  });
}

PyObject* fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    PyObject* bound[2];
    bind(kFn, args, nargs, kwnames, bound);
    vell::Identifier id = identifier_argument(bound[0], "ident");
    // Only plain functions (def, lambda): not builtins, methods, classes or
    // other callables.
    if (Py_TYPE(bound[1]) != &PyFunction_Type) {
      argument_failed("item", Failure::mismatch(bound[1], "PyFunction"));
    }
    auto function = std::make_unique<PyVellFn>(PyRef::new_reference(bound[1]));
    return wrap_statement(vell::Statement::fn(std::move(id), std::move(function)));
  });
}

// The parts, each once for every reference held, and the function of a Fn
// root when nothing but its own object and the if_ trees counted in
// held_by_parents hold the root: a holder of any other kind keeps the
// function unshown, and so alive.
int traverse(PyObject* self, visitproc visit, void* arg) {
  if (const int result = visit_type(self, visit, arg)) return result;
  const StatementTree& tree = tree_of(self);
  for (const PyRef& part : tree.parts) Py_VISIT(part.get());
  if (!tree.root) return 0;
  const auto* fn = std::get_if<vell::Statement::Fn>(&tree.root->v);
  if (fn == nullptr) return 0;
  if (static_cast<std::size_t>(tree.root.use_count()) != 1 + tree.held_by_parents) return 0;
  Py_VISIT(static_cast<const PyVellFn&>(*fn->function).object());
  return 0;
}

// Breaks a cycle by dropping the tree; a reader that still reaches the
// object refuses it as one that holds no statement.
int clear(PyObject* self) {
  guard_destruction([self] { tree_of(self).clear(); });
  return 0;
}

constexpr int kStatic = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

PyMethodDef g_methods[] = {
    {"let", as_method(&let), kStatic, "let(ident, pxpr)\n--\n\n"},
    {"if_", as_method(&if_), kStatic, "if_(pxpr, then, otherwise)\n--\n\n"},
    {"fn", as_method(&fn), kStatic, "fn(ident, item)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* statement_type() {
  if (g_type == nullptr) {
    PyType_Slot slots[] = {
        {Py_tp_methods, g_methods},
        {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
        {Py_tp_alloc,
         reinterpret_cast<void*>(&allocate_instance<PyStatement, &PyStatement::statement>)},
        {Py_tp_dealloc, reinterpret_cast<void*>(
                            &destroy_collected_instance<PyStatement, &PyStatement::statement>)},
        {Py_tp_traverse, reinterpret_cast<void*>(&traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(&clear)},
        {Py_tp_base, &PyBaseObject_Type},
        {0, nullptr},
    };
    g_type =
        create_class("builtins.Statement", sizeof(PyStatement), Py_TPFLAGS_HAVE_GC, slots, nullptr);
  }
  return g_type;
}

void StatementTree::clear() noexcept {
  // The counts of the parts go down before their roots lose this tree's
  // references, so no count is ever above what the trees hold.
  for (const PyRef& part : parts) --tree_of(part.get()).held_by_parents;
  const vell::StatementRef dropped_root = std::move(root);
  const std::vector<PyRef> dropped_parts = std::move(parts);
  // held_by_parents stays: it is the parents' to lower as they let go.
  reaches_function = false;
}

PyObject* wrap_statement(vell::Statement&& statement) {
  return wrap_statement(std::move(statement), {});
}

PyObject* wrap_statement(vell::Statement&& statement, std::vector<PyRef> parts) {
  const bool is_fn = std::holds_alternative<vell::Statement::Fn>(statement.v);
  auto root = std::make_shared<const vell::Statement>(std::move(statement));
  PyTypeObject* type = statement_type();
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) throw_python_error();
  StatementTree& tree = tree_of(self);
  tree.root = std::move(root);
  tree.reaches_function = is_fn || !parts.empty();
  for (const PyRef& part : parts) ++tree_of(part.get()).held_by_parents;
  tree.parts = std::move(parts);
  return self;
}

}  // namespace tarvo
