#include "vell/owned_functions.hpp"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <variant>
#include <vector>

namespace vell {
namespace {

// How the walk sees one kind of counted node. `Ref` is the counted reference;
// a node is worth gathering only when something below it can hold a function.
struct ValueShape {
  using Ref = ValueRef;
  static bool worth(const ValueRef& ref) noexcept {
    return std::holds_alternative<Value::Vector>(ref->v) ||
           std::holds_alternative<Value::Function>(ref->v);
  }
  static const void* key(const ValueRef& ref) noexcept { return ref.get(); }
  static std::uint64_t count(const ValueRef& ref) noexcept { return ref.use_count(); }
  template <class Each>
  static void children(const ValueRef& ref, Each&& each) {
    if (const auto* vector = std::get_if<Value::Vector>(&ref->v)) {
      for (const ValueRef& item : vector->items) each(item);
    }
  }
  static const VellFunction* function(const ValueRef& ref) noexcept {
    const auto* function = std::get_if<Value::Function>(&ref->v);
    return function != nullptr ? function->f.get() : nullptr;
  }
};

template <class Shape>
class OwnedWalk {
 public:
  using Ref = typename Shape::Ref;

  // One reference from a root. `ref` must stay where it is for the walk.
  void add_root(const Ref& ref) { reach(ref); }

  int finish(FunctionVisit visit, void* context) {
    // Every node gathered so far is expanded once; expanding appends the
    // nodes first reached from it, so the loop ends with all of them.
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      Shape::children(*nodes_[i].ref, [this](const Ref& child) { reach(child); });
    }
    // A node with references from elsewhere is not the holder's own, nor is
    // anything below it.
    std::vector<std::size_t> foreign;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i].edges != Shape::count(*nodes_[i].ref)) mark_foreign(i, foreign);
    }
    while (!foreign.empty()) {
      const std::size_t i = foreign.back();
      foreign.pop_back();
      Shape::children(*nodes_[i].ref, [&](const Ref& child) {
        if (!Shape::worth(child)) return;
        mark_foreign(index_.find(Shape::key(child))->second, foreign);
      });
    }
    for (const Node& node : nodes_) {
      if (node.foreign) continue;
      if (const VellFunction* function = Shape::function(*node.ref)) {
        if (const int result = visit(*function, context)) return result;
      }
    }
    return 0;
  }

 private:
  struct Node {
    const Ref* ref;
    std::uint64_t edges;
    bool foreign;
  };

  void reach(const Ref& ref) {
    if (!Shape::worth(ref)) return;
    const auto [place, fresh] = index_.try_emplace(Shape::key(ref), nodes_.size());
    if (fresh) {
      nodes_.push_back(Node{&ref, 1, false});
    } else {
      ++nodes_[place->second].edges;
    }
  }

  void mark_foreign(std::size_t i, std::vector<std::size_t>& foreign) {
    if (nodes_[i].foreign) return;
    nodes_[i].foreign = true;
    foreign.push_back(i);
  }

  std::unordered_map<const void*, std::size_t> index_;
  std::vector<Node> nodes_;
};

}  // namespace

int visit_owned_functions(const Store& store, FunctionVisit visit, void* context) {
  OwnedWalk<ValueShape> walk;
  // Bindings cannot move or change while the walk runs (see the header), so
  // the roots are kept as the store's own references.
  store.for_each_value(
      [](const ValueRef& value, void* walk) {
        static_cast<OwnedWalk<ValueShape>*>(walk)->add_root(value);
      },
      &walk);
  return walk.finish(visit, context);
}

}  // namespace vell
