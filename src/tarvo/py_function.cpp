#include "py_function.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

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
  std::optional<LockHold> hold(std::in_place);
  PyRef object = PyRef::steal(argument_object(std::move(argument)));
  PyRef arguments = PyRef::steal(PyTuple_New(1));
  if (!arguments) throw_python_error();
  PyTuple_SET_ITEM(arguments.get(), 0, object.release());
  PyRef result = PyRef::steal(PyObject_Call(f_.get(), arguments.get(), nullptr));
  arguments.reset();
  if (!result) {
    // A FaultException continues as its fault inside fetch_error.
    PyRef error = fetch_error_or_system_error();
    vell::fault(kCallFailed + describe_error(error.get()));
  }
  vell::Value direct;
  if (extract_scalar(result.get(), direct)) {
    result.reset();
    hold.reset();
    return direct;
  }
  PyValue value;
  Failure failure;
  const bool extracted = PyValue::extract(result.get(), value, failure);
  result.reset();
  std::string message;
  if (!extracted) message = std::string(kResultFailed) + ": " + std::move(failure).describe();
  hold.reset();
  if (!extracted) vell::fault(std::move(message));
  return std::move(value).into_vellvalue();
}

}  // namespace tarvo
