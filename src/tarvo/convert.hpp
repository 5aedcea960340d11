// Conversion between Python objects and the language's values and identifiers.
//
// PyValue and PyIdentifier are the Python-side pictures of a value and an
// identifier; they live only for the span of one conversion. Every function
// here runs with the interpreter lock held, except into_vellvalue and
// into_identifier, which touch no Python object but the None a PyValue may
// hold (released by the deferred rule).
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "failure.hpp"
#include "pyref.hpp"
#include "vell/identifier.hpp"
#include "vell/store.hpp"
#include "vell/value.hpp"

namespace tarvo {

// The fault message prefix for a conversion error that cannot be returned as
// one (a function nested in a vector, a function passed to a Python function).
inline constexpr const char* kUnexpectedError = "Expected a result that is not an error, got: ";

// Variant order is the extraction order:
//   0 Null, 1 Boolean, 2 String, 3 I64, 4 F64, 5 Vector.
struct PyValue {
  struct Null {
    PyRef none;
  };
  struct Boolean {
    bool value;
  };
  struct String {
    std::string value;
  };
  struct I64 {
    std::int64_t value;
  };
  struct F64 {
    double value;
  };
  struct Vector {
    std::vector<PyValue> items;
  };

  std::variant<Null, Boolean, String, I64, F64, Vector> v;

  // Tries the variants in order; the first that accepts `object` wins. On
  // failure `failure` is the aggregated TypeError naming every variant's
  // error, or a RecursionError of nesting too deep, passed on as it is.
  // Vectors nested past the language's limit fault.
  static bool extract(PyObject* object, PyValue& out, Failure& failure);

  // A value of the language, moving strings and vector storage.
  vell::Value into_vellvalue() &&;

  // The picture of a shared value, releasing the count it is given. A
  // Function cannot be converted: a TypeError for one at the top, a fault for
  // one inside a vector.
  static bool arc_vellvalue_to_py(vell::ValueRef value, PyValue& out, Failure& failure);

  // A new Python object: None, bool, str, int, float or list.
  PyObject* into_pyobject() &&;
};

// Direct paths for the values a call hands back and forth most: scalars go
// between Python and the language without a PyValue in between, with the same
// result as the path through one.

// A new Python object for a Null, Boolean, String or Number; NULL, with no
// error set, for a Vector or a Function, which only the PyValue path converts.
// Throws PyErrorAlreadySet when the object cannot be made.
PyObject* scalar_to_pyobject(const vell::Value& value);

// The object scalar_to_pyobject makes of a Number.
PyObject* number_to_pyobject(const vell::Number& number);

// The object scalar_to_pyobject makes of a binding copied out by Store::read;
// NULL, with no error set, when the reading holds a reference instead, which
// the caller converts from the value itself.
PyObject* reading_to_pyobject(const vell::Store::Reading& reading);

// What PyValue::extract followed by into_vellvalue gives for an exact None,
// bool, float, int in the signed 64-bit range or str that UTF-8 can hold.
// False, with nothing set, for any other object: it takes the PyValue path.
bool extract_scalar(PyObject* object, vell::Value& out);

// What PyValue::extract followed by into_vellvalue gives for the objects
// extract_scalar takes and for exact lists and tuples of them, nested a few
// levels at most, built straight into the value with no picture in between.
enum class Plain {
  // `out` holds the value.
  taken,
  // Something else was met: nothing is set and, as nothing read here runs
  // Python code, the objects are as they were, so the PyValue path starts
  // afresh (and reports why it was refused).
  other,
  // The interpreter's recursion limit refused a vector: `failure` holds the
  // RecursionError that the PyValue path gives at the same point.
  failed,
};
Plain extract_plain(PyObject* object, vell::Value& out, Failure& failure);

// What PyIdentifier::extract followed by into_identifier gives for an exact
// int in 0 to 2**64 - 1 or an exact str that UTF-8 can hold, built in place.
// False, with nothing set, for any other object: it takes the PyIdentifier
// path, which also reports why it was refused.
bool extract_identifier(PyObject* object, vell::Identifier& out);

// Variant order is the extraction order: 0 U, 1 S.
struct PyIdentifier {
  struct U {
    std::uint64_t value;
  };
  struct S {
    std::string value;
  };

  std::variant<U, S> v;

  // U: an int or anything with __index__ in 0 to 2**64 - 1; S: a str. On
  // failure `failure` is the aggregated TypeError.
  static bool extract(PyObject* object, PyIdentifier& out, Failure& failure);

  vell::Identifier into_identifier() &&;
};

}  // namespace tarvo
