/*
 * Cuts input arriving in pieces of any size into 64-bit words, carrying up to seven leftover bytes
 * from one write to the next.
 */
#include "siphash.hpp"

namespace vell {

template <int C, int D>
SipHasher<C, D>::SipHasher(std::uint64_t k0, std::uint64_t k1) noexcept
    : lanes_(sip::start(k0, k1)) {}

template <int C, int D>
void SipHasher<C, D>::write(const void* data, std::size_t size) noexcept {
  const auto* bytes = static_cast<const unsigned char*>(data);
  length_ += size;
  if (tail_size_ != 0) {
    const std::size_t room = 8 - tail_size_;
    // Still short of a word: with 3 bytes held, 2 new ones go in at bit 24 and nothing is
    // compressed.
    if (size < room) {
      tail_ |= sip::load_short(bytes, size) << (8 * tail_size_);
      tail_size_ += static_cast<unsigned>(size);
      return;
    }
    sip::compress<C>(lanes_, tail_ | (sip::load_short(bytes, room) << (8 * tail_size_)));
    bytes += room;
    size -= room;
  }
  // A local copy of the lanes, so that the compiler keeps them in registers
  // across the whole write.
  sip::Lanes lanes = lanes_;
  for (; size >= 8; size -= 8, bytes += 8) sip::compress<C>(lanes, sip::load_le64(bytes));
  lanes_ = lanes;
  // The old tail was empty or has just been compressed, so overwriting it loses nothing.
  tail_ = sip::load_short(bytes, size);
  tail_size_ = static_cast<unsigned>(size);
}

template <int C, int D>
std::uint64_t SipHasher<C, D>::finish() const noexcept {
  // The lanes are passed by value, so finishing leaves the state unchanged.
  return sip::finish<C, D>(lanes_, (length_ << 56) | tail_);
}

template class SipHasher<1, 3>;
template class SipHasher<2, 4>;

}  // namespace vell
