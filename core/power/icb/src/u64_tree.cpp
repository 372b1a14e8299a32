// Lookups in the bus arbiter's tree of 64-bit route keys: the walk, and the
// value read its route lookup calls.
#include "u64_tree.h"

#include <cstddef>

static_assert(sizeof(u64_tree_node) == 24);
static_assert(offsetof(u64_tree_node, value) == 8 && offsetof(u64_tree_node, lower) == 12 &&
              offsetof(u64_tree_node, higher) == 16);

extern "C" u64_tree_node *u64_tree_find(u64_tree_node *root, uint64_t key) {
  for (u64_tree_node *node = root; node != nullptr;) {
    if (node->key == key) return node;
    node = static_cast<int64_t>(node->key) > static_cast<int64_t>(key) ? node->lower : node->higher;
  }
  return nullptr;
}

// A node whose value word is 0 answers the same as a missing key.
extern "C" uint32_t u64_tree_find_value(u64_tree_node *root, uint64_t key) {
  u64_tree_node *node = u64_tree_find(root, key);
  return node != nullptr ? node->value : 0;
}
