// Buffer pools, chains, descriptors and checksums of the stack.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "net_os.h"
#include "net_pkt.h"
#include "net_test_env.h"

namespace {

using net_test::with_pools;

TEST(NetPktPool, LimitsAreRefused) {
  with_pools([] {
    // The start-up profile already holds three pools: a fourth never fits,
    // so the limits are checked against a fresh table.
    net_pkt_reset();
    struct {
      int32_t size, count;
      int rc;
    } cases[] = {{127, 1, -1}, {5121, 1, -1}, {128, 0, -1}, {128, 61, -1}, {128, 60, 0},
                 {128, 1, -1} /* same size */, {5120, 1, 0},  {512, 2, 0}, {1024, 1, -1} /* a fourth */};
    for (const auto &c : cases) EXPECT_EQ(net_pkt_pool_add(c.size, c.count), c.rc) << c.size << " x " << c.count;
    EXPECT_EQ(net_pkt_pools[0].size, 128);
    EXPECT_EQ(net_pkt_pools[1].size, 512) << "kept in ascending size";
    EXPECT_EQ(net_pkt_pools[2].size, 5120);
    EXPECT_STREQ(net_pkt_pools[0].name, "Q0128");
    EXPECT_EQ(net_pkt_pools[1].mbuf_count, 3) << "150 per cent of the buffers";
  });
}

TEST(NetPktPool, AllocationTakesTheSmallestPoolThatFitsThenTheNext) {
  with_pools([] {
    std::vector<net_pkt *> taken;
    net_pkt *p = net_pkt_alloc(129, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->buf_len, 512u);
    taken.push_back(p);
    for (int i = 1; i < 30; i++) taken.push_back(net_pkt_alloc(129, 1));
    net_pkt *next = net_pkt_alloc(129, 1);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->buf_len, 2020u) << "512-byte buffers gone";
    EXPECT_EQ(next->use_count, 1u);
    EXPECT_EQ(next->flags, NET_PKT_F_ALLOC);
    EXPECT_EQ(next->proto[3], 1280u);
    EXPECT_EQ(net_pkt_alloc(2021, 1), nullptr);
    EXPECT_EQ(net_pkt_alloc(2021, 0), nullptr);
    net_pkt_free(next);
    for (net_pkt *t : taken) net_pkt_free(t);
    EXPECT_EQ(net_pkt_free_count(), 78);
    EXPECT_EQ(net_pkt_pool_free_bytes(-1), 16 * 128 + 30 * 512 + 32 * 2020);
  });
}

TEST(NetPktPool, BadFreesAreCountedAndChangeNothing) {
  with_pools([] {
    net_pkt *p = net_pkt_alloc(100, 1);
    net_pkt_free(p);
    int32_t free_now = net_pkt_free_count();
    net_pkt_free(p);
    EXPECT_EQ(net_pkt_err.multiple_frees, 1u);
    EXPECT_EQ(net_pkt_free_count(), free_now);
    net_pkt *q = net_pkt_alloc(100, 1);
    net_queue queue{};
    net_queue_put(&queue, q);
    net_pkt *behind = net_pkt_alloc(100, 1);
    net_queue_put(&queue, behind);
    net_pkt_free(q);  // still on the queue
    EXPECT_EQ(net_pkt_err.bad_location, 1u);
    EXPECT_EQ(net_queue_get(&queue), q);
    net_pkt_free(q);
    EXPECT_EQ(net_queue_del(&queue, behind), behind);
    EXPECT_EQ(queue.len, 0);
    net_pkt_free(behind);
    EXPECT_EQ(net_pkt_free_count(), free_now);
  });
}

TEST(NetPktPool, TheFreeThatBringsFourBuffersBackWakesWaiters) {
  with_pools([] {
    static int woken;
    woken = 0;
    net_pkt_buffers_back = [] { woken++; };
    std::vector<net_pkt *> all;
    while (net_pkt *p = net_pkt_alloc(1, 1)) all.push_back(p);
    ASSERT_EQ(all.size(), 78u);
    for (int i = 0; i < 3; i++) net_pkt_free(all[static_cast<size_t>(i)]);
    EXPECT_EQ(woken, 0);
    net_pkt_free(all[3]);
    EXPECT_EQ(woken, 1);
    for (size_t i = 4; i < all.size(); i++) net_pkt_free(all[i]);
    net_pkt_buffers_back = nullptr;
  });
}

TEST(NetPktPool, RetiringDeletesThePoolWhenItsLastBufferAndDescriptorComeBack) {
  with_pools([] {
    net_pkt *p = net_pkt_alloc(1, 1);  // a 128-byte buffer
    mbuf *m = m_getnbuf(1, 0);
    ASSERT_NE(m, nullptr);
    uint32_t owner = m->owner;
    EXPECT_EQ(net_pkt_pool_hold(128, 16, 1), 0);
    EXPECT_EQ(net_pkt_total.pools, 3u) << "a buffer is still out";
    net_pkt_free(p);
    if (owner == 128) {
      EXPECT_EQ(net_pkt_total.pools, 3u) << "its descriptor is still out";
      m_free(m);
    } else {
      m_free(m);
    }
    EXPECT_EQ(net_pkt_total.pools, 2u);
    EXPECT_EQ(net_pkt_pools[0].size, 512);
    EXPECT_EQ(net_pkt_pool_hold(512, 30, 1), 0) << "all free: deleted at once";
    EXPECT_EQ(net_pkt_total.pools, 1u);
    // The lock is free again: another thread takes it.
    bool took = false;
    kt::thread other;
    other.create("other", 10, [&] {
      took = net_lock(NET_LOCK_POOLS, 0) == 0;
      if (took) net_unlock(NET_LOCK_POOLS);
    });
    EXPECT_TRUE(took);
  });
}

TEST(NetPktPool, HeldBuffersComeBackOnRelease) {
  with_pools([] {
    EXPECT_EQ(net_pkt_pool_hold(512, 10, 0), 0);
    EXPECT_EQ(net_pkt_capacity(), 16 * 128 + 20 * 512 + 32 * 2020);
    char name[4];
    net_pkt *held = net_pkt_pools[1].held;
    ASSERT_NE(net_pkt_pool_name(held, name), nullptr);
    EXPECT_STREQ(name, "q05");
    EXPECT_EQ(net_pkt_pool_release(512, 0), 0);
    EXPECT_EQ(net_pkt_pools[1].pktXcount, 0);
    EXPECT_EQ(net_pkt_pool_release(512, 0), -1) << "nothing held";
    EXPECT_EQ(net_pkt_pool_hold(777, 1, 0), -1);
  });
}

TEST(NetMbuf, CopySharesAlignedSingleHolderBytesAndCopiesTheRest) {
  with_pools([] {
    mbuf *m = m_getnbuf(1, 100);
    ASSERT_NE(m, nullptr);
    for (int i = 0; i < 100; i++) m->m_data[i] = static_cast<uint8_t>(i);
    m->m_len = 100;
    mbuf *shared = m_copy(m, 4, 10);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->pkt, m->pkt);
    EXPECT_EQ(m->pkt->use_count, 2u);
    EXPECT_EQ(shared->m_data[0], 4);
    mbuf *copied = m_copy(m, 2, 10);
    ASSERT_NE(copied, nullptr);
    EXPECT_NE(copied->pkt, m->pkt) << "odd position";
    EXPECT_EQ(copied->m_data[0], 2);
    mbuf *second = m_copy(m, 4, 10);
    EXPECT_NE(second->pkt, m->pkt) << "two holders already";
    m_free(second);
    m_free(copied);
    m_free(shared);
    EXPECT_EQ(m->pkt->use_count, 1u);
    EXPECT_EQ(dtom(m->m_data + 50), m);
    m_trim(m, -30);
    EXPECT_EQ(m->m_len, 70u);
    m_trim(m, 10);
    EXPECT_EQ(m->m_len, 60u);
    EXPECT_EQ(m->m_data[0], 10);
    m_free(m);
    EXPECT_EQ(mbufq.len, 0);
  });
}

net_pkt *chain_of(const std::vector<std::vector<uint8_t>> &pieces) {
  net_pkt *head = nullptr, *last = nullptr;
  uint32_t total = 0;
  for (const auto &piece : pieces) {
    net_pkt *b = net_pkt_alloc(static_cast<uint32_t>(piece.size()), 1);
    memcpy(b->data, piece.data(), piece.size());
    b->data_len = static_cast<uint32_t>(piece.size());
    total += b->data_len;
    if (last) {
      last->next = b;
      b->prev = last;
    } else {
      head = b;
    }
    last = b;
  }
  head->pkt_len = total;
  return head;
}

TEST(NetPktChain, TrimHeadByTheFirstBufferFreesItAndReturnsTheSecond) {
  with_pools([] {
    net_pkt *p = chain_of({{1, 2, 3}, {4, 5}});
    net_pkt *second = p->next;
    int32_t free_before = net_pkt_free_count();
    uint8_t out[3];
    net_pkt *rest = net_pkt_trim_head(p, 3, out);
    EXPECT_EQ(rest, second);
    EXPECT_EQ(rest->pkt_len, 2u);
    EXPECT_EQ(out[2], 3);
    EXPECT_EQ(net_pkt_free_count(), free_before + 1);
    EXPECT_EQ(net_pkt_trim_head(rest, 3, nullptr), nullptr) << "more than it holds";
    net_pkt_free(rest);
  });
}

TEST(NetPktChain, PullupMakesBytesContiguousAcrossBuffers) {
  with_pools([] {
    std::vector<uint8_t> a(120, 0xAA), b(100, 0xBB);
    net_pkt *p = chain_of({a, b});
    p->data += 100;  // leave only a little room behind the data
    p->data_len = 20;
    p->pkt_len = 120;
    EXPECT_EQ(net_pkt_pullup(&p, 60, 0x3F), 0);
    EXPECT_EQ(p->data_len, 60u);
    EXPECT_EQ(net_test::bytes_of(p)[20], 0xBB);
    EXPECT_EQ(p->pkt_len, 120u);
    EXPECT_EQ(net_pkt_pullup(&p, 121, 0), -1);
    net_pkt_free(p);
    EXPECT_EQ(net_pkt_free_count(), 78);
  });
}

TEST(NetPktChain, WriteReadAndTrimTailAcrossBuffers) {
  with_pools([] {
    net_pkt *p = chain_of({{0, 0, 0}, {0, 0}});
    p->next->data_len = 0;
    p->pkt_len = 3;
    const uint8_t text[] = "abcdef";
    EXPECT_EQ(net_pkt_write(p, 1, text, 6), 6);
    EXPECT_EQ(p->pkt_len, 7u);
    uint8_t back[7];
    EXPECT_EQ(net_pkt_read(p, 0, back, 7), 7);
    EXPECT_EQ(memcmp(back + 1, "abcdef", 6), 0);
    EXPECT_EQ(net_pkt_write(p, 8, text, 1), -1) << "past the packet's end";
    EXPECT_EQ(net_pkt_find_byte(p, 0, 'e'), 5);
    EXPECT_EQ(net_pkt_compare(p, 1, "abc", 3), 0);
    EXPECT_EQ(net_pkt_trim_tail(p, 6, nullptr), 0);
    EXPECT_EQ(p->pkt_len, 1u);
    EXPECT_EQ(p->next, nullptr) << "the emptied buffer went back";
    net_pkt_free(p);
    EXPECT_EQ(net_pkt_free_count(), 78);
  });
}

TEST(NetCksum, ChainSumMatchesTheFlatSumWhateverTheSplit) {
  with_pools([] {
    std::vector<uint8_t> flat(301);
    for (size_t i = 0; i < flat.size(); i++) flat[i] = static_cast<uint8_t>(i * 7 + 3);
    uint16_t want = net_test::inet_sum(flat.data(), flat.size());
    for (size_t cut : {1u, 2u, 3u, 150u, 151u, 300u}) {
      std::vector<uint8_t> a(flat.begin(), flat.begin() + static_cast<long>(cut));
      std::vector<uint8_t> b(flat.begin() + static_cast<long>(cut), flat.end());
      net_pkt *p = chain_of({a, b});
      uint16_t got = static_cast<uint16_t>(~net_pkt_cksum(p, 0, 0));
      EXPECT_EQ(net_swap16(got), want) << "cut at " << cut;
      net_pkt_free(p);
    }
    // RFC 1071's example words.
    const uint8_t rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(net_swap16(net_cksum(rfc, 4)), 0xddf2);
  });
}

}  // namespace
