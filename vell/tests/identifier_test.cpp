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
  std::string out = "Value cannot be found: ";
  Identifier::s("total").fmt(out);
  EXPECT_EQ(out, R"(Value cannot be found: S("total"))");
}

std::vector<unsigned char> hash_bytes(const Identifier& id) {
  std::vector<unsigned char> bytes;
  id.hash_input([&](const void* data, std::size_t size) {
    const auto* first = static_cast<const unsigned char*>(data);
    bytes.insert(bytes.end(), first, first + size);
  });
  return bytes;
}

TEST(IdentifierTest, HashInputBytes) {
  struct Case {
    Identifier id;
    std::vector<unsigned char> bytes;
  };
  const Case cases[] = {
      {Identifier::u(1), {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
      // Little-endian whatever the machine: the lowest byte comes first.
      {Identifier::u(0x0102030405060708), {0, 0, 0, 0, 0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}},
      {Identifier::s("ab"), {1, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 0xFF}},
      {Identifier::s(""), {1, 0, 0, 0, 0, 0, 0, 0, 0xFF}},
  };
  for (const Case& c : cases) EXPECT_EQ(hash_bytes(c.id), c.bytes) << text_of(c.id);
}

}  // namespace
}  // namespace vell
