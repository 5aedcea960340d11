// The arithmetic and order of numbers, inline for evaluation's hot path.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <variant>

#include "vell/syntax.hpp"
#include "vell/value.hpp"

namespace vell {

// Conversion follows the current rounding mode, which is round-to-nearest,
// ties to even, unless the host program changed it.
inline double as_double(const Number& number) {
  if (const auto* i = std::get_if<Number::Int>(&number.v)) return static_cast<double>(i->value);
  return std::get<Number::Float>(number.v).value;
}

// Integer Add, Sub and Mul wrap modulo 2^64: computed on the unsigned type,
// where wrapping is defined, and converted back, which is modular since C++20.
inline std::int64_t wrap(std::uint64_t result) {
  return static_cast<std::int64_t>(result);
}

inline std::int64_t integer_arithmetic(BinaryOperator op, std::int64_t left, std::int64_t right) {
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

inline double float_arithmetic(BinaryOperator op, double left, double right) {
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

inline Number arithmetic(BinaryOperator op, const Number& left, const Number& right) {
  if (op == BinaryOperator::Div) return Number::div(left, right);
  const auto* l = std::get_if<Number::Int>(&left.v);
  const auto* r = std::get_if<Number::Int>(&right.v);
  if (l && r) return Number::integer(integer_arithmetic(op, l->value, r->value));
  return Number::floating(float_arithmetic(op, as_double(left), as_double(right)));
}

// Writes `from` into `to` as its kind and then its payload, each in a store
// of its own size. Assigning the whole Number copies it as one 16-byte load
// and store, and when `from` was just written in two parts (the payload and
// the kind, as a result or a conversion writes it) that load cannot be
// forwarded from those stores and waits for them to reach the cache: in a
// perf profile of the rule per record with set, the one instruction with the
// most samples in the module (4.9% of the whole loop).
inline void put_number(Number& to, const Number& from) noexcept {
  if (const auto* i = std::get_if<Number::Int>(&from.v)) {
    to.v.emplace<Number::Int>(*i);
  } else {
    to.v.emplace<Number::Float>(*std::get_if<Number::Float>(&from.v));
  }
}

// arithmetic's result written into `out` by put_number's rule, with no Number
// of its own made and copied. A division that faults is left to Number::div,
// whose faults it then raises.
inline void put_arithmetic(BinaryOperator op, const Number& left, const Number& right,
                           Number& out) {
  const auto* l = std::get_if<Number::Int>(&left.v);
  const auto* r = std::get_if<Number::Int>(&right.v);
  if (l && r) {
    if (op != BinaryOperator::Div) {
      out.v.emplace<Number::Int>(Number::Int{integer_arithmetic(op, l->value, r->value)});
    } else if (r->value == 0 ||
               (r->value == -1 && l->value == std::numeric_limits<std::int64_t>::min())) {
      put_number(out, Number::div(left, right));
    } else {
      out.v.emplace<Number::Int>(Number::Int{l->value / r->value});
    }
    return;
  }
  out.v.emplace<Number::Float>(
      Number::Float{float_arithmetic(op, as_double(left), as_double(right))});
}

// The key under which signed integer order is IEEE 754 totalOrder: negative
// values (sign bit set) have their magnitude bits flipped so that larger
// magnitudes sort lower; -0.0 maps to -1 and +0.0 to 0.
inline std::int64_t total_order_key(double value) {
  const auto bits = std::bit_cast<std::int64_t>(value);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

// Negative, zero or positive as left is below, equal to or above right.
inline int compare(const Number& left, const Number& right) {
  const auto* l = std::get_if<Number::Int>(&left.v);
  const auto* r = std::get_if<Number::Int>(&right.v);
  if (l && r) return (l->value > r->value) - (l->value < r->value);
  const std::int64_t lk = total_order_key(as_double(left));
  const std::int64_t rk = total_order_key(as_double(right));
  return (lk > rk) - (lk < rk);
}

}  // namespace vell
