// How deep trees and values may nest.
//
// Copying, evaluation, equality and text forms walk nested structures by
// recursion, so nesting depth is stack depth (freeing values runs from a loop). Every structure
// records its own height when it is built and refuses to be built past
// `kMaxNesting`; evaluation additionally counts the levels in progress on the
// current thread, because a Python function called from the language can run
// another program on the same thread, and those levels add up.
//
// 10,000 levels cost well under 8 MiB of stack (the default thread stack on
// Linux) for every walk, including one evaluation and one comparison of the
// deepest allowed value in progress at once.
#pragma once

#include <cstdint>
#include <source_location>

namespace vell {

inline constexpr std::uint32_t kMaxNesting = 10000;

// Faults with the nesting message when `depth` exceeds kMaxNesting; returns it
// otherwise. The report names the caller's position: where the deep structure
// was being built.
std::uint32_t check_nesting(std::uint32_t depth,
                            std::source_location where = std::source_location::current());

// Counts one level of evaluation in progress on this thread for its lifetime;
// faults on construction when the thread already runs kMaxNesting levels.
class NestingGuard {
 public:
  explicit NestingGuard(std::source_location where = std::source_location::current());
  ~NestingGuard();
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
};

}  // namespace vell
