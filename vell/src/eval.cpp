#include "vell/eval.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "nesting_guard.hpp"
#include "poll_step.hpp"
#include "step_run.hpp"
#include "value_boxes.hpp"
#include "vell/fault.hpp"
#include "vell/function.hpp"
#include "vell/nesting.hpp"
#include "vell/poll.hpp"

#include "number.hpp"

namespace vell {
namespace {

// ---- Results of nodes whose operands are known ----
//
// Expression evaluation recurses once per tree level, so its frames decide how
// deep a tree fits on a thread's stack. The recursive function below keeps only
// its operands; everything that builds a result or a fault message lives in
// these out-of-line functions, whose frames are gone again before the next
// level starts.

const char* kind_name(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      return "Value::Null";
    case Value::Kind::Boolean:
      return "Value::Boolean";
    case Value::Kind::String:
      return "Value::String";
    case Value::Kind::Number:
      return "Value::Number";
    case Value::Kind::Vector:
      return "Value::Vector";
    case Value::Kind::Function:
      break;
  }
  return "Value::Function";
}

[[gnu::noinline]] ValueRef boolean_result(bool value) {
  return ValueBoxes::emplace(Value::Boolean{value});
}

// Two numbers, the commonest operands: integers under Add, Sub or Mul first.
[[gnu::noinline]] ValueRef number_result(BinaryOperator op, const Number& left,
                                         const Number& right) {
  const auto* li = std::get_if<Number::Int>(&left.v);
  const auto* ri = std::get_if<Number::Int>(&right.v);
  if (li && ri && op != BinaryOperator::Div) {
    return ValueBoxes::emplace(Number::integer(integer_arithmetic(op, li->value, ri->value)));
  }
  return ValueBoxes::emplace(arithmetic(op, left, right));
}

[[gnu::noinline]] ValueRef binary_result(BinaryOperator op, const Value& left, const Value& right) {
  // Two integers under Add, Sub or Mul, the commonest case, before anything else.
  if (const auto* l = std::get_if<Value::Number>(&left.v)) {
    if (const auto* r = std::get_if<Value::Number>(&right.v)) {
      const auto* li = std::get_if<Number::Int>(&l->v);
      const auto* ri = std::get_if<Number::Int>(&r->v);
      if (li && ri && op != BinaryOperator::Div) {
        return ValueBoxes::emplace(Number::integer(integer_arithmetic(op, li->value, ri->value)));
      }
      return ValueBoxes::emplace(arithmetic(op, *l, *r));
    }
  } else if (const auto* l = std::get_if<Value::String>(&left.v)) {
    if (const auto* r = std::get_if<Value::String>(&right.v)) {
      if (op != BinaryOperator::Add) fault("Unknown binary operation for Value::String");
      std::string sum;
      sum.reserve(l->value.size() + r->value.size());
      sum += l->value;
      sum += r->value;
      return ValueBoxes::emplace(Value::String{std::move(sum)});
    }
  }
  fault("Binary operator for unknown type");
}

// The negation of a Boolean operand; anything else faults.
bool negation(const Value& operand) {
  const auto* b = std::get_if<Value::Boolean>(&operand.v);
  if (!b) fault("The not expression must be used on a boolean value");
  return !b->value;
}

// A miss asks Machine::get, which looks again and raises the fault with its
// message (or finds a binding another thread has just made, which is as good a
// result as the first look's).
[[gnu::noinline]] ValueRef unbound(Machine& machine, const Identifier& id) {
  return machine.get(id);
}

[[gnu::noinline]] ValueRef call_result(Machine& machine, const Expr::Call& node,
                                       ValueRef argument) {
  const Identifier& id = node.function;
  // Our own reference keeps the function object alive for the whole call, even
  // when the name is rebound meanwhile.
  ValueRef function = machine.find(id, node.cache);
  if (!function) function = unbound(machine, id);
  const auto* f = std::get_if<Value::Function>(&function->v);
  if (!f) {
    std::string message = "Expected ";
    id.fmt(message);
    message += " to be Value::Function, got ";
    message += kind_name(*function);
    fault(std::move(message));
  }
  const HostCall host_call;
  return ValueBoxes::make(f->f->run(std::move(argument)));
}

// ---- Expressions ----

// The value of a variable, found through the node's cache.
inline ValueRef variable(Machine& machine, const Expr::Ident& node) {
  if (ValueRef value = machine.find(node.id, node.cache)) return value;
  return unbound(machine, node.id);
}

ValueRef evaluate(Machine& machine, const Expr& expr);
void evaluate_scalar(Machine& machine, const Expr& expr, Store::Reading& out);

[[gnu::noinline]] ValueRef vector_result(Machine& machine, const std::vector<ExprRef>& items) {
  std::vector<ValueRef> values;
  values.reserve(items.size());
  for (const ExprRef& item : items) values.push_back(evaluate(machine, *item));
  return ValueBoxes::make(Value::vector(std::move(values)));
}

// The Null and Boolean values a variable read by copy stands for: made once,
// never freed, so that a reference to one stays valid on every thread until
// the process ends.
[[gnu::noinline]] const Value& scalar_value(Value::Kind kind, bool boolean) {
  static const Value* const values[3] = {new Value(Value::Null{}), new Value(Value::Boolean{false}),
                                         new Value(Value::Boolean{true})};
  return *values[kind == Value::Kind::Null ? 0 : 1 + boolean];
}

// The value of an operand for as long as its parent needs it. A literal
// operand is borrowed from the tree, which outlives the evaluation, so it costs
// no reference count. A variable bound to a Null, Boolean or Number is read by
// copy under the store's lock (Store::read), so reading it raises and drops no
// count either; so is the Boolean or Number that an operator or a comparison
// of such operands gives (evaluate_scalar), which is never boxed. A variable
// bound to anything else, and any other operand, holds a reference. A leaf,
// literal or variable, is still one level: it is refused exactly where
// evaluating it would be, but it runs nothing that could go deeper, so it is
// read here without a frame of its own or a level taken.
class Operand {
 public:
  Operand(Machine& machine, const Expr& expr,
          const std::source_location& where = std::source_location::current()) {
    if (const auto* literal = std::get_if<Expr::Literal>(&expr.v)) {
      NestingGuard::refuse_at_limit(where);
      value_ = literal->value.get();
      return;
    }
    if (const auto* ident = std::get_if<Expr::Ident>(&expr.v)) {
      NestingGuard::refuse_at_limit(where);
      if (!machine.read(ident->id, ident->cache, reading_)) {
        reading_.shared = unbound(machine, ident->id);
      }
    } else {
      evaluate_scalar(machine, expr, reading_);
    }
    if (reading_.shared) {
      value_ = reading_.shared.get();
    } else if (reading_.kind != Value::Kind::Number) {
      value_ = &scalar_value(reading_.kind, reading_.boolean);
    }
  }

  // The operand's number, when it is one.
  const Number* number() const noexcept {
    return value_ == nullptr ? &reading_.number : std::get_if<Number>(&value_->v);
  }

  // The operand's value, or nullptr for a number read by copy (AsValue).
  const Value* value() const noexcept { return value_; }

 private:
  Store::Reading reading_;
  const Value* value_ = nullptr;  // nullptr: a number read by copy, in reading_
};

// An operand as a value, for the paths that are not the numbers' own: a
// number read by copy is given a Value here, in the frame of an out-of-line
// helper, so that the recursive frame does not carry one.
class AsValue {
 public:
  explicit AsValue(const Operand& operand) : value_(operand.value()) {
    if (value_ == nullptr) value_ = &made_.emplace(*operand.number());
  }
  const Value& operator*() const noexcept { return *value_; }

 private:
  std::optional<Value> made_;
  const Value* value_;
};

[[gnu::noinline]] ValueRef binary_result(BinaryOperator op, const Operand& left,
                                         const Operand& right) {
  return binary_result(op, *AsValue(left), *AsValue(right));
}

[[gnu::noinline]] bool equal(const Operand& left, const Operand& right) {
  return equal(*AsValue(left), *AsValue(right));
}

[[gnu::noinline]] bool negation(const Operand& operand) {
  return negation(*AsValue(operand));
}

// Negative, zero or positive as the left operand is below, equal to or above
// the right one.
[[gnu::noinline]] int order(const Operand& left, const Operand& right) {
  const Number* l = left.number();
  const Number* r = right.number();
  if (!l || !r) fault("Both left-hand and right-hand side values must be a number");
  return compare(*l, *r);
}

// One frame per tree level, holding the operands and nothing else: whatever
// builds a result or a fault message lives in the out-of-line helpers above.
// Operands are evaluated in separate statements, left first.
ValueRef evaluate(Machine& machine, const Expr& expr) {
  const NestingGuard level;
  // Every node that can do more work below it passes here, so a tree that
  // shares its subtrees gives the host its chance at bounded intervals too.
  poll();
  switch (expr.kind()) {
    case Expr::Kind::Literal:
      return std::get_if<Expr::Literal>(&expr.v)->value;
    case Expr::Kind::Ident:
      return variable(machine, *std::get_if<Expr::Ident>(&expr.v));
    case Expr::Kind::BinaryOp: {
      const auto& node = *std::get_if<Expr::BinaryOp>(&expr.v);
      const Operand left(machine, *node.left);
      const Operand right(machine, *node.right);
      if (const Number* l = left.number()) {
        if (const Number* r = right.number()) return number_result(node.op, *l, *r);
      }
      return binary_result(node.op, left, right);
    }
    case Expr::Kind::Equals: {
      const auto& node = *std::get_if<Expr::Equals>(&expr.v);
      const Operand left(machine, *node.left);
      const Operand right(machine, *node.right);
      if (const Number* l = left.number()) {
        if (const Number* r = right.number()) return boolean_result(equal(*l, *r));
      }
      return boolean_result(equal(left, right));
    }
    case Expr::Kind::Not: {
      const Operand operand(machine, *std::get_if<Expr::Not>(&expr.v)->operand);
      return boolean_result(negation(operand));
    }
    case Expr::Kind::GreaterThan: {
      const auto& node = *std::get_if<Expr::GreaterThan>(&expr.v);
      const Operand left(machine, *node.left);
      const Operand right(machine, *node.right);
      return boolean_result(order(left, right) > 0);
    }
    case Expr::Kind::LessThan: {
      const auto& node = *std::get_if<Expr::LessThan>(&expr.v);
      const Operand left(machine, *node.left);
      const Operand right(machine, *node.right);
      return boolean_result(order(left, right) < 0);
    }
    case Expr::Kind::Call: {
      const auto& node = *std::get_if<Expr::Call>(&expr.v);
      ValueRef argument = evaluate(machine, *node.argument);
      return call_result(machine, node, std::move(argument));
    }
    case Expr::Kind::Vector:
      break;
  }
  return vector_result(machine, std::get_if<Expr::Vector>(&expr.v)->items);
}

// An operand that is neither a literal nor a variable, for its parent alone:
// evaluate's work, level, poll step and faults, but a Number or Boolean
// result is written into `out` by copy (its kind set), not boxed, since the
// parent only reads it; any other result is a reference in `out.shared`.
// `out` is as a fresh Reading leaves it.
void evaluate_scalar(Machine& machine, const Expr& expr, Store::Reading& out) {
  switch (expr.kind()) {
    case Expr::Kind::BinaryOp: {
      const NestingGuard level;
      poll();
      const auto& node = *std::get_if<Expr::BinaryOp>(&expr.v);
      const Operand left(machine, *node.left);
      const Operand right(machine, *node.right);
      if (const Number* l = left.number()) {
        if (const Number* r = right.number()) {
          put_arithmetic(node.op, *l, *r, out.number);
          out.kind = Value::Kind::Number;
          return;
        }
      }
      out.shared = binary_result(node.op, left, right);
      return;
    }
    case Expr::Kind::Equals: {
      const NestingGuard level;
      poll();
      const auto& node = *std::get_if<Expr::Equals>(&expr.v);
      const Operand left(machine, *node.left);
      const Operand right(machine, *node.right);
      const Number* l = left.number();
      const Number* r = right.number();
      out.boolean = l != nullptr && r != nullptr ? equal(*l, *r) : equal(left, right);
      out.kind = Value::Kind::Boolean;
      return;
    }
    case Expr::Kind::Not: {
      const NestingGuard level;
      poll();
      const Operand operand(machine, *std::get_if<Expr::Not>(&expr.v)->operand);
      out.boolean = negation(operand);
      out.kind = Value::Kind::Boolean;
      return;
    }
    case Expr::Kind::GreaterThan: {
      const NestingGuard level;
      poll();
      const auto& node = *std::get_if<Expr::GreaterThan>(&expr.v);
      const Operand left(machine, *node.left);
      const Operand right(machine, *node.right);
      out.boolean = order(left, right) > 0;
      out.kind = Value::Kind::Boolean;
      return;
    }
    case Expr::Kind::LessThan: {
      const NestingGuard level;
      poll();
      const auto& node = *std::get_if<Expr::LessThan>(&expr.v);
      const Operand left(machine, *node.left);
      const Operand right(machine, *node.right);
      out.boolean = order(left, right) < 0;
      out.kind = Value::Kind::Boolean;
      return;
    }
    default:
      break;
  }
  out.shared = evaluate(machine, expr);
}

// ---- Statements ----

[[gnu::noinline]] bool is_true(const Value& condition) {
  const auto* b = std::get_if<Value::Boolean>(&condition.v);
  if (!b) fault("Expected deduced condition to be a bool, got other type");
  return b->value;
}

// The Function value holds a clone: the statement keeps its own object.
[[gnu::noinline]] void bind_function(Machine& machine, const Statement::Fn& statement) {
  poll();
  ValueRef value = ValueBoxes::make(Value::function(statement.function->clone_box()));
  const ValueRef previous = machine.bind(statement.id, std::move(value));
}

// The number a literal holds, or nullptr.
const Number* literal_number(const Expr& expr) noexcept {
  const auto* literal = std::get_if<Expr::Literal>(&expr.v);
  return literal == nullptr ? nullptr : std::get_if<Number>(&literal->value->v);
}

// Whether `node` is `<the Let's own name> <op> <number literal>`, a counter's
// step, which the Let may run under its binding's lock alone.
bool is_own_step(const Statement::Let& let, const Expr::BinaryOp& node) noexcept {
  const auto* ident = std::get_if<Expr::Ident>(&node.left->v);
  return ident != nullptr && literal_number(*node.right) != nullptr && ident->id == let.id;
}

// A counter's step (step_run.hpp) as a Store::NumberStep, `context` being its node.
bool step_number(Number& number, const void* context) {
  const auto& node = *static_cast<const Expr::BinaryOp*>(context);
  return step_number(number, node.op, *literal_number(*node.right));
}

// What binary_number left for its Let to do.
enum class Outcome { Bound, Number, Boxed };

// A binary operator's value as evaluate gives it, but a result of two numbers
// as a bare Number in `number` rather than in a box, for a Let to write over
// the number it replaces; or, for a counter's step (is_own_step) on a number
// its binding holds alone, the binding stepped in place (Store::step_number):
// one lock, the unique one, taken instead of a shared lock to read the name
// and the unique one to bind it, as if no other thread ran between the two.
// The level, the step of the poll and the leaves' refusal at the limit are
// evaluate's (at the limit the operands are left to refuse, as evaluate's
// do); the operands are released, and the level given back, before the caller
// binds anything, as when evaluate returns.
Outcome binary_number(Machine& machine, const Statement::Let& let, const Expr::BinaryOp& node,
                      Number& number, ValueRef& value) {
  const NestingGuard level;
  poll();
  if (is_own_step(let, node) && detail::t_thread.levels < kMaxNesting &&
      machine.step_number(let.id, let.cache, step_number, &node)) {
    return Outcome::Bound;
  }
  const Operand left(machine, *node.left);
  const Operand right(machine, *node.right);
  if (const Number* l = left.number()) {
    if (const Number* r = right.number()) {
      put_arithmetic(node.op, *l, *r, number);
      return Outcome::Number;
    }
  }
  value = binary_result(node.op, left, right);
  return Outcome::Boxed;
}

// Whether a node of this kind gives a Boolean whenever it does not fault.
bool gives_boolean(Expr::Kind kind) noexcept {
  return kind == Expr::Kind::Equals || kind == Expr::Kind::Not ||
         kind == Expr::Kind::GreaterThan || kind == Expr::Kind::LessThan;
}

// A Let, out of the recursive execute so that its frame does not carry the
// operands. A number computed by a binary operator is written over the number
// the name is bound to when the binding holds that alone (Store::assign_number),
// and a comparison's or a not's Boolean over a Boolean so held
// (Store::assign_boolean): no box is made and none freed.
[[gnu::noinline]] void let_statement(Machine& machine, const Statement::Let& let) {
  ValueRef value;
  if (gives_boolean(let.expr->kind())) {
    Store::Reading result;
    evaluate_scalar(machine, *let.expr, result);
    if (machine.assign_boolean(let.id, let.cache, result.boolean)) return;
    value = boolean_result(result.boolean);
  } else if (const auto* op = std::get_if<Expr::BinaryOp>(&let.expr->v)) {
    Number number;
    switch (binary_number(machine, let, *op, number, value)) {
      case Outcome::Bound:
        return;
      case Outcome::Number:
        if (machine.assign_number(let.id, let.cache, number)) return;
        value = ValueBoxes::emplace(number);
        break;
      case Outcome::Boxed:
        break;
    }
  } else {
    value = evaluate(machine, *let.expr);
  }
  // The replaced value is released here, after insert has let go of its
  // lock. The name is borrowed from the tree: the store copies it only for a
  // new binding.
  const ValueRef previous = machine.bind(let.id, let.cache, std::move(value));
}

void execute(Machine& machine, const Statement& statement);
template <class Iterator>
void execute_list(Machine& machine, Iterator first, Iterator last);

// An If or an Fn: apart from the Let, so that running a Let, nearly every
// statement, saves and restores no registers on its way to let_statement.
[[gnu::noinline]] void execute_other(Machine& machine, const Statement& statement) {
  if (const auto* node = std::get_if<Statement::If>(&statement.v)) {
    // The condition's value is released once the chosen list has finished.
    const ValueRef condition = evaluate(machine, *node->condition);
    const std::vector<StatementRef>& chosen = is_true(*condition) ? node->then : node->otherwise;
    const NestingGuard level;
    execute_list(machine, chosen.begin(), chosen.end());
    return;
  }
  bind_function(machine, *std::get_if<Statement::Fn>(&statement.v));
}

inline void execute(Machine& machine, const Statement& statement) {
  if (const auto* let = std::get_if<Statement::Let>(&statement.v)) {
    return let_statement(machine, *let);
  }
  execute_other(machine, statement);
}

// ---- Runs of steps ----

// The node of a Let that is a counter's step (is_own_step), or nullptr.
const Expr::BinaryOp* own_step(const Statement::Let& let) noexcept {
  const auto* node = std::get_if<Expr::BinaryOp>(&let.expr->v);
  return node != nullptr && is_own_step(let, *node) ? node : nullptr;
}

// The node of `statement` when it is a counter's step of `id`, or nullptr.
const Expr::BinaryOp* step_of(const Statement& statement, const Identifier& id) noexcept {
  const auto* let = std::get_if<Statement::Let>(&statement.v);
  return let != nullptr && let->id == id ? own_step(*let) : nullptr;
}

inline const Statement& statement_of(const StatementRef& statement) noexcept {
  return *statement;
}
inline const Statement& statement_of(const Statement& statement) noexcept {
  return statement;
}
inline const Statement& statement_of(const Statement* statement) noexcept {
  return *statement;
}

// `let`, a counter's step by `node`, and the steps of its name that follow
// it from `next` on, run as one StepRun (step_run.hpp): how many Lets ran,
// or 0 when none did and `let` is to run as usual. A run is made only where
// each of its Lets would have stepped in place as it ran: within the nesting
// limit and the stack that binary_number's level checks. Each Let it runs is
// the one step of the poll that binary_number would have counted: the first
// Let's is taken as binary_number takes it, under a level, so that the hook
// runs there when it is due, and the run ends before the next step at which
// it is due. A run refused gives that step back, for `let` to take again.
template <class Iterator>
[[gnu::noinline]] std::size_t step_run(Machine& machine, const Statement::Let& let,
                                       const Expr::BinaryOp& node, Iterator next, Iterator last) {
  // A lone step, the common case, costs one look at the next statement.
  const Expr::BinaryOp* step = step_of(statement_of(*next), let.id);
  if (step == nullptr || detail::t_thread.levels + 1 >= kMaxNesting ||
      detail::stack_position() < detail::t_thread.stack_floor) {
    return 0;
  }
  {
    const NestingGuard level;
    poll();
  }
  const std::size_t most =
      std::min<std::size_t>(StepRun::kMostSteps, detail::t_thread.poll_countdown);
  StepRun run;
  run.push(node.op, *literal_number(*node.right));
  while (step != nullptr && run.size() < most) {
    run.push(step->op, *literal_number(*step->right));
    step = ++next != last ? step_of(statement_of(*next), let.id) : nullptr;
  }
  const std::size_t ran =
      run.size() < 2 ? 0 : machine.step_number_run(let.id, let.cache, StepRun::apply_to, &run);
  if (ran == 0) {
    ++detail::t_thread.poll_countdown;
    return 0;
  }
  detail::t_thread.poll_countdown -= static_cast<std::uint32_t>(ran - 1);
  return ran;
}

// Runs the statements of [first, last) in order, each as execute does, but a
// counter's steps on one name that follow each other as runs.
template <class Iterator>
void execute_list(Machine& machine, Iterator first, Iterator last) {
  while (first != last) {
    const Statement& statement = statement_of(*first);
    ++first;
    if (const auto* let = std::get_if<Statement::Let>(&statement.v)) {
      if (const Expr::BinaryOp* node = own_step(*let); node != nullptr && first != last) {
        if (const std::size_t ran = step_run(machine, *let, *node, first, last); ran != 0) {
          first += static_cast<std::ptrdiff_t>(ran - 1);
          continue;
        }
      }
      let_statement(machine, *let);
    } else {
      execute_other(machine, statement);
    }
  }
}

}  // namespace

ValueRef deduce_expr(Machine& machine, const Expr& expr) {
  return evaluate(machine, expr);
}

ValueRef deduce_expr(Machine& machine, Expr&& expr) {
  const Expr owned = std::move(expr);
  const ProgramEntry entry;
  return evaluate(machine, owned);
}

void deduce(Machine& machine, std::span<const StatementRef> statements) {
  const ProgramEntry entry;
  execute_list(machine, statements.begin(), statements.end());
}

void deduce(Machine& machine, std::span<const Statement* const> statements) {
  execute_list(machine, statements.begin(), statements.end());
}

void deduce(Machine& machine, const Statement& statement) {
  execute(machine, statement);
}

void deduce(Machine& machine, const std::vector<Statement>& statements) {
  const ProgramEntry entry;
  execute_list(machine, statements.begin(), statements.end());
}

void deduce(Machine& machine, std::vector<Statement>&& statements) {
  // Taken over, so that whatever a fault leaves unrun is already dropped when
  // the fault reaches the caller.
  const std::vector<Statement> owned = std::move(statements);
  deduce(machine, owned);
}

void deduce_binding(Machine& machine, Identifier&& id, ValueRef value) {
  const ProgramEntry entry;
  {
    const NestingGuard level;
    poll();
  }
  // The replaced value is released after the store has let go of its lock.
  const ValueRef previous = machine.bind(std::move(id), std::move(value));
}

void deduce_binding(Machine& machine, const Identifier& id, const NameCache& cache,
                    ValueRef value) {
  const ProgramEntry entry;
  {
    const NestingGuard level;
    poll();
  }
  // The replaced value is released after the store has let go of its lock.
  const ValueRef previous = machine.bind(id, cache, std::move(value));
}

void deduce_binding(Machine& machine, const Identifier& id, const NameCache& cache,
                    const Number& number) {
  const ProgramEntry entry;
  {
    const NestingGuard level;
    poll();
  }
  // Written in place only under the binding's unique lock and only over a
  // number no other binding, tree or reader holds: nobody sees it change.
  if (machine.assign_number(id, cache, number)) return;
  const ValueRef previous = machine.bind(id, cache, ValueBoxes::emplace(number));
}

}  // namespace vell
