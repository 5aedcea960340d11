/*
 * Checks that identifiers compare by kind as well as content, and that their text form shows the
 * kind, escapes quotes and newlines, and is appended to the caller's string.
 */
#include "vell/identifier.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vell/text.hpp"

namespace vell {
namespace {

TEST(IdentifierTest, EqualityNeedsSameVariantAndPayload) {
  struct Case {
    Identifier left;
    Identifier right;
    bool equal;
  };
  // The mixed pairs are tried in both orders. The string with an embedded NUL is given its length,
  // 3; built from the bare literal it would stop at "a" and equal the right side.
  const Case cases[] = {
      {Identifier::u(7), Identifier::s("7"), false},  // the number and its digits differ
      {Identifier::s("7"), Identifier::u(7), false},
      {Identifier::u(0), Identifier::s(""), false},
      {Identifier::u(7), Identifier::u(7), true},
      {Identifier::u(7), Identifier::u(8), false},
      {Identifier::s("total"), Identifier::s("total"), true},
      {Identifier::s("total"), Identifier::s("Total"), false},
      {Identifier::s(std::string("a\0b", 3)), Identifier::s("a"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.left == c.right, c.equal) << text_of(c.left) << " vs " << text_of(c.right);
  }
}

TEST(IdentifierTest, TextForm) {
  struct Case {
    Identifier id;
    const char* text;
  };
  // UINT64_MAX guards against a signed or narrowed conversion, and the accented letter must come
  // through unescaped.
  const Case cases[] = {
      {Identifier::u(3), "U(3)"},
      {Identifier::u(0), "U(0)"},
      {Identifier::u(UINT64_MAX), "U(18446744073709551615)"},
      {Identifier::s("x"), R"(S("x"))"},
      {Identifier::s(""), R"(S(""))"},
      {Identifier::s("a\"b"), R"(S("a\"b"))"},
      {Identifier::s("line\nbreak"), R"(S("line\nbreak"))"},
      {Identifier::s("caf\u00e9"), "S(\"caf\u00e9\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(c.id), c.text);
}

TEST(IdentifierTest, TextFormAppendsToWhatIsThere) {
  // Starts non-empty so that an `fmt` that overwrote its argument would fail.
  std::string out = "Value cannot be found: ";
  Identifier::s("total").fmt(out);
  EXPECT_EQ(out, R"(Value cannot be found: S("total"))");
}

}  // namespace
}  // namespace vell
