// A binding run as the statement binding a literal would run: it takes a
// level and a poll step, and binds only when neither refuses. The forms for
// a name kept with its cache, a number among them, which is written over the
// number the binding holds when nothing else holds that one.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "nesting_guard.hpp"
#include "support/fault_capture.hpp"
#include "thread_state.hpp"
#include "vell/eval.hpp"
#include "vell/machine.hpp"
#include "vell/name_cache.hpp"
#include "vell/nesting.hpp"
#include "vell/poll.hpp"
#include "vell/syntax.hpp"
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

// A name as a host keeps it: the identifier and its cache, both outliving
// every binding made through them.
struct KeptName {
  Identifier id = Identifier::s("x");
  NameCache cache;

  void bind(Machine& machine, const Number& number) {
    deduce_binding(machine, id, cache, number);
  }
  void bind(Machine& machine, Value value) {
    deduce_binding(machine, id, cache, ValueRef::make(std::move(value)));
  }
};

std::string bound_text(const Machine& machine, const char* name) {
  const ValueRef value = machine.find(Identifier::s(name));
  return value ? text_of(*value) : "unbound";
}

ExprRef ident(const char* name) {
  return std::make_shared<const Expr>(Expr::ident(Identifier::s(name)));
}

// Each case takes a hold on the number x is bound to, with x's binding
// already written in place once; x is then rebound to other numbers, and the
// hold must still read Int(2).
struct Holder {
  const char* name;
  // Takes the hold and returns how to read it back.
  std::function<std::function<std::string()>(Machine&, KeptName&)> take;
};

TEST(DeduceBindingTest, NumberHeldElsewhereIsNeverWrittenOver) {
  const Holder holders[] = {
      {"another binding",
       [](Machine& machine, KeptName&) {
         deduce(machine, Statement::let(Identifier::s("y"), ident("x")));
         return std::function<std::string()>([&machine] { return bound_text(machine, "y"); });
       }},
      {"a vector's element",
       [](Machine& machine, KeptName&) {
         deduce(machine, Statement::let(Identifier::s("v"),
                                        std::make_shared<const Expr>(
                                            Expr::vector(std::vector<ExprRef>{ident("x")}))));
         return std::function<std::string()>([&machine] {
           const ValueRef v = machine.find(Identifier::s("v"));
           return text_of(*std::get<Value::Vector>(v->v).items.at(0));
         });
       }},
      {"a caller's reference",
       [](Machine& machine, KeptName& x) {
         auto value = std::make_shared<ValueRef>(machine.find(x.id, x.cache));
         return std::function<std::string()>([value] { return text_of(**value); });
       }},
      {"the literal of a tree that bound it",
       [](Machine& machine, KeptName& x) {
         // A let of a literal binds the tree's own value, which the tree
         // keeps for its next run.
         auto let = std::make_shared<const Statement>(Statement::let(
             x.id, std::make_shared<const Expr>(Expr::literal(Value::integer(2)))));
         deduce(machine, *let);
         return std::function<std::string()>([let] {
           const Expr& literal = *std::get<Statement::Let>(let->v).expr;
           return text_of(*std::get<Expr::Literal>(literal.v).value);
         });
       }},
  };
  for (const Holder& holder : holders) {
    Machine machine;
    KeptName x;
    x.bind(machine, Number::integer(1));  // a new binding: boxed, its place cached
    x.bind(machine, Number::integer(2));  // held alone: written over
    const std::function<std::string()> held = holder.take(machine, x);
    EXPECT_EQ(held(), "Number(Int(2))") << holder.name;
    x.bind(machine, Number::integer(3));
    x.bind(machine, Number::floating(4.5));
    EXPECT_EQ(held(), "Number(Int(2))") << holder.name;
    EXPECT_EQ(bound_text(machine, "x"), "Number(Float(4.5))") << holder.name;
    // The hold let go of, the binding holds its number alone again.
    x.bind(machine, Number::integer(5));
    EXPECT_EQ(bound_text(machine, "x"), "Number(Int(5))") << holder.name;
  }
}

// A binding of each kind replaced by numbers and back: the binding always
// reads as the last value bound, whichever path bound it.
TEST(DeduceBindingTest, OtherKindsReplacedByNumbersAndBack) {
  struct Case {
    const char* name;
    std::function<Value()> make;
  };
  const Case cases[] = {
      {"Null", [] { return Value::null(); }},
      {"Boolean", [] { return Value::boolean(true); }},
      {"String", [] { return Value::string("a string longer than the inline buffer"); }},
      {"Vector", [] { return Value::vector({ValueRef::make(Value::integer(2))}); }},
      {"Int", [] { return Value::integer(-7); }},
      {"Float", [] { return Value::floating(-0.0); }},
  };
  for (const Case& c : cases) {
    Machine machine;
    KeptName x;
    const std::string other = text_of(c.make());
    x.bind(machine, c.make());
    EXPECT_EQ(bound_text(machine, "x"), other) << c.name;
    x.bind(machine, Number::integer(7));
    EXPECT_EQ(bound_text(machine, "x"), "Number(Int(7))") << c.name;
    x.bind(machine, Number::floating(0.25));
    EXPECT_EQ(bound_text(machine, "x"), "Number(Float(0.25))") << c.name;
    x.bind(machine, c.make());
    EXPECT_EQ(bound_text(machine, "x"), other) << c.name;
    x.bind(machine, Number::integer(8));
    EXPECT_EQ(bound_text(machine, "x"), "Number(Int(8))") << c.name;
  }
}

// The number form refused by the level and by the poll, unbound and over a
// number held alone: the store is left as it was.
TEST(DeduceBindingTest, RefusedNumberLeavesTheBindingAsItWas) {
  struct Refusal {
    const char* name;
    std::function<void(const std::function<void()>&)> around;
    std::string error;
  };
  const Refusal refusals[] = {
      {"at the nesting limit",
       [](const std::function<void()>& bind) {
         struct Reset {
           ~Reset() { detail::t_thread.levels = 0; }
         } reset;
         detail::t_thread.levels = kMaxNesting;
         const HostCall call;
         bind();
       },
       "Nesting exceeds the limit of 10000 levels"},
      {"by the poll hook",
       [](const std::function<void()>& bind) {
         set_poll_hook(&throwing_hook);
         detail::t_thread.poll_countdown = 1;
         try {
           bind();
         } catch (...) {
           set_poll_hook(nullptr);
           throw;
         }
         set_poll_hook(nullptr);
       },
       "stopped"},
  };
  for (const Refusal& refusal : refusals) {
    for (const bool bound : {false, true}) {
      Machine machine;
      KeptName x;
      if (bound) {
        x.bind(machine, Number::integer(1));
        x.bind(machine, Number::integer(2));
      }
      const std::string before = bound_text(machine, "x");
      std::string error;
      ::testing::internal::CaptureStderr();
      try {
        refusal.around([&] { x.bind(machine, Number::integer(9)); });
      } catch (const std::exception& e) {
        error = e.what();
      }
      ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(error, refusal.error) << refusal.name << ", bound: " << bound;
      EXPECT_EQ(bound_text(machine, "x"), before) << refusal.name << ", bound: " << bound;
      EXPECT_EQ(detail::t_thread.levels, 0u) << refusal.name;
    }
  }
}

}  // namespace
}  // namespace vell
