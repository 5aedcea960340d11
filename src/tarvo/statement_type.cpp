// The class Statement: static builders of statements.
#include <memory>
#include <utility>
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
    std::vector<vell::StatementRef> then = statements_argument(bound[1], "then");
    std::vector<vell::StatementRef> otherwise = statements_argument(bound[2], "otherwise");
    return wrap_statement(
        vell::Statement::if_(std::move(condition), std::move(then), std::move(otherwise)));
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

int traverse(PyObject* self, visitproc visit, void* arg) {
  return traverse_functions(self, reinterpret_cast<PyStatement*>(self)->statement, visit, arg);
}

// Breaks a cycle by dropping the tree; a reader that still reaches the
// object refuses it as one that holds no statement.
int clear(PyObject* self) {
  guard_destruction([self] {
    const vell::StatementRef dropped = std::move(reinterpret_cast<PyStatement*>(self)->statement);
  });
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
        {Py_tp_dealloc,
         reinterpret_cast<void*>(&destroy_instance<PyStatement, &PyStatement::statement>)},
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

PyObject* wrap_statement(vell::Statement&& statement) {
  return new_instance<PyStatement, &PyStatement::statement>(
      statement_type(), std::make_shared<const vell::Statement>(std::move(statement)));
}

}  // namespace tarvo
