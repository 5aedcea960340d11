// Argument binding: the parameters of a call bound from its positional and
// keyword arguments, and the rules for arguments the builders share (the
// instance rule, the list-argument rule).
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "failure.hpp"
#include "messages.hpp"
#include "pyref.hpp"
#include "python_error.hpp"

namespace tarvo {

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

// The instance rule: `object` must be an instance of `type` (the module's
// classes cannot be subclassed, so the identity test nearly always decides).
inline bool is_instance(PyObject* object, PyTypeObject* type) noexcept {
  return Py_TYPE(object) == type || PyType_IsSubtype(Py_TYPE(object), type);
}

// The first steps of the list-argument rule: a str is refused at once, and
// anything else must pass PySequence_Check.
inline bool check_list(PyObject* object, Failure& failure) {
  if (PyUnicode_Check(object)) {
    failure = Failure::type_error(messages::kStrIsNotAList);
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
//
// An element that keeps the object itself takes `item` as a PyRef&: the
// reading's own reference, which it may move into `out`, so that every kept
// object is counted once. Any other element is given the object borrowed,
// alive until it returns.
//
// `kElementRunsNoPython` promises that `element` runs no Python code (it looks
// at the item's type and fields only), so nothing it does can change the list:
// then, without the interpreter lock, a list's items are taken several at a
// time inside one critical section, the same reading as one at a time.
template <bool kElementRunsNoPython = false, class Out, class Element>
bool read_list_elements(PyObject* object, Out& out, Failure& failure, Element&& element) {
  constexpr bool keeps = std::is_invocable_v<Element&, PyRef&, Out&, Failure&>;
  auto hand = [&](PyRef & item) __attribute__((always_inline)) {
    if constexpr (keeps) {
      return element(item, out, failure);
    } else {
      return element(item.get(), out, failure);
    }
  };
  // Lists and tuples are read by index, which is what their iterators do:
  // a list's length is read again before every step, so a list changed by
  // an element's conversion reads exactly as it would through iteration.
  if (PyList_CheckExact(object)) {
    out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(object)));
#ifdef Py_GIL_DISABLED
    if constexpr (kElementRunsNoPython) {
      // A critical section costs about as much as reading and counting a
      // dozen items: a run of a thousand statements spent a sixth of its time
      // in them, one an item. Items are counted inside it (see below) and
      // handed on after it; those a failed element leaves are released.
      constexpr Py_ssize_t kBatch = 32;
      for (Py_ssize_t i = 0;;) {
        PyRef items[kBatch];
        Py_ssize_t taken = 0;
        Py_BEGIN_CRITICAL_SECTION(object);
        for (; taken < kBatch && i + taken < PyList_GET_SIZE(object); ++taken) {
          items[taken] = PyRef::new_reference(PyList_GET_ITEM(object, i + taken));
        }
        Py_END_CRITICAL_SECTION();
        if (taken == 0) return true;
        for (Py_ssize_t k = 0; k < taken; ++k) {
          if (!hand(items[k])) return false;
        }
        i += taken;
      }
    }
#endif
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object); ++i) {
#ifdef Py_GIL_DISABLED
      // Without the interpreter lock another thread may replace or remove the
      // item between reading it and counting it: the item is read and counted
      // inside the list's own critical section, which every change to the list
      // holds. (Read through PyList_GetItemRef, whose first try takes no lock,
      // a test racing slice assignments against this reading on CPython
      // 3.13.5 saw, rarely, an element that had never been an item of the
      // list.) A list that shrank meanwhile ends here, as its iterator would.
      PyRef item;
      Py_BEGIN_CRITICAL_SECTION(object);
      if (i < PyList_GET_SIZE(object)) item = PyRef::new_reference(PyList_GET_ITEM(object, i));
      Py_END_CRITICAL_SECTION();
      if (!item) return true;
#else
      PyRef item = PyRef::new_reference(PyList_GET_ITEM(object, i));
#endif
      if (!hand(item)) return false;
    }
    return true;
  }
  if (PyTuple_CheckExact(object)) {
    out.reserve(static_cast<std::size_t>(PyTuple_GET_SIZE(object)));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(object); ++i) {
      if constexpr (keeps) {
        PyRef item = PyRef::new_reference(PyTuple_GET_ITEM(object, i));
        if (!element(item, out, failure)) return false;
      } else {
        // The caller's tuple holds its items for the whole reading.
        if (!element(PyTuple_GET_ITEM(object, i), out, failure)) return false;
      }
    }
    return true;
  }
  out.reserve(list_size_hint(object));
  PyRef iterator = PyRef::steal(PyObject_GetIter(object));
  if (!iterator) {
    failure = Failure::fetch();
    return false;
  }
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    if (!hand(item)) return false;
  }
  if (PyErr_Occurred()) {
    failure = Failure::fetch();
    return false;
  }
  return true;
}

// The whole list-argument rule.
template <bool kElementRunsNoPython = false, class Out, class Element>
bool read_list(PyObject* object, Out& out, Failure& failure, Element&& element) {
  // An exact list or tuple passes check_list by its type alone.
  const bool known = PyList_CheckExact(object) || PyTuple_CheckExact(object);
  return (known || check_list(object, failure)) &&
         read_list_elements<kElementRunsNoPython>(object, out, failure,
                                                  std::forward<Element>(element));
}

}  // namespace tarvo
