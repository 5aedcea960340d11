// Reads the fuzzer's input as a stream of small choices. Past the end every
// read yields zeros, so any input, however short, decodes to something.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vell::fuzz {

class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ >= size_; }

  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

  // One of `count` choices (count > 0).
  unsigned choice(unsigned count) { return byte() % count; }

  // `bytes` bytes, little-endian, as an unsigned word (bytes <= 8).
  std::uint64_t word(unsigned bytes) {
    std::uint64_t out = 0;
    for (unsigned i = 0; i < bytes; ++i) out |= std::uint64_t{byte()} << (8 * i);
    return out;
  }

  // Up to `limit` raw bytes, the count read first.
  std::string bytes(unsigned limit) {
    const unsigned count = choice(limit + 1);
    std::string out;
    for (unsigned i = 0; i < count && !empty(); ++i) out += static_cast<char>(byte());
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace vell::fuzz
