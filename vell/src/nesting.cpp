#include "vell/nesting.hpp"

#include <string>

#include "vell/fault.hpp"

namespace vell {
namespace {

thread_local std::uint32_t t_levels = 0;

[[noreturn]] void too_deep(const std::source_location& where) {
  fault("Nesting exceeds the limit of " + std::to_string(kMaxNesting) + " levels", where);
}

}  // namespace

std::uint32_t check_nesting(std::uint32_t depth, std::source_location where) {
  if (depth > kMaxNesting) too_deep(where);
  return depth;
}

NestingGuard::NestingGuard(std::source_location where) {
  if (t_levels >= kMaxNesting) too_deep(where);
  ++t_levels;
}

NestingGuard::~NestingGuard() { --t_levels; }

}  // namespace vell
