// SipHash, the keyed hash of the variable store.
//
// Generic over the number of compression rounds per message word (C) and of
// finalization rounds (D): the store uses SipHash-1-3, and SipHash-2-4 is the
// variant with published test vectors, so both are instantiated. The hasher
// takes its input in pieces of any size, which lets an identifier feed its hash
// input straight from its own storage.
//
// The store's own hash of an identifier does not go through the hasher: it is
// called for every lookup and binding, and its input has only two shapes, so
// it is written out below for those, whole words at a time, and inlined into
// the store.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <variant>

#include "vell/identifier.hpp"

namespace vell {
namespace sip {

struct Lanes {
  std::uint64_t v0, v1, v2, v3;
};

[[gnu::always_inline]] inline Lanes start(std::uint64_t k0, std::uint64_t k1) noexcept {
  return {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
}

template <int Rounds>
[[gnu::always_inline]] inline void rounds(Lanes& s) noexcept {
  for (int i = 0; i < Rounds; ++i) {
    s.v0 += s.v1;
    s.v1 = std::rotl(s.v1, 13);
    s.v1 ^= s.v0;
    s.v0 = std::rotl(s.v0, 32);
    s.v2 += s.v3;
    s.v3 = std::rotl(s.v3, 16);
    s.v3 ^= s.v2;
    s.v0 += s.v3;
    s.v3 = std::rotl(s.v3, 21);
    s.v3 ^= s.v0;
    s.v2 += s.v1;
    s.v1 = std::rotl(s.v1, 17);
    s.v1 ^= s.v2;
    s.v2 = std::rotl(s.v2, 32);
  }
}

template <int Rounds>
[[gnu::always_inline]] inline void compress(Lanes& s, std::uint64_t word) noexcept {
  s.v3 ^= word;
  rounds<Rounds>(s);
  s.v0 ^= word;
}

// `last` is the final word: the total length modulo 256 in its top byte over
// the bytes not yet compressed.
template <int C, int D>
[[gnu::always_inline]] inline std::uint64_t finish(Lanes s, std::uint64_t last) noexcept {
  compress<C>(s, last);
  s.v2 ^= 0xff;
  rounds<D>(s);
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

[[gnu::always_inline]] inline std::uint64_t load_le64(const unsigned char* bytes) noexcept {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

[[gnu::always_inline]] inline std::uint64_t load_le32(const unsigned char* bytes) noexcept {
  std::uint32_t word;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
  return word;
}

// The first `size` (0..7) bytes as a little-endian word, in at most two loads
// that may overlap and never read past the end.
[[gnu::always_inline]] inline std::uint64_t load_short(const unsigned char* bytes,
                                                       std::size_t size) noexcept {
  if (size >= 4) return load_le32(bytes) | (load_le32(bytes + size - 4) << (8 * (size - 4)));
  if (size == 0) return 0;
  return std::uint64_t{bytes[0]} | (std::uint64_t{bytes[size / 2]} << (8 * (size / 2))) |
         (std::uint64_t{bytes[size - 1]} << (8 * (size - 1)));
}

}  // namespace sip

template <int C, int D>
class SipHasher {
 public:
  // The 128-bit key as two words: k0 is the little-endian reading of key bytes
  // 0..7, k1 of bytes 8..15.
  SipHasher(std::uint64_t k0, std::uint64_t k1) noexcept;

  // Appends `size` bytes; pieces may be any length, including zero.
  void write(const void* data, std::size_t size) noexcept;

  // The hash of everything written so far; the hasher stays usable.
  std::uint64_t finish() const noexcept;

 private:
  sip::Lanes lanes_;
  std::uint64_t tail_ = 0;  // bytes not yet compressed, little-endian from bit 0
  unsigned tail_size_ = 0;  // 0..7
  std::uint64_t length_ = 0;
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

extern template class SipHasher<1, 3>;
extern template class SipHasher<2, 4>;

// SipHash-1-3 of the identifier's hash input under (k0, k1): the store's key hash.
// The input is the variant index as a word, then for U its integer as a word,
// for S the string's bytes and 0xFF.
[[gnu::always_inline]] inline std::uint64_t hash_identifier(std::uint64_t k0, std::uint64_t k1,
                                                            const Identifier& id) noexcept {
  sip::Lanes s = sip::start(k0, k1);
  sip::compress<1>(s, id.v.index());
  if (const Identifier::U* u = std::get_if<Identifier::U>(&id.v)) {
    sip::compress<1>(s, u->value);
    return sip::finish<1, 3>(s, std::uint64_t{16} << 56);
  }
  const std::string& text = std::get_if<Identifier::S>(&id.v)->value;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  const std::uint64_t length = 8 + size + 1;
  std::size_t left = size;
  for (; left >= 8; left -= 8, bytes += 8) sip::compress<1>(s, sip::load_le64(bytes));
  // The last 0..7 bytes; a string of eight bytes or more has them at the end
  // of one whole word.
  std::uint64_t tail = 0;
  if (left != 0) {
    tail = size >= 8 ? sip::load_le64(bytes + left - 8) >> (64 - 8 * left)
                     : sip::load_short(bytes, left);
  }
  tail |= std::uint64_t{0xFF} << (8 * left);
  if (left == 7) {
    sip::compress<1>(s, tail);  // the end byte completes a word
    tail = 0;
  }
  return sip::finish<1, 3>(s, (length << 56) | tail);
}

}  // namespace vell
