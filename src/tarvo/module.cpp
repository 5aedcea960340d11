// The module's entry point: single-phase initialisation, once per process.
#include <Python.h>

#include "call_frame.hpp"
#include "pyref.hpp"
#include "python_error.hpp"
#include "types.hpp"
#include "vell/fault.hpp"

namespace tarvo {
namespace {

PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT, "tarvo", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The module object of the first successful initialisation; never released.
PyObject* g_module = nullptr;

void register_class(PyObject* module, const char* name, PyTypeObject* type) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
    drop_error();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw_python_error();
  }
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  if (!text) throw_python_error();
  if (PyList_Append(all.get(), text.get()) < 0) {
    drop_error();
    vell::fault("could not append __name__ to __all__");
  }
  if (PyObject_SetAttrString(module, name, as_object(type)) < 0) throw_python_error();
}

PyObject* initialise() {
  if (g_module != nullptr) {
    PyErr_SetString(PyExc_ImportError,
                    "tarvo may only be initialised once per interpreter process "
                    "(built for CPython 3.8 or older)");
    throw_python_error();
  }
  PyRef module = PyRef::steal(PyModule_Create2(&g_definition, 1013));
  if (!module) throw_python_error();
  register_class(module.get(), "Vell", vell_type());
  register_class(module.get(), "Statement", statement_type());
  register_class(module.get(), "Expr", expr_type());
  g_module = PyRef::new_reference(module.get()).release();
  return module.release();
}

}  // namespace
}  // namespace tarvo

// The module's only exported symbol.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tarvo() {
  return tarvo::guard([] { return tarvo::initialise(); });
}
