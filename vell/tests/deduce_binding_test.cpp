// A binding run as the statement binding a literal would run: it takes a
// level and a poll step, and binds only when neither refuses.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "nesting_guard.hpp"
#include "support/fault_capture.hpp"
#include "thread_state.hpp"
#include "vell/eval.hpp"
#include "vell/machine.hpp"
#include "vell/nesting.hpp"
#include "vell/poll.hpp"
#include "vell/text.hpp"
#include "vell/value.hpp"

namespace vell {
namespace {

void throwing_hook() {
  throw std::runtime_error("stopped");
}

TEST(DeduceBindingTest, BindsAndReleasesThePreviousValue) {
  Machine machine;
  const ValueRef first = ValueRef::make(Value::string("first"));
  deduce_binding(machine, Identifier::s("x"), first);
  EXPECT_TRUE(machine.find(Identifier::s("x")).same(first));
  EXPECT_EQ(first.use_count(), 2u);
  deduce_binding(machine, Identifier::s("x"), ValueRef::make(Value::integer(2)));
  EXPECT_EQ(first.use_count(), 1u);
  EXPECT_EQ(text_of(*machine.find(Identifier::s("x"))), "Number(Int(2))");
}

// Each refusal leaves the name unbound.
TEST(DeduceBindingTest, RefusedByTheNestingLimitAndByThePollHook) {
  struct Case {
    const char* name;
    std::function<void(Machine&)> run;
    std::string error;
  };
  const Case cases[] = {
      {"a call out already holding the limit",
       [](Machine& machine) {
         // Outlives the call, whose end puts back the levels it held.
         struct Reset {
           ~Reset() { detail::t_thread.levels = 0; }
         } reset;
         detail::t_thread.levels = kMaxNesting;
         const HostCall call;
         deduce_binding(machine, Identifier::s("x"), ValueRef::make(Value::null()));
       },
       "Nesting exceeds the limit of 10000 levels"},
      {"a poll hook that throws at this step",
       [](Machine& machine) {
         set_poll_hook(&throwing_hook);
         detail::t_thread.poll_countdown = 1;
         try {
           deduce_binding(machine, Identifier::s("x"), ValueRef::make(Value::null()));
         } catch (...) {
           set_poll_hook(nullptr);
           throw;
         }
         set_poll_hook(nullptr);
       },
       "stopped"},
  };
  for (const Case& c : cases) {
    Machine machine;
    std::string error;
    ::testing::internal::CaptureStderr();
    try {
      c.run(machine);
    } catch (const std::exception& e) {
      error = e.what();
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_FALSE(machine.find(Identifier::s("x"))) << c.name;
    EXPECT_EQ(detail::t_thread.levels, 0u) << c.name;
  }
}

}  // namespace
}  // namespace vell
