// The kernel-call registry as loaded applications and API families use it.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel_fixture.h"
#include "vekt_mem.h"
#include "zubo_registry.h"

namespace {

uint32_t g_seen[13];
int32_t record_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3,
                       uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8, uint32_t w9) {
  const uint32_t v[13] = {id, a1, a2, w0, w1, w2, w3, w4, w5, w6, w7, w8, w9};
  std::memcpy(g_seen, v, sizeof v);
  return 7;
}
int32_t other_handler(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                      uint32_t, uint32_t, uint32_t, uint32_t) {
  return 8;
}

// A module's memory: its data area is this block.
struct test_module {
  vekt_module_mem_areas areas;
};
alignas(8) uint8_t g_module_data[256];

TEST(ZuboRegistry, RangesAreInstalledWholeOrNotAtAll) {
  struct range_case {
    uint32_t start, count;
    int result;
  };
  kt::run([] {
    zubo_registry_init();
    const range_case cases[] = {
        {0x10000, 1256, -1},      // more than the registry holds
        {0x104E0, 8, -1},         // runs past its end
        {0x0FFFF, 1, -1},         // below the registry
        {0x10015, 5, 0},
        {0x10010, 10, -1},        // overlaps at its end: nothing of it stays
        {0x10010, 5, 0},          // so its free beginning can still be had
        {0x10015, 1, -1},
    };
    for (const range_case &c : cases)
      EXPECT_EQ(zubo_register_handler_range(c.start, c.count, record_handler), c.result) << std::hex << c.start;
    EXPECT_EQ(zubo_register_handler_range(0x10100, 1, nullptr), -1);
    // 0x1001A..0x1001F were never installed by the refused range.
    for (uint32_t id = 0x1001A; id < 0x10020; id++)
      EXPECT_EQ(zubo_dispatch_request(id - ZUBO_ID_BASE, 0, 0, reinterpret_cast<const zubo_request_args *>(
                                                                     ZUBO_NO_ARGS_MARKER)),
                ZUBO_STATUS_NOT_REGISTERED);
  });
}

TEST(ZuboRegistry, DispatchReadsTheArgumentBlockOnlyFromTheCallersMemory) {
  kt::run([] {
    zubo_registry_init();
    ASSERT_EQ(zubo_register_handler_range(0x10320, 4, record_handler), 0);
    ASSERT_EQ(zubo_register_handler_range(0x10324, 1, other_handler), 0);
    test_module module{};
    module.areas.data_start = reinterpret_cast<uint32_t>(g_module_data);
    module.areas.data_end = module.areas.data_start + sizeof g_module_data;
    TX_THREAD *self = tx_thread_identify();
    self->tx_thread_module_instance_ptr = &module;

    auto *args = reinterpret_cast<zubo_request_args *>(g_module_data);
    for (uint32_t i = 0; i < 10; i++) args->w[i] = 100 + i;
    EXPECT_EQ(zubo_module_request_hook(0x322, 11, 12, args), 7);
    const uint32_t want[13] = {0x10322, 11, 12, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109};
    EXPECT_EQ(std::memcmp(g_seen, want, sizeof want), 0);
    EXPECT_EQ(zubo_module_request_hook(0x324, 0, 0, args), 8);

    // No arguments: ten zeros.
    zubo_module_request_hook(0x321, 1, 2, reinterpret_cast<const zubo_request_args *>(ZUBO_NO_ARGS_MARKER));
    for (int i = 3; i < 13; i++) EXPECT_EQ(g_seen[i], 0u);

    // A block that ends past the module's data area, one in kernel memory,
    // and none at all are refused without being read.
    auto *straddling = reinterpret_cast<zubo_request_args *>(g_module_data + sizeof g_module_data - 36);
    EXPECT_EQ(zubo_module_request_hook(0x320, 0, 0, straddling), -1);
    zubo_request_args kernel_block{};
    EXPECT_EQ(zubo_module_request_hook(0x320, 0, 0, &kernel_block), -1);
    EXPECT_EQ(zubo_module_request_hook(0x320, 0, 0, nullptr), -1);
    // A block inside the module but off word alignment: the core would take
    // an alignment fault reading it in kernel mode.
    memset(g_seen, 0, sizeof g_seen);
    for (uint32_t offset : {1u, 2u, 3u}) {
      auto *misaligned = reinterpret_cast<zubo_request_args *>(g_module_data + 16 + offset);
      EXPECT_EQ(zubo_module_request_hook(0x320, 0, 0, misaligned), -1) << offset;
    }
    EXPECT_EQ(g_seen[0], 0u);  // the handler never ran
    EXPECT_EQ(zubo_module_request_hook(0x320, 0, 0, reinterpret_cast<zubo_request_args *>(g_module_data + 16)), 7);

    EXPECT_EQ(zubo_module_request_hook(0x300, 0, 0, args), ZUBO_STATUS_NOT_REGISTERED);
    EXPECT_EQ(zubo_module_request_hook(ZUBO_SLOTS, 0, 0, args), -1);
    self->tx_thread_module_instance_ptr = nullptr;
  });
}

}  // namespace
