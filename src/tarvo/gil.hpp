// The module's holds on the interpreter lock, and the references given up
// without it.
//
// Each thread counts the holds it has taken through the module. An entry point
// adds one for its duration (the interpreter already holds the lock for it).
// Code that may run on any thread (a language function calling Python) takes
// the lock itself with LockHold, which calls PyGILState_Ensure only when the
// count is zero. A reference dropped while the count is zero cannot be touched,
// so it waits in a process-wide pending list until some thread enters the
// module or takes the lock through it.
#pragma once

#include <Python.h>

namespace tarvo {

// Releases `object` now when this thread holds the lock through the module,
// otherwise appends it to the pending list; never touches Python state then.
void release_reference(PyObject* object) noexcept;

// The hold of an entry point, for its whole body.
class EntryHold {
 public:
  EntryHold() noexcept;
  ~EntryHold();
  EntryHold(const EntryHold&) = delete;
  EntryHold& operator=(const EntryHold&) = delete;
};

// A hold that takes the lock when this thread does not have it through the
// module yet.
class LockHold {
 public:
  LockHold() noexcept;
  ~LockHold();
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;

 private:
  bool ensured_;
  PyGILState_STATE state_{};
};

}  // namespace tarvo
