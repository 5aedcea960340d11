#include "gil.hpp"

#include <mutex>
#include <vector>

namespace tarvo {
namespace gil_detail {

constinit std::atomic<bool> g_pending_nonempty{false};

namespace {

struct PendingList {
  std::mutex mutex;
  std::vector<PyObject*> objects;
};

// Never destroyed: a language object may still give up a reference while the
// process exits, after static destructors have run.
PendingList& pending() {
  static PendingList* list = new PendingList;
  return *list;
}

}  // namespace

void release_later(PyObject* object) noexcept {
  PendingList& list = pending();
  std::lock_guard<std::mutex> lock(list.mutex);
  list.objects.push_back(object);
  g_pending_nonempty.store(true, std::memory_order_release);
}

void drain_pending() {
  PendingList& list = pending();
  // One at a time, outside the mutex: a release runs Python code, which may
  // drop more references or never come back here (a coroutine switched away
  // inside a __del__). Whatever is still queued stays on the shared list and
  // the flag stays set, so the next thread or coroutine to enter releases it.
  for (;;) {
    PyObject* object = nullptr;
    {
      std::lock_guard<std::mutex> lock(list.mutex);
      if (list.objects.empty()) {
        g_pending_nonempty.store(false, std::memory_order_relaxed);
        return;
      }
      object = list.objects.back();
      list.objects.pop_back();
    }
    Py_DECREF(object);
  }
}

}  // namespace gil_detail

}  // namespace tarvo
