#include "context/context.h"

#include <vector>

namespace qcm::context {

Context Context::WithValue(const Context& parent, const contextkey::Key* key, std::any value) {
  return Context(std::make_shared<const Node>(Node{parent.node_, key, std::move(value)}));
}

const std::any* Context::Value(const contextkey::Key* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

std::string Context::String() const {
  std::vector<const Node*> chain;
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) chain.push_back(n);
  std::string s = "context.Background";
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    s += ".WithValue(" + (*it)->key->String() + ")";
  }
  return s;
}

}  // namespace qcm::context
