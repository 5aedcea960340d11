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

#include <atomic>

namespace tarvo {
namespace gil_detail {

// This thread's holds. Initial-exec: the count is read on every release of a
// reference, and the general TLS model would make each read a call into the
// dynamic loader. One int fits easily in the static TLS space the loader keeps
// for modules loaded later; constinit lets every reader skip the
// initialisation check of a thread_local defined in another file.
extern constinit thread_local int t_holds __attribute__((tls_model("initial-exec")));

// True while the pending list may hold references: every entry reads it, and
// only takes the list's mutex when it is set.
extern constinit std::atomic<bool> g_pending_nonempty;

void release_later(PyObject* object) noexcept;
void drain_pending() noexcept;

inline void enter() noexcept {
  ++t_holds;
  if (g_pending_nonempty.load(std::memory_order_acquire)) drain_pending();
}

}  // namespace gil_detail

// Releases `object` now when this thread holds the lock through the module,
// otherwise appends it to the pending list; never touches Python state then.
inline void release_reference(PyObject* object) noexcept {
  if (gil_detail::t_holds > 0) {
    Py_DECREF(object);
    return;
  }
  gil_detail::release_later(object);
}

// The hold of an entry point, for its whole body.
class EntryHold {
 public:
  EntryHold() noexcept { gil_detail::enter(); }
  ~EntryHold() { --gil_detail::t_holds; }
  EntryHold(const EntryHold&) = delete;
  EntryHold& operator=(const EntryHold&) = delete;
};

// A hold that takes the lock when this thread does not have it through the
// module yet.
class LockHold {
 public:
  LockHold() noexcept : ensured_(gil_detail::t_holds == 0) {
    if (ensured_) state_ = PyGILState_Ensure();
    gil_detail::enter();
  }
  ~LockHold() {
    --gil_detail::t_holds;
    if (ensured_) PyGILState_Release(state_);
  }
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;

 private:
  bool ensured_;
  PyGILState_STATE state_{};
};

}  // namespace tarvo
