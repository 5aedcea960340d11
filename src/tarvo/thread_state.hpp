// Everything the module keeps per thread, in one place.
//
// One object per thread, `t_thread`. Constant-initialized, trivially
// destructible and initial-exec: the hold count is read on every release of
// a reference, and the general TLS model would make each read a call into
// the dynamic loader; constinit lets every reader skip the initialization
// check of a thread_local defined in another file. A few bytes fit easily in
// the static TLS space the loader keeps for modules loaded later. Being
// trivially destructible it stays usable while the thread's other
// thread-locals are destroyed, when references may still be given up.
//
// Who reads what:
//   holds, state     the module's holds on the interpreter lock (gil.hpp)
//   dropping         the drop of a statement's parts in progress (statement_type.cpp)
//
// At thread exit nothing needs giving back: the holds are zero once the
// thread has left the module, and a daemon thread the interpreter ends inside
// it leaves its references to the exit (gil.hpp). At fork the child's one
// thread goes on with the state of the thread that forked, at the same point
// of its stack, so the counts stay true.
//
// The core keeps its own per-thread state (vell/src/thread_state.hpp).
#pragma once

#include <Python.h>

#include <vector>

namespace tarvo {

// pyref.hpp, which needs this header through gil.hpp.
class PyRef;

struct ThreadState {
  // Holds this thread has taken on the interpreter lock through the module.
  int holds = 0;
  // The thread state this thread had when its outermost hold began.
  PyThreadState* state = nullptr;
  // The parts that the outermost drop of statement parts on this thread
  // releases; null when no drop is under way.
  std::vector<PyRef>* dropping = nullptr;
};

extern constinit thread_local ThreadState t_thread __attribute__((tls_model("initial-exec")));

}  // namespace tarvo
