// The device mapper against the file system: restore, apply and rewrite of
// "rdm_config.csv" against golden files, the start-up opens, and services
// moved between devices step by step with the notifies and the one
// callback each move gives.
#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bam_env.h"
#include "efs.h"
#include "fs_device.h"
#include "fs_lib.h"
#include "fs_osal.h"
#include "rdm.h"
#include "m2m_vsd.h"
#include "sio_internal.h"
#include "rdm_internal.h"
#include "sio.h"
#include "sysdrv_test_env.h"
#include "test_fs.h"

namespace {

const std::string kHeader =
    "#Format Version:145.4.2\n"
    "#------HEADER: May be removed------\n";

// What the services saw and said, in order.
std::vector<std::string> g_events;
struct done {
  int32_t status;
  rdm_service_id service;
  rdm_device_id device;
};
std::vector<done> g_callbacks;
// Whether a handler reports at once or the test does later.
bool g_defer;

void diag_open(sio_port_id port) {
  g_events.push_back("open DIAG " + std::to_string(port));
  if (!g_defer) rdm_notify(RDM_DIAG_SRVC, 0);
}
void diag_close() {
  g_events.push_back("close DIAG");
  if (!g_defer) rdm_notify(RDM_DIAG_SRVC, 0);
}
void alt_open(sio_port_id port) {
  g_events.push_back("open ALT_DIAG " + std::to_string(port));
  rdm_notify(RDM_ALT_DIAG_SRVC, 0);
}
void alt_close() {
  g_events.push_back("close ALT_DIAG");
  rdm_notify(RDM_ALT_DIAG_SRVC, 0);
}
int g_dun_user;
void dun_open(sio_port_id port, void *user) {
  g_events.push_back("open DUN " + std::to_string(port) + (user == &g_dun_user ? " user" : ""));
  rdm_notify(RDM_DUN_SRVC, 0);
}
void dun_close(sio_port_id port, void *) {
  g_events.push_back("close DUN " + std::to_string(port));
  rdm_notify(RDM_DUN_SRVC, 0);
}

void on_done(int32_t status, rdm_service_id service, rdm_device_id device) {
  g_callbacks.push_back({status, service, device});
  g_events.push_back("callback " + std::to_string(status));
}

// A kernel with the file system and the stream layer (and with it the
// mapper's tables) fresh.
void with_rdm(const std::function<void()> &body) {
  bmt::run([&] {
    fs_osal_reset_state();
    fs_device_reset_state();
    tfs::boot();
    dsm_init();
    // The mapper's tests drive services of their own, not the UART driver.
    static const sio_driver_init_fn inits[] = {sio_third_party_os_init, m2m_vsd_driver_init};
    sio_driver_init_table_set(inits, std::size(inits));
    sio_init();
    g_events.clear();
    g_callbacks.clear();
    g_defer = false;
    body();
    for (dsm_pool_type *pool : {&dsm_small_item_pool, &dsm_large_item_pool, &dsm_dup_item_pool})
      if (pool->free_count == pool->item_count) dsm_remove_pool(pool);
  });
}

std::string golden(const char *name) {
  std::ifstream in(std::string(RDM_GOLDEN_DIR) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  text.resize(RDM_CONFIG_FILE_SIZE, '\0');
  return text;
}

std::string config_file() { return tfs::read_file("/" RDM_CONFIG_FILE); }

void put_config(const std::string &text) {
  std::string padded = text;
  padded.resize(RDM_CONFIG_FILE_SIZE, '\0');
  ASSERT_EQ(tfs::write_file("/" RDM_CONFIG_FILE, padded), 0);
}

std::string dun_lines() {
  return "1,RDM_UART1_DEV,RDM_DUN_SRVC,RDM_DUN_SRVC,\n2,RDM_UART2_DEV,RDM_DUN_SRVC,RDM_DUN_SRVC,\n"
         "4,RDM_USB_VCX_DEV,RDM_DUN_SRVC,RDM_DUN_SRVC,\n5,RDM_USB_VCX2_DEV,RDM_DUN_SRVC,RDM_DUN_SRVC,\n";
}

TEST(Rdm, AFreshFileSystemGetsTheBuiltInMapWhileTheAtPortsAreUnmappedInRam) {
  with_rdm([] {
    EXPECT_EQ(config_file(), "<missing>");
    rdm_persistence_init();
    EXPECT_EQ(config_file(), golden("fresh.csv"));
    for (rdm_device_id d : {1, 2, 4, 5}) EXPECT_EQ(rdm_get_service_on_device(d), RDM_SRVC_NONE) << d;
    EXPECT_EQ(rdm_get_service_on_device(7), RDM_DIAG_SRVC);
    uint8_t cfg[2] = {9, 9};
    EXPECT_EQ(efs_get(RDM_PORTCFG_FILE, cfg, 2), 2);
    EXPECT_EQ(cfg[0], 0);
    EXPECT_EQ(cfg[1], 0);
    EXPECT_EQ(rdm_port_config_byte(0, 0), 0u);
    rdm_opens_init();
    // No service has handlers yet: start-up ends and requests run.
    // A service mapped nowhere asked onto device 0 is done at once.
    EXPECT_EQ(rdm_assign_port(RDM_NMEA_SRVC, RDM_NULL_DEV, on_done, 1), 1u);
    ASSERT_EQ(g_callbacks.size(), 1u);
    EXPECT_EQ(g_callbacks[0].status, RDM_DONE_S);
    // One mapped to a device whose service has no handlers is refused.
    EXPECT_EQ(rdm_assign_port(RDM_DIAG_SRVC, RDM_NULL_DEV, on_done, 1), 0u);
    EXPECT_EQ(g_callbacks.back().status, RDM_FAILED_S);
    EXPECT_EQ(rdm_get_service_on_device(7), RDM_DIAG_SRVC);
    // The file reads back to the map it was written from: the unnamed
    // device 138 shifts no fields onto the devices after it.
    rdm_init_tables();
    EXPECT_TRUE(rdm_restore_config());
    EXPECT_EQ(rdm_get_service_on_device(20), RDM_DATA_MUX_SRVC);
    EXPECT_EQ(rdm_get_service_on_device(138), RDM_DATA_SRVC);
    EXPECT_EQ(rdm_get_service_on_device(139), RDM_DUN_SRVC);
  });
}

// The restore reads what the file gives, line by line; a bad version line
// or missing dial-up entries regenerate the file.
TEST(Rdm, TheRestoreTakesTheFilesLinesAndRegeneratesAFileItCannotUse) {
  struct row {
    const char *what;
    std::string text;
    bool ok;
    rdm_device_id device;
    rdm_service_id mapped, dflt;
  } rows[] = {
      {"a data line whatever its name", kHeader + dun_lines() + "7,ANY_NAME,RDM_DIAG_SRVC,RDM_DIAG_SRVC,\n", true, 7,
       RDM_DIAG_SRVC, RDM_DIAG_SRVC},
      {"an id of digits and a letter", kHeader + dun_lines() + "1x3,N,RDM_DATA_SRVC, ,\n", true, 13, RDM_DATA_SRVC,
       RDM_SRVC_NONE},
      {"a blank default reads as none", kHeader + dun_lines() + "61,RDM_USB_SER3_DEV,RDM_DATA_SRVC, ,\n", true, 61,
       RDM_DATA_SRVC, RDM_SRVC_NONE},
      {"an unknown service reads as none", kHeader + dun_lines() + "9,N,RDM_NOPE_SRVC,RDM_NMEA_SRVC,\n", true, 9,
       RDM_SRVC_NONE, RDM_NMEA_SRVC},
      // A blank line, or one of blanks, is passed over: the lines after it
      // are still read.
      {"a blank line before the entries", kHeader + "\n" + dun_lines() + " \t\n7,N,RDM_DIAG_SRVC,RDM_DIAG_SRVC,\n",
       true, 7, RDM_DIAG_SRVC, RDM_DIAG_SRVC},
      {"a blank line after a comment", kHeader + dun_lines() + "# more\n\n9,N,RDM_NMEA_SRVC, ,\n", true, 9,
       RDM_NMEA_SRVC, RDM_SRVC_NONE},
      {"a version one character off", "#Format Version:145.4.3\n" + dun_lines(), false, 1, RDM_DUN_SRVC,
       RDM_DUN_SRVC},
      {"no dial-up entries", kHeader + "7,N,RDM_DIAG_SRVC,RDM_DIAG_SRVC,\n", false, 1, RDM_DUN_SRVC, RDM_DUN_SRVC},
      // A field longer than 39 characters refuses its line, and only it.
      {"a field of 40 characters", kHeader + dun_lines() + "19,N,RDM_NMEA_SRVC" + std::string(27, 'X') +
                                       ",RDM_NMEA_SRVC,\n9,N,RDM_NMEA_SRVC,RDM_NMEA_SRVC,\n",
       true, 19, RDM_SRVC_NONE, RDM_SRVC_NONE},
      {"a name field of 300 characters", kHeader + dun_lines() + "19," + std::string(300, 'N') +
                                             ",RDM_NMEA_SRVC,RDM_NMEA_SRVC,\n9,N,RDM_NMEA_SRVC,RDM_NMEA_SRVC,\n",
       true, 19, RDM_SRVC_NONE, RDM_SRVC_NONE},
      {"a field of 39 characters is taken", kHeader + dun_lines() + "19," + std::string(39, 'N') +
                                                ",RDM_NMEA_SRVC,RDM_NMEA_SRVC,\n",
       true, 19, RDM_NMEA_SRVC, RDM_NMEA_SRVC},
  };
  for (const row &r : rows) {
    with_rdm([&] {
      put_config(r.text);
      EXPECT_EQ(rdm_restore_config(), r.ok) << r.what;
      EXPECT_EQ(rdm_get_service_on_device(r.device), r.mapped) << r.what;
      if (r.what == std::string("a field of 40 characters") || r.what == std::string("a name field of 300 characters")) {
        EXPECT_EQ(rdm_get_service_on_device(9), RDM_NMEA_SRVC) << r.what << ": the next line is read";
      }
      rdm_persistence_init();
      if (!r.ok) {
        std::string file = config_file();
        EXPECT_EQ(file.compare(0, 24, "#Format Version:145.4.2\n"), 0) << r.what << ": regenerated";
      }
    });
  }
}

// The whole road: a restored map, the start-up opens, then the diagnostic
// service onto UART1 and from there onto the device another service holds.
TEST(Rdm, AServiceMovesStepByStepAndTheRewrittenFileMatchesItsGolden) {
  with_rdm([] {
    put_config(kHeader + dun_lines() + "7,RDM_USB_SER1_DEV,RDM_ALT_DIAG_SRVC,RDM_DIAG_SRVC,\n" +
               "13,RDM_SMD_DATA1_DEV,RDM_DATA_SRVC, ,\n");
    rdm_register_open_func(RDM_DIAG_SRVC, diag_open);
    rdm_register_close_func(RDM_DIAG_SRVC, diag_close);
    rdm_register_open_func(RDM_ALT_DIAG_SRVC, alt_open);
    rdm_register_close_func(RDM_ALT_DIAG_SRVC, alt_close);
    // Before the start-up opens no request may run.
    EXPECT_EQ(rdm_assign_port(RDM_DIAG_SRVC, RDM_UART1_DEV, on_done, 1), 0u);
    ASSERT_EQ(g_callbacks.size(), 1u);
    EXPECT_EQ(g_callbacks[0].status, RDM_BUSY_S);
    g_callbacks.clear();
    g_events.clear();
    rdm_persistence_init();
    rdm_opens_init();
    EXPECT_EQ(g_events, std::vector<std::string>{"open ALT_DIAG 514"});
    EXPECT_EQ(rdm_get_service_on_device(7), RDM_ALT_DIAG_SRVC);
    g_events.clear();

    sdt::log_record log("RDM Log");
    EXPECT_EQ(rdm_assign_port(RDM_DIAG_SRVC, RDM_UART1_DEV, on_done, 1), 1u);
    EXPECT_EQ(g_events, (std::vector<std::string>{"open DIAG 257", "callback 0"}));
    EXPECT_EQ(rdm_get_service_on_device(1), RDM_DIAG_SRVC);
    g_events.clear();
    // Closed on UART1, then the holder of USB DIAG closed, then opened there:
    // three notifies and one callback.
    EXPECT_EQ(rdm_assign_port(RDM_DIAG_SRVC, RDM_USB_SER1_DEV, on_done, 1), 1u);
    EXPECT_EQ(g_events, (std::vector<std::string>{"close DIAG", "close ALT_DIAG", "open DIAG 514", "callback 0"}));
    ASSERT_EQ(g_callbacks.size(), 2u);
    EXPECT_EQ(g_callbacks[1].service, RDM_DIAG_SRVC);
    EXPECT_EQ(g_callbacks[1].device, RDM_USB_SER1_DEV);
    EXPECT_EQ(rdm_get_service_on_device(1), RDM_SRVC_NONE);
    EXPECT_EQ(rdm_get_service_on_device(7), RDM_DIAG_SRVC);
    EXPECT_EQ(rdm_get_device_of_service(RDM_ALT_DIAG_SRVC), 0);
    EXPECT_EQ(config_file(), golden("moved.csv"));
    EXPECT_TRUE(log.has("rdm_assign_port(SRVC=RDM_DIAG_SRVC, DEV=RDM_USB_SER1_DEV, CB=" +
                        [] {
                          char b[16];
                          snprintf(b, sizeof b, "%x", (unsigned)(uintptr_t)on_done);
                          return std::string(b);
                        }() +
                        ")"));
    EXPECT_TRUE(log.has("rdm_send_service_cmd(SRV=RDM_ALT_DIAG_SRVC, CMD=0, DEV=RDM_USB_SER1_DEV)"));
    EXPECT_TRUE(log.has("rdm_notify(SRVC=RDM_DIAG_SRVC, STATUS=0)"));
  });
}

TEST(Rdm, ASecondRequestWhileOneRunsIsBusyAndChangesNothing) {
  with_rdm([] {
    rdm_persistence_init();
    rdm_opens_init();
    rdm_register_open_func(RDM_DIAG_SRVC, diag_open);
    rdm_register_close_func(RDM_DIAG_SRVC, diag_close);
    g_defer = true;
    // The built-in map has it on USB DIAG: closed there first.
    EXPECT_EQ(rdm_assign_port(RDM_DIAG_SRVC, RDM_UART2_DEV, on_done, 0), 1u);
    EXPECT_EQ(g_events, std::vector<std::string>{"close DIAG"});
    EXPECT_TRUE(g_callbacks.empty()) << "the close has not been reported yet";
    EXPECT_EQ(rdm_assign_port(RDM_DIAG_SRVC, RDM_UART1_DEV, on_done, 0), 0u);
    ASSERT_EQ(g_callbacks.size(), 1u);
    EXPECT_EQ(g_callbacks[0].status, RDM_BUSY_S);
    EXPECT_EQ(rdm_get_service_on_device(1), RDM_SRVC_NONE);
    rdm_notify(RDM_DIAG_SRVC, 0);
    EXPECT_EQ(g_events, (std::vector<std::string>{"close DIAG", "callback 1", "open DIAG 258"}));
    EXPECT_EQ(rdm_get_service_on_device(7), RDM_SRVC_NONE);
    EXPECT_EQ(g_callbacks.size(), 1u) << "the open has not been reported yet";
    rdm_notify(RDM_DIAG_SRVC, 0);
    ASSERT_EQ(g_callbacks.size(), 2u);
    EXPECT_EQ(g_callbacks[1].status, RDM_DONE_S);
    EXPECT_EQ(g_callbacks[1].device, RDM_UART2_DEV);
    EXPECT_EQ(rdm_get_service_on_device(2), RDM_DIAG_SRVC);
    // Device 0 closes it and reports (0, service, 0); a failed close ends
    // the request with the service's status and keeps the map.
    g_defer = true;
    EXPECT_EQ(rdm_assign_port(RDM_DIAG_SRVC, RDM_NULL_DEV, on_done, 0), 1u);
    rdm_notify(RDM_DIAG_SRVC, 5);
    EXPECT_EQ(g_callbacks.back().status, 5);
    EXPECT_EQ(rdm_get_service_on_device(2), RDM_DIAG_SRVC);
    EXPECT_EQ(rdm_assign_port(RDM_DIAG_SRVC, RDM_NULL_DEV, on_done, 0), 1u);
    rdm_notify(RDM_DIAG_SRVC, 0);
    EXPECT_EQ(g_callbacks.back().status, RDM_DONE_S);
    EXPECT_EQ(g_callbacks.back().device, RDM_NULL_DEV);
    EXPECT_EQ(rdm_get_service_on_device(2), RDM_SRVC_NONE);
    // Refusals: an incompatible device, an unavailable one.
    EXPECT_EQ(rdm_assign_port(RDM_DIAG_SRVC, 11, on_done, 0), 0u);
    EXPECT_EQ(g_callbacks.back().status, RDM_FAILED_S);
    EXPECT_EQ(rdm_assign_port(RDM_DIAG_SRVC, RDM_UART3_DEV, on_done, 0), 0u);
    EXPECT_EQ(g_callbacks.back().status, RDM_FAILED_S);
  });
}

// A service with user data may hold several devices; its handlers get the
// device's port and the user word.
TEST(Rdm, TheDialUpServiceGetsItsPortAndUserData) {
  with_rdm([] {
    rdm_persistence_init();
    rdm_opens_init();
    EXPECT_EQ(rdm_register_ext_funcs(RDM_DUN_SRVC, dun_open, dun_close, &g_dun_user), 1u);
    for (rdm_device_id d : {4, 5, 1, 2}) rdm_set_service_compat(RDM_DUN_SRVC, d);
    EXPECT_EQ(rdm_assign_port(RDM_DUN_SRVC, RDM_UART1_DEV, on_done, 1), 1u);
    EXPECT_EQ(rdm_assign_port(RDM_DUN_SRVC, RDM_UART2_DEV, on_done, 1), 1u);
    EXPECT_EQ(g_events, (std::vector<std::string>{"open DUN 257 user", "callback 0", "open DUN 258 user",
                                                  "callback 0"}));
    EXPECT_EQ(rdm_get_service_on_device(1), RDM_DUN_SRVC);
    EXPECT_EQ(rdm_get_service_on_device(2), RDM_DUN_SRVC);
    // A service without handlers is refused, not called.
    EXPECT_EQ(rdm_send_service_cmd(RDM_NMEA_SRVC, RDM_CMD_OPEN, 9), 0u);
  });
}

TEST(RdmDeath, ANotifyThatMatchesNoStepIsFatal) {
  EXPECT_DEATH(with_rdm([] {
                 rdm_persistence_init();
                 rdm_opens_init();
                 rdm_notify(RDM_DIAG_SRVC, 0);
               }),
               "err_fatal_raise rdm.cpp:[0-9]+");
}

}  // namespace
