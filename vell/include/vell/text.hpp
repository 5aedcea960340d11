// Pieces of the text forms shared by values, identifiers and the store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vell {

// `text` in double quotes with the language's escapes: \\ \" \t \r \n \0, and
// \u{hex} for characters that are not printable and for grapheme extenders.
void write_quoted(std::string& out, std::string_view text);

// Shortest round-trip digits; scientific below 1e-4 and from 1e16, otherwise
// plain with at least one fractional digit; NaN, inf, -inf, -0.0.
void write_float(std::string& out, double value);

// The Unicode properties the quoting rule needs.
bool is_printable(char32_t code_point);
bool is_grapheme_extend(char32_t code_point);

// The text form of anything with a `fmt(std::string&)` member.
template <class T>
std::string text_of(const T& item) {
  std::string out;
  item.fmt(out);
  return out;
}

}  // namespace vell
