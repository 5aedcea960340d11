#include "vell/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "unicode_tables.hpp"

namespace vell {
namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;

// One step of decoding UTF-8: the code point and the bytes it took, or
// `valid == false` for a byte that does not start a well-formed sequence
// (a stray continuation byte, an overlong form, a surrogate, a value past
// U+10FFFF, or a sequence cut short by the end of the text). Never reads past
// `text`.
struct Decoded {
  char32_t code_point;
  std::size_t length;
  bool valid;
};

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

Decoded decode(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  const Decoded invalid{lead, 1, false};
  std::size_t length;
  char32_t code_point;
  char32_t smallest;
  if (lead < 0x80) return {lead, 1, true};
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code_point = lead & 0x1F, smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code_point = lead & 0x0F, smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code_point = lead & 0x07, smallest = 0x10000;
  } else {
    return invalid;
  }
  if (text.size() - at < length) return invalid;
  for (std::size_t i = 1; i < length; ++i) {
    if (!is_continuation(byte(i))) return invalid;
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  if (code_point < smallest || code_point > kMaxCodePoint ||
      (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    return invalid;
  }
  return {code_point, length, true};
}

void write_hex_escape(std::string& out, char32_t code_point) {
  char digits[8];  // any 32-bit value fits
  const char* const end =
      std::to_chars(digits, digits + sizeof digits, static_cast<std::uint32_t>(code_point), 16).ptr;
  out += "\\u{";
  out.append(digits, static_cast<std::size_t>(end - digits));
  out += '}';
}

// A byte that is written as itself with no further look: printable ASCII other
// than the two characters that need a backslash.
bool is_plain_ascii(unsigned char byte) {
  return byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\';
}

// The characters with an escape of their own.
const char* short_escape(char32_t code_point) {
  switch (code_point) {
    case '\\':
      return "\\\\";
    case '"':
      return "\\\"";
    case '\t':
      return "\\t";
    case '\r':
      return "\\r";
    case '\n':
      return "\\n";
    case '\0':
      return "\\0";
    default:
      return nullptr;
  }
}

}  // namespace

bool is_printable(char32_t code_point) {
  return code_point <= kMaxCodePoint &&
         !unicode::in_ranges(unicode::not_printable_ranges(), code_point);
}

bool is_grapheme_extend(char32_t code_point) {
  return unicode::in_ranges(unicode::grapheme_extend_ranges(), code_point);
}

void write_quoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t at = 0;
  while (at < text.size()) {
    // Runs of plain ASCII, the common case, are copied in one piece.
    std::size_t run = at;
    while (run < text.size() && is_plain_ascii(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text, at, run - at);
    at = run;
    if (at == text.size()) break;

    const Decoded step = decode(text, at);
    if (!step.valid) {
      // Strings reach the core from Python and are valid UTF-8; should an
      // ill-formed byte appear all the same, it is written as \u{<byte value>},
      // one escape per byte, and decoding resumes at the next byte.
      write_hex_escape(out, step.code_point);
    } else if (const char* escape = short_escape(step.code_point)) {
      out += escape;
    } else if (!is_printable(step.code_point) || is_grapheme_extend(step.code_point)) {
      write_hex_escape(out, step.code_point);
    } else {
      out.append(text, at, step.length);
    }
    at += step.length;
  }
  out += '"';
}

void write_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }

  // The shortest digits that read back to the same double, in the form
  // [-]d[.ddd]e(+|-)dd; they are then laid out again by our own rules into a
  // local buffer, so that `out` grows once.
  char form[32];  // holds the longest form, "-d.dddddddddddddddde-308"
  const char* const form_end =
      std::to_chars(form, form + sizeof form, value, std::chars_format::scientific).ptr;
  const char* mantissa = form;
  char text[40];
  char* at = text;
  if (*mantissa == '-') *at++ = *mantissa++;
  const char* const e = std::find(mantissa, form_end, 'e');
  int exponent = 0;
  std::from_chars(e[1] == '+' ? e + 2 : e + 1, form_end, exponent);

  const double magnitude = std::fabs(value);
  if (magnitude < 1e-4 || magnitude >= 1e16) {
    // The mantissa is already right; the exponent loses its plus sign and
    // its leading zeros.
    at = std::copy(mantissa, e, at);
    *at++ = 'e';
    at = std::to_chars(at, text + sizeof text, exponent).ptr;
    out.append(text, static_cast<std::size_t>(at - text));
    return;
  }

  char digits[20];  // at most 17 significant digits
  char* const digits_end = std::copy_if(mantissa, e, digits, [](char c) { return c != '.'; });
  const auto count = static_cast<std::size_t>(digits_end - digits);
  // Plain form: the exponent here lies in -4..15.
  if (exponent < 0) {
    // "0." and then -exponent - 1 zeros: at most three.
    at = std::copy_n("0.000", 1 - exponent, at);
    at = std::copy(digits, digits_end, at);
  } else {
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (count <= whole) {
      at = std::copy(digits, digits_end, at);
      at = std::fill_n(at, whole - count, '0');
      at = std::copy_n(".0", 2, at);
    } else {
      at = std::copy_n(digits, whole, at);
      *at++ = '.';
      at = std::copy(digits + whole, digits_end, at);
    }
  }
  out.append(text, static_cast<std::size_t>(at - text));
}

}  // namespace vell
