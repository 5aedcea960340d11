// What the three classes share as heap types: creation from a type spec,
// the refused constructor, allocation, destruction and the collector's walk;
// and the making of the tree nodes that Expr and Statement objects hold.
#pragma once

#include <Python.h>

#include <memory>
#include <type_traits>
#include <utility>

#include "entry_guard.hpp"
#include "node_allocator.hpp"
#include "pyref.hpp"
#include "python_error.hpp"
#include "vell/store.hpp"

namespace tarvo {

// Creates the class "builtins.<name>": base object, Py_TPFLAGS_DEFAULT and
// `extra_flags`, `slots` ending with {0, nullptr}. `doc` is the internal
// docstring given in the slots, if any; interpreters before 3.10 strip its
// text signature, so it is put back after creation. Throws PyErrorAlreadySet
// on failure.
PyTypeObject* create_class(const char* dotted_name, int basic_size, unsigned long extra_flags,
                           PyType_Slot* slots, const char* doc);

// Called once `type` exists, with the method table it was made from: each
// static method, a staticmethod over a builtin function bound to the class,
// becomes a staticmethod over the same function bound to nothing, which the
// interpreter calls as fast as any builtin (heap_type.cpp says why). Throws
// PyErrorAlreadySet on failure.
void unbind_static_methods(PyTypeObject* type, PyMethodDef* methods);

// tp_new of a class without a constructor: "No constructor defined for <name>".
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// tp_alloc: the interpreter's allocation (which also tracks an instance of a
// collected class), with the member made empty. Every way a host can make an
// instance goes through it, object.__new__ included; the builders use
// new_instance.
template <class Instance, auto Member>
PyObject* allocate_instance(PyTypeObject* type, Py_ssize_t items) noexcept {
  PyObject* self = PyType_GenericAlloc(type, items);
  if (self != nullptr) std::construct_at(&(reinterpret_cast<Instance*>(self)->*Member));
  return self;
}

// The end of every tp_dealloc, run inside its guard: stops the collector's
// tracking, destroys the wrapped value, frees the object, then releases the
// reference to the class that every instance of a heap type holds.
template <class Instance, auto Member>
void release_instance(PyObject* self) {
  PyRef type = PyRef::steal(as_object(Py_TYPE(self)));
  if constexpr (Instance::kCollected) PyObject_GC_UnTrack(self);
  std::destroy_at(&(reinterpret_cast<Instance*>(self)->*Member));
  reinterpret_cast<PyTypeObject*>(type.get())->tp_free(self);
}

// tp_dealloc of a class whose instances the collector does not see.
template <class Instance, auto Member>
void destroy_instance(PyObject* self) {
  guard_destruction([self] { release_instance<Instance, Member>(self); });
}

// tp_dealloc of a collected class. Dropping one object can drop the next (a
// store holds functions, which may hold other interpreters), so a long chain
// would take a chain of frames as deep: the interpreter's trashcan defers the
// objects past some depth (a few dozen levels before 3.13, far more from
// then on) and frees them one after the other.
template <class Instance, auto Member>
void destroy_collected_instance(PyObject* self) {
  PyObject_GC_UnTrack(self);
  Py_TRASHCAN_BEGIN(self, (destroy_collected_instance<Instance, Member>))
      destroy_instance<Instance, Member>(self);
  Py_TRASHCAN_END
}

// A new instance of `type` holding `value`, made without tp_alloc: the
// classes cannot be subclassed, so `type` is the class itself and its
// allocator the interpreter's own, which tp_free matches. The member is
// built straight from `value`, never made empty and assigned. An instance of
// a collected class is returned untracked: its maker decides whether what it
// holds can ever be part of a cycle (PyObject_GC_Track once it can).
template <class Instance, auto Member, class Value>
PyObject* new_instance(PyTypeObject* type, Value&& value) {
  using Payload = std::remove_reference_t<decltype(std::declval<Instance&>().*Member)>;
  static_assert(std::is_nothrow_constructible_v<Payload, Value&&>);
  Instance* self = nullptr;
  if constexpr (Instance::kCollected) {
    self = PyObject_GC_New(Instance, type);
  } else {
    self = PyObject_New(Instance, type);
  }
  if (self == nullptr) throw_python_error();
  std::construct_at(&(self->*Member), std::forward<Value>(value));
  return reinterpret_cast<PyObject*>(self);
}

// A shared node of type T holding `value`, from the builders' allocator.
template <class T, class Value>
std::shared_ptr<const T> make_node(Value&& value) {
  return std::allocate_shared<const T>(NodeAllocator<T>{}, std::forward<Value>(value));
}

// A shared node of type T holding what `build` returns, made straight in the
// shared allocation: the conversion hands the node over as a prvalue, so no
// temporary node is moved in and destroyed.
template <class T, class Build>
std::shared_ptr<const T> make_built(Build&& build) {
  struct Built {
    Build& build;
    operator T() { return build(); }
  };
  return make_node<T>(Built{build});
}

// The start of tp_traverse of a collected class: its instances hold a
// reference to their heap type, which the collector wants shown from 3.9 on
// (before, the interpreter could count it twice).
inline int visit_type(PyObject* self, visitproc visit, void* arg) {
#if PY_VERSION_HEX >= 0x03090000
  Py_VISIT(Py_TYPE(self));
#else
  (void)self, (void)visit, (void)arg;
#endif
  return 0;
}

// The rest of Vell's tp_traverse: each Python function that the store alone
// holds (vell/owned_functions.hpp), once. A function reachable from anywhere
// else is not shown, so the collector keeps it (and a cycle through it)
// alive. Running out of memory for the walk ends the process, as it does
// elsewhere: a walk that saw less than the one before it in the same
// collection would let the collector free a live function.
int traverse_functions(const vell::Store& store, visitproc visit, void* arg);

// A METH_FASTCALL | METH_KEYWORDS function as the table's function pointer.
template <class Function>
PyCFunction as_method(Function* function) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace tarvo
