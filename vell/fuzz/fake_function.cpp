/*
 * Plays a script against the machine that made the call: the actions run in order, then the
 * script's result setting picks what is returned. Clones hold the same script and budget by
 * pointer, so calls made through a clone bound to a name count towards the same totals. A fault
 * raised by an action leaves run() at once, and bindings already made stay.
 */
#include "fake_function.hpp"

#include <utility>

#include "vell/eval.hpp"
#include "vell/fault.hpp"

namespace vell::fuzz {

std::unique_ptr<VellFunction> FakeFunction::clone_box() const {
  return std::make_unique<FakeFunction>(budget_, script_);
}

void FakeFunction::fmt(std::string& out) const {
  // The name goes out as it is, ill-formed bytes included: a function's own
  // text is the host's business.
  out += "Fake(";
  out += script_->name;
  out += ')';
}

Value FakeFunction::run(ValueRef argument) const {
  CallBudget& budget = *budget_;
  // Past the budget a call is the identity, so a recursive script ends.
  if (++budget.calls > CallBudget::kMaxCalls || budget.work > CallBudget::kMaxWork) {
    return argument->copy();
  }
  Machine& machine = *budget.machine;
  ValueRef last;
  for (const Action& action : script_->actions) {
    switch (action.kind) {
      case Action::Kind::BindArgument: {
        const ValueRef previous = machine.bind(action.id, argument);
        break;
      }
      case Action::Kind::BindSelf: {
        const ValueRef previous =
            machine.bind(action.id, ValueRef::make(Value::function(clone_box())));
        break;
      }
      case Action::Kind::Read:
        last = machine.get(action.id);
        break;
      case Action::Kind::Evaluate:
        budget.work += action.size;
        // This break leaves the switch, not the loop. The charge stays, so later Evaluate and Run
        // actions are skipped too, while binds and reads go on. With work at 23990, an expression
        // of size 20 makes it 24010 and does not run.
        if (budget.work > CallBudget::kMaxWork) break;
        last = deduce_expr(machine, *action.expr);
        break;
      case Action::Kind::Run:
        budget.work += action.size;
        if (budget.work > CallBudget::kMaxWork) break;
        deduce(machine, action.statements);
        break;
      case Action::Kind::Fault:
        fault(kFaultPrefix + script_->name);
    }
  }
  switch (script_->result) {
    case Script::Result::Argument:
      return argument->copy();
    case Script::Result::Null:
      return Value::null();
    case Script::Result::Self:
      return Value::function(clone_box());
    case Script::Result::LastValue:
      break;
  }
  // Still empty when no Read or Evaluate has stored a value.
  return last ? last->copy() : Value::null();
}

}  // namespace vell::fuzz
