// The crypto engine's clock vote on the real clock driver: the first vote
// on turns the three crypto clocks on, they stay on while any vote is held
// (from another thread too), the last vote off turns them off, and a vote
// off too many is refused and changes nothing.
#include <gtest/gtest.h>

#include "clock.h"
#include "clock_internal.h"
#include "dal.h"
#include "korucom.h"
#include "npa.h"
#include "npa_resource.h"
#include "sysdrv_test_env.h"
#include "tx_api.h"

namespace {

npa_resource_state rail_driver(npa_resource *, npa_client *, npa_resource_state state) { return state; }
npa_resource_definition g_rail_res = {"/vdd/cx", "level", 9, &npa_plugin_max, NPA_RESOURCE_DRIVER_UNCONDITIONAL,
                                      nullptr, nullptr, nullptr, nullptr};
npa_node_definition g_rail_node = {"/vdd/cx", rail_driver, 0, nullptr, 0, nullptr, 1, &g_rail_res};

const char *const kClocks[] = {"gcc_crypto_ahb_clk", "gcc_crypto_axi_clk", "gcc_crypto_clk"};

// Each crypto clock's enabled state: 1 on, 0 off, -1 unreadable.
std::vector<int> crypto_clocks(DalDeviceHandle *h) {
  std::vector<int> out;
  for (const char *name : kClocks) {
    ClockIdType id = 0;
    uint32_t enabled = 0;
    if (DalClock_GetClockId(h, name, &id) != 0 || DalClock_IsClockEnabled(h, id, &enabled) != 0)
      out.push_back(-1);
    else
      out.push_back(enabled ? 1 : 0);
  }
  return out;
}

TEST(CryptoVote, TheCryptoClocksFollowTheFirstVoteOnAndTheLastVoteOff) {
  sdt::with_interrupts([] {
    Clock_Reset();
    npa_resource_state initial = 0;
    g_rail_res.handle = nullptr;
    npa_define_node(&g_rail_node, &initial, nullptr, nullptr);
    clk_regime_init();
    DalDeviceHandle *h = nullptr;
    ASSERT_EQ(DalDev_AttachById(DALDEVICEID_CLOCK, &h), DAL_SUCCESS);
    const std::vector<int> off = {0, 0, 0}, on = {1, 1, 1};
    ASSERT_EQ(crypto_clocks(h), off);
    EXPECT_EQ(korucom_crypto_vote(1), 0);
    EXPECT_EQ(crypto_clocks(h), on);
    // A second holder on another thread: its vote off leaves them on.
    static TX_THREAD other;
    static uint8_t stack[8192];
    static volatile int other_rc = -9;
    tx_thread_create(&other, const_cast<char *>("crypto_voter"), [](ULONG) {
      other_rc = korucom_crypto_vote(1);
      if (other_rc == 0) other_rc = korucom_crypto_vote(0);
    }, 0, stack, sizeof stack, 10, 10, TX_NO_TIME_SLICE, TX_AUTO_START);
    for (int i = 0; i < 1000 && other_rc == -9; i++) tx_thread_sleep(1);
    EXPECT_EQ(other_rc, 0);
    EXPECT_EQ(crypto_clocks(h), on);
    EXPECT_EQ(korucom_crypto_vote(0), 0);
    EXPECT_EQ(crypto_clocks(h), off);
    EXPECT_EQ(korucom_crypto_vote(0), -1);
    EXPECT_EQ(crypto_clocks(h), off);
    // The vote lock is free again: the next vote on works from here.
    EXPECT_EQ(korucom_crypto_vote(1), 0);
    EXPECT_EQ(crypto_clocks(h), on);
    EXPECT_EQ(korucom_crypto_vote(0), 0);
    tx_thread_terminate(&other);
    tx_thread_delete(&other);
    korucom_reset_for_test();
    DalDev_Detach(h);
  });
}

}  // namespace
