#include "vell/fault.hpp"

#include <execinfo.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace vell {
namespace {

std::atomic<bool> g_hint_given{false};

void write_to_standard_error(std::string_view report) noexcept {
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
}

constinit std::atomic<FaultSink> g_sink{nullptr};

// The name threads inherit from the program: the process's own name, read
// once, at the first fault that needs it. A thread still carrying it was
// never named.
const std::string& program_name() {
  static const std::string name = [] {
    char program[64] = {0};
    if (FILE* comm = std::fopen("/proc/self/comm", "r")) {
      if (std::fgets(program, sizeof program, comm) != nullptr) {
        program[std::strcspn(program, "\n")] = '\0';
      }
      std::fclose(comm);
    }
    return std::string(program);
  }();
  return name;
}

// Linux gives every thread a name: new threads inherit the name of the thread
// that made them, which for threads nobody named is the program's name. The
// main thread reads "main"; a thread whose name is still the inherited one
// reads "<unnamed>".
std::string thread_name() {
  if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid()) return "main";
  char name[64] = {0};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
    return "<unnamed>";
  }
  if (name == program_name()) return "<unnamed>";
  return name;
}

bool backtrace_enabled() {
  const char* setting = std::getenv(kBacktraceVariable);
  return setting != nullptr && setting[0] != '\0' && std::strcmp(setting, "0") != 0;
}

std::string report_for(const std::string& message, const std::source_location& where) {
  std::string report = "\nthread '" + thread_name() + "' faulted at " + where.file_name() + ":" +
                       std::to_string(where.line()) + ":" + std::to_string(where.column()) + ":\n" +
                       message + "\n";
  if (!backtrace_enabled()) {
    if (!g_hint_given.exchange(true)) {
      report += "note: run with `";
      report += kBacktraceVariable;
      report += "=1` environment variable to display a backtrace\n";
    }
    return report;
  }
  report += "stack backtrace:\n";
  void* frames[128];
  const int count = ::backtrace(frames, 128);
  // The same lines backtrace_symbols_fd writes, one per frame.
  if (char** symbols = ::backtrace_symbols(frames, count)) {
    for (int i = 0; i < count; ++i) {
      report += symbols[i];
      report += '\n';
    }
    std::free(symbols);
  }
  return report;
}

}  // namespace

void set_fault_sink(FaultSink sink) noexcept {
  g_sink.store(sink, std::memory_order_release);
}

void fault(std::string message, std::source_location where) {
  const std::string report = report_for(message, where);
  const FaultSink sink = g_sink.load(std::memory_order_acquire);
  (sink != nullptr ? sink : write_to_standard_error)(report);
  throw Fault(std::move(message));
}

}  // namespace vell
