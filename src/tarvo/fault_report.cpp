#include "fault_report.hpp"

#include <cstdio>
#include <string_view>

#include "vell/fault.hpp"

namespace tarvo {
namespace {

// C's stream, not sys.stderr: the report must not need the interpreter lock
// or a Python object, since a fault may be raised on any thread.
void write_report(std::string_view report) noexcept {
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void install_fault_report() noexcept {
  vell::set_fault_sink(&write_report);
}

}  // namespace tarvo
