// An interpreter embedded in the test program, with the module tarvo built in
// from the same objects the extension module is linked from.
//
// main() initialises it and gives up the lock before any test runs, so each
// test starts on a thread that holds neither the lock nor a hold of the module.
#pragma once

#include <Python.h>

namespace tarvo::testing {

// The interpreter lock taken the way any foreign thread takes it: directly,
// not through the module, so this thread's count of module holds stays zero.
class PlainLock {
 public:
  PlainLock() noexcept : state_(PyGILState_Ensure()) {}
  ~PlainLock() { PyGILState_Release(state_); }
  PlainLock(const PlainLock&) = delete;
  PlainLock& operator=(const PlainLock&) = delete;

 private:
  PyGILState_STATE state_;
};

// A new namespace for test code, with the builtins. Needs the lock.
PyObject* new_namespace();

// Runs Python statements in `globals`; on an error prints it and returns
// false. Needs the lock.
bool run_python(const char* code, PyObject* globals);

// Calls tarvo.Vell(): one pass through an entry point of the module. Needs
// the lock; returns false (with the error printed) if the call failed.
bool enter_module();

}  // namespace tarvo::testing
