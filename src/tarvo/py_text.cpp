/*
 * Copies the text of Python objects into a caller's std::string as UTF-8. Results of str() and
 * repr() pass through one helper, which owns the new reference until append_unicode has copied the
 * bytes. A failed call's error is dropped before false is returned, except a fault, which resumes
 * from drop_error.
 */
#include "py_text.hpp"

#include "messages.hpp"
#include "pyref.hpp"
#include "python_error.hpp"

namespace tarvo {
namespace {

bool append_text_of(std::string& out, PyRef text) {
  if (!text) {
    drop_error();
    return false;
  }
  return append_unicode(out, text.get());
}

}  // namespace

bool append_unicode(std::string& out, PyObject* text) {
  if (!PyUnicode_Check(text)) return false;
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(text, &size)) {
    out.append(data, static_cast<std::size_t>(size));
    return true;
  }
  drop_error();
  PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
  if (!bytes) {
    drop_error();
    return false;
  }
  out.append(PyBytes_AS_STRING(bytes.get()),
             static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
  return true;
}

bool append_str(std::string& out, PyObject* object) {
  return append_text_of(out, PyRef::steal(PyObject_Str(object)));
}

bool append_repr(std::string& out, PyObject* object) {
  return append_text_of(out, PyRef::steal(PyObject_Repr(object)));
}

void append_qualname(std::string& out, PyTypeObject* type) {
  // Callers pass the type of an object, which that object stops holding when
  // its __class__ is assigned, as a metaclass's __getattribute__ may do.
  PyRef held = PyRef::new_reference(as_object(type));
  PyRef name = PyRef::steal(PyObject_GetAttrString(held.get(), "__qualname__"));
  if (!name) drop_error();
  // A metaclass can supply a __qualname__ that is not a str, which append_unicode refuses.
  if (!name || !append_unicode(out, name.get())) out += messages::kNoTypeName;
}

}  // namespace tarvo
