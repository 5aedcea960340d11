// What the three classes share as heap types: creation from a type spec,
// the refused constructor, destruction.
#pragma once

#include <Python.h>

#include <memory>

#include "call_frame.hpp"
#include "pyref.hpp"

namespace tarvo {

// Creates the class "builtins.<name>": base object, Py_TPFLAGS_DEFAULT only,
// `slots` ending with {0, nullptr}. `doc` is the internal docstring given in
// the slots, if any; interpreters before 3.10 strip its text signature, so it
// is put back after creation. Throws PyErrorAlreadySet on failure.
PyTypeObject* create_class(const char* dotted_name, int basic_size, PyType_Slot* slots,
                           const char* doc);

// tp_new of a class without a constructor: "No constructor defined for <name>".
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// tp_dealloc: destroys the wrapped value, frees the object, then releases
// the reference to the class that every instance of a heap type holds.
template <class Instance, auto Member>
void destroy_instance(PyObject* self) {
  guard_destruction([self] {
    PyRef type = PyRef::steal(as_object(Py_TYPE(self)));
    std::destroy_at(&(reinterpret_cast<Instance*>(self)->*Member));
    reinterpret_cast<PyTypeObject*>(type.get())->tp_free(self);
  });
}

// Allocates an instance of `type` and moves `value` into its member.
template <class Instance, auto Member, class Value>
PyObject* new_instance(PyTypeObject* type, Value&& value) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) throw_python_error();
  std::construct_at(&(reinterpret_cast<Instance*>(self)->*Member), std::forward<Value>(value));
  return self;
}

// A METH_FASTCALL | METH_KEYWORDS function as the table's function pointer.
template <class Function>
PyCFunction as_method(Function* function) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace tarvo
