#include "call_path_env.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "bam.h"
#include "bam_dmux.h"
#include "bam_internal.h"
#include "board_modem.h"
#include "ds_log.h"
#include "fake_clock.h"
#include "fs_osal.h"
#include "glink.h"
#include "ipc_router.h"
#include "ipc_router_xport_glink.h"
#include "kernel_fixture.h"
#include "memheap.h"
#include "modem_client.h"
#include "mproc_test_env.h"
#include "net_os.h"
#include "net_test_env.h"
#include "net_test_random.h"
#include "netmgr_exec.h"
#include "nexo_fw.h"
#include "smsm.h"
#include "tick_timer.h"
#include "tx_api.h"
#include "xport_smem.h"

namespace cpe {
namespace {
std::string g_dir;
uint32_t g_next_handle;
}  // namespace

const std::string &dir() { return g_dir; }

std::string ask(const std::string &line) { return modem_client::ask(g_dir + "/var/modem/control.sock", line); }

void run_on_thread(const std::function<void()> &fn, const char *name) {
  static kt::thread t;
  static std::atomic<bool> done;
  done = false;
  t.create(name, 30, [&] {
    fn();
    done = true;
  });
  // Waited for even behind a failed check (fn's own among them): fn runs
  // on in the caller's frame until it returns.
  ASSERT_TRUE(eventually(std::string(name) + " to return", [&] { return done.load(); }, 300,
                         hx::after_failure::wait));
  tx_thread_delete(&t.tcb);
}

void with_call_path(const options &o, const std::function<void()> &body) {
  g_dir = (std::filesystem::temp_directory_path() / (std::string(o.name) + std::to_string(getpid()))).string();
  std::filesystem::remove_all(g_dir);
  std::filesystem::create_directories(g_dir + "/var/modem");
  std::ofstream(g_dir + "/var/modem/scenario") << o.scenario;
  ASSERT_EQ(chdir(g_dir.c_str()), 0);
  ds_log_tap_set(o.tap);
  board_modem_use_peer(HX_MODEM_PATH);
  net_test::secure_random_stand_in(true);
  mpt::with_mproc(
      [&] {
        // The file system's error word has a thread-local key of the kernel's
        // table, which each boot makes empty: the key is taken again here.
        fs_osal_reset_state();
        fclk::stand_in();
        // The interrupt controller owns the interrupt entry: the kernel tick
        // comes through it, as in the image, or no timed wait ever ends.
        vekt_timer_task();
        glink_init();
        xport_smem_init();
        ipc_router_init();
        nexo_fw_init();
        bam_drv_reset_state();
        bam_drv_init();
        smsm_init();
        bam_dmux_init();
        net_test::fresh_boot();
        net_stack_use_data_links();
        ASSERT_EQ(net_stack_init(), 0);
        netmgr_forget_boot();
        netmgr_dpm_reset();
        netmgr_exec_reset();
        g_netmgr_ctx.initialised = 0;
        run_on_thread([] { netmgr_dss_task(0); }, "netmgr_dss");
        ASSERT_EQ(g_netmgr_ctx.initialised, 1) << ask("netsvc");
        // The secure world's generator is not part of this board.
        g_next_handle = o.first_handle;
        g_netmgr_ctx.random_u32 = [] { return ++g_next_handle; };
        body();
        netmgr_exec_reset();
        g_netmgr_ctx.initialised = 0;
        net_stack_reset();
        net_stack_set_tables(nullptr, 0, nullptr, 0);
        bam_drv_deinit();
        fclk::leave();
      },
      BOARD_CLOCK_REAL);
  net_test::secure_random_stand_in(false);
  board_modem_use_peer(nullptr);
  ds_log_tap_set(nullptr);
  if (chdir("/") == 0) std::filesystem::remove_all(g_dir);
}

void call_events::record(int32_t event) {
  std::lock_guard<std::mutex> l(m_);
  events_.push_back(event);
}

bool call_events::saw(int32_t event) const {
  std::lock_guard<std::mutex> l(m_);
  for (int32_t e : events_)
    if (e == event) return true;
  return false;
}

std::vector<int32_t> call_events::all() const {
  std::lock_guard<std::mutex> l(m_);
  return events_;
}

void call_events::clear() {
  std::lock_guard<std::mutex> l(m_);
  events_.clear();
}

netmgr_hndl new_call_handle(const char *apn, int32_t family, call_event_cb cb, void *user_data) {
  auto *client = static_cast<dss_client_record *>(sys_malloc(sizeof(dss_client_record)));
  if (!client) return 0;
  *client = dss_client_record{};
  client->event_cb = cb;
  client->user_data = user_data;
  netmgr_hndl h = 0;
  netmgr_srvc_hndls pair{client, &h};
  if (netmgr_service_get_data_srvc_hndl(&pair) != 0) return 0;
  netmgr_param_info apn_info{apn, (int32_t)strlen(apn)};
  netmgr_param_info fam{nullptr, family};
  if (netmgr_service_set_data_call_param(h, 2, &apn_info) != 0 || netmgr_service_set_data_call_param(h, 8, &fam) != 0)
    return 0;
  return h;
}

netmgr_hndl new_call_handle(const char *apn, int32_t family, call_events *events) {
  return new_call_handle(
      apn, family,
      [](netmgr_hndl, void *user_data, int32_t event, dss_evt_payload *, int32_t) {
        static_cast<call_events *>(user_data)->record(event);
      },
      events);
}

}  // namespace cpe
