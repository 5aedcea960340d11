#include "heap_type.hpp"

#include <cstring>
#include <string>

#include "py_text.hpp"

namespace tarvo {

PyTypeObject* create_class(const char* dotted_name, int basic_size, PyType_Slot* slots,
                           const char* doc) {
  PyType_Spec spec{dotted_name, basic_size, 0, Py_TPFLAGS_DEFAULT, slots};
  PyRef type = PyRef::steal(PyType_FromSpec(&spec));
  if (!type) throw_python_error();
#if PY_VERSION_HEX < 0x030A0000
  if (doc != nullptr) {
    PyTypeObject* created = reinterpret_cast<PyTypeObject*>(type.get());
    const std::size_t size = std::strlen(doc) + 1;
    char* full = static_cast<char*>(PyObject_Malloc(size));
    if (full == nullptr) {
      PyErr_NoMemory();
      throw_python_error();
    }
    std::memcpy(full, doc, size);
    PyObject_Free(const_cast<char*>(created->tp_doc));
    created->tp_doc = full;
  }
#else
  (void)doc;
#endif
  return reinterpret_cast<PyTypeObject*>(type.release());
}

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  return guard([type]() -> PyObject* {
    std::string message = "No constructor defined for ";
    PyRef name = PyRef::steal(PyObject_GetAttrString(as_object(type), "__name__"));
    if (!name) drop_error();
    if (!name || !append_unicode(message, name.get())) message += "<unknown>";
    set_error(PyExc_TypeError, message);
    throw_python_error();
  });
}

}  // namespace tarvo
