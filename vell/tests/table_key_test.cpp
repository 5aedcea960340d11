// The shard tables' own key form: every identifier must come back as itself,
// and must match its own stored key and no other, across the boundaries where
// a name moves from the first word to the second and out to an allocation.
#include "table_key.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vell/identifier.hpp"
#include "vell/text.hpp"

namespace vell {
namespace {

using table::Key;
using table::Probe;

// A stored key that frees what it owns.
struct Stored {
  explicit Stored(const Identifier& id) : key(Probe(id).stored()) {}
  Stored(const Stored&) = delete;
  Stored& operator=(const Stored&) = delete;
  ~Stored() { table::free_key(key); }
  Key key;
};

std::string bytes(std::size_t size, char fill = 'n') {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) text += static_cast<char>(fill + i % 7);
  return text;
}

// Names that differ only in one byte at each end of each word, only in a
// trailing NUL, or only in kind; bytes that look like the tags; U values
// whose words are those of short names.
std::vector<Identifier> names() {
  std::vector<Identifier> ids = {
      Identifier::u(0),
      Identifier::u(1),
      Identifier::u(2),
      Identifier::u(~std::uint64_t{0}),
      Identifier::u(0x6b),
      Identifier::u(std::uint64_t{0x6b} << 8 | 2),
      Identifier::s(""),
      Identifier::s(std::string(1, '\0')),
      Identifier::s(std::string(2, '\0')),
      Identifier::s("k"),
      Identifier::s("\xff"),
      Identifier::s("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"),
      Identifier::s("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"),
      Identifier::s("1"),
  };
  for (const std::size_t size : {3, 6, 7, 8, 9, 14, 15, 16, 17, 40}) {
    const std::string base = bytes(size);
    ids.push_back(Identifier::s(base));
    for (const std::size_t at : {std::size_t{0}, size / 2, size - 1}) {
      std::string other = base;
      other[at] = static_cast<char>(other[at] ^ 0x20);
      ids.push_back(Identifier::s(other));
    }
    ids.push_back(Identifier::s(base + std::string(1, '\0')));
  }
  return ids;
}

TEST(TableKeyTest, EveryNameComesBackAsItself) {
  for (const Identifier& id : names()) {
    SCOPED_TRACE(text_of(id));
    const Stored stored(id);
    EXPECT_EQ(table::identifier_of(stored.key), id);
    EXPECT_TRUE(Probe(id).matches(stored.key));
  }
}

TEST(TableKeyTest, NamesMatchOnlyTheirOwnKey) {
  const std::vector<Identifier> ids = names();
  std::vector<std::unique_ptr<Stored>> stored;
  for (const Identifier& id : ids) stored.push_back(std::make_unique<Stored>(id));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Probe probe(ids[i]);
    for (std::size_t j = 0; j < ids.size(); ++j) {
      EXPECT_EQ(probe.matches(stored[j]->key), i == j)
          << text_of(ids[i]) << " against " << text_of(ids[j]);
    }
  }
}

// A long name is copied: the stored key must not read the caller's bytes.
TEST(TableKeyTest, LongNamesOwnTheirBytes) {
  auto id = std::make_unique<Identifier>(Identifier::s(bytes(33)));
  const Stored stored(*id);
  id.reset();
  const Identifier same = Identifier::s(bytes(33));
  EXPECT_TRUE(Probe(same).matches(stored.key));
  EXPECT_EQ(table::identifier_of(stored.key), same);
}

}  // namespace
}  // namespace vell
