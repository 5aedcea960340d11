// The host's poll hook: evaluation and comparison call it at bounded
// intervals, also inside work that shares its parts and so is exponential in
// the size of the program, and a hook that throws ends the run with its own
// exception, keeping the bindings made before.
#include "vell/poll.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vell/eval.hpp"
#include "vell/machine.hpp"
#include "vell/syntax.hpp"
#include "vell/value.hpp"

namespace vell {
namespace {

std::atomic<std::uint64_t> g_calls{0};
std::atomic<std::uint64_t> g_throw_after{0};  // 0: never

struct Stop {
  std::uint64_t call;
};

void counting_hook() {
  const std::uint64_t call = ++g_calls;
  if (g_throw_after != 0 && call >= g_throw_after) throw Stop{call};
}

// Installs the counting hook for one test and removes it afterwards.
class HookInstalled {
 public:
  explicit HookInstalled(std::uint64_t throw_after = 0) {
    g_calls = 0;
    g_throw_after = throw_after;
    set_poll_hook(&counting_hook);
  }
  ~HookInstalled() { set_poll_hook(nullptr); }
  HookInstalled(const HookInstalled&) = delete;
  HookInstalled& operator=(const HookInstalled&) = delete;
};

Identifier name(const char* text) {
  return Identifier::s(text);
}

// e = e + e, `levels` times over a literal: 2^levels - 1 operator nodes
// evaluated, from a tree of `levels` nodes.
ExprRef shared_sum(int levels) {
  ExprRef e = std::make_shared<const Expr>(Expr::literal(Value::integer(1)));
  for (int i = 0; i < levels; ++i) {
    e = std::make_shared<const Expr>(Expr::binary_op(e, BinaryOperator::Add, e));
  }
  return e;
}

// x = [x, x], `levels` times over a vector of one number. Two of them, built
// apart, share no part, and comparing them compares 2^(levels + 1) - 2 pairs
// of vectors below the top ones.
ValueRef shared_vector(int levels, double leaf) {
  ValueRef x = ValueRef::make(Value::vector({ValueRef::make(Value::floating(leaf))}));
  for (int i = 0; i < levels; ++i) x = ValueRef::make(Value::vector({x, x}));
  return x;
}

std::vector<StatementRef> program(ExprRef long_one) {
  std::vector<StatementRef> statements;
  statements.push_back(std::make_shared<const Statement>(
      Statement::let(name("before"), Expr::literal(Value::integer(7)))));
  statements.push_back(std::make_shared<const Statement>(Statement::let(name("long"), long_one)));
  statements.push_back(std::make_shared<const Statement>(
      Statement::let(name("after"), Expr::literal(Value::integer(8)))));
  return statements;
}

struct LongWork {
  const char* name;
  // The expression, and the steps that evaluating it takes.
  std::function<std::pair<ExprRef, std::uint64_t>(int levels)> make;
};

const LongWork kLongWork[] = {
    {"shared subtrees",
     [](int levels) {
       return std::pair{shared_sum(levels), (std::uint64_t{1} << levels) - 1};
     }},
    {"equality of vectors sharing their parts",
     [](int levels) {
       const ExprRef left =
           std::make_shared<const Expr>(Expr::literal(shared_vector(levels, 0.5)->copy()));
       const ExprRef right =
           std::make_shared<const Expr>(Expr::literal(shared_vector(levels, 0.5)->copy()));
       // At least one step for each pair of vectors compared below the top.
       return std::pair{std::make_shared<const Expr>(Expr::equals(left, right)),
                        (std::uint64_t{1} << (levels + 1)) - 2};
     }},
};

// The hook is called at least once per kPollInterval steps of the run (a
// node evaluated, a pair of elements compared), and not at every step.
TEST(PollTest, HookIsCalledOncePerIntervalOfSteps) {
  for (const LongWork& work : kLongWork) {
    SCOPED_TRACE(work.name);
    const auto [expr, steps] = work.make(18);
    const HookInstalled hook;
    std::thread([&] {
      Machine machine;
      deduce(machine, program(expr));
    }).join();
    EXPECT_GE(g_calls.load(), steps / kPollInterval);
    EXPECT_LE(g_calls.load(), 2 * steps / kPollInterval + 1);
  }
}

// A hook that throws ends a run that would otherwise take hours (2^50 steps)
// with its own exception, at its first call; the binding made before stays,
// the one after is never made.
TEST(PollTest, ThrowingHookEndsARunWithItsExceptionAndKeepsEarlierBindings) {
  for (const LongWork& work : kLongWork) {
    SCOPED_TRACE(work.name);
    const auto [expr, steps] = work.make(50);
    const HookInstalled hook(/*throw_after=*/3);
    Machine machine;
    try {
      deduce(machine, program(expr));
      ADD_FAILURE() << "the run ended without the hook's exception";
    } catch (const Stop& stop) {
      EXPECT_EQ(stop.call, 3u);
    }
    EXPECT_EQ(std::get<Number::Int>(std::get<Number>(machine.get(name("before"))->v).v).value, 7);
    EXPECT_FALSE(machine.find(name("long")));
    EXPECT_FALSE(machine.find(name("after")));
  }
}

}  // namespace
}  // namespace vell
