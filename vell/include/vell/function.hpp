// The interface of function objects: what stands behind a Function value and a
// Fn statement. The core never knows a concrete type; the Python module has
// the one implementation.
//
// Every operation may be called from any thread, also at once on one object;
// an implementation that needs a lock takes it itself.
#pragma once

#include <memory>
#include <string>

namespace vell {

// The argument and the result are values (value.hpp); declaring the calls
// needs only their names.
struct Value;
class ValueRef;
class VellFunction;

class VellFunctionClone {
 public:
  virtual ~VellFunctionClone() = default;
  // A new, separately owned function object that behaves like this one.
  virtual std::unique_ptr<VellFunction> clone_box() const = 0;
};

class VellFunction : public VellFunctionClone {
 public:
  // Writes the object's text form; a Function value's text form wraps it.
  virtual void fmt(std::string& out) const = 0;
  // Calls the function with one argument, whose reference passes to the call.
  // May fault.
  virtual Value run(ValueRef argument) const = 0;
};

}  // namespace vell
