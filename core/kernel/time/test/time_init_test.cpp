// The time services' start: the configuration read from device 0x20000A7's
// properties, and the time since boot counted from time_init.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>

#include "board_tcsr.h"
#include "dalprop.h"
#include "dalprop_internal.h"
#include "kernel_fixture.h"
#include "time_svc.h"
#include "tx_api.h"

namespace {

uint32_t flag_index(const char *name) {
  // An unknown name is recorded as a failure but still answers index 0, since a helper that
  // returns a value cannot use the ASSERT macros. The caller then reads flag 0, and the test is
  // already marked failed.
  for (uint32_t i = 0; i < TIME_CFG_FLAG_COUNT; i++)
    if (!strcmp(time_cfg_flag_names[i], name)) return i;
  ADD_FAILURE() << name;
  return 0;
}

TEST(TimeInit, ConfigurationComesFromTheBuildsPropertiesAndUptimeStartsAtZero) {
  kt::run([] {
    dalsys();
    time_init();
    const time_cfg_type *cfg = time_cfg_get();
    EXPECT_EQ(cfg->os, 1u);
    EXPECT_EQ(cfg->processor, 2u);
    EXPECT_EQ(cfg->flags[flag_index("use_timer_task")], 1u);
    EXPECT_EQ(cfg->flags[flag_index("power_collapse")], 1u);
    EXPECT_EQ(cfg->flags[flag_index("t_quasarX")], 0u);  // absent
    EXPECT_EQ(cfg->flags[flag_index("gsm")], 0u);
    uint64_t before = time_get_uptime_ms();
    tx_thread_sleep(50);  // 500 ms of board time
    uint64_t after = time_get_uptime_ms();
    // The first reading follows time_init closely, so it must be near zero; the difference of the
    // two is allowed a little slack around the 500 ms slept.
    EXPECT_LT(before, 10u);
    EXPECT_GE(after - before, 490u);
    EXPECT_LE(after - before, 520u);
    dalsys_deinit();
  });
}

TEST(TimeInit, OnAChipWithoutThisBuildsPropertiesTheConfigurationStaysEmpty) {
  kt::run([] {
    dalsys();
    // The system timer is up already, as other services of group 0 have it.
    DalDeviceHandle *timer = nullptr;
    ASSERT_EQ(DalDev_AttachByName("SystemTimer", &timer), DAL_SUCCESS);
    board_tcsr_set_chip_version(0x30000100);  // another chip: no directory
    // The remembered selection has to be dropped after the version changes, or time_init could
    // still read the properties chosen for the previous chip.
    dalprop_forget_selection();
    time_init();
    const time_cfg_type *cfg = time_cfg_get();
    EXPECT_EQ(cfg->os, 0u);
    EXPECT_EQ(cfg->processor, 0u);
    EXPECT_EQ(cfg->flags[flag_index("use_timer_task")], 0u);
    // The default version is put back and the selection dropped again before the second time_init,
    // which must then fill the configuration that the first one left at zero.
    board_tcsr_set_chip_version(BOARD_TCSR_SOC_HW_VERSION_DEFAULT);
    dalprop_forget_selection();
    time_init();
    EXPECT_EQ(time_cfg_get()->flags[flag_index("use_timer_task")], 1u);
    DalDev_Detach(timer);
    dalsys_deinit();
  });
}

TEST(TimeInit, OnlyThePropertiesThatArePresentReplaceTheirFields) {
  const DalDeviceId ids[] = {TIME_CFG_DEVICE_ID};
  const DalPropSourceEntry entries[] = {
      {"processor", 0, DALPROP_SRC_UINT32, 0x12345, nullptr, nullptr, 0},  // low 16 bits kept
      {"gsm", 0, DALPROP_SRC_UINT32, 1, nullptr, nullptr, 0},
      {"t_quasarX", 0, DALPROP_SRC_UINT32, 7, nullptr, nullptr, 0},  // the list's last name
  };
  const DalPropDeviceSource src = {"time_cfg", 1, ids, 3, entries};
  const DalPropDeviceSource *const sources[] = {&src};
  auto area = std::make_unique<dalprop_build_area>();
  DalPropDirectory dir{};
  ASSERT_EQ(dalprop_build(sources, 1, area.get(), &dir), 0);
  // The source list holds one device, so names[0] is its entry and the handle starts at that
  // device's properties.
  DalPropHandle h{&dir, dir.names[0].prop_offset};

  // os and the image flag get values that no entry supplies; they must come through the read
  // unchanged, while processor, gsm and t_quasarX are replaced.
  time_cfg_type cfg{};
  cfg.os = 9;
  cfg.flags[flag_index("image")] = 3;
  time_cfg_read_from(&h, &cfg);
  EXPECT_EQ(cfg.os, 9u);
  EXPECT_EQ(cfg.processor, 0x2345u);
  EXPECT_EQ(cfg.flags[flag_index("image")], 3u);
  EXPECT_EQ(cfg.flags[flag_index("gsm")], 1u);
  EXPECT_EQ(cfg.flags[flag_index("t_quasarX")], 7u);
}

}  // namespace
