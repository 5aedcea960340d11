/*
 * Checks which function objects a store is credited with by visit_owned_functions, and that
 * clearing a store releases its bindings without blocking a destructor that calls back into it.
 * The ownership cases bind values, let the builder's local references go, then walk the store with
 * a callback that counts visits by object address. The counts are compared with the functions that
 * only the store keeps alive. Further tests cover a value shared by two stores, a walk ended early
 * by its callback, and a destructor that reads and writes the store during clear().
 */
#include "vell/owned_functions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/counting_function.hpp"
#include "support/trees.hpp"
#include "vell/store.hpp"
#include "vell/value.hpp"

namespace vell {
namespace {

using testing::CountingFunction;
using testing::Counts;
using testing::id;

// How often each function object was visited.
using Visits = std::map<const VellFunction*, int>;

// The walk hands visits through untyped, so it must point to a Visits. A first visit creates the
// entry at 0 and raises it to 1, so a function reached twice shows as 2. Returning 0 lets the walk
// go on.
int note(const VellFunction& function, void* visits) {
  ++(*static_cast<Visits*>(visits))[&function];
  return 0;
}

ValueRef function_value(const std::shared_ptr<Counts>& counts) {
  return ValueRef::make(Value::function(CountingFunction::make(counts)));
}

// The pointer holds no reference, so taking it does not change who owns the function. std::get
// throws if the value is not a Function.
const VellFunction* function_of(const ValueRef& value) {
  return std::get<Value::Function>(value->v).f.get();
}

ValueRef vector_of(std::vector<ValueRef> items) {
  return ValueRef::make(Value::vector(std::move(items)));
}

// Each case binds into a fresh store, keeps what the case says is held from
// outside, and names the functions the store must be credited with, each once.
TEST(OwnedFunctionsTest, StoreIsCreditedOnlyWithWhatItAloneHolds) {
  struct Built {
    // Raw pointers, since a ValueRef here would itself be a hold from outside and change the
    // result.
    std::vector<const VellFunction*> owned;
    std::vector<ValueRef> outside;  // references held beside the store
  };
  struct Case {
    const char* name;
    // The builder's locals are gone once it returns, so the references left are those in the store
    // and in Built::outside.
    std::function<Built(Store&, const std::shared_ptr<Counts>&)> build;
  };
  const Case cases[] = {
      {"nothing bound",
       [](Store&, auto&) {
         return Built{{}, {}};
       }},
      {"scalars, strings and a vector of them",
       [](Store& store, auto&) {
         store.insert(id("n"), ValueRef::make(Value::integer(1)));
         store.insert(id("s"), ValueRef::make(Value::string("text")));
         store.insert(id("v"), vector_of({ValueRef::make(Value::null())}));
         return Built{{}, {}};
       }},
      {"one function",
       [](Store& store, auto& counts) {
         ValueRef f = function_value(counts);
         // Read before the move below, after which f can't be relied on to name the function.
         const VellFunction* owned = function_of(f);
         store.insert(id("f"), std::move(f));
         return Built{{owned}, {}};
       }},
      {"one function box under two names",
       [](Store& store, auto& counts) {
         ValueRef f = function_value(counts);
         store.insert(id("f"), f);
         store.insert(id("g"), f);
         return Built{{function_of(f)}, {}};
       }},
      {"a vector holding one function twice",
       [](Store& store, auto& counts) {
         ValueRef f = function_value(counts);
         const VellFunction* owned = function_of(f);
         // Braced elements are evaluated left to right, so f is copied before it is moved from.
         store.insert(id("v"), vector_of({f, std::move(f)}));
         return Built{{owned}, {}};
       }},
      {"a function bound and twice in a bound vector",
       [](Store& store, auto& counts) {
         ValueRef f = function_value(counts);
         store.insert(id("v"), vector_of({f, f}));
         store.insert(id("f"), f);
         // Three references remain, two in the vector and one in the binding. All lie within the
         // store, so the function is owned and due one visit, not three.
         return Built{{function_of(f)}, {}};
       }},
      {"an inner vector shared twice by an outer one",
       [](Store& store, auto& counts) {
         ValueRef f = function_value(counts);
         const VellFunction* owned = function_of(f);
         ValueRef inner = vector_of({std::move(f), ValueRef::make(Value::integer(2))});
         // The inner vector has two holders, both inside outer, so a count above one must not by
         // itself rule out ownership.
         store.insert(id("outer"), vector_of({inner, std::move(inner)}));
         return Built{{owned}, {}};
       }},
      {"a function also held from outside",
       [](Store& store, auto& counts) {
         ValueRef f = function_value(counts);
         store.insert(id("f"), f);
         return Built{{}, {f}};
       }},
      {"a function in a vector held from outside",
       [](Store& store, auto& counts) {
         ValueRef f = function_value(counts);
         ValueRef v = vector_of({std::move(f)});
         store.insert(id("v"), v);
         // The function's only holder is the vector; it is the outside reference to that vector
         // that keeps the function from being credited.
         return Built{{}, {v}};
       }},
      {"a function below a vector held from outside, also bound",
       [](Store& store, auto& counts) {
         ValueRef f = function_value(counts);
         ValueRef v = vector_of({f});
         store.insert(id("v"), v);
         store.insert(id("f"), std::move(f));
         // The binding f is the store's own, but the function would outlive the store through v,
         // so it is not credited.
         return Built{{}, {v}};
       }},
      {"one of two functions held from outside",
       [](Store& store, auto& counts) {
         ValueRef f = function_value(counts);
         ValueRef g = function_value(counts);
         store.insert(id("pair"), vector_of({f, g}));
         // Sharing is judged for each element: f is held outside, while g in the same vector is
         // still credited.
         return Built{{function_of(g)}, {f}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto counts = std::make_shared<Counts>();
    Store store;
    // Must stay alive across the walk, because its outside references are what make some values
    // shared.
    const Built built = c.build(store, counts);
    Visits visits;
    EXPECT_EQ(visit_owned_functions(store, &note, &visits), 0);
    Visits expected;
    for (const VellFunction* f : built.owned) expected[f] = 1;
    // Comparing whole maps catches a missed function, an extra one and a repeated visit alike.
    EXPECT_EQ(visits, expected);
  }
}

TEST(OwnedFunctionsTest, ValueInTwoStoresIsCreditedToNeither) {
  auto counts = std::make_shared<Counts>();
  Store first;
  Store second;
  ValueRef v = vector_of({function_value(counts)});
  first.insert(id("v"), v);
  // The vector now has one holder in each store. Dropping either store would free nothing, so
  // neither is credited.
  second.insert(id("v"), std::move(v));
  for (const Store* store : {&first, &second}) {
    Visits visits;
    visit_owned_functions(*store, &note, &visits);
    EXPECT_TRUE(visits.empty());
  }
}

TEST(OwnedFunctionsTest, NonzeroVisitEndsTheWalkWithItsResult) {
  auto counts = std::make_shared<Counts>();
  Store store;
  store.insert(id("f"), function_value(counts));
  // A second function is needed for the call count of 1 to show that the walk stopped early.
  store.insert(id("g"), function_value(counts));
  int calls = 0;
  const int result = visit_owned_functions(
      store,
      [](const VellFunction&, void* calls) {
        ++*static_cast<int*>(calls);
        return 7;
      },
      &calls);
  EXPECT_EQ(result, 7);
  EXPECT_EQ(calls, 1);
}

// A function object that runs `action` when it is destroyed.
class OnDestruction : public VellFunction {
 public:
  explicit OnDestruction(std::function<void()> action) : action_(std::move(action)) {}
  // The body runs before members are destroyed, so action_ is still usable here.
  ~OnDestruction() override { action_(); }
  // A clone carries the same action and would run it again at its own destruction.
  std::unique_ptr<VellFunction> clone_box() const override {
    return std::make_unique<OnDestruction>(action_);
  }
  void fmt(std::string& out) const override { out += "OnDestruction"; }
  Value run(ValueRef) const override { return Value::null(); }

 private:
  std::function<void()> action_;
};

TEST(StoreClearTest, ReleasesEveryBindingAndLetsADestructorUseTheStore) {
  auto counts = std::make_shared<Counts>();
  Store store;
  for (int i = 0; i < 100; ++i) {
    store.insert(Identifier::u(static_cast<std::uint64_t>(i)), function_value(counts));
  }
  // Runs during clear(): with the shard's lock held it would deadlock.
  bool seen_empty = false;
  store.insert(id("probe"), ValueRef::make(Value::function(std::make_unique<OnDestruction>([&] {
                 // The lookup must already miss while the value is being destroyed, so the entry
                 // has to leave the store before its value is released.
                 seen_empty = !store.find(id("probe"));
                 store.insert(id("after"), ValueRef::make(Value::integer(3)));
               }))));
  store.clear();
  // Unreachable names would not be enough: the function objects themselves must have been
  // destroyed.
  EXPECT_EQ(counts->alive, 0);
  EXPECT_TRUE(seen_empty);
  for (int i = 0; i < 100; ++i)
    EXPECT_FALSE(store.find(Identifier::u(static_cast<std::uint64_t>(i))));
  EXPECT_FALSE(store.find(id("probe")));
  // Whether "after" stays depends on whether its shard was cleared yet.
  store.insert(id("x"), ValueRef::make(Value::integer(1)));
  EXPECT_TRUE(store.find(id("x")));
}

}  // namespace
}  // namespace vell
