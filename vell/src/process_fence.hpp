// A memory barrier run on every thread of the process at once, by the one
// thread that asks for it (Linux's membarrier, private expedited).
//
// It lets a lock put all of a fence's cost on its rare side: a thread that
// gives a lock back with a plain store, and then checks whether someone waits,
// needs a full fence between the two so that a waiter that raised a flag and
// then read the store cannot both be missed; with this barrier the waiter
// runs that fence on the other threads' behalf, and they need none. When
// process_fence() returns, every other thread has passed a full barrier at
// some point since the call began, and everything sequenced before that point
// is visible to the caller, or everything after it sees the caller's writes
// from before the call. A compiler barrier
// (std::atomic_signal_fence(std::memory_order_seq_cst)) in the other thread
// keeps its two steps in order in the generated code; that is all it pays.
#pragma once

namespace vell {

// Whether process_fence() can be used: registers the process for it on the
// first call (about a microsecond) and keeps the answer. False when the kernel
// is older than 4.14, or something in between refuses the call (a seccomp
// filter, valgrind); a thread that cannot count on the fence must then give
// its locks back with a read-modify-write, which is a full fence by itself.
bool process_fence_available() noexcept;

// Runs the barrier; false when the kernel refused it (possible only where
// process_fence_available() is false, or the process was since confined by a
// seccomp filter that forbids the call).
bool process_fence() noexcept;

}  // namespace vell
