// The core's one error path.
//
// A fault aborts the current operation: it unwinds as a C++ exception to the
// nearest entry point (a Python call, a test), releasing everything the unwound
// code owned and undoing nothing. Every fault is raised through `fault()`,
// which writes the fault report to standard error at the point of raising, so
// the report names the place in the source that gave up, not the place that
// caught it.
#pragma once

#include <exception>
#include <source_location>
#include <string>

namespace vell {

// The environment variable that turns on a backtrace in the fault report.
inline constexpr const char* kBacktraceVariable = "VELL_BACKTRACE";

class Fault : public std::exception {
 public:
  explicit Fault(std::string message) noexcept : message_(std::move(message)) {}

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// Writes the fault report for `message` raised at `where`, then throws a Fault.
[[noreturn]] void fault(std::string message,
                        std::source_location where = std::source_location::current());

}  // namespace vell
