// A host that installs a fault sink receives every report whole, and standard
// error none of it.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/fault_capture.hpp"
#include "vell/fault.hpp"

namespace vell {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_reports;

void keep_report(std::string_view report) noexcept {
  const std::lock_guard lock(g_mutex);
  g_reports.emplace_back(report);
}

// Installs keep_report for the life of the fixture and captures standard
// error, which must stay empty.
class FaultSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_reports.clear();
    set_fault_sink(&keep_report);
    ::testing::internal::CaptureStderr();
  }
  void TearDown() override {
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    set_fault_sink(nullptr);
    unsetenv(kBacktraceVariable);
  }
};

std::string heading(const std::string& thread, const std::source_location& where) {
  return "\nthread '" + thread + "' faulted at " + where.file_name() + ":" +
         std::to_string(where.line()) + ":" + std::to_string(where.column()) + ":\n";
}

const std::string kHint =
    "note: run with `VELL_BACKTRACE=1` environment variable to display a backtrace\n";

// Raises `message` at `where` on a thread named `name` (the main thread when
// `name` is empty) and returns what the sink received meanwhile.
std::vector<std::string> reports_of(const char* name, const std::string& message,
                                    const std::source_location& where) {
  auto raise = [&] {
    if (name != nullptr && name[0] != '\0') pthread_setname_np(pthread_self(), name);
    EXPECT_EQ(testing::fault_message([&] { fault(message, where); }), message);
  };
  if (name == nullptr) {
    raise();
  } else {
    std::thread(raise).join();
  }
  const std::lock_guard lock(g_mutex);
  return std::exchange(g_reports, {});
}

TEST_F(FaultSinkTest, ReceivesExactlyTheReport) {
  struct Case {
    const char* thread;  // nullptr: the main thread; "": a thread nobody named
    const char* shown;
  };
  const Case cases[] = {{nullptr, "main"}, {"worker 7", "worker 7"}, {"", "<unnamed>"}};
  const std::source_location where = std::source_location::current();
  for (const Case& c : cases) {
    // The hint comes once per process, whichever fault is the first: a second
    // report is certain to go without it.
    std::vector<std::string> first = reports_of(c.thread, "first\nof two", where);
    const std::string expected = heading(c.shown, where) + "first\nof two\n";
    ASSERT_EQ(first.size(), 1u) << c.shown;
    EXPECT_TRUE(first[0] == expected || first[0] == expected + kHint) << first[0];
    EXPECT_EQ(reports_of(c.thread, "second", where),
              std::vector<std::string>{heading(c.shown, where) + "second\n"})
        << c.shown;
  }
}

// The backtrace is part of the report: it goes to the sink, after the
// message, one line per frame, and no hint comes with it.
TEST_F(FaultSinkTest, ReceivesTheBacktrace) {
  setenv(kBacktraceVariable, "1", 1);
  const std::source_location where = std::source_location::current();
  const std::vector<std::string> reports = reports_of(nullptr, "traced", where);
  ASSERT_EQ(reports.size(), 1u);
  const std::string start = heading("main", where) + "traced\nstack backtrace:\n";
  ASSERT_EQ(reports[0].substr(0, start.size()), start);
  const std::string frames = reports[0].substr(start.size());
  EXPECT_GE(std::count(frames.begin(), frames.end(), '\n'), 2);
  EXPECT_EQ(frames.back(), '\n');
  EXPECT_EQ(frames.find("note: run with"), std::string::npos);
}

// With the sink removed, reports go to standard error again.
TEST(FaultSinkDefault, WritesToStandardErrorOnceTheSinkIsRemoved) {
  set_fault_sink(&keep_report);
  set_fault_sink(nullptr);
  g_reports.clear();
  const std::source_location where = std::source_location::current();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(testing::fault_message([&] { fault("to stderr", where); }), "to stderr");
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(written.substr(0, heading("main", where).size() + 10),
            heading("main", where) + "to stderr\n");
  EXPECT_TRUE(g_reports.empty());
}

}  // namespace
}  // namespace vell
