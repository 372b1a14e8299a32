// The monitor calls against a stand-in monitor: the probe, the
// additional-argument buffer, busy retries, the result mapping and the
// legacy buffer's bound.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "board.h"
#include "board_secure.h"
#include "fs_test_run.h"
#include "scm.h"
#include "vekt_mem.h"

namespace {

struct call {
  uint32_t regs[6];
  std::vector<uint32_t> ext;  // the additional-argument words, when r5 names them
};
std::vector<call> g_calls;
int32_t g_answer;        // what the monitor answers after the probe
bool g_armv8 = true;     // the probe's answer

// Answers the probe without recording it, so the sizes of g_calls in the tests count only the
// calls under test.
int32_t monitor(const uint32_t regs[6], uint32_t ret[3]) {
  if (regs[0] == 0x82000601u) {
    ret[0] = g_armv8 ? 1 : 0;
    return g_armv8 ? 0 : -1;
  }
  call c;
  memcpy(c.regs, regs, sizeof c.regs);
  // The low four bits of the second register are the argument count. Above four, r5 holds the
  // physical address of seven words (28 bytes) in place of the fourth argument.
  if ((regs[1] & 0xF) > 4) {
    const auto *p = static_cast<const uint32_t *>(board_phys_to_host(regs[5], 28));
    if (p) c.ext.assign(p, p + 7);
  }
  g_calls.push_back(c);
  ret[0] = 0x11;
  return g_answer;
}

// Resets the recorded state, then installs the monitor before the run starts. scm_init is left to
// the body.
void run(const std::function<void()> &body) {
  g_calls.clear();
  g_answer = 0;
  g_armv8 = true;
  board_secure_set_monitor_for_test(monitor);
  fst::run([&] {
    vekt_mem_init(nullptr);
    ASSERT_EQ(vekt_mem_heap_region_init(), 0);
    scm_reset_for_test();
    body();
    scm_reset_for_test();
  });
  board_secure_set_monitor_for_test(nullptr);
}

TEST(Scm, FourArgumentsGoInRegistersFiveInTheAdditionalBuffer) {
  run([] {
    ASSERT_EQ(scm_init(), 0);
    ASSERT_TRUE(scm_armv8_supported());
    EXPECT_EQ(scm_convention(), SCM_CONVENTION_ARMV8_32);
    scm_desc d = {};
    d.arginfo = 4;
    // Each argument has its own value, so a misplaced one shows: args[3] is 103, expected in r5
    // with four arguments and as the first buffer word with five.
    for (int i = 0; i < 10; i++) d.args[i] = 100 + i;
    ASSERT_EQ(scm_call2(0x02000A01u, &d), 0);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].regs[0], 0x02000A01u);
    EXPECT_EQ(g_calls[0].regs[5], 103u);  // the fourth argument word
    EXPECT_EQ(d.ret[0], 0x11u);
    d.arginfo = 5;
    ASSERT_EQ(scm_call2_nolock(0x02000A01u, &d), 0);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[1].regs[0], 0x82000A01u);  // the fast-call bit
    EXPECT_EQ(g_calls[1].ext, (std::vector<uint32_t>{103, 104, 105, 106, 107, 108, 109}));
    EXPECT_EQ(d.ext_arg_buf, nullptr);  // gone after the call
  });
}

TEST(Scm, BusyIsRetriedByTheLockedFormOnlyAndResultsAreMapped) {
  run([] {
    scm_desc d = {};
    d.arginfo = 1;
    // The busy answer never changes, so the locked form runs through all its retries before it
    // gives up, while the lock-free form reports it after one call.
    g_answer = -12;
    EXPECT_EQ(scm_call2(0x02000A01u, &d), -55);
    EXPECT_EQ(g_calls.size(), 68u);
    g_calls.clear();
    EXPECT_EQ(scm_call2_nolock(0x02000A01u, &d), -55);
    EXPECT_EQ(g_calls.size(), 1u);
    // Each row is the monitor's answer and the result the caller must see. The last two, -55 and
    // -77, pass through unchanged.
    const int32_t rows[][2] = {{1, -7}, {-1, -1}, {-2, -16}, {-3, -18}, {-4, -4}, {-5, -15}, {-55, -55}, {-77, -77}};
    for (const auto &r : rows) {
      g_answer = r[0];
      EXPECT_EQ(scm_call2(0x02000A01u, &d), r[1]) << r[0];
    }
    EXPECT_EQ(scm_call2(0x02000601u, nullptr), -16);
    EXPECT_EQ(scm_call(1, 1, nullptr, 0, nullptr, 0), -2);  // the legacy call under ARMv8
    EXPECT_EQ(scm_call_nolock(0xFE, 2, nullptr, 0, nullptr, 0), -2);
  });
}

int g_legacy_buffer_calls;

// A monitor that refuses the probe, which makes the layer choose the legacy convention. It counts
// only calls whose first register is 1, the legacy buffer calls.
int32_t legacy_monitor(const uint32_t regs[6], uint32_t ret[3]) {
  if (regs[0] == 0x82000601u) return -1;
  if (regs[0] == 1) g_legacy_buffer_calls++;
  ret[0] = 0;
  return 0;
}

TEST(Scm, TheLegacyBufferHoldsBelow200Bytes) {
  g_armv8 = false;
  board_secure_set_monitor_for_test(legacy_monitor);
  // Uses fst::run directly because the run helper above would install the other monitor.
  fst::run([] {
    vekt_mem_init(nullptr);
    ASSERT_EQ(vekt_mem_heap_region_init(), 0);
    scm_reset_for_test();
    ASSERT_EQ(scm_init(), 0);
    EXPECT_EQ(scm_convention(), SCM_CONVENTION_LEGACY);
    scm_desc d = {};
    EXPECT_EQ(scm_call2(0x02000601u, &d), -4);
    uint8_t cmd[100] = {}, rsp[72] = {};
    EXPECT_EQ(scm_call(1, 2, cmd, 100, rsp, 72), -15);  // 28 + 172 = 200
    EXPECT_EQ(scm_call(1, 2, cmd, 100, rsp, 71), 0);    // 199
    // The error path's lock-free form keeps the same bound and reaches the
    // monitor the same way.
    g_legacy_buffer_calls = 0;
    EXPECT_EQ(scm_call_nolock(1, 2, cmd, 100, rsp, 72), -15);
    // The oversized call is refused before it reaches the monitor, so the count is still 0; the
    // next one needs only 28 + 4 = 32 bytes and makes it 1.
    EXPECT_EQ(g_legacy_buffer_calls, 0);
    EXPECT_EQ(scm_call_nolock(0xFE, 2, nullptr, 0, rsp, 4), 0);
    EXPECT_EQ(g_legacy_buffer_calls, 1);
    scm_reset_for_test();
  });
  // The monitor hook outlives the run, so it is removed here to keep it from answering in later
  // tests.
  board_secure_set_monitor_for_test(nullptr);
}

}  // namespace
