// What the core asks of the machine it runs on: the width of a cache line and
// the processors this process may use. One answer each for the whole core, so
// that the store's shards and the reader counts agree on both.
#pragma once

#include <cstddef>

namespace vell {

// The unit that separates data written by different threads. A fixed 64
// rather than std::hardware_destructive_interference_size, whose value g++
// warns may change between compiler versions: a layout that differs between
// two objects of one build would be worse than a guess that is right on every
// machine the core is built for.
inline constexpr std::size_t kCacheLine = 64;

// The processors this process may run on, at least 1. Read from the process's
// affinity mask, with a set allocated large enough for machines with more
// processors than a cpu_set_t holds; where the mask cannot be read, the
// processors the system has, and 1 if even that is unknown.
std::size_t available_processors() noexcept;

}  // namespace vell
