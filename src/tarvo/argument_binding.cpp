#include "argument_binding.hpp"

#include <string>

namespace tarvo {
namespace {

// Sequences that are not lists or tuples report a length of their own making;
// room for more than this many elements is not reserved on their word, so a
// wrong __len__ cannot demand an absurd allocation. Longer ones just grow.
// The cap is small because it applies at every level of a nesting whose
// levels are all being read at once: a larger one let a few hundred nested
// one-element sequences, each claiming a huge length, reserve gigabytes.
constexpr Py_ssize_t kMaxTrustedHint = 256;

std::string display_name(const Callable& callable) {
  std::string name = callable.class_name;
  name += '.';
  name += callable.name;
  name += "()";
  return name;
}

[[noreturn]] void fail(const std::string& message) {
  set_error(PyExc_TypeError, message);
  throw_python_error();
}

void check_positional_count(const Callable& callable, Py_ssize_t given) {
  const std::size_t count = callable.parameters.size();
  if (static_cast<std::size_t>(given) <= count) return;
  fail(display_name(callable) + " takes " + std::to_string(count) + " positional arguments but " +
       std::to_string(given) + (given == 1 ? " was" : " were") + " given");
}

// Binds one keyword argument: the name is compared, as exact text, with the
// parameter names.
void bind_keyword(const Callable& callable, PyObject* name, PyObject* value, PyObject** out) {
  for (std::size_t i = 0; i < callable.parameters.size(); ++i) {
    if (!PyUnicode_Check(name) ||
        PyUnicode_CompareWithASCIIString(name, callable.parameters[i]) != 0) {
      continue;
    }
    if (out[i] != nullptr) {
      fail(display_name(callable) + " got multiple values for argument '" + callable.parameters[i] +
           "'");
    }
    out[i] = value;
    return;
  }
  // str() of the name is taken first: a str subclass's __str__ may raise, and
  // CPython before 3.9 would then set a TypeError without any message instead
  // of passing that error on.
  PyRef text = PyRef::steal(PyObject_Str(name));
  if (!text) throw_python_error();
  PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'",
               display_name(callable).c_str(), text.get());
  throw_python_error();
}

void check_missing(const Callable& callable, PyObject** out) {
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < callable.parameters.size(); ++i) {
    if (out[i] == nullptr) missing.push_back(callable.parameters[i]);
  }
  if (missing.empty()) return;
  std::string message = display_name(callable) + " missing " + std::to_string(missing.size()) +
                        " required positional argument" + (missing.size() == 1 ? "" : "s") + ": ";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0)
      message += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
    message += '\'';
    message += missing[i];
    message += '\'';
  }
  fail(message);
}

}  // namespace

void bind_slow(const Callable& callable, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               PyObject** out) {
  check_positional_count(callable, nargs);
  std::fill(out, out + callable.parameters.size(), nullptr);
  std::copy(args, args + nargs, out);
  if (kwnames != nullptr) {
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
      bind_keyword(callable, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out);
    }
  }
  check_missing(callable, out);
}

void bind(const Callable& callable, PyObject* args, PyObject* kwargs, PyObject** out) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  check_positional_count(callable, nargs);
  std::fill(out, out + callable.parameters.size(), nullptr);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &name, &value)) bind_keyword(callable, name, value, out);
  }
  check_missing(callable, out);
}

std::size_t list_size_hint(PyObject* object) {
  if (PyList_CheckExact(object)) return static_cast<std::size_t>(PyList_GET_SIZE(object));
  if (PyTuple_CheckExact(object)) return static_cast<std::size_t>(PyTuple_GET_SIZE(object));
  const Py_ssize_t size = PySequence_Size(object);
  if (size < 0) {
    drop_error();
    return 0;
  }
  return static_cast<std::size_t>(std::min(size, kMaxTrustedHint));
}

}  // namespace tarvo
