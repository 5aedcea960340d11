#include "vell/eval.hpp"

#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "vell/fault.hpp"
#include "vell/function.hpp"
#include "vell/nesting.hpp"

namespace vell {
namespace {

// ---- Numbers ----

// Conversion follows the current rounding mode, which is round-to-nearest,
// ties to even, unless the host program changed it.
double as_double(const Number& number) {
  if (const auto* i = std::get_if<Number::Int>(&number.v)) return static_cast<double>(i->value);
  return std::get<Number::Float>(number.v).value;
}

// Integer Add, Sub and Mul wrap modulo 2^64: computed on the unsigned type,
// where wrapping is defined, and converted back, which is modular since C++20.
std::int64_t wrap(std::uint64_t result) {
  return static_cast<std::int64_t>(result);
}

std::int64_t integer_arithmetic(BinaryOperator op, std::int64_t left, std::int64_t right) {
  const auto l = static_cast<std::uint64_t>(left);
  const auto r = static_cast<std::uint64_t>(right);
  switch (op) {
    case BinaryOperator::Add:
      return wrap(l + r);
    case BinaryOperator::Sub:
      return wrap(l - r);
    case BinaryOperator::Mul:
      return wrap(l * r);
    case BinaryOperator::Div:
      break;
  }
  return 0;  // Div never reaches here: it goes through Number::div.
}

double float_arithmetic(BinaryOperator op, double left, double right) {
  switch (op) {
    case BinaryOperator::Add:
      return left + right;
    case BinaryOperator::Sub:
      return left - right;
    case BinaryOperator::Mul:
      return left * right;
    case BinaryOperator::Div:
      return left / right;
  }
  return 0.0;
}

Number arithmetic(BinaryOperator op, const Number& left, const Number& right) {
  if (op == BinaryOperator::Div) return Number::div(left, right);
  const auto* l = std::get_if<Number::Int>(&left.v);
  const auto* r = std::get_if<Number::Int>(&right.v);
  if (l && r) return Number::integer(integer_arithmetic(op, l->value, r->value));
  return Number::floating(float_arithmetic(op, as_double(left), as_double(right)));
}

// The key under which signed integer order is IEEE 754 totalOrder: negative
// values (sign bit set) have their magnitude bits flipped so that larger
// magnitudes sort lower; -0.0 maps to -1 and +0.0 to 0.
std::int64_t total_order_key(double value) {
  const auto bits = std::bit_cast<std::int64_t>(value);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

// Negative, zero or positive as left is below, equal to or above right.
int compare(const Number& left, const Number& right) {
  const auto* l = std::get_if<Number::Int>(&left.v);
  const auto* r = std::get_if<Number::Int>(&right.v);
  if (l && r) return (l->value > r->value) - (l->value < r->value);
  const std::int64_t lk = total_order_key(as_double(left));
  const std::int64_t rk = total_order_key(as_double(right));
  return (lk > rk) - (lk < rk);
}

// ---- Results of nodes whose operands are known ----
//
// Expression evaluation recurses once per tree level, so its frames decide how
// deep a tree fits on a thread's stack. The recursive functions below keep only
// their operand references; everything that builds a result or a fault message
// lives in these out-of-line functions, whose frames are gone again before the
// next level starts.

const char* kind_name(const Value& value) {
  switch (value.v.index()) {
    case 0:
      return "Value::Null";
    case 1:
      return "Value::Boolean";
    case 2:
      return "Value::String";
    case 3:
      return "Value::Number";
    case 4:
      return "Value::Vector";
    default:
      return "Value::Function";
  }
}

[[gnu::noinline]] ValueRef boolean_result(bool value) {
  return ValueRef::make(Value::boolean(value));
}

[[gnu::noinline]] ValueRef binary_result(BinaryOperator op, const Value& left, const Value& right) {
  if (const auto* l = std::get_if<Value::String>(&left.v)) {
    if (const auto* r = std::get_if<Value::String>(&right.v)) {
      if (op != BinaryOperator::Add) fault("Unknown binary operation for Value::String");
      std::string sum;
      sum.reserve(l->value.size() + r->value.size());
      sum += l->value;
      sum += r->value;
      return ValueRef::make(Value::string(std::move(sum)));
    }
  } else if (const auto* l = std::get_if<Value::Number>(&left.v)) {
    if (const auto* r = std::get_if<Value::Number>(&right.v)) {
      return ValueRef::make(Value(arithmetic(op, *l, *r)));
    }
  }
  fault("Binary operator for unknown type");
}

[[gnu::noinline]] ValueRef not_result(const Value& operand) {
  const auto* b = std::get_if<Value::Boolean>(&operand.v);
  if (!b) fault("The not expression must be used on a boolean value");
  return boolean_result(!b->value);
}

// Negative, zero or positive as the left operand is below, equal to or above
// the right one.
[[gnu::noinline]] int order(const Value& left, const Value& right) {
  const auto* l = std::get_if<Value::Number>(&left.v);
  const auto* r = std::get_if<Value::Number>(&right.v);
  if (!l || !r) fault("Both left-hand and right-hand side values must be a number");
  return compare(*l, *r);
}

[[gnu::noinline]] ValueRef call_result(Machine& machine, const Identifier& id, ValueRef argument) {
  // Our own reference keeps the function object alive for the whole call, even
  // when the name is rebound meanwhile.
  const ValueRef function = machine.get(id);
  const auto* f = std::get_if<Value::Function>(&function->v);
  if (!f) {
    std::string message = "Expected ";
    id.fmt(message);
    message += " to be Value::Function, got ";
    message += kind_name(*function);
    fault(std::move(message));
  }
  return ValueRef::make(f->f->run(std::move(argument)));
}

[[gnu::noinline]] ValueRef vector_result(std::vector<ValueRef>&& items) {
  return ValueRef::make(Value::vector(std::move(items)));
}

// ---- Expressions ----

// Evaluates an operand held in its own node and frees the node once its value
// is known.
ValueRef deduce_operand(Machine& machine, std::unique_ptr<Expr>& slot) {
  const std::unique_ptr<Expr> operand = std::move(slot);
  return deduce_expr(machine, std::move(*operand));
}

[[gnu::noinline]] ValueRef evaluate(Machine&, Expr::Literal& node) {
  return ValueRef::make(std::move(node.value));
}

[[gnu::noinline]] ValueRef evaluate(Machine& machine, Expr::Ident& node) {
  return machine.get(node.id);
}

[[gnu::noinline]] ValueRef evaluate(Machine& machine, Expr::BinaryOp& node) {
  const ValueRef left = deduce_operand(machine, node.left);
  const ValueRef right = deduce_operand(machine, node.right);
  return binary_result(node.op, *left, *right);
}

[[gnu::noinline]] ValueRef evaluate(Machine& machine, Expr::Equals& node) {
  const ValueRef left = deduce_operand(machine, node.left);
  const ValueRef right = deduce_operand(machine, node.right);
  return boolean_result(equal(*left, *right));
}

[[gnu::noinline]] ValueRef evaluate(Machine& machine, Expr::Not& node) {
  const ValueRef operand = deduce_operand(machine, node.operand);
  return not_result(*operand);
}

[[gnu::noinline]] ValueRef evaluate(Machine& machine, Expr::GreaterThan& node) {
  const ValueRef left = deduce_operand(machine, node.left);
  const ValueRef right = deduce_operand(machine, node.right);
  return boolean_result(order(*left, *right) > 0);
}

[[gnu::noinline]] ValueRef evaluate(Machine& machine, Expr::LessThan& node) {
  const ValueRef left = deduce_operand(machine, node.left);
  const ValueRef right = deduce_operand(machine, node.right);
  return boolean_result(order(*left, *right) < 0);
}

[[gnu::noinline]] ValueRef evaluate(Machine& machine, Expr::Call& node) {
  return call_result(machine, node.function, deduce_operand(machine, node.argument));
}

[[gnu::noinline]] ValueRef evaluate(Machine& machine, Expr::Vector& node) {
  std::vector<ValueRef> items;
  items.reserve(node.items.size());
  for (Expr& item : node.items) items.push_back(deduce_expr(machine, std::move(item)));
  return vector_result(std::move(items));
}

// ---- Statements ----

[[gnu::noinline]] void execute(Machine& machine, Statement::Let& statement) {
  ValueRef value = deduce_expr(machine, std::move(statement.expr));
  // The replaced value is released here, after insert has let go of its lock.
  const ValueRef previous = machine.vars.insert(std::move(statement.id), std::move(value));
}

[[gnu::noinline]] bool is_true(const Value& condition) {
  const auto* b = std::get_if<Value::Boolean>(&condition.v);
  if (!b) fault("Expected deduced condition to be a bool, got other type");
  return b->value;
}

[[gnu::noinline]] void execute(Machine& machine, Statement::If& statement) {
  const ValueRef condition = deduce_expr(machine, std::move(statement.condition));
  std::vector<Statement>& chosen = is_true(*condition) ? statement.then : statement.otherwise;
  const NestingGuard guard;
  deduce(machine, std::move(chosen));
}

[[gnu::noinline]] void execute(Machine& machine, Statement::Fn& statement) {
  ValueRef value = ValueRef::make(Value::function(std::move(statement.function)));
  const ValueRef previous = machine.vars.insert(std::move(statement.id), std::move(value));
}

}  // namespace

Number Number::div(const Number& left, const Number& right) {
  const auto* l = std::get_if<Int>(&left.v);
  const auto* r = std::get_if<Int>(&right.v);
  if (l && r) {
    if (r->value == 0) fault("attempt to divide by zero");
    if (r->value == -1 && l->value == std::numeric_limits<std::int64_t>::min()) {
      fault("attempt to divide with overflow");
    }
    return integer(l->value / r->value);
  }
  return floating(as_double(left) / as_double(right));
}

ValueRef deduce_expr(Machine& machine, Expr&& expr) {
  const NestingGuard guard;
  return std::visit([&machine](auto& node) { return evaluate(machine, node); }, expr.v);
}

void deduce(Machine& machine, std::vector<Statement>&& statements) {
  // Taking the list over means that whatever a fault leaves unrun is dropped
  // here. Each statement is consumed in place: its parts move out as it runs.
  std::vector<Statement> list = std::move(statements);
  for (Statement& statement : list) {
    std::visit([&machine](auto& node) { execute(machine, node); }, statement.v);
  }
}

}  // namespace vell
