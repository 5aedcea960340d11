// The class Expr: static builders of expression trees.
//
// A builder only converts its arguments (sharing every Expr argument's tree,
// which is immutable), builds one node and wraps it; nothing is evaluated or
// validated.
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "argument_binding.hpp"
#include "arguments.hpp"
#include "convert.hpp"
#include "entry_guard.hpp"
#include "heap_type.hpp"
#include "messages.hpp"
#include "types.hpp"

namespace tarvo {
namespace {

constexpr const char* kValue[] = {"value"};
constexpr const char* kId[] = {"id"};
constexpr const char* kAOB[] = {"a", "o", "b"};
constexpr const char* kAB[] = {"a", "b"};
constexpr const char* kItem[] = {"item"};
constexpr const char* kIdentArgs[] = {"ident", "args"};
constexpr const char* kItems[] = {"items"};

constexpr Callable kLiteral{"Expr", "literal", kValue};
constexpr Callable kIdent{"Expr", "ident", kId};
constexpr Callable kBinaryOp{"Expr", "binary_op", kAOB};
constexpr Callable kEquals{"Expr", "equals", kAB};
constexpr Callable kNot{"Expr", "not_", kItem};
constexpr Callable kGreaterThan{"Expr", "greater_than", kAB};
constexpr Callable kLessThan{"Expr", "less_than", kAB};
constexpr Callable kCall{"Expr", "call", kIdentArgs};
constexpr Callable kVector{"Expr", "vector", kItems};

PyTypeObject* g_type = nullptr;

// A new Expr object holding the node that `build` returns; the arguments are
// all converted before, so nothing but building the node is left to fail.
template <class Build>
PyObject* wrap_built(Build&& build) {
  return new_instance<PyExpr, &PyExpr::expr>(expr_type(), make_built<vell::Expr>(build));
}

PyObject* literal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    PyObject* bound[1];
    bind(kLiteral, args, nargs, kwnames, bound);
    Failure failure;
    vell::ValueRef value = to_value_ref(bound[0], failure);
    if (!value) argument_failed("value", std::move(failure));
    return wrap_built([&] { return vell::Expr::literal(std::move(value)); });
  });
}

PyObject* ident(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    PyObject* bound[1];
    bind(kIdent, args, nargs, kwnames, bound);
    vell::Identifier id = identifier_argument(bound[0], "id");
    return wrap_built([&] { return vell::Expr::ident(std::move(id)); });
  });
}

// The operator is the UTF-8 form of `o`: exactly one of the four bytes.
bool parse_operator(const char* text, Py_ssize_t size, vell::BinaryOperator& op) {
  if (size != 1) return false;
  switch (text[0]) {
    case '+':
      op = vell::BinaryOperator::Add;
      return true;
    case '-':
      op = vell::BinaryOperator::Sub;
      return true;
    case '*':
      op = vell::BinaryOperator::Mul;
      return true;
    case '/':
      op = vell::BinaryOperator::Div;
      return true;
    default:
      return false;
  }
}

PyObject* binary_op(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    PyObject* bound[3];
    bind(kBinaryOp, args, nargs, kwnames, bound);
    vell::ExprRef a = expr_argument(bound[0], "a");
    if (!PyUnicode_Check(bound[1])) argument_failed("o", Failure::mismatch(bound[1], "PyString"));
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(bound[1], &size);
    if (text == nullptr) argument_failed("o", Failure::fetch());
    vell::ExprRef b = expr_argument(bound[2], "b");
    // Tested only now, so a wrong `b` is reported before a wrong operator.
    vell::BinaryOperator op{};
    if (!parse_operator(text, size, op)) {
      PyErr_SetString(PyExc_ValueError, messages::kBadOperator);
      throw_python_error();
    }
    return wrap_built([&] { return vell::Expr::binary_op(std::move(a), op, std::move(b)); });
  });
}

// Builders of the nodes with a left and a right operand.
template <const Callable& kSignature, vell::Expr (*kBuild)(vell::ExprRef, vell::ExprRef)>
PyObject* two_operands(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    PyObject* bound[2];
    bind(kSignature, args, nargs, kwnames, bound);
    vell::ExprRef a = expr_argument(bound[0], "a");
    vell::ExprRef b = expr_argument(bound[1], "b");
    return wrap_built([&] { return kBuild(std::move(a), std::move(b)); });
  });
}

PyObject* not_(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    PyObject* bound[1];
    bind(kNot, args, nargs, kwnames, bound);
    vell::ExprRef item = expr_argument(bound[0], "item");
    return wrap_built([&] { return vell::Expr::not_(std::move(item)); });
  });
}

PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    PyObject* bound[2];
    bind(kCall, args, nargs, kwnames, bound);
    vell::Identifier function = identifier_argument(bound[0], "ident");
    vell::ExprRef argument = expr_argument(bound[1], "args");
    return wrap_built([&] { return vell::Expr::call(std::move(function), std::move(argument)); });
  });
}

PyObject* vector(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    PyObject* bound[1];
    bind(kVector, args, nargs, kwnames, bound);
    std::vector<vell::ExprRef> items = exprs_argument(bound[0], "items");
    return wrap_built([&] { return vell::Expr::vector(std::move(items)); });
  });
}

constexpr int kStatic = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

PyMethodDef g_methods[] = {
    {"literal", as_method(&literal), kStatic, "literal(value)\n--\n\n"},
    {"ident", as_method(&ident), kStatic, "ident(id)\n--\n\n"},
    {"binary_op", as_method(&binary_op), kStatic, "binary_op(a, o, b)\n--\n\n"},
    {"equals", as_method(&two_operands<kEquals, &vell::Expr::equals>), kStatic,
     "equals(a, b)\n--\n\n"},
    {"not_", as_method(&not_), kStatic, "not_(item)\n--\n\n"},
    {"greater_than", as_method(&two_operands<kGreaterThan, &vell::Expr::greater_than>), kStatic,
     "greater_than(a, b)\n--\n\n"},
    {"less_than", as_method(&two_operands<kLessThan, &vell::Expr::less_than>), kStatic,
     "less_than(a, b)\n--\n\n"},
    {"call", as_method(&call), kStatic, "call(ident, args)\n--\n\n"},
    {"vector", as_method(&vector), kStatic, "vector(items)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Out of line, so that the accessor, which every Expr argument and every new
// Expr object asks, is a load and a test without a frame.
[[gnu::noinline, gnu::cold]] PyTypeObject* make_type() {
  PyType_Slot slots[] = {
      {Py_tp_methods, g_methods},
      {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
      {Py_tp_alloc, reinterpret_cast<void*>(&allocate_instance<PyExpr, &PyExpr::expr>)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&destroy_instance<PyExpr, &PyExpr::expr>)},
      {Py_tp_base, &PyBaseObject_Type},
      {0, nullptr},
  };
  // Not collected: a tree holds no Python object.
  PyRef type =
      PyRef::steal(as_object(create_class("builtins.Expr", sizeof(PyExpr), 0, slots, nullptr)));
  unbind_static_methods(reinterpret_cast<PyTypeObject*>(type.get()), g_methods);
  return reinterpret_cast<PyTypeObject*>(type.release());
}

}  // namespace

PyTypeObject* expr_type() {
  if (g_type == nullptr) [[unlikely]] g_type = make_type();
  return g_type;
}

PyObject* wrap_expr(vell::Expr&& expr) {
  return new_instance<PyExpr, &PyExpr::expr>(expr_type(), make_node<vell::Expr>(std::move(expr)));
}

}  // namespace tarvo
