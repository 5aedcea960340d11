// A counter's steps: a Let `x = x <op> <number literal>` changes the number x
// is bound to, under the binding's lock, instead of reading x and binding a
// new value; and Lets of that form on one name, one after the other in a
// list, are gathered into a run that changes the number under one lock for
// all of them, as if the thread had run them back to back with nobody in
// between, which is one of the orders threads may always run in.
//
// A run is what lets threads counting on one shared name go faster than one
// thread: each takes the binding's lock and its cache line once a run, not
// once a step, and gathers its next run while another thread applies its own.
#pragma once

#include <cstddef>
#include <variant>

#include "number.hpp"
#include "vell/syntax.hpp"
#include "vell/value.hpp"

namespace vell {

// One step in place: `number <op> right`. Only what cannot fault (an integer
// division can), so that nothing is raised, and no fault report made, under
// the lock; false leaves the number as it was. A number that keeps its kind
// has its payload written alone: assigning a whole Number stores its two
// words apart on the stack and reloads them as one, which stalls on the
// store-to-load path where the next statement then waits.
inline bool step_number(Number& number, BinaryOperator op, const Number& right) {
  if (auto* l = std::get_if<Number::Int>(&number.v)) {
    if (const auto* r = std::get_if<Number::Int>(&right.v)) {
      if (op == BinaryOperator::Div) return false;
      l->value = integer_arithmetic(op, l->value, r->value);
      return true;
    }
    number = Number::floating(float_arithmetic(op, static_cast<double>(l->value),
                                               std::get<Number::Float>(right.v).value));
    return true;
  }
  auto& l = std::get<Number::Float>(number.v);
  l.value = float_arithmetic(op, l.value, as_double(right));
  return true;
}

class StepRun {
 public:
  // The most steps a run holds: the lock is held while they are applied, so
  // a run is a few hundred nanoseconds of work at most, and a thread gathers
  // the next run meanwhile.
  static constexpr std::size_t kMostSteps = 64;

  // Adds a step; `right` must outlive the run (a literal of the tree).
  void push(BinaryOperator op, const Number& right) noexcept {
    steps_[count_++] = Step{op, &right};
  }
  std::size_t size() const noexcept { return count_; }

  // Applies the steps in order to `number` and returns how many it applied:
  // all of them, or those before the first that step_number refuses.
  std::size_t apply(Number& number) const;

  // apply as a Store::NumberSteps, `run` being the StepRun.
  static std::size_t apply_to(Number& number, const void* run) {
    return static_cast<const StepRun*>(run)->apply(number);
  }

 private:
  struct Step {
    BinaryOperator op;
    const Number* right;
  };
  Step steps_[kMostSteps];
  std::size_t count_ = 0;
};

}  // namespace vell
