// The class Statement: static builders of statements.
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "argument_binding.hpp"
#include "arguments.hpp"
#include "entry_guard.hpp"
#include "heap_type.hpp"
#include "py_function.hpp"
#include "types.hpp"

namespace tarvo {
namespace {

constexpr const char* kIdentPxpr[] = {"ident", "pxpr"};
constexpr const char* kPxprThenOtherwise[] = {"pxpr", "then", "otherwise"};
constexpr const char* kIdentItem[] = {"ident", "item"};

constexpr Callable kLet{"Statement", "let", kIdentPxpr};
constexpr Callable kIf{"Statement", "if_", kPxprThenOtherwise};
constexpr Callable kFn{"Statement", "fn", kIdentItem};

PyTypeObject* g_type = nullptr;

// Why a Statement object shows the collector what it does. The nodes of a tree
// are shared with the trees of the if_ statements built from it, and a Fn node
// holds a Python function, which the collector must be shown exactly as often
// as it is held. So a Fn node's function is shown only by the object whose
// root it is, and an if_ keeps, beside its tree, a reference to each Statement
// object in its lists whose tree reaches a function (once per place), which it
// shows in turn: the cycle of a function that refers to any of these objects
// is then seen whole. A Fn root is held by its own object and by the if_ trees
// that count in `held_by_parents`; should anything else hold it, the function
// is not shown, and so kept alive.
//
// Only objects whose trees reach a function have links, so they live in a
// table beside the objects (under the interpreter lock), and a Let or an if_
// of plain statements stays as small as an object with a tree can be: the
// statement lists that runs walk are read from fewer cache lines.
//
// And only those objects are tracked by the collector. An object without
// links holds no Python object but its class (a Let's tree, and the tree of
// an if_ of plain statements, hold names, expressions and values, none of
// them Python objects; the statement objects in an if_'s lists are held only
// through their parts), and its tree never changes, so it can never be part
// of a cycle: its traversal would show nothing but the class, as for an Expr.
// Left untracked, it costs no collection a visit.
struct Links {
  // The Statement objects in this if_'s lists whose trees reach a function.
  std::vector<PyRef> parts;
  // How many places in the trees of other objects hold this object's root and
  // count this object among their parts.
  std::size_t held_by_parents = 0;
};

// Never destroyed: objects may be dropped while the process exits.
std::unordered_map<const PyObject*, Links>& links() {
  static auto* table = new std::unordered_map<const PyObject*, Links>;
  return *table;
}

// Holds the table for one look-up or change. Without the interpreter lock,
// threads make and drop Statement objects side by side, so there the table
// has a mutex of its own. It is never held across anything that can run
// Python code or give up a reference, so a collection, which stops the other
// threads only where they may run Python code, never finds it taken.
class LinksLock {
 public:
#ifdef Py_GIL_DISABLED
  LinksLock() : lock_(mutex()) {}

 private:
  static std::mutex& mutex() {
    static auto* table_mutex = new std::mutex;
    return *table_mutex;
  }
  std::lock_guard<std::mutex> lock_;
#else
  // User-provided, so that a lock that does nothing still counts as used.
  LinksLock() noexcept {}
  ~LinksLock() {}
#endif
};

// The links of an object whose tree reaches a function, or nullptr. Entries
// never move, and only the destruction of their object removes them.
Links* links_of(const PyObject* object) {
  const vell::StatementRef& root = reinterpret_cast<const PyStatement*>(object)->statement;
  if (!root || std::holds_alternative<vell::Statement::Let>(root->v)) return nullptr;
  LinksLock lock;
  auto& table = links();
  const auto found = table.find(object);
  return found == table.end() ? nullptr : &found->second;
}

// Drops the tree and the parts; with `forget`, the links go too (the object is
// being destroyed, so no parent counts it any more).
//
// Dropping a part can destroy it and so drop its own parts: down a chain of
// if_ statements that would take a chain of frames as deep as the nesting
// allows, which a small thread stack cannot hold (the interpreter's trashcan
// allows nearly as many levels from 3.13 on). So only the outermost drop on a
// thread releases parts; one started while it runs hands its parts to it.
void drop_tree(PyObject* self, bool forget) noexcept {
  vell::StatementRef& root = reinterpret_cast<PyStatement*>(self)->statement;
  // A Let never has links, and its tree holds no statement object.
  if (root && std::holds_alternative<vell::Statement::Let>(root->v)) {
    root.reset();
    return;
  }
  std::vector<PyRef>*& dropping = t_thread.dropping;
  std::vector<PyRef> parts;
  {
    LinksLock lock;
    auto& table = links();
    if (const auto found = table.find(self); found != table.end()) {
      parts = std::move(found->second.parts);
      if (forget) table.erase(found);
    }
    // The parts' counts go down before their roots lose this tree's
    // references, so no count is ever above what the trees hold.
    for (const PyRef& part : parts) --table.find(part.get())->second.held_by_parents;
  }
  { const vell::StatementRef dropped = std::move(root); }
  if (dropping != nullptr) {
    for (PyRef& part : parts) dropping->push_back(std::move(part));
    return;
  }
  dropping = &parts;
  while (!parts.empty()) {
    PyRef part = std::move(parts.back());
    parts.pop_back();
    part.reset();
  }
  dropping = nullptr;
}

// A new object for `statement` whose lists held `parts`, tracked by the
// collector when it has links.
PyObject* wrap_with_parts(vell::Statement&& statement, std::vector<PyRef> parts) {
  const bool is_fn = std::holds_alternative<vell::Statement::Fn>(statement.v);
  if (!is_fn && parts.empty()) return wrap_statement(std::move(statement));
  PyRef self = PyRef::steal(wrap_statement(std::move(statement)));
  {
    LinksLock lock;
    auto& table = links();
    Links& made = table[self.get()];
    for (const PyRef& part : parts) ++table.find(part.get())->second.held_by_parents;
    made.parts = std::move(parts);
  }
  PyObject_GC_Track(self.get());
  return self.release();
}

PyObject* let(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    PyObject* bound[2];
    bind(kLet, args, nargs, kwnames, bound);
    vell::Identifier id = identifier_argument(bound[0], "ident");
    vell::ExprRef expr = expr_argument(bound[1], "pxpr");
    return new_instance<PyStatement, &PyStatement::statement>(
        statement_type(), make_built<vell::Statement>([&] {
          return vell::Statement::let(std::move(id), std::move(expr));
        }));
  });
}

PyObject* if_(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    PyObject* bound[3];
    bind(kIf, args, nargs, kwnames, bound);
    vell::ExprRef condition = expr_argument(bound[0], "pxpr");
    const std::vector<PyRef> then = statement_objects_argument(bound[1], "then");
    const std::vector<PyRef> otherwise = statement_objects_argument(bound[2], "otherwise");
    std::vector<PyRef> parts;
    auto roots = [&parts](const std::vector<PyRef>& objects) {
      std::vector<vell::StatementRef> roots;
      roots.reserve(objects.size());
      for (const PyRef& object : objects) {
        roots.push_back(reinterpret_cast<PyStatement*>(object.get())->statement);
        if (links_of(object.get()) != nullptr) parts.push_back(PyRef::new_reference(object.get()));
      }
      return roots;
    };
    std::vector<vell::StatementRef> then_roots = roots(then);
    std::vector<vell::StatementRef> otherwise_roots = roots(otherwise);
    return wrap_with_parts(vell::Statement::if_(std::move(condition), std::move(then_roots),
                                                std::move(otherwise_roots)),
                           std::move(parts));
  });
}

PyObject* fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    PyObject* bound[2];
    bind(kFn, args, nargs, kwnames, bound);
    vell::Identifier id = identifier_argument(bound[0], "ident");
    // Only plain functions (def, lambda): not builtins, methods, classes or
    // other callables.
    if (Py_TYPE(bound[1]) != &PyFunction_Type) {
      argument_failed("item", Failure::mismatch(bound[1], "PyFunction"));
    }
    auto function = std::make_unique<PyVellFn>(PyRef::new_reference(bound[1]));
    return wrap_with_parts(vell::Statement::fn(std::move(id), std::move(function)), {});
  });
}

// The parts, each once for every reference held, and the function of a Fn
// root held by nothing but its own object and its parents' trees.
int traverse(PyObject* self, visitproc visit, void* arg) {
  if (const int result = visit_type(self, visit, arg)) return result;
  const Links* own = links_of(self);
  if (own == nullptr) return 0;
  for (const PyRef& part : own->parts) Py_VISIT(part.get());
  const vell::StatementRef& root = reinterpret_cast<PyStatement*>(self)->statement;
  const auto* fn = std::get_if<vell::Statement::Fn>(&root->v);
  if (fn == nullptr) return 0;
  if (static_cast<std::size_t>(root.use_count()) != 1 + own->held_by_parents) return 0;
  Py_VISIT(static_cast<const PyVellFn&>(*fn->function).object());
  return 0;
}

// Breaks a cycle by dropping the tree; a reader that still reaches the
// object refuses it as one that holds no statement. The links stay for the
// parents' counts.
int clear(PyObject* self) {
  guard_destruction([self] { drop_tree(self, false); });
  return 0;
}

// tp_dealloc, through the trashcan as destroy_collected_instance is; but a
// Let, the statement made most, straight away. It is never tracked and has
// no links, and its tree holds no Python object (see Links), so dropping it
// runs no Python code and drops no other object: there is no chain for the
// trashcan to cut.
void destroy_statement(PyObject* self) {
  const vell::StatementRef& root = reinterpret_cast<PyStatement*>(self)->statement;
  if (root && std::holds_alternative<vell::Statement::Let>(root->v)) {
    destroy_instance<PyStatement, &PyStatement::statement>(self);
    return;
  }
  PyObject_GC_UnTrack(self);
  Py_TRASHCAN_BEGIN(self, destroy_statement) guard_destruction([self] {
    drop_tree(self, true);
    release_instance<PyStatement, &PyStatement::statement>(self);
  });
  Py_TRASHCAN_END
}

constexpr int kStatic = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

PyMethodDef g_methods[] = {
    {"let", as_method(&let), kStatic, "let(ident, pxpr)\n--\n\n"},
    {"if_", as_method(&if_), kStatic, "if_(pxpr, then, otherwise)\n--\n\n"},
    {"fn", as_method(&fn), kStatic, "fn(ident, item)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Out of line, so that the accessor, which every Statement argument and every
// new Statement object asks, is a load and a test without a frame.
[[gnu::noinline, gnu::cold]] PyTypeObject* make_type() {
  PyType_Slot slots[] = {
      {Py_tp_methods, g_methods},
      {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
      {Py_tp_alloc,
       reinterpret_cast<void*>(&allocate_instance<PyStatement, &PyStatement::statement>)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&destroy_statement)},
      {Py_tp_traverse, reinterpret_cast<void*>(&traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(&clear)},
      {Py_tp_base, &PyBaseObject_Type},
      {0, nullptr},
  };
  PyRef type = PyRef::steal(as_object(
      create_class("builtins.Statement", sizeof(PyStatement), Py_TPFLAGS_HAVE_GC, slots, nullptr)));
  unbind_static_methods(reinterpret_cast<PyTypeObject*>(type.get()), g_methods);
  return reinterpret_cast<PyTypeObject*>(type.release());
}

}  // namespace

PyTypeObject* statement_type() {
  if (g_type == nullptr) [[unlikely]] g_type = make_type();
  return g_type;
}

// Untracked, as an object without links is (see Links).
PyObject* wrap_statement(vell::Statement&& statement) {
  return new_instance<PyStatement, &PyStatement::statement>(
      statement_type(), make_node<vell::Statement>(std::move(statement)));
}

}  // namespace tarvo
