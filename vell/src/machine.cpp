#include "vell/machine.hpp"

#include <string>
#include <utility>

#include "vell/fault.hpp"

namespace vell {

ValueRef Machine::get(const Identifier& id) const {
  if (ValueRef value = store_.find(id)) return value;
  std::string message = "Value cannot be found: ";
  id.fmt(message);
  fault(std::move(message));
}

Store::Reading Machine::read(const Identifier& id) const {
  Store::Reading out;
  if (store_.read(id, out)) return out;
  // An unbound name faults in get, with get's report; a binding made since the
  // read is given out as get returns it.
  out.shared = get(id);
  out.kind = out.shared->kind();
  return out;
}

void Machine::fmt(std::string& out) const {
  out += "Machine { vars: ";
  store_.fmt(out);
  out += " }";
}

}  // namespace vell
