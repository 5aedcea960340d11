#include "vell/text.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <string_view>

namespace vell {
namespace {

std::string float_text(double value) {
  std::string out;
  write_float(out, value);
  return out;
}

TEST(WriteFloatTest, Layout) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.5, "0.5"},
      {-3.25, "-3.25"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},  // the last double below 1e16
      {1e16, "1e16"},
      {-2.5e20, "-2.5e20"},
      {1e100, "1e100"},
      {9223372036854775808.0, "9.223372036854776e18"},
      {0.0001, "0.0001"},
      {-0.0001, "-0.0001"},
      {0.00012, "0.00012"},
      {std::nextafter(0.0001, 0.0), "9.999999999999999e-5"},
      {1e-5, "1e-5"},
      {1.5e-5, "1.5e-5"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.value;
}

// The significant digits of a finite, non-zero text form, without the
// leading and trailing zeros that only place the point.
std::string significant_digits(const std::string& text) {
  std::string digits;
  for (char c : text.substr(0, text.find('e'))) {
    if (c >= '0' && c <= '9') digits += c;
  }
  digits.erase(0, digits.find_first_not_of('0'));
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string_view unsigned_part(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  return text;
}

// -?(0|[1-9][0-9]*)\.[0-9]+
bool is_plain_form(std::string_view text) {
  text = unsigned_part(text);
  const std::size_t point = text.find('.');
  if (point == std::string_view::npos) return false;
  const std::string_view whole = text.substr(0, point);
  return all_digits(whole) && (whole == "0" || whole.front() != '0') &&
         all_digits(text.substr(point + 1));
}

// -?[1-9](\.[0-9]*[1-9])?e-?[1-9][0-9]*
bool is_scientific_form(std::string_view text) {
  text = unsigned_part(text);
  const std::size_t e = text.find('e');
  if (e == std::string_view::npos) return false;
  const std::string_view mantissa = text.substr(0, e);
  const std::string_view exponent = unsigned_part(text.substr(e + 1));
  const bool mantissa_ok =
      mantissa.size() == 1 || (mantissa.size() > 2 && mantissa[1] == '.' &&
                               all_digits(mantissa.substr(2)) && mantissa.back() != '0');
  return mantissa_ok && mantissa.front() >= '1' && mantissa.front() <= '9' &&
         all_digits(exponent) && exponent.front() != '0';
}

bool reads_back(const char* text, double value) {
  return std::bit_cast<std::uint64_t>(std::strtod(text, nullptr)) ==
         std::bit_cast<std::uint64_t>(value);
}

// Every bit pattern: the text reads back to the same bits, uses no more
// digits than needed (one digit fewer, correctly rounded by printf, no longer
// reads back), and is laid out in the form its magnitude asks for.
TEST(WriteFloatTest, RandomBitPatternsRoundTripWithFewestDigits) {
  std::mt19937_64 random(20240611);
  int checked = 0;
  for (int i = 0; i < 200000; ++i) {
    // Half the patterns uniform over all bits, half with exponents near the
    // switch between plain and scientific form.
    std::uint64_t bits = random();
    if (i % 2 == 1) {
      const std::uint64_t exponent = 1023 - 16 + random() % 72;  // about 1e-5 to 1e17
      bits = (bits & 0x800FFFFFFFFFFFFFull) | (exponent << 52);
    }
    const double value = std::bit_cast<double>(bits);
    const std::string text = float_text(value);
    if (std::isnan(value)) {
      EXPECT_EQ(text, "NaN");
      continue;
    }
    ASSERT_TRUE(reads_back(text.c_str(), value)) << text;
    if (std::isinf(value) || value == 0) continue;

    const double magnitude = std::fabs(value);
    const bool want_scientific = magnitude < 1e-4 || magnitude >= 1e16;
    ASSERT_TRUE(want_scientific ? is_scientific_form(text) : is_plain_form(text)) << text;

    const std::size_t digits = significant_digits(text).size();
    if (digits > 1) {
      char shorter[64];
      std::snprintf(shorter, sizeof shorter, "%.*e", static_cast<int>(digits) - 2, value);
      ASSERT_FALSE(reads_back(shorter, value)) << text << " could be " << shorter;
    }
    ++checked;
  }
  EXPECT_GT(checked, 190000);
}

// Quotes `bytes` read from a heap block of exactly their size, so that a
// read past the end shows under AddressSanitizer.
std::string quoted(std::string_view bytes) {
  auto block = std::make_unique<char[]>(bytes.size());
  std::memcpy(block.get(), bytes.data(), bytes.size());
  std::string out;
  write_quoted(out, std::string_view(block.get(), bytes.size()));
  return out;
}

TEST(WriteQuotedTest, Escapes) {
  struct Case {
    std::string_view text;
    const char* quoted;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"say \"hi\"\\\n", R"("say \"hi\"\\\n")"},
      {"\t\r\n", R"("\t\r\n")"},
      {"a\0b"sv, R"("a\0b")"},
      {"it's", R"("it's")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x7f", R"("\u{7f}")"},
      // Printable characters beyond ASCII are written as themselves.
      {"caf\u00e9", "\"caf\u00e9\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"\u4e2d", "\"\u4e2d\""},
      {"\uac00", "\"\uac00\""},          // inside a First/Last range of the database
      {"\U00020000", "\"\U00020000\""},  // likewise, outside the first plane
      // Grapheme extenders, whatever their category.
      {"e\u0301", R"("e\u{301}")"},
      {"\ufe0f", R"("\u{fe0f}")"},
      {"\u200d", R"("\u{200d}")"},
      // Format, separator, private-use and unassigned characters.
      {"\u00ad", R"("\u{ad}")"},
      {"\ufeff", R"("\u{feff}")"},
      {"a\u00a0b", R"("a\u{a0}b")"},
      {"\u3000", R"("\u{3000}")"},
      {"\u2028\u2029", R"("\u{2028}\u{2029}")"},
      {"\ue000", R"("\u{e000}")"},
      {"\u0378", R"("\u{378}")"},
      {"\U0010ffff", R"("\u{10ffff}")"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted(c.text), c.quoted) << c.quoted;
}

// Ill-formed UTF-8 never reaches the core from Python, but must not be read
// past its end either: each byte that starts no well-formed sequence is
// written as \u{<byte value>}.
TEST(WriteQuotedTest, IllFormedBytesAreEscapedOneByOne) {
  struct Case {
    std::string_view text;
    const char* quoted;
  };
  const Case cases[] = {
      {"\xff", R"("\u{ff}")"},
      {"a\x80z", R"("a\u{80}z")"},
      {"\xe4\xb8", R"("\u{e4}\u{b8}")"},                // cut short
      {"ok\xf0\x9f\x98", R"("ok\u{f0}\u{9f}\u{98}")"},  // cut short at the very end
      {"\xc0\xaf", R"("\u{c0}\u{af}")"},                // overlong
      {"\xe0\x80\xaf", R"("\u{e0}\u{80}\u{af}")"},
      {"\xed\xa0\x80", R"("\u{ed}\u{a0}\u{80}")"},            // a surrogate
      {"\xf4\x90\x80\x80", R"("\u{f4}\u{90}\u{80}\u{80}")"},  // past U+10FFFF
      {"\xe4x\xb8\xad", R"("\u{e4}x\u{b8}\u{ad}")"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted(c.text), c.quoted) << c.quoted;
}

TEST(WriteQuotedTest, AppendsToWhatIsThere) {
  std::string out = "String(";
  write_quoted(out, "x");
  EXPECT_EQ(out, R"(String("x")");
}

TEST(UnicodePropertiesTest, TableBoundaries) {
  struct Case {
    char32_t code_point;
    bool printable;
    bool extend;
  };
  const Case cases[] = {
      {0x00, false, false},       {0x1F, false, false},     {0x20, true, false},
      {0x7E, true, false},        {0x7F, false, false},     {0x9F, false, false},
      {0xA0, false, false},       {0xA1, true, false},      {0x2FF, true, false},
      {0x300, true, true},        {0x36F, true, true},      {0x370, true, false},
      {0x200C, false, true},      {0xD800, false, false},   {0xDFFF, false, false},
      {0xF8FF, false, false},     {0xF900, true, false},    {0xE0020, false, true},
      {0x10FFFD, false, false},   {0x10FFFF, false, false}, {0x110000, false, false},
      {0xFFFFFFFF, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_printable(c.code_point), c.printable)
        << std::hex << static_cast<std::uint32_t>(c.code_point);
    EXPECT_EQ(is_grapheme_extend(c.code_point), c.extend)
        << std::hex << static_cast<std::uint32_t>(c.code_point);
  }
}

}  // namespace
}  // namespace vell
