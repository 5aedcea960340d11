// Expression evaluation: what each node yields, the order in which operands are
// evaluated, and the exact fault of every refused combination.
#include "vell/eval.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/counting_function.hpp"
#include "support/fault_capture.hpp"
#include "support/trees.hpp"
#include "vell/machine.hpp"
#include "vell/syntax.hpp"
#include "vell/value.hpp"

namespace vell {
namespace {

using testing::boolean;
using testing::CountingFunction;
using testing::Counts;
using testing::faulting;
using testing::integer;
using testing::kNotFault;

// The ends of the Int range. Add, Sub and Mul are expected to wrap around at them, while Div
// faults when its quotient does not fit.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

Expr real(double value) {
  return Expr::literal(Value::floating(value));
}
// Takes a `std::string`, not a C string, so that text with an embedded NUL keeps its full length.
Expr text(std::string value) {
  return Expr::literal(Value::string(std::move(value)));
}
Expr null() {
  return Expr::literal(Value::null());
}
// Names a variable by an S identifier. Tests that need a U identifier build the node themselves.
Expr ident(const char* name) {
  return Expr::ident(Identifier::s(name));
}
Expr call(const char* name, Expr argument) {
  return Expr::call(Identifier::s(name), std::move(argument));
}
// An operand that faults when it is evaluated.

double nan_with_bits(std::uint64_t bits) {
  // Copies the bits unchanged, which lets a test choose a NaN's sign and payload. Ordering depends
  // on both.
  return std::bit_cast<double>(bits);
}

// What an evaluation should give: a value of one kind, or a fault's message.
struct Fails {
  // A type of its own keeps an expected fault message apart from an expected String value within
  // `Outcome`; both are text.
  std::string message;
};
using Outcome = std::variant<std::int64_t, double, bool, std::string, Fails>;

// Evaluates the tree once and checks it against the alternative that `expected` holds. Kinds must
// match exactly: an expected `std::int64_t` accepts an Int and not a Float of the same value, so a
// table row fixes the result's kind as well as its value.
void expect_outcome(Machine& machine, Expr expr, const Outcome& expected) {
  // Handled first because a faulting evaluation yields no value to inspect.
  if (const auto* fails = std::get_if<Fails>(&expected)) {
    EXPECT_FAULT(deduce_expr(machine, std::move(expr)), fails->message);
    return;
  }
  const ValueRef result = deduce_expr(machine, std::move(expr));
  // The ASSERT macros return from this helper alone, so a failed row ends here and the caller's
  // loop goes on with the next one.
  ASSERT_TRUE(result);
  // This limits which trees may be passed in. A bare variable read would fail here, because the
  // machine's store holds a second reference to the same value.
  EXPECT_EQ(result.use_count(), 1u) << "a computed result is a new value";
  const Value& value = *result;
  if (const auto* i = std::get_if<std::int64_t>(&expected)) {
    const auto* number = std::get_if<Number>(&value.v);
    ASSERT_NE(number, nullptr);
    const auto* got = std::get_if<Number::Int>(&number->v);
    ASSERT_NE(got, nullptr) << "expected an Int";
    EXPECT_EQ(got->value, *i);
  } else if (const auto* d = std::get_if<double>(&expected)) {
    const auto* number = std::get_if<Number>(&value.v);
    ASSERT_NE(number, nullptr);
    const auto* got = std::get_if<Number::Float>(&number->v);
    ASSERT_NE(got, nullptr) << "expected a Float";
    // A NaN is unequal to itself, and its payload after arithmetic is not fixed, so any NaN is
    // accepted where one is expected.
    if (std::isnan(*d)) {
      EXPECT_TRUE(std::isnan(got->value)) << got->value;
    } else {
      // Bit equality tells -0.0 from 0.0.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got->value), std::bit_cast<std::uint64_t>(*d))
          << got->value << " vs " << *d;
    }
  } else if (const auto* b = std::get_if<bool>(&expected)) {
    const auto* got = std::get_if<Value::Boolean>(&value.v);
    ASSERT_NE(got, nullptr) << "expected a Boolean";
    EXPECT_EQ(got->value, *b);
  } else {
    // String is the one alternative left here, since `Fails` has already returned above.
    const auto* got = std::get_if<Value::String>(&value.v);
    ASSERT_NE(got, nullptr) << "expected a String";
    EXPECT_EQ(got->value, std::get<std::string>(expected));
  }
}

// A function that records the integers it is called with, in order, and
// returns its argument.
struct Recorder {
  // Both members are shared pointers, so a `const Recorder` can still have its log cleared or
  // filled: constness covers the pointers, not what they point to.
  std::shared_ptr<Counts> counts = std::make_shared<Counts>();
  std::shared_ptr<std::vector<std::int64_t>> seen = std::make_shared<std::vector<std::int64_t>>();

  Value function() const {
    // The function captures its own reference to the log instead of `this`, so it stays valid
    // wherever the machine keeps it, even after the Recorder is gone.
    auto log = seen;
    return Value::function(CountingFunction::make(counts, [log](ValueRef argument) {
      // The argument must be an Int; another kind makes `std::get` throw
      // `std::bad_variant_access`. The value returned next is the entry just added.
      log->push_back(std::get<Number::Int>(std::get<Number>(argument->v).v).value);
      return Value::integer(log->back());
    }));
  }
};

// Each test gets a new, empty machine. Rows of a table within one test share it, so a binding made
// for one row is still there for the next unless it is replaced.
class EvalTest : public ::testing::Test {
 protected:
  // Returns a reference to the very value that was bound. A test that keeps it starts from a count
  // of two, the machine's and its own, and the `use_count()` checks build on that.
  ValueRef bind(const char* name, Value value) {
    ValueRef ref = ValueRef::make(std::move(value));
    machine.bind(Identifier::s(name), ref);
    return ref;
  }
  // Consumes the tree, so once this returns the tree's own references to literal values are gone
  // and counts show only what the test and the machine hold.
  ValueRef run(Expr expr) { return deduce_expr(machine, std::move(expr)); }

  Machine machine;
};

using Operand = std::variant<std::int64_t, double>;

// Picks the literal's kind from the alternative held, so a table row can mix an Int on one side
// with a Float on the other.
Expr operand(Operand value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return integer(*i);
  return real(std::get<double>(value));
}

TEST_F(EvalTest, NumberArithmetic) {
  using enum BinaryOperator;
  struct Case {
    const char* name;
    Operand left;
    BinaryOperator op;
    Operand right;
    Outcome expected;
  };
  // Wrapping keeps the low 64 bits: 2^62 * 4 is 2^64, whose low bits are 0, and kMin * -1 is 2^63,
  // which lands on kMin again. kMin / -1 has that same unrepresentable result but must fault
  // instead of wrapping. In the last row, kMax is 2^63 - 1, and the nearest double is 2^63.
  const Case cases[] = {
      {"add wraps at the top", kMax, Add, std::int64_t{1}, kMin},
      {"sub wraps at the bottom", kMin, Sub, std::int64_t{1}, kMax},
      {"mul wraps to zero", std::int64_t{1} << 62, Mul, std::int64_t{4}, std::int64_t{0}},
      {"mul of the smallest by -1 wraps", kMin, Mul, std::int64_t{-1}, kMin},
      {"mul keeps signs", std::int64_t{3}, Mul, std::int64_t{-5}, std::int64_t{-15}},
      {"sub of negatives", std::int64_t{-3}, Sub, std::int64_t{-5}, std::int64_t{2}},
      {"div truncates", std::int64_t{7}, Div, std::int64_t{2}, std::int64_t{3}},
      {"div truncates toward zero, negative left", std::int64_t{-7}, Div, std::int64_t{2},
       std::int64_t{-3}},
      {"div truncates toward zero, negative right", std::int64_t{7}, Div, std::int64_t{-2},
       std::int64_t{-3}},
      {"div of two negatives", std::int64_t{-7}, Div, std::int64_t{-2}, std::int64_t{3}},
      {"div of the smallest by 1", kMin, Div, std::int64_t{1}, kMin},
      {"div by integer zero", std::int64_t{1}, Div, std::int64_t{0},
       Fails{"attempt to divide by zero"}},
      {"div of zero by integer zero", std::int64_t{0}, Div, std::int64_t{0},
       Fails{"attempt to divide by zero"}},
      {"div of the smallest by -1", kMin, Div, std::int64_t{-1},
       Fails{"attempt to divide with overflow"}},
      {"int div by float zero", std::int64_t{1}, Div, 0.0, kInf},
      {"int div by negative float zero", std::int64_t{1}, Div, -0.0, -kInf},
      {"float zero div by zero", 0.0, Div, 0.0, std::nan("")},
      {"float div by int zero", -2.0, Div, std::int64_t{0}, -kInf},
      {"float div", 1.0, Div, 4.0, 0.25},
      {"int plus float", std::int64_t{1}, Add, 0.5, 1.5},
      {"float minus int", 2.5, Sub, std::int64_t{1}, 1.5},
      {"int times float", std::int64_t{2}, Mul, 0.25, 0.5},
      {"float overflow gives infinity", 1e308, Mul, 10.0, kInf},
      // 2^53 + 1 lies halfway between two doubles: ties go to the even one,
      // which is below for this value and above for 2^53 + 3.
      {"int converts ties to even, down", (std::int64_t{1} << 53) + 1, Add, 0.0, 0x1p53},
      {"int converts ties to even, up", (std::int64_t{1} << 53) + 3, Add, 0.0, 0x1p53 + 4},
      {"largest int converts to 2^63", kMax, Sub, 0.0, 0x1p63},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_outcome(machine, Expr::binary_op(operand(c.left), c.op, operand(c.right)), c.expected);
  }
}

// Add joins two strings; the other three operators share one fault. It differs from the fault for
// mixed kinds, so having two strings is recognised before the operator is examined.
TEST_F(EvalTest, StringOperators) {
  using enum BinaryOperator;
  struct Case {
    BinaryOperator op;
    std::string left;
    std::string right;
    Outcome expected;
  };
  const Fails unknown{"Unknown binary operation for Value::String"};
  // The row with the NUL gives its lengths explicitly, since a plain literal would be cut at the
  // NUL. Its 3 characters and 1 more must come out as 4.
  const Case cases[] = {
      {Add, "ab", "cd", std::string("abcd")},
      {Add, "", "", std::string()},
      {Add, std::string("a\0b", 3), "c", std::string("a\0bc", 4)},
      {Sub, "ab", "cd", unknown},
      {Mul, "ab", "cd", unknown},
      {Div, "ab", "cd", unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    expect_outcome(machine, Expr::binary_op(text(c.left), c.op, text(c.right)), c.expected);
  }
}

// The fault is the same whichever operator is used, because the pair of kinds is refused first. A
// string beside an Int gives this message for Sub too, not the String one that two strings would
// give.
TEST_F(EvalTest, BinaryOperatorRefusesOtherKindsWithoutLookingAtTheOperator) {
  using enum BinaryOperator;
  auto counts = std::make_shared<Counts>();
  struct Case {
    const char* name;
    // Operands are builders because building a node moves its children in. The `null` function
    // fits the type as it stands.
    std::function<Expr()> left;
    BinaryOperator op;
    std::function<Expr()> right;
  };
  const Case cases[] = {
      {"string and int", [] { return text("a"); }, Add, [] { return integer(1); }},
      {"int and string", [] { return integer(1); }, Add, [] { return text("a"); }},
      {"string and int with Sub", [] { return text("a"); }, Sub, [] { return integer(1); }},
      {"null and null", null, Add, null},
      {"booleans", [] { return boolean(true); }, Sub, [] { return boolean(false); }},
      {"int divided by null", [] { return integer(1); }, Div, null},
      {"vectors", [] { return Expr::vector(std::vector<ExprRef>{}); }, Add,
       [] { return Expr::vector(std::vector<ExprRef>{}); }},
      {"function and int",
       [&] { return Expr::literal(Value::function(CountingFunction::make(counts))); }, Mul,
       [] { return integer(2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_outcome(machine, Expr::binary_op(c.left(), c.op, c.right()),
                   Fails{"Binary operator for unknown type"});
  }
  // A Function operand is refused without being called, and after the fault neither the tree nor
  // the evaluator still holds it.
  EXPECT_EQ(counts->runs, 0);
  EXPECT_EQ(counts->alive, 0);
}

// The left operand decides how a mismatch is treated. Null on the left compares unequal to an Int
// and gives false, but an Int or a Boolean on the left faults when the right side is of another
// kind. Swapping operands can therefore turn a result into a fault.
TEST_F(EvalTest, EqualsComparesByValueEquality) {
  struct Case {
    const char* name;
    std::function<Expr()> left;
    std::function<Expr()> right;
    Outcome expected;
  };
  // Int 1 and Float 1.0 are unequal, as no conversion takes place, while 0.0 and -0.0 are equal
  // and NaN differs from itself. Ordering treats the last two pairs differently.
  const Case cases[] = {
      {"int and float of one value", [] { return integer(1); }, [] { return real(1.0); }, false},
      {"equal ints", [] { return integer(kMin); }, [] { return integer(kMin); }, true},
      {"zero and negative zero", [] { return real(0.0); }, [] { return real(-0.0); }, true},
      {"NaN and itself", [] { return real(std::nan("")); }, [] { return real(std::nan("")); },
       false},
      {"strings", [] { return text("x"); }, [] { return text("x"); }, true},
      {"null and null", null, null, true},
      {"null and int", null, [] { return integer(1); }, false},
      {"int and null", [] { return integer(1); }, null,
       Fails{"Expected other item to be Value::Number"}},
      {"int and string", [] { return integer(1); }, [] { return text("1"); },
       Fails{"Expected other item to be Value::Number"}},
      {"boolean and null", [] { return boolean(false); }, null,
       Fails{"Expected other item to be Value::Boolean"}},
      {"vectors of equal items",
       [] {
         // Items are pushed one at a time so that they move; a braced list of Expr would need
         // copies.
         std::vector<Expr> items;
         items.push_back(integer(1));
         items.push_back(text("a"));
         return Expr::vector(std::move(items));
       },
       [] {
         std::vector<Expr> items;
         items.push_back(integer(1));
         items.push_back(text("a"));
         return Expr::vector(std::move(items));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_outcome(machine, Expr::equals(c.left(), c.right()), c.expected);
  }
}

TEST_F(EvalTest, OrderingComparisons) {
  // The IEEE 754 totalOrder of doubles: sign-set NaNs at the bottom, sign-clear
  // NaNs at the top, -0.0 just below +0.0, NaNs of one sign by payload.
  const double nan = nan_with_bits(0x7FF8000000000000);
  const double nan_big_payload = nan_with_bits(0x7FF8000000000001);
  const double negative_nan = nan_with_bits(0xFFF8000000000000);
  using Build = Expr (*)(Expr, Expr);
  // Holding the builder as a function pointer lets a row choose its comparison as data.
  const Build gt = Expr::greater_than;
  const Build lt = Expr::less_than;
  struct Case {
    const char* name;
    Build build;
    std::function<Expr()> left;
    std::function<Expr()> right;
    Outcome expected;
  };
  // Ordering and Equals do not agree. 1 and 1.0 are neither greater nor less than one another, yet
  // Equals calls them unequal; 0.0 is greater than -0.0, yet Equals calls them equal. Code that
  // derives one relation from the others would change these results.
  const Case cases[] = {
      {"0.0 > -0.0", gt, [] { return real(0.0); }, [] { return real(-0.0); }, true},
      {"-0.0 < 0.0", lt, [] { return real(-0.0); }, [] { return real(0.0); }, true},
      {"0.0 < -0.0", lt, [] { return real(0.0); }, [] { return real(-0.0); }, false},
      {"3 < 3.5", lt, [] { return integer(3); }, [] { return real(3.5); }, true},
      {"3.5 > 3", gt, [] { return real(3.5); }, [] { return integer(3); }, true},
      {"3 < 3", lt, [] { return integer(3); }, [] { return integer(3); }, false},
      {"3 > 3", gt, [] { return integer(3); }, [] { return integer(3); }, false},
      {"1 > 1.0", gt, [] { return integer(1); }, [] { return real(1.0); }, false},
      {"1 < 1.0", lt, [] { return integer(1); }, [] { return real(1.0); }, false},
      {"max > min, signed", gt, [] { return integer(kMax); }, [] { return integer(kMin); }, true},
      {"-1 < 1", lt, [] { return integer(-1); }, [] { return integer(1); }, true},
      // The integer is rounded to a double before comparing: 2^53 + 1 becomes 2^53.
      {"2^53 + 1 > 2^53 after conversion", gt, [] { return integer((std::int64_t{1} << 53) + 1); },
       [] { return real(0x1p53); }, false},
      {"NaN > inf", gt, [=] { return real(nan); }, [] { return real(kInf); }, true},
      {"NaN > NaN", gt, [=] { return real(nan); }, [=] { return real(nan); }, false},
      {"NaN < larger payload", lt, [=] { return real(nan); }, [=] { return real(nan_big_payload); },
       true},
      {"-NaN < -inf", lt, [=] { return real(negative_nan); }, [] { return real(-kInf); }, true},
      {"-NaN < NaN", lt, [=] { return real(negative_nan); }, [=] { return real(nan); }, true},
      {"NaN > int", gt, [=] { return real(nan); }, [] { return integer(kMax); }, true},
      {"-inf < -1e308", lt, [] { return real(-kInf); }, [] { return real(-1e308); }, true},
      {"-2.0 < -1.0", lt, [] { return real(-2.0); }, [] { return real(-1.0); }, true},
      {"strings", gt, [] { return text("b"); }, [] { return text("a"); },
       Fails{"Both left-hand and right-hand side values must be a number"}},
      {"int and null", lt, [] { return integer(1); }, null,
       Fails{"Both left-hand and right-hand side values must be a number"}},
      {"boolean and int", gt, [] { return boolean(true); }, [] { return integer(1); },
       Fails{"Both left-hand and right-hand side values must be a number"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_outcome(machine, c.build(c.left(), c.right()), c.expected);
  }
}

// There is no truthiness: 0, Null and the text "true" are refused with one shared message that
// does not depend on the operand's kind.
TEST_F(EvalTest, NotNegatesBooleansAndRefusesOthers) {
  struct Case {
    const char* name;
    std::function<Expr()> operand;
    Outcome expected;
  };
  const Case cases[] = {
      {"true", [] { return boolean(true); }, false},
      {"false", [] { return boolean(false); }, true},
      {"integer 0", [] { return integer(0); }, Fails{kNotFault}},
      {"null", null, Fails{kNotFault}},
      {"string", [] { return text("true"); }, Fails{kNotFault}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_outcome(machine, Expr::not_(c.operand()), c.expected);
  }
}

// A node's result read as the operand of another node, where a Number or a
// Boolean is passed on by copy, not boxed: each inner tree gives, through an
// outer node that hands its value on unchanged, what it gives on its own, and
// faults alike.
TEST_F(EvalTest, InnerNodesGiveTheirOperandsWhatTheyGiveAlone) {
  using enum BinaryOperator;
  // Supplies the "a call" row, where the operand comes from a function's return value and not from
  // an operator.
  const Recorder recorder;
  bind("log", recorder.function());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto op = [](Expr l, BinaryOperator o, Expr r) {
    return Expr::binary_op(std::move(l), o, std::move(r));
  };
  struct Case {
    const char* name;
    // A builder, because the same inner tree is needed twice: once evaluated alone and once inside
    // an outer node.
    std::function<Expr()> inner;
    Outcome expected;
  };
  // Expected values are those of the inner tree alone. The nested row works out as (1 + 2) * (3 -
  // 4.0) = 3 * -1.0 = -3.0, a Float because one leaf is. kMax / -1 fits, unlike kMin / -1, and
  // gives -kMax.
  const Case cases[] = {
      {"int add", [&] { return op(integer(2), Add, integer(3)); }, std::int64_t{5}},
      {"int div truncates", [&] { return op(integer(-7), Div, integer(2)); }, std::int64_t{-3}},
      {"int wraps", [&] { return op(integer(kMax), Add, integer(1)); }, kMin},
      {"int div by zero", [&] { return op(integer(1), Div, integer(0)); },
       Fails{"attempt to divide by zero"}},
      {"int div overflows", [&] { return op(integer(kMin), Div, integer(-1)); },
       Fails{"attempt to divide with overflow"}},
      {"int div by -1", [&] { return op(integer(kMax), Div, integer(-1)); }, -kMax},
      {"float div by zero", [&] { return op(integer(1), Div, real(-0.0)); }, -kInf},
      {"float of int and float", [&] { return op(real(1.5), Mul, integer(2)); }, 3.0},
      {"-0.0", [&] { return op(real(-0.0), Mul, integer(1)); }, -0.0},
      {"nan", [&] { return op(real(nan), Add, integer(1)); }, nan},
      {"strings joined", [&] { return op(text("a"), Add, text("b")); }, std::string("ab")},
      {"no numbers", [&] { return op(null(), Add, null()); },
       Fails{"Binary operator for unknown type"}},
      {"nested arithmetic",
       [&] { return op(op(integer(1), Add, integer(2)), Mul, op(integer(3), Sub, real(4.0))); },
       -3.0},
      {"equal ints", [&] { return Expr::equals(integer(1), integer(1)); }, true},
      {"int never equals float", [&] { return Expr::equals(integer(1), real(1.0)); }, false},
      {"nan never equals", [&] { return Expr::equals(real(nan), real(nan)); }, false},
      {"equal strings", [&] { return Expr::equals(text("a"), text("a")); }, true},
      {"equal results", [&] { return Expr::equals(op(integer(1), Add, integer(1)), integer(2)); },
       true},
      {"equals of other kinds", [&] { return Expr::equals(integer(1), text("a")); },
       Fails{"Expected other item to be Value::Number"}},
      {"not", [&] { return Expr::not_(boolean(false)); }, true},
      {"not of a comparison",
       [&] { return Expr::not_(Expr::less_than(integer(1), integer(2))); }, false},
      {"not of an int", [&] { return faulting(); }, Fails{kNotFault}},
      {"not of a sum", [&] { return Expr::not_(op(integer(1), Add, integer(2))); },
       Fails{kNotFault}},
      {"greater than", [&] { return Expr::greater_than(real(2.5), integer(2)); }, true},
      {"less than", [&] { return Expr::less_than(integer(3), integer(2)); }, false},
      {"less than of sums",
       [&] {
         return Expr::less_than(op(integer(1), Add, integer(2)), op(integer(2), Mul, integer(2)));
       },
       true},
      {"less than a string", [&] { return Expr::less_than(text("a"), integer(1)); },
       Fails{"Both left-hand and right-hand side values must be a number"}},
      {"a call", [&] { return call("log", integer(4)); }, std::int64_t{4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_outcome(machine, c.inner(), c.expected);
    // The outer node: x * 1 for an Int, x * 1.0 for a Float, not not x for a
    // Boolean, x + "" for a String; a fault must come through both of the
    // number's and the Boolean's.
    std::vector<Expr> outer;
    // Multiplying by Int 1 keeps both kind and value, also for a wrapped result such as kMin. An
    // expected fault takes this path too, and the inner fault must surface before the product is
    // formed.
    if (std::holds_alternative<std::int64_t>(c.expected) ||
        std::holds_alternative<Fails>(c.expected)) {
      outer.push_back(op(c.inner(), Mul, integer(1)));
    }
    // Multiplying by 1.0 preserves the sign of zero. Adding 0.0 would not do as a neutral step,
    // because -0.0 + 0.0 is 0.0 and the bitwise check would fail.
    if (std::holds_alternative<double>(c.expected)) outer.push_back(op(c.inner(), Mul, real(1.0)));
    if (std::holds_alternative<bool>(c.expected) || std::holds_alternative<Fails>(c.expected)) {
      // Two negations restore the Boolean, so the row's expected value can be reused unchanged.
      outer.push_back(Expr::not_(Expr::not_(c.inner())));
    }
    if (std::holds_alternative<std::string>(c.expected)) {
      outer.push_back(op(c.inner(), Add, text("")));
    }
    // Each outer tree is evaluated once, so it can be moved out of the vector.
    for (Expr& expr : outer) expect_outcome(machine, std::move(expr), c.expected);
  }
}

// An evaluator that refused a bad left operand at once would skip the right one and its side
// effects. Both calls must be logged, in the order 1, 2, before the node reports its fault.
TEST_F(EvalTest, OperandsRunLeftToRightEvenWhenTheNodeThenFaults) {
  const Recorder recorder;
  bind("log", recorder.function());
  // Each tree calls log(1) in its left operand and log(2) in its right one,
  // then faults on the kinds of the two operand values.
  struct Tree {
    const char* name;
    std::function<Expr(Expr, Expr)> build;
    std::string fault;
  };
  // Wrapping a call in a one-item vector still runs the call but gives the operand a kind that
  // these nodes refuse.
  const auto in_vector = [](Expr item) {
    std::vector<Expr> items;
    items.push_back(std::move(item));
    return Expr::vector(std::move(items));
  };
  // Greater-than wraps its left operand and the other trees wrap their right. That row shows that
  // an unsuitable left value alone does not stop the right operand from being evaluated.
  const Tree trees[] = {
      {"binary op",
       [&](Expr l, Expr r) {
         return Expr::binary_op(std::move(l), BinaryOperator::Add, in_vector(std::move(r)));
       },
       "Binary operator for unknown type"},
      {"equals",
       [&](Expr l, Expr r) { return Expr::equals(std::move(l), in_vector(std::move(r))); },
       "Expected other item to be Value::Number"},
      {"greater than",
       [&](Expr l, Expr r) { return Expr::greater_than(in_vector(std::move(l)), std::move(r)); },
       "Both left-hand and right-hand side values must be a number"},
      {"less than",
       [&](Expr l, Expr r) { return Expr::less_than(std::move(l), in_vector(std::move(r))); },
       "Both left-hand and right-hand side values must be a number"},
  };
  for (const Tree& t : trees) {
    SCOPED_TRACE(t.name);
    // The log is shared by the trees, so entries from the previous one have to go first.
    recorder.seen->clear();
    EXPECT_FAULT(run(t.build(call("log", integer(1)), call("log", integer(2)))), t.fault);
    EXPECT_EQ(*recorder.seen, (std::vector<std::int64_t>{1, 2}));
  }
}

// A literal's value is made once, when the tree is built; every evaluation
// hands out one more reference to it.
TEST_F(EvalTest, LiteralHandsOutItsOwnValue) {
  auto counts = std::make_shared<Counts>();
  const ValueRef shared = ValueRef::make(Value::integer(7));
  // Copies the reference, so the element now has two holders: `shared` and this vector.
  std::vector<ValueRef> items{shared};

  // A named tree, passed without a move, so that it survives both evaluations and its literal can
  // be compared with what they return.
  const Expr function_literal = Expr::literal(Value::function(CountingFunction::make(counts)));
  const ValueRef function = deduce_expr(machine, function_literal);
  EXPECT_TRUE(std::holds_alternative<Value::Function>(function->v));
  EXPECT_TRUE(function.same(std::get<Expr::Literal>(function_literal.v).value));
  // The second result is a temporary and is released at the end of this statement, so it does not
  // show up in the count below.
  EXPECT_TRUE(deduce_expr(machine, function_literal).same(function));
  EXPECT_EQ(counts->clones, 0) << "a Function literal must not be copied";
  EXPECT_EQ(counts->alive, 1);
  EXPECT_EQ(function.use_count(), 2u);  // the tree and `function`

  // Here the tree is a temporary: it is gone when `run` returns, which leaves the evaluated result
  // as the value's sole holder.
  const ValueRef vector = run(Expr::literal(Value::vector(std::move(items))));
  const auto& held = std::get<Value::Vector>(vector->v).items;
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(held[0].same(shared));
  EXPECT_EQ(vector.use_count(), 1u) << "the destroyed tree let go of its value";
  // The two holders are `shared` and the vector's element; `items` gave up its reference when it
  // was moved. A copied element would have left this count at one.
  EXPECT_EQ(shared.use_count(), 2u) << "only the evaluated vector holds the element";
}

// Trees are shared and read-only while they run: one tree evaluated on many
// threads at once, each on a machine of its own, gives every thread the same
// result and leaves the literal's count as it was.
TEST(EvalSharingTest, OneTreeRunsOnManyThreadsAtOnce) {
  // Grows a chain in which each new node has the previous sum as its left child. It ends up adding
  // 1 to 20, so its value is 20 * 21 / 2 = 210.
  ExprRef sum = std::make_shared<const Expr>(integer(0));
  for (std::int64_t i = 1; i <= 20; ++i) {
    sum = std::make_shared<const Expr>(
        Expr::binary_op(sum, BinaryOperator::Add, std::make_shared<const Expr>(integer(i))));
  }
  const ExprRef text_literal = std::make_shared<const Expr>(text("shared"));
  // The same `sum` node is reached three times: as the first item and as both sides of the Equals.
  // Subtrees are thus shared inside one tree as well as between threads.
  const ExprRef tree = std::make_shared<const Expr>(
      Expr::vector({sum, text_literal, std::make_shared<const Expr>(Expr::equals(sum, sum))}));
  const ValueRef& text_value = std::get<Expr::Literal>(text_literal->v).value;
  std::vector<std::thread> threads;
  // Atomic because eight threads add to it at the same time.
  std::atomic<int> right{0};
  for (int t = 0; t < 8; ++t) {
    // Captures by reference, which is valid because the locals it uses outlive the threads: these
    // are joined before the test ends.
    threads.emplace_back([&] {
      // The tree is shared but the machine is not; bindings are private to a thread.
      Machine machine;
      for (int round = 0; round < 200; ++round) {
        const ValueRef result = deduce_expr(machine, *tree);
        const auto& items = std::get<Value::Vector>(result->v).items;
        // Results are counted instead of asserted inside the thread. The second test is for
        // identity: the text must be the literal's own value, not an equal copy. A result of the
        // wrong kind would make `std::get` throw, and an exception leaving a thread ends the
        // program.
        if (std::get<Number::Int>(std::get<Number>(items[0]->v).v).value == 210 &&
            items[1].same(text_value) && std::get<Value::Boolean>(items[2]->v).value) {
          ++right;
        }
      }
    });
  }
  // Joining comes before both checks, since the total and the reference count are settled only
  // when the threads have finished.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(right, 8 * 200);
  // The one reference left is the literal's own. An unbalanced or racy count would show up here
  // after 1600 evaluations.
  EXPECT_EQ(text_value.use_count(), 1u);
}

// Reading a variable hands out a reference to the stored value, not a copy. The result is
// therefore shared with the machine, unlike a computed one.
TEST_F(EvalTest, IdentReturnsTheStoredValueItself) {
  const ValueRef stored = bind("x", Value::string("payload"));
  const ValueRef read = run(ident("x"));
  EXPECT_TRUE(read.same(stored));
  EXPECT_EQ(stored.use_count(), 3u);  // the store, `stored` and `read`
}

// S and U identifiers are separate names. With U(7) bound, looking up S("7") still faults, and so
// does the neighbouring U(8). The message shows which form was asked for.
TEST_F(EvalTest, UnboundIdentifierFaults) {
  machine.bind(Identifier::u(7), ValueRef::make(Value::null()));
  EXPECT_FAULT(run(ident("x")), "Value cannot be found: S(\"x\")");
  EXPECT_FAULT(run(Expr::ident(Identifier::s("7"))), "Value cannot be found: S(\"7\")");
  EXPECT_FAULT(run(Expr::ident(Identifier::u(8))), "Value cannot be found: U(8)");
}

// The callback returns a plain Value and the evaluator puts it behind a new reference, so the
// result has a count of one. The argument travels the other way as a reference, without being
// copied.
TEST_F(EvalTest, CallWrapsWhatRunReturns) {
  auto counts = std::make_shared<Counts>();
  const ValueRef x = bind("x", Value::integer(41));
  bind("inc", Value::function(CountingFunction::make(counts, [&](ValueRef argument) {
         EXPECT_TRUE(argument.same(x)) << "run receives the argument's own reference";
         return Value::integer(std::get<Number::Int>(std::get<Number>(argument->v).v).value + 1);
       })));
  const ValueRef result = run(call("inc", ident("x")));
  EXPECT_EQ(counts->runs, 1);
  EXPECT_EQ(result.use_count(), 1u);
  EXPECT_EQ(std::get<Number::Int>(std::get<Number>(result->v).v).value, 42);
  // The two left are the machine's and the local `x`; one held on by the call would make three.
  EXPECT_EQ(x.use_count(), 2u) << "the argument reference was released";
}

// "f" is unbound when evaluation of the outer call starts. Looking it up first would fault with
// "Value cannot be found", so success depends on the argument being evaluated earlier.
TEST_F(EvalTest, CallEvaluatesTheArgumentBeforeLookingUpTheFunction) {
  auto target = std::make_shared<Counts>();
  auto binder = std::make_shared<Counts>();
  // Evaluating the argument is what binds "f".
  bind("bind_f", Value::function(CountingFunction::make(binder, [&](ValueRef argument) {
         // Made without a callback, this function returns its argument's value, which is how 5
         // reaches the final check.
         machine.bind(Identifier::s("f"),
                      ValueRef::make(Value::function(CountingFunction::make(target))));
         // A callback must return a Value and holds just a reference, so it copies.
         return argument->copy();
       })));
  const ValueRef result = run(call("f", call("bind_f", integer(5))));
  EXPECT_EQ(binder->runs, 1);
  EXPECT_EQ(target->runs, 1);
  EXPECT_EQ(std::get<Number::Int>(std::get<Number>(result->v).v).value, 5);
}

// The failing side of the same order: the argument's effects have already happened when the
// missing name is reported, and an argument that faults hides the missing name altogether.
TEST_F(EvalTest, CallOfAnUnboundFunction) {
  const Recorder recorder;
  bind("log", recorder.function());
  EXPECT_FAULT(run(call("missing", call("log", integer(3)))),
               "Value cannot be found: S(\"missing\")");
  EXPECT_EQ(*recorder.seen, std::vector<std::int64_t>{3}) << "the argument ran first";
  // The argument's own fault comes first and wins.
  EXPECT_FAULT(run(call("missing", faulting())), kNotFault);
}

// A bound value of the wrong kind is also reported after the argument has run. The message gives
// the identifier in its printed form and the kind found, so a wrong name and a wrong binding can
// be told apart.
TEST_F(EvalTest, CallOfAValueThatIsNotAFunction) {
  const Recorder recorder;
  bind("log", recorder.function());
  struct Case {
    Identifier id;
    std::function<Value()> bound;
    std::string fault;
  };
  const Case cases[] = {
      {Identifier::s("f"), [] { return Value::integer(1); },
       "Expected S(\"f\") to be Value::Function, got Value::Number"},
      {Identifier::s("f"), [] { return Value::null(); },
       "Expected S(\"f\") to be Value::Function, got Value::Null"},
      {Identifier::s("f"), [] { return Value::boolean(true); },
       "Expected S(\"f\") to be Value::Function, got Value::Boolean"},
      {Identifier::s("f"), [] { return Value::string("f"); },
       "Expected S(\"f\") to be Value::Function, got Value::String"},
      {Identifier::u(3), [] { return Value::vector({}); },
       "Expected U(3) to be Value::Function, got Value::Vector"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    recorder.seen->clear();
    // Replaces the binding left by the previous row, as four of the rows use the same name.
    machine.bind(c.id, ValueRef::make(c.bound()));
    EXPECT_FAULT(run(Expr::call(c.id, call("log", integer(9)))), c.fault);
    // The argument was evaluated although the call could not take place.
    EXPECT_EQ(*recorder.seen, std::vector<std::int64_t>{9});
  }
}

// The callback replaces the machine's reference to the function that is running. If the evaluator
// did not hold one of its own during the call, the object would be destroyed while still
// executing.
TEST_F(EvalTest, FunctionRebindingItselfDuringTheCallStaysAlive) {
  auto counts = std::make_shared<Counts>();
  // Starts at a value that no live count can have, so a callback that did not run cannot pass for
  // a correct result.
  int alive_after_rebinding = -1;
  bind("f", Value::function(CountingFunction::make(counts, [&](ValueRef) {
         machine.bind(Identifier::s("f"), ValueRef::make(Value::integer(0)));
         // Read after the rebinding and inside the call, the one moment at which the evaluator's
         // reference alone keeps the function alive.
         alive_after_rebinding = counts->alive;
         return Value::string("done");
       })));
  const ValueRef result = run(call("f", null()));
  EXPECT_EQ(alive_after_rebinding, 1) << "the evaluator's reference kept the function alive";
  EXPECT_EQ(std::get<Value::String>(result->v).value, "done");
  EXPECT_EQ(counts->alive, 0) << "released once the call was over";
  EXPECT_TRUE(std::holds_alternative<Number>(machine.get(Identifier::s("f"))->v));
}

TEST_F(EvalTest, FaultOfRunPassesThroughUnchanged) {
  auto counts = std::make_shared<Counts>();
  // The lambda spells out its return type because its body has no return statement to deduce Value
  // from.
  bind("f", Value::function(CountingFunction::make(
                counts, [](ValueRef) -> Value { fault("raised by the function"); })));
  EXPECT_FAULT(run(call("f", null())), "raised by the function");
}

// The logged order shows when the items ran, and the held items show where their results went. The
// two are checked separately because a vector could be filled correctly by items evaluated out of
// order.
TEST_F(EvalTest, VectorEvaluatesItemsInOrder) {
  const Recorder recorder;
  bind("log", recorder.function());
  std::vector<Expr> items;
  for (std::int64_t i = 1; i <= 3; ++i) items.push_back(call("log", integer(i)));
  const ValueRef result = run(Expr::vector(std::move(items)));
  EXPECT_EQ(*recorder.seen, (std::vector<std::int64_t>{1, 2, 3}));
  const auto& held = std::get<Value::Vector>(result->v).items;
  ASSERT_EQ(held.size(), 3u);
  for (std::int64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(std::get<Number::Int>(std::get<Number>(held[i]->v).v).value, i + 1);
  }
  // A vector with no items is valid and gives an empty Vector. Naming the element type selects the
  // form that takes ExprRef items.
  EXPECT_TRUE(std::get<Value::Vector>(run(Expr::vector(std::vector<ExprRef>{}))->v).items.empty());
}

// The fault sits between an item already evaluated and one still to come, so the test covers both
// releasing the partial result and skipping the rest.
TEST_F(EvalTest, VectorStopsAtTheFirstFaultingItem) {
  const Recorder recorder;
  bind("log", recorder.function());
  const ValueRef first = bind("first", Value::string("first"));
  std::vector<Expr> items;
  items.push_back(ident("first"));
  items.push_back(faulting());
  items.push_back(call("log", integer(3)));
  EXPECT_FAULT(run(Expr::vector(std::move(items))), kNotFault);
  EXPECT_TRUE(recorder.seen->empty()) << "the third item was evaluated";
  // The two are the machine's reference and the local `first`; the one taken for the unfinished
  // vector must be gone.
  EXPECT_EQ(first.use_count(), 2u) << "the first item's value was not released";
}

// Both elements refer to the one stored value: a vector built from variables takes references and
// does not copy.
TEST_F(EvalTest, VectorOfTwoIdentsSharesTheValue) {
  const ValueRef stored = bind("x", Value::string("shared"));
  std::vector<Expr> items;
  items.push_back(ident("x"));
  items.push_back(ident("x"));
  const ValueRef result = run(Expr::vector(std::move(items)));
  const auto& held = std::get<Value::Vector>(result->v).items;
  ASSERT_EQ(held.size(), 2u);
  EXPECT_TRUE(held[0].same(stored));
  EXPECT_TRUE(held[1].same(stored));
}

}  // namespace
}  // namespace vell

namespace vell {
namespace {

// Operands read from variables (a Null, Boolean or Number read by copy,
// anything else by reference) give exactly what the same operands given as
// literals give: the same value or the same fault, for every operator and
// every pair of kinds.
TEST(OperandTest, VariableOperandsActAsLiteralOperands) {
  // Makers are used because each pair needs several separate copies of a value, for literals and
  // for bindings. The kinds are mixed with awkward numbers: a negative, the smallest Int, negative
  // zero and NaN.
  std::vector<Value (*)()> makers = {
      [] { return Value::null(); },
      [] { return Value::boolean(true); },
      [] { return Value::boolean(false); },
      [] { return Value::integer(7); },
      [] { return Value::integer(-2); },
      [] { return Value::integer(kMin); },
      [] { return Value::floating(2.5); },
      [] { return Value::floating(-0.0); },
      [] { return Value::floating(std::nan("")); },
      [] { return Value::string("ab"); },
      [] { return Value::vector({ValueRef::make(Value::integer(1))}); },
  };
  using Build = Expr (*)(Expr, Expr);
  // Builders with a common signature, so that the loops can treat the operators alike. The last
  // ignores its second operand, which makes its results the same for each b.
  const std::vector<Build> operators = {
      [](Expr a, Expr b) {
        return Expr::binary_op(std::move(a), BinaryOperator::Add, std::move(b));
      },
      [](Expr a, Expr b) {
        return Expr::binary_op(std::move(a), BinaryOperator::Sub, std::move(b));
      },
      [](Expr a, Expr b) {
        return Expr::binary_op(std::move(a), BinaryOperator::Mul, std::move(b));
      },
      [](Expr a, Expr b) {
        return Expr::binary_op(std::move(a), BinaryOperator::Div, std::move(b));
      },
      [](Expr a, Expr b) { return Expr::equals(std::move(a), std::move(b)); },
      [](Expr a, Expr b) { return Expr::greater_than(std::move(a), std::move(b)); },
      [](Expr a, Expr b) { return Expr::less_than(std::move(a), std::move(b)); },
      [](Expr a, Expr) { return Expr::not_(std::move(a)); },
  };
  // The value's text form, or the fault's message.
  const auto outcome = [](Machine& machine, const Expr& expr) {
    std::string out;
    // Evaluation and formatting both run inside the capture, and `out` is returned only if neither
    // faulted. Comparing text lets a NaN result match another NaN, which value equality would not.
    // The prefix keeps a fault apart from a String value with the same words.
    if (auto message = testing::fault_message([&] { deduce_expr(machine, expr)->fmt(out); })) {
      return "fault: " + *message;
    }
    return out;
  };
  for (std::size_t a = 0; a < makers.size(); ++a) {
    for (std::size_t b = 0; b < makers.size(); ++b) {
      // A new machine per pair, holding just the two operands under test.
      Machine machine;
      machine.bind(Identifier::s("a"), ValueRef::make(makers[a]()));
      machine.bind(Identifier::s("b"), ValueRef::make(makers[b]()));
      for (std::size_t op = 0; op < operators.size(); ++op) {
        // The literal form sets the expectation, so no table of results is needed. For a = 3, b =
        // 4 and op 3 the tree is 7 / -2, and the three forms must agree on -3.
        const Expr literals = operators[op](Expr::literal(makers[a]()), Expr::literal(makers[b]()));
        const Expr variables = operators[op](ident("a"), ident("b"));
        // Covers a variable beside a literal, where the two operands are read in different ways
        // within one node.
        const Expr mixed = operators[op](ident("a"), Expr::literal(makers[b]()));
        const std::string expected = outcome(machine, literals);
        // The trees are passed as const and evaluated in place. A failure prints the two indices
        // into `makers` and the one into `operators`, which identify the combination.
        EXPECT_EQ(outcome(machine, variables), expected) << a << " " << b << " op " << op;
        EXPECT_EQ(outcome(machine, mixed), expected) << a << " " << b << " op " << op;
      }
    }
  }
}

}  // namespace
}  // namespace vell
