/*
 * Rethrows the C++ exception in flight to sort it by type into a Python error; the destructor path
 * runs that same translation between saving and restoring the thread's error indicator.
 */
#include "entry_guard.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include "fault_exception.hpp"
#include "messages.hpp"
#include "pyref.hpp"
#include "python_error.hpp"
#include "vell/fault.hpp"

namespace tarvo {

void set_error_for_current_exception() noexcept {
  try {
    // A bare throw needs an exception being handled; with none, it would terminate the process.
    throw;
  } catch (const vell::Fault& fault) {
    set_fault_exception(fault.message());
  } catch (const PyErrorAlreadySet&) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, messages::kFailedWithoutError);
    }
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so this handler must stand before that one, or
    // exhaustion would become a SystemError.
    std::fputs(messages::kOutOfMemory, stderr);
    std::abort();
  } catch (const std::exception& error) {
    set_error(PyExc_SystemError,
              std::string(messages::kUnexpectedCppException) + ": " + error.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, messages::kUnexpectedCppException);
  }
}

void report_unraisable_current_exception() noexcept {
  PyRef pending;
#if PY_VERSION_HEX >= 0x030C0000
  pending = PyRef::steal(PyErr_GetRaisedException());
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
#endif
  set_error_for_current_exception();
  if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
#if PY_VERSION_HEX >= 0x030C0000
  // The call steals the reference, hence release().
  if (pending) PyErr_SetRaisedException(pending.release());
#else
  // Steals all three references; three nulls leave the indicator clear.
  PyErr_Restore(type, value, traceback);
#endif
}

}  // namespace tarvo
