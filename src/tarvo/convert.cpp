#include "convert.hpp"

#include <cstring>
#include <string_view>
#include <utility>

#include "argument_binding.hpp"
#include "messages.hpp"
#include "python_error.hpp"
#include "vell/fault.hpp"
#include "vell/function.hpp"
#include "vell/nesting.hpp"

namespace tarvo {
namespace {

using namespace messages;

static_assert(sizeof(long) == sizeof(std::int64_t), "I64 is read with PyLong_AsLong");

// ---- The aggregated message ----

// "\n- variant I64 (I64): TypeError: failed to extract field PyValue::I64.0, caused by "
void append_variant_line(std::string& out, const char* enum_name, const char* variant) {
  out += "\n- variant ";
  out += variant;
  out += " (";
  out += variant;
  out += "): TypeError: failed to extract field ";
  out += enum_name;
  out += "::";
  out += variant;
  out += ".0, caused by ";
}

void append_mismatch(std::string& out, PyObject* object, const char* target) {
  out += "TypeError: ";
  out += mismatch_message(object, target);
}

// A refusal that was not kept is described again by repeating the call that
// refused: every such call fails before it could run any code of the object's.
void append_repeated_refusal(std::string& out, bool failed) {
  if (failed) {
    PyRef error = fetch_error_or_system_error();
    flatten_error(out, error.get());
  } else {
    out += kObjectRefused;
  }
}

void append_index_refusal(std::string& out, PyObject* object) {
  append_repeated_refusal(out, !PyRef::steal(PyNumber_Index(object)));
}

void append_float_refusal(std::string& out, PyObject* object) {
  const double value = PyFloat_AsDouble(object);
  append_repeated_refusal(out, value == -1.0 && PyErr_Occurred() != nullptr);
}

// The error a variant's check raised in the interpreter.
PyRef take_raised() {
  return fetch_error_or_system_error();
}

// The UTF-8 form of a str, or NULL with the interpreter's error set. A
// compact ASCII str is its own UTF-8 form and is read in place; any other
// asks the interpreter, which keeps the form it makes inside the str.
const char* utf8_of(PyObject* str, Py_ssize_t& size) {
  if (PyUnicode_IS_COMPACT_ASCII(str)) {
    size = PyUnicode_GET_LENGTH(str);
    return static_cast<const char*>(PyUnicode_DATA(str));
  }
  return PyUnicode_AsUTF8AndSize(str, &size);
}

// The UTF-8 form of an exact str, for the exact-type branches. False, with no
// error left, for a str that UTF-8 cannot hold: the general path reports it.
bool exact_utf8(PyObject* str, std::string_view& out) {
  Py_ssize_t size = 0;
  const char* data = utf8_of(str, size);
  if (data == nullptr) {
    drop_error();
    return false;
  }
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

// A std::string made from `text` straight in the slot that takes it: given to
// an emplace, the text is copied once, into the string's own buffer, where a
// std::string argument would be made and then moved, which copies a short
// one a second time.
struct StringOf {
  std::string_view text;
  operator std::string() const { return std::string(text); }
};

// ---- Checks shared by the variants ----

// U and I64 read an int, or whatever __index__ makes of another object. With
// no __index__ at all the refusal needs no keeping: PyNumber_Index refuses
// such an object without running anything.
bool has_index(PyObject* object) {
  return PyLong_Check(object) || PyIndex_Check(object);
}

// The int that an object with an index stands for: the object itself, or what
// its __index__ gives, held in `holder`. NULL, with the interpreter's error
// kept in `raised`, when __index__ fails.
PyObject* index_of(PyObject* object, PyRef& holder, PyRef& raised) {
  if (PyLong_Check(object)) return object;
  holder = PyRef::steal(PyNumber_Index(object));
  if (!holder) raised = take_raised();
  return holder.get();
}

// Reads a str's UTF-8 form; the interpreter's encoding error is kept.
bool read_utf8(PyObject* object, std::string& out, PyRef& raised) {
  Py_ssize_t size = 0;
  const char* data = utf8_of(object, size);
  if (data == nullptr) {
    raised = take_raised();
    return false;
  }
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

// The variants that read an int (I64, U): an int, or what __index__ makes of
// another object, read by `Read`, whose range error is kept; `store` takes
// the value.
template <auto Read, class Store>
bool try_index(PyObject* object, PyRef& raised, Store&& store) {
  if (!has_index(object)) return false;
  PyRef index;
  PyObject* const integer = index_of(object, index, raised);
  if (integer == nullptr) return false;
  const auto value = Read(integer);
  if (value == static_cast<decltype(value)>(-1) && PyErr_Occurred() != nullptr) {
    raised = take_raised();
    return false;
  }
  store(value);
  return true;
}

// The variants that read a str (String, S); `store` takes its UTF-8 form.
template <class Store>
bool try_text(PyObject* object, PyRef& raised, Store&& store) {
  if (!PyUnicode_Check(object)) return false;
  std::string text;
  if (!read_utf8(object, text, raised)) return false;
  store(std::move(text));
  return true;
}

// The attribute names is_numpy_bool looks up, interned once by
// make_conversion_names and never released. A name made for each lookup is a
// new string every time, which the type's attribute cache keeps until the
// next lookup replaces it: on a free-threaded build each conversion then
// dropped a string another thread had made, a reference handed across
// threads through the interpreter's queue of them, whose lock a daemon
// thread ended at exit can leave taken. Written before the module is handed
// out, only read after.
PyObject* g_name_attribute = nullptr;
PyObject* g_module_attribute = nullptr;

bool attribute_is(PyTypeObject* type, PyObject* attribute, std::string_view a, std::string_view b) {
  PyRef value = PyRef::steal(PyObject_GetAttr(as_object(type), attribute));
  if (!value) {
    drop_error();
    return false;
  }
  if (!PyUnicode_Check(value.get())) return false;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.get(), &size);
  if (data == nullptr) {
    drop_error();
    return false;
  }
  const std::string_view text(data, static_cast<std::size_t>(size));
  return text == a || text == b;
}

// numpy's boolean scalars are recognised by their type's __module__ and
// __name__, so numpy is never imported.
bool is_numpy_bool(PyTypeObject* type) {
  if (Py_TYPE(type) == &PyType_Type && (type->tp_flags & Py_TPFLAGS_HEAPTYPE) == 0) {
    // What type.__module__ and type.__name__ give for a static type, read
    // without a call: numpy's scalar types are static.
    const std::string_view name = type->tp_name;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view bare = name.substr(dot + 1);
    return name.substr(0, dot) == "numpy" && (bare == "bool_" || bare == "bool");
  }
  return attribute_is(type, g_name_attribute, "bool_", "bool") &&
         attribute_is(type, g_module_attribute, "numpy", "numpy");
}

// ---- Values from Python objects ----

enum ValueVariant { kNull, kBoolean, kString, kI64, kF64, kVector };
constexpr const char* kValueNames[] = {"Null", "Boolean", "String", "I64", "F64", "Vector"};

// The errors raised by the interpreter while the variants before Vector were
// tried. A variant refused without one is described again from the object.
struct Refusals {
  PyRef raised[kVector];
};

// Each try returns true when its variant accepts the object, and then `out`
// holds the value.

bool try_boolean(PyObject* object, vell::Value& out, PyRef& raised) {
  if (Py_TYPE(object) == &PyBool_Type) {
    out.v.emplace<vell::Value::Boolean>(object == Py_True);
    return true;
  }
  // The object holds its type only as long as nobody assigns its __class__,
  // and the attribute reads below run code of the type's metaclass, which may
  // do just that: the type is held here until the check is over.
  PyRef held = PyRef::new_reference(as_object(Py_TYPE(object)));
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(held.get());
  if (!is_numpy_bool(type)) return false;
  inquiry truth = type->tp_as_number != nullptr ? type->tp_as_number->nb_bool : nullptr;
  if (truth == nullptr) {
    PyErr_Format(PyExc_TypeError, kNoBoolConversion, held.get());
    raised = take_raised();
    return false;
  }
  const int value = truth(object);
  if (value < 0) {
    raised = take_raised();
    return false;
  }
  out.v.emplace<vell::Value::Boolean>(value != 0);
  return true;
}

bool try_string(PyObject* object, vell::Value& out, PyRef& raised) {
  return try_text(object, raised, [&out](std::string&& text) {
    out.v.emplace<vell::Value::String>(std::move(text));
  });
}

bool try_i64(PyObject* object, vell::Value& out, PyRef& raised) {
  return try_index<&PyLong_AsLong>(object, raised, [&out](long value) {
    out.v.emplace<vell::Number>(vell::Number::integer(value));
  });
}

bool try_f64(PyObject* object, vell::Value& out, PyRef& raised) {
  if (!PyFloat_Check(object)) {
    // Without __float__ and __index__ PyFloat_AsDouble refuses without
    // running anything.
    const PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
    if (number == nullptr || (number->nb_float == nullptr && number->nb_index == nullptr)) {
      return false;
    }
  }
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred() != nullptr) {
    raised = take_raised();
    return false;
  }
  out.v.emplace<vell::Number>(vell::Number::floating(value));
  return true;
}

[[gnu::always_inline]] inline bool value_at(PyObject* object, std::uint32_t level, vell::Value& out,
                                            Failure& failure);

// The Vector variant, with `level` vectors around the object. Each level is
// guarded like CPython's own recursive C code, so nesting too deep for the
// interpreter raises RecursionError; nesting past the language's limit faults.
bool try_vector(PyObject* object, std::uint32_t level, vell::Value& out, Failure& failure) {
  if (!check_list(object, failure)) return false;
  if (Py_EnterRecursiveCall(kSequenceRecursion)) {
    failure = Failure::fetch();
    return false;
  }
  struct Leave {
    // Not on a thread the interpreter is ending, which has no state left.
    ~Leave() {
      if (holds_lock()) Py_LeaveRecursiveCall();
    }
  } leave;
  vell::check_nesting(level + 1);
  std::vector<vell::ValueRef> items;
  const bool read = read_list_elements(
      object, items, failure,
      [level](PyObject* item, std::vector<vell::ValueRef>& items, Failure& failure) {
        vell::Value value;
        if (!value_at(item, level + 1, value, failure)) return false;
        items.push_back(vell::ValueRef::make(std::move(value)));
        return true;
      });
  if (!read) return false;
  out = vell::Value::vector(std::move(items));
  return true;
}

Failure aggregate_value(PyObject* object, Refusals& refusals, Failure&& vector_failure) {
  std::string text = kValueHeader;
  append_variant_line(text, "PyValue", kValueNames[kNull]);
  append_mismatch(text, object, "NoneType");
  for (int variant = kBoolean; variant < kVector; ++variant) {
    append_variant_line(text, "PyValue", kValueNames[variant]);
    if (PyRef& raised = refusals.raised[variant]) {
      flatten_error(text, raised.get());
    } else if (variant == kBoolean) {
      append_mismatch(text, object, "PyBool");
    } else if (variant == kString) {
      append_mismatch(text, object, "PyString");
    } else if (variant == kI64) {
      append_index_refusal(text, object);
    } else {
      append_float_refusal(text, object);
    }
  }
  append_variant_line(text, "PyValue", kValueNames[kVector]);
  if (!vector_failure.is_plain_type_error()) {
    vector_failure.flatten(text);
    return Failure::type_error(std::move(text));
  }
  // An element's aggregated error nests inside this one.
  vector_failure.prepend("TypeError: ");
  vector_failure.prepend(std::move(text));
  return std::move(vector_failure);
}

// Objects the exact-type branch did not decide: every variant is tried in
// order, and only here are refusals kept for the aggregated message. Out of
// line, so the exact-type branch stays small.
[[gnu::noinline]] bool value_general(PyObject* object, std::uint32_t level, vell::Value& out,
                                     Failure& failure) {
  // Null refuses: None never comes here.
  Refusals refusals;
  if (try_boolean(object, out, refusals.raised[kBoolean]) ||
      try_string(object, out, refusals.raised[kString]) ||
      try_i64(object, out, refusals.raised[kI64]) || try_f64(object, out, refusals.raised[kF64])) {
    return true;
  }
  Failure vector_failure;
  if (try_vector(object, level, out, vector_failure)) return true;
  if (vector_failure.is_recursion_error()) {
    failure = std::move(vector_failure);
  } else {
    failure = aggregate_value(object, refusals, std::move(vector_failure));
  }
  return false;
}

// A list or tuple: only the Vector variant can take it, since the variants
// before refuse it without running any code.
[[gnu::noinline]] bool value_of_sequence(PyObject* object, std::uint32_t level, vell::Value& out,
                                         Failure& failure) {
  if (try_vector(object, level, out, failure)) return true;
  if (failure.is_recursion_error()) return false;
  Refusals none;
  failure = aggregate_value(object, none, std::move(failure));
  return false;
}

// An exact int outside the single digit, read by the interpreter; false when
// it is out of range, which is no error to the interpreter either: F64 may
// still take it, and the general path decides.
bool long_value(PyObject* integer, long& out) {
  int overflow = 0;
  out = PyLong_AsLongAndOverflow(integer, &overflow);
  return overflow == 0;
}

// Compiled into both of its callers, the top level and a vector's elements,
// so the top level pays no call for it.
[[gnu::always_inline]] inline bool value_at(PyObject* object, std::uint32_t level, vell::Value& out,
                                            Failure& failure) {
  // The exact builtin types are decided at once. Each gives what trying the
  // variants in order gives: the variants before the one that accepts refuse
  // such an object without running any code. Whatever this branch declines,
  // and any error on the way, is left to the general path, which reports it.
  PyTypeObject* type = Py_TYPE(object);
  if (object == Py_None) {
    out.v.emplace<vell::Value::Null>();
    return true;
  }
  if (type == &PyBool_Type) {
    out.v.emplace<vell::Value::Boolean>(object == Py_True);
    return true;
  }
  if (type == &PyLong_Type) {
    long value = 0;
    if (small_int_value(object, value) || long_value(object, value)) {
      out.v.emplace<vell::Number>(vell::Number::integer(value));
      return true;
    }
  } else if (type == &PyFloat_Type) {
    out.v.emplace<vell::Number>(vell::Number::floating(PyFloat_AS_DOUBLE(object)));
    return true;
  } else if (type == &PyUnicode_Type) {
    if (std::string_view text; exact_utf8(object, text)) {
      out.v.emplace<vell::Value::String>(StringOf{text});
      return true;
    }
  } else if (type == &PyList_Type || type == &PyTuple_Type) {
    return value_of_sequence(object, level, out, failure);
  }
  return value_general(object, level, out, failure);
}

// ---- Identifiers from Python objects ----

bool try_u(PyObject* object, vell::Identifier& out, PyRef& raised) {
  return try_index<&PyLong_AsUnsignedLongLong>(object, raised, [&out](unsigned long long value) {
    out.v.emplace<vell::Identifier::U>(value);
  });
}

bool try_s(PyObject* object, vell::Identifier& out, PyRef& raised) {
  return try_text(object, raised, [&out](std::string&& text) {
    out.v.emplace<vell::Identifier::S>(std::move(text));
  });
}

// Objects the exact-type branch did not decide: both variants are tried in
// order. Out of line, so the exact-type branch stays small.
[[gnu::noinline]] bool identifier_general(PyObject* object, vell::Identifier& out,
                                          Failure& failure) {
  PyRef raised_u;
  PyRef raised_s;
  if (try_u(object, out, raised_u) || try_s(object, out, raised_s)) return true;
  std::string text = kIdentifierHeader;
  append_variant_line(text, "PyIdentifier", "U");
  if (raised_u) {
    flatten_error(text, raised_u.get());
  } else {
    append_index_refusal(text, object);
  }
  append_variant_line(text, "PyIdentifier", "S");
  if (raised_s) {
    flatten_error(text, raised_s.get());
  } else {
    append_mismatch(text, object, "PyString");
  }
  failure = Failure::type_error(std::move(text));
  return false;
}

// ---- Python objects from values ----

PyRef checked(PyObject* object) {
  if (object == nullptr) throw_python_error();
  return PyRef::steal(object);
}

PyRef string_object(const std::string& text) {
  return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyRef number_object(const vell::Number& number) {
  if (const auto* integer = std::get_if<vell::Number::Int>(&number.v)) {
    return checked(PyLong_FromLong(integer->value));
  }
  return checked(PyFloat_FromDouble(std::get_if<vell::Number::Float>(&number.v)->value));
}

PyRef boolean_object(bool value) {
  return PyRef::new_reference(value ? Py_True : Py_False);
}

// The items of a list being made, in the storage the list will own. Making an
// item allocates, so a collection may start meanwhile, and its callbacks and
// finalisers may walk gc.get_objects(): the list itself is made only once
// every item exists, so no list with empty slots is ever there to be read.
// The items made so far count as referenced from outside meanwhile.
class ListItems {
 public:
  explicit ListItems(std::size_t capacity)
      : items_(static_cast<PyObject**>(PyMem_Malloc(capacity * sizeof(PyObject*)))) {
    if (items_ == nullptr) {
      PyErr_NoMemory();
      throw_python_error();
    }
  }
  ListItems(const ListItems&) = delete;
  ListItems& operator=(const ListItems&) = delete;
  ~ListItems() {
    if (items_ == nullptr) return;
    while (size_ > 0) PyRef::steal(items_[--size_]);
    // A thread the interpreter is ending holds no lock to free with: the
    // storage is left to the exit.
    if (holds_lock()) PyMem_Free(items_);
  }

  void push(PyRef item) noexcept { items_[size_++] = item.release(); }

  // A new list that takes over the items and their storage, which is what
  // a list of the interpreter's own allocates and frees with PyMem.
  PyRef into_list() {
#ifdef Py_GIL_DISABLED
    // A free-threaded list keeps its items in storage of the interpreter's
    // own form, freed only once no thread can still be reading it: the items
    // move into a new list of their size instead. Between making the list and
    // filling it nothing allocates, and this thread reaches no point where a
    // collection another thread started could stop it, so the list is never
    // seen with empty slots here either.
    PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(size_)));
    for (std::size_t i = 0; i < size_; ++i) {
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), items_[i]);
    }
    size_ = 0;
    PyMem_Free(std::exchange(items_, nullptr));
    return list;
#else
    PyRef list = checked(PyList_New(0));
    auto* object = reinterpret_cast<PyListObject*>(list.get());
    object->ob_item = std::exchange(items_, nullptr);
#if PY_VERSION_HEX >= 0x03090000
    Py_SET_SIZE(object, static_cast<Py_ssize_t>(size_));
#else
    Py_SIZE(object) = static_cast<Py_ssize_t>(size_);
#endif
    object->allocated = static_cast<Py_ssize_t>(size_);
    return list;
#endif
  }

 private:
  PyObject** items_;
  std::size_t size_ = 0;
};

// Inside a vector a function cannot be handed back as an error: it faults.
// Out of line, so the scalar cases of to_python stay small.
[[gnu::noinline]] PyRef list_object(const vell::Value::Vector& vector) {
  if (vector.items.empty()) return checked(PyList_New(0));
  ListItems items(vector.items.size());
  for (const vell::ValueRef& item : vector.items) {
    PyRef object = to_python(*item);
    if (!object) vell::fault(kUnexpectedError + function_refusal().describe());
    items.push(std::move(object));
  }
  return items.into_list();
}

}  // namespace

void make_conversion_names() {
  // Another import's names stay: a conversion may be reading them.
  if (g_module_attribute != nullptr) return;
  g_name_attribute = PyUnicode_InternFromString("__name__");
  if (g_name_attribute == nullptr) throw_python_error();
  g_module_attribute = PyUnicode_InternFromString("__module__");
  if (g_module_attribute == nullptr) throw_python_error();
}

bool to_value(PyObject* object, vell::Value& out, Failure& failure) {
  return value_at(object, 0, out, failure);
}

namespace {

// to_value for what the exact-type branch declines, boxed once converted.
[[gnu::noinline]] vell::ValueRef boxed_value(PyObject* object, Failure& failure) {
  vell::Value converted;
  if (!to_value(object, converted, failure)) return vell::ValueRef();
  return vell::ValueRef::emplace(std::move(converted));
}

}  // namespace

vell::ValueRef to_value_ref(PyObject* object, Failure& failure) {
  // value_at's exact-type branch, each value made in its box: what it declines
  // goes the whole way, which decides it as value_at would.
  PyTypeObject* type = Py_TYPE(object);
  if (type == &PyLong_Type) {
    long value = 0;
    if (small_int_value(object, value) || long_value(object, value)) {
      return vell::ValueRef::emplace(vell::Number::integer(value));
    }
  } else if (type == &PyFloat_Type) {
    return vell::ValueRef::emplace(vell::Number::floating(PyFloat_AS_DOUBLE(object)));
  } else if (type == &PyUnicode_Type) {
    if (std::string_view text; exact_utf8(object, text)) {
      return vell::ValueRef::emplace(vell::Value::String{std::string(text)});
    }
  } else if (object == Py_None) {
    return vell::ValueRef::emplace(vell::Value::Null{});
  } else if (type == &PyBool_Type) {
    return vell::ValueRef::emplace(vell::Value::Boolean{object == Py_True});
  }
  return boxed_value(object, failure);
}

bool exact_long_number(PyObject* integer, vell::Number& out) noexcept {
  long value = 0;
  if (!long_value(integer, value)) return false;
  out = vell::Number::integer(value);
  return true;
}

bool to_identifier(PyObject* object, vell::Identifier& out, Failure& failure) {
  // Names are nearly always exact ints or strs. A str's UTF-8 form is cached
  // by the str itself (an ASCII str is its own), so a short name is copied
  // once, into the identifier's inline buffer. Whatever this branch declines,
  // and any error on the way, is left to the general path, which reports it.
  PyTypeObject* type = Py_TYPE(object);
  if (type == &PyLong_Type) {
    const unsigned long long value = PyLong_AsUnsignedLongLong(object);
    if (value != static_cast<unsigned long long>(-1) || PyErr_Occurred() == nullptr) {
      out.v.emplace<vell::Identifier::U>(value);
      return true;
    }
    drop_error();  // out of range: the general path keeps the error
  } else if (type == &PyUnicode_Type) {
    if (std::string_view text; exact_utf8(object, text)) {
      out.v.emplace<vell::Identifier::S>(StringOf{text});
      return true;
    }
  }
  return identifier_general(object, out, failure);
}

Failure function_refusal() {
  return Failure::type_error(kFunctionNotConvertible);
}

PyRef to_python(const vell::Value& value) {
  // Numbers first: they are what calls pass most.
  switch (value.kind()) {
    case vell::Value::Kind::Number:
      return number_object(*std::get_if<vell::Number>(&value.v));
    case vell::Value::Kind::Null:
      return PyRef::new_reference(Py_None);
    case vell::Value::Kind::Boolean:
      return boolean_object(std::get_if<vell::Value::Boolean>(&value.v)->value);
    case vell::Value::Kind::String:
      return string_object(std::get_if<vell::Value::String>(&value.v)->value);
    case vell::Value::Kind::Vector:
      return list_object(*std::get_if<vell::Value::Vector>(&value.v));
    case vell::Value::Kind::Function:
      break;
  }
  return PyRef();
}

PyRef to_python_general(const vell::Store::Reading& reading) {
  if (reading.shared) return to_python(*reading.shared);
  switch (reading.kind) {
    case vell::Value::Kind::Number:
      return number_object(reading.number);
    case vell::Value::Kind::Null:
      return PyRef::new_reference(Py_None);
    default:
      return boolean_object(reading.boolean);
  }
}

}  // namespace tarvo
