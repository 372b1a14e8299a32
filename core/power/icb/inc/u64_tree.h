/* A binary tree keyed by 64-bit words, as the bus arbiter builds its route
 * tree: the key of a route is (master << 32) + slave. */
#ifndef U64_TREE_H
#define U64_TREE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 24 bytes: the key is 8-byte aligned, as the module's ABI aligns it. */
typedef struct u64_tree_node {
  uint64_t key __attribute__((aligned(8)));
  uint32_t value;
  struct u64_tree_node *lower;
  struct u64_tree_node *higher;
} u64_tree_node;

/* The node holding key, or null (also for an empty tree). Keys compare as
 * signed 64-bit values: the walk goes lower when a node's key is greater. */
u64_tree_node *u64_tree_find(u64_tree_node *root, uint64_t key);
/* The value word of the node holding key; 0 when there is none. */
uint32_t u64_tree_find_value(u64_tree_node *root, uint64_t key);

#ifdef __cplusplus
}
#endif

#endif
