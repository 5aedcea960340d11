/*
 * Builds, extends and delivers conversion errors held either as message pieces or as an exception
 * object. The factories fill a lazily allocated detail, and callers may then prepend context while
 * the error travels outwards. The exit paths branch on whether an exception is held: if so they
 * use that object, otherwise they join the pieces and treat the result as a TypeError. A
 * default-constructed failure therefore acts as a TypeError with an empty message.
 */
#include "failure.hpp"

#include <unordered_set>
#include <utility>

#include "messages.hpp"
#include "py_text.hpp"
#include "python_error.hpp"

namespace tarvo {
namespace {

void flatten_one(std::string& out, PyObject* error) {
  append_qualname(out, Py_TYPE(error));
  out += ": ";
  if (!append_str(out, error)) out += messages::kStrFailed;
}

}  // namespace

std::string mismatch_message(PyObject* object, const char* target) {
  std::string message = "'";
  append_qualname(message, Py_TYPE(object));
  message += messages::kCannotBeConverted;
  message += target;
  message += '\'';
  return message;
}

Failure::Detail& Failure::detail() {
  if (!detail_) detail_ = std::make_unique<Detail>();
  return *detail_;
}

Failure Failure::type_error(std::string message) {
  Failure failure;
  failure.detail().pieces.push_back(std::move(message));
  return failure;
}

Failure Failure::mismatch(PyObject* object, const char* target) {
  return type_error(mismatch_message(object, target));
}

Failure Failure::error(PyRef exception) {
  Failure failure;
  failure.detail().exception = std::move(exception);
  return failure;
}

Failure Failure::fetch() {
  return error(fetch_error_or_system_error());
}

bool Failure::is_recursion_error() const noexcept {
  // The order of the tests matters: detail_ is null until something is stored, and a plain failure
  // has no exception to match. Subclasses of RecursionError match too.
  return detail_ && detail_->exception &&
         PyErr_GivenExceptionMatches(detail_->exception.get(), PyExc_RecursionError);
}

void Failure::prepend(std::string text) {
  // Only message() reads the pieces, so text added to a failure that holds an exception does not
  // show up in its output.
  detail().pieces.push_back(std::move(text));
}

std::string Failure::message() const {
  if (!detail_) return std::string();
  const std::vector<std::string>& pieces = detail_->pieces;
  std::size_t size = 0;
  for (const std::string& piece : pieces) size += piece.size();
  std::string message;
  message.reserve(size);
  // Walks backwards because the innermost text was stored first: "bad item" followed by a
  // prepended "field 'x': " reads "field 'x': bad item".
  for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) message += *piece;
  return message;
}

void flatten_error(std::string& out, PyObject* error) {
  flatten_one(out, error);
  PyRef cause = PyRef::steal(PyException_GetCause(error));
  // An error without a cause ends here, before the set and the vector are needed.
  if (!cause) return;
  // A cause chain can be made to loop; each error is written once, which a
  // set of the errors written so far decides in constant time per link. The
  // errors written are held until the end: str() of one may drop another,
  // and the memory of a freed one could come back as a new error that the
  // set would take for it.
  std::unordered_set<PyObject*> seen{error};
  std::vector<PyRef> written;
  // A failed insert means the chain has looped: A caused by B caused by A writes A, then B, and
  // stops.
  while (cause && seen.insert(cause.get()).second) {
    out += ", caused by ";
    flatten_one(out, cause.get());
    PyRef next = PyRef::steal(PyException_GetCause(cause.get()));
    written.push_back(std::move(cause));
    cause = std::move(next);
  }
}

void Failure::flatten(std::string& out) const {
  if (!is_plain_type_error()) {
    // A failure that is not plain has both a detail and an exception, so neither needs a null
    // check here.
    flatten_error(out, detail_->exception.get());
    return;
  }
  out += "TypeError: ";
  out += message();
}

PyRef Failure::into_exception() && {
  if (!is_plain_type_error()) return std::move(detail_->exception);
  return new_exception(PyExc_TypeError, message());
}

std::string Failure::describe() && {
  PyRef exception = std::move(*this).into_exception();
  return describe_error(exception.get());
}

void Failure::raise() && {
  if (!is_plain_type_error()) {
    restore_error(std::move(detail_->exception));
  } else {
    set_error(PyExc_TypeError, message());
  }
  throw_python_error();
}

void Failure::raise_for_argument(const char* parameter) && {
  std::string text = messages::kArgumentPrefix;
  text += parameter;
  text += "': ";
  if (is_plain_type_error()) {
    text += message();
    set_error(PyExc_TypeError, text);
    throw_python_error();
  }
  PyRef& exception = detail_->exception;
  // Compares for the exact type, so a subclass of TypeError is raised unchanged, without the
  // argument prefix.
  if (Py_TYPE(exception.get()) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    restore_error(std::move(exception));
    throw_python_error();
  }
  if (!append_str(text, exception.get())) text += messages::kStrFailed;
  PyRef replacement = new_exception(PyExc_TypeError, text);
  // SetCause takes over the reference.
  PyRef cause = PyRef::steal(PyException_GetCause(exception.get()));
  if (cause) PyException_SetCause(replacement.get(), cause.release());
  restore_error(std::move(replacement));
  throw_python_error();
}

}  // namespace tarvo
