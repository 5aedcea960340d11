// Python exceptions as the module's C++ code sees them.
//
// Python errors become a C++ exception (PyErrorAlreadySet) where they arise and
// go back to being the interpreter's current exception exactly once, at the
// entry point's guard. Whenever the module takes a pending exception it goes
// through fetch_error(), which hands a FaultException back to the language as
// the fault it carries.
#pragma once

#include <Python.h>

#include <string>

#include "pyref.hpp"

namespace tarvo {

// Thrown when the interpreter's current exception is set and should reach the
// caller as it is.
class PyErrorAlreadySet {};

[[noreturn]] inline void throw_python_error() {
  throw PyErrorAlreadySet();
}

// Takes the pending exception as a normalized instance carrying its traceback;
// empty when none is pending. A FaultException does not come back: it resumes
// as a fault (see fault_exception.hpp).
PyRef fetch_error();

// Takes the pending exception and drops it (a FaultException still resumes).
inline void drop_error() {
  fetch_error();
}

// Like fetch_error(), but a SystemError stands in when nothing is pending.
PyRef fetch_error_or_system_error();

// Makes `error` (a normalized instance) the pending exception again.
void restore_error(PyRef error) noexcept;

// A new exception instance of `type` with `message` as its one argument.
PyRef new_exception(PyObject* type, const std::string& message);

// Sets `type` with `message` (UTF-8) as the current exception.
void set_error(PyObject* type, const std::string& message) noexcept;

// The description of an exception used in fault messages: the repr of its
// type, its own repr, and its traceback as PyTraceBack_Print writes it.
std::string describe_error(PyObject* error);

}  // namespace tarvo
