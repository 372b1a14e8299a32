// The image's start-up table and kernel-call families, as the image hands
// them to the kernel and boots them.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <functional>

#include <string>
#include <vector>

#include "appsfw_image.h"
#include "board.h"
#include "board_nand.h"
#include "boot_reset.h"
#include "dal.h"
#include "dirs.h"
#include "f3_msg_sink.h"
#include "hsu_conf_sel.h"
#include "kernel_fixture.h"
#include "rcevt.h"
#include "rcinit.h"
#include "rcinit_internal.h"
#include "rcinit_test_env.h"
#include "secure_peer_env.h"
#include "sio.h"
#include "sio_internal.h"
#include "siors232_mdd.h"
#include "vekt.h"
#include "vekt_mem.h"
#include "zubo_registry.h"
#include "zubo_timer.h"

namespace {

constexpr size_t npos = std::string::npos;

std::string hex(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

// Starts the framework from the test's thread and returns once "RCINIT" has
// finished the last group and waits for shutdown.
void start_up() {
  rcinit_bootstrap();
  rcevt_wait_count_name("initgroups", 1);
  vekt_timer_sleep_nondeferrable(10 * VEKT_COUNTS_PER_MS);
}

void image_table_boot() {
  // The image's table mounts its file system from the flash: the boot
  // chain's partition table and a chip of this test's own.
  const std::string dir = harness::fresh_state_dir("rcinit-image-table");
  board_nand_use_dir(dir.c_str());
  board_nand_set_partitions(nullptr, 0);
  // Its first group writes the download cookie, the secure world's register.
  secure_peer::state_dir secure_state;
  secure_peer::use();
  appsfw_image_register();
  rct::boot(nullptr, [] {
    vekt_mem_init(nullptr);  // the boot path's memory map, which the flash's buffers come from
    start_up();
    size_t g1 = rct::find("initialization begins group 1");
    size_t err = rct::find("function enter group 1 func_hash " + hex(rcinit_lookup("err_init")->hash) +
                           " func_name err_init");
    EXPECT_NE(g1, npos);
    EXPECT_GT(err, g1);
    EXPECT_LT(err, rct::find("initialization begins group 2"));
    // The board goes with the test, without the image's shutdown: the USB
    // stack its table started is stopped as that shutdown stops it.
    hsu_conf_sel_stack_stop(nullptr);
  });
  secure_peer::none();
}

// The body in a child process of its own, whose failures are printed where
// the parent shows them: the image's whole table starts every subsystem,
// and each keeps what it made for the life of the image's process, which
// on the module boots once.
int child_failures(const std::function<void()> &body) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    body();
  }
  int failures = 0;
  for (int i = 0; i < results.size(); i++) {
    const ::testing::TestPartResult &r = results.GetTestPartResult(i);
    if (!r.failed()) continue;
    fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(), r.message());
    failures++;
  }
  fflush(stderr);
  return failures;
}
void in_child(const std::function<void()> &body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(child_failures(body) ? 1 : 0), ::testing::ExitedWithCode(0), "");
  harness::remove_child_state_dirs();
}

TEST(RcinitStartup, TheImagesTableRunsTheErrorServicesInitialiserInGroupOne) {
  in_child([] { image_table_boot(); });
}

TEST(RcinitLookup, TheImagesTableHoldsTheFrameworksOwnEntries) {
  appsfw_image_register();
  rcinit_table_select(nullptr);
  rcinit_reset();
  EXPECT_EQ(rcinit_lookup_prio("rcinit"), 71);
  EXPECT_EQ(rcinit_lookup_stksz("rcinit"), 0x1800u);
  EXPECT_EQ(rcinit_lookup_prio("rcinit_worker"), 70);
  EXPECT_EQ(rcinit_lookup_stksz("rcinit_worker"), 0x1800u);
  EXPECT_EQ(rcinit_group_of_name("rcinit_startup"), 0u);
  EXPECT_EQ(rcinit_lookup_entry("rcinit_startup"), nullptr);
  EXPECT_EQ(rcinit_group_of_name("err_init"), 1u);
  // The monitor calls and the boot's download cookie come first of all.
  EXPECT_EQ(rcinit_group_of_name("scm"), 0u);
  EXPECT_EQ(rcinit_group_of_name("dloadwritemagic"), 0u);
  // Sorted, so every row is found by its own name.
  const rcinit_table_desc &t = rcinit_image_table;
  for (uint32_t i = 0; i + 1 < t.name_index_count; ++i) EXPECT_EQ(rcinit_lookup(t.name_index[i].name), t.name_index[i].info);
}

TEST(ZuboImageFamilies, EveryListedHandlerOwnsItsRangeOnceTheImageHandsThemOver) {
  kt::run([] {
    zubo_registry_families_set(nullptr, 0);
    zubo_registry_init();
    EXPECT_EQ(zubo_register_handler_range(ZUBO_TIMER_ID_BASE, 1, zubo_timer_handler), 0)
        << "without the image's list the kernel registers no family";
    appsfw_image_register();
    zubo_registry_init();
    EXPECT_EQ(zubo_registry_startup_failures(), 0u);
    for (uint32_t row = 0; row < zubo_image_family_count; row++) {
      const zubo_family &f = zubo_image_families[row];
      if (!f.handler) continue;
      EXPECT_EQ(zubo_register_handler_range(f.start, 1, f.handler), -1) << std::hex << f.start;
    }
  });
}

// The boot's warm-boot registration through the image's monitor reaches
// the secure world: the address it hands over is the one kept.
TEST(BootSecureMonitor, TheImagesMonitorTakesTheWarmEntryTheBootHandsIt) {
  kt::run([] {
    ASSERT_EQ(boot_secure_image_monitor.block_calls_supported(), 1);
    uint32_t block[BOOT_SECURE_ARG_BLOCK_WORDS] = {};
    block[0] = 6;
    block[2] = 0x8000C0DEu;
    block[12] = 4;
    EXPECT_EQ(boot_secure_image_monitor.call_block(BOARD_SMC_WARM_BOOT_ADDR, block), 0);
    EXPECT_EQ(board_warm_boot_address(), 0x8000C0DEu);
  });
}

// What the image hands DAL and SIO before the boot: the system timer is found
// by name, and the UART driver's init has registered UART1 with its driver.
TEST(AppsfwImage, TheImageHandsDalAndSioTheirTables) {
  dal_system_drivers_set(nullptr, nullptr);
  sio_driver_init_table_set(nullptr, 0);
  appsfw_image_register();
  kt::run([] {
    dalsys();
    DalDeviceHandle *h = nullptr;
    EXPECT_EQ(DalDev_AttachByName("SystemTimer", &h), DAL_SUCCESS);
    if (h) DalDev_Detach(h);
    sio_init();
    EXPECT_NE(sio_get_port_driver(SIO_PORT_UART1), sio_get_port_driver(SIO_PORT_THIRD_PARTY_OS))
        << "UART1 has its driver, not the null driver of a port without one";
    siors_mdd_reset();
    dalsys_deinit();
  });
}

// The module loader's lines reach the application-service log: a message
// of subsystem 65 at the line's level, with the loader's source and line.
struct logged {
  uint16_t ssid;
  uint32_t level;
  std::string file, text;
};
std::vector<logged> g_logged;
void capture_sprintf(const f3_msg_const_full *rec, va_list args) {
  char text[512];
  vsnprintf(text, sizeof text, rec->desc.text.str, args);
  g_logged.push_back({rec->desc.ssid, rec->desc.level, rec->file ? rec->file : "", text});
}
const f3_msg_sink kCapture = {.send = nullptr, .send_var = nullptr, .send_log = nullptr,
                              .send_sprintf = capture_sprintf, .send_ext = nullptr, .send_ext_var = nullptr,
                              .wants_sprintf = nullptr};

TEST(AppsfwImage, TheModuleLoadersLinesGoToTheApplicationServiceLog) {
  app_module_log_sink_set(nullptr);
  appsfw_image_register();
  f3_msg_sink_set(&kCapture);
  g_logged.clear();
  kt::run([] { oem_app_load(); });
  f3_msg_sink_set(&f3_msg_diag_sink);
  app_module_log_sink_set(nullptr);
  bool called = false;
  for (const logged &l : g_logged)
    if (l.text == "OEM APP LOAD CALLED\n") {
      called = true;
      EXPECT_EQ(l.ssid, 65u);
      EXPECT_EQ(l.level, 8u);
      EXPECT_EQ(l.file, "app_module.cpp");
    }
  EXPECT_TRUE(called);
}

} // namespace
