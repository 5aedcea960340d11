#include "py_function.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "convert.hpp"
#include "gil.hpp"
#include "messages.hpp"
#include "python_error.hpp"
#include "vell/fault.hpp"

namespace tarvo {
namespace {

using namespace messages;

// The argument as a Python object. An Int, what calls pass most, is the kept
// last result when that is the same number (see PyVellFn::last_result_), and
// is otherwise made here without the general conversion's dispatch.
PyRef argument_object(const vell::Value& argument, PyObject* last_result) {
  if (const auto* number = std::get_if<vell::Number>(&argument.v)) {
    if (const auto* integer = std::get_if<vell::Number::Int>(&number->v)) {
      if (long value = 0; last_result != nullptr && small_int_value(last_result, value) &&
                          value == integer->value) {
        return PyRef::new_reference(last_result);
      }
      PyRef object = PyRef::steal(PyLong_FromLong(integer->value));
      if (!object) throw_python_error();
      return object;
    }
  }
  PyRef object = to_python(argument);
  if (!object) vell::fault(kUnexpectedError + function_refusal().describe());
  return object;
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

// The call raised. A FaultException continues as its fault inside
// fetch_error.
[[noreturn, gnu::noinline]] void call_failed() {
  PyRef error = fetch_error_or_system_error();
  vell::fault(kCallFailed + describe_error(error.get()));
}

// Any result but a small int, through the general conversion, and its
// failure. Returned as a prvalue, so the value is built in the caller's slot.
[[gnu::noinline]] vell::Value converted_result(PyRef result, LockHold& hold) {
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
  // The function is borrowed: the Function value the caller holds for the
  // whole call owns this object, and with it the reference in f_, even when
  // the call rebinds the name it was found under.
  PyObject* const result = [&] {
    PyRef object = argument_object(*argument, last_result_.get());
    // The count `run` received is released once the object exists, before
    // the function is called.
    argument.reset();
    PyObject* const returned = call_with(f_.get(), object.get());
    // Back from a call that returned, this thread holds the lock: the
    // argument object goes without asking. (A thread the interpreter ends
    // never returns from the call; it unwinds, and the PyRef defers.)
    Py_DECREF(object.release());
    return returned;
  }();
  if (result == nullptr) call_failed();
  // An exact small int, the commonest result, becomes its value in place.
  if (long value = 0; Py_TYPE(result) == &PyLong_Type && small_int_value(result, value)) {
#ifndef Py_GIL_DISABLED
    // Kept for the next call; the one it replaces is an int, whose release
    // runs no Python code.
    PyRef previous = PyRef::steal(result);
    last_result_.swap(previous);
    Py_XDECREF(previous.release());
#else
    Py_DECREF(result);
#endif
    hold.end();
    return vell::Value(vell::Number::integer(value));
  }
  return converted_result(PyRef::steal(result), hold);
}

}  // namespace tarvo
