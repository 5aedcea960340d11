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

  // The bytes fed to the store's keyed hash: the variant index as a 64-bit
  // little-endian word, then for U the integer as a 64-bit little-endian word,
  // for S the string's bytes and one byte 0xFF. Calls `sink(const void*, size_t)`
  // once per piece, so hashing needs no temporary buffer.
  template <class Sink>
  void hash_input(Sink&& sink) const;

  // U(3), S("x") with the string quoted.
  void fmt(std::string& out) const;
};

static_assert(kind_names<decltype(Identifier::v), Identifier::Kind::U, Identifier::U> &&
              kind_names<decltype(Identifier::v), Identifier::Kind::S, Identifier::S> &&
              kind_is_last<decltype(Identifier::v), Identifier::Kind::S>);

namespace detail {
inline void store_le64(unsigned char* out, std::uint64_t word) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(word >> (8 * i));
}
}  // namespace detail

template <class Sink>
void Identifier::hash_input(Sink&& sink) const {
  unsigned char word[8];
  detail::store_le64(word, v.index());
  sink(word, 8);
  if (const U* u = std::get_if<U>(&v)) {
    detail::store_le64(word, u->value);
    sink(word, 8);
  } else {
    const std::string& s = std::get<S>(v).value;
    static constexpr unsigned char kEnd = 0xFF;
    sink(s.data(), s.size());
    sink(&kEnd, 1);
  }
}

}  // namespace vell
