#include "gil.hpp"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace tarvo {
namespace {

// Initial-exec: the count is read on every release of a reference, and the
// general TLS model would make each read a call into the dynamic loader. One
// int fits easily in the static TLS space the loader keeps for modules loaded
// later.
__attribute__((tls_model("initial-exec"))) thread_local int t_holds = 0;

struct PendingList {
  std::mutex mutex;
  std::vector<PyObject*> objects;
  // Lets every entry skip the mutex while nothing is pending.
  std::atomic<bool> nonempty{false};
};

// Never destroyed: a language object may still give up a reference while the
// process exits, after static destructors have run.
PendingList& pending() {
  static PendingList* list = new PendingList;
  return *list;
}

void drain_pending() noexcept {
  PendingList& list = pending();
  if (!list.nonempty.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> batch;
  {
    std::lock_guard<std::mutex> lock(list.mutex);
    batch.swap(list.objects);
    list.nonempty.store(false, std::memory_order_relaxed);
  }
  // Outside the mutex: a release can run Python code that drops more references.
  for (PyObject* object : batch) Py_DECREF(object);
}

}  // namespace

void release_reference(PyObject* object) noexcept {
  if (t_holds > 0) {
    Py_DECREF(object);
    return;
  }
  PendingList& list = pending();
  std::lock_guard<std::mutex> lock(list.mutex);
  list.objects.push_back(object);
  list.nonempty.store(true, std::memory_order_release);
}

EntryHold::EntryHold() noexcept {
  ++t_holds;
  drain_pending();
}

EntryHold::~EntryHold() {
  --t_holds;
}

LockHold::LockHold() noexcept : ensured_(t_holds == 0) {
  if (ensured_) state_ = PyGILState_Ensure();
  ++t_holds;
  drain_pending();
}

LockHold::~LockHold() {
  --t_holds;
  if (ensured_) PyGILState_Release(state_);
}

}  // namespace tarvo
