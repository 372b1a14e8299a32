// "/sleep/lpr": registering low-power resources through their clients, the
// clients' mode masks, and which synthesized modes become usable.
#include <gtest/gtest.h>
#include <string.h>

#include "memheap.h"
#include "npa.h"
#include "npa_resource.h"
#include "npa_test_env.h"
#include "sleep_lpr.h"
#include "sleep_test_util.h"

namespace {

CLprRegistry *registry() {
  npa_query_type q{};
  EXPECT_EQ(npa_query_by_name(SLEEP_LPR_RESOURCE, SLEEP_LPR_QUERY_REGISTRY, &q), NPA_QUERY_SUCCESS);
  EXPECT_EQ(q.type, SLEEP_LPR_QUERY_TYPE_REFERENCE);
  return static_cast<CLprRegistry *>(q.data.reference);
}

// Which of the three synthesized modes are usable, as bits 0 to 2.
uint32_t usable() {
  CLpr *l = lpr_registry_get_synth_lpr(registry(), -1);
  uint32_t bits = 0;
  for (uint32_t i = 0; i < SLEEP_SYNTH_MODES; i++)
    if (!l->modes[i]->disabled) bits |= 1u << i;
  EXPECT_EQ(l->enabled_count, (uint32_t)__builtin_popcount(bits));
  return bits;
}

npa_client_handle owner(const char *lpr_name) {
  npa_client_handle c = npa_create_sync_client(SLEEP_LPR_RESOURCE, lpr_name, NPA_CLIENT_REQUIRED, 0, nullptr);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(sleep_lpr_register_by_name(lpr_name, c), 0);
  return c;
}

TEST(SleepLpr, SynthesizedModesBecomeUsableOnlyWithAllTheirComponents) {
  sleep_test::run([] {
    without_lpr_inits no_inits;
    sleep_lpr_init();
    // The idle plugin stand-in takes the registry's required vote (1: "SWFI
    // only") and its latency client.
    static npa_resource_plugin plugin_kind = npa_plugin_max;
    plugin_kind.supported_clients |= NPA_CLIENT_CUSTOM1;
    npa_test::node plugin("/sleep/idle/plugin", &plugin_kind, 2);
    plugin.define();
    EXPECT_EQ(npa_test::state_of("/sleep/idle/plugin"), 1u);  // "SWFI only": nothing usable
    npa_client_handle cpu = owner("cpu_vdd"), cxo = owner("cxo"), rpm = owner("rpm"), dig = owner("vdd_dig");
    EXPECT_EQ(usable(), 0u);
    npa_issue_request(cpu, 0xFFFFFFFF);  // both modes; only "pc_no_ret" is a component
    EXPECT_EQ(sleep_lpr_find("cpu_vdd")->modes[1].enabled, 1u);
    EXPECT_EQ(usable(), 0x4u);
    EXPECT_EQ(npa_test::state_of("/sleep/idle/plugin"), 0u);
    npa_issue_request(cxo, 1);
    EXPECT_EQ(usable(), 0x4u);
    npa_issue_request(rpm, 1);
    EXPECT_EQ(usable(), 0x6u);
    npa_issue_request(dig, 1);
    EXPECT_EQ(usable(), 0x7u);
    EXPECT_TRUE(lpr_registry_has_enabled_mode(registry(), 0));
    // One component going away takes every mode that holds it at once.
    npa_complete_request(cxo);
    EXPECT_EQ(sleep_lpr_find("cxo")->modes[0].enabled, 0u);
    EXPECT_EQ(usable(), 0x4u);
    npa_complete_request(cpu);
    EXPECT_EQ(usable(), 0u);
    EXPECT_FALSE(lpr_registry_has_enabled_mode(registry(), 0));
    EXPECT_EQ(npa_test::state_of("/sleep/idle/plugin"), 1u);
    npa_issue_request(cxo, 1);
    npa_issue_request(cpu, 1);
    EXPECT_EQ(usable(), 0x7u);
  });
}

TEST(SleepLpr, UnknownNamesAndForeignClientsAreRefused) {
  sleep_test::run([] {
    without_lpr_inits no_inits;
    sleep_lpr_init();
    npa_client_handle c = npa_create_sync_client(SLEEP_LPR_RESOURCE, "x", NPA_CLIENT_REQUIRED, 0, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(sleep_lpr_register_by_name("vdd_mx", c), 1);
    // A client without a registered resource changes nothing.
    npa_issue_request(c, 1);
    EXPECT_EQ(sleep_lpr_find("cxo")->modes[0].enabled, 0u);
    EXPECT_EQ(npa_create_sync_client(SLEEP_LPR_RESOURCE, "s", NPA_CLIENT_SUPPRESSIBLE, 0, nullptr), nullptr);
  });
}

// The sleep tests boot many times in one process: a boot that logs without
// starting the logs itself finds none of the boot before's (their handles
// went with its heap, whose memory this boot uses for its own), whatever
// ran before it.
TEST(SleepLpr, ABootThatLogsWithoutStartingTheLogsReachesNoneOfTheBootBefore) {
  sleep_test::run([] { sleep_log_set_level(4); });
  sleep_test::run([] {
    constexpr size_t kReused = 256 * 1024;
    void *reused = sys_malloc(kReused);
    ASSERT_NE(reused, nullptr);
    memset(reused, 0x5A, kReused);
    without_lpr_inits no_inits;
    sleep_lpr_init();
    npa_client_handle c = npa_create_sync_client(SLEEP_LPR_RESOURCE, "x", NPA_CLIENT_REQUIRED, 0, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(sleep_lpr_register_by_name("vdd_mx", c), 1);  // logged as refused
    sys_free(reused);
  });
}

TEST(SleepLpr, RegisteringOneResourceTwiceIsFatal) {
  EXPECT_FATAL(sleep_test::run([] {
    without_lpr_inits no_inits;
    sleep_lpr_init();
    owner("cxo");
    owner("cxo");
  }));
}

TEST(SleepLpr, ASecondStartRegistersAfresh) {
  for (int boot = 0; boot < 2; boot++)
    sleep_test::run([] {
      without_lpr_inits no_inits;
    sleep_lpr_init();
      npa_client_handle c = owner("rpm");
      npa_issue_request(c, 1);
      EXPECT_EQ(sleep_lpr_find("rpm")->modes[0].enabled, 1u);
      EXPECT_EQ(usable(), 0u);
    });
}

}  // namespace
