/*
 * Divides two numbers, as integers truncating toward zero when both are, otherwise as doubles.
 */
#include <cstdint>
#include <limits>
#include <variant>

#include "number.hpp"
#include "vell/fault.hpp"
#include "vell/value.hpp"

namespace vell {

Number Number::div(const Number& left, const Number& right) {
  const auto* l = std::get_if<Int>(&left.v);
  const auto* r = std::get_if<Int>(&right.v);
  if (l && r) {
    if (r->value == 0) fault("attempt to divide by zero");
    // The quotient, 2^63, is one past the int64 maximum.
    if (r->value == -1 && l->value == std::numeric_limits<std::int64_t>::min()) {
      fault("attempt to divide with overflow");
    }
    return integer(l->value / r->value);
  }
  // A zero divisor gives infinity or NaN here, not a fault.
  return floating(as_double(left) / as_double(right));
}

}  // namespace vell
