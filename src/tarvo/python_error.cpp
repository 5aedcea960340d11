/*
 * Moves Python exceptions between the interpreter's error indicator and owned PyRefs, builds new
 * ones and renders them as text. Taking one goes through take_pending, which hides the API change
 * of 3.12, and then fetch_error, which diverts fault exceptions. An exception taken this way
 * carries its own traceback, which is where restore_error and describe_error look for it.
 */
#include "python_error.hpp"

#include "fault_exception.hpp"
#include "messages.hpp"
#include "py_text.hpp"

namespace tarvo {
namespace {

// PyErr_Fetch and its companions are deprecated from 3.12 on, where the
// exception is always a single normalized object.
PyRef take_pending() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  return PyRef::steal(PyErr_GetRaisedException());
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return PyRef();
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type = PyRef::steal(type);
  PyRef owned_traceback = PyRef::steal(traceback);
  // Normalizing does not store the traceback in the instance, and the separate reference is
  // released on return, so without this step the trace would be lost.
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  return PyRef::steal(value);
#endif
}

void append_traceback(std::string& out, PyObject* traceback) {
  PyRef io = PyRef::steal(PyImport_ImportModule("io"));
  PyRef buffer = io ? PyRef::steal(PyObject_CallMethod(io.get(), "StringIO", nullptr)) : PyRef();
  PyRef text;
  if (buffer && PyTraceBack_Print(traceback, buffer.get()) == 0) {
    text = PyRef::steal(PyObject_CallMethod(buffer.get(), "getvalue", nullptr));
  }
  std::string formatted;
  if (text && append_unicode(formatted, text.get())) {
    while (!formatted.empty() && formatted.back() == '\n') formatted.pop_back();
    out += formatted;
    return;
  }
  // A failed import, call or print left its error pending; after a failed append_unicode none is,
  // and the SystemError stands in. PyErr_WriteUnraisable reports and clears it, so the description
  // can go on with a placeholder.
  restore_error(fetch_error_or_system_error());
  PyErr_WriteUnraisable(traceback);
  out += messages::kUnformattableOpen;
  if (!append_repr(out, traceback)) out += messages::kTraceback;
  out += '>';
}

}  // namespace

PyRef fetch_error() {
  PyRef error = take_pending();
  if (error && is_fault_exception(Py_TYPE(error.get()))) resume_fault(std::move(error));
  return error;
}

PyRef fetch_error_or_system_error() {
  PyRef error = fetch_error();
  if (!error) error = new_exception(PyExc_SystemError, messages::kNoErrorSet);
  return error;
}

void restore_error(PyRef error) noexcept {
  if (!error) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(error.release());
#else
  PyObject* value = error.release();
  // PyErr_Restore steals all three references: the borrowed type needs one of its own, while
  // PyException_GetTraceback already returns a new one or NULL.
  PyObject* type = PyRef::new_reference(as_object(Py_TYPE(value))).release();
  PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

PyRef new_exception(PyObject* type, const std::string& message) {
  PyRef text = PyRef::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) throw_python_error();
  PyRef error = PyRef::steal(PyObject_CallFunctionObjArgs(type, text.get(), nullptr));
  if (!error) throw_python_error();
  return error;
}

void set_error(PyObject* type, const std::string& message) noexcept {
  PyRef text = PyRef::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  // When decoding fails, its own error stays set instead.
  if (text) PyErr_SetObject(type, text.get());
}

// A ValueError('x') that was never raised has no traceback, so its text is the type's repr, a
// colon, ValueError('x') and kNoTraceback.
std::string describe_error(PyObject* error) {
  std::string out;
  {
    // repr() of the type may assign the exception's __class__, and with it
    // drop the reference the exception held to its type.
    PyRef type = PyRef::new_reference(as_object(Py_TYPE(error)));
    if (!append_repr(out, type.get())) out += messages::kUnrepresentableType;
  }
  out += ": ";
  if (!append_repr(out, error)) out += messages::kUnrepresentableException;
  PyRef traceback = PyRef::steal(PyException_GetTraceback(error));
  if (traceback) {
    out += '\n';
    append_traceback(out, traceback.get());
  } else {
    out += messages::kNoTraceback;
  }
  return out;
}

}  // namespace tarvo
