// Building and copying trees: recorded heights, copy depth and order, and the
// function object's clone and destruction.
#include "vell/syntax.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/counting_function.hpp"
#include "support/fault_capture.hpp"
#include "support/trees.hpp"
#include "vell/eval.hpp"
#include "vell/machine.hpp"
#include "vell/value.hpp"

namespace vell {
namespace {

using testing::CountingFunction;
using testing::Counts;
using testing::id;

// A literal is a tree of depth 1, the unit from which the depths expected below are counted.
Expr leaf() {
  return Expr::literal(Value::integer(1));
}
// Each Not adds one level to the leaf, so the depth is count + 1: nots(0) is the bare leaf and
// nots(3) has depth 4.
Expr nots(int count) {
  Expr e = leaf();
  for (int i = 0; i < count; ++i) e = Expr::not_(std::move(e));
  return e;
}

// Pushes its arguments back one by one, left to right, so temporaries are moved in. A braced
// vector initializer would copy them, since an initializer list gives only const access to its
// elements. T has to be named by the caller because nothing in the arguments fixes it.
template <class T, class... Items>
std::vector<T> list(Items&&... items) {
  std::vector<T> out;
  (out.push_back(std::forward<Items>(items)), ...);
  return out;
}

// A composite node records one more than its deepest child, and a node without children records 1.
// With nots(3) on the left (4) and a leaf on the right (1), the binary operation has depth 5.
TEST(SyntaxTest, ExpressionDepth) {
  using enum BinaryOperator;
  struct Case {
    const char* name;
    // A function rather than a finished tree, so each tree is built inside the loop, under the
    // trace that names its case.
    std::function<Expr()> build;
    // Index of the node's alternative in the variant `v`. Reordering the variant's alternatives
    // changes these numbers even if the depths stay right.
    std::size_t tag;
    std::uint32_t depth;
  };
  const Case cases[] = {
      {"literal", leaf, 0, 1},
      {"ident", [] { return Expr::ident(id("x")); }, 1, 1},
      {"binary op takes the deeper left", [] { return Expr::binary_op(nots(3), Sub, leaf()); }, 2,
       5},
      {"equals takes the deeper right", [] { return Expr::equals(leaf(), nots(2)); }, 3, 4},
      // Kinds are not checked when building: a Not of a number is a valid tree.
      {"not of a number", [] { return nots(1); }, 4, 2},
      {"greater than", [] { return Expr::greater_than(leaf(), leaf()); }, 5, 2},
      {"less than", [] { return Expr::less_than(nots(1), leaf()); }, 6, 3},
      {"call", [] { return Expr::call(id("f"), nots(1)); }, 7, 3},
      {"empty vector", [] { return Expr::vector(std::vector<ExprRef>{}); }, 8, 1},
      {"vector takes its deepest item", [] { return Expr::vector(list<Expr>(leaf(), nots(4))); }, 8,
       6},
      {"a wide vector stays shallow",
       [] {
         std::vector<Expr> items;
         // All 20,000 items have depth 1, so the vector records 2: depth measures nesting, not the
         // number of nodes.
         for (int i = 0; i < 20000; ++i) items.push_back(leaf());
         return Expr::vector(std::move(items));
       },
       8, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Expr e = c.build();
    EXPECT_EQ(e.v.index(), c.tag);
    EXPECT_EQ(e.depth, c.depth);
    // The copy must record the same depth as its source, whichever way it arrives at the number.
    EXPECT_EQ(e.copy().depth, c.depth);
  }
}

// Unlike expression nodes, a let adds no level of its own: over nots(3) it has depth 4. An if adds
// one to the deepest of its condition and both lists, and empty lists add nothing, so a nots(6)
// condition (7) would give 8 if that rule covered conditions too; the table expects 7, the
// condition's own depth.
TEST(SyntaxTest, StatementDepth) {
  auto counts = std::make_shared<Counts>();
  struct Case {
    const char* name;
    std::function<Statement()> build;
    std::uint32_t depth;
  };
  const Case cases[] = {
      {"let is its expression", [] { return Statement::let(id("x"), nots(3)); }, 4},
      {"fn", [&] { return Statement::fn(id("f"), CountingFunction::make(counts)); }, 1},
      {"if of a deep condition and empty lists", [] { return Statement::if_(nots(6), {}, {}); }, 7},
      {"if one above its then-list",
       [] { return Statement::if_(leaf(), list<Statement>(Statement::let(id("x"), nots(2))), {}); },
       4},
      {"if one above its otherwise-list",
       [] {
         // Only the otherwise-list can give 4 here: nots(1) is 2, the let of y is 2, the inner if
         // is 3 and the outer one 4. The then-list's let has depth 1.
         return Statement::if_(leaf(), list<Statement>(Statement::let(id("x"), leaf())),
                               list<Statement>(Statement::if_(
                                   leaf(), list<Statement>(Statement::let(id("y"), nots(1))), {})));
       },
       4},
      {"if whose condition is deeper than its lists",
       [] { return Statement::if_(nots(5), list<Statement>(Statement::let(id("x"), leaf())), {}); },
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Statement s = c.build();
    EXPECT_EQ(s.depth, c.depth);
    EXPECT_EQ(s.copy().depth, c.depth);
  }
}

// What a literal's copy duplicates depends on its value: a vector gets a new value with shared
// elements, a string gets new bytes, and a function is cloned through clone_box.
TEST(SyntaxTest, CopyOfLiterals) {
  const ValueRef element = ValueRef::make(Value::string("element"));
  const Expr vector = Expr::literal(Value::vector({element}));
  const Expr copied_vector = vector.copy();
  const ValueRef& copied_items = std::get<Expr::Literal>(copied_vector.v).value;
  EXPECT_FALSE(copied_items.same(std::get<Expr::Literal>(vector.v).value))
      << "the copy holds a value of its own";
  const auto& items = std::get<Value::Vector>(copied_items->v);
  ASSERT_EQ(items.items.size(), 1u);
  EXPECT_TRUE(items.items[0].same(element)) << "a vector literal's elements are shared";
  // The three references are `element` itself, the source vector's item and the copied vector's
  // item.
  EXPECT_EQ(element.use_count(), 3u);

  const Expr text = Expr::literal(Value::string("text"));
  const Expr copied_text = text.copy();
  const auto& source_string = std::get<Value::String>(std::get<Expr::Literal>(text.v).value->v);
  const auto& copied_string =
      std::get<Value::String>(std::get<Expr::Literal>(copied_text.v).value->v);
  EXPECT_EQ(copied_string.value, "text");
  // Compares addresses because equal text alone could not tell a copied string from a shared one.
  EXPECT_NE(copied_string.value.data(), source_string.value.data()) << "the bytes were copied";

  auto counts = std::make_shared<Counts>();
  const Expr function = Expr::literal(Value::function(CountingFunction::make(counts)));
  const Expr copied_function = function.copy();
  EXPECT_EQ(counts->clones, 1);
  EXPECT_EQ(counts->alive, 2);
}

// Builders share their operand trees instead of copying them, and a copy
// shares nothing with its source.
TEST(SyntaxTest, BuildersShareOperandsAndCopiesShareNothing) {
  auto counts = std::make_shared<Counts>();
  const ExprRef function =
      std::make_shared<const Expr>(Expr::literal(Value::function(CountingFunction::make(counts))));
  // The same pointer goes into both operand slots, so the tree is really a graph with one node
  // reached twice.
  const ExprRef sum =
      std::make_shared<const Expr>(Expr::binary_op(function, BinaryOperator::Add, function));
  const Expr outer = Expr::vector({sum, function});
  EXPECT_EQ(counts->clones, 0) << "building copies no literal";
  const auto& node = std::get<Expr::BinaryOp>(sum->v);
  EXPECT_EQ(node.left, function);
  EXPECT_EQ(node.right, function);
  EXPECT_EQ(std::get<Expr::Vector>(outer.v).items[0], sum);
  EXPECT_EQ(function.use_count(), 4);  // ours, both operand slots and the vector's item

  const Expr copied = outer.copy();
  const auto& copied_items = std::get<Expr::Vector>(copied.v).items;
  ASSERT_EQ(copied_items.size(), 2u);
  EXPECT_NE(copied_items[0], sum);
  const auto& copied_sum = std::get<Expr::BinaryOp>(copied_items[0]->v);
  EXPECT_NE(copied_sum.left, function);
  EXPECT_NE(copied_sum.left, copied_sum.right) << "a node met twice is copied twice";
  // One clone for each path to the function: the left and right operands of the sum, and the
  // vector's second item. Copying does not preserve sharing, so a heavily shared tree grows when
  // copied.
  EXPECT_EQ(counts->clones, 3);
  EXPECT_EQ(function.use_count(), 4) << "the copy holds no reference to the source";

  const StatementRef let = std::make_shared<const Statement>(Statement::let(id("x"), sum));
  const Statement branch = Statement::if_(function, {let, let}, {let});
  const auto& shared_if = std::get<Statement::If>(branch.v);
  EXPECT_EQ(shared_if.condition, function);
  EXPECT_EQ(shared_if.then[0], let);
  EXPECT_EQ(shared_if.then[1], let);
  EXPECT_EQ(shared_if.otherwise[0], let);
  // The function literal is 1, the sum 2, the let over it also 2, and the if one above that.
  EXPECT_EQ(branch.depth, 3u);
  const Statement copied_branch = branch.copy();
  const auto& copied_if = std::get<Statement::If>(copied_branch.v);
  EXPECT_NE(copied_if.then[0], let);
  EXPECT_NE(copied_if.then[0], copied_if.then[1]);
  EXPECT_NE(std::get<Statement::Let>(copied_if.otherwise[0]->v).expr, sum);
}

// Records the order in which function objects are cloned.
class CloneLog : public VellFunction {
 public:
  CloneLog(std::string name, std::shared_ptr<std::vector<std::string>> log)
      : name_(std::move(name)), log_(std::move(log)) {}
  std::unique_ptr<VellFunction> clone_box() const override {
    // The clone shares the log and the name, so copying a copy would be recorded as well.
    log_->push_back(name_);
    return std::make_unique<CloneLog>(name_, log_);
  }
  void fmt(std::string& out) const override { out += name_; }
  Value run(ValueRef) const override { return Value::null(); }

 private:
  std::string name_;
  std::shared_ptr<std::vector<std::string>> log_;
};

// The letters run in the order a left-to-right walk meets them, so a swapped pair shows up in the
// log. C++ leaves the order of evaluating the builders' arguments open, but that cannot disturb
// the result: only clone_box writes to the log, not construction.
TEST(SyntaxTest, CopyRunsLeftBeforeRightThroughTheWholeTree) {
  auto log = std::make_shared<std::vector<std::string>>();
  const auto fn = [&](const char* name) {
    return Expr::literal(Value::function(std::make_unique<CloneLog>(name, log)));
  };
  const Expr tree = Expr::vector(list<Expr>(
      Expr::binary_op(fn("a"), BinaryOperator::Add, fn("b")), Expr::equals(fn("c"), fn("d")),
      Expr::greater_than(fn("e"), fn("f")), Expr::less_than(fn("g"), fn("h")), Expr::not_(fn("i")),
      Expr::call(id("x"), fn("j"))));
  const Expr copied = tree.copy();
  // The log was not cleared after building, so a clone made by a builder would show up here too.
  EXPECT_EQ(*log, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}));

  const std::vector<Statement> statements = list<Statement>(
      Statement::if_(fn("k"), list<Statement>(Statement::let(id("x"), fn("l"))),
                     list<Statement>(Statement::fn(id("y"), std::make_unique<CloneLog>("m", log)))),
      Statement::let(id("z"), fn("n")));
  // Drops the letters left by the first copy, so that only the statements' clones are compared.
  log->clear();
  const std::vector<Statement> copied_statements = copy(statements);
  // An if copies its condition, then its then-list, then its otherwise-list, and the next
  // statement follows only after that.
  EXPECT_EQ(*log, (std::vector<std::string>{"k", "l", "m", "n"}));
}

// Destroys either side first, since a function object shared between source and copy might go
// unnoticed in one order only.
TEST(SyntaxTest, FnCopyClonesOnceAndBothSidesDieIndependently) {
  for (const bool copy_dies_first : {true, false}) {
    SCOPED_TRACE(copy_dies_first ? "copy first" : "source first");
    auto counts = std::make_shared<Counts>();
    auto source =
        std::make_unique<Statement>(Statement::fn(id("f"), CountingFunction::make(counts)));
    auto copied = std::make_unique<Statement>(source->copy());
    EXPECT_EQ(counts->clones, 1);
    EXPECT_EQ(counts->alive, 2);
    (copy_dies_first ? copied : source).reset();
    EXPECT_EQ(counts->alive, 1);
    {  // The survivor's function still works; running it binds a clone of its own.
      Machine machine;
      std::vector<Statement> program;
      // Moves the statement out of its owner, which keeps an emptied object until the resets
      // below. The function object now belongs to the program.
      program.push_back(std::move(copy_dies_first ? *source : *copied));
      program.push_back(Statement::let(id("r"), Expr::call(id("f"), leaf())));
      deduce(machine, std::move(program));
      EXPECT_EQ(counts->runs, 1);
      // One clone came from the copy above and the second from running the fn statement, which
      // binds its own. The call to f adds none.
      EXPECT_EQ(counts->clones, 2);
      EXPECT_EQ(counts->alive, 1) << "only the bound clone is left";
    }
    // One of these pointers is already null, and resetting it does nothing. The bound clone went
    // with the machine at the end of the block, so the count of live objects can reach 0.
    source.reset();
    copied.reset();
    EXPECT_EQ(counts->alive, 0);
    EXPECT_EQ(counts->clones, 2);
  }
}

TEST(SyntaxTest, IfCopyIsDeep) {
  auto counts = std::make_shared<Counts>();
  // Both conditions are true, so a run binds a, b and g, while c and d sit in otherwise-lists that
  // must not run.
  const auto program = [&] {
    std::vector<Statement> inner =
        list<Statement>(Statement::let(id("b"), Expr::literal(Value::string("inner"))),
                        Statement::fn(id("g"), CountingFunction::make(counts)));
    return Statement::if_(
        Expr::literal(Value::boolean(true)),
        list<Statement>(Statement::let(id("a"), leaf()),
                        Statement::if_(Expr::literal(Value::boolean(true)), std::move(inner),
                                       list<Statement>(Statement::let(id("c"), leaf())))),
        list<Statement>(Statement::let(id("d"), leaf())));
  };
  auto source = std::make_unique<Statement>(program());
  std::vector<Statement> copied;
  copied.push_back(source->copy());
  // The single function object lies two ifs deep, so this one clone shows that the copy reached
  // the nested lists.
  EXPECT_EQ(counts->clones, 1);

  // The source runs and is destroyed; the copy runs afterwards just the same.
  Machine first;
  // The source's ownership passes to a temporary vector, leaving the test no reference to the tree
  // after this statement.
  deduce(first, std::vector<StatementRef>{StatementRef(std::move(source))});

  // A machine of its own, so that bindings left by the first run cannot stand in for ones the copy
  // failed to make.
  Machine second;
  deduce(second, std::move(copied));
  for (Machine* m : {&first, &second}) {
    EXPECT_TRUE(m->find(id("a")));
    // The get faults on an unbound name, whereas find gives a false result, which is why the
    // absent names below are checked with find.
    EXPECT_EQ(std::get<Value::String>(m->get(id("b"))->v).value, "inner");
    EXPECT_TRUE(m->find(id("g")));
    EXPECT_FALSE(m->find(id("c")));
    EXPECT_FALSE(m->find(id("d")));
  }
}

}  // namespace
}  // namespace vell
