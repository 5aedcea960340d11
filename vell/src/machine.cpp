#include "vell/machine.hpp"

#include <string>
#include <utility>

#include "vell/fault.hpp"

namespace vell {

ValueRef Machine::get(const Identifier& id) const {
  if (ValueRef value = vars.find(id)) return value;
  std::string message = "Value cannot be found: ";
  id.fmt(message);
  fault(std::move(message));
}

void Machine::fmt(std::string& out) const {
  out += "Machine { vars: ";
  vars.fmt(out);
  out += " }";
}

}  // namespace vell
