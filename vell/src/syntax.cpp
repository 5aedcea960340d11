#include "vell/syntax.hpp"

#include <algorithm>
#include <source_location>
#include <utility>

#include "vell/nesting.hpp"

namespace vell {
namespace {

using ExprNode = decltype(Expr::v);
using StatementNode = decltype(Statement::v);

std::unique_ptr<Expr> node(Expr expr) {
  return std::make_unique<Expr>(std::move(expr));
}

// Heights of the children are already bounded, so one more level cannot wrap.
// A refusal is reported at the factory that called.
std::uint32_t parent_depth(const Expr& left, const Expr& right,
                           std::source_location where = std::source_location::current()) {
  return check_nesting(1 + std::max(left.depth, right.depth), where);
}

std::uint32_t deepest(const std::vector<Statement>& statements) {
  std::uint32_t depth = 0;
  for (const Statement& statement : statements) depth = std::max(depth, statement.depth);
  return depth;
}

// Copies recurse once per tree level, so their frames are kept small: the
// copy of a node is built straight in its new allocation, and no temporary
// node stays on the stack while the copy goes deeper.
//
// A consumed tree keeps its node shells with empty operand slots; copying one
// must not dereference them.
std::unique_ptr<Expr> copy_node(const std::unique_ptr<Expr>& slot) {
  return slot ? std::unique_ptr<Expr>(new Expr(slot->copy())) : nullptr;
}

// Appends a copy of `statement` in which an If's lists are still empty, so that
// the caller fills them without this frame's temporaries.
[[gnu::noinline]] Statement& push_shell(std::vector<Statement>& out, const Statement& statement) {
  if (const auto* node = std::get_if<Statement::If>(&statement.v)) {
    out.push_back(Statement{Statement::If{node->condition.copy(), {}, {}}, statement.depth});
  } else {
    out.push_back(statement.copy());
  }
  return out.back();
}

}  // namespace

Expr Expr::literal(Value value) {
  return Expr{Literal{std::move(value)}, 1};
}

Expr Expr::ident(Identifier id) {
  return Expr{Ident{std::move(id)}, 1};
}

Expr Expr::binary_op(Expr left, BinaryOperator op, Expr right) {
  const std::uint32_t depth = parent_depth(left, right);
  return Expr{BinaryOp{node(std::move(left)), op, node(std::move(right))}, depth};
}

Expr Expr::equals(Expr left, Expr right) {
  const std::uint32_t depth = parent_depth(left, right);
  return Expr{Equals{node(std::move(left)), node(std::move(right))}, depth};
}

Expr Expr::not_(Expr operand) {
  const std::uint32_t depth = check_nesting(1 + operand.depth);
  return Expr{Not{node(std::move(operand))}, depth};
}

Expr Expr::greater_than(Expr left, Expr right) {
  const std::uint32_t depth = parent_depth(left, right);
  return Expr{GreaterThan{node(std::move(left)), node(std::move(right))}, depth};
}

Expr Expr::less_than(Expr left, Expr right) {
  const std::uint32_t depth = parent_depth(left, right);
  return Expr{LessThan{node(std::move(left)), node(std::move(right))}, depth};
}

Expr Expr::call(Identifier function, Expr argument) {
  const std::uint32_t depth = check_nesting(1 + argument.depth);
  return Expr{Call{std::move(function), node(std::move(argument))}, depth};
}

Expr Expr::vector(std::vector<Expr> items) {
  std::uint32_t deepest_item = 0;
  for (const Expr& item : items) deepest_item = std::max(deepest_item, item.depth);
  const std::uint32_t depth = check_nesting(1 + deepest_item);
  return Expr{Vector{std::move(items)}, depth};
}

// The copy has the source's shape, so it keeps the source's depth and needs no
// new check. Operands are copied in separate statements to fix the order: left
// first.
Expr Expr::copy() const {
  struct Copier {
    ExprNode operator()(const Literal& n) const { return Literal{n.value.copy()}; }
    ExprNode operator()(const Ident& n) const { return Ident{n.id}; }
    ExprNode operator()(const BinaryOp& n) const {
      auto left = copy_node(n.left);
      return BinaryOp{std::move(left), n.op, copy_node(n.right)};
    }
    ExprNode operator()(const Equals& n) const {
      auto left = copy_node(n.left);
      return Equals{std::move(left), copy_node(n.right)};
    }
    ExprNode operator()(const Not& n) const { return Not{copy_node(n.operand)}; }
    ExprNode operator()(const GreaterThan& n) const {
      auto left = copy_node(n.left);
      return GreaterThan{std::move(left), copy_node(n.right)};
    }
    ExprNode operator()(const LessThan& n) const {
      auto left = copy_node(n.left);
      return LessThan{std::move(left), copy_node(n.right)};
    }
    ExprNode operator()(const Call& n) const { return Call{n.function, copy_node(n.argument)}; }
    ExprNode operator()(const Vector& n) const { return Vector{vell::copy(n.items)}; }
  };
  return Expr{std::visit(Copier{}, v), depth};
}

Statement Statement::let(Identifier id, Expr expr) {
  const std::uint32_t depth = check_nesting(expr.depth);
  return Statement{Let{std::move(id), std::move(expr)}, depth};
}

// The condition runs at the If's own level, each branch list one level deeper.
Statement Statement::if_(Expr condition, std::vector<Statement> then,
                         std::vector<Statement> otherwise) {
  const std::uint32_t branches = std::max(deepest(then), deepest(otherwise));
  const std::uint32_t depth = check_nesting(std::max(condition.depth, 1 + branches));
  return Statement{If{std::move(condition), std::move(then), std::move(otherwise)}, depth};
}

Statement Statement::fn(Identifier id, std::unique_ptr<VellFunction> function) {
  return Statement{Fn{std::move(id), std::move(function)}, 1};
}

Statement Statement::copy() const {
  struct Copier {
    StatementNode operator()(const Let& s) const { return Let{s.id, s.expr.copy()}; }
    StatementNode operator()(const If& s) const {
      Expr condition = s.condition.copy();
      std::vector<Statement> then = vell::copy(s.then);
      return If{std::move(condition), std::move(then), vell::copy(s.otherwise)};
    }
    StatementNode operator()(const Fn& s) const {
      return Fn{s.id, s.function ? s.function->clone_box() : nullptr};
    }
  };
  return Statement{std::visit(Copier{}, v), depth};
}

std::vector<Expr> copy(const std::vector<Expr>& items) {
  std::vector<Expr> out;
  out.reserve(items.size());
  for (const Expr& item : items) out.push_back(item.copy());
  return out;
}

std::vector<Statement> copy(const std::vector<Statement>& statements) {
  std::vector<Statement> out;
  out.reserve(statements.size());
  for (const Statement& statement : statements) {
    Statement& shell = push_shell(out, statement);
    if (auto* node = std::get_if<Statement::If>(&shell.v)) {
      const auto& source = std::get<Statement::If>(statement.v);
      node->then = copy(source.then);
      node->otherwise = copy(source.otherwise);
    }
  }
  return out;
}

}  // namespace vell
