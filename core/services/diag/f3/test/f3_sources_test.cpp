// F3 messages of the services below the diagnostic service, as the host tool
// gets them: one case of each family (timer services, deferred calls, DSM
// watermark queues, start-up framework), each at its level and subsystem id.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "diag_test_env.h"
#include "f3_test_util.h"
#include "dsm_packet.h"
#include "dsm_pool.h"
#include "dsm_queue.h"
#include "f3_msg.h"
#include "memheap.h"
#include "rcinit.h"
#include "timer.h"
#include "tx_api.h"
#include "vekt_timer.h"

namespace {

using dgt::bytes;

constexpr uint8_t kExtMsg = 0x79;

using f3t::get32;
using f3t::put16;
using f3t::put32;

// The tool's run-time mask for one subsystem id, answered before it returns.
void tool_sets(uint16_t ssid, uint32_t mask) {
  bytes r = {125, 4};
  put16(r, ssid), put16(r, ssid), put16(r, 0), put32(r, mask);
  dgt::send(r);
  ASSERT_EQ(dgt::wait_prefix({125, 4}).size(), r.size());
}

struct ext_msg {
  uint16_t ssid = 0;
  uint32_t level = 0;
  std::vector<uint32_t> args;
  std::string format;
};

ext_msg parse(const bytes &p) {
  ext_msg m;
  m.ssid = static_cast<uint16_t>(p[14] | p[15] << 8);
  m.level = get32(p, 16);
  size_t at = 20;
  for (uint8_t i = 0; i < p[2]; i++, at += 4) m.args.push_back(get32(p, at));
  m.format = std::string(reinterpret_cast<const char *>(&p[at]));
  return m;
}

// The first extended message whose text starts with prefix.
ext_msg wait_msg(const std::string &prefix) {
  bytes p = dgt::wait_packet([&](const bytes &b) {
    return b.size() > 20 && b[0] == kExtMsg && parse(b).format.compare(0, prefix.size(), prefix) == 0;
  });
  EXPECT_FALSE(p.empty()) << "no message " << prefix;
  return p.empty() ? ext_msg{} : parse(p);
}

std::string hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "%x", v);
  return b;
}

TEST(F3Sources, TimerArmedWithoutDefinitionNamesTimerAndTask) {
  dgt::isolated([] {
    tool_sets(F3_SSID_TIME, F3_LVL_HIGH | F3_LVL_LOW);
    static timer_type never_defined;
    memset(&never_defined, 0, sizeof never_defined);
    ASSERT_EQ(timer_set(&never_defined, 5, 0, TIMER_UNIT_MSEC), TIMER_OK);
    ext_msg m = wait_msg("[timer_set]");
    EXPECT_EQ(m.ssid, F3_SSID_TIME);
    EXPECT_EQ(m.level, F3_LVL_HIGH);
    EXPECT_EQ(m.format, "[timer_set] : timer_def was not called for timer " +
                            hex((uint32_t)(uintptr_t)&never_defined) + ", task test_main");
    // Armed all the same, in the default group: it expires.
    EXPECT_EQ(never_defined.group, &timer_default_group);
    dgt::idle(20);
    EXPECT_EQ(never_defined.state, TIMER_STATE_EXPIRED);
    // The idle above slept through timer_sleep.
    ext_msg in = wait_msg("TIMER_SLEEP: Entering");
    EXPECT_EQ(in.level, F3_LVL_LOW);
    EXPECT_EQ(in.format, "TIMER_SLEEP: Entering timer_sleep, taskname = test_main; timeout=20; unit=2");
    EXPECT_EQ(wait_msg("TIMER_SLEEP: Exiting").format,
              "TIMER_SLEEP: Exiting from timer_sleep, taskname = test_main; timeout=20; unit=2");
  });
}

TEST(F3Sources, NullFreesArePrintedOldestFirstWithTheirThread) {
  dgt::isolated([] {
    tool_sets(F3_SSID_DFLT, F3_LVL_HIGH);
    sys_free(nullptr);
    sys_free(nullptr);
    memheap_print_null_frees();
    wait_msg("memheap: the last %d");
    std::vector<uint32_t> threads;
    for (int i = 0; i < 20 && !::testing::Test::HasFailure(); i++) {
      bytes p = dgt::wait_packet([i](const bytes &b) {
        return b[0] == kExtMsg && b.size() > 20 && parse(b).format == "memheap: null free %d by thread %x" &&
               parse(b).args[0] == (uint32_t)i;
      });
      ASSERT_FALSE(p.empty()) << i;
      threads.push_back(parse(p).args[1]);
    }
    // The two frees of this thread are the newest.
    const uint32_t self = (uint32_t)(uintptr_t)tx_thread_identify();
    EXPECT_EQ(threads[18], self);
    EXPECT_EQ(threads[19], self);
  });
}

// Every block of the system heap still free, largest first.
std::vector<void *> exhaust_heap() {
  std::vector<void *> taken;
  for (size_t size = size_t{1} << 26; size >= 1; size /= 2)
    while (void *p = sys_malloc(size)) taken.push_back(p);
  return taken;
}

TEST(F3Sources, FailedDeferredCallCreationIsReportedByTheRtosTimer) {
  dgt::isolated([] {
    tool_sets(F3_SSID_DFLT, F3_LVL_FATAL);  // the heap's own refusals stay out
    // The timer's record gets the one block left; its deferred call finds none.
    void *record_room = sys_malloc(sizeof(vekt_timer_record));
    ASSERT_NE(record_room, nullptr);
    std::vector<void *> taken = exhaust_heap();
    sys_free(record_room);
    vekt_timer_attr_t attr{};
    vekt_timer_attr_set_duration(&attr, 1000);
    vekt_timer_attr_set_option(&attr, VEKT_TIMER_CREATE_STOPPED);
    vekt_timer_t timer = nullptr;
    int rc = vekt_timer_create(&timer, &attr);
    for (void *p : taken) sys_free(p);
    EXPECT_EQ(rc, VEKT_ERR_REFUSED);
    ext_msg m = wait_msg("FATAL:OS:");
    EXPECT_EQ(m.ssid, F3_SSID_DFLT);
    EXPECT_EQ(m.level, F3_LVL_FATAL);
    EXPECT_EQ(m.format, "FATAL:OS:%d:0x%X: dsr_create failed.");
    ASSERT_EQ(m.args.size(), 2u);
    EXPECT_EQ(m.args[0], (uint32_t)VEKT_ERR_REFUSED);
    EXPECT_EQ(m.args[1], (uint32_t)(uintptr_t)record_room);
  });
}

dsm_item_type *packet_of(uint16_t bytes_long) {
  static uint8_t data[64];
  dsm_item_type *p = nullptr;
  EXPECT_EQ(dsm_pushdown_tail(&p, data, bytes_long, &dsm_small_item_pool, __FILE_NAME__, __LINE__), bytes_long);
  return p;
}

TEST(F3Sources, WatermarkDropAndLostMagicAreReportedAndTheQueueGoesOn) {
  dgt::isolated([] {
    dsm_init();
    tool_sets(F3_SSID_DFLT, F3_LVL_HIGH | F3_LVL_ERROR);
    static dsm_watermark_type wm;
    static queue_type q;
    dsm_queue_init(&wm, 40, &q);
    dsm_item_type *first = packet_of(30);
    dsm_enqueue(&wm, &first, __FILE_NAME__, __LINE__);
    dsm_item_type *second = packet_of(20);  // 50 bytes would pass the limit of 40
    const uint32_t dropped = (uint32_t)(uintptr_t)second;
    dsm_enqueue(&wm, &second, __FILE_NAME__, __LINE__);
    EXPECT_EQ(second, nullptr);
    ext_msg m = wait_msg("dsm: watermark");
    EXPECT_EQ(m.ssid, F3_SSID_DFLT);
    EXPECT_EQ(m.level, F3_LVL_HIGH);
    EXPECT_EQ(m.format, "dsm: watermark " + hex((uint32_t)(uintptr_t)&wm) + " dropped packet " + hex(dropped) +
                            ", drop 1, limit 40");

    wm.magic = 0x1234;
    EXPECT_EQ(dsm_queue_cnt(&wm), 30u);  // served anyway
    ext_msg bad = wait_msg("dsm: watermark %x has bad magic");
    EXPECT_EQ(bad.level, F3_LVL_ERROR);
    EXPECT_EQ(bad.args, (std::vector<uint32_t>{(uint32_t)(uintptr_t)&wm, 0x1234u}));
    wm.magic = DSM_WM_MAGIC;
    dsm_empty_queue(&wm, __FILE_NAME__, __LINE__);
  });
}

TEST(F3Sources, StartUpStepCarriesItsOwnFormatAtTheErrorLevel) {
  dgt::isolated([] {
    tool_sets(100, 0x8);
    // The test's thread was not started by the framework.
    rcinit_handshake_startup();
    ext_msg m = wait_msg("TASK NOT IN RCINIT FRAMEWORK");
    EXPECT_EQ(m.ssid, 100);
    EXPECT_EQ(m.level, 0x8u);
    EXPECT_EQ(m.format.rfind("TASK NOT IN RCINIT FRAMEWORK MAY NOT HANDSHAKE group 8 task_hash ", 0), 0u)
        << m.format;
    EXPECT_NE(m.format.find(" task_name test_main"), std::string::npos) << m.format;
  });
}

}  // namespace
