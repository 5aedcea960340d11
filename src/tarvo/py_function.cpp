#include "py_function.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>

#include "convert.hpp"
#include "gil.hpp"
#include "messages.hpp"
#include "python_error.hpp"
#include "vell/fault.hpp"

namespace tarvo {
namespace {

using namespace messages;

// The argument as a new Python object; the count `run` received is released
// once the object exists, before the function is called.
PyRef argument_object(vell::ValueRef argument) {
  PyRef object = to_python(*argument);
  if (!object) vell::fault(kUnexpectedError + function_refusal().describe());
  return object;
}

// Calls `f` with `argument` as its one positional argument. A plain Python
// function receives it exactly as it would from a one-element tuple (the
// tuple path unpacks into this same call), but no tuple is made and torn
// down for every call. The slot before the argument is the callee's to use.
PyRef call_with(PyObject* f, PyObject* argument) {
  PyObject* slots[2] = {nullptr, argument};
  constexpr std::size_t kOneArgument = 1 | PY_VECTORCALL_ARGUMENTS_OFFSET;
#if PY_VERSION_HEX >= 0x03090000
  return PyRef::steal(PyObject_Vectorcall(f, slots + 1, kOneArgument, nullptr));
#else
  return PyRef::steal(_PyObject_Vectorcall(f, slots + 1, kOneArgument, nullptr));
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
  PyRef result = [&] {
    // The argument object is released as soon as the call returns, unless the
    // function kept it.
    const PyRef object = argument_object(std::move(argument));
    return call_with(f_.get(), object.get());
  }();
  if (!result) {
    // A FaultException continues as its fault inside fetch_error.
    PyRef error = fetch_error_or_system_error();
    vell::fault(kCallFailed + describe_error(error.get()));
  }
  // One value for every way out, so it is built in the caller's slot.
  vell::Value out;
  Failure failure;
  if (to_value(result.get(), out, failure)) {
    result.reset();
    hold.end();
    return out;
  }
  result.reset();
  // The message is read under the lock; the fault is thrown without it.
  std::string message = std::string(kResultFailed) + ": " + std::move(failure).describe();
  hold.end();
  vell::fault(std::move(message));
}

}  // namespace tarvo
