/*
 * Appends an identifier to the caller's string in tagged form, such as U(7), keeping what it
 * already holds.
 */
#include "vell/identifier.hpp"

#include <string>
#include <variant>

#include "vell/text.hpp"

namespace vell {

void Identifier::fmt(std::string& out) const {
  if (const U* u = std::get_if<U>(&v)) {
    out += "U(";
    out += std::to_string(u->value);
  } else {
    out += "S(";
    write_quoted(out, std::get<S>(v).value);
  }
  out += ')';
}

}  // namespace vell
