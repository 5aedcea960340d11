// A Let of a number computed by a binary operator writes over the number its
// name is bound to when the binding holds it alone (Store::assign_number),
// and a Let of a comparison or a not writes its Boolean over a Boolean so held
// (Store::assign_boolean). Whoever else holds that value, another binding, a
// vector, a caller's reference, a tree or a reader on another thread, must
// keep seeing it unchanged.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "vell/eval.hpp"
#include "vell/machine.hpp"
#include "vell/syntax.hpp"
#include "vell/text.hpp"
#include "vell/value.hpp"

namespace vell {
namespace {

const Number& number_of(const ValueRef& value) {
  return std::get<Number>(value->v);
}

std::int64_t int_of(const ValueRef& value) {
  return std::get<Number::Int>(number_of(value).v).value;
}

ExprRef ident(const char* name) {
  return std::make_shared<const Expr>(Expr::ident(Identifier::s(name)));
}

ExprRef literal(Value value) {
  return std::make_shared<const Expr>(Expr::literal(std::move(value)));
}

// x = x <op> <by>, one tree run again and again, as a loop body is.
StatementRef step(const char* name, BinaryOperator op, Value by) {
  return std::make_shared<const Statement>(Statement::let(
      Identifier::s(name),
      std::make_shared<const Expr>(Expr::binary_op(ident(name), op, literal(std::move(by))))));
}

void run(Machine& machine, const StatementRef& statement, int times) {
  for (int i = 0; i < times; ++i) deduce(machine, *statement);
}

// Each case keeps a hold on the value x is bound to, then x is stepped; the
// hold must still read 1.
struct Holder {
  const char* name;
  // Takes the hold and returns how to read its number back.
  std::function<std::function<std::int64_t()>(Machine&)> take;
};

class HeldNumberTest : public ::testing::TestWithParam<Holder> {};

TEST_P(HeldNumberTest, KeepsItsValueWhileTheNameIsRebound) {
  Machine machine;
  const StatementRef increment = step("x", BinaryOperator::Add, Value::integer(1));
  machine.bind(Identifier::s("x"), ValueRef::make(Value::integer(0)));
  // Run once first, so that the node's cache knows x's entry and the next
  // runs take the in-place path.
  run(machine, increment, 1);
  const std::function<std::int64_t()> held = GetParam().take(machine);
  run(machine, increment, 3);
  EXPECT_EQ(held(), 1);
  EXPECT_EQ(int_of(machine.get(Identifier::s("x"))), 4);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, HeldNumberTest,
    ::testing::Values(Holder{"OtherBinding",
                             [](Machine& machine) {
                               // y = x shares x's value.
                               deduce(machine, Statement::let(Identifier::s("y"), ident("x")));
                               return std::function<std::int64_t()>(
                                   [&machine] { return int_of(machine.get(Identifier::s("y"))); });
                             }},
                      Holder{"VectorElement",
                             [](Machine& machine) {
                               deduce(machine,
                                      Statement::let(Identifier::s("v"),
                                                     std::make_shared<const Expr>(Expr::vector(
                                                         std::vector<ExprRef>{ident("x")}))));
                               return std::function<std::int64_t()>([&machine] {
                                 const ValueRef v = machine.get(Identifier::s("v"));
                                 return int_of(std::get<Value::Vector>(v->v).items.at(0));
                               });
                             }},
                      Holder{"CallersReference",
                             [](Machine& machine) {
                               auto value =
                                   std::make_shared<ValueRef>(deduce_expr(machine, *ident("x")));
                               return std::function<std::int64_t()>(
                                   [value] { return int_of(*value); });
                             }}),
    [](const ::testing::TestParamInfo<Holder>& info) { return std::string(info.param.name); });

// Results of every kind written over, or put beside, what x held: the
// binding always reads as a fresh evaluation would give it.
TEST(NumberRebindingTest, EveryKindOfResultReplacesTheBinding) {
  Machine machine;
  machine.bind(Identifier::s("x"), ValueRef::make(Value::integer(6)));
  const StatementRef halve = step("x", BinaryOperator::Div, Value::integer(2));
  const StatementRef to_float = step("x", BinaryOperator::Add, Value::floating(0.5));
  run(machine, halve, 2);  // 6 / 2 / 2: an Int over an Int
  EXPECT_EQ(int_of(machine.get(Identifier::s("x"))), 1);
  run(machine, to_float, 2);  // a Float over an Int, then over a Float
  EXPECT_EQ(std::get<Number::Float>(number_of(machine.get(Identifier::s("x"))).v).value, 2.0);

  // A string bound to the name is replaced by a number, and the number by a
  // string again: only a Number is ever written over.
  machine.bind(Identifier::s("s"), ValueRef::make(Value::string("ab")));
  const StatementRef join = std::make_shared<const Statement>(Statement::let(
      Identifier::s("s"), std::make_shared<const Expr>(Expr::binary_op(
                              ident("s"), BinaryOperator::Add, literal(Value::string("c"))))));
  run(machine, join, 2);
  EXPECT_EQ(std::get<Value::String>(machine.get(Identifier::s("s"))->v).value, "abcc");
  const StatementRef sum = std::make_shared<const Statement>(Statement::let(
      Identifier::s("s"), std::make_shared<const Expr>(Expr::binary_op(
                              literal(Value::integer(2)), BinaryOperator::Mul, ident("x")))));
  run(machine, sum, 2);
  EXPECT_EQ(std::get<Number::Float>(number_of(machine.get(Identifier::s("s"))).v).value, 4.0);
}

// x = x <op> <literal>, the shape stepped in place under the binding's lock,
// run three times: the first run binds through the store's lookup, the
// others step in place, and each must give what evaluation gives.
struct StepCase {
  const char* name;
  Value start;
  BinaryOperator op;
  Value by;
  Value expected;  // after three steps
};

class NumberStepTest : public ::testing::TestWithParam<const StepCase*> {};

TEST_P(NumberStepTest, ThreeStepsGiveWhatEvaluationGives) {
  const StepCase& c = *GetParam();
  Machine machine;
  machine.bind(Identifier::s("x"), ValueRef::make(c.start.copy()));
  run(machine, step("x", c.op, c.by.copy()), 3);
  const ValueRef x = machine.get(Identifier::s("x"));
  ASSERT_EQ(x->kind(), Value::Kind::Number);
  const Number& got = number_of(x);
  const Number& want = std::get<Number>(c.expected.v);
  ASSERT_EQ(got.kind(), want.kind());
  if (want.kind() == Number::Kind::Int) {
    EXPECT_EQ(std::get<Number::Int>(got.v).value, std::get<Number::Int>(want.v).value);
  } else {
    EXPECT_EQ(std::get<Number::Float>(got.v).value, std::get<Number::Float>(want.v).value);
  }
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

const StepCase kStepCases[] = {
    {"AddWraps", Value::integer(kMax - 1), BinaryOperator::Add, Value::integer(1),
     Value::integer(kMin + 1)},
    {"SubWraps", Value::integer(kMin + 1), BinaryOperator::Sub, Value::integer(1),
     Value::integer(kMax - 1)},
    {"MulWraps", Value::integer(kMax), BinaryOperator::Mul, Value::integer(2), Value::integer(-8)},
    {"IntDivTruncates", Value::integer(-100), BinaryOperator::Div, Value::integer(3),
     Value::integer(-3)},
    {"IntByFloatTurnsFloat", Value::integer(1), BinaryOperator::Mul, Value::floating(0.5),
     Value::floating(0.125)},
    {"FloatByInt", Value::floating(1.5), BinaryOperator::Add, Value::integer(1),
     Value::floating(4.5)},
    {"FloatDivByZero", Value::floating(-2.0), BinaryOperator::Div, Value::floating(0.0),
     Value::floating(-std::numeric_limits<double>::infinity())},
    {"IntDivByFloatZero", Value::integer(3), BinaryOperator::Div, Value::floating(0.0),
     Value::floating(std::numeric_limits<double>::infinity())},
};

INSTANTIATE_TEST_SUITE_P(Steps, NumberStepTest, ::testing::ValuesIn([] {
                           std::vector<const StepCase*> out;
                           for (const StepCase& c : kStepCases) out.push_back(&c);
                           return out;
                         }()),
                         [](const ::testing::TestParamInfo<const StepCase*>& info) {
                           return std::string(info.param->name);
                         });

// A step that reads another name, or whose right side is not a number
// literal, is no counter's step: it reads the names as evaluation does.
TEST(NumberRebindingTest, OtherShapesReadTheirOperands) {
  Machine machine;
  machine.bind(Identifier::s("x"), ValueRef::make(Value::integer(1)));
  machine.bind(Identifier::s("y"), ValueRef::make(Value::integer(10)));
  const StatementRef from_y = std::make_shared<const Statement>(Statement::let(
      Identifier::s("x"), std::make_shared<const Expr>(Expr::binary_op(
                              ident("y"), BinaryOperator::Add, literal(Value::integer(1))))));
  const StatementRef by_y = std::make_shared<const Statement>(Statement::let(
      Identifier::s("x"),
      std::make_shared<const Expr>(Expr::binary_op(ident("x"), BinaryOperator::Add, ident("y")))));
  run(machine, from_y, 2);
  EXPECT_EQ(int_of(machine.get(Identifier::s("x"))), 11);
  run(machine, by_y, 2);
  EXPECT_EQ(int_of(machine.get(Identifier::s("x"))), 31);
  EXPECT_EQ(int_of(machine.get(Identifier::s("y"))), 10);
}

// A fault in the operator leaves the binding as it was.
TEST(NumberRebindingTest, FaultingOperatorLeavesTheNumber) {
  Machine machine;
  machine.bind(Identifier::s("x"), ValueRef::make(Value::integer(8)));
  const StatementRef halve = step("x", BinaryOperator::Div, Value::integer(2));
  const StatementRef by_zero = step("x", BinaryOperator::Div, Value::integer(0));
  run(machine, halve, 1);
  EXPECT_ANY_THROW(deduce(machine, *by_zero));
  EXPECT_EQ(int_of(machine.get(Identifier::s("x"))), 4);
}

// Readers on other threads take references to x's value and read it twice
// while one thread steps x: a value they hold never changes under them, and
// every value they see is one x had. Under ThreadSanitizer this also checks
// that the write in place is ordered with their reads.
TEST(NumberRebindingTest, ReadersHoldingTheValueNeverSeeItChange) {
  Machine machine;
  machine.bind(Identifier::s("x"), ValueRef::make(Value::integer(0)));
  const StatementRef increment = step("x", BinaryOperator::Add, Value::integer(1));
  const ExprRef read = ident("x");
  constexpr int kSteps = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> changed{0};
  std::atomic<int> backwards{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      std::int64_t last = 0;
      while (!done.load(std::memory_order_acquire)) {
        const ValueRef held = deduce_expr(machine, *read);
        const std::int64_t first = int_of(held);
        for (int spin = 0; spin < 50; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
        if (int_of(held) != first) changed.fetch_add(1);
        if (first < last) backwards.fetch_add(1);
        last = first;
      }
    });
  }
  run(machine, increment, kSteps);
  done.store(true, std::memory_order_release);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(changed.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_EQ(int_of(machine.get(Identifier::s("x"))), kSteps);
}

bool boolean_of(const ValueRef& value) {
  return std::get<Value::Boolean>(value->v).value;
}

// r = x < <limit>: a Let of a comparison, run again and again.
StatementRef below(const char* name, std::int64_t limit) {
  return std::make_shared<const Statement>(
      Statement::let(Identifier::s(name), std::make_shared<const Expr>(Expr::less_than(
                                              ident("x"), literal(Value::integer(limit))))));
}

// Each case keeps a hold on the Boolean r is bound to (true, after r's
// binding was written over once), then r is rebound to false and true by
// Lets of comparisons; the hold must still read true.
TEST(NumberRebindingTest, BooleanHeldElsewhereIsNeverWrittenOver) {
  struct BooleanHolder {
    const char* name;
    std::function<std::function<bool()>(Machine&)> take;
  };
  const BooleanHolder holders[] = {
      {"another binding",
       [](Machine& machine) {
         deduce(machine, Statement::let(Identifier::s("y"), ident("r")));
         return std::function<bool()>([&machine] {
           return boolean_of(machine.get(Identifier::s("y")));
         });
       }},
      {"a vector's element",
       [](Machine& machine) {
         deduce(machine,
                Statement::let(Identifier::s("v"), std::make_shared<const Expr>(Expr::vector(
                                                       std::vector<ExprRef>{ident("r")}))));
         return std::function<bool()>([&machine] {
           const ValueRef v = machine.get(Identifier::s("v"));
           return boolean_of(std::get<Value::Vector>(v->v).items.at(0));
         });
       }},
      {"a caller's reference",
       [](Machine& machine) {
         auto value = std::make_shared<ValueRef>(deduce_expr(machine, *ident("r")));
         return std::function<bool()>([value] { return boolean_of(*value); });
       }},
      {"the literal of a tree that bound it",
       [](Machine& machine) {
         auto let = std::make_shared<const Statement>(
             Statement::let(Identifier::s("r"), literal(Value::boolean(true))));
         deduce(machine, *let);
         return std::function<bool()>([let] {
           const Expr& expr = *std::get<Statement::Let>(let->v).expr;
           return boolean_of(std::get<Expr::Literal>(expr.v).value);
         });
       }},
  };
  for (const BooleanHolder& holder : holders) {
    Machine machine;
    machine.bind(Identifier::s("x"), ValueRef::make(Value::integer(3)));
    const StatementRef below_5 = below("r", 5);
    const StatementRef below_2 = below("r", 2);
    run(machine, below_2, 1);  // false, a new binding
    run(machine, below_5, 1);  // true, written over
    const std::function<bool()> held = holder.take(machine);
    EXPECT_TRUE(held()) << holder.name;
    run(machine, below_2, 1);
    EXPECT_TRUE(held()) << holder.name;
    EXPECT_FALSE(boolean_of(machine.get(Identifier::s("r")))) << holder.name;
    run(machine, below_5, 1);
    run(machine, below_2, 1);
    EXPECT_TRUE(held()) << holder.name;
    EXPECT_FALSE(boolean_of(machine.get(Identifier::s("r")))) << holder.name;
  }
}

// A binding of each kind replaced by the Booleans of every node that gives
// one, and back: the binding reads as a fresh evaluation gives it.
TEST(NumberRebindingTest, BooleansReplaceEveryKindAndBack) {
  const auto bool_let = [](Expr expr) {
    return std::make_shared<const Statement>(
        Statement::let(Identifier::s("r"), std::make_shared<const Expr>(std::move(expr))));
  };
  const auto lit = [](Value value) {
    return std::make_shared<const Expr>(Expr::literal(std::move(value)));
  };
  struct Step {
    StatementRef let;
    std::string expected;
  };
  const Step steps[] = {
      {bool_let(Expr::less_than(lit(Value::integer(1)), lit(Value::integer(2)))),
       "Boolean(true)"},
      {bool_let(Expr::greater_than(lit(Value::integer(1)), lit(Value::integer(2)))),
       "Boolean(false)"},
      {bool_let(Expr::not_(ident("r"))), "Boolean(true)"},
      {bool_let(Expr::equals(lit(Value::string("a")), lit(Value::string("b")))),
       "Boolean(false)"},
      {bool_let(Expr::not_(ident("r"))), "Boolean(true)"},
  };
  const std::function<Value()> others[] = {
      [] { return Value::null(); },
      [] { return Value::integer(1); },
      [] { return Value::floating(0.5); },
      [] { return Value::string("a string longer than the inline buffer"); },
      [] { return Value::vector({ValueRef::make(Value::boolean(false))}); },
      [] { return Value::boolean(false); },
  };
  for (const std::function<Value()>& other : others) {
    Machine machine;
    const std::string other_text = text_of(other());
    SCOPED_TRACE(other_text);
    for (int round = 0; round < 2; ++round) {
      machine.bind(Identifier::s("r"), ValueRef::make(other()));
      EXPECT_EQ(text_of(*machine.get(Identifier::s("r"))), other_text);
      for (const Step& step : steps) {
        deduce(machine, *step.let);
        EXPECT_EQ(text_of(*machine.get(Identifier::s("r"))), step.expected);
      }
    }
  }
}

// Readers on other threads hold references to r's Boolean while one thread
// flips r with r = not r: a Boolean they hold never changes under them.
TEST(NumberRebindingTest, ReadersHoldingABooleanNeverSeeItChange) {
  Machine machine;
  machine.bind(Identifier::s("r"), ValueRef::make(Value::boolean(false)));
  const StatementRef flip = std::make_shared<const Statement>(Statement::let(
      Identifier::s("r"), std::make_shared<const Expr>(Expr::not_(ident("r")))));
  const ExprRef read = ident("r");
  constexpr int kFlips = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> changed{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load(std::memory_order_acquire)) {
        const ValueRef held = deduce_expr(machine, *read);
        const bool first = boolean_of(held);
        for (int spin = 0; spin < 50; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
        if (boolean_of(held) != first) changed.fetch_add(1);
      }
    });
  }
  run(machine, flip, kFlips);
  done.store(true, std::memory_order_release);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(changed.load(), 0);
  EXPECT_FALSE(boolean_of(machine.get(Identifier::s("r"))));
}

// Which value a name is bound to, by the address of the value: a write in
// place keeps it, a new binding changes it. The reference taken is dropped
// at once, so that the binding holds its value alone again.
const Value* bound_value(Machine& machine, const char* name) {
  return machine.get(Identifier::s(name)).get();
}

// A value written over in place stays where the thread that made it put it,
// next to that thread's other values; a thread whose counter was started by
// another writes into that thread's memory for ever, a cache line it may share
// with the values of every other thread started the same way. So a thread
// writes in place only into a binding it made itself: its first write to a
// binding another thread made binds a value of its own, and the next ones
// write into that.
struct InPlaceRebinding {
  const char* name;
  Value (*first)();
  StatementRef (*statement)();
  const char* after_five;  // as fmt writes it
};

class WriteInPlaceTest : public ::testing::TestWithParam<InPlaceRebinding> {};

TEST_P(WriteInPlaceTest, OnlyTheThreadThatBoundLastWritesInPlace) {
  const InPlaceRebinding& c = GetParam();
  Machine machine;
  const StatementRef statement = c.statement();
  machine.bind(Identifier::s("x"), ValueRef::make(c.first()));
  run(machine, statement, 1);  // this thread's value now, and the node's cache warm
  const Value* const made_here = bound_value(machine, "x");
  run(machine, statement, 1);
  EXPECT_EQ(bound_value(machine, "x"), made_here) << "written in place by the thread that made it";

  const Value* first_there = nullptr;
  const Value* second_there = nullptr;
  std::thread([&] {
    run(machine, statement, 1);
    first_there = bound_value(machine, "x");
    run(machine, statement, 1);
    second_there = bound_value(machine, "x");
  }).join();
  EXPECT_NE(first_there, made_here) << "another thread's first write binds a value of its own";
  EXPECT_EQ(second_there, first_there) << "and writes in place into that one after";

  run(machine, statement, 1);
  EXPECT_NE(bound_value(machine, "x"), first_there);
  std::string text;
  machine.get(Identifier::s("x"))->fmt(text);
  EXPECT_EQ(text, c.after_five);
}

// Each node caches its name's entry, so a tree run for the first time knows
// no entry yet. Its writes must still go in place: were each new node to bind
// a new value, the value it replaced would be the next one made, so that a
// thread whose counter another thread started would be back in that thread's
// box after every second new node.
TEST_P(WriteInPlaceTest, NewTreesWriteInPlaceToo) {
  const InPlaceRebinding& c = GetParam();
  Machine machine;
  machine.bind(Identifier::s("x"), ValueRef::make(c.first()));
  const Value* const made_here = bound_value(machine, "x");
  std::vector<const Value*> there;
  std::thread([&] {
    for (int i = 0; i < 4; ++i) {
      run(machine, c.statement(), 1);  // a new tree each time
      there.push_back(bound_value(machine, "x"));
    }
  }).join();
  EXPECT_NE(there[0], made_here);
  EXPECT_EQ(there, std::vector<const Value*>(4, there[0]));
  run(machine, c.statement(), 1);
  std::string text;
  machine.get(Identifier::s("x"))->fmt(text);
  EXPECT_EQ(text, c.after_five);
}

INSTANTIATE_TEST_SUITE_P(
    Rebindings, WriteInPlaceTest,
    ::testing::Values(
        InPlaceRebinding{"CounterStep", [] { return Value::integer(0); },
                         [] { return step("x", BinaryOperator::Add, Value::integer(1)); },
                         "Number(Int(5))"},
        InPlaceRebinding{"ComputedNumber", [] { return Value::integer(3); },
                         [] {
                           return std::make_shared<const Statement>(Statement::let(
                               Identifier::s("x"),
                               std::make_shared<const Expr>(Expr::binary_op(
                                   literal(Value::integer(2)), BinaryOperator::Mul, ident("x")))));
                         },
                         "Number(Int(96))"},
        InPlaceRebinding{"Boolean", [] { return Value::boolean(true); },
                         [] {
                           return std::make_shared<const Statement>(Statement::let(
                               Identifier::s("x"),
                               std::make_shared<const Expr>(Expr::not_(ident("x")))));
                         },
                         "Boolean(false)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vell
