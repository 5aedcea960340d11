// The syntax tree: expressions and statements.
//
// There is no text syntax: the host builds trees node by node. Every node has
// exactly one owner, trees share nothing but the element values of vector
// literals (and whatever a function object shares), and running a tree
// consumes it, so a holder that runs a tree again runs a copy.
//
// Every node records its nesting height (`depth`, 1 for a leaf). The factory
// functions compute it and refuse trees deeper than kMaxNesting, so every later
// walk of a tree is bounded. Build nodes only through the factories.
//
// Variant order is the tag order:
//   Expr:      0 Literal, 1 Ident, 2 BinaryOp, 3 Equals, 4 Not, 5 GreaterThan,
//              6 LessThan, 7 Call, 8 Vector
//   Statement: 0 Let, 1 If, 2 Fn
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "vell/function.hpp"
#include "vell/identifier.hpp"
#include "vell/value.hpp"

namespace vell {

enum class BinaryOperator : std::uint8_t { Add = 0, Sub = 1, Mul = 2, Div = 3 };

struct Expr {
  struct Literal {
    Value value;
  };
  struct Ident {
    Identifier id;
  };
  struct BinaryOp {
    std::unique_ptr<Expr> left;
    BinaryOperator op;
    std::unique_ptr<Expr> right;
  };
  struct Equals {
    std::unique_ptr<Expr> left;
    std::unique_ptr<Expr> right;
  };
  struct Not {
    std::unique_ptr<Expr> operand;
  };
  struct GreaterThan {
    std::unique_ptr<Expr> left;
    std::unique_ptr<Expr> right;
  };
  struct LessThan {
    std::unique_ptr<Expr> left;
    std::unique_ptr<Expr> right;
  };
  struct Call {
    Identifier function;
    std::unique_ptr<Expr> argument;
  };
  struct Vector {
    std::vector<Expr> items;
  };

  std::variant<Literal, Ident, BinaryOp, Equals, Not, GreaterThan, LessThan, Call, Vector> v;
  std::uint32_t depth = 1;

  static Expr literal(Value value);
  static Expr ident(Identifier id);
  static Expr binary_op(Expr left, BinaryOperator op, Expr right);
  static Expr equals(Expr left, Expr right);
  static Expr not_(Expr operand);
  static Expr greater_than(Expr left, Expr right);
  static Expr less_than(Expr left, Expr right);
  static Expr call(Identifier function, Expr argument);
  static Expr vector(std::vector<Expr> items);

  // A new tree that owns new nodes throughout (literal values copied by the
  // value copy rule).
  Expr copy() const;
};

struct Statement {
  struct Let {
    Identifier id;
    Expr expr;
  };
  struct If {
    Expr condition;
    std::vector<Statement> then;
    std::vector<Statement> otherwise;
  };
  struct Fn {
    Identifier id;
    std::unique_ptr<VellFunction> function;
  };

  std::variant<Let, If, Fn> v;
  // Levels of evaluation running this statement takes: a Let its expression's
  // depth, an If one more than its deepest branch statement (or its condition's
  // depth), a Fn 1.
  std::uint32_t depth = 1;

  static Statement let(Identifier id, Expr expr);
  static Statement if_(Expr condition, std::vector<Statement> then,
                       std::vector<Statement> otherwise);
  static Statement fn(Identifier id, std::unique_ptr<VellFunction> function);

  // A deep copy; a Fn's function object is copied by one clone_box.
  Statement copy() const;
};

std::vector<Expr> copy(const std::vector<Expr>& items);
std::vector<Statement> copy(const std::vector<Statement>& statements);

}  // namespace vell
