#include "heap_type.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "messages.hpp"
#include "py_function.hpp"
#include "py_text.hpp"
#include "vell/owned_functions.hpp"

namespace tarvo {

PyTypeObject* create_class(const char* dotted_name, int basic_size, unsigned long extra_flags,
                           PyType_Slot* slots, const char* doc) {
  PyType_Spec spec{dotted_name, basic_size, 0,
                   static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | extra_flags), slots};
  PyRef type = PyRef::steal(PyType_FromSpec(&spec));
  if (!type) throw_python_error();
#if PY_VERSION_HEX < 0x030A0000
  if (doc != nullptr) {
    PyTypeObject* created = reinterpret_cast<PyTypeObject*>(type.get());
    const std::size_t size = std::strlen(doc) + 1;
    char* full = static_cast<char*>(PyObject_Malloc(size));
    if (full == nullptr) {
      PyErr_NoMemory();
      throw_python_error();
    }
    std::memcpy(full, doc, size);
    PyObject_Free(const_cast<char*>(created->tp_doc));
    created->tp_doc = full;
  }
#else
  (void)doc;
#endif
  return reinterpret_cast<PyTypeObject*>(type.release());
}

// The interpreter (3.11 on) specialises the call of a builtin function by its
// flags, and takes the fast path of a METH_FASTCALL | METH_KEYWORDS function
// only when those are its flags exactly: a builder flagged METH_STATIC took
// the generic path on every call, about 130 instructions more (callgrind,
// 3.11), as much as a literal's own work. The flag is needed while the class
// is made, where it makes the entry a staticmethod over a function bound to
// the class that reads as bound to nothing (its `__self__` is None). Once the
// class exists, each entry becomes a staticmethod over the same function
// bound to nothing and unflagged: still a static method to `inspect`, `help`
// and stub checkers (which take a builtin whose `__self__` is a class for a
// class method). Only the function's own names show it: its `__qualname__` is
// the bare name, as for a module's function, not "<class>.<name>", and its
// repr that of a builtin function.
//
// The flags change only once every entry is replaced: a class whose making
// failed on the way is made again from a table still flagged as it was.
void unbind_static_methods(PyTypeObject* type, PyMethodDef* methods) {
  for (PyMethodDef* method = methods; method->ml_name != nullptr; ++method) {
    if ((method->ml_flags & METH_STATIC) == 0) continue;
    PyRef function = PyRef::steal(PyCFunction_NewEx(method, nullptr, nullptr));
    if (!function) throw_python_error();
    PyRef descriptor = PyRef::steal(PyStaticMethod_New(function.get()));
    if (!descriptor ||
        PyObject_SetAttrString(as_object(type), method->ml_name, descriptor.get()) != 0) {
      throw_python_error();
    }
  }
  for (PyMethodDef* method = methods; method->ml_name != nullptr; ++method) {
    method->ml_flags &= ~METH_STATIC;
  }
}

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  return guard([type]() -> PyObject* {
    std::string message = messages::kNoConstructor;
    PyRef name = PyRef::steal(PyObject_GetAttrString(as_object(type), "__name__"));
    if (!name) drop_error();
    if (!name || !append_unicode(message, name.get())) message += messages::kUnknownName;
    set_error(PyExc_TypeError, message);
    throw_python_error();
  });
}

namespace {

struct Visitor {
  visitproc visit;
  void* arg;
};

// The one function object type the module makes.
int visit_function(const vell::VellFunction& function, void* visitor) {
  const auto* v = static_cast<const Visitor*>(visitor);
  return v->visit(static_cast<const PyVellFn&>(function).object(), v->arg);
}

}  // namespace

int traverse_functions(const vell::Store& store, visitproc visit, void* arg) {
  Visitor visitor{visit, arg};
  try {
    return vell::visit_owned_functions(store, &visit_function, &visitor);
  } catch (const std::bad_alloc&) {
    std::fputs(messages::kOutOfMemory, stderr);
    std::abort();
  }
}

}  // namespace tarvo
