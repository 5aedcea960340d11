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

namespace vell {
namespace {

std::atomic<bool> g_hint_given{false};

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
  char program[64] = {0};
  if (FILE* comm = std::fopen("/proc/self/comm", "r")) {
    if (std::fgets(program, sizeof program, comm) != nullptr) {
      program[std::strcspn(program, "\n")] = '\0';
    }
    std::fclose(comm);
  }
  if (std::strcmp(name, program) == 0) return "<unnamed>";
  return name;
}

bool backtrace_enabled() {
  const char* setting = std::getenv(kBacktraceVariable);
  return setting != nullptr && setting[0] != '\0' && std::strcmp(setting, "0") != 0;
}

void write_report(const std::string& message, const std::source_location& where) {
  std::string report = "\nthread '" + thread_name() + "' faulted at " + where.file_name() + ":" +
                       std::to_string(where.line()) + ":" + std::to_string(where.column()) + ":\n" +
                       message + "\n";
  const bool trace = backtrace_enabled();
  if (!trace && !g_hint_given.exchange(true)) {
    report += "note: run with `";
    report += kBacktraceVariable;
    report += "=1` environment variable to display a backtrace\n";
  }
  std::fwrite(report.data(), 1, report.size(), stderr);
  if (trace) {
    void* frames[128];
    const int count = ::backtrace(frames, 128);
    std::fputs("stack backtrace:\n", stderr);
    std::fflush(stderr);
    ::backtrace_symbols_fd(frames, count, fileno(stderr));
  }
  std::fflush(stderr);
}

}  // namespace

void fault(std::string message, std::source_location where) {
  write_report(message, where);
  throw Fault(std::move(message));
}

}  // namespace vell
