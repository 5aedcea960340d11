/*
 * Checks how values compare, print, copy, nest and give up their memory. Small helpers wrap a
 * plain `Value` in a counted `ValueRef`, and tables of such values run through `equal`, `text_of`
 * and `fmt`. Ownership is watched from outside, through reference counts and through a shared
 * `Counts` that outlives the function objects reporting to it. The depth tests build chains up to
 * `kMaxNesting` and then compare, write and free them, measuring the stack used by the last. The
 * closing tests build values in place and read the box cache before and after a construction that
 * throws.
 */
#include "vell/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "box_cache.hpp"
#include "support/counting_function.hpp"
#include "support/fault_capture.hpp"
#include "vell/function.hpp"
#include "vell/nesting.hpp"
#include "vell/text.hpp"

namespace vell {
namespace {

using testing::CountingFunction;
using testing::Counts;

// Unequal to itself under IEEE rules, which makes it the value that exposes any shortcut taken by
// identity.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Moves the value into a new box and returns the first reference to it, so a test can reason about
// counts starting from one.
ValueRef ref(Value value) {
  return ValueRef::make(std::move(value));
}
// The depth limit is enforced by `Value::vector`, so a list that would nest too deep faults here
// before any box is made.
ValueRef vec(std::vector<ValueRef> items) {
  return ref(Value::vector(std::move(items)));
}

// A Function value backed by a counting fake.
Value counted_function(const std::shared_ptr<Counts>& counts, std::string name = "f") {
  // The caller keeps its own share of `counts`, so the tallies can still be read after the
  // function object is destroyed.
  return Value::function(CountingFunction::make(counts, {}, std::move(name)));
}

// A chain of `levels` vectors, each holding the next; the innermost is empty.
ValueRef nested(std::uint32_t levels) {
  // This vector is already the first level, hence the loop from 1: `nested(3)` wraps it twice and
  // has depth 3. Zero levels gives the same result as one.
  ValueRef inner = vec({});
  // The assignment drops the local reference to the old `inner`, leaving each level held by its
  // parent alone. Tests that expect a use count of one, or a whole chain freed by one reset,
  // depend on this.
  for (std::uint32_t level = 1; level < levels; ++level) inner = vec({inner});
  return inner;
}

// ---- equality ----

TEST(ValueEqualityTest, Table) {
  auto counts = std::make_shared<Counts>();
  // Each call of these makers builds a new box, so two sides written alike are still separate
  // values and can only match by content.
  const auto fn = [&] { return ref(counted_function(counts)); };
  const auto i = [](std::int64_t n) { return ref(Value::integer(n)); };
  const auto f = [](double x) { return ref(Value::floating(x)); };
  const auto s = [](const char* text) { return ref(Value::string(text)); };
  const auto b = [](bool value) { return ref(Value::boolean(value)); };
  const auto null = [] { return ref(Value::null()); };

  struct Case {
    const char* name;
    // The operands are factories, so a row's values are built when the loop reaches it and
    // released before the next row starts.
    std::function<ValueRef()> left;
    std::function<ValueRef()> right;
    // The result, or the message of the fault the comparison raises.
    std::optional<bool> result;
    // A row that expects a fault sets this and leaves `result` empty; null means the comparison
    // must finish with a result. The loop chooses its check by this field alone.
    const char* fault = nullptr;
  };
  const Case cases[] = {
      {"null null", null, null, true},
      {"null bool", null, [&] { return b(false); }, false},
      {"null function", null, fn, false},
      {"bool null", [&] { return b(false); }, null, {}, "Expected other item to be Value::Boolean"},
      {"bool int",
       [&] { return b(true); },
       [&] { return i(1); },
       {},
       "Expected other item to be Value::Boolean"},
      {"bool same", [&] { return b(true); }, [&] { return b(true); }, true},
      {"bool different", [&] { return b(true); }, [&] { return b(false); }, false},
      {"string same", [&] { return s("a b"); }, [&] { return s("a b"); }, true},
      {"string prefix", [&] { return s("a"); }, [&] { return s("ab"); }, false},
      {"string embedded nul", [&] { return ref(Value::string(std::string("a\0b", 3))); },
       [&] { return ref(Value::string(std::string("a\0c", 3))); }, false},
      // Bytes are compared, so the composed and decomposed forms differ.
      {"string not normalised", [&] { return s("\u00e9"); }, [&] { return s("e\u0301"); }, false},
      {"string null", [&] { return s("a"); }, null, {}, "Expected other item to be Value::String"},
      {"int int", [&] { return i(-5); }, [&] { return i(-5); }, true},
      // Integers are compared exactly, not through doubles that cannot tell them apart.
      {"int close", [&] { return i(9007199254740992); }, [&] { return i(9007199254740993); },
       false},
      {"int float", [&] { return i(1); }, [&] { return f(1.0); }, false},
      {"float int", [&] { return f(1.0); }, [&] { return i(1); }, false},
      {"float float", [&] { return f(1.5); }, [&] { return f(1.5); }, true},
      {"nan nan", [&] { return f(kNaN); }, [&] { return f(kNaN); }, false},
      {"zero negative zero", [&] { return f(0.0); }, [&] { return f(-0.0); }, true},
      {"number string",
       [&] { return i(1); },
       [&] { return s("1"); },
       {},
       "Expected other item to be Value::Number"},
      {"vector null", [&] { return vec({}); }, null, {}, "Expected other item to be Value::Vector"},
      {"empty vectors", [&] { return vec({}); }, [&] { return vec({}); }, true},
      {"vector same",
       [&] {
         return vec({i(1), vec({s("x")})});
       },
       [&] {
         return vec({i(1), vec({s("x")})});
       },
       true},
      {"vector nested differs",
       [&] {
         // Length and first element agree, so the answer depends on descending into the inner
         // vectors, where "x" meets "y".
         return vec({i(1), vec({s("x")})});
       },
       [&] {
         return vec({i(1), vec({s("y")})});
       },
       false},
      // The first unequal pair ends the comparison: the pair after it would fault.
      {"first mismatch ends",
       [&] {
         return vec({i(1), s("a")});
       },
       [&] {
         return vec({i(2), i(3)});
       },
       false},
      {"first mismatch before function",
       [&] {
         // Two functions would fault if reached, but 1 against 2 already settles the answer as
         // false.
         return vec({i(1), fn()});
       },
       [&] {
         return vec({i(2), fn()});
       },
       false},
      {"fault inside vector",
       [&] {
         // Here 1 equals 1, so the walk goes on to "a" against 3. The left operand's kind picks
         // the message, which is why it names String and not Number.
         return vec({i(1), s("a")});
       },
       [&] {
         return vec({i(1), i(3)});
       },
       {},
       "Expected other item to be Value::String"},
      {"fault inside nested vector",
       [&] { return vec({vec({b(true)})}); },
       [&] { return vec({vec({null()})}); },
       {},
       "Expected other item to be Value::Boolean"},
      // Lengths are compared before any element.
      {"lengths differ", [&] { return vec({fn()}); },
       [&] {
         // One element against two gives false at once; looking at the elements first would have
         // faulted on the functions.
         return vec({fn(), fn()});
       },
       false},
      {"nan inside vector", [&] { return vec({f(kNaN)}); }, [&] { return vec({f(kNaN)}); }, false},
      {"function function", fn, fn, {}, "Equality cannot be performed for Value::Fn"},
      {"function null", fn, null, {}, "Equality cannot be performed for Value::Fn"},
      {"function inside vector",
       [&] {
         // The equal first pair lets the comparison reach the function. A function on the left
         // faults even though the right side is an integer, whereas null on the left against a
         // function is simply false.
         return vec({i(1), fn()});
       },
       [&] {
         return vec({i(1), i(2)});
       },
       {},
       "Equality cannot be performed for Value::Fn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ValueRef left = c.left();
    const ValueRef right = c.right();
    if (c.fault) {
      EXPECT_FAULT(equal(*left, *right), c.fault);
    } else {
      std::optional<bool> result;
      // An unexpected fault is reported here with its message, and `result` then stays empty, so
      // the next check fails as well instead of reading a made-up answer.
      EXPECT_EQ(testing::fault_message([&] { result = equal(*left, *right); }), std::nullopt);
      EXPECT_EQ(result, c.result);
    }
  }
  // The functions of all rows report to this one `counts`, so zero shows that no comparison called
  // a function to decide.
  EXPECT_EQ(counts->runs, 0);
}

// A value is compared by what it holds, never by identity.
TEST(ValueEqualityTest, OneValueWithItself) {
  auto counts = std::make_shared<Counts>();
  const ValueRef nan = vec({ref(Value::floating(kNaN))});
  // Both arguments are the same object, so a pointer check inside `equal` would wrongly answer
  // true for the NaN it holds.
  EXPECT_FALSE(equal(*nan, *nan));
  const ValueRef function = ref(counted_function(counts));
  // The same holds for functions: an identity shortcut would return true where a fault is
  // required.
  EXPECT_FAULT(equal(*function, *function), "Equality cannot be performed for Value::Fn");
  const ValueRef list = vec({ref(Value::integer(1)), ref(Value::string("a"))});
  EXPECT_TRUE(equal(*list, *list));
}

// ---- text forms ----

TEST(ValueTextTest, Table) {
  auto counts = std::make_shared<Counts>();
  struct Case {
    std::function<Value()> make;
    const char* text;
  };
  const Case cases[] = {
      {[] { return Value::null(); }, "Null"},
      {[] { return Value::boolean(true); }, "Boolean(true)"},
      {[] { return Value::boolean(false); }, "Boolean(false)"},
      {[] { return Value::string("a b"); }, R"(String("a b"))"},
      {[] { return Value::string("q\"\\\n"); }, R"(String("q\"\\\n"))"},
      {[] { return Value::integer(42); }, "Number(Int(42))"},
      {[] { return Value::integer(-7); }, "Number(Int(-7))"},
      {[] { return Value::integer(std::numeric_limits<std::int64_t>::min()); },
       "Number(Int(-9223372036854775808))"},
      {[] { return Value::floating(1.5); }, "Number(Float(1.5))"},
      {[] { return Value::floating(1e16); }, "Number(Float(1e16))"},
      {[] { return Value::vector({}); }, "Vector([])"},
      {[] {
         return Value::vector({ref(Value::integer(1)), ref(Value::null())});
       },
       "Vector([Number(Int(1)), Null])"},
      {[] {
         return Value::vector({vec({}), vec({ref(Value::string("x"))})});
       },
       R"(Vector([Vector([]), Vector([String("x")])]))"},
      {[&] { return counted_function(counts, "g"); }, "Function(CountingFunction(g))"},
  };
  for (const Case& c : cases) {
    const ValueRef value = ref(c.make());
    EXPECT_EQ(text_of(*value), c.text);
    // Starting from a non-empty string shows that `fmt` appends to what is there, and that going
    // through a reference adds nothing to the value's own text.
    std::string through_ref = "<";
    fmt(value, through_ref);
    EXPECT_EQ(through_ref, std::string("<") + c.text);
  }
}

// A `Number` on its own prints without the `Number(...)` wrapper that a `Value` puts round it. The
// float -0.0 keeps its sign although it compares equal to 0.0, and 1e15 is still written out in
// full, while 1e16 in the table above is already in scientific form.
TEST(ValueTextTest, NumberTextForm) {
  EXPECT_EQ(text_of(Number::integer(std::numeric_limits<std::int64_t>::max())),
            "Int(9223372036854775807)");
  EXPECT_EQ(text_of(Number::floating(-0.0)), "Float(-0.0)");
  EXPECT_EQ(text_of(Number::floating(1e15)), "Float(1000000000000000.0)");
}

// ---- copying ----

TEST(ValueCopyTest, ScalarsKeepTheirPayload) {
  const std::function<Value()> makers[] = {
      [] { return Value::null(); },
      [] { return Value::boolean(true); },
      [] { return Value::integer(-3); },
      [] { return Value::floating(2.5); },
  };
  for (const auto& make : makers) {
    const Value original = make();
    const Value copy = original.copy();
    // The index catches a copy that holds another alternative. Integers and floats are both stored
    // as a `Number`, so telling those apart, and checking the payload, is left to the text.
    EXPECT_EQ(copy.v.index(), original.v.index());
    EXPECT_EQ(text_of(copy), text_of(original));
  }
}

TEST(ValueCopyTest, StringBytesAreCopied) {
  // A hundred bytes exceed the inline buffer of the common `std::string` implementations, so the
  // characters live on the heap and a copy that merely pointed at them would be left dangling.
  const std::string text(100, 'x');
  auto original = std::make_unique<Value>(Value::string(text));
  const Value copy = original->copy();
  original.reset();  // the copy must not read the freed bytes
  EXPECT_EQ(std::get<Value::String>(copy.v).value, text);
}

TEST(ValueCopyTest, VectorSharesItsElements) {
  const ValueRef a = ref(Value::string("a"));
  const ValueRef b = vec({ref(Value::integer(1))});
  // Two references to `a` remain after this statement, the local one and the vector's element;
  // those in the temporary list are gone by then.
  const Value original = Value::vector({a, b});
  ASSERT_EQ(a.use_count(), 2u);

  const Value copy = original.copy();
  const auto& items = std::get<Value::Vector>(copy.v).items;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[0].same(a));
  EXPECT_TRUE(items[1].same(b));
  // The third reference belongs to the copy's element list. Copying a vector is therefore shallow:
  // it adds one reference per element and duplicates none of them.
  EXPECT_EQ(a.use_count(), 3u);
  EXPECT_EQ(b.use_count(), 3u);
  // `b` is a vector of depth 1, so the vector around it has depth 2, and the copy has to carry
  // that over.
  EXPECT_EQ(copy.depth(), 2u);
}

TEST(ValueCopyTest, ReleasingTheOriginalLeavesTheCopysElementsAlive) {
  auto counts = std::make_shared<Counts>();
  ValueRef original = vec({ref(counted_function(counts))});
  ValueRef copy = ref(original->copy());
  EXPECT_EQ(counts->clones, 0);  // the element is shared, not cloned

  // Frees the outer vector only; the function's count falls from two to one, because the copy's
  // list still holds it.
  original.reset();
  EXPECT_EQ(counts->destructions, 0);
  EXPECT_EQ(text_of(*copy), "Vector([Function(CountingFunction(f))])");

  copy.reset();
  EXPECT_EQ(counts->destructions, 1);
  EXPECT_EQ(counts->alive, 0);
}

TEST(ValueCopyTest, FunctionCopyIsOneCloneAndDiesIndependently) {
  // Both release orders are tried, since a clone that leaned on its source would fail in just one
  // of them.
  for (const bool original_first : {true, false}) {
    auto counts = std::make_shared<Counts>();
    auto original = std::make_unique<Value>(counted_function(counts));
    auto copy = std::make_unique<Value>(original->copy());
    EXPECT_EQ(counts->clones, 1);
    EXPECT_EQ(counts->alive, 2);
    EXPECT_EQ(text_of(*copy), "Function(CountingFunction(f))");

    (original_first ? original : copy).reset();
    EXPECT_EQ(counts->alive, 1);
    (original_first ? copy : original).reset();
    EXPECT_EQ(counts->alive, 0);
    // One original and one clone make two. Moving the values into their `unique_ptr`s handed the
    // function object over without creating another to count.
    EXPECT_EQ(counts->destructions, 2);
    EXPECT_EQ(counts->runs, 0);
  }
}

// ---- assignment ----

TEST(ValueAssignTest, MoveAssignmentReleasesWhatWasThere) {
  auto counts = std::make_shared<Counts>();
  const ValueRef element = ref(Value::integer(1));
  Value value = counted_function(counts);
  // The old function must be destroyed by the assignment itself, not when `value` goes out of
  // scope, so the count is read straight after.
  value = Value::vector({element});
  EXPECT_EQ(counts->destructions, 1);
  EXPECT_EQ(element.use_count(), 2u);
  value = Value::null();
  EXPECT_EQ(element.use_count(), 1u);
  EXPECT_EQ(text_of(value), "Null");
}

// ---- nesting ----

TEST(ValueDepthTest, IsOneMoreThanTheDeepestVectorElement) {
  EXPECT_EQ(Value::integer(1).depth(), 0u);
  EXPECT_EQ(Value::vector({}).depth(), 1u);
  EXPECT_EQ(Value::vector({ref(Value::integer(1)), ref(Value::string("s"))}).depth(), 1u);
  // The elements have depths 1, 0, 4 and 2; the deepest is 4, so the whole has depth 5.
  const Value mixed = Value::vector({vec({}), ref(Value::null()), nested(4), vec({vec({})})});
  EXPECT_EQ(mixed.depth(), 5u);
}

TEST(ValueDepthTest, DeepestAllowedIsAcceptedAndOneMoreRefused) {
  const ValueRef deepest = nested(kMaxNesting);
  EXPECT_EQ(deepest->depth(), kMaxNesting);
  const ValueRef spare = ref(Value::integer(7));
  // `deepest` already sits at the limit, so one more vector round it would have depth 10001. Both
  // elements have been handed over when the fault is raised, which is why their counts are checked
  // afterwards.
  EXPECT_FAULT(Value::vector({spare, deepest}), "Nesting exceeds the limit of 10000 levels");
  // The refused vector's elements were released with it.
  EXPECT_EQ(deepest.use_count(), 1u);
  EXPECT_EQ(spare.use_count(), 1u);
}

// Comparing and writing the deepest allowed value must fit the default
// thread stack.
TEST(ValueDepthTest, DeepestAllowedValueIsComparedAndWritten) {
  testing::on_test_stack([] {
    const ValueRef deepest = nested(kMaxNesting);
    // Both chains hold one element per level until level 9999, where the shorter one is empty.
    // Walking the elements therefore finds the difference only near the bottom, after using almost
    // the full depth.
    EXPECT_FALSE(equal(*deepest, *nested(kMaxNesting - 1)));
    EXPECT_TRUE(equal(*deepest, *nested(kMaxNesting)));

    std::string expected;
    // With a single element per level there are no separators, so the text is all the openings
    // followed by all the closings.
    for (std::uint32_t level = 0; level < kMaxNesting; ++level) expected += "Vector([";
    for (std::uint32_t level = 0; level < kMaxNesting; ++level) expected += "])";
    EXPECT_EQ(text_of(*deepest), expected);
  });
}

// A function object that notes how deep the stack is when it is destroyed.
class StackProbe : public VellFunction {
 public:
  explicit StackProbe(std::uintptr_t* frame) : frame_(frame) {}
  // The address goes out through a pointer because the probe itself is disappearing. The variable
  // pointed to must outlive the probe.
  ~StackProbe() override { *frame_ = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)); }
  std::unique_ptr<VellFunction> clone_box() const override {
    // A clone reports to the same variable, so with several probes the last one destroyed would
    // set the reading.
    return std::make_unique<StackProbe>(frame_);
  }
  void fmt(std::string& out) const override { out += "StackProbe"; }
  Value run(ValueRef) const override { return Value::null(); }

 private:
  std::uintptr_t* frame_;
};

// Kept out of line so that it has a frame of its own, whose address marks where the release
// starts. `value` must hold the last reference, or the reset frees nothing.
__attribute__((noinline)) std::uintptr_t release_and_measure(ValueRef& value) {
  const auto top = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  value.reset();
  return top;
}

// Freeing the deepest allowed value takes no stack frame per level: done by
// recursion it would need about 0.5 MiB in an optimised build and more than
// the whole 8 MiB thread stack in an unoptimised one.
TEST(ValueDepthTest, FreeingTheDeepestAllowedValueUsesLittleStack) {
  testing::on_test_stack([] {
    // Zero stands for "not destroyed yet", as no real stack frame has that address.
    std::uintptr_t bottom = 0;
    ValueRef deepest = ref(Value::function(std::make_unique<StackProbe>(&bottom)));
    // The function at the core has depth 0 and each pass adds one vector, so the loop ends exactly
    // at the limit.
    for (std::uint32_t level = 0; level < kMaxNesting; ++level) {
      // Wide as well as deep: a sibling at every level is freed along the way.
      deepest = vec({ref(Value::string("sibling")), deepest, ref(Value::integer(level))});
    }
    ASSERT_EQ(deepest->depth(), kMaxNesting);
    const std::uintptr_t top = release_and_measure(deepest);
    // This has to stop the test, because subtracting a zero `bottom` would turn the whole address
    // into the reported stack use.
    ASSERT_NE(bottom, 0u) << "the innermost function object was not destroyed";
    // The stack grows downwards here, so the probe's frame has the lower address. Over 10000
    // levels, 64 KiB leaves about 6.5 bytes a level, too little for even one return address each.
    EXPECT_LT(top - bottom, 64u * 1024) << "bytes of stack used";
  });
}

// Built in place, a value is the same as one built and then moved in.
TEST(ValueRefEmplaceTest, BuildsTheSameValueAsMake) {
  struct Case {
    ValueRef emplaced;
    ValueRef made;
  };
  const Case cases[] = {
      {ValueRef::emplace(Value::Null{}), ValueRef::make(Value::null())},
      {ValueRef::emplace(Value::Boolean{true}), ValueRef::make(Value::boolean(true))},
      {ValueRef::emplace(Value::Boolean{false}), ValueRef::make(Value::boolean(false))},
      {ValueRef::emplace(Value::String{std::string(40, 'q')}),
       ValueRef::make(Value::string(std::string(40, 'q')))},
      {ValueRef::emplace(Number::integer(-3)), ValueRef::make(Value::integer(-3))},
      {ValueRef::emplace(Number::floating(0.5)), ValueRef::make(Value::floating(0.5))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text_of(*c.made));
    EXPECT_EQ(c.emplaced->v.index(), c.made->v.index());
    EXPECT_EQ(text_of(*c.emplaced), text_of(*c.made));
    // Building in place must also hand out a single reference, or the box would never be freed.
    EXPECT_EQ(c.emplaced.use_count(), 1u);
  }
}

// Converts to a Boolean by throwing, so that the construction inside the box
// fails after the box's memory was taken.
struct ThrowingBoolean {
  // The conversion runs only when the `Boolean` inside the box is initialised, which places the
  // throw after the block has been taken.
  operator Value::Boolean() const { throw std::runtime_error("no boolean"); }
};

TEST(ValueRefEmplaceTest, FailedConstructionGivesTheBlockBack) {
  // Freeing one value makes sure the thread's cache holds a block to take.
  ValueRef::make(Value::integer(1)).reset();
  // Making or freeing any value on this thread between here and the checks would shift the count,
  // so only the failing construction may come between.
  const std::uint32_t cached = BoxCache::cached();
  ASSERT_GT(cached, 0u);
  EXPECT_THROW(ValueRef::emplace(ThrowingBoolean{}), std::runtime_error);
  // An unchanged count means the block taken for the failed value went back to the cache; a leaked
  // one would leave it one lower.
  EXPECT_EQ(BoxCache::cached(), cached);
  // The block given back is whole: the next value takes and uses it.
  const ValueRef next = ValueRef::emplace(Value::Boolean{true});
  // One block fewer shows that `next` was built in a cached block and not in newly allocated
  // memory.
  EXPECT_EQ(BoxCache::cached(), cached - 1);
  EXPECT_EQ(text_of(*next), "Boolean(true)");
}

}  // namespace
}  // namespace vell
