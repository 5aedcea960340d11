#include "convert.hpp"

#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

#include "call_frame.hpp"
#include "python_error.hpp"
#include "vell/fault.hpp"
#include "vell/function.hpp"
#include "vell/nesting.hpp"

namespace tarvo {
namespace {

static_assert(sizeof(long) == sizeof(std::int64_t), "I64 is read with PyLong_AsLong");

constexpr const char* kFunctionNotConvertible =
    "Value::Function cannot be converted to a Python object";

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
    out += "TypeError: the object was refused";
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

// The value of an exact int of at most one digit, read in place: most ints a
// program hands over are that small. False for a larger one, which
// PyLong_AsLong reads.
bool small_int_value(PyObject* integer, long& out) {
#if PY_VERSION_HEX >= 0x030C0000
  const auto* number = reinterpret_cast<const PyLongObject*>(integer);
  if (!PyUnstable_Long_IsCompact(number)) return false;
  out = static_cast<long>(PyUnstable_Long_CompactValue(number));
#else
  const Py_ssize_t size = Py_SIZE(integer);
  if (size < -1 || size > 1) return false;
  // Zero has size 0, whatever its digit holds.
  out = static_cast<long>(size) *
        static_cast<long>(reinterpret_cast<const PyLongObject*>(integer)->ob_digit[0]);
#endif
  return true;
}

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

bool attribute_is(PyTypeObject* type, const char* attribute, std::string_view a,
                  std::string_view b) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(as_object(type), attribute));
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
  return attribute_is(type, "__name__", "bool_", "bool") &&
         attribute_is(type, "__module__", "numpy", "numpy");
}

// ---- PyValue extraction ----

enum ValueVariant { kNull, kBoolean, kString, kI64, kF64, kVector };
constexpr const char* kValueNames[] = {"Null", "Boolean", "String", "I64", "F64", "Vector"};
constexpr const char* kValueHeader =
    "failed to extract enum PyValue ('Null | Boolean | String | I64 | F64 | Vector')";

// The errors raised by the interpreter while the variants before Vector were
// tried. A variant refused without one is described again from the object.
struct Refusals {
  PyRef raised[kVector];
};

// Each try returns true when its variant accepts the object.

bool try_boolean(PyObject* object, PyValue& out, PyRef& raised) {
  if (Py_TYPE(object) == &PyBool_Type) {
    out.v = PyValue::Boolean{object == Py_True};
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
    PyErr_Format(PyExc_TypeError, "object of type '%S' does not define a '__bool__' conversion",
                 held.get());
    raised = take_raised();
    return false;
  }
  const int value = truth(object);
  if (value < 0) {
    raised = take_raised();
    return false;
  }
  out.v = PyValue::Boolean{value != 0};
  return true;
}

bool try_string(PyObject* object, PyValue& out, PyRef& raised) {
  if (!PyUnicode_Check(object)) return false;
  std::string text;
  if (!read_utf8(object, text, raised)) return false;
  out.v = PyValue::String{std::move(text)};
  return true;
}

bool try_i64(PyObject* object, PyValue& out, PyRef& raised) {
  if (!has_index(object)) return false;
  PyRef index;
  PyObject* const integer = index_of(object, index, raised);
  if (integer == nullptr) return false;
  const long value = PyLong_AsLong(integer);
  if (value == -1 && PyErr_Occurred() != nullptr) {
    raised = take_raised();
    return false;
  }
  out.v = PyValue::I64{value};
  return true;
}

bool try_f64(PyObject* object, PyValue& out, PyRef& raised) {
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
  out.v = PyValue::F64{value};
  return true;
}

bool extract_value(PyObject* object, std::uint32_t level, PyValue& out, Failure& failure);

// The Vector variant, with `level` vectors around the object. Each level is
// guarded like CPython's own recursive C code, so nesting too deep for the
// interpreter raises RecursionError; nesting past the language's limit faults.
bool try_vector(PyObject* object, std::uint32_t level, PyValue& out, Failure& failure) {
  if (!check_list(object, failure)) return false;
  if (Py_EnterRecursiveCall(" while converting a Python sequence to a Vell value")) {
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
  std::vector<PyValue> items;
  const bool read =
      read_list_elements(object, items, failure,
                         [level](PyObject* item, std::vector<PyValue>& items, Failure& failure) {
                           items.emplace_back();
                           if (extract_value(item, level + 1, items.back(), failure)) return true;
                           items.pop_back();
                           return false;
                         });
  if (!read) return false;
  out.v = PyValue::Vector{std::move(items)};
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

// Objects of no exact builtin type: every variant is tried in order.
[[gnu::noinline]] bool extract_general(PyObject* object, std::uint32_t level, PyValue& out,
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

bool extract_value(PyObject* object, std::uint32_t level, PyValue& out, Failure& failure) {
  // The exact builtin types are decided at once. Each gives what trying the
  // variants in order gives: the variants before the one that accepts refuse
  // such an object without running any code.
  PyTypeObject* type = Py_TYPE(object);
  if (object == Py_None) {
    out.v = PyValue::Null{PyRef::new_reference(object)};
    return true;
  }
  if (type == &PyBool_Type) {
    out.v = PyValue::Boolean{object == Py_True};
    return true;
  }
  if (type == &PyLong_Type) {
    long value = 0;
    if (!small_int_value(object, value)) value = PyLong_AsLong(object);
    if (value != -1 || PyErr_Occurred() == nullptr) {
      out.v = PyValue::I64{value};
      return true;
    }
    drop_error();  // out of range: F64 may still take it
  } else if (type == &PyFloat_Type) {
    out.v = PyValue::F64{PyFloat_AS_DOUBLE(object)};
    return true;
  } else if (type == &PyUnicode_Type) {
    Py_ssize_t size = 0;
    if (const char* data = utf8_of(object, size)) {
      out.v = PyValue::String{std::string(data, static_cast<std::size_t>(size))};
      return true;
    }
    drop_error();  // not UTF-8: the general path keeps the error
  } else if (type == &PyList_Type || type == &PyTuple_Type) {
    if (try_vector(object, level, out, failure)) return true;
    if (failure.is_recursion_error()) return false;
    Refusals none;
    failure = aggregate_value(object, none, std::move(failure));
    return false;
  }
  return extract_general(object, level, out, failure);
}

// ---- Values back to Python ----

PyValue picture_of_element(const vell::Value& value);

// Makes `out` the picture of `value`, in place.
void picture_into(const vell::Value& value, PyValue& out) {
  if (std::holds_alternative<vell::Value::Null>(value.v)) {
    out.v.emplace<PyValue::Null>(PyRef::new_reference(Py_None));
  } else if (const auto* boolean = std::get_if<vell::Value::Boolean>(&value.v)) {
    out.v.emplace<PyValue::Boolean>(boolean->value);
  } else if (const auto* string = std::get_if<vell::Value::String>(&value.v)) {
    out.v.emplace<PyValue::String>(string->value);
  } else if (const auto* number = std::get_if<vell::Number>(&value.v)) {
    if (const auto* integer = std::get_if<vell::Number::Int>(&number->v)) {
      out.v.emplace<PyValue::I64>(integer->value);
    } else {
      out.v.emplace<PyValue::F64>(std::get<vell::Number::Float>(number->v).value);
    }
  } else if (const auto* vector = std::get_if<vell::Value::Vector>(&value.v)) {
    std::vector<PyValue> items;
    items.reserve(vector->items.size());
    for (const vell::ValueRef& item : vector->items) items.push_back(picture_of_element(*item));
    out.v.emplace<PyValue::Vector>(std::move(items));
  }
}

PyValue picture_of(const vell::Value& value) {
  PyValue out;
  picture_into(value, out);
  return out;
}

// Inside a vector a function cannot be handed back as an error.
PyValue picture_of_element(const vell::Value& value) {
  if (std::holds_alternative<vell::Value::Function>(value.v)) {
    vell::fault(kUnexpectedError + Failure::type_error(kFunctionNotConvertible).describe());
  }
  return picture_of(value);
}

PyObject* checked(PyObject* object) {
  if (object == nullptr) throw_python_error();
  return object;
}

// ---- PyIdentifier extraction ----

constexpr const char* kIdentifierHeader = "failed to extract enum PyIdentifier ('U | S')";

bool try_u(PyObject* object, PyIdentifier& out, PyRef& raised) {
  if (!has_index(object)) return false;
  PyRef index;
  PyObject* const integer = index_of(object, index, raised);
  if (integer == nullptr) return false;
  const unsigned long long value = PyLong_AsUnsignedLongLong(integer);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    raised = take_raised();
    return false;
  }
  out.v = PyIdentifier::U{value};
  return true;
}

bool try_s(PyObject* object, PyIdentifier& out, PyRef& raised) {
  if (!PyUnicode_Check(object)) return false;
  std::string text;
  if (!read_utf8(object, text, raised)) return false;
  out.v = PyIdentifier::S{std::move(text)};
  return true;
}

// Objects of no exact builtin type, and the exact ones the fast paths
// declined: both variants are tried in order. Out of line, so the fast paths
// stay small.
[[gnu::noinline]] bool extract_identifier_general(PyObject* object, PyIdentifier& out,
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

}  // namespace

bool PyValue::extract(PyObject* object, PyValue& out, Failure& failure) {
  return extract_value(object, 0, out, failure);
}

vell::Value PyValue::into_vellvalue() && {
  switch (v.index()) {
    case kNull:
      std::get<Null>(v).none.reset();
      return vell::Value::null();
    case kBoolean:
      return vell::Value::boolean(std::get<Boolean>(v).value);
    case kString:
      return vell::Value::string(std::move(std::get<String>(v).value));
    case kI64:
      return vell::Value::integer(std::get<I64>(v).value);
    case kF64:
      return vell::Value::floating(std::get<F64>(v).value);
    default: {
      std::vector<PyValue>& items = std::get<Vector>(v).items;
      std::vector<vell::ValueRef> values;
      values.reserve(items.size());
      for (PyValue& item : items)
        values.push_back(vell::ValueRef::make(std::move(item).into_vellvalue()));
      return vell::Value::vector(std::move(values));
    }
  }
}

bool PyValue::arc_vellvalue_to_py(vell::ValueRef value, PyValue& out, Failure& failure) {
  if (std::holds_alternative<vell::Value::Function>(value->v)) {
    failure = Failure::type_error(kFunctionNotConvertible);
    return false;
  }
  picture_into(*value, out);
  return true;
}

PyObject* number_to_pyobject(const vell::Number& number) {
  if (const auto* integer = std::get_if<vell::Number::Int>(&number.v)) {
    return checked(PyLong_FromLong(integer->value));
  }
  return checked(PyFloat_FromDouble(std::get_if<vell::Number::Float>(&number.v)->value));
}

PyObject* reading_to_pyobject(const vell::Store::Reading& reading) {
  if (reading.shared) return nullptr;
  switch (reading.kind) {
    case vell::Value::Kind::Number:
      return number_to_pyobject(reading.number);
    case vell::Value::Kind::Null:
      return PyRef::new_reference(Py_None).release();
    default:
      return PyBool_FromLong(reading.boolean ? 1 : 0);
  }
}

PyObject* scalar_to_pyobject(const vell::Value& value) {
  // By the variant's index, numbers first: they are what calls pass most.
  switch (value.kind()) {
    case vell::Value::Kind::Number:
      return number_to_pyobject(*std::get_if<vell::Number>(&value.v));
    case vell::Value::Kind::Null:
      return PyRef::new_reference(Py_None).release();
    case vell::Value::Kind::Boolean:
      return PyBool_FromLong(std::get_if<vell::Value::Boolean>(&value.v)->value ? 1 : 0);
    case vell::Value::Kind::String: {
      const std::string& text = std::get_if<vell::Value::String>(&value.v)->value;
      return checked(
          PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    }
    default:
      return nullptr;
  }
}

bool extract_scalar(PyObject* object, vell::Value& out) {
  // The same decisions as the start of extract_value, each ending in the value
  // into_vellvalue would make of the picture, built in place.
  PyTypeObject* type = Py_TYPE(object);
  if (object == Py_None) {
    out.v.emplace<vell::Value::Null>();
  } else if (type == &PyBool_Type) {
    out.v.emplace<vell::Value::Boolean>(object == Py_True);
  } else if (type == &PyLong_Type) {
    long value = 0;
    if (!small_int_value(object, value)) {
      value = PyLong_AsLong(object);
      if (value == -1 && PyErr_Occurred() != nullptr) {
        drop_error();  // out of range: F64 may still take it
        return false;
      }
    }
    out.v.emplace<vell::Number>(vell::Number::integer(value));
  } else if (type == &PyFloat_Type) {
    out.v.emplace<vell::Number>(vell::Number::floating(PyFloat_AS_DOUBLE(object)));
  } else if (type == &PyUnicode_Type) {
    Py_ssize_t size = 0;
    const char* data = utf8_of(object, size);
    if (data == nullptr) {
      drop_error();  // not UTF-8: the general path keeps the error
      return false;
    }
    out.v.emplace<vell::Value::String>(std::string(data, static_cast<std::size_t>(size)));
  } else {
    return false;
  }
  return true;
}

namespace {

// Deeper values take the PyValue path, which alone reports the nesting limit.
constexpr std::uint32_t kPlainLevels = 32;

Plain extract_plain_at(PyObject* object, std::uint32_t level, vell::Value& out, Failure& failure) {
  if (extract_scalar(object, out)) return Plain::taken;
  PyTypeObject* type = Py_TYPE(object);
  if ((type != &PyList_Type && type != &PyTuple_Type) || level >= kPlainLevels) {
    return Plain::other;
  }
  // Each vector takes a level of the interpreter's recursion limit, as on the
  // PyValue path. A refusal is reported, not retried there: after one, some
  // interpreters let the next few levels through to handle it, and the
  // retried conversion would then be accepted.
  if (Py_EnterRecursiveCall(" while converting a Python sequence to a Vell value")) {
    failure = Failure::fetch();
    return Plain::failed;
  }
  struct Leave {
    ~Leave() { Py_LeaveRecursiveCall(); }
  } leave;
  const bool is_list = type == &PyList_Type;
  std::vector<vell::ValueRef> values;
  values.reserve(static_cast<std::size_t>(Py_SIZE(object)));
  // Read by index as the PyValue path reads them. Nothing read here runs
  // Python code, so the length cannot change meanwhile.
  for (Py_ssize_t i = 0; i < Py_SIZE(object); ++i) {
    PyObject* item = is_list ? PyList_GET_ITEM(object, i) : PyTuple_GET_ITEM(object, i);
    vell::Value value;
    if (const Plain result = extract_plain_at(item, level + 1, value, failure);
        result != Plain::taken) {
      return result;
    }
    values.push_back(vell::ValueRef::make(std::move(value)));
  }
  out = vell::Value::vector(std::move(values));
  return Plain::taken;
}

}  // namespace

Plain extract_plain(PyObject* object, vell::Value& out, Failure& failure) {
  return extract_plain_at(object, 0, out, failure);
}

namespace {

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

  void push(PyObject* item) noexcept { items_[size_++] = item; }

  // A new list that takes over the items and their storage, which is what
  // a list of the interpreter's own allocates and frees with PyMem.
  PyObject* into_list() {
#ifdef Py_GIL_DISABLED
    // A free-threaded list keeps its items in storage of the interpreter's
    // own form, freed only once no thread can still be reading it: the items
    // move into a new list of their size instead. Between making the list and
    // filling it nothing allocates, and this thread reaches no point where a
    // collection another thread started could stop it, so the list is never
    // seen with empty slots here either.
    PyObject* list = checked(PyList_New(static_cast<Py_ssize_t>(size_)));
    for (std::size_t i = 0; i < size_; ++i) {
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), items_[i]);
    }
    size_ = 0;
    PyMem_Free(std::exchange(items_, nullptr));
    return list;
#else
    PyObject* list = checked(PyList_New(0));
    auto* object = reinterpret_cast<PyListObject*>(list);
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

PyObject* list_of(std::vector<PyValue>& values) {
  if (values.empty()) return checked(PyList_New(0));
  ListItems items(values.size());
  for (PyValue& value : values) items.push(std::move(value).into_pyobject());
  return items.into_list();
}

}  // namespace

PyObject* PyValue::into_pyobject() && {
  switch (v.index()) {
    case kNull: {
      PyRef& none = std::get<Null>(v).none;
      return none ? none.release() : PyRef::new_reference(Py_None).release();
    }
    case kBoolean:
      return checked(PyBool_FromLong(std::get<Boolean>(v).value ? 1 : 0));
    case kString: {
      const std::string& text = std::get<String>(v).value;
      return checked(
          PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    }
    case kI64:
      return checked(PyLong_FromLong(std::get<I64>(v).value));
    case kF64:
      return checked(PyFloat_FromDouble(std::get<F64>(v).value));
    default: {
      return list_of(std::get<Vector>(v).items);
    }
  }
}

namespace {

// The fast paths both identifier forms take: an exact int in the range of a
// U, an exact str whose UTF-8 form exists. A str's UTF-8 form is cached by the
// str itself (an ASCII str is its own), so a short name is copied once, into
// the identifier's inline buffer. Anything else, and an error on the way, is
// left to the general path, which reports it.
template <class U, class S, class Variant>
bool extract_exact_name(PyObject* object, Variant& out) {
  PyTypeObject* type = Py_TYPE(object);
  if (type == &PyLong_Type) {
    const unsigned long long value = PyLong_AsUnsignedLongLong(object);
    if (value != static_cast<unsigned long long>(-1) || PyErr_Occurred() == nullptr) {
      out.template emplace<U>(value);
      return true;
    }
    drop_error();  // out of range: the general path keeps the error
  } else if (type == &PyUnicode_Type) {
    Py_ssize_t size = 0;
    if (const char* data = utf8_of(object, size)) {
      out.template emplace<S>(std::string(data, static_cast<std::size_t>(size)));
      return true;
    }
    drop_error();  // not UTF-8: the general path keeps the error
  }
  return false;
}

}  // namespace

bool extract_identifier(PyObject* object, vell::Identifier& out) {
  return extract_exact_name<vell::Identifier::U, vell::Identifier::S>(object, out.v);
}

bool PyIdentifier::extract(PyObject* object, PyIdentifier& out, Failure& failure) {
  if (extract_exact_name<U, S>(object, out.v)) return true;
  return extract_identifier_general(object, out, failure);
}

vell::Identifier PyIdentifier::into_identifier() && {
  // Built in place: a short name lives inside the string object, so every
  // move of it is a copy.
  vell::Identifier identifier;
  if (U* u = std::get_if<U>(&v)) {
    identifier.v.emplace<vell::Identifier::U>(u->value);
  } else {
    identifier.v.emplace<vell::Identifier::S>(std::move(std::get<S>(v).value));
  }
  return identifier;
}

}  // namespace tarvo
