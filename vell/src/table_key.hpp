// The form in which a shard's table keeps its keys, and the form of an
// identifier being looked up there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <variant>

#include "siphash.hpp"
#include "vell/identifier.hpp"

namespace vell::table {

// A key as the table keeps it, in two words: a U, or an S of up to kShortKey
// bytes, is held whole, so that comparing it is two word compares and needs
// no other memory; a longer S keeps its bytes in an allocation of its own. The
// low byte of `head` tells the forms apart: 0 for a U (whose integer is
// `tail`), one more than the length for a short S (its bytes follow in
// little-endian order, 7 in `head`, 8 in `tail`), kLongKey for a long S, with
// its length in the bytes above and the address of its bytes in `tail`.
struct Key {
  std::uint64_t head;
  std::uint64_t tail;
};

constexpr std::uint64_t kLongKey = 0xFF;
constexpr std::size_t kShortKey = 15;

// The bytes of a key, wherever they are; used only for a long S.
inline const unsigned char* long_bytes(const Key& key) noexcept {
  return reinterpret_cast<const unsigned char*>(static_cast<std::uintptr_t>(key.tail));
}

// An identifier in the table's form, made once per operation without
// allocating: a long S points at the identifier's own bytes.
class Probe {
 public:
  explicit Probe(const Identifier& id) noexcept {
    if (const auto* u = std::get_if<Identifier::U>(&id.v)) {
      key_ = Key{0, u->value};
      return;
    }
    const std::string& s = std::get_if<Identifier::S>(&id.v)->value;
    const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t size = s.size();
    if (size < 8) {
      key_ = Key{(size + 1) | (sip::load_short(bytes, size) << 8), 0};
    } else if (size <= kShortKey) {
      // Bytes 0..6 from the first word (the eighth falls off the top), bytes
      // 7.. from the word that ends with the last byte.
      key_.head = (size + 1) | (sip::load_le64(bytes) << 8);
      key_.tail = sip::load_le64(bytes + size - 8) >> (8 * (kShortKey - size));
    } else {
      key_ = Key{kLongKey | (std::uint64_t{size} << 8), reinterpret_cast<std::uintptr_t>(bytes)};
    }
  }

  bool matches(const Key& stored) const noexcept {
    if (stored.head != key_.head) return false;
    if ((key_.head & 0xFF) != kLongKey) return stored.tail == key_.tail;
    return std::memcmp(long_bytes(stored), long_bytes(key_), key_.head >> 8) == 0;
  }

  // A key the table owns. Only a long S allocates, and that may throw.
  Key stored() const {
    if ((key_.head & 0xFF) != kLongKey) return key_;
    const std::size_t size = key_.head >> 8;
    void* const bytes = ::operator new(size);
    std::memcpy(bytes, long_bytes(key_), size);
    return Key{key_.head, reinterpret_cast<std::uintptr_t>(bytes)};
  }

 private:
  Key key_;
};

// Frees what a key from Probe::stored() owns.
inline void free_key(const Key& key) noexcept {
  if ((key.head & 0xFF) == kLongKey) ::operator delete(const_cast<unsigned char*>(long_bytes(key)));
}

// What a stored key stands for, for the text form.
inline Identifier identifier_of(const Key& key) {
  const std::uint64_t kind = key.head & 0xFF;
  if (kind == 0) return Identifier::u(key.tail);
  if (kind == kLongKey) {
    return Identifier::s(
        std::string(reinterpret_cast<const char*>(long_bytes(key)), key.head >> 8));
  }
  std::string text(kind - 1, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint64_t word = i < 7 ? key.head >> (8 * (i + 1)) : key.tail >> (8 * (i - 7));
    text[i] = static_cast<char>(static_cast<unsigned char>(word));
  }
  return Identifier::s(std::move(text));
}

}  // namespace vell::table
