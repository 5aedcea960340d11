// Conversion between Python objects and the language's values and identifiers:
// one path each way.
//
// Python to the language: each conversion decides the exact builtin types at
// once, in one branch, and hands anything else to a general path that tries
// the variants in order and, only there, gathers why each refused. Both build
// the result in the caller's slot, with no intermediate form in between.
//
// The language to Python: one function makes the object of a value, nested
// vectors included, straight from the value.
//
// Every function here runs with the interpreter lock held.
#pragma once

#include <Python.h>

#include <cstdint>
#include <variant>

#include "failure.hpp"
#include "pyref.hpp"
#include "python_error.hpp"
#include "vell/identifier.hpp"
#include "vell/store.hpp"
#include "vell/value.hpp"

namespace tarvo {

// Makes the attribute names the conversions look up on a type: called once
// from module initialisation, before any conversion. Throws
// PyErrorAlreadySet when a name cannot be made.
void make_conversion_names();

// The value of a None, bool (or numpy boolean), str, int in the signed 64-bit
// range (or anything with __index__), float (or anything with __float__), or
// of a sequence of these. On failure `failure` is the aggregated TypeError
// naming every variant's error, or a RecursionError of nesting too deep,
// passed on as it is; `out` may then hold a partial value. Vectors nested past
// the language's limit fault.
bool to_value(PyObject* object, vell::Value& out, Failure& failure);

// The same value made in its own box, as a binding takes it; empty on failure,
// with `failure` as to_value gives it. The exact scalar types are boxed at once,
// with no Value moved into the box and destroyed.
vell::ValueRef to_value_ref(PyObject* object, Failure& failure);

// A U for an int (or anything with __index__) in 0 to 2**64 - 1, an S for a
// str. On failure `failure` is the aggregated TypeError.
bool to_identifier(PyObject* object, vell::Identifier& out, Failure& failure);

// A new None, bool, str, int, float or list of these for `value`. Empty, with
// no error set, for a Function, which has no Python form: the caller says what
// that means (function_refusal() is the error). A Function inside a vector
// faults. Throws PyErrorAlreadySet when an object cannot be made.
PyRef to_python(const vell::Value& value);

// The same for a binding read from the store: the copied payload, or the
// shared value the reading holds. An Int copied out, what get reads most, is
// made here without a call of its own; the rest is to_python_general's.
PyRef to_python_general(const vell::Store::Reading& reading);
[[gnu::always_inline]] inline PyRef to_python(const vell::Store::Reading& reading) {
  if (!reading.shared && reading.kind == vell::Value::Kind::Number) {
    if (const auto* integer = std::get_if<vell::Number::Int>(&reading.number.v)) {
      // long is 64 bits wide on every platform the module is built for.
      static_assert(sizeof(long) == sizeof(std::int64_t));
      PyObject* object = PyLong_FromLong(integer->value);
      if (object == nullptr) throw_python_error();
      return PyRef::steal(object);
    }
  }
  return to_python_general(reading);
}

// The value of an int of at most one digit, read in place: most ints a program
// hands over are that small. False for a larger one. `integer` is an exact int.
inline bool small_int_value(PyObject* integer, long& out) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  const auto* number = reinterpret_cast<const PyLongObject*>(integer);
  if (!PyUnstable_Long_IsCompact(number)) return false;
  out = static_cast<long>(PyUnstable_Long_CompactValue(number));
#else
  const Py_ssize_t size = Py_SIZE(integer);
  if (size < -1 || size > 1) return false;
  // Zero has size 0, whatever its digit holds.
  out = static_cast<long>(size) *
        static_cast<long>(reinterpret_cast<const PyLongObject*>(integer)->ob_digit[0]);
#endif
  return true;
}

// exact_number for an exact int of more than one digit.
bool exact_long_number(PyObject* integer, vell::Number& out) noexcept;

// The number of an exact int in the signed 64-bit range or of an exact float,
// with no box made: to_value_ref's value for them, for a binding that may
// write it over the number it holds. False, with nothing raised, for anything
// else, which to_value_ref then decides. Inline, for set's every call.
[[gnu::always_inline]] inline bool exact_number(PyObject* object, vell::Number& out) noexcept {
  PyTypeObject* type = Py_TYPE(object);
  if (type == &PyLong_Type) {
    long value = 0;
    if (!small_int_value(object, value)) return exact_long_number(object, out);
    out = vell::Number::integer(value);
    return true;
  }
  if (type == &PyFloat_Type) {
    out = vell::Number::floating(PyFloat_AS_DOUBLE(object));
    return true;
  }
  return false;
}

// The TypeError for a Function that was to become a Python object.
Failure function_refusal();

}  // namespace tarvo
