#include "fault_exception.hpp"

#include <atomic>
#include <cstdio>

#include "entry_guard.hpp"
#include "messages.hpp"
#include "py_text.hpp"
#include "python_error.hpp"
#include "vell/fault.hpp"

namespace tarvo {
namespace {

using namespace messages;

constexpr const char* kModuleName = "fault_runtime";

// Filled once and never released. Atomic: without the interpreter lock two
// threads may fault at the same time and both come to make the type.
std::atomic<PyObject*> g_fault_exception{nullptr};

// Writes the exception and its traceback to sys.stderr as an uncaught one is
// written, but with the interpreter's own printer rather than through
// sys.excepthook: a hook may end the process (crash reporters, frameworks
// that exit on any uncaught error) while our caller is about to catch the
// fault. The printer copes with a missing, None or failing sys.stderr by
// itself; whatever fails while printing is dropped.
void display_error(PyObject* error) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_DisplayException(error);
#else
  // Writing runs Python code, which may assign the exception's __class__.
  PyRef type = PyRef::new_reference(as_object(Py_TYPE(error)));
  PyRef traceback = PyRef::steal(PyException_GetTraceback(error));
  PyErr_Display(type.get(), error, traceback.get());
#endif
  PyErr_Clear();
}

// fault_runtime's module __getattr__: FaultException is made on first use
// there as well, so that naming it costs nothing until a fault or an
// unpickling needs it, and a fault deep in a recursion makes it where it
// always did.
PyObject* module_getattr(PyObject*, PyObject* name) noexcept {
  return guard([name]() -> PyObject* {
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "FaultException") == 0) {
      return PyRef::new_reference(fault_exception_type()).release();
    }
    PyErr_Format(PyExc_AttributeError, kNoModuleAttribute, kModuleName, name);
    return nullptr;
  });
}

PyMethodDef g_getattr_definition = {"__getattr__", module_getattr, METH_O, nullptr};

}  // namespace

PyObject* fault_exception_type() noexcept {
  PyObject* existing = g_fault_exception.load(std::memory_order_acquire);
  if (existing != nullptr) return existing;
  PyObject* type = PyErr_NewExceptionWithDoc("fault_runtime.FaultException", kFaultDoc,
                                             PyExc_BaseException, nullptr);
  if (type == nullptr) return nullptr;
  // Another thread may have made one meanwhile (creating a class can run
  // Python code, and without the interpreter lock threads run side by side):
  // the first type published stays and ours goes, so every fault raises the
  // same class.
  if (g_fault_exception.compare_exchange_strong(existing, type, std::memory_order_acq_rel,
                                                std::memory_order_acquire)) {
    return type;
  }
  PyRef::steal(type);
  return existing;
}

bool publish_fault_runtime() noexcept {
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  PyRef module = PyRef::new_reference(PyDict_GetItemString(modules, kModuleName));
  if (!module) {
    module = PyRef::steal(PyModule_New(kModuleName));
    if (!module || PyModule_AddStringConstant(module.get(), "__doc__", kFaultRuntimeDoc) < 0 ||
        PyDict_SetItemString(modules, kModuleName, module.get()) < 0) {
      return false;
    }
  }
  PyRef name = PyRef::steal(PyUnicode_FromString(kModuleName));
  if (!name) return false;
  PyRef getattr = PyRef::steal(PyCFunction_NewEx(&g_getattr_definition, nullptr, name.get()));
  return getattr && PyObject_SetAttrString(module.get(), "__getattr__", getattr.get()) == 0;
}

bool is_fault_exception(PyTypeObject* type) noexcept {
  PyObject* const fault = g_fault_exception.load(std::memory_order_acquire);
  return fault != nullptr && as_object(type) == fault;
}

void set_fault_exception(const std::string& message) noexcept {
  PyObject* type = fault_exception_type();
  if (type == nullptr) return;
  const std::string& text = message.empty() ? std::string(kGenericFault) : message;
  PyRef argument = PyRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!argument) return;
  PyErr_SetObject(type, argument.get());
}

void resume_fault(PyRef error) {
  // Read the message first: printing consumes the exception. str() is called
  // directly, not through append_str, which would resume a fault raised by
  // str() itself. A message UTF-8 cannot hold (lone surrogates) is kept with
  // those characters escaped.
  std::string message;
  PyRef text = PyRef::steal(PyObject_Str(error.get()));
  if (!text || !append_unicode(message, text.get())) {
    PyErr_Clear();
    message = kUnreadableFault;
  }
  std::fputs(kResumedFault, stderr);
  std::fflush(stderr);
  display_error(error.get());
  error.reset();
  vell::fault(std::move(message));
}

}  // namespace tarvo
