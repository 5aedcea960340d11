// A VellFunction fake that counts what is done to it, for the function paths.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "vell/function.hpp"
#include "vell/value.hpp"

namespace vell::testing {

struct Counts {
  std::atomic<int> clones{0};
  std::atomic<int> runs{0};
  std::atomic<int> destructions{0};
  std::atomic<int> alive{0};
};

// Every copy shares one Counts; `body` computes the result of `run`
// (by default the argument's copy).
class CountingFunction : public VellFunction {
 public:
  using Body = std::function<Value(ValueRef)>;

  static std::unique_ptr<VellFunction> make(std::shared_ptr<Counts> counts, Body body = {},
                                            std::string name = "counting") {
    return std::unique_ptr<VellFunction>(
        new CountingFunction(std::move(counts), std::move(body), std::move(name)));
  }

  ~CountingFunction() override {
    counts_->destructions++;
    counts_->alive--;
  }

  std::unique_ptr<VellFunction> clone_box() const override {
    counts_->clones++;
    return make(counts_, body_, name_);
  }

  void fmt(std::string& out) const override { out += "CountingFunction(" + name_ + ")"; }

  Value run(ValueRef argument) const override {
    counts_->runs++;
    if (body_) return body_(std::move(argument));
    return argument->copy();
  }

 private:
  CountingFunction(std::shared_ptr<Counts> counts, Body body, std::string name)
      : counts_(std::move(counts)), body_(std::move(body)), name_(std::move(name)) {
    counts_->alive++;
  }

  std::shared_ptr<Counts> counts_;
  Body body_;
  std::string name_;
};

}  // namespace vell::testing
