#include "failure.hpp"

#include <unordered_set>
#include <utility>

#include "py_text.hpp"
#include "python_error.hpp"

namespace tarvo {
namespace {

void flatten_one(std::string& out, PyObject* error) {
  append_qualname(out, Py_TYPE(error));
  out += ": ";
  if (!append_str(out, error)) out += "<exception str() failed>";
}

}  // namespace

std::string mismatch_message(PyObject* object, const char* target) {
  std::string message = "'";
  append_qualname(message, Py_TYPE(object));
  message += "' object cannot be converted to '";
  message += target;
  message += '\'';
  return message;
}

Failure Failure::type_error(std::string message) {
  Failure failure;
  failure.pieces_.push_back(std::move(message));
  return failure;
}

Failure Failure::mismatch(PyObject* object, const char* target) {
  return type_error(mismatch_message(object, target));
}

Failure Failure::error(PyRef exception) noexcept {
  Failure failure;
  failure.exception_ = std::move(exception);
  return failure;
}

Failure Failure::fetch() {
  return error(fetch_error_or_system_error());
}

bool Failure::is_recursion_error() const noexcept {
  return exception_ && PyErr_GivenExceptionMatches(exception_.get(), PyExc_RecursionError);
}

void Failure::prepend(std::string text) {
  pieces_.push_back(std::move(text));
}

std::string Failure::message() const {
  std::size_t size = 0;
  for (const std::string& piece : pieces_) size += piece.size();
  std::string message;
  message.reserve(size);
  for (auto piece = pieces_.rbegin(); piece != pieces_.rend(); ++piece) message += *piece;
  return message;
}

void flatten_error(std::string& out, PyObject* error) {
  flatten_one(out, error);
  PyRef cause = PyRef::steal(PyException_GetCause(error));
  if (!cause) return;
  // A cause chain can be made to loop; each error is written once, which a
  // set of the errors written so far decides in constant time per link. The
  // errors written are held until the end: str() of one may drop another,
  // and the memory of a freed one could come back as a new error that the
  // set would take for it.
  std::unordered_set<PyObject*> seen{error};
  std::vector<PyRef> written;
  while (cause && seen.insert(cause.get()).second) {
    out += ", caused by ";
    flatten_one(out, cause.get());
    PyRef next = PyRef::steal(PyException_GetCause(cause.get()));
    written.push_back(std::move(cause));
    cause = std::move(next);
  }
}

void Failure::flatten(std::string& out) const {
  if (exception_) {
    flatten_error(out, exception_.get());
    return;
  }
  out += "TypeError: ";
  for (auto piece = pieces_.rbegin(); piece != pieces_.rend(); ++piece) out += *piece;
}

PyRef Failure::into_exception() && {
  if (exception_) return std::move(exception_);
  return new_exception(PyExc_TypeError, message());
}

std::string Failure::describe() && {
  PyRef exception = std::move(*this).into_exception();
  return describe_error(exception.get());
}

void Failure::raise() && {
  if (exception_) {
    restore_error(std::move(exception_));
  } else {
    set_error(PyExc_TypeError, message());
  }
  throw_python_error();
}

void Failure::raise_for_argument(const char* parameter) && {
  std::string text = "argument '";
  text += parameter;
  text += "': ";
  if (!exception_) {
    text += message();
    set_error(PyExc_TypeError, text);
    throw_python_error();
  }
  if (Py_TYPE(exception_.get()) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    restore_error(std::move(exception_));
    throw_python_error();
  }
  if (!append_str(text, exception_.get())) text += "<exception str() failed>";
  PyRef replacement = new_exception(PyExc_TypeError, text);
  // SetCause takes over the reference.
  PyRef cause = PyRef::steal(PyException_GetCause(exception_.get()));
  if (cause) PyException_SetCause(replacement.get(), cause.release());
  restore_error(std::move(replacement));
  throw_python_error();
}

}  // namespace tarvo
