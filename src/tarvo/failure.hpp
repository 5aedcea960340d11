// The error a conversion reports.
//
// Most conversion errors are plain TypeErrors whose text is all anyone reads:
// they get wrapped into larger messages, flattened or prefixed with the
// argument's name. Such a failure is kept as text and becomes a Python object
// only when it is raised; an error raised by the interpreter is kept as the
// exception object it is.
#pragma once

#include <Python.h>

#include <memory>
#include <string>
#include <vector>

#include "pyref.hpp"

namespace tarvo {

class Failure {
 public:
  Failure() = default;

  // A TypeError without a cause, known by its message.
  static Failure type_error(std::string message);
  // The type-mismatch TypeError: "'<qualname>' object cannot be converted to '<target>'".
  static Failure mismatch(PyObject* object, const char* target);
  // An exception raised by the interpreter, as a normalized instance.
  static Failure error(PyRef exception);
  // The pending exception (a SystemError should none be pending).
  static Failure fetch();

  bool is_recursion_error() const noexcept;

  // Puts `text` before the message of a plain TypeError. Messages that nest
  // are built from the innermost outwards, so each level prepends its part;
  // the pieces are joined once, which keeps deep nesting linear.
  void prepend(std::string text);
  bool is_plain_type_error() const noexcept { return !detail_ || !detail_->exception; }

  // The flattened form: qualified type name, ": ", str() of the error, then
  // ", caused by " and the same for each error of its cause chain.
  void flatten(std::string& out) const;

  // The error as a Python exception object.
  PyRef into_exception() &&;
  // The error description of the exception (python_error.hpp).
  std::string describe() &&;

  // Sets the error as the current exception and throws PyErrorAlreadySet.
  [[noreturn]] void raise() &&;
  // The same for the argument `parameter` of a call: an exception whose type
  // is exactly TypeError becomes a new TypeError "argument '<parameter>': "
  // + its message, with its __cause__; any other exception stays as it is.
  [[noreturn]] void raise_for_argument(const char* parameter) &&;

 private:
  struct Detail {
    PyRef exception;
    // A plain TypeError's message, in pieces from the last to the first.
    std::vector<std::string> pieces;
  };

  std::string message() const;
  Detail& detail();

  // Empty until something fails: every conversion holds a Failure in case it
  // does, so one that succeeds makes and drops nothing but a null pointer.
  std::unique_ptr<Detail> detail_;
};

// "'<qualname>' object cannot be converted to '<target>'"
std::string mismatch_message(PyObject* object, const char* target);

// Appends the flattened form of an exception object and its cause chain.
void flatten_error(std::string& out, PyObject* error);

}  // namespace tarvo
