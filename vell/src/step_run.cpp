/*
 * Applies gathered steps to one number; a refused step's index counts those done.
 */
#include "step_run.hpp"

namespace vell {

std::size_t StepRun::apply(Number& number) const {
  for (std::size_t i = 0; i < count_; ++i) {
    if (!step_number(number, steps_[i].op, *steps_[i].right)) return i;
  }
  return count_;
}

}  // namespace vell
