// libFuzzer target: decodes the input into a program, runs it on a Machine,
// and checks copies, comparisons, text forms and bindings on the way.
//
// A fault of the core is an ordinary outcome of a program and is caught
// wherever it can arise. Anything else is a finding: a sanitizer report, a
// crash, an exception other than a fault, a broken invariant (finding.hpp),
// a leak at the end of an input, or a run past libFuzzer's time limit.
#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "byte_reader.hpp"
#include "fake_function.hpp"
#include "finding.hpp"
#include "nesting_guard.hpp"
#include "program_checks.hpp"
#include "program_decoder.hpp"
#include "vell/machine.hpp"
#include "vell/nesting.hpp"
#include "vell/text.hpp"

namespace vell::fuzz {
namespace {

constexpr std::size_t kMaxInput = 4096;
constexpr std::size_t kMaxResults = 6;

void check_levels(const char* after) {
  if (detail::t_thread.levels != 0) {
    finding(std::to_string(detail::t_thread.levels) + " evaluation levels still counted after " +
            after);
  }
}

// Trees past this size are run once, and copied without being printed and
// walked node by node: near the nesting limit all that would cost as much as
// hundreds of small inputs (a fault raised 10,000 levels down alone takes a
// long unwinding under the sanitizers).
constexpr std::uint64_t kMaxWalked = 4096;

void evaluate_step(Machine& machine, const BuiltExpr& expr, std::vector<ValueRef>& results) {
  if (expr.size <= kMaxWalked) {
    check_copy(*expr.ref);
  } else if (expr.ref->copy().depth != expr.ref->depth) {
    finding("a copy records another height");
  }
  const Outcome first = evaluate(machine, *expr.ref);
  check_levels("an evaluation");
  if (expr.pure && expr.size <= kMaxWalked) {
    // Nothing in the tree can change the machine, so a copy and a second run
    // of the very same tree give what the first run gave.
    const Outcome of_copy = evaluate_owned(machine, expr.ref->copy());
    const std::string text = first.text();
    if (of_copy.text() != text) {
      finding("an expression evaluated to " + text + ", its copy to " + of_copy.text());
    }
    const Outcome again = evaluate(machine, *expr.ref);
    if (again.text() != text) {
      finding("an expression evaluated to " + text + ", then to " + again.text());
    }
  }
  if (first.value && results.size() < kMaxResults) results.push_back(first.value);
}

void run_step(Machine& machine, const BuiltStatement& statement) {
  if (statement.size <= kMaxWalked) {
    check_copy(*statement.ref);
  } else if (statement.ref->copy().depth != statement.ref->depth) {
    finding("a copy records another height");
  }
  if (statement.pure && statement.size <= kMaxWalked &&
      std::holds_alternative<Statement::Let>(statement.ref->v)) {
    check_let(machine, *statement.ref);
  } else {
    run(machine, *statement.ref);
  }
  check_levels("a statement");
}

void run_input(const std::uint8_t* data, std::size_t size) {
  auto budget = std::make_shared<CallBudget>();
  // The machine outlives everything that holds a function working on it.
  Machine machine;
  budget->machine = &machine;
  {
    ByteReader in(data, size);
    Program program = ProgramDecoder(in, budget).decode();
    std::vector<ValueRef> results;
    for (const Step& step : program.steps) {
      if (step.kind == Step::Kind::Evaluate) {
        evaluate_step(machine, step.expr, results);
      } else {
        run_step(machine, step.statement);
      }
    }
    for (const ValueRef& value : program.values) results.push_back(value);
    for (const ValueRef& value : results) check_value(*value);
    // Each value with its copy and with its neighbour: every pair costs a
    // dozen evaluations, most of them faulting.
    for (std::size_t i = 0; i < results.size(); ++i) {
      check_pair(machine, *results[i], results[i]->copy());
      check_pair(machine, *results[i], *results[(i + 1) % results.size()]);
    }
    std::vector<Statement> statements;
    std::vector<Expr> exprs;
    for (const Step& step : program.steps) {
      if (step.kind == Step::Kind::Evaluate && step.expr.size <= kMaxWalked) {
        exprs.push_back(step.expr.ref->copy());
      } else if (step.kind == Step::Kind::Run && step.statement.size <= kMaxWalked) {
        statements.push_back(step.statement.ref->copy());
      }
    }
    check_lists(machine, std::move(statements), std::move(exprs));
    check_levels("the checks");
    const std::string text = text_of(machine);
    if (text.rfind("Machine { vars: {", 0) != 0 || text.size() < 20 ||
        text.compare(text.size() - 3, 3, "} }") != 0) {
      finding("the machine prints as " + text.substr(0, 200));
    }
  }
}

// Runs inputs on a thread of its own, made once, whose stack fits the deepest
// allowed trees and values in this sanitized build (its frames are several
// times larger than a release build's). One thread for all inputs, so that
// no input pays for making a thread with a stack this large.
class Worker {
 public:
  Worker() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, std::size_t{256} << 20);
    pthread_t thread;
    if (pthread_create(&thread, &attr, &Worker::loop, this) != 0) finding("no worker thread");
    pthread_attr_destroy(&attr);
    pthread_detach(thread);
  }

  void run(const std::uint8_t* data, std::size_t size) {
    std::unique_lock lock(mutex_);
    data_ = data;
    size_ = size;
    pending_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !pending_; });
  }

 private:
  static void* loop(void* raw) {
    auto& self = *static_cast<Worker*>(raw);
    std::unique_lock lock(self.mutex_);
    for (;;) {
      self.changed_.wait(lock, [&] { return self.pending_; });
      try {
        run_input(self.data_, self.size_);
      } catch (const std::exception& e) {
        finding(std::string("an exception other than a fault escaped: ") + e.what());
      }
      self.pending_ = false;
      self.changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool pending_ = false;
};

}  // namespace
}  // namespace vell::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > vell::fuzz::kMaxInput) return -1;  // not added to the corpus
  // Never destroyed: its thread waits on it until the process ends.
  static vell::fuzz::Worker& worker = *new vell::fuzz::Worker;
  worker.run(data, size);
  return 0;
}

// Fake stacks for every frame make the deep recursions of trees at the limit
// thousands of times slower; the other checks of the address sanitizer stay on.
extern "C" const char* __asan_default_options() {
  return "detect_stack_use_after_return=0";
}
