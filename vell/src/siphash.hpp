// SipHash, the keyed hash of the variable store.
//
// Generic over the number of compression rounds per message word (C) and of
// finalization rounds (D): the store uses SipHash-1-3, and SipHash-2-4 is the
// variant with published test vectors, so both are instantiated. The hasher
// takes its input in pieces of any size, which lets an identifier feed its hash
// input straight from its own storage.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vell/identifier.hpp"

namespace vell {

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
  struct Lanes {
    std::uint64_t v0, v1, v2, v3;
  };

  Lanes lanes_;
  std::uint64_t tail_ = 0;  // bytes not yet compressed, little-endian from bit 0
  unsigned tail_size_ = 0;  // 0..7
  std::uint64_t length_ = 0;
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

extern template class SipHasher<1, 3>;
extern template class SipHasher<2, 4>;

// SipHash-1-3 of the identifier's hash input under (k0, k1): the store's key hash.
std::uint64_t hash_identifier(std::uint64_t k0, std::uint64_t k1, const Identifier& id) noexcept;

}  // namespace vell
