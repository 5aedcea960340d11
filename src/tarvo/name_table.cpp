#include "name_table.hpp"

#include <utility>

#include "arguments.hpp"

namespace tarvo {

const vell::Identifier& NameTable::convert(PyObject* object, const char* parameter,
                                           vell::Identifier& scratch) {
  scratch = identifier_argument(object, parameter);
  return scratch;
}

#ifndef Py_GIL_DISABLED
NameTable::Name NameTable::keep(Entry* set, PyObject* object, const char* parameter) {
  vell::Identifier id = identifier_argument(object, parameter);
  // The name let go of is a str or an int: releasing it runs no Python code.
  // Every cache moved is emptied: each entry holds another name than before.
  for (std::size_t way = kWays - 1; way > 0; --way) set[way] = std::move(set[way - 1]);
  set[0].name = PyRef::new_reference(object);
  set[0].id = std::move(id);
  set[0].cache = vell::NameCache();
  set[0].made = PyRef();
  return {set[0].id, &set[0].cache};
}
#endif

}  // namespace tarvo
