// CPython runs a signal's Python handler only when the main thread asks for
// it, between bytecodes or in a call to PyErr_CheckSignals. A run holds the
// main thread for as long as it takes, which for a program that shares its
// subtrees or its values can be hours: without a check Ctrl-C and an alarm
// handler would wait for all of it. The core calls its poll hook every few
// thousand steps of evaluation and comparison (vell/poll.hpp); this one runs
// the pending handlers, and a handler that raises ends the run with that very
// exception, through the entry point's guard, as any Python error already
// set does. The bindings made before stay, as they do for a fault.
#include "signal_poll.hpp"

#include <Python.h>

#include "gil.hpp"
#include "python_error.hpp"
#include "vell/poll.hpp"

namespace tarvo {
namespace {

void check_signals() {
  // Handlers may only run on a thread that holds the interpreter lock; every
  // run from Python does, through its entry point. Off the main thread
  // PyErr_CheckSignals returns at once.
  if (t_thread.holds == 0) return;
  if (PyErr_CheckSignals() < 0) throw_python_error();
}

}  // namespace

void install_signal_poll() noexcept {
  vell::set_poll_hook(&check_signals);
}

}  // namespace tarvo
