// The module's entry point: single-phase initialisation, once per process,
// in the main interpreter only.
#include <Python.h>

#include "call_frame.hpp"
#include "pyref.hpp"
#include "python_error.hpp"
#include "signal_poll.hpp"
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

// Who the entry point runs for. The module keeps its classes and its state
// in process-wide cells, made in one interpreter: objects of one interpreter
// must never reach another, so only the main interpreter gets the module.
enum class Importer {
  kMain,
  kSubInterpreter,
  // On 3.13, a sub-interpreter that imports a module like this one for the
  // first time in the process has the entry point run in the main
  // interpreter first, on a thread state made for that; the interpreter
  // keeps what it learns of the module and drops the module object, then
  // calls the entry point again in the sub-interpreter.
  kSubInterpreterThroughMain,
};

Importer importer() {
#if PY_VERSION_HEX >= 0x03090000
  PyInterpreterState* const current = PyInterpreterState_Get();
#else
  PyInterpreterState* const current = _PyInterpreterState_Get();
#endif
  if (current != PyInterpreterState_Main()) return Importer::kSubInterpreter;
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
  // The thread state says why it was made: 5 is 3.13's value for one made to
  // run code sent from another interpreter (the names of those values are
  // CPython's own).
  constexpr int kMadeToExecute = 5;
  if (PyThreadState_Get()->_whence == kMadeToExecute) return Importer::kSubInterpreterThroughMain;
#endif
  return Importer::kMain;
}

// Every version of CPython calls the entry point of a module like this one
// (single-phase, with no state of its own to copy) again when it is imported
// anew after it was removed from sys.modules (a reload keeps the module it
// has). Only the build for 3.8 says what it was built for.
constexpr const char* kInitialisedTwice =
    "tarvo may only be initialised once per interpreter process"
#if PY_VERSION_HEX < 0x03090000
    " (built for CPython 3.8 or older)"
#endif
    ;

PyObject* initialise() {
  // Refused before anything is made, so that a sub-interpreter that imports
  // the module before the main one does spoils nothing.
  const Importer by = importer();
  if (by == Importer::kSubInterpreter) {
    PyErr_SetString(PyExc_ImportError,
                    "tarvo runs only in the main interpreter, not in a sub-interpreter");
    throw_python_error();
  }
  // The run in the main interpreter on a sub-interpreter's behalf gets a
  // module that nobody keeps, and the cell stays empty: the sub-interpreter's
  // own call is refused just after, and the main interpreter's first import
  // is still to come. It must not fail either: 3.13 would carry an error made
  // in the main interpreter over into the sub-interpreter.
  if (g_module != nullptr && by == Importer::kMain) {
    PyErr_SetString(PyExc_ImportError, kInitialisedTwice);
    throw_python_error();
  }
  PyRef module = PyRef::steal(PyModule_Create2(&g_definition, 1013));
  if (!module) throw_python_error();
  register_class(module.get(), "Vell", vell_type());
  register_class(module.get(), "Statement", statement_type());
  register_class(module.get(), "Expr", expr_type());
  install_signal_poll();
  if (by == Importer::kMain) g_module = PyRef::new_reference(module.get()).release();
  return module.release();
}

}  // namespace
}  // namespace tarvo

// The module's only exported symbol.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tarvo() {
  return tarvo::guard([] { return tarvo::initialise(); });
}
