#include "os_random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <random>

namespace vell {

void draw_random(std::uint64_t (&words)[2]) noexcept {
  auto* bytes = reinterpret_cast<unsigned char*>(words);
  std::size_t left = sizeof words;
  while (left != 0) {
    const ssize_t got = getrandom(bytes, left, 0);
    if (got > 0) {
      bytes += got;
      left -= static_cast<std::size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      // Only kernels without the system call get here; the C++ library's
      // random device reads the same pool another way.
      std::random_device device;
      for (std::uint64_t& word : words) {
        word = (std::uint64_t{device()} << 32) ^ device();
      }
      return;
    }
  }
}

}  // namespace vell
