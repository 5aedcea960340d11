// The nesting limit: trees at the limit build, copy, run and die on an
// ordinary thread stack; one level more is refused when built; evaluation
// levels of re-entrant runs on one thread add up against the same limit.
#include "vell/nesting.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/counting_function.hpp"
#include "support/fault_capture.hpp"
#include "support/trees.hpp"
#include "vell/eval.hpp"
#include "vell/machine.hpp"
#include "vell/syntax.hpp"
#include "vell/value.hpp"

namespace vell {
namespace {

using testing::boolean;
using testing::CountingFunction;
using testing::Counts;
using testing::id;
using testing::integer;
using testing::on_test_stack;

const std::string kTooDeep = "Nesting exceeds the limit of 10000 levels";

// `count` Nots around `operand`.
Expr nots(std::uint32_t count, Expr operand) {
  for (std::uint32_t i = 0; i < count; ++i) operand = Expr::not_(std::move(operand));
  return operand;
}

// `count` Ifs, each the only statement of its parent's then-list, around `body`.
std::vector<Statement> ifs(std::uint32_t count, std::vector<Statement> body) {
  for (std::uint32_t i = 0; i < count; ++i) {
    std::vector<Statement> wrapped;
    wrapped.push_back(Statement::if_(boolean(true), std::move(body), {}));
    body = std::move(wrapped);
  }
  return body;
}

std::vector<Statement> one(Statement statement) {
  std::vector<Statement> out;
  out.push_back(std::move(statement));
  return out;
}

std::int64_t int_of(const ValueRef& value) {
  return std::get<Number::Int>(std::get<Number>(value->v).v).value;
}

TEST(NestingTest, ExpressionChainsAtTheLimit) {
  Machine machine;
  auto counts = std::make_shared<Counts>();
  machine.bind(id("identity"), ValueRef::make(Value::function(CountingFunction::make(counts))));
  struct Chain {
    const char* name;
    std::function<Expr()> base;
    std::function<Expr(Expr)> wrap;
    std::function<void(const ValueRef&)> check;
  };
  const Chain chains[] = {
      {"not", [] { return boolean(true); }, [](Expr e) { return Expr::not_(std::move(e)); },
       // An odd number of negations.
       [](const ValueRef& r) { EXPECT_FALSE(std::get<Value::Boolean>(r->v).value); }},
      {"binary op, left-deep", [] { return integer(1); },
       [](Expr e) { return Expr::binary_op(std::move(e), BinaryOperator::Add, integer(1)); },
       [](const ValueRef& r) { EXPECT_EQ(int_of(r), kMaxNesting); }},
      {"binary op, right-deep", [] { return integer(1); },
       [](Expr e) { return Expr::binary_op(integer(1), BinaryOperator::Add, std::move(e)); },
       [](const ValueRef& r) { EXPECT_EQ(int_of(r), kMaxNesting); }},
      {"equals", [] { return boolean(true); },
       [](Expr e) { return Expr::equals(std::move(e), boolean(true)); },
       [](const ValueRef& r) { EXPECT_TRUE(std::get<Value::Boolean>(r->v).value); }},
      {"call", [] { return integer(7); },
       [](Expr e) { return Expr::call(id("identity"), std::move(e)); },
       [](const ValueRef& r) { EXPECT_EQ(int_of(r), 7); }},
      {"vector", [] { return integer(1); },
       [](Expr e) {
         std::vector<Expr> items;
         items.push_back(std::move(e));
         return Expr::vector(std::move(items));
       },
       [](const ValueRef& r) { EXPECT_EQ(r->depth(), kMaxNesting - 1); }},
  };
  for (const Chain& c : chains) {
    SCOPED_TRACE(c.name);
    on_test_stack([&] {
      Expr tree = c.base();
      for (std::uint32_t depth = 1; depth < kMaxNesting; ++depth) tree = c.wrap(std::move(tree));
      ASSERT_EQ(tree.depth, kMaxNesting);
      Expr copied = tree.copy();
      EXPECT_EQ(copied.depth, kMaxNesting);
      c.check(deduce_expr(machine, std::move(copied)));
      // One more level is refused, and the refused tree is destroyed on the way out.
      EXPECT_FAULT(c.wrap(std::move(tree)), kTooDeep);
    });
  }
}

TEST(NestingTest, StatementsAtTheLimit) {
  on_test_stack([] {
    // Each If adds one level above its deepest branch statement.
    std::vector<Statement> program = ifs(kMaxNesting - 1, one(Statement::let(id("x"), integer(1))));
    ASSERT_EQ(program[0].depth, kMaxNesting);
    Machine machine;
    deduce(machine, copy(program));
    EXPECT_EQ(int_of(machine.get(id("x"))), 1);
    EXPECT_FAULT(Statement::if_(boolean(true), std::move(program), {}), kTooDeep);

    // A Let is as deep as its expression; inside an If it is one level deeper.
    Expr deep = nots(kMaxNesting - 1, boolean(true));
    Statement let = Statement::let(id("y"), deep.copy());
    EXPECT_EQ(let.depth, kMaxNesting);
    EXPECT_FAULT(Statement::if_(boolean(true), {}, one(std::move(let))), kTooDeep);
    deduce(machine, one(Statement::let(id("y"), std::move(deep))));
    EXPECT_FALSE(std::get<Value::Boolean>(machine.get(id("y"))->v).value);

    // A condition runs at the If's own level.
    deduce(machine, one(Statement::if_(nots(kMaxNesting - 1, boolean(false)), {}, {})));
  });
}

// One subtree shared by both operands of its parent counts once per path, as
// a copied subtree would: the parent is one level above it.
TEST(NestingTest, SharedSubtreesAtTheLimit) {
  on_test_stack([] {
    const ExprRef deep = std::make_shared<const Expr>(nots(kMaxNesting - 2, boolean(true)));
    const ExprRef tree = std::make_shared<const Expr>(Expr::equals(deep, deep));
    ASSERT_EQ(tree->depth, kMaxNesting);
    Machine machine;
    EXPECT_TRUE(std::get<Value::Boolean>(deduce_expr(machine, *tree)->v).value);
    EXPECT_TRUE(std::get<Value::Boolean>(deduce_expr(machine, *tree)->v).value)
        << "a tree runs again";
    EXPECT_FAULT(Expr::not_(tree), kTooDeep);
    EXPECT_FAULT(Statement::if_(
                     deep, {std::make_shared<const Statement>(Statement::let(id("x"), tree))}, {}),
                 kTooDeep);
    EXPECT_EQ(tree.use_count(), 1) << "a refused node keeps no reference to its operands";
  });
}

// A shallow Vector expression can still make a value past the limit when its
// items are deep values read from the store.
TEST(NestingTest, VectorExpressionRefusesAValuePastTheLimit) {
  on_test_stack([] {
    ValueRef deep = ValueRef::make(Value::vector({}));
    for (std::uint32_t depth = 1; depth < kMaxNesting; ++depth) {
      deep = ValueRef::make(Value::vector({deep}));
    }
    ASSERT_EQ(deep->depth(), kMaxNesting);
    Machine machine;
    machine.bind(id("deep"), deep);
    std::vector<Expr> items;
    items.push_back(Expr::ident(id("deep")));
    EXPECT_FAULT(deduce_expr(machine, Expr::vector(std::move(items))), kTooDeep);
    EXPECT_EQ(deep.use_count(), 2u) << "the item's reference was released";
  });
}

// A function that evaluates a tree of its own on the machine that is calling
// it: the levels of both evaluations count together.
TEST(NestingTest, ReentrantEvaluationSharesTheLimit) {
  struct Case {
    const char* name;
    // A program that calls the function with `call`, and the levels of
    // evaluation it holds while the function runs.
    std::function<std::vector<Statement>(Expr call)> program;
    std::uint32_t held;
  };
  const Case cases[] = {
      {"under a chain of Nots",
       [](Expr call) { return one(Statement::let(id("r"), nots(4999, std::move(call)))); }, 5000},
      {"under nested Ifs",
       [](Expr call) { return ifs(4999, one(Statement::let(id("r"), std::move(call)))); }, 5000},
  };
  // The innermost operand is a literal or a variable: both are one level.
  const std::function<Expr()> leaves[] = {[] { return boolean(true); },
                                          [] { return Expr::ident(id("t")); }};
  for (const Case& c : cases) {
    for (const bool over : {false, true}) {
      for (const auto& leaf : leaves) {
        SCOPED_TRACE(std::string(c.name) + (over ? ", one level over" : ", at the limit"));
        on_test_stack([&] {
          Machine machine;
          machine.bind(id("t"), ValueRef::make(Value::boolean(true)));
          auto counts = std::make_shared<Counts>();
          std::optional<Expr> inner = nots(kMaxNesting - c.held - 1 + over, leaf());
          machine.bind(id("f"),
                       ValueRef::make(Value::function(CountingFunction::make(counts, [&](ValueRef) {
                         return deduce_expr(machine, std::move(*inner))->copy();
                       }))));
          std::vector<Statement> program = c.program(Expr::call(id("f"), integer(0)));
          if (over) {
            EXPECT_FAULT(deduce(machine, std::move(program)), kTooDeep);
            EXPECT_FALSE(machine.find(id("r")));
          } else {
            deduce(machine, std::move(program));
            EXPECT_TRUE(machine.find(id("r")));
          }
          EXPECT_EQ(counts->runs, 1);
          // Every level was given back: a tree at the limit runs on this thread.
          deduce_expr(machine, nots(kMaxNesting - 1, leaf()));
        });
      }
    }
  }
}

}  // namespace
}  // namespace vell
