// Python objects read as UTF-8 text.
#pragma once

#include <Python.h>

#include <string>

namespace tarvo {

// Appends a `str` object. Lone surrogates, which UTF-8 cannot hold, are
// written as backslash escapes. False, with the error dropped, when `text` is
// not a str.
bool append_unicode(std::string& out, PyObject* text);

// Appends str() / repr() of `object`; false, with the error dropped and
// nothing appended, when the call fails.
bool append_str(std::string& out, PyObject* object);
bool append_repr(std::string& out, PyObject* object);

// Appends the type's __qualname__, or "<failed to extract type name>".
void append_qualname(std::string& out, PyTypeObject* type);

}  // namespace tarvo
