/*
 * Turns the fuzzer's input bytes into a Program of steps and spare values, rich in edge cases.
 * decode draws each step from statement or expr, and these recurse through value and script, since
 * a literal can hold a function whose script holds further trees; the level argument bounds that
 * recursion. Vectors, operators, calls and Ifs are built through checked, which compares the
 * height and the outcome with what the children imply. The methods share the input reader and the
 * node budget, so the order of reads decides what a given input means. Sizes count a shared
 * subtree at each place it appears, while the budget charges for building.
 */
#include "program_decoder.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "finding.hpp"
#include "vell/fault.hpp"
#include "vell/nesting.hpp"

namespace vell::fuzz {
namespace {

// These overloads give checked one way to read a recorded height: trees keep it in a field, a
// Value answers through depth().
std::uint32_t depth_of(const Expr& expr) {
  return expr.depth;
}
std::uint32_t depth_of(const Statement& statement) {
  return statement.depth;
}
std::uint32_t depth_of(const Value& value) {
  return value.depth();
}

// Runs a factory whose result should have height `expected`: it must build
// exactly when that is within the limit, and fault with the nesting message
// otherwise. A refusal is an ordinary outcome and yields nothing.
template <class Node, class Build>
std::optional<Node> checked(std::uint32_t expected, std::uint32_t& refused, const char* what,
                            Build&& build) {
  try {
    // The comparison with the limit has to follow the call, as the point is to see whether the
    // factory itself refuses. With expected equal to kMaxNesting it must build; with kMaxNesting +
    // 1 it must fault.
    Node node = build();
    if (expected > kMaxNesting) {
      finding(std::string(what) + " of height " + std::to_string(expected) + " was built");
    }
    if (depth_of(node) != expected) {
      finding(std::string(what) + " records height " + std::to_string(depth_of(node)) +
              ", its children make it " + std::to_string(expected));
    }
    return node;
  } catch (const Fault& f) {
    // A Fault is the one exception taken as a refusal; others, such as std::bad_alloc, pass
    // through to the caller. The message is compared too, so a fault raised for another reason is
    // not mistaken for the nesting limit.
    if (f.message() != nesting_message()) {
      finding(std::string(what) + " faulted with an unexpected message: " + f.message());
    }
    if (expected <= kMaxNesting) {
      finding(std::string(what) + " of height " + std::to_string(expected) + " was refused");
    }
    // Counted across the whole decode and handed out as Program::refused.
    ++refused;
    return std::nullopt;
  }
}

// Moves a finished tree behind a shared pointer to const. Several parents may then hold the same
// node, which is what makes the subtrees kept in shared_ usable more than once.
ExprRef node(Expr&& expr) {
  return std::make_shared<const Expr>(std::move(expr));
}

StatementRef node(Statement&& statement) {
  return std::make_shared<const Statement>(std::move(statement));
}

// Copies of subtrees this small may be handed to the factories taking trees
// by value.
constexpr std::uint64_t kMaxCopied = 256;

}  // namespace

// Charges all or nothing: a refused request leaves nodes_ as it was, so a smaller one may still
// succeed later. Most callers answer a refusal with a leaf or with sharing instead of copying.
bool ProgramDecoder::spend(std::uint64_t nodes) {
  if (nodes_ + nodes > kMaxNodes) return false;
  nodes_ += nodes;
  return true;
}

// Admits a chain by its node count and limits how many long ones a program gets. The deep_ test
// stands before spend so that a long chain turned away by it costs no budget, and deep_ rises only
// once the nodes are paid for. deep_chain and deep_if pass twice their target, so 512 levels are
// still short (1024) and 513 are long (1026); deep_vector passes the target itself.
bool ProgramDecoder::allow_chain(std::uint64_t nodes) {
  const bool long_chain = nodes > 1024;
  if ((long_chain && deep_ >= kMaxDeep) || !spend(nodes)) return false;
  if (long_chain) ++deep_;
  return true;
}

// Chains of a few levels mostly; near the limit only when the input asks, as
// one such chain costs as much as hundreds of small programs.
std::uint32_t ProgramDecoder::deep_target() {
  const std::uint8_t selector = in_.byte();
  // Bytes 0 to 239 give 0 to 31 levels, where 0 leaves the bare leaf. The 16 bytes from 0xF0 up
  // are spread by their low three bits: two bytes for each case from 0 to 4 and six for the
  // default, which reads another byte and gives 256 to 4336 levels.
  if (selector < 0xF0) return selector % 32;
  switch (selector & 7) {
    case 0:
      return kMaxNesting - 1;  // a chain on a leaf reaches the limit exactly
    case 1:
      return kMaxNesting;  // the last level is refused
    case 2:
      return kMaxNesting + 1;
    case 3:
      return kMaxNesting - 2;
    case 4:
      return kMaxNesting - 1 - in_.byte();
    default:
      return 256 + 16 * std::uint32_t{in_.byte()};
  }
}

// Most names come from a handful of fixed ones, so that a name bound in one place has a fair
// chance of being read in another. The last case alone takes its name from raw input.
Identifier ProgramDecoder::identifier() {
  switch (in_.choice(8)) {
    case 0:
    case 1:
    case 2:
      return Identifier::u(in_.choice(3));
    case 3:
      return Identifier::u(std::numeric_limits<std::uint64_t>::max());
    case 4:
      return Identifier::s("x");
    case 5:
      return Identifier::s("0");  // never the same name as U(0)
    case 6:
      return Identifier::s("");
    default:
      return Identifier::s(in_.bytes(6));
  }
}

std::string ProgramDecoder::text() {
  using namespace std::string_literals;
  switch (in_.choice(13)) {
    case 0:
      return "";
    case 1:
      return "a";
    case 2:
      return "\"\\'";
    case 3:
      // The s suffix keeps the embedded zero byte: the string has four characters, where a plain
      // literal would end after three.
      return "\t\r\n\0"s;
    case 4:
      return "e\u0301";  // a combining mark
    case 5:
      return "\x7f\x01\x1b";
    case 6:
      return "\xff\xfe";  // never valid in UTF-8
    case 7:
      return "\xe2\x82";  // a sequence cut short
    case 8:
      return "\xed\xa0\x80";  // an encoded surrogate
    case 9:
      return "\xc0\xaf";  // an overlong form
    case 10:
      return "\u200d\u00a0\U0001F600";
    case 11:
      return "\xf4\x90\x80\x80";  // past the last code point
    default:
      return in_.bytes(12);
  }
}

Value ProgramDecoder::number() {
  // The low bit picks the kind: odd bytes give an integer, even ones a float.
  if (in_.byte() & 1) {
    switch (in_.choice(8)) {
      case 0:
        return Value::integer(0);
      case 1:
        return Value::integer(1);
      case 2:
        return Value::integer(-1);
      case 3:
        return Value::integer(std::numeric_limits<std::int64_t>::min());
      case 4:
        return Value::integer(std::numeric_limits<std::int64_t>::max());
      case 5:
        // The cast through int8_t makes small numbers of both signs: byte 0xFF becomes -1 and 0x80
        // becomes -128.
        return Value::integer(static_cast<std::int8_t>(in_.byte()));
      case 6:
        return Value::integer(std::int64_t{1} << 53 | 1);  // not exact as a double
      default:
        return Value::integer(static_cast<std::int64_t>(in_.word(8)));
    }
  }
  using Limits = std::numeric_limits<double>;
  switch (in_.choice(16)) {
    case 0:
      return Value::floating(Limits::quiet_NaN());
    case 1:
      return Value::floating(-Limits::quiet_NaN());
    case 2:
      return Value::floating(Limits::infinity());
    case 3:
      return Value::floating(-Limits::infinity());
    case 4:
      return Value::floating(-0.0);
    case 5:
      return Value::floating(0.0);
    case 6:
      return Value::floating(Limits::denorm_min());
    case 7:
      return Value::floating(-Limits::denorm_min());
    case 8:
      return Value::floating(Limits::min());
    case 9:
      return Value::floating(Limits::max());
    case 10:
      return Value::floating(1e16);
    case 11:
      return Value::floating(1e-4);
    case 12:
      return Value::floating(0.1);
    case 13:
      // This literal is 2^53 + 1, which a double cannot hold; it rounds to 9007199254740992. Next
      // to the integer 9007199254740993 from above it gives a pair that differs by one but looks
      // equal once the integer is converted to a double.
      return Value::floating(9007199254740993.0);
    default: {
      const std::uint64_t bits = in_.word(8);
      double value;
      // Any bit pattern can come out, including NaNs with odd payloads and subnormals. memcpy is
      // the defined way to reinterpret the bits; reading them through a cast pointer would break
      // the aliasing rules.
      std::memcpy(&value, &bits, sizeof value);
      return Value::floating(value);
    }
  }
}

// Neither recurses nor charges the budget, so it can end any construction, even after the level
// limit or the budget is reached.
Value ProgramDecoder::leaf_value() {
  switch (in_.choice(4)) {
    case 0:
      return Value::null();
    case 1:
      return Value::boolean(in_.byte() & 1);
    case 2:
      return Value::string(text());
    default:
      return number();
  }
}

// Wraps a leaf in one vector after another, in a loop rather than by recursion. With sibling set,
// each level also holds the same side value, which is a leaf and so never raises the height. One
// new vector per level is charged, not two nodes, because side is shared.
Value ProgramDecoder::deep_vector() {
  std::uint32_t target = deep_target();
  if (!allow_chain(target)) return leaf_value();
  const bool sibling = in_.byte() & 1;
  ValueRef current = ValueRef::make(leaf_value());
  const ValueRef side = ValueRef::make(leaf_value());
  for (std::uint32_t i = 0; i < target; ++i) {
    auto next = checked<Value>(current->depth() + 1, refused_, "a vector value", [&] {
      // The list takes a reference to current, not its contents, so when a level is refused
      // current is still the last vector that was accepted and can be returned.
      std::vector<ValueRef> items{current};
      if (sibling) items.push_back(side);
      return Value::vector(std::move(items));
    });
    if (!next) break;
    current = ValueRef::make(std::move(*next));
  }
  return current->copy();
}

Value ProgramDecoder::value(int level) {
  if (level >= kMaxLevel || !spend(1)) return leaf_value();
  switch (in_.choice(8)) {
    case 0: {
      const unsigned count = in_.choice(5);
      std::vector<ValueRef> items;
      // Starting from 0 makes an empty vector's expected height 1; a vector holding one of height
      // 3 is expected to have 4.
      std::uint32_t deepest = 0;
      for (unsigned i = 0; i < count; ++i) {
        items.push_back(ValueRef::make(value(level + 1)));
        deepest = std::max(deepest, items.back()->depth());
      }
      auto built = checked<Value>(deepest + 1, refused_, "a vector value",
                                  [&] { return Value::vector(items); });
      if (!built) return Value::null();
      // The first four composite values are kept as copies for Program::values. Inner values
      // finish before the ones around them, so the inner ones are stored first.
      if (values_.size() < 4) values_.push_back(ValueRef::make(built->copy()));
      return std::move(*built);
    }
    case 1: {
      Value function = Value::function(std::make_unique<FakeFunction>(budget_, script(level + 1)));
      if (values_.size() < 4) values_.push_back(ValueRef::make(function.copy()));
      return function;
    }
    case 2: {
      Value deep = deep_vector();
      if (values_.size() < 4) values_.push_back(ValueRef::make(deep.copy()));
      return deep;
    }
    default:
      return leaf_value();
  }
}

// Decodes what a FakeFunction does when run: a name, up to four actions and a result kind. Trees
// inside the actions are built one level deeper than the script, so functions nested in functions
// still meet kMaxLevel.
std::shared_ptr<const Script> ProgramDecoder::script(int level) {
  auto out = std::make_shared<Script>();
  switch (in_.choice(4)) {
    case 0:
      out->name = "f";
      break;
    case 1:
      break;
    case 2:
      out->name = "g\xff\n";
      break;
    default:
      out->name = in_.bytes(6);
  }
  const unsigned count = in_.choice(5);
  for (unsigned i = 0; i < count; ++i) {
    Action action;
    // The cast relies on the six kinds handled below being numbered 0 to 5; a kind added to Action
    // needs a new bound here and a case in the switch. The same holds for the four results at the
    // end.
    action.kind = static_cast<Action::Kind>(in_.choice(6));
    switch (action.kind) {
      case Action::Kind::BindArgument:
      case Action::Kind::BindSelf:
      case Action::Kind::Read:
        action.id = identifier();
        break;
      case Action::Kind::Evaluate: {
        BuiltExpr e = expr(level + 1);
        action.expr = std::move(e.ref);
        action.size = e.size;
        break;
      }
      case Action::Kind::Run:
        for (BuiltStatement& s : statements(level + 1)) {
          // A Run's size is the sum of its statements' sizes, while an Evaluate takes the size of
          // its single tree.
          action.size += s.size;
          action.statements.push_back(std::move(s.ref));
        }
        break;
      case Action::Kind::Fault:
        break;
    }
    out->actions.push_back(std::move(action));
  }
  out->result = static_cast<Script::Result>(in_.choice(4));
  return out;
}

BuiltExpr ProgramDecoder::leaf() {
  // The result is ignored on purpose of the role: a leaf is what callers fall back to when the
  // budget is spent, so it must be built even if it can no longer be charged.
  spend(1);
  if (in_.byte() & 1) return {node(Expr::ident(identifier())), 1, true};
  return {node(Expr::literal(leaf_value())), 1, true};
}

// Builds one tall expression by repeating a single wrapper around a leaf. The wrapper, operator,
// name and side operand are read once before the loop, so a few input bytes are enough for
// thousands of levels. Two nodes a level are charged in advance, the most that a wrapper adds.
BuiltExpr ProgramDecoder::deep_chain() {
  std::uint32_t target = deep_target();
  if (!allow_chain(2 * std::uint64_t{target})) return leaf();
  const unsigned wrapper = in_.choice(8);
  const bool by_value = in_.byte() & 1;
  const bool side_first = in_.byte() & 1;
  const auto op = static_cast<BinaryOperator>(in_.choice(4));
  const Identifier function = identifier();
  const Value side_value = leaf_value();
  const ExprRef side = node(Expr::literal(side_value.copy()));
  BuiltExpr base = leaf();

  // One more level around `inner`, in the form the factories take: shared
  // operands or operands by value.
  auto wrap = [&](auto inner, auto other) -> Expr {
    auto pair = [&](auto&& make) {
      return side_first ? make(std::move(other), std::move(inner))
                        : make(std::move(inner), std::move(other));
    };
    switch (wrapper) {
      case 0:
        return Expr::not_(std::move(inner));
      case 1: {
        std::vector<decltype(inner)> items;
        items.push_back(std::move(inner));
        return Expr::vector(std::move(items));
      }
      case 2:
        return pair(
            [&](auto l, auto r) { return Expr::binary_op(std::move(l), op, std::move(r)); });
      case 3:
        return pair([](auto l, auto r) { return Expr::equals(std::move(l), std::move(r)); });
      case 4:
        return pair([](auto l, auto r) { return Expr::greater_than(std::move(l), std::move(r)); });
      case 5:
        return pair([](auto l, auto r) { return Expr::less_than(std::move(l), std::move(r)); });
      case 6:
        return Expr::call(function, std::move(inner));
      // The side operand always comes first here, whatever side_first says, so the deep element is
      // the last one.
      default: {
        std::vector<decltype(inner)> items;
        items.push_back(std::move(other));
        items.push_back(std::move(inner));
        return Expr::vector(std::move(items));
      }
    }
  };

  std::uint32_t levels = 0;
  ExprRef result;
  if (by_value) {
    Expr current = base.ref->copy();
    for (; levels < target; ++levels) {
      // The expected height is read as an argument, before the lambda runs and moves current away.
      auto next = checked<Expr>(current.depth + 1, refused_, "a deep expression", [&] {
        return wrap(std::move(current), Expr::literal(side_value.copy()));
      });
      if (!next) {
        // The refused tree went with the call; what is left is a leaf.
        current = Expr::literal(Value::null());
        levels = 0;
        break;
      }
      current = std::move(*next);
    }
    result = node(std::move(current));
  } else {
    // In the shared form result keeps pointing at the last accepted level, so a refusal costs just
    // the top one and levels already counts what was built.
    result = base.ref;
    for (; levels < target; ++levels) {
      auto next = checked<Expr>(result->depth + 1, refused_, "a deep expression",
                                [&] { return wrap(result, side); });
      if (!next) break;
      result = node(std::move(*next));
    }
  }
  // Wrappers 2 to 5 and 7 add the side operand besides their own node. Ten levels of wrapper 3
  // give 1 + 2 * 10 = 21 nodes, ten of wrapper 0 give 11. The side counts at each level even where
  // it is one shared node.
  const std::uint64_t per_level = (wrapper >= 2 && wrapper != 6) ? 2 : 1;
  // A call wrapper makes the tree impure only if at least one level stands; after a refusal by
  // value, levels is 0 and the null literal is pure.
  return {result, 1 + per_level * levels, base.pure && (wrapper != 6 || levels == 0)};
}

// Builds an expression together with its size and whether it is free of calls. Out of levels,
// input or budget it yields a leaf. Subtrees are read before their parent is built, so when a
// parent is too large or refused, a finished child or a new leaf takes its place.
BuiltExpr ProgramDecoder::expr(int level) {
  if (level >= kMaxLevel || in_.empty() || !spend(1)) return leaf();
  const unsigned kind = in_.choice(12);
  BuiltExpr out;
  switch (kind) {
    case 0:
      out = {node(Expr::literal(value(level + 1))), 1, true};
      return out;
    case 1:
      return {node(Expr::ident(identifier())), 1, true};
    case 2:
    case 3:
    case 5:
    case 6: {
      const auto op = static_cast<BinaryOperator>(in_.choice(4));
      const bool by_value = in_.byte() & 1;
      BuiltExpr left = expr(level + 1);
      BuiltExpr right = expr(level + 1);
      // A subtree used on both sides counts twice: a shared tree of size 100 as both operands
      // gives 201, as running it visits both places.
      const std::uint64_t size = 1 + left.size + right.size;
      if (size > kMaxTreeSize) return left;
      auto build = [&](auto l, auto r) -> Expr {
        switch (kind) {
          case 2:
            return Expr::binary_op(std::move(l), op, std::move(r));
          case 3:
            return Expr::equals(std::move(l), std::move(r));
          case 5:
            return Expr::greater_than(std::move(l), std::move(r));
          default:
            return Expr::less_than(std::move(l), std::move(r));
        }
      };
      const std::uint32_t expected = 1 + std::max(left.ref->depth, right.ref->depth);
      // spend comes last so that copies are charged only when they will be made. If it refuses,
      // the same node is built from shared operands instead.
      const bool copied = by_value && size <= kMaxCopied && spend(size);
      auto built = checked<Expr>(expected, refused_, "a binary expression", [&] {
        // The factory receives copies or extra references, never the operands themselves, so left
        // is intact if the node is refused.
        return copied ? build(left.ref->copy(), right.ref->copy()) : build(left.ref, right.ref);
      });
      if (!built) return left;
      out = {node(std::move(*built)), size, left.pure && right.pure};
      break;
    }
    case 4:
    case 7: {
      // The name is read for a call only; a Not takes no input bytes for it.
      const Identifier function = kind == 7 ? identifier() : Identifier{};
      const bool by_value = in_.byte() & 1;
      BuiltExpr inner = expr(level + 1);
      const std::uint64_t size = 1 + inner.size;
      if (size > kMaxTreeSize) return inner;
      auto build = [&](auto operand) -> Expr {
        return kind == 4 ? Expr::not_(std::move(operand))
                         : Expr::call(function, std::move(operand));
      };
      const bool copied = by_value && size <= kMaxCopied && spend(size);
      auto built = checked<Expr>(1 + inner.ref->depth, refused_, "a unary expression", [&] {
        return copied ? build(inner.ref->copy()) : build(inner.ref);
      });
      if (!built) return inner;
      // A call makes its tree impure, and that passes up through each parent. A Not is as pure as
      // its operand.
      out = {node(std::move(*built)), size, inner.pure && kind == 4};
      break;
    }
    case 8: {
      const unsigned count = in_.choice(5);
      const bool by_value = in_.byte() & 1;
      std::vector<BuiltExpr> items;
      std::uint64_t size = 1;
      std::uint32_t deepest = 0;
      bool pure = true;
      for (unsigned i = 0; i < count; ++i) {
        items.push_back(expr(level + 1));
        size += items.back().size;
        deepest = std::max(deepest, items.back().ref->depth);
        pure = pure && items.back().pure;
      }
      if (size > kMaxTreeSize) return leaf();
      const bool copied = by_value && size <= kMaxCopied && spend(size);
      auto built = checked<Expr>(1 + deepest, refused_, "a vector expression", [&] {
        if (copied) {
          std::vector<Expr> copies;
          for (const BuiltExpr& item : items) copies.push_back(item.ref->copy());
          return Expr::vector(std::move(copies));
        }
        std::vector<ExprRef> refs;
        for (const BuiltExpr& item : items) refs.push_back(item.ref);
        return Expr::vector(std::move(refs));
      });
      if (!built) return leaf();
      out = {node(std::move(*built)), size, pure};
      break;
    }
    case 9:
      if (shared_.empty()) return leaf();
      // Hands out a node that already has another owner, so trees become graphs with shared parts.
      // The recorded size is still that of the whole subtree, which lets sizes grow quickly for
      // little budget.
      return shared_[in_.choice(static_cast<unsigned>(shared_.size()))];
    case 10:
      out = deep_chain();
      break;
    default:
      return leaf();
  }
  if (shared_.size() < 16) {
    shared_.push_back(out);
  } else {
    // Once sixteen entries are held, new ones overwrite the slots in turn, so the pool stays
    // bounded and keeps following recent results.
    shared_[next_shared_++ % shared_.size()] = out;
  }
  return out;
}

std::vector<BuiltStatement> ProgramDecoder::statements(int level) {
  std::vector<BuiltStatement> out;
  const unsigned count = in_.choice(4);
  for (unsigned i = 0; i < count; ++i) out.push_back(statement(level + 1));
  return out;
}

// Nests Ifs around one Let, either along the branch that runs or along the one that does not.
BuiltStatement ProgramDecoder::deep_if() {
  std::uint32_t target = deep_target();
  if (!allow_chain(2 * std::uint64_t{target})) {
    return {node(Statement::let(identifier(), node(Expr::literal(leaf_value())))), 2, true};
  }
  const bool condition = in_.byte() & 1;
  const bool descend = in_.byte() & 1;  // the inner If in the branch the condition picks
  const bool by_value = in_.byte() & 1;
  const Identifier id = identifier();
  const Value bound = leaf_value();
  auto innermost = [&] { return Statement::let(id, Expr::literal(bound.copy())); };
  const ExprRef test = node(Expr::literal(Value::boolean(condition)));
  // The inner If goes into the then list when condition and descend agree. Condition false with
  // descend true puts it in the else list, which runs; condition false with descend false puts it
  // in the then list, which is skipped.
  const bool in_then = condition == descend;

  std::uint32_t levels = 0;
  StatementRef result;
  if (by_value) {
    Statement current = innermost();
    for (; levels < target; ++levels) {
      auto next = checked<Statement>(current.depth + 1, refused_, "a deep If", [&] {
        std::vector<Statement> branch;
        branch.push_back(std::move(current));
        return in_then
                   ? Statement::if_(Expr::literal(Value::boolean(condition)), std::move(branch), {})
                   : Statement::if_(Expr::literal(Value::boolean(condition)), {},
                                    std::move(branch));
      });
      if (!next) {
        // The refused call consumed the chain, so a new Let stands in for it, and levels returns
        // to 0 to make the size match.
        current = innermost();
        levels = 0;
        break;
      }
      current = std::move(*next);
    }
    result = node(std::move(current));
  } else {
    result = node(innermost());
    for (; levels < target; ++levels) {
      auto next = checked<Statement>(result->depth + 1, refused_, "a deep If", [&] {
        std::vector<StatementRef> branch{result};
        return in_then ? Statement::if_(test, std::move(branch), {})
                       : Statement::if_(test, {}, std::move(branch));
      });
      if (!next) break;
      result = node(std::move(*next));
    }
  }
  // The Let and its literal make 2, and each If adds itself and its condition: three levels give
  // 8.
  return {result, 2 + 2 * std::uint64_t{levels}, true};
}

BuiltStatement ProgramDecoder::statement(int level) {
  if (level >= kMaxLevel || !spend(1)) {
    return {node(Statement::let(identifier(), node(Expr::literal(leaf_value())))), 2, true};
  }
  const unsigned kind = in_.choice(7);
  switch (kind) {
    case 0:
    case 5: {
      Identifier id = identifier();
      BuiltExpr e = expr(level + 1);
      const bool copied = kind == 5 && e.size <= kMaxCopied && spend(e.size);
      // A Let adds no height of its own: its expected height is that of its expression.
      auto built = checked<Statement>(e.ref->depth, refused_, "a Let", [&] {
        return copied ? Statement::let(id, e.ref->copy()) : Statement::let(id, e.ref);
      });
      if (!built) break;
      return {node(std::move(*built)), 1 + e.size, e.pure};
    }
    case 1:
    case 6: {
      BuiltExpr condition = expr(level + 1);
      std::vector<BuiltStatement> then = statements(level + 1);
      std::vector<BuiltStatement> otherwise = statements(level + 1);
      std::uint64_t size = 1 + condition.size;
      std::uint32_t deepest = 0;
      bool pure = condition.pure;
      for (const auto* list : {&then, &otherwise}) {
        for (const BuiltStatement& s : *list) {
          size += s.size;
          deepest = std::max(deepest, s.ref->depth);
          pure = pure && s.pure;
        }
      }
      // Leaving the switch gives up this If for the plain Let at the end; input read and nodes
      // charged for its parts stay used.
      if (size > kMaxTreeSize) break;
      const bool copied = kind == 6 && size <= kMaxCopied && spend(size);
      // Branch statements lie one level below the If, but the condition does not. A condition of
      // height 4 over branches of height 2 gives max(4, 3) = 4, and empty branches count as 1.
      const std::uint32_t expected = std::max(condition.ref->depth, 1 + deepest);
      auto built = checked<Statement>(expected, refused_, "an If", [&] {
        if (copied) {
          std::vector<Statement> then_copies;
          std::vector<Statement> otherwise_copies;
          for (const BuiltStatement& s : then) then_copies.push_back(s.ref->copy());
          for (const BuiltStatement& s : otherwise) otherwise_copies.push_back(s.ref->copy());
          return Statement::if_(condition.ref->copy(), std::move(then_copies),
                                std::move(otherwise_copies));
        }
        std::vector<StatementRef> then_refs;
        std::vector<StatementRef> otherwise_refs;
        for (const BuiltStatement& s : then) then_refs.push_back(s.ref);
        for (const BuiltStatement& s : otherwise) otherwise_refs.push_back(s.ref);
        return Statement::if_(condition.ref, std::move(then_refs), std::move(otherwise_refs));
      });
      if (!built) break;
      return {node(std::move(*built)), size, pure};
    }
    case 3:
      return deep_if();
    default: {
      Identifier id = identifier();
      auto function = std::make_unique<FakeFunction>(budget_, script(level + 1));
      // A Fn has height 1 and size 1 however large its script is, since the trees in the script
      // belong to the function. It counts as pure because binding a function calls nothing.
      auto built = checked<Statement>(1, refused_, "a Fn",
                                      [&] { return Statement::fn(id, std::move(function)); });
      return {node(std::move(*built)), 1, true};
    }
  }
  return {node(Statement::let(identifier(), node(Expr::literal(Value::null())))), 2, true};
}

// Draws steps until the input, the step count or the run size is used up. It moves values_ out and
// resets none of the counters, so a decoder serves for one program.
Program ProgramDecoder::decode() {
  Program program;
  // Shared subtrees make trees cheap to build and dear to run, so the steps
  // together may reach only so many nodes.
  std::uint64_t total = 0;
  while (!in_.empty() && program.steps.size() < kMaxSteps) {
    Step step;
    if (in_.choice(3) == 2) {
      step.kind = Step::Kind::Evaluate;
      step.expr = expr(0);
      total += step.expr.size;
    } else {
      step.statement = statement(0);
      total += step.statement.size;
    }
    // The step that crosses the limit is dropped and ends the program, though values and refusals
    // gathered while decoding it are still handed over.
    if (total > kMaxRunSize) break;
    program.steps.push_back(std::move(step));
  }
  program.values = std::move(values_);
  program.refused = refused_;
  return program;
}

}  // namespace vell::fuzz
