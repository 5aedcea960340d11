#include "vell/syntax.hpp"

#include <algorithm>
#include <source_location>
#include <utility>

#include "vell/nesting.hpp"

namespace vell {
namespace {

using ExprNode = decltype(Expr::v);
using StatementNode = decltype(Statement::v);

ExprRef node(Expr&& expr) {
  return std::make_shared<const Expr>(std::move(expr));
}

std::vector<ExprRef> nodes(std::vector<Expr>&& items) {
  std::vector<ExprRef> out;
  out.reserve(items.size());
  for (Expr& item : items) out.push_back(node(std::move(item)));
  return out;
}

std::vector<StatementRef> nodes(std::vector<Statement>&& statements) {
  std::vector<StatementRef> out;
  out.reserve(statements.size());
  for (Statement& statement : statements) {
    out.push_back(std::make_shared<const Statement>(std::move(statement)));
  }
  return out;
}

// Heights of the children are already bounded, so one more level cannot wrap.
// A refusal is reported at the factory that called.
std::uint32_t parent_depth(const ExprRef& left, const ExprRef& right,
                           std::source_location where = std::source_location::current()) {
  return check_nesting(1 + std::max(left->depth, right->depth), where);
}

std::uint32_t deepest(const std::vector<StatementRef>& statements) {
  std::uint32_t depth = 0;
  for (const StatementRef& statement : statements) depth = std::max(depth, statement->depth);
  return depth;
}

// Copies recurse once per tree level, so their frames are kept small: the
// copy of a node is built straight in its new allocation, and no temporary
// node stays on the stack while the copy goes deeper.
//
// A moved-from node has empty operand slots; copying one must not dereference
// them.
ExprRef copy_node(const ExprRef& source) {
  return source ? ExprRef(new Expr(source->copy())) : nullptr;
}

std::vector<ExprRef> copy_nodes(const std::vector<ExprRef>& items) {
  std::vector<ExprRef> out;
  out.reserve(items.size());
  for (const ExprRef& item : items) out.push_back(copy_node(item));
  return out;
}

std::vector<StatementRef> copy_nodes(const std::vector<StatementRef>& statements) {
  std::vector<StatementRef> out;
  out.reserve(statements.size());
  for (const StatementRef& statement : statements) {
    out.push_back(StatementRef(new Statement(statement->copy())));
  }
  return out;
}

}  // namespace

Expr Expr::literal(Value value) {
  return Expr{Literal{ValueRef::make(std::move(value))}, 1};
}

Expr Expr::ident(Identifier id) {
  return Expr{Ident{std::move(id), {}}, 1};
}

Expr Expr::binary_op(ExprRef left, BinaryOperator op, ExprRef right) {
  const std::uint32_t depth = parent_depth(left, right);
  return Expr{BinaryOp{std::move(left), op, std::move(right)}, depth};
}

Expr Expr::equals(ExprRef left, ExprRef right) {
  const std::uint32_t depth = parent_depth(left, right);
  return Expr{Equals{std::move(left), std::move(right)}, depth};
}

Expr Expr::not_(ExprRef operand) {
  const std::uint32_t depth = check_nesting(1 + operand->depth);
  return Expr{Not{std::move(operand)}, depth};
}

Expr Expr::greater_than(ExprRef left, ExprRef right) {
  const std::uint32_t depth = parent_depth(left, right);
  return Expr{GreaterThan{std::move(left), std::move(right)}, depth};
}

Expr Expr::less_than(ExprRef left, ExprRef right) {
  const std::uint32_t depth = parent_depth(left, right);
  return Expr{LessThan{std::move(left), std::move(right)}, depth};
}

Expr Expr::call(Identifier function, ExprRef argument) {
  const std::uint32_t depth = check_nesting(1 + argument->depth);
  return Expr{Call{std::move(function), std::move(argument), {}}, depth};
}

Expr Expr::vector(std::vector<ExprRef> items) {
  std::uint32_t deepest_item = 0;
  for (const ExprRef& item : items) deepest_item = std::max(deepest_item, item->depth);
  const std::uint32_t depth = check_nesting(1 + deepest_item);
  return Expr{Vector{std::move(items)}, depth};
}

// The by-value forms check the height before they allocate anything, so a
// refused tree is destroyed by its owner as it was handed in.
Expr Expr::binary_op(Expr left, BinaryOperator op, Expr right) {
  check_nesting(1 + std::max(left.depth, right.depth));
  return binary_op(node(std::move(left)), op, node(std::move(right)));
}

Expr Expr::equals(Expr left, Expr right) {
  check_nesting(1 + std::max(left.depth, right.depth));
  return equals(node(std::move(left)), node(std::move(right)));
}

Expr Expr::not_(Expr operand) {
  check_nesting(1 + operand.depth);
  return not_(node(std::move(operand)));
}

Expr Expr::greater_than(Expr left, Expr right) {
  check_nesting(1 + std::max(left.depth, right.depth));
  return greater_than(node(std::move(left)), node(std::move(right)));
}

Expr Expr::less_than(Expr left, Expr right) {
  check_nesting(1 + std::max(left.depth, right.depth));
  return less_than(node(std::move(left)), node(std::move(right)));
}

Expr Expr::call(Identifier function, Expr argument) {
  check_nesting(1 + argument.depth);
  return call(std::move(function), node(std::move(argument)));
}

Expr Expr::vector(std::vector<Expr> items) {
  return vector(nodes(std::move(items)));
}

// The copy has the source's shape, so it keeps the source's depth and needs no
// new check. Operands are copied in separate statements to fix the order: left
// first.
Expr Expr::copy() const {
  struct Copier {
    ExprNode operator()(const Literal& n) const { return Literal{ValueRef::make(n.value->copy())}; }
    ExprNode operator()(const Ident& n) const { return Ident{n.id, {}}; }
    ExprNode operator()(const BinaryOp& n) const {
      ExprRef left = copy_node(n.left);
      return BinaryOp{std::move(left), n.op, copy_node(n.right)};
    }
    ExprNode operator()(const Equals& n) const {
      ExprRef left = copy_node(n.left);
      return Equals{std::move(left), copy_node(n.right)};
    }
    ExprNode operator()(const Not& n) const { return Not{copy_node(n.operand)}; }
    ExprNode operator()(const GreaterThan& n) const {
      ExprRef left = copy_node(n.left);
      return GreaterThan{std::move(left), copy_node(n.right)};
    }
    ExprNode operator()(const LessThan& n) const {
      ExprRef left = copy_node(n.left);
      return LessThan{std::move(left), copy_node(n.right)};
    }
    ExprNode operator()(const Call& n) const { return Call{n.function, copy_node(n.argument), {}}; }
    ExprNode operator()(const Vector& n) const { return Vector{copy_nodes(n.items)}; }
  };
  return Expr{std::visit(Copier{}, v), depth};
}

Statement Statement::let(Identifier&& id, ExprRef expr) {
  const std::uint32_t depth = check_nesting(expr->depth);
  // The cache given, not left to its default: GCC clears the whole node
  // before an aggregate made with a member left out.
  return Statement(std::in_place_type<Let>, depth, std::move(id), std::move(expr), NameCache{});
}

Statement Statement::let(const Identifier& id, ExprRef expr) {
  return let(Identifier(id), std::move(expr));
}

// The condition runs at the If's own level, each branch list one level deeper.
Statement Statement::if_(ExprRef condition, std::vector<StatementRef> then,
                         std::vector<StatementRef> otherwise) {
  const std::uint32_t branches = std::max(deepest(then), deepest(otherwise));
  const std::uint32_t depth = check_nesting(std::max(condition->depth, 1 + branches));
  return Statement{If{std::move(condition), std::move(then), std::move(otherwise)}, depth};
}

Statement Statement::fn(Identifier id, std::unique_ptr<VellFunction> function) {
  return Statement{Fn{std::move(id), std::move(function)}, 1};
}

Statement Statement::let(Identifier id, Expr expr) {
  check_nesting(expr.depth);
  return let(std::move(id), node(std::move(expr)));
}

Statement Statement::if_(Expr condition, std::vector<Statement> then,
                         std::vector<Statement> otherwise) {
  std::uint32_t branches = 0;
  for (const auto* list : {&then, &otherwise}) {
    for (const Statement& statement : *list) branches = std::max(branches, statement.depth);
  }
  check_nesting(std::max(condition.depth, 1 + branches));
  return if_(node(std::move(condition)), nodes(std::move(then)), nodes(std::move(otherwise)));
}

Statement Statement::copy() const {
  struct Copier {
    StatementNode operator()(const Let& s) const { return Let{s.id, copy_node(s.expr), {}}; }
    StatementNode operator()(const If& s) const {
      ExprRef condition = copy_node(s.condition);
      std::vector<StatementRef> then = copy_nodes(s.then);
      return If{std::move(condition), std::move(then), copy_nodes(s.otherwise)};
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
  for (const Statement& statement : statements) out.push_back(statement.copy());
  return out;
}

}  // namespace vell
