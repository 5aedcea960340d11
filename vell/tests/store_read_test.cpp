// Store::read and Machine::read: scalars copied out under the shard's lock,
// everything else handed out as a reference.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/counting_function.hpp"
#include "support/fault_capture.hpp"
#include "vell/machine.hpp"
#include "vell/store.hpp"
#include "vell/value.hpp"

namespace vell {
namespace {

// The text of what a reading stands for, as the value's own fmt would write it.
std::string text_of(const Store::Reading& reading) {
  std::string out;
  // A set reference decides alone: the value behind it formats itself, and the reading's kind,
  // boolean and number are not looked at.
  if (reading.shared) {
    reading.shared->fmt(out);
    return out;
  }
  switch (reading.kind) {
    case Value::Kind::Null:
      Value::null().fmt(out);
      break;
    case Value::Kind::Boolean:
      Value::boolean(reading.boolean).fmt(out);
      break;
    case Value::Kind::Number:
      Value{reading.number}.fmt(out);
      break;
    // A kind that arrives with neither a reference nor a copied payload becomes a marker text, so
    // the comparison in the calling test fails and shows the kind's number.
    default:
      out = "<kind " + std::to_string(static_cast<int>(reading.kind)) + " without a reference>";
  }
  return out;
}

// Compares payloads as bits because == on doubles cannot: -0.0 == 0.0 is true and NaN == NaN is
// false. The reading must hold a Float, or std::get throws std::bad_variant_access.
std::uint64_t float_bits(const Store::Reading& reading) {
  return std::bit_cast<std::uint64_t>(std::get<Number::Float>(reading.number.v).value);
}

TEST(StoreReadTest, CopiesScalarsAndSharesEverythingElse) {
  auto counts = std::make_shared<testing::Counts>();
  struct Case {
    const char* name;
    ValueRef value;
    bool copied;
  };
  const Case cases[] = {
      {"null", ValueRef::make(Value::null()), true},
      {"false", ValueRef::make(Value::boolean(false)), true},
      {"true", ValueRef::make(Value::boolean(true)), true},
      {"int", ValueRef::make(Value::integer(-123456)), true},
      {"int min", ValueRef::make(Value::integer(std::numeric_limits<std::int64_t>::min())), true},
      {"float", ValueRef::make(Value::floating(2.5)), true},
      {"negative zero", ValueRef::make(Value::floating(-0.0)), true},
      {"string", ValueRef::make(Value::string("abc")), false},
      {"vector", ValueRef::make(Value::vector({ValueRef::make(Value::integer(1))})), false},
      {"function", ValueRef::make(Value::function(testing::CountingFunction::make(counts))), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own store, so the reference counts below are affected by this one binding
    // alone.
    Store store;
    const Identifier id = Identifier::s(c.name);
    store.insert(id, c.value);
    // Taken after the insert, so that references held by the store are already in the baseline and
    // a later difference comes from the read.
    const std::uint64_t stored_count = c.value.use_count();

    Store::Reading reading;
    ASSERT_TRUE(store.read(id, reading));
    EXPECT_EQ(reading.kind, c.value->kind());
    std::string expected;
    c.value->fmt(expected);
    EXPECT_EQ(text_of(reading), expected);
    if (c.copied) {
      // No count is left raised by the read.
      EXPECT_FALSE(reading.shared);
      EXPECT_EQ(c.value.use_count(), stored_count);
    } else {
      ASSERT_TRUE(reading.shared);
      EXPECT_TRUE(reading.shared.same(c.value));
      // The one extra reference is the one held by reading.shared, which is still alive here.
      EXPECT_EQ(c.value.use_count(), stored_count + 1);
    }
  }
  // Reading and formatting the function value must neither run nor clone it.
  EXPECT_EQ(counts->runs, 0);
  EXPECT_EQ(counts->clones, 0);
}

TEST(StoreReadTest, FloatPayloadIsCopiedBitForBit) {
  // Each of these could pass or fail wrongly under ==, or change in a lossy copy: the sign of
  // zero, the smallest subnormal, infinity and a NaN.
  const double values[] = {-0.0, std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::infinity(), std::nan("")};
  for (const double value : values) {
    Store store;
    store.insert(Identifier::u(1), ValueRef::make(Value::floating(value)));
    Store::Reading reading;
    ASSERT_TRUE(store.read(Identifier::u(1), reading));
    EXPECT_EQ(float_bits(reading), std::bit_cast<std::uint64_t>(value));
  }
}

TEST(StoreReadTest, UnboundNameLeavesTheReadingAsItWas) {
  Store store;
  store.insert(Identifier::s("a"), ValueRef::make(Value::integer(1)));
  const ValueRef kept = ValueRef::make(Value::string("kept"));
  Store::Reading reading;
  // The reading is filled beforehand, so a miss that cleared or overwrote it would show in the
  // checks below.
  reading.shared = kept;
  reading.kind = Value::Kind::String;
  const Identifier unbound[] = {Identifier::s("b"), Identifier::u(0), Identifier::s("")};
  for (const Identifier& id : unbound) {
    EXPECT_FALSE(store.read(id, reading));
    EXPECT_TRUE(reading.shared.same(kept));
    EXPECT_EQ(reading.kind, Value::Kind::String);
  }
}

TEST(MachineReadTest, ReadsAsGetDoesAndFaultsWithGetsMessage) {
  Machine machine;
  machine.bind(Identifier::u(7), ValueRef::make(Value::integer(70)));
  machine.bind(Identifier::s("s"), ValueRef::make(Value::string("text")));
  EXPECT_EQ(text_of(machine.read(Identifier::u(7))), "Number(Int(70))");
  EXPECT_TRUE(machine.read(Identifier::s("s")).shared.same(machine.get(Identifier::s("s"))));

  struct Case {
    Identifier id;
    const char* message;
  };
  const Case cases[] = {
      {Identifier::s("a"), R"(Value cannot be found: S("a"))"},
      {Identifier::u(0), "Value cannot be found: U(0)"},
      {Identifier::s("7"), R"(Value cannot be found: S("7"))"},
  };
  for (const Case& c : cases) {
    EXPECT_FAULT(machine.read(c.id), c.message);
    EXPECT_FAULT(machine.get(c.id), c.message);
  }
}

// A writer rebinds one name, alternating a number and a string, each replaced
// value freed as soon as the writer drops it, while readers read the name.
// Every reading must be whole: a kind with its own payload, never going back.
TEST(StoreReadTest, ReadersSeeWholeValuesWhileTheNameIsRebound) {
  constexpr int kWrites = 20000;
  constexpr int kReaders = 4;
  Store store;
  const Identifier id = Identifier::s("x");
  store.insert(id, ValueRef::make(Value::integer(0)));
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      // Each reader keeps its own last value. It starts at 0, the number bound before any reader
      // starts.
      std::int64_t last = 0;
      while (!done.load(std::memory_order_acquire)) {
        Store::Reading reading;
        // The name is bound before the threads start and is only ever rebound, so a miss counts as
        // a failure.
        if (!store.read(id, reading)) {
          failures++;
          continue;
        }
        // Stays -1 if kind and payload disagree, which is below any value written.
        std::int64_t seen = -1;
        if (reading.kind == Value::Kind::Number && !reading.shared) {
          seen = std::get<Number::Int>(reading.number.v).value;
          // The writer binds even values as numbers and odd ones as strings, so parity shows
          // whether the payload belongs to its kind: 2 must come as Int(2), 3 as the string "3".
          if (seen % 2 != 0) failures++;
        } else if (reading.kind == Value::Kind::String && reading.shared) {
          seen = std::stoll(std::get<Value::String>(reading.shared->v).value);
          if (seen % 2 != 1) failures++;
        } else {
          failures++;
        }
        // Equal values are fine, since a reader may read twice between two writes; only a step
        // back, such as 5 after 6, is a failure.
        if (seen < last) failures++;
        last = seen;
      }
    });
  }
  for (int i = 1; i <= kWrites; ++i) {
    ValueRef next = i % 2 == 0 ? ValueRef::make(Value::integer(i))
                               : ValueRef::make(Value::string(std::to_string(i)));
    store.insert(id, std::move(next));  // the replaced value is released here
  }
  // Set only after the last write; readers then leave their loops, and the joins must come before
  // failures is read and before the locals they captured by reference go away.
  done.store(true, std::memory_order_release);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(failures.load(), 0);
  Store::Reading last;
  ASSERT_TRUE(store.read(id, last));
  // The last write is i = 20000, which is even and so a number; an odd kWrites would leave a
  // string here.
  EXPECT_EQ(text_of(last), "Number(Int(20000))");
}

}  // namespace
}  // namespace vell
