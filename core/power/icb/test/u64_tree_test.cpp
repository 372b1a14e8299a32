// The value lookup in the bus arbiter's tree of 64-bit route keys.
#include <gtest/gtest.h>

#include "u64_tree.h"

namespace {

uint64_t route(uint32_t master, uint32_t slave) { return (uint64_t{master} << 32) + slave; }

TEST(U64Tree, FindValueAnswersTheMatchingNodesValueAndZeroOtherwise) {
  // Keys compare signed: a master with its top bit set sorts below master 0.
  u64_tree_node n_neg{route(0x80000001, 4), 40, nullptr, nullptr};
  u64_tree_node n_zero{route(1, 1), 0, nullptr, nullptr};
  u64_tree_node n_low{route(1, 0), 10, &n_neg, &n_zero};
  u64_tree_node n_high{route(3, 9), 30, nullptr, nullptr};
  u64_tree_node root{route(2, 5), 20, &n_low, &n_high};

  EXPECT_EQ(u64_tree_find_value(&root, route(2, 5)), 20u);
  EXPECT_EQ(u64_tree_find_value(&root, route(1, 0)), 10u);
  EXPECT_EQ(u64_tree_find_value(&root, route(3, 9)), 30u);
  EXPECT_EQ(u64_tree_find_value(&root, route(0x80000001, 4)), 40u);
  EXPECT_EQ(u64_tree_find(&root, route(1, 1)), &n_zero);
  EXPECT_EQ(u64_tree_find_value(&root, route(1, 1)), 0u) << "a value word of 0 reads as a missing key";
  EXPECT_EQ(u64_tree_find(&root, route(2, 6)), nullptr);
  EXPECT_EQ(u64_tree_find_value(&root, route(2, 6)), 0u);
  EXPECT_EQ(u64_tree_find_value(nullptr, route(2, 5)), 0u);
}

}  // namespace
