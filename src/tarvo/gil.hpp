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
//
// A count above zero is not proof on its own: when the interpreter ends a
// daemon thread at exit, it unwinds the thread's stack from inside a call to
// Python, through the module's frames, with the lock given up and never
// taken back. So a release also checks that the thread's state is the
// current one, which it is exactly while the thread holds the lock; a thread
// being ended that way defers its references, and they are left to the exit.
#pragma once

#include <Python.h>

#include <atomic>

#include "thread_state.hpp"

namespace tarvo {
namespace gil_detail {

// This thread's holds and the state it had when the outermost began are in
// its ThreadState (thread_state.hpp).

// True while the pending list may hold references: every entry reads it, and
// only takes the list's mutex when it is set.
extern constinit std::atomic<bool> g_pending_nonempty;

// The state of the thread that holds the interpreter lock (up to 3.11) or
// this thread's attached state (from 3.12 on), without the fatal error the
// checked forms raise when there is none.
inline PyThreadState* unchecked_thread_state() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked();
#else
  return _PyThreadState_UncheckedGet();
#endif
}

// Whether this thread holds the lock through the module right now.
inline bool holding() noexcept {
  return t_thread.holds > 0 && unchecked_thread_state() == t_thread.state;
}

void release_later(PyObject* object) noexcept;
// Not noexcept: a release runs Python code, at whose end the interpreter may
// unwind the thread (see above), and that unwind must pass.
void drain_pending();

// Called with the lock held.
inline void enter() {
  if (t_thread.holds++ == 0) t_thread.state = unchecked_thread_state();
  if (g_pending_nonempty.load(std::memory_order_acquire)) drain_pending();
}

}  // namespace gil_detail

// Whether this thread holds the lock through the module: what any cleanup
// that touches Python state asks first, since it may run during the unwind
// of a thread the interpreter is ending.
inline bool holds_lock() noexcept {
  return gil_detail::holding();
}

// Releases `object` now when this thread holds the lock through the module,
// otherwise appends it to the pending list; never touches Python state then.
inline void release_reference(PyObject* object) noexcept {
  if (gil_detail::holding()) {
    Py_DECREF(object);
    return;
  }
  gil_detail::release_later(object);
}

// The hold of an entry point, for its whole body.
class EntryHold {
 public:
  EntryHold() { gil_detail::enter(); }
  ~EntryHold() { --t_thread.holds; }
  EntryHold(const EntryHold&) = delete;
  EntryHold& operator=(const EntryHold&) = delete;
};

// A hold that takes the lock when this thread does not have it through the
// module yet, until end() or the end of its scope.
class LockHold {
 public:
  LockHold() : ensured_(t_thread.holds == 0) {
    if (ensured_) state_ = PyGILState_Ensure();
    gil_detail::enter();
  }
  ~LockHold() { end(); }
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;

  void end() noexcept {
    if (ended_) return;
    ended_ = true;
    // Checked before the count drops: a thread the interpreter is ending
    // has no lock to give back, and its state is the interpreter's to free.
    // A hold that took no lock has none to give back and asks nothing.
    const bool release = ensured_ && gil_detail::holding();
    --t_thread.holds;
    if (release) PyGILState_Release(state_);
  }

 private:
  bool ensured_;
  bool ended_ = false;
  PyGILState_STATE state_{};
};

}  // namespace tarvo
