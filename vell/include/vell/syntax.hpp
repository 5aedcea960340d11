// The syntax tree: expressions and statements.
//
// There is no text syntax: the host builds trees node by node. Nodes are
// immutable once built and shared: a parent holds its children, and a holder
// its root, through atomically counted references (ExprRef, StatementRef), so
// one subtree may sit in many trees and be run any number of times, from any
// thread, without being copied. Evaluation reads trees and never changes them.
// A literal keeps its value behind a ValueRef, so evaluating it hands out one
// more reference to that very value.
//
// Every node records its nesting height (`depth`, 1 for a leaf). The factory
// functions compute it from the children's recorded heights (in constant time
// per child) and refuse trees deeper than kMaxNesting, so every later walk of a
// tree is bounded. Build nodes only through the factories.
//
// A node that names a variable or a function (Ident, Call, Let) keeps a
// NameCache beside the name: what the name hashes to in the store it last ran
// on, and where its entry is there, so that a statement run again does not
// hash its name again. Evaluation writes only that cache, through atomics; it
// is never part of what the node means. Because of it a node's name must not
// change once the node has run; a copy, or a node moved from, starts with an
// empty cache.
//
// Variant order is the tag order; Expr::Kind and Statement::Kind name it
// (kind.hpp):
//   Expr:      0 Literal, 1 Ident, 2 BinaryOp, 3 Equals, 4 Not, 5 GreaterThan,
//              6 LessThan, 7 Call, 8 Vector
//   Statement: 0 Let, 1 If, 2 Fn
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vell/function.hpp"
#include "vell/identifier.hpp"
#include "vell/kind.hpp"
#include "vell/name_cache.hpp"
#include "vell/value.hpp"

namespace vell {

enum class BinaryOperator : std::uint8_t { Add = 0, Sub = 1, Mul = 2, Div = 3 };

struct Expr;
struct Statement;
using ExprRef = std::shared_ptr<const Expr>;
using StatementRef = std::shared_ptr<const Statement>;

struct Expr {
  struct Literal {
    ValueRef value;
  };
  struct Ident {
    Identifier id;
    NameCache cache;
  };
  struct BinaryOp {
    ExprRef left;
    BinaryOperator op;
    ExprRef right;
  };
  struct Equals {
    ExprRef left;
    ExprRef right;
  };
  struct Not {
    ExprRef operand;
  };
  struct GreaterThan {
    ExprRef left;
    ExprRef right;
  };
  struct LessThan {
    ExprRef left;
    ExprRef right;
  };
  struct Call {
    Identifier function;
    ExprRef argument;
    NameCache cache;  // of `function`
  };
  struct Vector {
    std::vector<ExprRef> items;
  };

  std::variant<Literal, Ident, BinaryOp, Equals, Not, GreaterThan, LessThan, Call, Vector> v;
  std::uint32_t depth = 1;

  // A node made from one of the alternatives above (or a whole variant) and
  // its height. A constructor, not aggregate initialization: GCC compiles the
  // aggregate form of a variant member to clearing the whole node first, a
  // `rep stos` of its 104 bytes that took longer than building the node.
  template <class Node>
  requires std::is_constructible_v<decltype(v), Node&&>
  Expr(Node&& node, std::uint32_t height) : v(std::forward<Node>(node)), depth(height) {}

  enum class Kind : std::uint8_t {
    Literal,
    Ident,
    BinaryOp,
    Equals,
    Not,
    GreaterThan,
    LessThan,
    Call,
    Vector
  };
  Kind kind() const noexcept { return static_cast<Kind>(v.index()); }

  static Expr literal(Value value);
  // The same for a value already in its box (never an empty ValueRef): what
  // a host that converts straight into a box hands over, with no Value moved
  // into one.
  static Expr literal(ValueRef value) noexcept { return Expr{Literal{std::move(value)}, 1}; }
  static Expr ident(Identifier id);

  // The factories share their operand trees. The forms taking an Expr by value
  // move it into a node of its own first.
  static Expr binary_op(ExprRef left, BinaryOperator op, ExprRef right);
  static Expr equals(ExprRef left, ExprRef right);
  static Expr not_(ExprRef operand);
  static Expr greater_than(ExprRef left, ExprRef right);
  static Expr less_than(ExprRef left, ExprRef right);
  static Expr call(Identifier function, ExprRef argument);
  static Expr vector(std::vector<ExprRef> items);

  static Expr binary_op(Expr left, BinaryOperator op, Expr right);
  static Expr equals(Expr left, Expr right);
  static Expr not_(Expr operand);
  static Expr greater_than(Expr left, Expr right);
  static Expr less_than(Expr left, Expr right);
  static Expr call(Identifier function, Expr argument);
  static Expr vector(std::vector<Expr> items);

  // A new tree that owns new nodes throughout and shares none with this one
  // (literal values copied by the value copy rule).
  Expr copy() const;
};

static_assert(kind_names<decltype(Expr::v), Expr::Kind::Literal, Expr::Literal> &&
              kind_names<decltype(Expr::v), Expr::Kind::Ident, Expr::Ident> &&
              kind_names<decltype(Expr::v), Expr::Kind::BinaryOp, Expr::BinaryOp> &&
              kind_names<decltype(Expr::v), Expr::Kind::Equals, Expr::Equals> &&
              kind_names<decltype(Expr::v), Expr::Kind::Not, Expr::Not> &&
              kind_names<decltype(Expr::v), Expr::Kind::GreaterThan, Expr::GreaterThan> &&
              kind_names<decltype(Expr::v), Expr::Kind::LessThan, Expr::LessThan> &&
              kind_names<decltype(Expr::v), Expr::Kind::Call, Expr::Call> &&
              kind_names<decltype(Expr::v), Expr::Kind::Vector, Expr::Vector> &&
              kind_is_last<decltype(Expr::v), Expr::Kind::Vector>);

struct Statement {
  struct Let {
    Identifier id;
    ExprRef expr;
    NameCache cache;
  };
  struct If {
    ExprRef condition;
    std::vector<StatementRef> then;
    std::vector<StatementRef> otherwise;
  };
  // Running a Fn binds a Function value holding a clone of `function`; the
  // statement keeps its own object, so it can run again.
  struct Fn {
    Identifier id;
    std::unique_ptr<VellFunction> function;
  };

  std::variant<Let, If, Fn> v;
  // Levels of evaluation running this statement takes: a Let its expression's
  // depth, an If one more than its deepest branch statement (or its condition's
  // depth), a Fn 1.
  std::uint32_t depth = 1;

  // As for Expr: built by a constructor, so that the node is not cleared first.
  template <class Node>
  requires std::is_constructible_v<decltype(v), Node&&>
  Statement(Node&& node, std::uint32_t height) : v(std::forward<Node>(node)), depth(height) {}
  // The alternative `Node` made in place from its members, none moved twice.
  template <class Node, class... Parts>
  Statement(std::in_place_type_t<Node> node, std::uint32_t height, Parts&&... parts)
      : v(node, std::forward<Parts>(parts)...), depth(height) {}

  enum class Kind : std::uint8_t { Let, If, Fn };
  Kind kind() const noexcept { return static_cast<Kind>(v.index()); }

  // The name is moved into the node once; a name the caller keeps is copied.
  static Statement let(Identifier&& id, ExprRef expr);
  static Statement let(const Identifier& id, ExprRef expr);
  static Statement if_(ExprRef condition, std::vector<StatementRef> then,
                       std::vector<StatementRef> otherwise);
  static Statement fn(Identifier id, std::unique_ptr<VellFunction> function);

  static Statement let(Identifier id, Expr expr);
  static Statement if_(Expr condition, std::vector<Statement> then,
                       std::vector<Statement> otherwise);

  // A deep copy sharing no node with this one; a Fn's function object is
  // copied by one clone_box.
  Statement copy() const;
};

static_assert(kind_names<decltype(Statement::v), Statement::Kind::Let, Statement::Let> &&
              kind_names<decltype(Statement::v), Statement::Kind::If, Statement::If> &&
              kind_names<decltype(Statement::v), Statement::Kind::Fn, Statement::Fn> &&
              kind_is_last<decltype(Statement::v), Statement::Kind::Fn>);

// Deep copies, element by element in order.
std::vector<Expr> copy(const std::vector<Expr>& items);
std::vector<Statement> copy(const std::vector<Statement>& statements);

}  // namespace vell
