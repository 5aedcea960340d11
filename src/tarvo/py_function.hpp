// PyVellFn: a Python function standing behind a Function value of the
// language.
#pragma once

#include <Python.h>

#include <memory>
#include <string>

#include "pyref.hpp"
#include "vell/function.hpp"
#include "vell/value.hpp"

namespace tarvo {

class PyVellFn final : public vell::VellFunction {
 public:
  // `f` is a plain Python function (Statement.fn accepts nothing else).
  explicit PyVellFn(PyRef f) noexcept : f_(std::move(f)) {}

  // A new object for the same Python function, with a reference of its own.
  std::unique_ptr<vell::VellFunction> clone_box() const override;
  // PyVellFn { f: Py(0x7f...) }
  void fmt(std::string& out) const override;
  // Calls the function with the argument as its one positional argument and
  // converts its result; every failure is a fault.
  vell::Value run(vell::ValueRef argument) const override;

  // The function, borrowed: for the collector's walk.
  PyObject* object() const noexcept { return f_.get(); }

 private:
  // Dropped through the deferred rule: destruction never takes the lock.
  PyRef f_;
  // The int the last call returned, when it was an exact int of one digit.
  // CPython's own `x = f(x)` hands f the very object f returned before; a
  // value keeps only the number, so without this every call would make a new
  // int for its argument and free the one just returned. An exact int is
  // immutable and has no finaliser: passing it again is seen by nothing but
  // `is` and its reference count. Read and replaced under the interpreter
  // lock, which every call holds throughout, and never across Python code.
  // A free-threaded build, whose calls run in parallel, keeps none: there
  // it stays empty.
  mutable PyRef last_result_;
};

}  // namespace tarvo
