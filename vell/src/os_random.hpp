// Random words from the operating system, for keys an attacker must not guess.
#pragma once

#include <cstdint>

namespace vell {

// Fills `words` from the kernel's random pool: the getrandom system call,
// retried when a signal interrupts it, or the C++ library's random device on
// kernels without that call.
void draw_random(std::uint64_t (&words)[2]) noexcept;

}  // namespace vell
