// Using the Vell core from C++: a program tree built node by node, a function
// written in C++ and called from the language, the result read back, and a
// fault handled by the caller.
#include <vell/eval.hpp>
#include <vell/fault.hpp>
#include <vell/function.hpp>
#include <vell/machine.hpp>
#include <vell/syntax.hpp>
#include <vell/value.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace {

using vell::Expr;
using vell::Identifier;
using vell::Statement;
using vell::Value;
using vell::ValueRef;

// mean(vector of numbers): their arithmetic mean as a Float. Anything else,
// and an empty vector, is a fault, which stops the program that called it.
class Mean : public vell::VellFunction {
 public:
  std::unique_ptr<vell::VellFunction> clone_box() const override {
    return std::make_unique<Mean>();
  }

  void fmt(std::string& out) const override { out += "mean"; }

  Value run(ValueRef argument) const override {
    const auto* vector = std::get_if<Value::Vector>(&argument->v);
    if (vector == nullptr) vell::fault("mean expects a vector");
    if (vector->items.empty()) vell::fault("mean of no numbers");
    double sum = 0;
    for (const ValueRef& item : vector->items) {
      const auto* number = std::get_if<vell::Number>(&item->v);
      if (number == nullptr) vell::fault("mean expects numbers only");
      if (const auto* i = std::get_if<vell::Number::Int>(&number->v)) {
        sum += static_cast<double>(i->value);
      } else {
        sum += std::get<vell::Number::Float>(number->v).value;
      }
    }
    return Value::floating(sum / static_cast<double>(vector->items.size()));
  }
};

Expr number(std::int64_t value) {
  return Expr::literal(Value::integer(value));
}

// fn mean; average = mean(prices); if average > 10 { label = "high" } else { label = "low" }
std::vector<Statement> rule(std::vector<Expr> prices) {
  std::vector<Statement> program;
  program.push_back(Statement::fn(Identifier::s("mean"), std::make_unique<Mean>()));
  program.push_back(
      Statement::let(Identifier::s("average"),
                     Expr::call(Identifier::s("mean"), Expr::vector(std::move(prices)))));
  std::vector<Statement> high;
  high.push_back(Statement::let(Identifier::s("label"), Expr::literal(Value::string("high"))));
  std::vector<Statement> low;
  low.push_back(Statement::let(Identifier::s("label"), Expr::literal(Value::string("low"))));
  program.push_back(
      Statement::if_(Expr::greater_than(Expr::ident(Identifier::s("average")), number(10)),
                     std::move(high), std::move(low)));
  return program;
}

std::string text(const ValueRef& value) {
  std::string out;
  value->fmt(out);
  return out;
}

}  // namespace

int main() {
  vell::Machine machine;
  std::vector<Expr> prices;
  for (std::int64_t price : {12, 30, 7}) prices.push_back(number(price));
  vell::deduce(machine, rule(std::move(prices)));

  // get hands out a reference to the bound value; the variant says its kind.
  const ValueRef average = machine.get(Identifier::s("average"));
  const ValueRef label = machine.get(Identifier::s("label"));
  const auto& mean = std::get<vell::Number::Float>(std::get<vell::Number>(average->v).v);
  std::printf("average = %s (%.3f)\n", text(average).c_str(), mean.value);
  std::printf("label = %s\n", std::get<Value::String>(label->v).value.c_str());

  // A fault unwinds as vell::Fault to the caller; the bindings made before it
  // stay. Its report has gone to standard error already.
  vell::Machine empty;
  try {
    vell::deduce(empty, rule({}));
    std::puts("no fault");
    return 1;
  } catch (const vell::Fault& fault) {
    std::printf("fault: %s\n", fault.what());
  }
  std::printf("mean still bound: %s\n", text(empty.get(Identifier::s("mean"))).c_str());
  try {
    empty.get(Identifier::s("average"));
  } catch (const vell::Fault& fault) {
    std::printf("fault: %s\n", fault.what());
  }
  return 0;
}
