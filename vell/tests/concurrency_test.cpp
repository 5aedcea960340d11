// Many threads on one machine at once: writers bind names of their own and
// names they all share, readers look them up, one thread writes the text form.
// Run with a few readers, and with more than there are reader rows of their
// own, so that some readers count their shared locks in a shared row.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "reader_slots.hpp"
#include "vell/machine.hpp"
#include "vell/text.hpp"
#include "vell/value.hpp"

namespace vell {
namespace {

constexpr int kWriters = 8;
constexpr int kOwnKeys = 3000;  // per writer, each bound twice
constexpr int kSharedKeys = 64;
constexpr int kRounds = 100;  // bindings of every shared key by every writer

// The value a writer binds to its own key: first `own_value(w, i, 0)`, then
// `own_value(w, i, 1)`.
std::int64_t own_value(int writer, int key, int pass) {
  return (static_cast<std::int64_t>(writer) * kOwnKeys + key) * 2 + pass;
}
Identifier own_key(int writer, int key) {
  std::string name = std::to_string(writer);
  name += '.';
  name += std::to_string(key);
  return Identifier::s(std::move(name));
}

// Shared keys get values that say which writer bound them in which round.
std::int64_t shared_value(int writer, int round, int key) {
  return (static_cast<std::int64_t>(round) * kWriters + writer) * kSharedKeys + key;
}
struct SharedWrite {
  int writer, round, key;
};
SharedWrite decode_shared(std::int64_t value) {
  return {static_cast<int>(value / kSharedKeys % kWriters),
          static_cast<int>(value / kSharedKeys / kWriters), static_cast<int>(value % kSharedKeys)};
}

std::string shared_name(int key) {
  return text_of(Identifier::u(static_cast<std::uint64_t>(key)));
}

std::int64_t int_of(const ValueRef& value) {
  return std::get<Number::Int>(std::get<Number>(value->v).v).value;
}

// Collects what the threads found wrong; the test asserts once they are done.
class Problems {
 public:
  void add(std::string what) {
    std::lock_guard guard(lock_);
    if (list_.size() < 20) list_.push_back(std::move(what));
    ++count_;
  }
  int count() const { return count_; }
  std::string summary() const {
    std::string out;
    for (const std::string& what : list_) out += what + "\n";
    return out;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> list_;
  int count_ = 0;
};

void write(Machine& machine, int writer, std::atomic<int>& writers_done) {
  for (int round = 0; round < kRounds; ++round) {
    for (int key = 0; key < kSharedKeys; ++key) {
      machine.bind(Identifier::u(static_cast<std::uint64_t>(key)),
                   ValueRef::make(Value::integer(shared_value(writer, round, key))));
    }
    // Own keys are spread over the rounds so that tables grow while shared
    // keys are being rebound and read.
    for (int key = round; key < kOwnKeys; key += kRounds) {
      machine.bind(own_key(writer, key), ValueRef::make(Value::integer(own_value(writer, key, 0))));
      machine.bind(own_key(writer, key), ValueRef::make(Value::integer(own_value(writer, key, 1))));
    }
  }
  writers_done.fetch_add(1);
}

// A shared key, once bound, stays bound; its value was bound by some writer for
// that key; and one writer's rounds are never seen going backwards.
void read(const Machine& machine, const std::atomic<int>& writers_done, Problems& problems) {
  std::vector<std::vector<int>> last_round(kSharedKeys, std::vector<int>(kWriters, -1));
  std::vector<bool> seen(kSharedKeys, false);
  // Sweeps until one has run entirely after the last writer finished.
  bool last = false;
  for (int sweep = 0; !last; ++sweep) {
    last = writers_done.load() == kWriters;
    for (int key = 0; key < kSharedKeys; ++key) {
      const ValueRef value = machine.find(Identifier::u(static_cast<std::uint64_t>(key)));
      if (!value) {
        if (seen[key]) problems.add(shared_name(key) + " was bound, then lost");
        continue;
      }
      seen[key] = true;
      const SharedWrite w = decode_shared(int_of(value));
      if (w.key != key || w.round >= kRounds) {
        problems.add(shared_name(key) + " holds a value never bound to it");
        continue;
      }
      if (w.round < last_round[key][w.writer]) {
        problems.add(shared_name(key) + " went back from round " +
                     std::to_string(last_round[key][w.writer]) + " to " + std::to_string(w.round));
      }
      last_round[key][w.writer] = w.round;
    }
    for (int writer = 0; writer < kWriters; ++writer) {
      const int key = (sweep * 131 + writer * 17) % kOwnKeys;
      const ValueRef value = machine.find(own_key(writer, key));
      if (!value) continue;  // maybe not bound yet
      const std::int64_t n = int_of(value);
      if (n != own_value(writer, key, 0) && n != own_value(writer, key, 1)) {
        problems.add(text_of(own_key(writer, key)) + " holds a value never bound to it");
      }
    }
  }
}

class StoreConcurrencyTest : public testing::TestWithParam<int> {};

TEST_P(StoreConcurrencyTest, WritersAndReadersLoseNothing) {
  const int readers = GetParam();
  Machine machine;
  Problems problems;
  std::atomic<int> writers_done{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] { write(machine, w, writers_done); });
  }
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&] { read(machine, writers_done, problems); });
  }
  threads.emplace_back([&] {
    while (writers_done.load() < kWriters) {
      std::string text;
      machine.fmt(text);
      if (text.rfind("Machine { vars: {", 0) != 0 || text.size() < 20 ||
          text.compare(text.size() - 3, 3, "} }") != 0) {
        problems.add("text form is malformed");
      }
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(problems.count(), 0) << problems.summary();

  // Every writer's own keys hold their second value, and only the store and
  // this lookup hold it: no reference leaked through the replacements.
  for (int w = 0; w < kWriters; ++w) {
    for (int key = 0; key < kOwnKeys; ++key) {
      const ValueRef value = machine.get(own_key(w, key));
      ASSERT_EQ(int_of(value), own_value(w, key, 1));
      ASSERT_EQ(value.use_count(), 2u);
    }
  }
  // The last binding of a shared key is some writer's last write to it.
  for (int key = 0; key < kSharedKeys; ++key) {
    const ValueRef value = machine.get(Identifier::u(static_cast<std::uint64_t>(key)));
    const SharedWrite w = decode_shared(int_of(value));
    EXPECT_EQ(w.key, key);
    EXPECT_EQ(w.round, kRounds - 1) << "U(" << key << ")";
    EXPECT_EQ(value.use_count(), 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(Readers, StoreConcurrencyTest,
                         testing::Values(4, static_cast<int>(ReaderSlots::row_count()) + 2));

}  // namespace
}  // namespace vell
