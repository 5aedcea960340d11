// The entry guard: every Python-facing operation runs inside one, which turns
// whatever ends the call into the Python result. The error bridge lives here:
// a language fault becomes a FaultException, PyErrorAlreadySet means the
// Python error is already set, anything else becomes a SystemError.
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include "gil.hpp"
#include "messages.hpp"

namespace tarvo {

// Sets the Python error for the exception being handled: a fault becomes a
// FaultException, PyErrorAlreadySet leaves the error as it is, running out of
// memory ends the process, anything else becomes a SystemError.
void set_error_for_current_exception() noexcept;

// Runs the body of an entry point; nothing thrown inside ever reaches CPython.
// The one exception is not an exception: the forced unwind that ends a thread
// (the interpreter ends daemon threads so at exit, pthread_exit and
// cancellation do the same) must go on to the thread's start, so it is
// rethrown, and no frame on its way may be noexcept. Its handler binds a
// reference to no object at all, as the runtime means it to, so the
// undefined-behaviour sanitizer is off in the guards' own code (the bodies
// they run are instrumented as functions of their own).
#define TARVO_CATCHES_FORCED_UNWIND __attribute__((no_sanitize_undefined))
template <class Body>
TARVO_CATCHES_FORCED_UNWIND PyObject* guard(Body&& body) {
  EntryHold hold;
  try {
    PyObject* result = body();
    if (result != nullptr) return result;
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, messages::kFailedWithoutError);
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_error_for_current_exception();
  }
  return nullptr;
}

// Reports the exception being handled by a destructor to the unraisable hook,
// keeping any exception that was pending before.
void report_unraisable_current_exception() noexcept;

// Runs the body of a tp_dealloc; a forced unwind passes as in guard.
template <class Body>
TARVO_CATCHES_FORCED_UNWIND void guard_destruction(Body&& body) {
  EntryHold hold;
  try {
    body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    report_unraisable_current_exception();
  }
}

}  // namespace tarvo
