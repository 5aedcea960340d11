// Evaluation cost per node, on trees of BinaryOp over literals and idents, and
// per statement, on programs of Let statements.
//
// Two shapes: deep (a left-leaning chain, one level of recursion per
// operator) and wide (balanced, depth log2 of the leaves). Evaluation only
// reads its tree, so one tree is evaluated again and again. The cost of
// copying (and freeing) a tree is measured on its own: the builders copy every
// operand they are given.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "vell/eval.hpp"
#include "vell/identifier.hpp"
#include "vell/machine.hpp"
#include "vell/syntax.hpp"
#include "vell/value.hpp"

namespace {

using vell::BinaryOperator;
using vell::Expr;

enum class Shape { kDeep, kWide };
enum class Leaves { kLiterals, kIdents, kMixed };

constexpr std::size_t kNames = 8;

vell::Identifier name(std::size_t index) {
  std::string text = "x";
  text += std::to_string(index);
  return vell::Identifier::s(std::move(text));
}

// Int arithmetic only: Add, Sub and Mul wrap and never fault, so every
// evaluation runs to the end.
BinaryOperator op(std::size_t index) {
  constexpr BinaryOperator kOps[] = {BinaryOperator::Add, BinaryOperator::Sub, BinaryOperator::Mul};
  return kOps[index % 3];
}

Expr leaf(Leaves kind, std::size_t index) {
  const bool ident = kind == Leaves::kIdents || (kind == Leaves::kMixed && index % 2 == 1);
  if (ident) return Expr::ident(name(index % kNames));
  return Expr::literal(vell::Value::integer(static_cast<std::int64_t>(index)));
}

Expr deep(Leaves kind, std::size_t leaves) {
  Expr tree = leaf(kind, 0);
  for (std::size_t i = 1; i < leaves; ++i)
    tree = Expr::binary_op(std::move(tree), op(i), leaf(kind, i));
  return tree;
}

Expr wide(Leaves kind, std::size_t lo, std::size_t hi) {
  if (hi - lo == 1) return leaf(kind, lo);
  const std::size_t mid = lo + (hi - lo) / 2;
  return Expr::binary_op(wide(kind, lo, mid), op(lo), wide(kind, mid, hi));
}

Expr tree(Shape shape, Leaves kind, std::size_t leaves) {
  return shape == Shape::kDeep ? deep(kind, leaves) : wide(kind, 0, leaves);
}

void bind_names(vell::Machine& machine) {
  for (std::size_t i = 0; i < kNames; ++i) {
    machine.bind(name(i), vell::ValueRef::make(vell::Value::integer(3 + i)));
  }
}

void per_node_counters(benchmark::State& state, std::size_t nodes) {
  state.SetItemsProcessed(state.iterations() * nodes);
  state.counters["nodes"] = static_cast<double>(nodes);
  // Seconds per node, shown with an SI prefix (for example 150n for 150 ns).
  state.counters["per_node"] =
      benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void evaluate(benchmark::State& state, Shape shape, Leaves kind) {
  const auto leaves = static_cast<std::size_t>(state.range(0));
  vell::Machine machine;
  bind_names(machine);
  const Expr original = tree(shape, kind, leaves);
  for (auto _ : state) {
    vell::ValueRef result = vell::deduce_expr(machine, original);
    benchmark::DoNotOptimize(result);
  }
  per_node_counters(state, 2 * leaves - 1);
}

void copy_and_free(benchmark::State& state, Shape shape, Leaves kind) {
  const auto leaves = static_cast<std::size_t>(state.range(0));
  const Expr original = tree(shape, kind, leaves);
  for (auto _ : state) {
    Expr copy = original.copy();
    benchmark::DoNotOptimize(copy);
  }
  per_node_counters(state, 2 * leaves - 1);
}

// Whole programs of Let statements, as the module runs them: the counter loop
// (10,000 statements x = x + 1 sharing one name) and rebinding 1,000 names
// drawn at random from a store of `range(0)` bindings, where at the larger
// sizes every statement's entry is far from the previous one's.
void per_statement_counters(benchmark::State& state, std::size_t statements) {
  state.SetItemsProcessed(state.iterations() * statements);
  state.counters["per_statement"] = benchmark::Counter(
      static_cast<double>(statements),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void counter_loop(benchmark::State& state) {
  constexpr std::size_t kStatements = 10'000;
  vell::Machine machine;
  const vell::Identifier x = vell::Identifier::s("x");
  machine.bind(x, vell::ValueRef::make(vell::Value::integer(0)));
  const auto body = std::make_shared<const Expr>(
      Expr::binary_op(Expr::ident(x), BinaryOperator::Add, Expr::literal(vell::Value::integer(1))));
  std::vector<vell::StatementRef> program;
  for (std::size_t i = 0; i < kStatements; ++i) {
    program.push_back(std::make_shared<const vell::Statement>(vell::Statement::let(x, body)));
  }
  for (auto _ : state) vell::deduce(machine, program);
  per_statement_counters(state, kStatements);
}

void rebind_random(benchmark::State& state) {
  constexpr std::size_t kStatements = 1'000;
  const auto bindings = static_cast<std::uint64_t>(state.range(0));
  vell::Machine machine;
  const auto key = [](std::uint64_t i) {
    std::string text = "k";
    text += std::to_string(i);
    return vell::Identifier::s(std::move(text));
  };
  for (std::uint64_t i = 0; i < bindings; ++i) {
    machine.bind(key(i), vell::ValueRef::make(vell::Value::integer(static_cast<std::int64_t>(i))));
  }
  std::mt19937_64 random(bindings);
  std::vector<vell::StatementRef> program;
  for (std::size_t i = 0; i < kStatements; ++i) {
    program.push_back(std::make_shared<const vell::Statement>(
        vell::Statement::let(key(random() % bindings),
                             Expr::literal(vell::Value::integer(static_cast<std::int64_t>(i))))));
  }
  for (auto _ : state) vell::deduce(machine, program);
  per_statement_counters(state, kStatements);
}

// Deep chains stay well inside the nesting limit at the largest size.
constexpr std::int64_t kLeafCounts[] = {8, 64, 512, 4096};

bool register_all() {
  const struct {
    const char* name;
    Shape shape;
  } shapes[] = {{"deep", Shape::kDeep}, {"wide", Shape::kWide}};
  const struct {
    const char* name;
    Leaves kind;
  } leaf_kinds[] = {
      {"literals", Leaves::kLiterals}, {"idents", Leaves::kIdents}, {"mixed", Leaves::kMixed}};
  for (const auto& s : shapes) {
    for (const auto& l : leaf_kinds) {
      std::string suffix = s.name;
      suffix += '/';
      suffix += l.name;
      auto* eval = benchmark::RegisterBenchmark(
          (std::string("eval/") += suffix).c_str(),
          [shape = s.shape, kind = l.kind](benchmark::State& st) { evaluate(st, shape, kind); });
      auto* copy =
          benchmark::RegisterBenchmark((std::string("copy/") += suffix).c_str(),
                                       [shape = s.shape, kind = l.kind](benchmark::State& st) {
                                         copy_and_free(st, shape, kind);
                                       });
      for (const std::int64_t leaves : kLeafCounts) {
        eval->Arg(leaves);
        copy->Arg(leaves);
      }
    }
  }
  benchmark::RegisterBenchmark("run/counter", counter_loop);
  benchmark::RegisterBenchmark("run/rebind", rebind_random)
      ->Arg(1'000)
      ->Arg(100'000)
      ->Arg(1'000'000);
  return true;
}

[[maybe_unused]] const bool registered = register_all();

}  // namespace
