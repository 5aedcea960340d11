#include "vell/nesting.hpp"

#include <string>

#include "vell/fault.hpp"

namespace vell {

void detail::too_deep(const std::source_location& where) {
  fault("Nesting exceeds the limit of " + std::to_string(kMaxNesting) + " levels", where);
}

std::uint32_t check_nesting(std::uint32_t depth, std::source_location where) {
  if (depth > kMaxNesting) detail::too_deep(where);
  return depth;
}

}  // namespace vell
