#include "gil.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace tarvo {
namespace gil_detail {

constinit thread_local int t_holds = 0;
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

void drain_pending() noexcept {
  PendingList& list = pending();
  std::vector<PyObject*> batch;
  {
    std::lock_guard<std::mutex> lock(list.mutex);
    batch.swap(list.objects);
    g_pending_nonempty.store(false, std::memory_order_relaxed);
  }
  // Outside the mutex: a release can run Python code that drops more references.
  for (PyObject* object : batch) Py_DECREF(object);
}

}  // namespace gil_detail

}  // namespace tarvo
