// What the pool of value blocks holds, for tests: the figures behind the
// claim that memory of dropped values goes back to the system.
#pragma once

#include <cstddef>

namespace vell {

struct BoxPoolCounts {
  std::size_t free_blocks;       // in the pool, not on any thread's list
  std::size_t committed_chunks;  // chunks whose pages are the process's
  std::size_t empty_chunks;      // holding no block, with their pages or not
  std::size_t chunk_bytes;
  std::size_t reserve_chunks;      // empty chunks kept with their pages at most, now
  std::size_t max_reserve_chunks;  // what that can grow to
  std::size_t trim_floor;          // blocks given between two looks for empty chunks, at least
};

BoxPoolCounts box_pool_counts() noexcept;

}  // namespace vell
