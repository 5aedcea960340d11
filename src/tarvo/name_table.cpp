#include "name_table.hpp"

#include "arguments.hpp"

namespace tarvo {

const vell::Identifier& NameTable::convert(PyObject* object, const char* parameter,
                                           vell::Identifier& scratch) {
  scratch = identifier_argument(object, parameter);
  return scratch;
}

#ifndef Py_GIL_DISABLED
const vell::Identifier& NameTable::keep(Entry& entry, PyObject* object, const char* parameter) {
  entry.id = identifier_argument(object, parameter);
  // The name let go of is a str or an int: releasing it runs no Python code.
  entry.name = PyRef::new_reference(object);
  return entry.id;
}
#endif

}  // namespace tarvo
