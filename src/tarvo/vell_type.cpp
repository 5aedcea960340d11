// The class Vell: an interpreter object owning one Machine.
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "argument_binding.hpp"
#include "arguments.hpp"
#include "convert.hpp"
#include "entry_guard.hpp"
#include "heap_type.hpp"
#include "inline_vector.hpp"
#include "messages.hpp"
#include "types.hpp"
#include "vell/eval.hpp"
#include "vell/nesting.hpp"

namespace tarvo {
namespace {

constexpr const char* kStmts[] = {"stmts"};
constexpr const char* kIdent[] = {"ident"};
constexpr const char* kIdentValue[] = {"ident", "value"};

constexpr Callable kNew{"Vell", "__new__", {}};
constexpr Callable kRun{"Vell", "run", kStmts};
constexpr Callable kGet{"Vell", "get", kIdent};
constexpr Callable kSet{"Vell", "set", kIdentValue};

constexpr const char* kDoc = "Vell()\n--\n\n";

PyTypeObject* g_type = nullptr;

// What an instance holds.
VellState& state_of(PyObject* self) noexcept {
  return reinterpret_cast<PyVell*>(self)->state;
}

[[noreturn]] void no_machine() {
  Failure::type_error(messages::kNoMachine).raise();
}

// The machine of an instance, which the constructor made.
vell::Machine& machine_of(PyObject* self) {
  std::optional<vell::Machine>& machine = state_of(self).machine;
  if (!machine) no_machine();
  return *machine;
}

[[noreturn]] void not_a_vell(PyObject* self) {
  Failure::mismatch(self, "Vell").raise();
}

// Whether `self` passes the instance rule. The class exists once an instance
// does, and it cannot be subclassed: the identity test decides every call
// made through the class's own methods.
[[gnu::always_inline]] inline bool is_vell(PyObject* self) noexcept {
  return Py_TYPE(self) == g_type || is_instance(self, vell_type());
}

// The machine of run, get and set, by the instance rule but without the
// argument prefix.
[[gnu::always_inline]] inline vell::Machine& self_argument(PyObject* self) {
  if (!is_vell(self)) not_a_vell(self);
  return machine_of(self);
}

PyObject* new_vell(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    bind(kNew, args, kwargs, nullptr);
    PyRef self = PyRef::steal(type->tp_alloc(type, 0));
    if (!self) throw_python_error();
    // The machine is not movable: it is made in place in the new instance.
    state_of(self.get()).machine.emplace();
    return self.release();
  });
}

PyObject* run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    PyObject* bound[1];
    bind(kRun, args, nargs, kwnames, bound);
    vell::Machine& machine = self_argument(self);
    // Every statement is taken before anything runs: a wrong element leaves
    // the store untouched. The run holds its own references to the Statement
    // objects and so to their immutable trees: a called function that changes
    // the list or drops the objects changes nothing in the program.
    StatementObjects statements;
    statement_objects_argument(bound[0], "stmts", statements);
    // The core is given the whole list, so that the steps of a counter that
    // follow each other run as one (a run takes the binding's lock once).
    InlineVector<const vell::Statement*, 8> trees;
    trees.reserve(statements.size());
    for (const PyRef& statement : statements) trees.push_back(&statement_of(statement));
    const vell::ProgramEntry entry;
    vell::deduce(machine, std::span<const vell::Statement* const>(trees.begin(), trees.size()));
    release_all(statements);
    return PyRef::new_reference(Py_None).release();
  });
}

// get's lookup for a name the table does not keep yet (it is converted, and
// kept where the table takes it) or one that a kept cache found unbound:
// Machine::read's work, with the store's read inline (through the name's
// cache when it is kept); only an unbound name (or one bound since) goes on
// to Machine::read, for its fault. Out of line, so that get's own frame holds
// no scratch identifier to make and destroy on every call.
[[gnu::noinline]] void read_named(NameTable& names, const vell::Machine& machine, PyObject* object,
                                  vell::Store::Reading& reading) {
  vell::Identifier scratch;
  const NameTable::Name name = names.find(object, "ident", scratch);
  const bool found = name.cache != nullptr ? machine.read(name.id, *name.cache, reading)
                                           : machine.store().read(name.id, reading);
  if (!found) reading = machine.read(name.id);
}

// Whether two numbers are the same to the bit: the same kind, and for a
// Float the same bits (-0.0 is not 0.0, and a NaN is itself).
bool same_number(const vell::Number& a, const vell::Number& b) noexcept {
  if (const auto* x = std::get_if<vell::Number::Int>(&a.v)) {
    const auto* y = std::get_if<vell::Number::Int>(&b.v);
    return y != nullptr && x->value == y->value;
  }
  const auto* y = std::get_if<vell::Number::Float>(&b.v);
  if (y == nullptr) return false;
  const double x = std::get_if<vell::Number::Float>(&a.v)->value;
  return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y->value);
}

// get's object for a number read through a kept name: the one made last for
// that name when the number is the same, else a new one, kept for next time.
PyRef kept_number_object(NameTable::Entry& kept, const vell::Store::Reading& reading) {
  if (kept.made && same_number(kept.made_of, reading.number)) {
    return PyRef::new_reference(kept.made.get());
  }
  PyRef object = to_python(reading);
  kept.made = PyRef::new_reference(object.get());
  kept.made_of = reading.number;
  return object;
}

PyObject* get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    PyObject* bound[1];
    bind(kGet, args, nargs, kwnames, bound);
    vell::Machine& machine = self_argument(self);
    // A Null, Boolean or Number is copied out under the shard's lock, with no
    // count raised and dropped; other values come as a reference.
    // The name is looked up at once: nothing between runs Python code, which
    // could replace a kept identifier.
    vell::Store::Reading reading;
    NameTable& names = state_of(self).names;
    NameTable::Entry* kept = names.kept(bound[0]);
    if (kept != nullptr && machine.read(kept->id, kept->cache, reading)) {
      if (!reading.shared && reading.kind == vell::Value::Kind::Number) {
        return kept_number_object(*kept, reading).release();
      }
    } else {
      read_named(names, machine, bound[0], reading);
    }
    PyRef object = to_python(reading);
    if (!object) function_refusal().raise();
    return object.release();
  });
}

// What running a let of a literal does, without the tree: the value is
// converted straight into the binding. The steps come in the order the tree
// would take them: the literal's value is converted before the let's name
// (a caller building `let(ident, literal(value))` evaluates the literal
// first), and both before the instance is looked at, which `run` does only
// once it has its statements. An exact int or float, what a record's fields
// mostly are, stays a bare number until the binding decides: a kept name
// whose binding alone holds a number has it written over, and nothing is
// boxed or freed.
PyObject* set(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    PyObject* bound[2];
    bind(kSet, args, nargs, kwnames, bound);
    vell::Number number;
    vell::ValueRef value;
    if (!exact_number(bound[1], number)) {
      Failure failure;
      value = to_value_ref(bound[1], failure);
      if (!value) argument_failed("value", std::move(failure));
    }
    if (!is_vell(self)) {
      static_cast<void>(identifier_argument(bound[0], "ident"));
      not_a_vell(self);
    }
    VellState& state = state_of(self);
    vell::Identifier scratch;
    const NameTable::Name name = state.names.find(bound[0], "ident", scratch);
    // A kept name is bound through its cache, and stays kept until the
    // binding is made, whatever the poll's signal handlers do meanwhile.
    const NameTable::Pin pin(state.names);
    vell::Machine& machine = machine_of(self);
    if (name.cache == nullptr) {
      if (!value) value = vell::ValueRef::emplace(number);
      vell::deduce_binding(machine, std::move(scratch), std::move(value));
    } else if (value) {
      vell::deduce_binding(machine, name.id, *name.cache, std::move(value));
    } else {
      vell::deduce_binding(machine, name.id, *name.cache, number);
    }
    return PyRef::new_reference(Py_None).release();
  });
}

PyObject* repr(PyObject* self) {
  return guard([&] {
    std::string text;
    machine_of(self).fmt(text);
    PyObject* result =
        PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (result == nullptr) throw_python_error();
    return result;
  });
}

int traverse(PyObject* self, visitproc visit, void* arg) {
  if (const int result = visit_type(self, visit, arg)) return result;
  const std::optional<vell::Machine>& machine = state_of(self).machine;
  if (!machine) return 0;
  return traverse_functions(machine->store(), visit, arg);
}

// Breaks a cycle by emptying the store: a method that still reaches the
// object finds no bindings.
int clear(PyObject* self) {
  guard_destruction([self] {
    std::optional<vell::Machine>& machine = state_of(self).machine;
    if (machine) machine->clear();
  });
  return 0;
}

PyMethodDef g_methods[] = {
    {"run", as_method(&run), METH_FASTCALL | METH_KEYWORDS, "run($self, stmts)\n--\n\n"},
    {"get", as_method(&get), METH_FASTCALL | METH_KEYWORDS, "get($self, ident)\n--\n\n"},
    {"set", as_method(&set), METH_FASTCALL | METH_KEYWORDS, "set($self, ident, value)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* vell_type() {
  if (g_type == nullptr) {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kDoc)},
        {Py_tp_methods, g_methods},
        {Py_tp_new, reinterpret_cast<void*>(&new_vell)},
        {Py_tp_repr, reinterpret_cast<void*>(&repr)},
        {Py_tp_alloc, reinterpret_cast<void*>(&allocate_instance<PyVell, &PyVell::state>)},
        {Py_tp_dealloc,
         reinterpret_cast<void*>(&destroy_collected_instance<PyVell, &PyVell::state>)},
        {Py_tp_traverse, reinterpret_cast<void*>(&traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(&clear)},
        {Py_tp_base, &PyBaseObject_Type},
        {0, nullptr},
    };
    g_type = create_class("builtins.Vell", sizeof(PyVell), Py_TPFLAGS_HAVE_GC, slots, kDoc);
  }
  return g_type;
}

}  // namespace tarvo
