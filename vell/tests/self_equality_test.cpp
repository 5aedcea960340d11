// A vector compared with the very same vector: equal at once when it holds no
// NaN and no Function at any depth, however many parts it shares; otherwise
// compared as before, so a NaN still makes it unequal and a Function still
// faults. The poll hook bounds the work: it throws once a comparison takes
// more than a few steps, which a walk of a vector sharing its parts 2^40
// times over would.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "poll_step.hpp"
#include "support/counting_function.hpp"
#include "support/fault_capture.hpp"
#include "vell/poll.hpp"
#include "vell/value.hpp"

namespace vell {
namespace {

struct TooLong {};

class StepBound {
 public:
  StepBound() {
    set_poll_hook([] { throw TooLong{}; });
  }
  ~StepBound() { set_poll_hook(nullptr); }
  StepBound(const StepBound&) = delete;
  StepBound& operator=(const StepBound&) = delete;
};

ValueRef number(double value) {
  return ValueRef::make(Value::floating(value));
}

ValueRef vector(std::vector<ValueRef> items) {
  return ValueRef::make(Value::vector(std::move(items)));
}

// x = [x, x], 40 times over `leaf`.
ValueRef shared(ValueRef leaf) {
  ValueRef x = vector({std::move(leaf)});
  for (int i = 0; i < 40; ++i) x = vector({x, x});
  return x;
}

ValueRef function() {
  return ValueRef::make(
      Value::function(testing::CountingFunction::make(std::make_shared<testing::Counts>())));
}

TEST(SelfEqualityTest, TheVerySameVector) {
  const ValueRef wide = shared(number(0.5));
  const struct Case {
    const char* name;
    std::function<ValueRef()> make;
    bool equal;
    const char* fault;  // nullptr: no fault
  } cases[] = {
      {"shared parts", [&] { return wide; }, true, nullptr},
      {"every kind that equals itself",
       [&] {
         return vector({wide, ValueRef::make(Value::null()), ValueRef::make(Value::boolean(true)),
                        ValueRef::make(Value::string("text")), ValueRef::make(Value::integer(3)),
                        number(-0.0), vector({})});
       },
       true, nullptr},
      {"a copy keeps what the vector was found to be", [&] { return ValueRef::make(wide->copy()); },
       true, nullptr},
      {"NaN deep inside", [] { return shared(number(std::nan(""))); }, false, nullptr},
      {"NaN after shared parts",
       [&] {
         return vector({wide, vector({number(std::nan(""))})});
       },
       false, nullptr},
      {"Function after shared parts",
       [&] {
         return vector({wide, vector({function()})});
       },
       false, "Equality cannot be performed for Value::Fn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ValueRef value = c.make();
    const StepBound bound;
    bool result = !c.equal;
    std::optional<std::string> fault;
    EXPECT_NO_THROW(fault = testing::fault_message([&] { result = equal(*value, *value); }))
        << "the comparison walked the shared parts";
    if (c.fault != nullptr) {
      EXPECT_EQ(fault, std::optional<std::string>(c.fault));
    } else {
      EXPECT_EQ(fault, std::nullopt);
      EXPECT_EQ(result, c.equal);
    }
  }
}

}  // namespace
}  // namespace vell
