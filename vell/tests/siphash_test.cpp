#include "siphash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "vell/identifier.hpp"

namespace vell {
namespace {

// The key 00 01 .. 0f of the SipHash reference vectors, as two words.
constexpr std::uint64_t kRefK0 = 0x0706050403020100ULL;
constexpr std::uint64_t kRefK1 = 0x0f0e0d0c0b0a0908ULL;

// The message 00 01 .. (length - 1) of the reference vectors.
std::vector<unsigned char> counting_bytes(std::size_t length) {
  std::vector<unsigned char> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(i);
  return bytes;
}

// The bytes the store's hash covers for an identifier: the variant index as a
// 64-bit little-endian word, then for U the integer as such a word, for S the
// string's bytes and one byte 0xFF.
std::vector<unsigned char> identifier_bytes(const Identifier& id) {
  std::vector<unsigned char> bytes;
  auto word = [&bytes](std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
  };
  word(id.v.index());
  if (const Identifier::U* u = std::get_if<Identifier::U>(&id.v)) {
    word(u->value);
  } else {
    const std::string& s = std::get<Identifier::S>(id.v).value;
    bytes.insert(bytes.end(), s.begin(), s.end());
    bytes.push_back(0xFF);
  }
  return bytes;
}

template <class Hasher>
std::uint64_t hash_whole(std::uint64_t k0, std::uint64_t k1,
                         const std::vector<unsigned char>& bytes) {
  Hasher hasher(k0, k1);
  hasher.write(bytes.data(), bytes.size());
  return hasher.finish();
}

struct Vector {
  std::size_t length;
  std::uint64_t expected;
};

// The published SipHash-2-4 vectors for the reference key and message. The
// values were reproduced here with
//   openssl mac -macopt hexkey:000102030405060708090a0b0c0d0e0f -macopt size:8 SIPHASH
// (which prints the hash as little-endian bytes).
TEST(SipHashTest, SipHash24MatchesPublishedVectors) {
  const Vector vectors[] = {
      {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {7, 0xab0200f58b01d137ULL},
      {8, 0x93f5f5799a932462ULL},  {9, 0x9e0082df0ba9e4b0ULL},  {15, 0xa129ca6149be45e5ULL},
      {16, 0x3f2acc7f57c29bdbULL}, {63, 0x958a324ceb064572ULL},
  };
  for (const Vector& v : vectors) {
    EXPECT_EQ(hash_whole<SipHasher24>(kRefK0, kRefK1, counting_bytes(v.length)), v.expected)
        << "length " << v.length;
  }
}

// SipHash-1-3 under the all-zero key is CPython 3.11's hash of bytes when
// sys.hash_info.algorithm is 'siphash13', sys.hash_info.cutoff is 0 and
// PYTHONHASHSEED=0. Values from
//   PYTHONHASHSEED=0 python3 -c "print(hash(bytes(range(N))) & 0xFFFFFFFFFFFFFFFF)"
// None is 0xFFFFFFFFFFFFFFFE, the one value CPython's -1 to -2 replacement makes
// ambiguous. (CPython hashes empty bytes to 0 without SipHash, hence no length 0.)
TEST(SipHashTest, SipHash13MatchesCPythonWithZeroKey) {
  const Vector vectors[] = {
      {1, 0x68a914128e01e473ULL},  {7, 0x2f098ab0c751325aULL},  {8, 0xead411e67ebe2eeaULL},
      {9, 0x75927f9d95124362ULL},  {15, 0xf30eb725bb91c9eaULL}, {16, 0x8972188433a5c5b7ULL},
      {17, 0x4883c49a2c009c1dULL}, {63, 0x385d3e39e5f37359ULL},
  };
  for (const Vector& v : vectors) {
    EXPECT_EQ(hash_whole<SipHasher13>(0, 0, counting_bytes(v.length)), v.expected)
        << "length " << v.length;
  }
}

// A zero key cannot tell k0 from k1; the reference key can. Values from
//   openssl mac -macopt hexkey:000102030405060708090a0b0c0d0e0f -macopt size:8
//               -macopt c-rounds:1 -macopt d-rounds:3 SIPHASH
TEST(SipHashTest, SipHash13MatchesOpenSslWithReferenceKey) {
  const Vector vectors[] = {
      {0, 0xabac0158050fc4dcULL},  {1, 0xc9f49bf37d57ca93ULL},  {7, 0xd3927d989bb11140ULL},
      {8, 0x369095118d299a8eULL},  {9, 0x25a48eb36c063de4ULL},  {15, 0xd320d86d2a519956ULL},
      {16, 0xcc4fdd1a7d908b66ULL}, {63, 0x9d199062b7bbb3a8ULL},
  };
  for (const Vector& v : vectors) {
    EXPECT_EQ(hash_whole<SipHasher13>(kRefK0, kRefK1, counting_bytes(v.length)), v.expected)
        << "length " << v.length;
  }
}

// The store writes an identifier in pieces of 8, n and 1 bytes; any cut of the
// input must give the hash of the whole.
TEST(SipHashTest, PiecewiseWritesEqualOneWrite) {
  const std::vector<unsigned char> bytes = counting_bytes(40);
  const std::uint64_t whole = hash_whole<SipHasher13>(kRefK0, kRefK1, bytes);
  for (std::size_t first = 0; first <= bytes.size(); ++first) {
    for (std::size_t second = first; second <= bytes.size(); ++second) {
      SipHasher13 hasher(kRefK0, kRefK1);
      hasher.write(bytes.data(), first);
      hasher.write(bytes.data() + first, second - first);
      hasher.write(bytes.data() + second, bytes.size() - second);
      ASSERT_EQ(hasher.finish(), whole) << "cut at " << first << " and " << second;
    }
  }
}

TEST(SipHashTest, ByteAtATimeEqualsOneWrite) {
  const std::vector<unsigned char> bytes = counting_bytes(63);
  SipHasher13 hasher(0, 0);
  for (unsigned char byte : bytes) hasher.write(&byte, 1);
  EXPECT_EQ(hasher.finish(), 0x385d3e39e5f37359ULL);
}

struct IdentifierVector {
  Identifier id;
  std::uint64_t k0, k1;
  std::uint64_t expected;
};

// The hash input of U(n) is 00*8 then n as 8 little-endian bytes; of S(s) it is
// 01 00*7, the bytes of s, then ff. Zero-key values are CPython's hash of those
// bytes, obtained as above; reference-key values come from openssl as above.
TEST(SipHashTest, HashIdentifierHashesTheHashInput) {
  const IdentifierVector vectors[] = {
      {Identifier::u(0), 0, 0, 0x76be999e3e25b2a0ULL},
      {Identifier::u(5), 0, 0, 0xb71d6a24ef50eb1cULL},
      {Identifier::u(UINT64_MAX), 0, 0, 0xc9e916d0737c4498ULL},
      {Identifier::s(""), 0, 0, 0x82707e598a5d5779ULL},
      {Identifier::s("x"), 0, 0, 0xcac4e0d81ffcf446ULL},
      {Identifier::s("1"), 0, 0, 0x4a6319b4d8860e46ULL},
      {Identifier::s("\xc3\xa9"), 0, 0, 0xaada4b7b24d2ae49ULL},
      {Identifier::s("hello, world"), 0, 0, 0x52040b20aadbbcdbULL},
      {Identifier::u(5), kRefK0, kRefK1, 0x2f8d1fce31d10f7eULL},
      {Identifier::s("hello, world"), kRefK0, kRefK1, 0xf90322569d623d32ULL},
  };
  for (const IdentifierVector& v : vectors) {
    std::string text;
    v.id.fmt(text);
    EXPECT_EQ(hash_identifier(v.k0, v.k1, v.id), v.expected) << text;
  }
}

// The store's hash takes whole words and special-cases the tail; the hasher
// over the identifier's pieces, checked against the vectors above, is the
// reference. Lengths 0 to 40 give every tail size, with and without whole
// words before it, and the sizes where the end byte completes a word.
TEST(SipHashTest, HashIdentifierEqualsTheHasherOverItsInput) {
  auto reference = [](std::uint64_t k0, std::uint64_t k1, const Identifier& id) {
    return hash_whole<SipHasher13>(k0, k1, identifier_bytes(id));
  };
  std::vector<Identifier> ids;
  std::string text;
  for (int length = 0; length <= 40; ++length) {
    ids.push_back(Identifier::s(text));
    text += static_cast<char>(0x80 + 7 * length);  // high bytes catch sign extension
  }
  const std::uint64_t numbers[] = {0, 1, 0xFF, 0x8000000000000000ULL, UINT64_MAX};
  for (std::uint64_t n : numbers) {
    ids.push_back(Identifier::u(n));
  }
  for (const Identifier& id : ids) {
    std::string name;
    id.fmt(name);
    EXPECT_EQ(hash_identifier(kRefK0, kRefK1, id), reference(kRefK0, kRefK1, id)) << name;
    EXPECT_EQ(hash_identifier(0, 0, id), reference(0, 0, id)) << name;
  }
}

// The layout itself, spelled out byte by byte, so that the reference above
// cannot drift along with the store's hash.
TEST(SipHashTest, HashIdentifierCoversTheLayoutBytes) {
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
  for (const Case& c : cases) {
    std::string name;
    c.id.fmt(name);
    EXPECT_EQ(identifier_bytes(c.id), c.bytes) << name;
    EXPECT_EQ(hash_identifier(kRefK0, kRefK1, c.id),
              hash_whole<SipHasher13>(kRefK0, kRefK1, c.bytes))
        << name;
  }
}

}  // namespace
}  // namespace vell
