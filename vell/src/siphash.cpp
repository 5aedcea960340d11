#include "siphash.hpp"

#include <bit>
#include <cstring>

namespace vell {
namespace {

std::uint64_t load_le64(const unsigned char* bytes) noexcept {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// The first `size` (0..7) bytes as a little-endian word.
std::uint64_t load_partial(const unsigned char* bytes, std::size_t size) noexcept {
  std::uint64_t word = 0;
  switch (size) {
    case 7:
      word |= std::uint64_t{bytes[6]} << 48;
      [[fallthrough]];
    case 6:
      word |= std::uint64_t{bytes[5]} << 40;
      [[fallthrough]];
    case 5:
      word |= std::uint64_t{bytes[4]} << 32;
      [[fallthrough]];
    case 4:
      word |= std::uint64_t{bytes[3]} << 24;
      [[fallthrough]];
    case 3:
      word |= std::uint64_t{bytes[2]} << 16;
      [[fallthrough]];
    case 2:
      word |= std::uint64_t{bytes[1]} << 8;
      [[fallthrough]];
    case 1:
      word |= std::uint64_t{bytes[0]};
  }
  return word;
}

// Rounds and compression work on a local copy of the lanes, so that the
// compiler keeps them in registers across a whole write.
template <int Rounds, class Lanes>
void sip_rounds(Lanes& s) noexcept {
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

template <int Rounds, class Lanes>
void compress(Lanes& s, std::uint64_t word) noexcept {
  s.v3 ^= word;
  sip_rounds<Rounds>(s);
  s.v0 ^= word;
}

}  // namespace

template <int C, int D>
SipHasher<C, D>::SipHasher(std::uint64_t k0, std::uint64_t k1) noexcept
    : lanes_{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL} {}

// Write and finish are marked inline so that hash_identifier, below, can fold
// them into itself for the piece sizes of an identifier's hash input.
template <int C, int D>
inline void SipHasher<C, D>::write(const void* data, std::size_t size) noexcept {
  const auto* bytes = static_cast<const unsigned char*>(data);
  length_ += size;
  if (tail_size_ != 0) {
    const std::size_t room = 8 - tail_size_;
    if (size < room) {
      tail_ |= load_partial(bytes, size) << (8 * tail_size_);
      tail_size_ += static_cast<unsigned>(size);
      return;
    }
    compress<C>(lanes_, tail_ | (load_partial(bytes, room) << (8 * tail_size_)));
    bytes += room;
    size -= room;
  }
  Lanes lanes = lanes_;
  for (; size >= 8; size -= 8, bytes += 8) compress<C>(lanes, load_le64(bytes));
  lanes_ = lanes;
  tail_ = load_partial(bytes, size);
  tail_size_ = static_cast<unsigned>(size);
}

template <int C, int D>
inline std::uint64_t SipHasher<C, D>::finish() const noexcept {
  Lanes s = lanes_;
  // The last word carries the total length modulo 256 in its top byte.
  compress<C>(s, (length_ << 56) | tail_);
  s.v2 ^= 0xff;
  sip_rounds<D>(s);
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

template class SipHasher<1, 3>;
template class SipHasher<2, 4>;

std::uint64_t hash_identifier(std::uint64_t k0, std::uint64_t k1, const Identifier& id) noexcept {
  SipHasher13 hasher(k0, k1);
  id.hash_input([&hasher](const void* data, std::size_t size) { hasher.write(data, size); });
  return hasher.finish();
}

}  // namespace vell
