// The USB log: its channels read back through ULog, the bus-event counters
// with their eight-stamp rings, the enum names, and the data capture.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "hsu_log.h"
#include "jos_mem.h"
#include "hsu_test_env.h"
#include "sysdrv_test_env.h"
#include "timetick.h"
#include "vekt.h"
#include "vekt_mem.h"

namespace {

// Exercises the log on a booted test system, with with_log building a fresh environment around
// each body. The resets come first, then a pool for the heap, then hsu_log_init, because captured
// data is copied into heap blocks. The cases read text back through ULog, check the counters and
// capture slots directly, and expect the fatal limits to end the process.
void with_log(uint32_t dun_log_enabled, const std::function<void()> &body) {
  hsut::boot([&] {
    hsu_log_reset();
    usb_memory_reset();
    void *virt = nullptr;
    uint32_t phys = 0;
    ASSERT_EQ(usb_alloc_memory(16384, &virt, &phys), 1u);
    // Only the first pool gets memory; the second is left with size 0.
    jos_mem_config cfg{virt, phys, 16384, nullptr, 0, 0};
    jos_mem_init(&cfg);
    hsu_log_init(0, dun_log_enabled);
    body();
  });
}

TEST(HsuLog, ChannelsAreCreatedAtStartAndReadBackWithNamesPrinted) {
  with_log(0, [] {
    EXPECT_NE(hsu_log_handle(HSU_LOG_BUS), nullptr);
    EXPECT_EQ(hsu_log_handle(HSU_LOG_AUDIO), nullptr) << "no audio function";
    EXPECT_EQ(hsu_log_handle(HSU_LOG_IFACE_0), nullptr) << "made by the function that owns the interface";
    // Adds up to 60416: the channels from usb_bam onwards without the 16 bytes of usb_audio.
    EXPECT_EQ(hsu_log_total_ulog_bytes(), 2048u + 4096 + 16384 + 1024 + 2048 + 1024 + 16384 + 1024 + 16384);
    HSU_ULOG_FN(HSU_LOG_BUS, "%s, core %u", 0u);
    hsu_ulog_enum(HSU_LOG_BUS, "%s, hsu_os_notify_entry, core_index %u", 1, HSU_LOG_ENUM_NOTIFY, 1, 0u);
    // State 1 counts from base 21 and event 6 from base 11, which selects entries 22 and 17 of the
    // name table.
    hsu_ulog_enum2(HSU_LOG_BAM, "%s, %s ", 1, HSU_LOG_ENUM_BAM_SM_STATE, 6, HSU_LOG_ENUM_BAM_SM_EVT, 0);
    auto bus = sdt::read_log("usb_bus");
    // 6144 is usb_bam's 2048 plus usb_bus's own 4096, as the channels are created in type order.
    EXPECT_TRUE(sdt::has_line(bus, "ulog_type usb_bus, total_ulog 6144, init_success"));
    // The macro passes the enclosing function's name, and inside a lambda that can be operator().
    EXPECT_TRUE(sdt::has_line(bus, "TestBody, core 0") || sdt::has_line(bus, "operator(), core 0"));
    EXPECT_TRUE(sdt::has_line(bus, "NOTIFY_DEVICE_CONNECT, hsu_os_notify_entry, core_index 0"));
    EXPECT_TRUE(sdt::has_line(sdt::read_log("usb_bam"), "FLOW_ENABLED_STATE, HSU_BUS_CONFIGURED_EVT "));
  });
}

TEST(HsuLog, BusEventsCountWithTheLastEightStamps) {
  with_log(0, [] {
    // 64 is the highest id accepted; 65 appears among the fatal cases.
    hsu_bus_event_log(64, 0);
    EXPECT_EQ(hsu_bus_event_count(64, 0), 1u);
    hsu_bus_event_log(3, 1); // another core: ignored
    EXPECT_EQ(hsu_bus_event_count(3, 0), 0u);
    std::vector<uint64_t> stamps;
    for (int i = 0; i < 9; i++) {
      hsu_bus_event_log(3, 0);
      stamps.push_back(hsu_bus_event_get(3)->last);
      vekt_timer_sleep(10 * VEKT_COUNTS_PER_MS); // each stamp its own (one kernel tick)
    }
    const hsu_bus_event_record *r = hsu_bus_event_get(3);
    EXPECT_EQ(r->count, 9u);
    // Nine events modulo eight slots leave the index at 1.
    EXPECT_EQ(r->ring_index, 1u);
    EXPECT_EQ(r->ring[0].stamp, stamps[8]) << "the ninth replaced the oldest";
    // Slot 1 still holds the second event, so only one slot was overwritten.
    EXPECT_EQ(r->ring[1].stamp, stamps[1]);
    EXPECT_NE(stamps[8], stamps[0]);
  });
}

TEST(HsuLog, CaptureKeepsTheDirectionItIsSetForAndAtMost128Bytes) {
  with_log(3, [] {
    std::vector<uint8_t> data(200, 0x5A);
    hsu_dun_log(1, data.data(), 200); // direction 1 needs flag 1: clear with 3
    EXPECT_EQ(hsu_dun_log_next(), 0u);
    hsu_dun_log(2, data.data(), 200);
    // Only the direction 2 call took a slot, so it is found at index 0.
    ASSERT_EQ(hsu_dun_log_next(), 1u);
    const hsu_dun_log_record *r = hsu_dun_log_get(0);
    EXPECT_EQ(r->length, 200u);
    ASSERT_NE(r->copy, nullptr);
    // Index 127 is the last byte kept of the 200.
    EXPECT_EQ(r->copy[127], 0x5A);
    hsu_dun_log(2, nullptr, 10);
    hsu_dun_log(2, data.data(), 0);
    // Null data and zero length both return before a slot is used.
    EXPECT_EQ(hsu_dun_log_next(), 1u);
  });
}

TEST(HsuLog, DebugLevelsStartAtTwoWithTheCoresOwnRaised) {
  jos_debug_levels_init();
  EXPECT_EQ(jos_debug_level(1), 2u);
  EXPECT_EQ(jos_debug_level(240), 6u);
  EXPECT_EQ(jos_debug_level(35), 1u);
}

TEST(HsuLogFatal, LimitsOfTypesEventsAndNames) {
  struct {
    const char *what;
    std::function<void()> call;
  } cases[] = {
      {"type 26", [] { hsu_ulog(HSU_LOG_TYPES, "x", 0); }},
      {"bus event 65", [] { hsu_bus_event_log(65, 0); }},
      {"bus event 0", [] { hsu_bus_event_log(0, 0); }},
      {"name 116", [] { hsu_log_enum_name(5, HSU_LOG_ENUM_SNPS_CTRL); }},
      {"watchdog armed twice", [] {
         hsu_log_watchdog_arm(0, 100);
         hsu_log_watchdog_arm(0, 100);
       }},
  };
  // The death test runs its statement in a child process, so the boot and the fatal call leave the
  // next case untouched. The pattern ties the failure to hsu_log.cpp.
  for (auto &c : cases)
    EXPECT_DEATH(with_log(0, c.call), "err_fatal_raise hsu_log.cpp:[0-9]+") << c.what;
}

} // namespace
