// Small builders of names and leaves shared by the tests of trees and evaluation.
#pragma once

#include <cstdint>

#include "vell/identifier.hpp"
#include "vell/syntax.hpp"
#include "vell/value.hpp"

namespace vell::testing {

inline Identifier id(const char* name) {
  return Identifier::s(name);
}
inline Expr integer(std::int64_t value) {
  return Expr::literal(Value::integer(value));
}
inline Expr boolean(bool value) {
  return Expr::literal(Value::boolean(value));
}

// An expression that faults with kNotFault when it runs.
inline Expr faulting() {
  return Expr::not_(integer(0));
}
inline constexpr const char* kNotFault = "The not expression must be used on a boolean value";

}  // namespace vell::testing
