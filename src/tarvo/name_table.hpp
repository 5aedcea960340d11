// The names a Vell was last given from Python, kept converted.
//
// get and set name their binding with a Python object, and a program that
// feeds records and reads results passes the same few objects again and
// again: the str constants of its code. Converting one into an identifier
// costs about as much as the store's lookup itself. The table keeps, for up
// to sixteen name objects, the object and its identifier, and a call given
// one of those very objects takes the identifier kept, with the NameCache
// of its lookups in this Vell's store (vell/name_cache.hpp), so that get
// neither hashes the name again nor probes the table. An object's address
// picks one of four sets of four entries: up to four names that meet in a set
// all stay, so a record's fields and its result, used in turn, never evict
// each other (with sets of two, three of four such names met in one set in
// some processes, and every call then converted one of them again).
//
// Why a kept identifier is always the object's. An entry holds a reference to
// its object, so the object lives, and its address names no other object,
// for as long as the entry does. Only exact str and int objects are kept:
// they never change once made, so the identifier converted once stays theirs.
// Their conversion runs no Python code, and neither does releasing the
// object an entry lets go of.
//
// An entry also keeps the int or float that get last made of its binding,
// with the number it was made of: a binding read again unchanged is given
// that same object, as a dict gives the object it holds, instead of a new
// one per call. An exact int or float never changes either, and releasing
// one runs no Python code.
//
// Only under the interpreter lock, which orders every use of the table. A
// free-threaded build keeps nothing and converts every name: sharing the
// table between threads that run at once would cost a lock on every call,
// and those builds exist to run calls at once.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "pyref.hpp"
#include "vell/identifier.hpp"
#include "vell/name_cache.hpp"
#include "vell/value.hpp"

namespace tarvo {

class NameTable {
 public:
  NameTable() = default;
  NameTable(const NameTable&) = delete;
  NameTable& operator=(const NameTable&) = delete;

  // While a pin lives, the table keeps no new name, so the names it gave out
  // stay as they are through any Python code run meanwhile: a signal handler
  // that a binding's poll runs may call get or set on the same Vell.
  // (A free-threaded build keeps no names, so there is nothing to pin.)
  class Pin {
   public:
#ifndef Py_GIL_DISABLED
    explicit Pin(NameTable& table) noexcept : table_(table) {
      ++table_.pins_;
    }
    ~Pin() {
      --table_.pins_;
    }
#else
    explicit Pin(NameTable&) noexcept {}
#endif
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;

#ifndef Py_GIL_DISABLED
   private:
    NameTable& table_;
#endif
  };

  // A name as find gives it: its identifier and, for a kept one, the cache
  // of its lookups in the store of this table's Vell (and no other).
  struct Name {
    const vell::Identifier& id;
    const vell::NameCache* cache;
  };

  // The identifier of `object` by the identifier rule, with the argument's
  // error for `parameter` (identifier_argument): the kept one, or one
  // converted into `scratch`. A kept one may be replaced by the next call
  // that converts a name, so the caller uses it before anything can make
  // such a call (any Python code), or holds a Pin while it uses it.
  Name find(PyObject* object, const char* parameter, vell::Identifier& scratch) {
#ifndef Py_GIL_DISABLED
    Entry* set = &entries_[set_of(object) * kWays];
    for (std::size_t way = 0; way < kWays; ++way) {
      if (set[way].name.get() == object) return {set[way].id, &set[way].cache};
    }
    if (pins_ == 0 && (Py_TYPE(object) == &PyUnicode_Type || Py_TYPE(object) == &PyLong_Type)) {
      return keep(set, object, parameter);
    }
#endif
    return {convert(object, parameter, scratch), nullptr};
  }

  // A kept name: the object, its identifier and its cache, and the object
  // get made last of its binding (empty when none is kept).
  struct Entry {
    PyRef name;
    vell::Identifier id;
    // A copy or an assignment empties it: it belongs to one name.
    vell::NameCache cache;
    PyRef made;
    vell::Number made_of{};
  };

  // The entry of `object` when the table keeps it, else null (always null in
  // a free-threaded build): find's first step alone, which converts nothing
  // and so can neither fail nor need a scratch identifier. A caller that
  // takes its hits here keeps the conversion, and its frame, out of line.
  // The entry is valid under the same terms as find's names.
  [[gnu::always_inline]] Entry* kept(PyObject* object) noexcept {
#ifndef Py_GIL_DISABLED
    Entry* set = &entries_[set_of(object) * kWays];
    for (std::size_t way = 0; way < kWays; ++way) {
      if (set[way].name.get() == object) return &set[way];
    }
#else
    static_cast<void>(object);
#endif
    return nullptr;
  }

 private:
  static constexpr std::size_t kWays = 4;
  static constexpr int kSetBits = 2;
  static constexpr std::size_t kEntries = kWays << kSetBits;

  // The top bits of the address times 2**64 over the golden ratio: objects
  // made one after the other, a few dozen bytes apart, spread over the sets.
  static std::size_t set_of(PyObject* object) noexcept {
    const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(object));
    return static_cast<std::size_t>((address * 0x9E3779B97F4A7C15u) >> (64 - kSetBits));
  }

  // identifier_argument into `scratch`.
  static const vell::Identifier& convert(PyObject* object, const char* parameter,
                                         vell::Identifier& scratch);

#ifndef Py_GIL_DISABLED
  // Converts `object` into the first entry of `set`, whose names each move
  // one entry on, the last one's let go of. A conversion that fails leaves
  // the set as it was.
  static Name keep(Entry* set, PyObject* object, const char* parameter);

  std::array<Entry, kEntries> entries_;
  int pins_ = 0;
#endif
};

}  // namespace tarvo
