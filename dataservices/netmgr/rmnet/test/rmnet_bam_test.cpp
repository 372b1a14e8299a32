// RmNet framing, the receive path's checks and the packet log records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dsm_packet.h"
#include "dsm_pool.h"
#include "kernel_fixture.h"
#include "rmnet_bam.h"

namespace {

struct record {
  std::vector<uint8_t> bytes;
};
std::vector<record> g_records;
uint8_t g_area[4096];
int g_allocs_left = 1000;

void *sink_alloc(uint16_t code, uint32_t length) {
  EXPECT_EQ(code, DS_LOG_PACKET_CODE);
  if (g_allocs_left-- <= 0 || length > sizeof g_area) return nullptr;
  memset(g_area, 0, sizeof g_area);
  g_records.push_back({std::vector<uint8_t>(length)});
  return g_area;
}
void sink_commit(void *rec) {
  auto &r = g_records.back().bytes;
  memcpy(r.data(), rec, r.size());
}
void sink_free(void *) { g_records.pop_back(); }
const ds_log_packet_sink kSink = {sink_alloc, sink_commit, sink_free};

// The shared pools for one kernel run, out of service again at its end.
struct shared_pools {
  shared_pools() { dsm_init(); }
  ~shared_pools() {
    for (dsm_pool_type *pool : {&dsm_small_item_pool, &dsm_large_item_pool, &dsm_dup_item_pool}) {
      EXPECT_EQ(pool->free_count, pool->item_count) << "every item back";
      if (pool->free_count == pool->item_count) dsm_remove_pool(pool);
    }
  }
};

uint16_t frag_of(const record &r) { return (uint16_t)(r.bytes[18] | r.bytes[19] << 8); }

TEST(RmnetBam, A61ByteIPv4PacketOnRmnetData2IsPaddedAndFramed) {
  kt::run([] {
    shared_pools pools;
    uint8_t buf[128];
    memset(buf, 0xEE, sizeof buf);
    net_pkt p{};
    p.buf_start = buf;
    p.buf_len = sizeof buf;
    p.data = buf + 16;
    p.pkt_len = p.data_len = 61;
    for (int i = 0; i < 61; ++i) p.data[i] = (uint8_t)(i == 0 ? 0x45 : i);
    g_records.clear();
    ds_log_packet_sink_set(&kSink);
    ASSERT_EQ(rmnet_bam_add_wendel_hdr(&p, 2), 0);
    ds_log_packet_sink_set(nullptr);
    ASSERT_EQ(p.data, buf + 4);
    EXPECT_EQ(p.pkt_len, 8u + 4u + 64u);
    uint32_t marker;
    memcpy(&marker, p.data, 4);
    EXPECT_EQ(marker, RMNET_BAM_MARKER);
    const uint8_t header[] = {0x03, 0x03, 0x00, 0x40};
    EXPECT_EQ(memcmp(p.data + 8, header, 4), 0);
    EXPECT_EQ(p.data[12], 0x45);
    const uint8_t pad[3] = {};
    EXPECT_EQ(memcmp(p.data + 12 + 61, pad, 3), 0) << "three zero pad bytes";
    ASSERT_EQ(g_records.size(), 1u) << "the padded packet is logged once";
    const auto &r = g_records[0].bytes;
    EXPECT_EQ(r.size(), 20u + 64u);
    const uint8_t tag[] = {0x00, 0x01, 0x71, 0x01};
    EXPECT_EQ(memcmp(r.data() + 12, tag, 4), 0);
    EXPECT_EQ(frag_of(g_records[0]), 0x8000u);
    // No room ahead of the packet for the headers: refused, untouched.
    net_pkt q = p;
    q.data = buf + 4;
    q.pkt_len = q.data_len = 60;
    EXPECT_EQ(rmnet_bam_add_wendel_hdr(&q, 0), 1);
    EXPECT_EQ(q.data, buf + 4);
  });
}

TEST(RmnetBam, ReceivedBuffersWithAMuxIdOutsideOneToFiveAreRefused) {
  const uint32_t before = rmnet_bam_rx_refused();
  uint8_t buf[24] = {0, 0, 0, 20, 0x45};
  for (uint8_t mux : {0, 6, 0xFF}) {
    buf[1] = mux;
    rmnet_bam_rx(buf, sizeof buf);
  }
  buf[1] = 1;
  rmnet_bam_rx(buf, 4);  // the header alone
  EXPECT_EQ(rmnet_bam_rx_refused(), before + 4);
}

TEST(RmnetBam, A600BytePacketIsLoggedAsThreeFragments) {
  kt::run([] {
    shared_pools pools;
    std::vector<uint8_t> data(600);
    for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)(i * 7);
    dsm_item_type *chain = nullptr;
    ASSERT_EQ(dsm_pushdown_tail(&chain, data.data(), 600, &dsm_large_item_pool, __FILE__, __LINE__), 600);
    g_records.clear();
    ds_log_packet_sink_set(&kSink);
    EXPECT_EQ(ds_log_packet_to_diag(chain, 600, 0x00017001u, 0x1234), 1);
    ASSERT_EQ(g_records.size(), 3u);
    const struct {
      uint16_t frag;
      size_t bytes;
    } want[] = {{0, 256}, {1, 256}, {0x8002, 88}};
    for (int i = 0; i < 3; ++i) {
      const auto &r = g_records[i].bytes;
      EXPECT_EQ(frag_of(g_records[i]), want[i].frag) << i;
      ASSERT_EQ(r.size(), 20 + want[i].bytes) << i;
      EXPECT_EQ(r[16], 0x34) << "sequence number, least significant octet first";
      EXPECT_EQ(r[17], 0x12);
      EXPECT_EQ(memcmp(r.data() + 20, data.data() + 256 * i, want[i].bytes), 0) << i;
    }
    // A record that cannot be allocated stops the logging.
    g_records.clear();
    g_allocs_left = 1;
    EXPECT_EQ(ds_log_packet_to_diag(chain, 600, 0, 0), 0);
    EXPECT_EQ(g_records.size(), 1u);
    g_allocs_left = 1000;
    // A record whose bytes the chain does not hold is freed.
    EXPECT_EQ(ds_log_packet_to_diag(chain, 700, 0, 0), 0);
    ds_log_packet_sink_set(nullptr);
    dsm_free_packet(&chain, __FILE__, __LINE__);
  });
}

}  // namespace
