#include "arguments.hpp"

#include "call_frame.hpp"
#include "convert.hpp"
#include "types.hpp"

namespace tarvo {

vell::Identifier identifier_argument(PyObject* object, const char* parameter) {
  PyIdentifier identifier;
  Failure failure;
  if (!PyIdentifier::extract(object, identifier, failure))
    argument_failed(parameter, std::move(failure));
  return std::move(identifier).into_identifier();
}

vell::Expr expr_argument(PyObject* object, const char* parameter) {
  if (!is_instance(object, expr_type()))
    argument_failed(parameter, Failure::mismatch(object, "Expr"));
  return reinterpret_cast<PyExpr*>(object)->expr.copy();
}

std::vector<vell::Expr> exprs_argument(PyObject* object, const char* parameter) {
  PyTypeObject* type = expr_type();
  std::vector<vell::Expr> items;
  Failure failure;
  const bool read =
      read_list(object, items, failure,
                [type](PyObject* item, std::vector<vell::Expr>& items, Failure& failure) {
                  if (!is_instance(item, type)) {
                    failure = Failure::mismatch(item, "Expr");
                    return false;
                  }
                  items.push_back(reinterpret_cast<PyExpr*>(item)->expr.copy());
                  return true;
                });
  if (!read) argument_failed(parameter, std::move(failure));
  return items;
}

std::vector<vell::Statement> statements_argument(PyObject* object, const char* parameter) {
  PyTypeObject* type = statement_type();
  std::vector<vell::Statement> statements;
  Failure failure;
  const bool read =
      read_list(object, statements, failure,
                [type](PyObject* item, std::vector<vell::Statement>& statements, Failure& failure) {
                  if (!is_instance(item, type)) {
                    failure = Failure::mismatch(item, "Statement");
                    return false;
                  }
                  statements.push_back(reinterpret_cast<PyStatement*>(item)->statement.copy());
                  return true;
                });
  if (!read) argument_failed(parameter, std::move(failure));
  return statements;
}

}  // namespace tarvo
