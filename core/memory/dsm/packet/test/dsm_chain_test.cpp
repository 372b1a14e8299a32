// Chains sized for a length and packets made from and into plain buffers,
// on the shared pools that start-up creates.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "dsm_packet.h"
#include "dsm_test_pool.h"
#include "kernel_fixture.h"

namespace {

using dsm_test::bytes_of;
using dsm_test::kFile;
using dsm_test::used_counts;
using counts = std::vector<uint16_t>;

// The shared pools for one kernel run, out of service again at its end.
struct shared_pools {
  shared_pools() { dsm_init(); }
  ~shared_pools() {
    for (dsm_pool_type *pool : {&dsm_small_item_pool, &dsm_large_item_pool, &dsm_dup_item_pool}) {
      EXPECT_EQ(pool->free_count, pool->item_count);
      if (pool->free_count == pool->item_count) dsm_remove_pool(pool);
    }
  }
};

std::vector<dsm_pool_id> pools_of(const dsm_item_type *item) {
  std::vector<dsm_pool_id> out;
  for (; item != nullptr; item = item->next) out.push_back(item->pool);
  return out;
}

// Takes all but `leave` items of a pool.
std::vector<dsm_item_type *> drain(dsm_pool_id pool, uint16_t leave) {
  std::vector<dsm_item_type *> out;
  while (pool->free_count > leave) out.push_back(dsm_new_buffer(pool, kFile, __LINE__));
  return out;
}

void give_back(std::vector<dsm_item_type *> &items) {
  for (dsm_item_type *item : items) dsm_free_buffer(item, kFile, __LINE__);
  items.clear();
}

TEST(DsmChain, AllocChainTakesEnoughItemsOrNone) {
  kt::run([] {
    shared_pools shared;
    dsm_pool_id small = &dsm_small_item_pool;
    dsm_item_type *chain = dsm_alloc_chain(small, 300, kFile, __LINE__);
    EXPECT_EQ(used_counts(chain), (counts{0, 0, 0}));
    EXPECT_EQ(dsm_length_packet(chain), 0u);
    dsm_free_packet(&chain, kFile, __LINE__);
    EXPECT_EQ(dsm_alloc_chain(small, 0, kFile, __LINE__), nullptr);
    EXPECT_EQ(dsm_alloc_chain(small, 32768, kFile, __LINE__), nullptr);

    std::vector<dsm_item_type *> held = drain(small, 2);
    EXPECT_EQ(dsm_alloc_chain(small, 300, kFile, __LINE__), nullptr);
    EXPECT_EQ(small->free_count, 2);
    give_back(held);
  });
}

TEST(DsmChain, BestFitTakesLargeItemsAbove512BytesAndFallsBack) {
  kt::run([] {
    shared_pools shared;
    dsm_pool_id small = &dsm_small_item_pool, large = &dsm_large_item_pool;
    dsm_item_type *chain = dsm_alloc_chain_best_fit(0, 1500, kFile, __LINE__);
    EXPECT_EQ(pools_of(chain), (std::vector<dsm_pool_id>{large, small, small, small, small}));
    dsm_free_packet(&chain, kFile, __LINE__);
    chain = dsm_alloc_chain_best_fit(0, 512, kFile, __LINE__);
    EXPECT_EQ(pools_of(chain), (std::vector<dsm_pool_id>{small, small, small, small}));
    dsm_free_packet(&chain, kFile, __LINE__);

    std::vector<dsm_item_type *> held = drain(large, 0);
    chain = dsm_alloc_chain_best_fit(0, 1500, kFile, __LINE__);
    EXPECT_EQ(pools_of(chain), std::vector<dsm_pool_id>(12, small));
    dsm_free_packet(&chain, kFile, __LINE__);
    std::vector<dsm_item_type *> more = drain(small, 3);
    EXPECT_EQ(dsm_alloc_chain_best_fit(0, 1500, kFile, __LINE__), nullptr);
    EXPECT_EQ(small->free_count, 3);
    give_back(more);
    give_back(held);
  });
}

TEST(DsmChain, SizedChainPresetsTheUsedCounts) {
  kt::run([] {
    shared_pools shared;
    dsm_item_type *chain = dsm_alloc_sized_chain(300);
    EXPECT_EQ(used_counts(chain), (counts{128, 128, 44}));
    dsm_free_packet(&chain, kFile, __LINE__);
  });
}

TEST(DsmChain, BufferRoundTripIsBoundedByTheReceivingBuffer) {
  kt::run([] {
    shared_pools shared;
    std::string text;
    for (int i = 0; i < 300; i++) text.push_back(static_cast<char>(i * 13));
    dsm_item_type *packet = dsm_buf_to_packet(text.data(), 300);
    EXPECT_EQ(bytes_of(packet), text);
    char out[400];
    EXPECT_EQ(dsm_packet_to_buf(&packet, out, sizeof out), 300u);
    EXPECT_EQ(std::string(out, 300), text);
    EXPECT_EQ(packet, nullptr);

    // A packet longer than the buffer fills it and is consumed whole.
    packet = dsm_buf_to_packet(text.data(), 300);
    char small_out[100];
    EXPECT_EQ(dsm_packet_to_buf(&packet, small_out, sizeof small_out), 100u);
    EXPECT_EQ(std::string(small_out, 100), text.substr(0, 100));
    EXPECT_EQ(packet, nullptr);
  });
}

TEST(DsmChain, BufferToPacketFreesAPartialCopy) {
  kt::run([] {
    shared_pools shared;
    std::vector<dsm_item_type *> held = drain(&dsm_small_item_pool, 2);
    std::string text(300, 'x');
    EXPECT_EQ(dsm_buf_to_packet(text.data(), 300), nullptr);
    EXPECT_EQ(dsm_small_item_pool.free_count, 2);
    give_back(held);
  });
}

TEST(DsmChain, BitPacketsCarryTheirBitCount) {
  kt::run([] {
    shared_pools shared;
    const uint8_t bits[] = {0xA5, 0xF8};
    dsm_item_type *packet = dsm_bits_to_packet(bits, 13);
    EXPECT_EQ(dsm_length_packet(packet), 2u);
    EXPECT_EQ(packet->app_word & 0xFFFFu, 13u);
    uint8_t out[4] = {};
    EXPECT_EQ(dsm_packet_to_bits(&packet, out, sizeof out), 13);
    EXPECT_EQ(out[0], 0xA5);
    EXPECT_EQ(out[1], 0xF8);
    EXPECT_EQ(packet, nullptr);

    // Fewer bytes than the count says: 8 bits for each byte there was.
    packet = dsm_buf_to_packet(bits, 2);
    packet->app_word = 24;
    EXPECT_EQ(dsm_packet_to_bits(&packet, out, sizeof out), 16);
    packet = dsm_buf_to_packet(bits, 2);
    EXPECT_EQ(dsm_packet_to_bits(&packet, out, sizeof out), 0);  // no bit count
    dsm_free_packet(&packet, kFile, __LINE__);
  });
}

}  // namespace
