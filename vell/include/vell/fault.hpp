// The core's one error path.
//
// A fault aborts the current operation: it unwinds as a C++ exception to the
// nearest entry point (a Python call, a test), releasing everything the unwound
// code owned and undoing nothing. Every fault is raised through `fault()`,
// which hands the fault report to the host's sink at the point of raising, so
// the report names the place in the source that gave up, not the place that
// caught it.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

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

// Where fault reports go. The sink receives each report whole, on the
// faulting thread, before the Fault is thrown: a blank line, "thread 'NAME'
// faulted at FILE:LINE:COLUMN:", the message, and then either a one-time hint
// about kBacktraceVariable or, when that variable is set, "stack backtrace:"
// and one line per frame; every line ends in '\n'. Several threads may call
// it at once; it must not throw.
using FaultSink = void (*)(std::string_view report) noexcept;

// Installs `sink` for every thread; nullptr restores the default, which
// writes the report to standard error and flushes it.
void set_fault_sink(FaultSink sink) noexcept;

// Hands the fault report for `message` raised at `where` to the sink, then
// throws a Fault.
[[noreturn]] void fault(std::string message,
                        std::source_location where = std::source_location::current());

}  // namespace vell
