// A counter's steps on one name that follow each other in a list run as one
// (step_run.hpp): one lock of the binding for many Lets. Whatever the list,
// the bindings, the faults and what the poll hook sees must be those of the
// same statements run one at a time, and threads stepping one shared name in
// runs must lose no step of a thread that steps it alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vell/eval.hpp"
#include "vell/fault.hpp"
#include "vell/machine.hpp"
#include "vell/poll.hpp"
#include "vell/syntax.hpp"
#include "vell/value.hpp"

namespace vell {
namespace {

ExprRef ident(const char* name) {
  return std::make_shared<const Expr>(Expr::ident(Identifier::s(name)));
}

ExprRef literal(Value value) {
  return std::make_shared<const Expr>(Expr::literal(std::move(value)));
}

StatementRef let(const char* name, ExprRef expr) {
  return std::make_shared<const Statement>(Statement::let(Identifier::s(name), std::move(expr)));
}

// name = name <op> <by>
StatementRef step(const char* name, BinaryOperator op, Value by) {
  return let(
      name, std::make_shared<const Expr>(Expr::binary_op(ident(name), op, literal(std::move(by)))));
}

std::vector<StatementRef> steps(int count, const char* name, BinaryOperator op, Value by) {
  std::vector<StatementRef> out;
  for (int i = 0; i < count; ++i) out.push_back(step(name, op, by.copy()));
  return out;
}

std::vector<StatementRef> join(std::vector<std::vector<StatementRef>> parts) {
  std::vector<StatementRef> out;
  for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::string shown(const ValueRef& value) {
  std::string out;
  value->fmt(out);
  return out;
}

// What a program left: each name's value as fmt shows it, and the fault's
// message if it ended in one.
struct Outcome {
  std::vector<std::string> values;
  std::optional<std::string> fault;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

struct Program {
  const char* name;
  std::vector<StatementRef> statements;
  std::vector<const char*> names;  // bound before the program, and read after
  std::function<Value()> start = [] { return Value::integer(0); };
  bool faults = false;
};

void PrintTo(const Program& program, std::ostream* out) {
  *out << program.name;
}

Outcome run_program(const Program& program, bool one_at_a_time) {
  Machine machine;
  for (const char* name : program.names) {
    machine.bind(Identifier::s(name), ValueRef::make(program.start()));
  }
  Outcome outcome;
  try {
    if (one_at_a_time) {
      for (const StatementRef& statement : program.statements) deduce(machine, *statement);
    } else {
      deduce(machine, std::span<const StatementRef>(program.statements));
    }
  } catch (const Fault& fault) {
    outcome.fault = fault.what();
  }
  for (const char* name : program.names) {
    outcome.values.push_back(shown(machine.get(Identifier::s(name))));
  }
  return outcome;
}

const std::int64_t kBig = std::numeric_limits<std::int64_t>::max() - 100;

std::vector<Program> programs() {
  std::vector<Program> out;
  out.push_back(
      {"ManyRunsOfAdds", steps(1000, "c", BinaryOperator::Add, Value::integer(1)), {"c"}});
  out.push_back({"AddSubMulWrapping",
                 join({steps(40, "c", BinaryOperator::Add, Value::integer(3)),
                       steps(3, "c", BinaryOperator::Mul, Value::integer(-7)),
                       steps(70, "c", BinaryOperator::Sub, Value::integer(11))}),
                 {"c"},
                 [] { return Value::integer(kBig); }});
  out.push_back({"FloatLiteralMidRun",
                 join({steps(5, "c", BinaryOperator::Add, Value::integer(1)),
                       steps(1, "c", BinaryOperator::Mul, Value::floating(0.1)),
                       steps(100, "c", BinaryOperator::Add, Value::integer(1)),
                       steps(3, "c", BinaryOperator::Div, Value::integer(3))}),
                 {"c"}});
  out.push_back({"IntegerDivisionEndsARun",
                 join({steps(10, "c", BinaryOperator::Add, Value::integer(5)),
                       steps(1, "c", BinaryOperator::Div, Value::integer(2)),
                       steps(10, "c", BinaryOperator::Add, Value::integer(1))}),
                 {"c"}});
  out.push_back({"DivisionByZeroFaultsWhereItStands",
                 join({steps(10, "c", BinaryOperator::Add, Value::integer(1)),
                       steps(1, "c", BinaryOperator::Div, Value::integer(0)),
                       steps(10, "c", BinaryOperator::Add, Value::integer(1))}),
                 {"c"},
                 [] { return Value::integer(0); },
                 true});
  // d holds c's value between two runs: the second run must leave d as it was.
  out.push_back({"AnotherBindingHoldsTheValue",
                 join({steps(10, "c", BinaryOperator::Add, Value::integer(1)),
                       {let("d", ident("c"))},
                       steps(10, "c", BinaryOperator::Add, Value::integer(1))}),
                 {"c", "d"}});
  out.push_back({"StepsOfTwoNamesInterleaved",
                 join({steps(3, "c", BinaryOperator::Add, Value::integer(1)),
                       steps(3, "d", BinaryOperator::Add, Value::integer(2)),
                       steps(3, "c", BinaryOperator::Add, Value::integer(1)),
                       steps(1, "d", BinaryOperator::Add, Value::integer(2))}),
                 {"c", "d"}});
  out.push_back({"InsideAnIf",
                 {std::make_shared<const Statement>(Statement::if_(
                     std::make_shared<const Expr>(Expr::literal(Value::boolean(true))),
                     steps(100, "c", BinaryOperator::Add, Value::integer(2)), {}))},
                 {"c"}});
  out.push_back({"NameBoundToAString",
                 steps(5, "c", BinaryOperator::Add, Value::integer(1)),
                 {"c"},
                 [] { return Value::string("text"); },
                 true});
  return out;
}

class StepRunTest : public ::testing::TestWithParam<Program> {};

TEST_P(StepRunTest, EndsAsTheStatementsRunOneAtATimeDo) {
  const Outcome expected = run_program(GetParam(), true);
  const Outcome got = run_program(GetParam(), false);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(got.fault.has_value(), GetParam().faults);
}

INSTANTIATE_TEST_SUITE_P(Programs, StepRunTest, ::testing::ValuesIn(programs()),
                         [](const auto& info) { return std::string(info.param.name); });

// The hook reads c: with runs it must see the very values, at the very
// calls, that it sees when every Let runs alone.
Machine* g_watched = nullptr;
std::vector<std::string>* g_seen = nullptr;

void watching_hook() {
  g_seen->push_back(shown(g_watched->get(Identifier::s("c"))));
}

std::vector<std::string> seen_by_hook(const std::vector<StatementRef>& statements,
                                      bool one_at_a_time) {
  std::vector<std::string> seen;
  // A new thread starts with a full countdown to its first call.
  std::thread([&] {
    Machine machine;
    machine.bind(Identifier::s("c"), ValueRef::make(Value::integer(0)));
    g_watched = &machine;
    g_seen = &seen;
    set_poll_hook(&watching_hook);
    for (int repeat = 0; repeat < 3; ++repeat) {
      if (one_at_a_time) {
        for (const StatementRef& statement : statements) deduce(machine, *statement);
      } else {
        deduce(machine, std::span<const StatementRef>(statements));
      }
    }
    set_poll_hook(nullptr);
  }).join();
  return seen;
}

TEST(StepRunPollTest, TheHookIsCalledBetweenTheSameSteps) {
  const std::vector<StatementRef> statements =
      join({steps(700, "c", BinaryOperator::Add, Value::integer(1)),
            {let("d", ident("c"))},
            steps(1300, "c", BinaryOperator::Add, Value::integer(1))});
  const std::vector<std::string> expected = seen_by_hook(statements, true);
  ASSERT_GE(expected.size(), 5u);
  EXPECT_EQ(seen_by_hook(statements, false), expected);
}

// One thread steps c in runs while others read it and step names of their
// own in the same store: every step of c is counted once, and every read
// finds a count no lower than the one before.
TEST(StepRunThreadsTest, RunsOfOneWriterLoseNoStepAndReadersSeeThemInOrder) {
  constexpr int kRepeats = 200;
  Machine machine;
  machine.bind(Identifier::s("c"), ValueRef::make(Value::integer(0)));
  const std::vector<StatementRef> counter =
      steps(1000, "c", BinaryOperator::Add, Value::integer(1));
  std::atomic<bool> done{false};
  std::atomic<int> out_of_order{0};
  std::vector<std::thread> others;
  for (int t = 0; t < 3; ++t) {
    others.emplace_back([&, t] {
      const std::string own = "own" + std::to_string(t);
      machine.bind(Identifier::s(own), ValueRef::make(Value::integer(0)));
      const std::vector<StatementRef> mine =
          steps(100, own.c_str(), BinaryOperator::Add, Value::integer(1));
      std::int64_t last = 0;
      while (!done.load()) {
        const ValueRef value = machine.get(Identifier::s("c"));
        const std::int64_t now = std::get<Number::Int>(std::get<Number>(value->v).v).value;
        if (now < last) ++out_of_order;
        last = now;
        deduce(machine, std::span<const StatementRef>(mine));
      }
    });
  }
  for (int i = 0; i < kRepeats; ++i) deduce(machine, std::span<const StatementRef>(counter));
  done = true;
  for (std::thread& thread : others) thread.join();
  EXPECT_EQ(shown(machine.get(Identifier::s("c"))), "Number(Int(200000))");
  EXPECT_EQ(out_of_order.load(), 0);
}

// Eight threads step one shared name in runs: no fault, no race, and a count
// no higher than all their steps. (A run is atomic; a Let that runs alone,
// where a run is cut short, may step in place or, when another thread bound
// last, read the name and bind the sum: its lookup and its binding are each
// atomic, the Let as a whole is not, so steps may be lost.)
TEST(StepRunThreadsTest, ThreadsSteppingOneNameEndWithinBounds) {
  constexpr int kThreads = 8;
  constexpr int kRepeats = 50;
  Machine machine;
  machine.bind(Identifier::s("c"), ValueRef::make(Value::integer(0)));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      const std::vector<StatementRef> mine =
          steps(1000, "c", BinaryOperator::Add, Value::integer(1));
      for (int i = 0; i < kRepeats; ++i) deduce(machine, std::span<const StatementRef>(mine));
    });
  }
  for (std::thread& thread : threads) thread.join();
  const ValueRef value = machine.get(Identifier::s("c"));
  const std::int64_t count = std::get<Number::Int>(std::get<Number>(value->v).v).value;
  EXPECT_GE(count, 1);
  EXPECT_LE(count, kThreads * kRepeats * 1000);
}

}  // namespace
}  // namespace vell
