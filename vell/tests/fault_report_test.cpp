// The fault report names the raising place relative to the source tree, so it
// reads the same whoever built the library and wherever.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/fault_capture.hpp"
#include "support/trees.hpp"
#include "vell/eval.hpp"
#include "vell/fault.hpp"
#include "vell/machine.hpp"
#include "vell/nesting.hpp"
#include "vell/syntax.hpp"
#include "vell/value.hpp"

namespace vell {
namespace {

// One way to raise a fault: `name` labels the case in failure output, and `body` must fault when
// called.
struct ReportCase {
  const char* name;
  std::function<void()> body;
};

// The report that `body`'s fault writes to standard error.
std::string report_of(const std::function<void()>& body) {
  ::testing::internal::CaptureStderr();
  // The body runs between the start and end of the capture, and the capture ends before the check
  // below, so the next case can start its own.
  const auto message = testing::fault_message(body);
  std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(message.has_value()) << "no fault";
  return report;
}

struct Place {
  std::string file;
  unsigned long line = 0;
};

// The place of "faulted at <file>:<line>:<column>:" in `report`; an empty file
// when the report has none.
Place place_of(const std::string& report) {
  const std::string marker = "faulted at ";
  const auto start = report.find(marker);
  if (start == std::string::npos) return {};
  const auto end = report.find(":\n", start);
  if (end == std::string::npos) return {};
  const std::string where = report.substr(start + marker.size(), end - start - marker.size());
  const auto column = where.rfind(':');
  // A colon at 0 leaves nothing to its left, and `column - 1` would wrap round to a search from
  // the end.
  if (column == std::string::npos || column == 0) return {};
  const auto line = where.rfind(':', column - 1);
  if (line == std::string::npos) return {};
  return {where.substr(0, line), std::stoul(where.substr(line + 1, column - line - 1))};
}

// Counts a last line without a newline too; a file that can't be opened gives 0.
std::size_t line_count(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

TEST(FaultReport, NamesAFileOfTheSourceTreeByItsRelativePath) {
  const std::vector<ReportCase> cases = {
      {"unbound name", [] { Machine().get(Identifier::s("missing")); }},
      {"integer division by zero", [] { Number::div(Number::integer(1), Number::integer(0)); }},
      {"not of a number",
       [] {
         Machine machine;
         deduce_expr(machine, Expr::not_(testing::integer(1)));
       }},
      {"nesting past the limit", [] { check_nesting(kMaxNesting + 1); }},
      {"raised by a caller", [] { fault("from the test"); }},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string report = report_of(c.body);
    const Place place = place_of(report);
    // Stops here on an empty path, because `*path.begin()` below needs at least one component.
    ASSERT_FALSE(place.file.empty()) << report;
    const std::filesystem::path path(place.file);
    EXPECT_TRUE(path.is_relative()) << report;
    // Holds only if the path has no "." or ".." steps or doubled separators.
    EXPECT_EQ(path.lexically_normal(), path) << report;
    EXPECT_EQ(*path.begin(), "vell") << report;
    // An absolute `path` would replace the root in this join instead of extending it.
    const std::filesystem::path source = std::filesystem::path(VELL_SOURCE_ROOT) / path;
    ASSERT_TRUE(std::filesystem::is_regular_file(source)) << report;
    EXPECT_GE(place.line, 1u) << report;
    // Shows that the line exists in that file, not that it is the raising one.
    EXPECT_LE(place.line, line_count(source)) << report;
  }
}

}  // namespace
}  // namespace vell
