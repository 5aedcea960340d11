// Where the core's fault reports go in a Python process.
#pragma once

namespace tarvo {

// Sends fault reports to the process's standard error, flushed at once, so a
// report is out before the exception it comes with reaches Python code.
// Called once from module initialisation.
void install_fault_report() noexcept;

}  // namespace tarvo
