// Names of variables and functions.
//
// Variant order, named by Identifier::Kind (kind.hpp): 0 U (an unsigned 64-bit
// integer), 1 S (a UTF-8 string).
// U(7) and S("7") are different names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "vell/kind.hpp"

namespace vell {

struct Identifier {
  struct U {
    std::uint64_t value;
    friend bool operator==(const U&, const U&) = default;
  };
  struct S {
    std::string value;
    friend bool operator==(const S&, const S&) = default;
  };
  std::variant<U, S> v;

  enum class Kind : std::uint8_t { U, S };
  Kind kind() const noexcept { return static_cast<Kind>(v.index()); }

  static Identifier u(std::uint64_t value) { return Identifier{U{value}}; }
  static Identifier s(std::string value) { return Identifier{S{std::move(value)}}; }

  friend bool operator==(const Identifier&, const Identifier&) = default;

  // U(3), S("x") with the string quoted.
  void fmt(std::string& out) const;
};

static_assert(kind_names<decltype(Identifier::v), Identifier::Kind::U, Identifier::U> &&
              kind_names<decltype(Identifier::v), Identifier::Kind::S, Identifier::S> &&
              kind_is_last<decltype(Identifier::v), Identifier::Kind::S>);

}  // namespace vell
