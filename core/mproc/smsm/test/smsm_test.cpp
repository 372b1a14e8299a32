// SMSM state bits: this processor's word and the interrupts it sends, the
// modem's word as the modem changes it and rings, and the callbacks on both.
#include <gtest/gtest.h>

#include <vector>

#include "board_gic.h"
#include "modem_link.h"
#include "mproc_test_env.h"
#include "smem.h"
#include "smsm.h"

namespace {

struct call {
  uint32_t entry, old_state, new_state;
  bool operator==(const call &) const = default;
};
std::vector<call> g_calls;

void record(uint32_t entry, uint32_t old_state, uint32_t new_state, void *) {
  g_calls.push_back({entry, old_state, new_state});
}

volatile uint32_t *words() {
  uint32_t size = 0;
  return static_cast<volatile uint32_t *>(smem_find_item(SMEM_SMSM_SHARED_STATE, &size));
}

volatile uint32_t *masks() {
  uint32_t size = 0;
  return static_cast<volatile uint32_t *>(smem_find_item(SMEM_SMSM_CPU_INTR_MASK, &size));
}

void with_smsm(const std::function<void()> &body) {
  mpt::with_mproc([&] {
    g_calls.clear();
    smsm_init();
    body();
  });
}

// The modem writes its own word and rings this processor.
void modem_sets(uint32_t value) {
  words()[SMSM_MODEM_STATE] = value;
  mpt::modem_rings(MODEM_IRQ_SMSM);
}

TEST(Smsm, StartUpAnnouncesThisProcessorAndItsVersion) {
  with_smsm([] {
    EXPECT_EQ(smsm_state_get(SMSM_APPS_STATE), SMSM_INIT | SMSM_PROC_AWAKE);
    uint32_t size = 0;
    auto *v = static_cast<volatile uint32_t *>(smem_find_item(SMEM_SMSM_VERSION, &size));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v[SMEM_VERSION_THIS_PROC], 1u);
    EXPECT_EQ(smsm_get_entry(1), SMSM_APPS_STATE);
    EXPECT_EQ(smsm_get_entry(0), SMSM_MODEM_STATE);
    // The last entry and the last host are in range.
    EXPECT_EQ(smsm_state_get(SMSM_DEFAULT_ENTRIES - 1), 0u);
    EXPECT_EQ(smsm_intr_mask_get(SMSM_MODEM_STATE, SMSM_DEFAULT_HOSTS - 1), 0u);
  });
}

TEST(Smsm, AModemChangeOfTheResetBitAndAnotherGivesTwoCallbacksResetFirst) {
  with_smsm([] {
    ASSERT_EQ(smsm_cb_register(SMSM_MODEM_STATE, SMSM_RESET | SMSM_A2_POWER_CONTROL, record, nullptr), 1);
    modem_sets(SMSM_RESET | SMSM_A2_POWER_CONTROL);
    EXPECT_EQ(g_calls, (std::vector<call>{{1, 0, SMSM_RESET}, {1, SMSM_RESET, SMSM_RESET | SMSM_A2_POWER_CONTROL}}));
    g_calls.clear();
    // The reset bit alone: one callback, nothing after it.
    modem_sets(SMSM_A2_POWER_CONTROL);
    EXPECT_EQ(g_calls, (std::vector<call>{{1, SMSM_RESET | SMSM_A2_POWER_CONTROL, SMSM_A2_POWER_CONTROL}}));
    g_calls.clear();
    // A change outside every registered mask calls nobody.
    modem_sets(SMSM_A2_POWER_CONTROL | 0x100);
    EXPECT_TRUE(g_calls.empty());
  });
}

// With the reset bit set throughout, every other watched change is one
// callback (the reset bit is reported on its own only when it changes), and
// a ring that changes nothing watched calls nobody.
TEST(Smsm, AWatchedBitThatChangesWhileTheResetBitStaysSetGivesOneCallback) {
  with_smsm([] {
    const uint32_t R = SMSM_RESET, P = SMSM_A2_POWER_CONTROL, A = SMSM_A2_POWER_CONTROL_ACK;
    ASSERT_EQ(smsm_cb_register(SMSM_MODEM_STATE, R | P | A, record, nullptr), 1);
    modem_sets(R);
    ASSERT_EQ(g_calls, (std::vector<call>{{1, 0, R}}));
    struct {
      uint32_t to;
      std::vector<call> calls;
    } cases[] = {
        {R | P, {{1, R, R | P}}},
        {R | P | A, {{1, R | P, R | P | A}}},
        {R | A, {{1, R | P | A, R | A}}},
        {R | A, {}},            // a ring without a change
        {R | A | 0x100, {}},    // a change no one watches
        {R | P | A | 0x100, {{1, R | A | 0x100, R | P | A | 0x100}}},
    };
    for (const auto &c : cases) {
      g_calls.clear();
      modem_sets(c.to);
      EXPECT_EQ(g_calls, c.calls) << std::hex << c.to;
    }
  });
}

TEST(Smsm, OwnChangesRingOnlyAWatchingModemAndCallLocalWatchers) {
  with_smsm([] {
    uint32_t rings = board_ipc_bit_count(MODEM_IPC_SMSM_BIT);
    smsm_cb_register(SMSM_APPS_STATE, SMSM_SMDINIT, record, nullptr);
    smsm_state_set(SMSM_APPS_STATE, SMSM_SMDINIT);
    EXPECT_EQ(board_ipc_bit_count(MODEM_IPC_SMSM_BIT), rings);  // the modem asked for nothing
    EXPECT_EQ(g_calls, (std::vector<call>{{0, SMSM_INIT | SMSM_PROC_AWAKE, SMSM_INIT | SMSM_PROC_AWAKE | SMSM_SMDINIT}}));
    masks()[SMSM_APPS_STATE * SMSM_DEFAULT_HOSTS + 1] = SMSM_A2_POWER_CONTROL;
    smsm_state_set(SMSM_APPS_STATE, SMSM_SMDINIT);  // already set: nothing changes
    EXPECT_EQ(board_ipc_bit_count(MODEM_IPC_SMSM_BIT), rings);
    smsm_state_set(SMSM_APPS_STATE, SMSM_A2_POWER_CONTROL);
    EXPECT_EQ(board_ipc_bit_count(MODEM_IPC_SMSM_BIT), rings + 1);
    smsm_state_clr(SMSM_APPS_STATE, SMSM_SMDINIT);  // not watched by the modem
    EXPECT_EQ(board_ipc_bit_count(MODEM_IPC_SMSM_BIT), rings + 1);
    EXPECT_EQ(words()[SMSM_APPS_STATE], SMSM_INIT | SMSM_PROC_AWAKE | SMSM_A2_POWER_CONTROL);
  });
}

TEST(Smsm, RegisteringTheSameCallbackTwiceWidensItsMaskAndDeregisteringNarrowsIt) {
  with_smsm([] {
    const uint32_t own_mask = SMSM_MODEM_STATE * SMSM_DEFAULT_HOSTS + 0;
    EXPECT_EQ(smsm_cb_register(SMSM_MODEM_STATE, 0x2, record, nullptr), 1);
    EXPECT_EQ(smsm_cb_register(SMSM_MODEM_STATE, 0x800, record, nullptr), 2);
    EXPECT_EQ(masks()[own_mask], 0x802u);
    int other = 0;
    EXPECT_EQ(smsm_cb_register(SMSM_MODEM_STATE, 0x40, record, &other), 1);  // other data: a record of its own
    EXPECT_EQ(smsm_cb_deregister(SMSM_MODEM_STATE, 0x2, record), 1);
    EXPECT_EQ(masks()[own_mask], 0x840u);
    EXPECT_EQ(smsm_cb_deregister(SMSM_MODEM_STATE, 0xFFFFFFFF, record), 2);
    EXPECT_EQ(masks()[own_mask], 0u);
    EXPECT_EQ(smsm_cb_deregister(SMSM_MODEM_STATE, 0x2, record), 0);
    modem_sets(0x802);
    EXPECT_TRUE(g_calls.empty());
  });
}

TEST(Smsm, ACallbackMayChangeThisProcessorsWordAgain) {
  with_smsm([] {
    smsm_cb_register(
        SMSM_MODEM_STATE, SMSM_A2_POWER_CONTROL,
        [](uint32_t, uint32_t, uint32_t now, void *) {
          // The power vote is acknowledged from inside the callback.
          smsm_state_modify(SMSM_APPS_STATE, SMSM_A2_POWER_CONTROL_ACK,
                            (now & SMSM_A2_POWER_CONTROL) ? SMSM_A2_POWER_CONTROL_ACK : 0);
        },
        nullptr);
    modem_sets(SMSM_A2_POWER_CONTROL);
    EXPECT_NE(smsm_state_get(SMSM_APPS_STATE) & SMSM_A2_POWER_CONTROL_ACK, 0u);
  });
}

TEST(SmsmDeathTest, FewerEntriesThanHostsStopsTheSystem) {
  EXPECT_EXIT(mpt::with_mproc([] {
                uint32_t size = 0;
                auto *info = static_cast<volatile uint32_t *>(smem_find_item(SMEM_SMSM_SIZE_INFO, &size));
                info[0] = 4;
                info[1] = 3;
                smsm_init();
              }),
              testing::ExitedWithCode(3), "");
}

// The indices one past their limits (the last ones: start-up test).
TEST(SmsmDeathTest, TheNinthEntryIsOutOfRange) {
  EXPECT_EXIT(with_smsm([] { smsm_state_get(8); }),
              testing::ExitedWithCode(3), "");
}

TEST(SmsmDeathTest, AHostPastTheCountIsOutOfRange) {
  EXPECT_EXIT(with_smsm([] { smsm_intr_mask_get(SMSM_MODEM_STATE, SMSM_DEFAULT_HOSTS); }),
              testing::ExitedWithCode(3), "");
}

TEST(SmsmDeathTest, ChangingTheModemsWordStopsTheSystem) {
  EXPECT_EXIT(with_smsm([] { smsm_state_set(SMSM_MODEM_STATE, 1); }), testing::ExitedWithCode(3), "");
}

}  // namespace
