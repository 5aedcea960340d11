// References to Python objects given up on threads without the interpreter
// lock: they must wait, untouched, until a thread holds the lock through the
// module, and then be released exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "embedded_python.hpp"
#include "gil.hpp"
#include "py_function.hpp"
#include "pyref.hpp"
#include "vell/value.hpp"

namespace tarvo {
namespace {

using testing::enter_module;
using testing::PlainLock;
using testing::run_python;

// A function `f` whose end appends to `freed`: the weak reference's callback
// runs when the last reference goes, whoever releases it.
constexpr const char* kWatchedFunction =
    "import _weakref\n"
    "freed = []\n"
    "def f(x):\n"
    "    return x\n"
    "watch = _weakref.ref(f, lambda ref: freed.append(True))\n";

// The ways the module owns a reference to a Python function, each made with
// the lock held and dropped by resetting the returned pointer.
struct Owner {
  const char* name;
  std::shared_ptr<void> (*make)(PyObject* function);
};

const Owner kOwners[] = {
    {"PyRef",
     [](PyObject* f) -> std::shared_ptr<void> {
       return std::make_shared<PyRef>(PyRef::new_reference(f));
     }},
    {"PyVellFn",
     [](PyObject* f) -> std::shared_ptr<void> {
       return std::make_shared<PyVellFn>(PyRef::new_reference(f));
     }},
    // A Function value as the store and the evaluator hold it.
    {"Function value",
     [](PyObject* f) -> std::shared_ptr<void> {
       return std::make_shared<vell::ValueRef>(vell::ValueRef::make(
           vell::Value::function(std::make_unique<PyVellFn>(PyRef::new_reference(f)))));
     }},
};

// The watched function in a namespace of its own, with nothing pending.
class WatchedFunction : public ::testing::Test {
 protected:
  void SetUp() override {
    PlainLock lock;
    globals_ = testing::new_namespace();
    ASSERT_NE(globals_, nullptr);
    ASSERT_TRUE(run_python(kWatchedFunction, globals_));
    // Whatever an earlier test left pending goes now, so each test counts
    // only its own references.
    ASSERT_TRUE(enter_module());
    ASSERT_FALSE(gil_detail::g_pending_nonempty.load());
  }

  void TearDown() override {
    PlainLock lock;
    Py_CLEAR(globals_);
  }

  // Needs the lock.
  PyObject* function() const { return PyDict_GetItemString(globals_, "f"); }
  Py_ssize_t freed() const { return PyList_GET_SIZE(PyDict_GetItemString(globals_, "freed")); }
  // Leaves the owner the only reference to `f`.
  void forget_function() const { ASSERT_EQ(PyDict_DelItemString(globals_, "f"), 0); }

  PyObject* globals_ = nullptr;
};

class DeferredRelease : public WatchedFunction, public ::testing::WithParamInterface<Owner> {};

using Batches = std::vector<std::vector<std::shared_ptr<void>>>;

// Makes `threads` batches of `per_thread` owners of new references to
// `object`. Needs the lock.
Batches make_owners(const Owner& kind, PyObject* object, int threads, int per_thread) {
  Batches batches(threads);
  for (auto& batch : batches) {
    for (int i = 0; i < per_thread; ++i) batch.push_back(kind.make(object));
  }
  return batches;
}

// Drops each batch on a thread of its own while this thread, which holds the
// lock, keeps moving the count of `object` itself. True when every batch was
// dropped meanwhile: a drop that took the lock could not finish, and one that
// released the reference there would race with this thread (ThreadSanitizer
// reports it) and leave the count wrong. The threads are joined either way,
// blocked ones let through.
bool dropped_while_holding_the_lock(PyObject* object, Batches& batches) {
  std::atomic<bool> moving{false};
  std::atomic<std::size_t> dropped{0};
  std::vector<std::thread> droppers;
  for (auto& batch : batches) {
    droppers.emplace_back([&batch, &moving, &dropped] {
      // Only once this thread is moving the count: the drops overlap with it.
      while (!moving.load()) std::this_thread::yield();
      batch.clear();
      dropped.fetch_add(1);
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    Py_INCREF(object);
    // Keeps the compiler from folding the pair away: the count really moves.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    Py_DECREF(object);
    moving.store(true);
  } while (dropped.load() < batches.size() && std::chrono::steady_clock::now() < deadline);
  const bool all_dropped = dropped.load() == batches.size();
  if (all_dropped) {
    for (std::thread& dropper : droppers) dropper.join();
  } else {
    Py_BEGIN_ALLOW_THREADS for (std::thread& dropper : droppers) dropper.join();
    Py_END_ALLOW_THREADS
  }
  return all_dropped;
}

// One owner, dropped on another thread: the reference waits, untouched, also
// while a thread holds the lock without the module, and goes with the next
// entry into the module.
TEST_P(DeferredRelease, DroppingWithoutTheLockNeitherBlocksNorTouchesTheObject) {
  PlainLock lock;
  PyObject* f = function();
  const Py_ssize_t before = Py_REFCNT(f);
  Batches owners = make_owners(GetParam(), f, 1, 1);
  ASSERT_EQ(Py_REFCNT(f), before + 1);

  ASSERT_TRUE(dropped_while_holding_the_lock(f, owners))
      << "the destruction waited for the interpreter lock";
  EXPECT_EQ(Py_REFCNT(f), before + 1);
  EXPECT_TRUE(gil_detail::g_pending_nonempty.load());

  ASSERT_TRUE(enter_module());
  EXPECT_EQ(Py_REFCNT(f), before);
  EXPECT_FALSE(gil_detail::g_pending_nonempty.load());
}

// The ways a thread takes the lock through the module, each of which must
// release what is pending. Each runs on a thread of its own that starts
// without the lock, and returns what it made for the test to drop once it has
// looked: dropping it under a hold would release the pending list itself.
struct Taker {
  const char* name;
  std::shared_ptr<void> (*take)(PyObject* globals);
};

// A PyVellFn for a new plain function `g` in `globals`, made under the lock.
std::shared_ptr<PyVellFn> identity_function(PyObject* globals) {
  PlainLock lock;
  EXPECT_TRUE(run_python("def g(x):\n    return x\n", globals));
  return std::make_shared<PyVellFn>(PyRef::new_reference(PyDict_GetItemString(globals, "g")));
}

const Taker kTakers[] = {
    {"EntryPoint",
     [](PyObject*) -> std::shared_ptr<void> {
       PlainLock lock;
       EXPECT_TRUE(enter_module());
       return nullptr;
     }},
    {"CallOfABoundFunction",
     [](PyObject* globals) -> std::shared_ptr<void> {
       std::shared_ptr<PyVellFn> g = identity_function(globals);
       const vell::Value result = g->run(vell::ValueRef::make(vell::Value::integer(7)));
       const auto* number = std::get_if<vell::Number>(&result.v);
       const auto* integer =
           number != nullptr ? std::get_if<vell::Number::Int>(&number->v) : nullptr;
       EXPECT_TRUE(integer != nullptr && integer->value == 7);
       return g;
     }},
    {"CopyOfABoundFunction",
     [](PyObject* globals) -> std::shared_ptr<void> {
       std::shared_ptr<PyVellFn> g = identity_function(globals);
       return std::make_shared<
           std::pair<std::shared_ptr<PyVellFn>, std::unique_ptr<vell::VellFunction>>>(
           g, g->clone_box());
     }},
};

// Cases print by name in the test log.
void PrintTo(const Owner& owner, std::ostream* out) {
  *out << owner.name;
}
void PrintTo(const Taker& taker, std::ostream* out) {
  *out << taker.name;
}

class LastReference : public WatchedFunction,
                      public ::testing::WithParamInterface<std::tuple<Owner, Taker>> {};

// The owner holds the last reference and is dropped while no thread holds the
// lock. The object must outlive that, untouched, and go exactly when a thread
// next takes the lock through the module, in any of its ways.
TEST_P(LastReference, GoesWhenTheModuleNextTakesTheLock) {
  const auto& [owner_kind, taker] = GetParam();
  std::shared_ptr<void> owner;
  {
    PlainLock lock;
    owner = owner_kind.make(function());
    forget_function();
    ASSERT_EQ(freed(), 0);
  }
  std::thread([&] { owner.reset(); }).join();
  {
    PlainLock lock;
    EXPECT_EQ(freed(), 0) << "released without the lock";
    // The one reference left is the queued one (the other is ours, just made).
    PyObject* alive = PyObject_CallObject(PyDict_GetItemString(globals_, "watch"), nullptr);
    ASSERT_NE(alive, nullptr);
    ASSERT_NE(alive, Py_None);
    EXPECT_EQ(Py_REFCNT(alive), 2);
    Py_DECREF(alive);
    EXPECT_EQ(freed(), 0);
  }
  std::shared_ptr<void> made;
  std::thread([&] { made = taker.take(globals_); }).join();
  PlainLock lock;
  EXPECT_EQ(freed(), 1);
  EXPECT_FALSE(gil_detail::g_pending_nonempty.load());
  EntryHold hold;
  made.reset();
}

// Under a hold of the module the reference goes at once: the deferral is only
// for threads without one.
TEST_P(DeferredRelease, DroppingUnderAHoldOfTheModuleReleasesAtOnce) {
  PlainLock lock;
  std::shared_ptr<void> owner = GetParam().make(function());
  forget_function();
  {
    EntryHold hold;
    owner.reset();
    EXPECT_EQ(freed(), 1);
  }
  EXPECT_FALSE(gil_detail::g_pending_nonempty.load());
}

// Many threads give up references at once while this thread holds the lock:
// every one of them is queued, and every one is released exactly once.
TEST_P(DeferredRelease, ReferencesDroppedOnManyThreadsAreEachReleasedOnce) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  PlainLock lock;
  PyObject* f = function();
  const Py_ssize_t before = Py_REFCNT(f);
  Batches owners = make_owners(GetParam(), f, kThreads, kPerThread);
  ASSERT_EQ(Py_REFCNT(f), before + kThreads * kPerThread);

  ASSERT_TRUE(dropped_while_holding_the_lock(f, owners))
      << "a destruction waited for the interpreter lock";
  EXPECT_EQ(Py_REFCNT(f), before + kThreads * kPerThread);

  ASSERT_TRUE(enter_module());
  EXPECT_EQ(Py_REFCNT(f), before);
  forget_function();
  EXPECT_EQ(freed(), 1);
}

// Test names from the cases' names, which may hold spaces.
std::string identifier(const char* name) {
  std::string out;
  for (; *name != '\0'; ++name) {
    if (std::isalnum(static_cast<unsigned char>(*name))) out += *name;
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Owners, DeferredRelease, ::testing::ValuesIn(kOwners),
                         [](const ::testing::TestParamInfo<Owner>& info) {
                           return identifier(info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(OwnersAndTakers, LastReference,
                         ::testing::Combine(::testing::ValuesIn(kOwners),
                                            ::testing::ValuesIn(kTakers)),
                         [](const ::testing::TestParamInfo<std::tuple<Owner, Taker>>& info) {
                           return identifier(std::get<0>(info.param).name) + "_" +
                                  identifier(std::get<1>(info.param).name);
                         });

}  // namespace
}  // namespace tarvo
