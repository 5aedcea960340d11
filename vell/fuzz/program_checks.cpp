/*
 * Runs the core's operations on trees and values and compares the results with answers worked out
 * here by separate, plainer code, stopping in finding() at the first mismatch. Faults are turned
 * into Outcomes or messages first, so a wrong fault is caught just like a wrong value. Trees are
 * judged by a full text dump and by the addresses of their parts, values by their printed text and
 * by reading that text back. Checks that take a Machine run on it and may leave bindings behind,
 * so their order affects what later checks see.
 */
#include "program_checks.hpp"

#include <compare>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>

#include "finding.hpp"
#include "vell/eval.hpp"
#include "vell/fault.hpp"
#include "vell/function.hpp"
#include "vell/text.hpp"

namespace vell::fuzz {

// Either fault or value must be set: without a fault, value is dereferenced unchecked. Putting
// both into one text lets a single string comparison cover values and faults.
std::string Outcome::text() const {
  if (fault) return "fault: " + *fault;
  return text_of(*value);
}

// Only a Fault becomes an Outcome; another exception type passes through to the caller.
Outcome evaluate(Machine& machine, const Expr& expr) {
  try {
    return {deduce_expr(machine, expr), std::nullopt};
  } catch (const Fault& f) {
    return {ValueRef(), f.message()};
  }
}

// Passes the tree on as an rvalue, so the evaluation may take it apart. The caller must not count
// on its contents afterwards.
Outcome evaluate_owned(Machine& machine, Expr&& expr) {
  try {
    return {deduce_expr(machine, std::move(expr)), std::nullopt};
  } catch (const Fault& f) {
    return {ValueRef(), f.message()};
  }
}

// An empty result means the statement finished; otherwise it holds the fault's message.
std::optional<std::string> run(Machine& machine, const Statement& statement) {
  try {
    deduce(machine, statement);
    return std::nullopt;
  } catch (const Fault& f) {
    return f.message();
  }
}

// ---- tree texts ----

namespace {

// Declared ahead because operands and nodes write each other recursively.
void write_tree(std::string& out, const Expr& expr);
void write_tree(std::string& out, const Statement& statement);

void write_operand(std::string& out, const ExprRef& operand) {
  if (!operand) finding("a node has an empty operand");
  write_tree(out, *operand);
}

void write_tree(std::string& out, const Expr& expr) {
  out += '#';
  // The stored depth is part of the text, so a copy with the right shape but a wrong depth still
  // differs from its original.
  out += std::to_string(expr.depth);
  std::visit(
      [&](const auto& n) {
        using Node = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<Node, Expr::Literal>) {
          out += "Lit(";
          n.value->fmt(out);
        } else if constexpr (std::is_same_v<Node, Expr::Ident>) {
          out += "Id(";
          n.id.fmt(out);
        } else if constexpr (std::is_same_v<Node, Expr::BinaryOp>) {
          out += "Bin";
          // Indexes by the enumerator's number, so the operators must be numbered 0 to 3 in the
          // order Add, Sub, Mul, Div. A new operator needs a character here.
          out += "+-*/"[static_cast<int>(n.op)];
          out += '(';
          write_operand(out, n.left);
          out += ',';
          write_operand(out, n.right);
        } else if constexpr (std::is_same_v<Node, Expr::Not>) {
          out += "Not(";
          write_operand(out, n.operand);
        } else if constexpr (std::is_same_v<Node, Expr::Call>) {
          out += "Call(";
          n.function.fmt(out);
          out += ',';
          write_operand(out, n.argument);
        } else if constexpr (std::is_same_v<Node, Expr::Vector>) {
          out += "Vec(";
          for (const ExprRef& item : n.items) {
            write_operand(out, item);
            // The comma follows each item, so an empty vector writes "Vec()" and one with a single
            // item ends in ",)".
            out += ',';
          }
        } else {
          // Equals, GreaterThan, LessThan: two operands, told apart by the index.
          out += "Cmp";
          // Uses the position in the variant, so the number changes if alternatives are reordered.
          // That is harmless while texts are only compared within one run.
          out += std::to_string(expr.v.index());
          out += '(';
          write_operand(out, n.left);
          out += ',';
          write_operand(out, n.right);
        }
      },
      expr.v);
  out += ')';
}

void write_list(std::string& out, const std::vector<StatementRef>& statements) {
  out += '[';
  for (const StatementRef& statement : statements) {
    write_tree(out, *statement);
    out += ';';
  }
  out += ']';
}

void write_tree(std::string& out, const Statement& statement) {
  out += '#';
  out += std::to_string(statement.depth);
  if (const auto* let = std::get_if<Statement::Let>(&statement.v)) {
    out += "Let(";
    let->id.fmt(out);
    out += ',';
    write_operand(out, let->expr);
  } else if (const auto* node = std::get_if<Statement::If>(&statement.v)) {
    out += "If(";
    write_operand(out, node->condition);
    // Each branch gets its own brackets, so a statement that moved from one to the other shows:
    // "[a;][]" against "[][a;]".
    write_list(out, node->then);
    write_list(out, node->otherwise);
  } else {
    const auto& fn = std::get<Statement::Fn>(statement.v);
    out += "Fn(";
    fn.id.fmt(out);
    out += ',';
    fn.function->fmt(out);
  }
  out += ')';
}

// Addresses of everything a copy must not share: nodes, literal values,
// function objects.
using Addresses = std::unordered_set<const void*>;

void collect(Addresses& seen, const Expr& expr);
void collect(Addresses& seen, const Statement& statement);

void collect(Addresses& seen, const ExprRef& expr) {
  // Goes down only on the first visit. A node reachable by many paths is walked once, which keeps
  // heavily shared trees cheap: 30 levels that each use the next one twice have 30 nodes but about
  // a billion paths.
  if (seen.insert(expr.get()).second) collect(seen, *expr);
}

// Adds the parts below this node, not the node itself; the ExprRef overload adds a node before
// coming here. The empty branch for Ident is needed because the final else reads left and right,
// which must exist in each type that reaches it.
void collect(Addresses& seen, const Expr& expr) {
  std::visit(
      [&](const auto& n) {
        using Node = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<Node, Expr::Literal>) {
          seen.insert(n.value.get());
        } else if constexpr (std::is_same_v<Node, Expr::Ident>) {
        } else if constexpr (std::is_same_v<Node, Expr::Not>) {
          collect(seen, n.operand);
        } else if constexpr (std::is_same_v<Node, Expr::Call>) {
          collect(seen, n.argument);
        } else if constexpr (std::is_same_v<Node, Expr::Vector>) {
          for (const ExprRef& item : n.items) collect(seen, item);
        } else {
          collect(seen, n.left);
          collect(seen, n.right);
        }
      },
      expr.v);
}

void collect(Addresses& seen, const StatementRef& statement) {
  if (seen.insert(statement.get()).second) collect(seen, *statement);
}

void collect(Addresses& seen, const Statement& statement) {
  if (const auto* let = std::get_if<Statement::Let>(&statement.v)) {
    collect(seen, let->expr);
  } else if (const auto* node = std::get_if<Statement::If>(&statement.v)) {
    collect(seen, node->condition);
    for (const StatementRef& s : node->then) collect(seen, s);
    for (const StatementRef& s : node->otherwise) collect(seen, s);
  } else {
    seen.insert(std::get<Statement::Fn>(statement.v).function.get());
  }
}

// Compares the texts before collecting addresses. Writing the text reports an empty operand, so
// collect() can dereference operands without testing them. The two roots are never collected,
// being separate objects by construction.
template <class Tree>
void check_tree_copy(const Tree& original) {
  const Tree copy = original.copy();
  const std::string before = tree_text(original);
  const std::string after = tree_text(copy);
  if (before != after) finding("a copy reads " + after + " where the original reads " + before);
  Addresses original_parts;
  collect(original_parts, original);
  Addresses copy_parts;
  collect(copy_parts, copy);
  // Both trees are still alive here, so an address found in both sets is a part they really share
  // and not memory that was freed and used again.
  for (const void* part : copy_parts) {
    if (original_parts.count(part) != 0) finding("a copy shares a part with its original");
  }
}

}  // namespace

std::string tree_text(const Expr& expr) {
  std::string out;
  write_tree(out, expr);
  return out;
}

std::string tree_text(const Statement& statement) {
  std::string out;
  write_tree(out, statement);
  return out;
}

void check_copy(const Expr& expr) {
  check_tree_copy(expr);
}

void check_copy(const Statement& statement) {
  check_tree_copy(statement);
}

// ---- values ----

namespace {

// The length of the well-formed UTF-8 sequence at `at`, or 0.
std::size_t utf8_length(const std::string& s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
  // Needs at < s.size(). The lead byte gives the length and the first bits of the code point; a
  // continuation byte such as 0x80 matches no pattern and yields 0.
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length;
  std::uint32_t cp;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07;
  } else {
    return 0;
  }
  // Checked before the loop reads on, so a sequence cut off by the end of the string counts as
  // ill-formed.
  if (s.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (byte(i) & 0x3F);
  }
  static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // Indexed by length, the table rejects overlong forms: C0 AF decodes to 0x2F, below the 0x80
  // that two bytes must reach. Surrogates and anything above 0x10FFFF are refused as well.
  if (cp < kSmallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

bool well_formed(const std::string& s) {
  for (std::size_t at = 0; at < s.size();) {
    const std::size_t length = utf8_length(s, at);
    // A length of 0 must return here, since adding it to the position would loop forever. An empty
    // string never enters the loop and is well-formed.
    if (length == 0) return false;
    at += length;
  }
  return true;
}

// Splits the code point into groups of six bits from the low end, with the rest in the lead byte.
// 0x20AC takes three bytes: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C, giving E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads a quoted form back; nullopt when it is not one.
std::optional<std::string> unquote(const std::string& quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t at = 1; at + 1 < quoted.size(); ++at) {
    const char c = quoted[at];
    // An unescaped quote inside the text would have ended it early.
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    // Steps onto the escape letter and makes sure it is not the closing quote. For the three
    // characters "\" the position becomes 2, the last index, and the form is rejected.
    if (++at + 1 >= quoted.size()) return std::nullopt;
    switch (quoted[at]) {
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'n':
        out += '\n';
        break;
      case '0':
        // Appended as a char, which adds one zero byte; a string literal would add nothing.
        out += '\0';
        break;
      case 'u': {
        const std::size_t close = quoted.find('}', at);
        // Reading one past the letter is in range, as the closing quote at least is there. Once
        // the brace is confirmed, the closing one lies at at + 2 or later, so the length below
        // cannot go negative.
        if (quoted[at + 1] != '{' || close == std::string::npos) return std::nullopt;
        const std::string hex = quoted.substr(at + 2, close - at - 2);
        // Stricter than strtoul, which would also take leading spaces, a sign, an 0x prefix or
        // capital letters.
        if (hex.empty() || hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
          return std::nullopt;
        }
        append_utf8(out, static_cast<std::uint32_t>(std::strtoul(hex.c_str(), nullptr, 16)));
        // Stops on the brace; the loop's own step moves past it.
        at = close;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

void check_string(const std::string& s) {
  std::string quoted;
  write_quoted(quoted, s);
  if (!well_formed(quoted)) finding("the quoted form of a string is not well-formed UTF-8");
  for (const char c : quoted) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) finding("the quoted form of a string holds a control byte");
  }
  // Ill-formed input only has to produce a well-formed quoted text. Reading back to the same bytes
  // is asked of well-formed strings alone.
  if (well_formed(s)) {
    const std::optional<std::string> back = unquote(quoted);
    if (!back || *back != s) finding("the quoted form " + quoted + " does not read back");
  }
}

void check_float(double value) {
  std::string text;
  write_float(text, value);
  // Only NaN differs from itself. It is settled by its text, so its sign and payload bits are not
  // checked.
  if (value != value) {
    if (text != "NaN") finding("NaN prints as " + text);
    return;
  }
  const double back = std::strtod(text.c_str(), nullptr);
  // Compares bits rather than values, because 0.0 == -0.0 would hide a lost sign.
  if (std::memcmp(&back, &value, sizeof value) != 0) {
    finding("the float text " + text + " does not read back to the same double");
  }
}

// The copy rule at one level: a vector's copy shares its elements, a
// Function value's copy holds a clone.
void check_copy_rule(const Value& value, const Value& copy) {
  if (copy.depth() != value.depth()) finding("a value's copy records another height");
  if (const auto* vec = std::get_if<Value::Vector>(&value.v)) {
    const auto& items = std::get<Value::Vector>(copy.v).items;
    if (items.size() != vec->items.size()) finding("a vector's copy has another length");
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!items[i].same(vec->items[i])) finding("a vector's copy does not share its elements");
    }
  } else if (const auto* fn = std::get_if<Value::Function>(&value.v)) {
    if (std::get<Value::Function>(copy.v).f.get() == fn->f.get()) {
      finding("a Function value's copy shares its function object");
    }
  }
}

// Text forms of the leaves, for the first elements met.
void check_leaves(const Value& value, int& visits) {
  // The count is shared by the whole walk and includes the vectors themselves. For a vector of 100
  // numbers, the vector is visit 1 and the first 63 numbers are checked.
  if (++visits > 64) return;
  if (const auto* vec = std::get_if<Value::Vector>(&value.v)) {
    for (const ValueRef& item : vec->items) check_leaves(*item, visits);
  } else if (const auto* s = std::get_if<Value::String>(&value.v)) {
    check_string(s->value);
  } else if (const auto* n = std::get_if<Value::Number>(&value.v)) {
    if (const auto* f = std::get_if<Number::Float>(&n->v)) check_float(f->value);
  }
}

}  // namespace

// The text comparison covers the whole value, while check_copy_rule looks only at its top level.
void check_value(const Value& value) {
  const Value copy = value.copy();
  if (text_of(copy) != text_of(value)) finding("a value's copy prints differently");
  check_copy_rule(value, copy);
  int visits = 0;
  check_leaves(value, visits);
}

// ---- pairs ----

namespace {

// Indexed by Value::Kind, so the order must follow that enum. The names become part of the
// expected fault message.
const char* const kKindNames[] = {"Value::Null",   "Value::Boolean", "Value::String",
                                  "Value::Number", "Value::Vector",  "Value::Function"};

// What equality must give, found by walking both values.
Outcome expected_equal(const Value& left, const Value& right) {
  const Value::Kind kind = left.kind();
  // The left side decides first, so the rules are not symmetric. A function on the left faults
  // whatever is on the right; Null against 1 is false, but 1 against Null faults because the kinds
  // differ.
  if (kind == Value::Kind::Function) {
    return {ValueRef(), "Equality cannot be performed for Value::Fn"};
  }
  if (kind == Value::Kind::Null) {
    return {ValueRef::make(Value::boolean(right.kind() == Value::Kind::Null)), std::nullopt};
  }
  if (right.kind() != kind) {
    return {ValueRef(),
            std::string("Expected other item to be ") + kKindNames[static_cast<std::size_t>(kind)]};
  }
  bool same = false;
  switch (kind) {
    case Value::Kind::Boolean:
      same = std::get<Value::Boolean>(left.v).value == std::get<Value::Boolean>(right.v).value;
      break;
    case Value::Kind::String:
      same = std::get<Value::String>(left.v).value == std::get<Value::String>(right.v).value;
      break;
    case Value::Kind::Number: {
      const Number& ln = std::get<Value::Number>(left.v);
      const Number& rn = std::get<Value::Number>(right.v);
      const auto& l = ln.v;
      const auto& r = rn.v;
      // An integer never equals a float here, so 1 and 1.0 differ without a fault.
      if (ln.kind() != rn.kind()) {
        same = false;
      } else if (ln.kind() == Number::Kind::Int) {
        same = std::get<Number::Int>(l).value == std::get<Number::Int>(r).value;
      } else {
        same = std::get<Number::Float>(l).value == std::get<Number::Float>(r).value;
      }
      break;
    }
    default: {
      // Only Vector can get here, as Null and Function returned above. Vectors of different
      // lengths are unequal without a look at their elements.
      const auto& l = std::get<Value::Vector>(left.v).items;
      const auto& r = std::get<Value::Vector>(right.v).items;
      same = l.size() == r.size();
      for (std::size_t i = 0; same && i < l.size(); ++i) {
        // Elements are compared in order and the first difference ends it, so a fault further on
        // is not reached: with a function f, [1, f] against [2, f] is false, while [1, f] against
        // [1, f] faults.
        Outcome item = expected_equal(*l[i], *r[i]);
        if (item.fault) return item;
        same = std::get<Value::Boolean>(item.value->v).value;
      }
    }
  }
  return {ValueRef::make(Value::boolean(same)), std::nullopt};
}

double as_double(const Number& n) {
  if (const auto* i = std::get_if<Number::Int>(&n.v)) return static_cast<double>(i->value);
  return std::get<Number::Float>(n.v).value;
}

// The order of two numbers: integers by value, anything with a float by the
// IEEE total order of the two as doubles.
std::strong_ordering expected_order(const Number& l, const Number& r) {
  const auto* li = std::get_if<Number::Int>(&l.v);
  const auto* ri = std::get_if<Number::Int>(&r.v);
  // Two integers must not go through double, which would make 9007199254740993 equal to
  // 9007199254740992. In the total order used otherwise, -0.0 comes before 0.0 and a positive NaN
  // after infinity, so unlike equality it ranks every pair.
  if (li && ri) return li->value <=> ri->value;
  return std::strong_order(as_double(l), as_double(r));
}

Outcome expected_arithmetic(BinaryOperator op, const Value& left, const Value& right) {
  const auto* ls = std::get_if<Value::String>(&left.v);
  const auto* rs = std::get_if<Value::String>(&right.v);
  // Two strings can only be added. A string beside anything else falls through to the unknown type
  // fault.
  if (ls && rs) {
    if (op != BinaryOperator::Add) {
      return {ValueRef(), "Unknown binary operation for Value::String"};
    }
    return {ValueRef::make(Value::string(ls->value + rs->value)), std::nullopt};
  }
  const auto* ln = std::get_if<Value::Number>(&left.v);
  const auto* rn = std::get_if<Value::Number>(&right.v);
  if (ls || !ln || !rn) return {ValueRef(), "Binary operator for unknown type"};
  const auto* li = std::get_if<Number::Int>(&ln->v);
  const auto* ri = std::get_if<Number::Int>(&rn->v);
  if (li && ri) {
    std::int64_t result = 0;
    switch (op) {
      case BinaryOperator::Add:
        // The builtin stores the wrapped result and avoids the undefined behaviour of signed
        // overflow: INT64_MAX + 1 gives INT64_MIN.
        __builtin_add_overflow(li->value, ri->value, &result);
        break;
      case BinaryOperator::Sub:
        __builtin_sub_overflow(li->value, ri->value, &result);
        break;
      case BinaryOperator::Mul:
        __builtin_mul_overflow(li->value, ri->value, &result);
        break;
      case BinaryOperator::Div:
        if (ri->value == 0) return {ValueRef(), "attempt to divide by zero"};
        // The one quotient that does not fit, since 2^63 is INT64_MAX + 1. It is caught before the
        // division, which would be undefined.
        if (ri->value == -1 && li->value == INT64_MIN) {
          return {ValueRef(), "attempt to divide with overflow"};
        }
        result = li->value / ri->value;
    }
    return {ValueRef::make(Value::integer(result)), std::nullopt};
  }
  // One float is enough to make the whole operation a float one. Division by zero then gives an
  // infinity or NaN, not a fault.
  const double l = as_double(*ln);
  const double r = as_double(*rn);
  double result = 0;
  switch (op) {
    case BinaryOperator::Add:
      result = l + r;
      break;
    case BinaryOperator::Sub:
      result = l - r;
      break;
    case BinaryOperator::Mul:
      result = l * r;
      break;
    case BinaryOperator::Div:
      result = l / r;
  }
  return {ValueRef::make(Value::floating(result)), std::nullopt};
}

Outcome expected_comparison(bool greater, const Value& left, const Value& right) {
  const auto* l = std::get_if<Value::Number>(&left.v);
  const auto* r = std::get_if<Value::Number>(&right.v);
  if (!l || !r) return {ValueRef(), "Both left-hand and right-hand side values must be a number"};
  const std::strong_ordering order = expected_order(*l, *r);
  return {ValueRef::make(Value::boolean(greater ? order > 0 : order < 0)), std::nullopt};
}

void expect_same(const Outcome& got, const Outcome& expected, const char* what) {
  // Comparing texts lets two NaN results match, which == on the doubles would not.
  const std::string got_text = got.text();
  const std::string expected_text = expected.text();
  if (got_text != expected_text) {
    finding(std::string(what) + " gave " + got_text + ", expected " + expected_text);
  }
}

// Operands for a tree: literals (borrowed by the evaluation) or names bound
// on the machine (whose values the evaluation holds).
struct Operands {
  // The same two nodes serve every tree built in check_operators, so an evaluation that damaged an
  // operand's value would show in a later comparison.
  ExprRef left;
  ExprRef right;
};

void check_operators(Machine& machine, const Value& left, const Value& right,
                     const Operands& operands) {
  expect_same(evaluate(machine, Expr::equals(operands.left, operands.right)),
              expected_equal(left, right), "Equals");
  expect_same(evaluate(machine, Expr::greater_than(operands.left, operands.right)),
              expected_comparison(true, left, right), "GreaterThan");
  expect_same(evaluate(machine, Expr::less_than(operands.left, operands.right)),
              expected_comparison(false, left, right), "LessThan");
  for (const BinaryOperator op :
       {BinaryOperator::Add, BinaryOperator::Sub, BinaryOperator::Mul, BinaryOperator::Div}) {
    expect_same(evaluate(machine, Expr::binary_op(operands.left, op, operands.right)),
                expected_arithmetic(op, left, right), "BinaryOp");
  }
  // Not takes one operand, so only left is tested; right gets its turn when a caller swaps the
  // pair.
  const Outcome negated = evaluate(machine, Expr::not_(operands.left));
  const auto* b = std::get_if<Value::Boolean>(&left.v);
  expect_same(negated,
              b ? Outcome{ValueRef::make(Value::boolean(!b->value)), std::nullopt}
                : Outcome{ValueRef(), "The not expression must be used on a boolean value"},
              "Not");
}

}  // namespace

void check_pair(Machine& machine, const Value& left, const Value& right) {
  Outcome direct;
  try {
    // Calls equal() directly first, apart from the Equals node that check_operators evaluates.
    direct.value = ValueRef::make(Value::boolean(equal(left, right)));
  } catch (const Fault& f) {
    direct.fault = f.message();
  }
  expect_same(direct, expected_equal(left, right), "equal()");

  const Operands literals{std::make_shared<const Expr>(Expr::literal(left.copy())),
                          std::make_shared<const Expr>(Expr::literal(right.copy()))};
  check_operators(machine, left, right, literals);

  // Names of their own, so the program's bindings stay as they were.
  machine.bind(Identifier::s("\x01left"), ValueRef::make(left.copy()));
  // The hex escape ends at the r. A name beginning with a to f or a digit would be drawn into the
  // escape, so keep that in mind when renaming.
  machine.bind(Identifier::s("\x01right"), ValueRef::make(right.copy()));
  const Operands names{std::make_shared<const Expr>(Expr::ident(Identifier::s("\x01left"))),
                       std::make_shared<const Expr>(Expr::ident(Identifier::s("\x01right")))};
  check_operators(machine, left, right, names);
}

void check_lists(Machine& machine, std::vector<Statement> statements, std::vector<Expr> exprs) {
  std::vector<Statement> statement_copies = copy(statements);
  const std::vector<Expr> expr_copies = copy(exprs);
  // Equal lengths are settled first, since the loops below index both lists with one counter.
  if (statement_copies.size() != statements.size() || expr_copies.size() != exprs.size()) {
    finding("a copied list has another length");
  }
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (tree_text(statement_copies[i]) != tree_text(statements[i])) {
      finding("a copied list of statements differs at " + std::to_string(i));
    }
  }
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    if (tree_text(expr_copies[i]) != tree_text(exprs[i])) {
      finding("a copied list of expressions differs at " + std::to_string(i));
    }
  }
  try {
    // The result is not compared: a fault is a valid end for a program, and the run is there to
    // exercise the borrowed list. It must come before the move below, so that the originals are
    // run while the copies are still whole.
    deduce(machine, statements);
  } catch (const Fault&) {
  }
  try {
    // Starts from the bindings the first run left, so it may well end differently from that run.
    deduce(machine, std::move(statement_copies));
  } catch (const Fault&) {
  }
}

void check_let(Machine& machine, const Statement& statement) {
  // The statement must be a Let; std::get throws otherwise.
  const auto& let = std::get<Statement::Let>(statement.v);
  // The expression runs here and again inside the Let, so it must give the same result twice. A
  // call that changes a name the expression reads would break the comparison.
  const Outcome expected = evaluate(machine, *let.expr);
  // Read after the evaluation above, so a change made by that evaluation is not blamed on the Let.
  const ValueRef before = machine.find(let.id);
  const std::string before_text = before ? text_of(*before) : "unbound";
  const std::optional<std::string> fault = run(machine, statement);
  const ValueRef after = machine.find(let.id);
  if (expected.fault) {
    // Both are optionals, so a Let that did not fault at all also differs here.
    if (fault != expected.fault) {
      finding("a Let faulted with " + fault.value_or("nothing") + ", its expression with " +
              *expected.fault);
    }
    const std::string after_text = after ? text_of(*after) : "unbound";
    if (after_text != before_text) finding("a faulting Let changed its binding");
    return;
  }
  if (fault) finding("a Let faulted with " + *fault + ", its expression did not");
  if (!after) finding("a Let left its name unbound");
  // Reached only when neither side faulted, so both texts describe values.
  if (text_of(*after) != expected.text()) {
    finding("a Let bound " + text_of(*after) + ", its expression gave " + expected.text());
  }
}

}  // namespace vell::fuzz
