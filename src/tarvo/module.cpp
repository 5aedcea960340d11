// The module's entry point: single-phase initialisation, once per process,
// in the main interpreter only.
#include <Python.h>

#include <atomic>

#include "convert.hpp"
#include "entry_guard.hpp"
#include "fault_exception.hpp"
#include "fault_report.hpp"
#include "messages.hpp"
#include "pyref.hpp"
#include "python_error.hpp"
#include "signal_poll.hpp"
#include "types.hpp"

namespace tarvo {
namespace {

PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT, "tarvo", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Set by the main interpreter's initialisation under way or done, cleared when
// one fails. An atomic claim: without the interpreter lock two threads can
// load the module from two specs at once, and only one may make the module.
std::atomic<bool> g_claimed{false};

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
  // A failure here is the interpreter's (no memory, say): its error is the
  // import's, not a fault of the language.
  if (PyList_Append(all.get(), text.get()) < 0) throw_python_error();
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
// has): the second call is refused with messages::kInitialisedTwice.

// Clears a claim that was taken unless the initialisation got to its end.
class Claim {
 public:
  explicit Claim(bool taken) noexcept : taken_(taken) {}
  ~Claim() {
    if (taken_) g_claimed.store(false, std::memory_order_release);
  }
  void keep() noexcept { taken_ = false; }

 private:
  bool taken_;
};

PyObject* initialise() {
  // Refused before anything is made, so that a sub-interpreter that imports
  // the module before the main one does spoils nothing.
  const Importer by = importer();
  if (by == Importer::kSubInterpreter) {
    PyErr_SetString(PyExc_ImportError, messages::kSubInterpreter);
    throw_python_error();
  }
  // The run in the main interpreter on a sub-interpreter's behalf gets a
  // module that nobody keeps, and the cell stays empty: the sub-interpreter's
  // own call is refused just after, and the main interpreter's first import
  // is still to come. It must not fail either: 3.13 would carry an error made
  // in the main interpreter over into the sub-interpreter.
  const bool for_main = by == Importer::kMain;
  if (for_main && g_claimed.exchange(true, std::memory_order_acq_rel)) {
    PyErr_SetString(PyExc_ImportError, messages::kInitialisedTwice);
    throw_python_error();
  }
  Claim claim(for_main);
  PyRef module = PyRef::steal(PyModule_Create2(&g_definition, 1013));
  if (!module) throw_python_error();
#ifdef Py_GIL_DISABLED
  // Every entry point is safe without the interpreter lock, so loading the
  // module leaves it off on a free-threaded build.
  if (PyUnstable_Module_SetGIL(module.get(), Py_MOD_GIL_NOT_USED) < 0) throw_python_error();
#endif
  // The conversions' names and the three types are made here, before the
  // module is handed out: from then on their pointers are only read, by any
  // thread.
  make_conversion_names();
  register_class(module.get(), "Vell", vell_type());
  register_class(module.get(), "Statement", statement_type());
  register_class(module.get(), "Expr", expr_type());
  install_signal_poll();
  install_fault_report();
  // Only the main interpreter's import names the fault's class for pickle,
  // as it alone keeps the module.
  if (for_main) {
    if (!publish_fault_runtime()) throw_python_error();
    g_module = PyRef::new_reference(module.get()).release();
  }
  claim.keep();
  return module.release();
}

}  // namespace
}  // namespace tarvo

// The module's only exported symbol.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tarvo() {
  return tarvo::guard([] { return tarvo::initialise(); });
}
