// How the fuzzer reports a broken invariant: a message, then an abort, which
// libFuzzer records as a crash with the input that caused it. A fault of the
// core is never reported here: it is one of the outcomes a program may have.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sanitizer/common_interface_defs.h>

#include "vell/nesting.hpp"

namespace vell::fuzz {

[[noreturn]] inline void finding(const std::string& what) {
  const std::string summary = "invariant broken: " + what;
  std::fprintf(stderr, "\n==== %s\n", summary.c_str());
  std::fflush(stderr);
  // Also where the sanitizers report: libFuzzer keeps that open when it
  // closes the target's standard error (-close_fd_mask=2).
  __sanitizer_report_error_summary(summary.c_str());
  std::abort();
}

// The one fault message a factory may raise: the tree or value would nest too deep.
inline const std::string& nesting_message() {
  static const std::string message =
      "Nesting exceeds the limit of " + std::to_string(kMaxNesting) + " levels";
  return message;
}

}  // namespace vell::fuzz
