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
//
// A count alone cannot keep evaluation inside the stack, though: a level that
// calls a host function which runs another program costs many times a tree
// level, and a thread may have a much smaller stack than the main thread's.
// So a level is also refused, with the same fault, when the stack of the
// thread is nearly used up.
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

// Around a program run: it starts from the levels of the call out it runs
// inside of (none for a program the host runs on its own), and leaves them so
// however other coroutines' frames moved the count meanwhile. deduce of a
// list and deduce_expr make one; deduce of a single statement goes on in
// the caller's, so a host that runs a list statement by statement makes one
// around them.
class ProgramEntry {
 public:
  ProgramEntry() noexcept;
  ~ProgramEntry();
  ProgramEntry(const ProgramEntry&) = delete;
  ProgramEntry& operator=(const ProgramEntry&) = delete;

 private:
  std::uint32_t levels_;
};

}  // namespace vell
