/*
 * Converts Python call arguments into identifiers, shared expression trees and lists of Statement
 * objects. Each converter either returns a complete result or passes a Failure to argument_failed,
 * which does not return. The list converters give read_list a check to run on each element, and
 * the two statement forms share one template, differing only in the container they fill.
 */
#include "arguments.hpp"

#include "argument_binding.hpp"
#include "convert.hpp"
#include "messages.hpp"
#include "types.hpp"

namespace tarvo {

vell::Identifier identifier_argument(PyObject* object, const char* parameter) {
  // Built in the caller's slot: a short name lives inside the string object,
  // so every move of it would be a copy.
  vell::Identifier id;
  Failure failure;
  if (!to_identifier(object, id, failure)) argument_failed(parameter, std::move(failure));
  return id;
}

vell::ExprRef expr_argument(PyObject* object, const char* parameter) {
  if (!is_instance(object, expr_type()))
    argument_failed(parameter, Failure::mismatch(object, "Expr"));
  // The cast is valid only after the instance check above; returning copies the reference, so the
  // tree no longer depends on the Python object.
  const vell::ExprRef& expr = reinterpret_cast<PyExpr*>(object)->expr;
  if (!expr) argument_failed(parameter, Failure::type_error(messages::kNoExpr));
  return expr;
}

std::vector<vell::ExprRef> exprs_argument(PyObject* object, const char* parameter) {
  PyTypeObject* type = expr_type();
  std::vector<vell::ExprRef> items;
  Failure failure;
  // For [expr, 5] the first tree is appended, then 5 is refused, and the call ends without
  // returning the partial vector.
  const bool read =
      read_list(object, items, failure,
                [type](PyObject* item, std::vector<vell::ExprRef>& items, Failure& failure) {
                  if (!is_instance(item, type)) {
                    failure = Failure::mismatch(item, "Expr");
                    return false;
                  }
                  const vell::ExprRef& expr = reinterpret_cast<PyExpr*>(item)->expr;
                  if (!expr) {
                    failure = Failure::type_error(messages::kNoExpr);
                    return false;
                  }
                  items.push_back(expr);
                  return true;
                });
  if (!read) argument_failed(parameter, std::move(failure));
  return items;
}

namespace {

// Each element is checked, and its reference, the one the reading took, moved
// into `statements`: one count per statement. The check runs no Python code.
template <class Out>
void read_statement_objects(PyObject* object, const char* parameter, Out& statements) {
  PyTypeObject* type = statement_type();
  Failure failure;
  // The promise lets free-threaded builds take a list's items in batches, 40 items as 32 and then
  // 8, so this check must never call into Python.
  const bool read = read_list</*kElementRunsNoPython=*/true>(
      object, statements, failure,
      [type](PyRef & item, Out & statements, Failure & failure) __attribute__((always_inline)) {
        if (!is_instance(item.get(), type)) {
          failure = Failure::mismatch(item.get(), "Statement");
          return false;
        }
        // statement_of dereferences this pointer unchecked, so an object without a tree has to be
        // refused here.
        if (!reinterpret_cast<PyStatement*>(item.get())->statement) {
          failure = Failure::type_error(messages::kNoStatement);
          return false;
        }
        statements.push_back(std::move(item));
        return true;
      });
  if (!read) argument_failed(parameter, std::move(failure));
}

}  // namespace

std::vector<PyRef> statement_objects_argument(PyObject* object, const char* parameter) {
  std::vector<PyRef> statements;
  read_statement_objects(object, parameter, statements);
  return statements;
}

// If an element is refused, those accepted before it are already in out.
void statement_objects_argument(PyObject* object, const char* parameter, StatementObjects& out) {
  read_statement_objects(object, parameter, out);
}

}  // namespace tarvo
