// Statement execution: bindings, branches, and how far a fault lets a run go.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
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

using testing::CountingFunction;
using testing::Counts;
using testing::faulting;
using testing::id;
using testing::integer;
using testing::kNotFault;

// Builds a `let` with a string-named target. The expression is taken by value and moved into the
// statement, so a tree built in the call is not copied here.
Statement let(const char* name, Expr expr) {
  return Statement::let(id(name), std::move(expr));
}

// Builds a list from temporaries in argument order, which is also the order they run in.
// Forwarding lets temporaries move into the vector; a braced initializer would have to copy them,
// since its elements are const.
template <class... Statements>
std::vector<Statement> list(Statements&&... statements) {
  std::vector<Statement> out;
  (out.push_back(std::forward<Statements>(statements)), ...);
  return out;
}

// GoogleTest constructs a new fixture for each test, so bindings do not leak between tests. Loops
// inside one test do share `machine`.
class DeduceTest : public ::testing::Test {
 protected:
  // Hands the statements over, so after a run the test holds none of them. The checks on
  // `counts->alive` and `use_count()` rely on that.
  void run(std::vector<Statement> statements) { deduce(machine, std::move(statements)); }
  bool bound(const char* name) const { return static_cast<bool>(machine.find(id(name))); }
  // Throws `std::bad_variant_access` if the bound value is a Float or not a Number, so a wrong
  // kind fails the test instead of being converted.
  std::int64_t int_of(const char* name) const {
    return std::get<Number::Int>(std::get<Number>(machine.get(id(name))->v).v).value;
  }

  Machine machine;
};

// The second `let` must evaluate its expression while x is still 1, and rebind afterwards: 1 + 1 =
// 2.
TEST_F(DeduceTest, LetReadsThePreviousBindingOfItsOwnName) {
  run(list(let("x", integer(1)),
           let("x", Expr::binary_op(Expr::ident(id("x")), BinaryOperator::Add, integer(1)))));
  EXPECT_EQ(int_of("x"), 2);
}

// The same order seen from the other side: the expression is looked up before the name exists, and
// the fault must not leave a half-made binding behind.
TEST_F(DeduceTest, LetOfItsOwnUnboundNameFaultsAndBindsNothing) {
  EXPECT_FAULT(run(list(let("x", Expr::ident(id("x"))))), "Value cannot be found: S(\"x\")");
  EXPECT_FALSE(bound("x"));
}

TEST_F(DeduceTest, FaultingLetKeepsTheOldBinding) {
  const ValueRef old = ValueRef::make(Value::integer(5));
  machine.bind(id("x"), old);
  EXPECT_FAULT(run(list(let("x", faulting()))), kNotFault);
  // Checks for the same value object, which an equal 5 stored anew would not satisfy.
  EXPECT_TRUE(machine.get(id("x")).same(old));
}

TEST_F(DeduceTest, RebindingReleasesTheReplacedValue) {
  const ValueRef old = ValueRef::make(Value::string("old"));
  machine.bind(id("x"), old);
  run(list(let("x", integer(2))));
  // Before the run there were two references, this local and the machine's. One left means that
  // rebinding dropped the machine's.
  EXPECT_EQ(old.use_count(), 1u);
  EXPECT_EQ(int_of("x"), 2);
}

// The call binds x to 99 while the `let` is still evaluating its expression. The `let` stores its
// own result afterwards, so 5 replaces 99.
TEST_F(DeduceTest, BindingMadeByAFunctionDuringLetIsReplacedByTheLet) {
  auto counts = std::make_shared<Counts>();
  machine.bind(id("f"),
               ValueRef::make(Value::function(CountingFunction::make(counts, [&](ValueRef) {
                 machine.bind(id("x"), ValueRef::make(Value::integer(99)));
                 return Value::integer(5);
               }))));
  run(list(let("x", Expr::call(id("f"), integer(0)))));
  EXPECT_EQ(int_of("x"), 5);
}

TEST_F(DeduceTest, IfConditionMustBeABoolean) {
  struct Case {
    const char* name;
    // A maker, not a value, because an element of a const array cannot be moved into a tree.
    std::function<Value()> condition;
  };
  const Case cases[] = {
      {"integer 1", [] { return Value::integer(1); }},
      {"empty string", [] { return Value::string(""); }},
      {"null", [] { return Value::null(); }},
      {"empty vector", [] { return Value::vector({}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FAULT(
        run(list(Statement::if_(Expr::literal(c.condition()), list(let("then", integer(1))),
                                list(let("otherwise", integer(1)))))),
        "Expected deduced condition to be a bool, got other type");
    // Neither list may run after a refused condition: there is no truthiness, and a non-boolean
    // does not count as false.
    EXPECT_FALSE(bound("then"));
    EXPECT_FALSE(bound("otherwise"));
  }
}

TEST_F(DeduceTest, IfRunsOnlyTheChosenListAndItsBindingsStay) {
  struct Case {
    bool condition;
    const char* ran;
    const char* skipped;
  };
  for (const Case& c : {Case{true, "then", "otherwise"}, Case{false, "otherwise", "then"}}) {
    SCOPED_TRACE(c.ran);
    // A shared machine would break the second case: the first binds "then", which the second
    // expects to be unbound.
    Machine fresh;
    // The list not chosen would fault if it ran.
    std::vector<Statement> chosen = list(let(c.ran, integer(1)));
    std::vector<Statement> other = list(let("bad", faulting()), let(c.skipped, integer(1)));
    // Both conditional arguments test the same flag, so each list is moved once, into the slot
    // that the condition selects.
    deduce(fresh, list(Statement::if_(Expr::literal(Value::boolean(c.condition)),
                                      c.condition ? std::move(chosen) : std::move(other),
                                      c.condition ? std::move(other) : std::move(chosen)),
                       let("after", Expr::ident(id(c.ran)))));
    // "after" reads the branch's binding from outside the `if`, so it can be bound only if
    // branches have no scope of their own.
    EXPECT_TRUE(fresh.find(id("after")));
    EXPECT_FALSE(fresh.find(id(c.skipped)));
    EXPECT_FALSE(fresh.find(id("bad")));
  }
}

// The other list would fault, so reaching "after" shows that an empty chosen list is not replaced
// by the alternative.
TEST_F(DeduceTest, IfWithATrueConditionAndAnEmptyThenListDoesNothing) {
  run(list(Statement::if_(Expr::literal(Value::boolean(true)), {}, list(let("x", faulting()))),
           let("after", integer(1))));
  EXPECT_TRUE(bound("after"));
  EXPECT_FALSE(bound("x"));
}

// The fault in c ends the inner list before d, then the outer list before f and e. Bindings
// already made, a and b, are not rolled back.
TEST_F(DeduceTest, FaultStopsTheRunAtEveryLevel) {
  auto counts = std::make_shared<Counts>();
  EXPECT_FAULT(
      run(list(let("a", integer(1)),
               Statement::if_(
                   Expr::literal(Value::boolean(true)),
                   list(let("b", integer(2)), let("c", faulting()), let("d", integer(4))), {}),
               Statement::fn(id("f"), CountingFunction::make(counts)), let("e", integer(5)))),
      kNotFault);
  EXPECT_EQ(int_of("a"), 1);
  EXPECT_EQ(int_of("b"), 2);
  for (const char* name : {"c", "d", "f", "e"}) EXPECT_FALSE(bound(name)) << name;
  // The function object existed as soon as the list was built, although its `fn` never ran. Zero
  // shows that it was destroyed with the list.
  EXPECT_EQ(counts->alive, 0) << "statements left unrun are dropped, not leaked";
}

TEST_F(DeduceTest, ThreeLetsWithTheSecondFaulting) {
  EXPECT_FAULT(run(list(let("a", integer(1)), let("b", faulting()), let("c", integer(3)))),
               kNotFault);
  EXPECT_EQ(int_of("a"), 1);
  EXPECT_FALSE(bound("b"));
  EXPECT_FALSE(bound("c"));
}

TEST_F(DeduceTest, FnBindsAFreshCloneWithoutCallingAndACallRunsIt) {
  auto counts = std::make_shared<Counts>();
  // Held through shared references so that the statement outlives a run and can be run again.
  const std::vector<StatementRef> program{
      std::make_shared<const Statement>(Statement::fn(id("f"), CountingFunction::make(counts)))};
  deduce(machine, program);
  EXPECT_EQ(counts->runs, 0);
  EXPECT_EQ(counts->clones, 1);
  EXPECT_EQ(counts->alive, 2) << "the statement keeps its own function object";
  const ValueRef first = machine.get(id("f"));
  // Running the statement again binds another clone; the first stays intact.
  deduce(machine, program);
  EXPECT_EQ(counts->clones, 2);
  EXPECT_FALSE(machine.get(id("f")).same(first));
  // Three objects: the statement's own, the first clone kept by `first`, and the second clone now
  // bound to f.
  EXPECT_EQ(counts->alive, 3);
  run(list(let("y", Expr::call(id("f"), integer(5)))));
  EXPECT_EQ(counts->runs, 1);
  EXPECT_EQ(int_of("y"), 5);
}

// One shared program run twice, on one machine and on another: running reads
// the trees and leaves them as they were.
TEST_F(DeduceTest, OneProgramRunsAgainAndOnOtherMachines) {
  const ExprRef step = std::make_shared<const Expr>(
      Expr::binary_op(Expr::ident(id("x")), BinaryOperator::Add, integer(1)));
  const StatementRef increment = std::make_shared<const Statement>(Statement::let(id("x"), step));
  // From 0, x goes to 1 by the first increment, to 3 by the two in the branch, and to 4 by the
  // last. The same `increment` statement is used in four places.
  const std::vector<StatementRef> program{
      std::make_shared<const Statement>(Statement::let(id("x"), integer(0))), increment,
      std::make_shared<const Statement>(
          Statement::if_(std::make_shared<const Expr>(Expr::literal(Value::boolean(true))),
                         {increment, increment}, {})),
      increment};
  deduce(machine, program);
  EXPECT_EQ(int_of("x"), 4);
  // Skips the reset to 0, so the four increments carry on from 4 and end at 8.
  deduce(machine, std::span(program).subspan(1));
  EXPECT_EQ(int_of("x"), 8);
  Machine other;
  deduce(other, program);
  EXPECT_EQ(std::get<Number::Int>(std::get<Number>(other.get(id("x"))->v).v).value, 4);
  // The two references are the local `step` and the one inside `increment`, which is a single
  // statement however often the program lists it.
  EXPECT_EQ(step.use_count(), 2) << "running took no lasting reference to the tree";
}

TEST_F(DeduceTest, FnThenLetOfTheSameName) {
  auto counts = std::make_shared<Counts>();
  run(list(Statement::fn(id("f"), CountingFunction::make(counts)), let("f", integer(3))));
  EXPECT_EQ(int_of("f"), 3);
  // Zero covers two objects: the bound clone, released by the `let`, and the statement's own,
  // destroyed with the list.
  EXPECT_EQ(counts->alive, 0) << "the replaced function was released";
}

}  // namespace
}  // namespace vell
