// The function object behind the fuzzer's Function values and Fn statements.
//
// While it runs it works on the machine that called it, following a script
// decoded from the input: it rebinds names (also its own, to a fresh clone of
// itself), reads names, runs expressions and statements on the same machine
// (which may call it again) and may fault. A budget shared by every clone of
// every function of one input bounds the work, so recursion always ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vell/function.hpp"
#include "vell/identifier.hpp"
#include "vell/machine.hpp"
#include "vell/syntax.hpp"
#include "vell/value.hpp"

namespace vell::fuzz {

// What one input's functions share: the machine they work on and the budget.
struct CallBudget {
  Machine* machine = nullptr;
  std::uint64_t calls = 0;
  std::uint64_t work = 0;  // tree nodes run by functions so far
  static constexpr std::uint64_t kMaxCalls = 256;
  static constexpr std::uint64_t kMaxWork = 24000;
};

struct Action {
  enum class Kind : std::uint8_t {
    BindArgument,  // id := the argument
    BindSelf,      // id := a Function value holding a clone of this function
    Read,          // the value bound to id (faults when unbound)
    Evaluate,      // expr on the machine
    Run,           // statements on the machine
    Fault,         // gives up with a fault of its own
  };
  Kind kind = Kind::Read;
  Identifier id;
  ExprRef expr;
  std::vector<StatementRef> statements;
  std::uint64_t size = 0;  // nodes of expr or statements, counted with sharing
};

struct Script {
  enum class Result : std::uint8_t { Argument, Null, Self, LastValue };
  std::string name;
  std::vector<Action> actions;
  Result result = Result::Argument;
};

class FakeFunction : public VellFunction {
 public:
  FakeFunction(std::shared_ptr<CallBudget> budget, std::shared_ptr<const Script> script)
      : budget_(std::move(budget)), script_(std::move(script)) {}

  std::unique_ptr<VellFunction> clone_box() const override;
  void fmt(std::string& out) const override;
  Value run(ValueRef argument) const override;

  static inline const char* const kFaultPrefix = "fake function gave up: ";

 private:
  std::shared_ptr<CallBudget> budget_;
  std::shared_ptr<const Script> script_;
};

}  // namespace vell::fuzz
