// The module's one owning reference to a Python object.
//
// Every reference the module holds lives in a PyRef, so a signature says who
// releases what. Dropping one goes through the deferred-release rule of gil.hpp:
// on a thread that holds the interpreter lock through the module the reference
// is released at once, on any other thread it is queued and released later
// under the lock, so language objects may be dropped anywhere.
#pragma once

#include <Python.h>

#include <utility>

#include "gil.hpp"

namespace tarvo {

class PyRef {
 public:
  PyRef() noexcept = default;

  // Takes over a reference the caller owns (a new reference from the C API, or
  // NULL after a failed call).
  static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
  // Adds a reference of its own to a borrowed object.
  static PyRef new_reference(PyObject* object) noexcept {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    PyRef(std::move(other)).swap(*this);
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() {
    if (object_ != nullptr) release_reference(object_);
  }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

  // Hands the reference to the caller, who releases it from now on.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  void reset() noexcept { PyRef().swap(*this); }
  void swap(PyRef& other) noexcept { std::swap(object_, other.object_); }

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}

  PyObject* object_ = nullptr;
};

// Releases every reference in `refs` at once, asking only once whether this
// thread may (each PyRef's own release asks again, a call into the
// interpreter): for the statements a run drops at its end. When it may not,
// each is left to its PyRef, which defers it.
template <class Range>
void release_all(Range& refs) noexcept {
  if (!holds_lock()) return;
  for (PyRef& ref : refs) {
    if (PyObject* object = ref.release()) Py_DECREF(object);
  }
}

inline PyObject* as_object(PyTypeObject* type) noexcept {
  return reinterpret_cast<PyObject*>(type);
}

}  // namespace tarvo
