// The Unicode property tables behind the quoting of strings, generated into
// unicode_tables.cpp by tools/gen_unicode_tables.py.
#pragma once

#include <algorithm>
#include <span>

namespace vell::unicode {

// The code points first..last, both included.
struct CodePointRange {
  char32_t first;
  char32_t last;
};

// Sorted, disjoint and merged, so that one bisection decides membership.
std::span<const CodePointRange> not_printable_ranges();
std::span<const CodePointRange> grapheme_extend_ranges();

inline bool in_ranges(std::span<const CodePointRange> ranges, char32_t code_point) {
  // The first range that ends at or after the code point is the only one that
  // can hold it.
  auto it = std::lower_bound(
      ranges.begin(), ranges.end(), code_point,
      [](const CodePointRange& range, char32_t point) { return range.last < point; });
  return it != ranges.end() && it->first <= code_point;
}

}  // namespace vell::unicode
