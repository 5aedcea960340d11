#include "py_function.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>

#include "convert.hpp"
#include "gil.hpp"
#include "python_error.hpp"
#include "vell/fault.hpp"

namespace tarvo {
namespace {

constexpr const char* kCallFailed = "Failed while executing Python function with Vell: ";
constexpr const char* kResultFailed =
    "Failed to run the Python function while holding the interpreter lock";

// The argument as a new Python object; the count `run` received is released
// once the object exists, before the function is called.
PyObject* argument_object(vell::ValueRef argument) {
  if (PyObject* object = scalar_to_pyobject(*argument)) return object;
  PyValue value;
  Failure failure;
  if (!PyValue::arc_vellvalue_to_py(std::move(argument), value, failure)) {
    vell::fault(kUnexpectedError + std::move(failure).describe());
  }
  return std::move(value).into_pyobject();
}

// Calls `f` with `argument` as its one positional argument. A plain Python
// function receives it exactly as it would from a one-element tuple (the
// tuple path unpacks into this same call), but no tuple is made and torn
// down for every call. The slot before the argument is the callee's to use.
PyObject* call_with(PyObject* f, PyObject* argument) {
  PyObject* slots[2] = {nullptr, argument};
  constexpr std::size_t kOneArgument = 1 | PY_VECTORCALL_ARGUMENTS_OFFSET;
#if PY_VERSION_HEX >= 0x03090000
  return PyObject_Vectorcall(f, slots + 1, kOneArgument, nullptr);
#else
  return _PyObject_Vectorcall(f, slots + 1, kOneArgument, nullptr);
#endif
}

}  // namespace

std::unique_ptr<vell::VellFunction> PyVellFn::clone_box() const {
  LockHold hold;
  return std::make_unique<PyVellFn>(PyRef::new_reference(f_.get()));
}

void PyVellFn::fmt(std::string& out) const {
  char digits[2 * sizeof(std::uintptr_t)];
  const auto end = std::to_chars(std::begin(digits), std::end(digits),
                                 reinterpret_cast<std::uintptr_t>(f_.get()), 16)
                       .ptr;
  out += "PyVellFn { f: Py(0x";
  out.append(digits, end);
  out += ") }";
}

vell::Value PyVellFn::run(vell::ValueRef argument) const {
  LockHold hold;
  PyRef result;
  {
    // The argument object is released as soon as the call returns, unless the
    // function kept it.
    PyRef object = PyRef::steal(argument_object(std::move(argument)));
    result = PyRef::steal(call_with(f_.get(), object.get()));
  }
  if (!result) {
    // A FaultException continues as its fault inside fetch_error.
    PyRef error = fetch_error_or_system_error();
    vell::fault(kCallFailed + describe_error(error.get()));
  }
  // One value for every way out, so it is built in the caller's slot.
  vell::Value out;
  if (extract_scalar(result.get(), out)) {
    result.reset();
    hold.end();
    return out;
  }
  PyValue value;
  Failure failure;
  const bool extracted = PyValue::extract(result.get(), value, failure);
  result.reset();
  std::string message;
  if (!extracted) message = std::string(kResultFailed) + ": " + std::move(failure).describe();
  hold.end();
  if (!extracted) vell::fault(std::move(message));
  out = std::move(value).into_vellvalue();
  return out;
}

}  // namespace tarvo
