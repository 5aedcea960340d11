// Helpers for asserting on faults.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "vell/fault.hpp"

namespace vell::testing {

// The message of the fault that `body` raises, or nullopt when it raises none.
inline std::optional<std::string> fault_message(const std::function<void()>& body) {
  try {
    body();
  } catch (const Fault& f) {
    return f.message();
  }
  return std::nullopt;
}

#define EXPECT_FAULT(statement, message) \
  EXPECT_EQ(::vell::testing::fault_message([&] { statement; }), std::optional<std::string>(message))

// Runs `body` on a new thread with a stack of VELL_TEST_STACK_MIB MiB (the
// Linux default in release builds), rethrowing whatever it throws.
inline void on_test_stack(const std::function<void()>& body) {
  struct Job {
    const std::function<void()>* body;
    std::exception_ptr error;
  } job{&body, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, static_cast<size_t>(VELL_TEST_STACK_MIB) << 20);
  pthread_t thread;
  auto entry = [](void* raw) -> void* {
    auto* job = static_cast<Job*>(raw);
    try {
      (*job->body)();
    } catch (...) {
      job->error = std::current_exception();
    }
    return nullptr;
  };
  if (pthread_create(&thread, &attr, entry, &job) != 0) std::terminate();
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace vell::testing
