// The frame every Python-facing operation runs in: argument binding, the
// shared conversion rules, and the guard that turns whatever ends a call into
// the Python result.
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "failure.hpp"
#include "gil.hpp"
#include "pyref.hpp"
#include "python_error.hpp"

namespace tarvo {

// ---- Argument binding ----

// What binding needs to know of a callable. Every parameter is required and
// may be given by position or by keyword. Messages name the callable as
// "<class_name>.<name>()".
struct Callable {
  const char* class_name;
  const char* name;
  std::span<const char* const> parameters;
};

void bind_slow(const Callable& callable, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               PyObject** out);

// Binds a METH_FASTCALL | METH_KEYWORDS call into `out` (one borrowed object
// per parameter); on failure raises the TypeError and throws PyErrorAlreadySet.
inline void bind(const Callable& callable, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames, PyObject** out) {
  if (kwnames == nullptr && static_cast<std::size_t>(nargs) == callable.parameters.size()) {
    std::copy(args, args + nargs, out);
    return;
  }
  bind_slow(callable, args, nargs, kwnames, out);
}

// Binds a tp_new call (a tuple and a dictionary, which may be NULL).
void bind(const Callable& callable, PyObject* args, PyObject* kwargs, PyObject** out);

// Reports the failed conversion of the argument for `parameter` and ends the
// call (see Failure::raise_for_argument).
[[noreturn]] inline void argument_failed(const char* parameter, Failure&& failure) {
  std::move(failure).raise_for_argument(parameter);
}

// ---- Shared conversion rules ----

// The instance rule: `object` must be an instance of `type` (the module's
// classes cannot be subclassed, so the identity test nearly always decides).
inline bool is_instance(PyObject* object, PyTypeObject* type) noexcept {
  return Py_TYPE(object) == type || PyType_IsSubtype(Py_TYPE(object), type);
}

// The message of the list-argument rule for a str: a string is never read as
// a sequence of characters.
inline constexpr const char* kStrIsNotAList = "Can't extract `str` to `Vec`";

// The first steps of the list-argument rule: a str is refused at once, and
// anything else must pass PySequence_Check.
inline bool check_list(PyObject* object, Failure& failure) {
  if (PyUnicode_Check(object)) {
    failure = Failure::type_error(kStrIsNotAList);
    return false;
  }
  if (!PySequence_Check(object)) {
    failure = Failure::mismatch(object, "Sequence");
    return false;
  }
  return true;
}

// Room to reserve for the elements of a sequence that passed check_list.
std::size_t list_size_hint(PyObject* object);

// The rest of the list-argument rule: the elements in iteration order, each
// handed to `element(item, out, failure)` as soon as it is taken, which appends
// its conversion to `out` or returns false. The first error ends the reading
// and is returned unchanged.
template <class T, class Element>
bool read_list_elements(PyObject* object, std::vector<T>& out, Failure& failure,
                        Element&& element) {
  out.reserve(list_size_hint(object));
  // Lists and tuples are read by index, which is what their iterators do:
  // a list's length is read again before every step, so a list changed by
  // an element's conversion reads exactly as it would through iteration.
  if (PyList_CheckExact(object)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object); ++i) {
#ifdef Py_GIL_DISABLED
      // Without the interpreter lock another thread may replace or remove the
      // item between reading it and counting it: the count is taken by the
      // list itself. A list that shrank meanwhile ends here, as its iterator
      // would.
      PyRef item = PyRef::steal(PyList_GetItemRef(object, i));
      if (!item) {
        PyErr_Clear();
        return true;
      }
#else
      PyRef item = PyRef::new_reference(PyList_GET_ITEM(object, i));
#endif
      if (!element(item.get(), out, failure)) return false;
    }
    return true;
  }
  if (PyTuple_CheckExact(object)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(object); ++i) {
      if (!element(PyTuple_GET_ITEM(object, i), out, failure)) return false;
    }
    return true;
  }
  PyRef iterator = PyRef::steal(PyObject_GetIter(object));
  if (!iterator) {
    failure = Failure::fetch();
    return false;
  }
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    if (!element(item.get(), out, failure)) return false;
  }
  if (PyErr_Occurred()) {
    failure = Failure::fetch();
    return false;
  }
  return true;
}

// The whole list-argument rule.
template <class T, class Element>
bool read_list(PyObject* object, std::vector<T>& out, Failure& failure, Element&& element) {
  return check_list(object, failure) &&
         read_list_elements(object, out, failure, std::forward<Element>(element));
}

// ---- The guard ----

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
      PyErr_SetString(PyExc_SystemError, "a tarvo call failed without setting an error");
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
