#pragma once

#include <any>
#include <concepts>
#include <memory>
#include <typeindex>
#include <utility>

namespace platform {

// Values by key in a chain that never changes once made: it starts empty,
// and each derived context is its parent plus one more entry, the parent
// staying as it was. A lookup looks at the entry added last, then walks back
// toward the root. Keys are matched by their type and
// then by equality, so a key type of its own can never be shadowed by a key
// of another type.
class Context {
 public:
  // The empty root context.
  Context() = default;

  template <class Key, class Value>
  requires std::equality_comparable<Key> Context with_value(Key key, Value value)
  const {
    auto node = std::make_shared<Node>();
    node->parent = head_;
    node->key_type = typeid(Key);
    node->key = std::move(key);
    node->equals = [](const std::any& stored, const void* probe) {
      return *std::any_cast<Key>(&stored) == *static_cast<const Key*>(probe);
    };
    node->value = std::move(value);
    return Context(std::move(node));
  }

  // The value stored under key, or nullptr when no entry matches.
  template <class Key>
  requires std::equality_comparable<Key>
  const std::any* value(const Key& key) const noexcept {
    for (const Node* n = head_.get(); n != nullptr; n = n->parent.get()) {
      if (n->key_type == typeid(Key) && n->equals(n->key, &key)) return &n->value;
    }
    return nullptr;
  }

  // True for the empty root.
  bool empty() const noexcept { return head_ == nullptr; }

  // The number of entries from the root to here.
  std::size_t depth() const noexcept;

 private:
  struct Node {
    std::shared_ptr<const Node> parent;
    std::type_index key_type = typeid(void);
    std::any key;
    bool (*equals)(const std::any&, const void*) = nullptr;
    std::any value;
  };

  explicit Context(std::shared_ptr<const Node> head) : head_(std::move(head)) {}

  std::shared_ptr<const Node> head_;
};

}  // namespace platform
