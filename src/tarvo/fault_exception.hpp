// FaultException: what a fault of the language becomes in Python.
//
// The exception type is made on first use and kept for the life of the
// process. It derives from BaseException, so `except Exception` lets it pass.
#pragma once

#include <Python.h>

#include <string>

#include "pyref.hpp"

namespace tarvo {

// The exception type, created when first needed; NULL with the creation's
// error set when that fails.
PyObject* fault_exception_type() noexcept;

// Makes `fault_runtime.FaultException` name the class in this process, as
// pickle needs it to: a pickled fault is the class's dotted name and the
// message. The module is the one `import fault_runtime` is running when that
// import loaded tarvo, and otherwise a new one put in sys.modules, so that a
// later import finds the class without reading any file. A process that has
// not imported tarvo yet finds the installed fault_runtime.py, which imports
// tarvo and so lands in the first case. False with an error set on failure.
bool publish_fault_runtime() noexcept;

// True when `type` is exactly FaultException (which then already exists).
bool is_fault_exception(PyTypeObject* type) noexcept;

// Sets a FaultException carrying `message` as the current exception; a fault
// without text gets a generic message.
void set_fault_exception(const std::string& message) noexcept;

// A FaultException that came back out of Python code: writes the notice and
// the Python stack trace to standard error, then continues the fault it
// carries, with the same message.
[[noreturn]] void resume_fault(PyRef error);

}  // namespace tarvo
