// Turns the fuzzer's input bytes into a program: statements and expressions of
// every kind, values of every kind, deep chains near and past the nesting
// limit, and Fn statements and Function values backed by FakeFunction.
//
// Every tree is built through the factories. A factory may refuse a tree that
// would nest too deep; the decoder checks that it refuses exactly then, with
// the nesting message, and that every node it builds records the height its
// children imply. The sizes of trees (nodes counted as often as they are
// reached, since subtrees are shared) and the nodes allocated per input are
// bounded, so every input runs in little time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "byte_reader.hpp"
#include "fake_function.hpp"
#include "vell/syntax.hpp"
#include "vell/value.hpp"

namespace vell::fuzz {

struct BuiltExpr {
  ExprRef ref;
  std::uint64_t size = 1;
  bool pure = true;  // no Call anywhere: evaluating it twice gives the same outcome
};

struct BuiltStatement {
  StatementRef ref;
  std::uint64_t size = 1;
  bool pure = true;
};

struct Step {
  enum class Kind : std::uint8_t { Run, Evaluate };
  Kind kind = Kind::Run;
  BuiltStatement statement;  // for Run
  BuiltExpr expr;            // for Evaluate
};

struct Program {
  std::vector<Step> steps;
  std::vector<ValueRef> values;  // values decoded on their own, for the value checks
  std::uint32_t refused = 0;     // trees and values the factories refused as too deep
};

class ProgramDecoder {
 public:
  static constexpr std::uint64_t kMaxNodes = 60000;     // allocations per input
  static constexpr std::uint64_t kMaxTreeSize = 40000;  // nodes reached from one root
  static constexpr int kMaxLevel = 24;                  // recursion of the decoder itself
  static constexpr int kMaxDeep = 2;                    // long chains per input
  static constexpr std::size_t kMaxSteps = 32;
  static constexpr std::uint64_t kMaxRunSize = 16000;  // nodes the steps reach, all together

  ProgramDecoder(ByteReader& in, std::shared_ptr<CallBudget> budget)
      : in_(in), budget_(std::move(budget)) {}

  Program decode();

 private:
  Identifier identifier();
  Value value(int level);
  Value leaf_value();
  Value number();
  std::string text();
  Value deep_vector();

  BuiltExpr expr(int level);
  BuiltExpr leaf();
  BuiltExpr deep_chain();
  BuiltStatement statement(int level);
  std::vector<BuiltStatement> statements(int level);
  BuiltStatement deep_if();
  std::shared_ptr<const Script> script(int level);

  std::uint32_t deep_target();
  bool spend(std::uint64_t nodes);
  bool allow_chain(std::uint64_t nodes);

  ByteReader& in_;
  std::shared_ptr<CallBudget> budget_;
  std::vector<BuiltExpr> shared_;  // earlier subtrees, for sharing
  std::size_t next_shared_ = 0;
  std::uint64_t nodes_ = 0;
  int deep_ = 0;
  std::uint32_t refused_ = 0;
  std::vector<ValueRef> values_;
};

}  // namespace vell::fuzz
