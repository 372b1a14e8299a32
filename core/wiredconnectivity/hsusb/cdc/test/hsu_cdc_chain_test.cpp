// The communication-class layer's chained transfers on a stand-in for the
// device core: a completed chain reaches the function's callback whole,
// its bytes copied out, also while the USB memory pool has nothing left to
// lend (the ECM receive items wait for memory in that state, and the
// host's frames complete meanwhile); a chain longer than a completion
// reports is refused.
#include <gtest/gtest.h>
#include <string.h>

#include <array>
#include <vector>

#include "hsu_cdc.h"
#include "hsu_core.h"
#include "hsu_log.h"
#include "hsu_test_env.h"
#include "jos_mem.h"

namespace {
request_t *g_chain;
bool g_heap_empty;
}  // namespace

extern "C" int __wrap_core_read_data(core_t *, pipe_desc_t *, request_t *chain) {
  g_chain = chain;
  return 0;
}

extern "C" void *__real_jos_heap_alloc(uint32_t size, uint32_t flags, const char *file, uint32_t line);
extern "C" void *__wrap_jos_heap_alloc(uint32_t size, uint32_t flags, const char *file, uint32_t line) {
  return g_heap_empty ? nullptr : __real_jos_heap_alloc(size, flags, file, line);
}

namespace {

constexpr uint32_t kUsbPool = 73936;  // the stack's USB memory pool
constexpr uint32_t kItems = 8;        // the ECM layer's receive items
constexpr uint32_t kSize = 2048;

struct completion {
  int calls = 0;
  std::vector<cdc_iostatus_t> status;
  std::vector<void *> bufs;
  std::vector<uint32_t> sizes;
} g_done;

void on_read(cdc_iostatus_t *status, void **bufs, uint32_t *sizes, uint32_t count, cdc_appctx_t) {
  g_done.calls++;
  g_done.status.assign(status, status + count);
  g_done.bufs.assign(bufs, bufs + count);
  g_done.sizes.assign(sizes, sizes + count);
}

void with_pool(const std::function<void()> &body) {
  hsut::boot([&] {
    hsu_log_reset();
    usb_memory_reset();
    void *virt = nullptr;
    uint32_t phys = 0;
    ASSERT_EQ(usb_alloc_memory(kUsbPool, &virt, &phys), 1u);
    jos_mem_config cfg{virt, phys, kUsbPool, nullptr, 0, 0};
    ASSERT_EQ(jos_mem_init(&cfg), 0);
    g_chain = nullptr;
    g_heap_empty = false;
    g_done = completion{};
    body();
    g_heap_empty = false;
    EXPECT_EQ(usb_free_memory(virt), 1u);
  });
}

TEST(HsuCdcChain, ACompletedChainReachesItsCallbackWholeWhileThePoolIsUsedUp) {
  with_pool([] {
    cdc_ctx_t ctx{};
    pipe_desc_t out{};
    ctx.out_pipe = &out;
    ctx.max_packet = 512;
    ctx.cbs.read_multi_complete_h = on_read;
    jos_mem_stats before{};
    jos_mem_get_stats(&before);
    static std::array<std::array<uint8_t, kSize>, kItems> mine{};
    std::array<void *, kItems> bufs{};
    std::array<uint32_t, kItems> sizes{};
    for (uint32_t i = 0; i < kItems; i++) {
      bufs[i] = mine[i].data();
      sizes[i] = kSize;
    }
    ASSERT_EQ(cdc_read_multiple(&ctx, bufs.data(), sizes.data(), kItems, 0), 0);
    ASSERT_NE(g_chain, nullptr);
    // The host's frames land in the stack's buffers; then the pool runs dry
    // before the controller reports them.
    uint32_t i = 0;
    for (request_t *r = g_chain; r; r = r->next_chain, i++) {
      r->status = REQUEST_COMPLETED;
      r->bytes_transferred = 60 + i;
      memset(r->buffer, 0xA0 + i, r->bytes_transferred);
    }
    ASSERT_EQ(i, kItems);
    g_chain->completed_count = kItems;
    g_heap_empty = true;
    g_chain->complete(g_chain);
    g_heap_empty = false;
    ASSERT_EQ(g_done.calls, 1);
    ASSERT_EQ(g_done.status.size(), kItems);
    for (uint32_t k = 0; k < kItems; k++) {
      EXPECT_EQ(g_done.status[k], CDC_TRANSFER_OK) << k;
      EXPECT_EQ(g_done.bufs[k], bufs[k]) << k;
      EXPECT_EQ(g_done.sizes[k], 60 + k) << k;
      EXPECT_EQ(mine[k][0], 0xA0 + k) << "the frame copied into the caller's buffer";
      EXPECT_EQ(mine[k][60 + k - 1], 0xA0 + k);
    }
    jos_mem_stats s{};
    jos_mem_get_stats(&s);
    EXPECT_EQ(s.dma_blocks, before.dma_blocks) << "the chain's buffers went back whole";
    EXPECT_GT(s.dma_blocks_max, before.dma_blocks);
  });
}

TEST(HsuCdcChain, AChainLongerThanACompletionReportsIsRefused) {
  with_pool([] {
    cdc_ctx_t ctx{};
    pipe_desc_t out{};
    ctx.out_pipe = &out;
    ctx.max_packet = 512;
    ctx.cbs.read_multi_complete_h = on_read;
    static std::array<uint8_t, 512> one{};
    std::array<void *, HSU_CDC_CHAIN_MAX + 1> bufs{};
    std::array<uint32_t, HSU_CDC_CHAIN_MAX + 1> sizes{};
    bufs.fill(one.data());
    sizes.fill(512);
    EXPECT_EQ(cdc_read_multiple(&ctx, bufs.data(), sizes.data(), HSU_CDC_CHAIN_MAX + 1, 0), HSU_CORE_EINVAL);
    EXPECT_EQ(g_chain, nullptr) << "nothing queued";
    ASSERT_EQ(cdc_read_multiple(&ctx, bufs.data(), sizes.data(), HSU_CDC_CHAIN_MAX, 0), 0);
    ASSERT_NE(g_chain, nullptr);
    core_request_free(g_chain);
  });
}

}  // namespace
