// The PSM test applications of start-up group 7. "psm_test_app" exercises
// the daemon on a device in the field: while a marker file in "/ril/psm"
// asks for it, each cycle registers, waits for the modem's network service,
// votes for power save with the configured times, waits out its PSM time and
// cancels the vote; with a module file beside the marker it loads that test
// module instead. Without a marker it ends at once. "psm_data_test_task"
// only answers the start-up handshake.
#include <string.h>

#include "app_module.h"
#include "efs.h"
#include "nexo_client.h"
#include "psm.h"
#include "psm_internal.h"
#include "psm_nas.h"
#include "rcinit.h"

namespace {

constexpr const char *kAutoFile = "/ril/psm/enable_auto_test";
constexpr const char *kLegacyFile = "/ril/psm/enable_legacy_test";
constexpr const char *kModuleFile = "/ril/psm/dam_psmtest.bin";
constexpr const char *kModuleLlvmFile = "/ril/psm/dam_psmtest_llvm.bin";
constexpr uint32_t kUlogSize = 16384;
constexpr int32_t kDefaultPsmTime = 150;
constexpr uint32_t kRegisterRetryMs = 10;
constexpr uint32_t kNasTimeoutMs = 5000;
// A missing network service is waited for this long at a time: retrying at
// once would spin a task of this priority.
constexpr uint32_t kNasConnectWaitMs = 1000;

struct test_config {
  int32_t active_timer = -1;
  int32_t time_in_psm = kDefaultPsmTime;
  int32_t modem_required = 1;
  int32_t gps_debug = 0;
};

struct test_state {
  int32_t client_id = -1;
  uint32_t cycle = 0;
  bool config_read = false;
  bool nas_ready = false;
  test_config cfg;
  ULogHandle ulog = nullptr;
  nexo_client_type nas = 0;
  nexo_client_os_params nas_os{};
  vekt_mutex_t service_lock{};
  vekt_signal_t service_signal{};
  bool in_service = false;
  vekt_mutex_t done_lock{};
  vekt_signal_t done_signal{};
  bool psm_done = false;
};
test_state g;

template <typename... A>
void tlog(const char *format, A... args) {
  if (g.ulog) ULogFront_Printf(g.ulog, sizeof...(A), format, psm_word(args)...);
}

#define TEST_LOG(...) psm_log(F3_LVL_MED, __func__, __VA_ARGS__)

const char *status_text(int32_t status) {
  static const char *const kTexts[] = {"NONE",
                                       "REJECT",
                                       "READY TO ENTER PSM MODE",
                                       "NOT READY TO ENTER PSM MODE",
                                       "ENTERED INTO PSM MODE",
                                       "COMMUNICATION WITH SERVER LOST",
                                       "MODEM LOADED",
                                       "MODEM NOT LOADED",
                                       "NW OOS",
                                       "NW LIMITED SERVICE",
                                       "HEALT CHECK",
                                       "PSM FEATURE ENABLED",
                                       "PSM FEATURE DISABLED"};
  return status >= 0 && status < (int32_t)(sizeof kTexts / sizeof kTexts[0]) ? kTexts[status] : "UNKNOWN";
}

const char *reason_text(int32_t reason) {
  static const char *const kTexts[] = {"NONE", "PSM FEATURE NOT ENABLED", "MODEM NOT READY FOR PSM",
                                       "ENTERED PSM DURATION IS TOO SHORT", "INCORRECT PSM USAGE"};
  return reason >= 0 && reason < (int32_t)(sizeof kTexts / sizeof kTexts[0]) ? kTexts[reason] : "UNKNOWN";
}

const char *result_text(int rc) {
  static const char *const kTexts[] = {"NONE",
                                       "FAIL",
                                       "GENERIC FAILURE",
                                       "APP NOT REGISTERED",
                                       "WRONG VALUES PASSED",
                                       "FAILED TO COMMUNICATE WITH SERVER",
                                       "INVALID ACTIVE TIME PASSED"};
  return rc >= 0 && rc < (int)(sizeof kTexts / sizeof kTexts[0]) ? kTexts[rc] : "";
}

bool exists(const char *path) {
  efs_stat_type st{};
  return efs_stat(path, &st) == 0;
}

void set_in_service(bool in_service) {
  psm_os_mutex_lock(&g.service_lock);
  g.in_service = in_service;
  if (in_service) psm_os_cond_signal(&g.service_signal);
  psm_os_mutex_unlock(&g.service_lock);
}

// LTE first, then WCDMA, then GSM. A report without full service clears the
// flag, so the next cycle waits for the service to come back.
void take_sys_info(const nas_sys_info &info) {
  struct rat {
    const nas_srv_status *srv;
    const char *in_service;
  } rats[] = {{&info.lte.srv, "LTE IN-SERVICE"}, {&info.wcdma.srv, "WCDMA IN-SERVICE"},
              {&info.gsm.srv, "GSM IN-SERVICE"}};
  for (const rat &r : rats) {
    if (!r.srv->srv_status_valid) continue;
    if (r.srv->srv_status == NAS_SRV_FULL) {
      TEST_LOG("%s", r.in_service);
      set_in_service(true);
      return;
    }
  }
  TEST_LOG("NO-SERVICE");
  set_in_service(false);
}

void psm_test_nas_unsol_ind_cb(nexo_client_type client, uint32_t msg_id, const void *buffer, uint32_t length, void *) {
  if (msg_id != NAS_SYS_INFO_IND) return;
  nas_sys_info info{};
  if (nexo_client_message_decode(client, NEXO_IDL_INDICATION, msg_id, buffer, length, &info, sizeof info) != NEXO_NO_ERR)
    return;
  take_sys_info(info);
}

int psm_test_fetch_network_state() {
  nas_get_sys_info_resp resp{};
  int32_t rc = nexo_client_send_msg_sync(g.nas, NAS_GET_SYS_INFO, nullptr, 0, &resp, sizeof resp, kNasTimeoutMs);
  if (rc != NEXO_NO_ERR) {
    TEST_LOG("Failed to get sys info - %d", (int)rc);
    return -1;
  }
  if (resp.resp.result != 0) {
    TEST_LOG("get sys info response: error - result: %d, error: %d", (int)resp.resp.result, (int)resp.resp.error);
    return -1;
  }
  take_sys_info(resp.info);
  return 0;
}

int psm_test_init() {
  g.nas_os = nexo_client_os_params{};
  g.nas_os.sig = 1;
  g.nas_os.timer_sig = 2;
  while (nexo_client_init_instance(&psm_nas::kService, NEXO_ANY_INSTANCE, psm_test_nas_unsol_ind_cb, nullptr,
                                   &g.nas_os, kNasConnectWaitMs, &g.nas) != NEXO_NO_ERR)
    TEST_LOG("Failed to connect to NEXO NAS.. retrying");
  nas_indication_register_req reg{};
  reg.sys_info_valid = reg.sys_info = 1;
  nas_std_resp resp{};
  int32_t rc = nexo_client_send_msg_sync(g.nas, NAS_INDICATION_REGISTER, &reg, sizeof reg, &resp, sizeof resp,
                                         kNasTimeoutMs);
  if (rc != NEXO_NO_ERR) {
    TEST_LOG("Failed to register for nas indications - %d", (int)rc);
  } else if (resp.result != 0) {
    TEST_LOG("register nas indication response: error - result: %d, error: %d", (int)resp.result, (int)resp.error);
  }
  g.nas_ready = true;
  return psm_test_fetch_network_state();
}

void psm_test_app_call_back_func(psm_status_msg *msg) {
  if (!msg) return;
  if (msg->status == PSM_STATUS_HEALTH_CHECK) {
    psm_client_health_check_ack(msg->client_id);
    return;
  }
  if (msg->status == PSM_STATUS_NONE) return;
  TEST_LOG("PSM STATUS:    %s", status_text(msg->status));
  TEST_LOG("REJECT REASON: %s\n", reason_text(msg->reason));
  if (msg->status == PSM_STATUS_COMPLETE) TEST_LOG("Received PSM complete");
}

void psm_test_read_config_file() {
  const char *path = exists(kLegacyFile) ? kLegacyFile : kAutoFile;
  if (psm_kv_list *list = psm_kv_file_load(path)) {
    int32_t v = 0;
    if (psm_kv_get(list, "ACTIVE_TIMER", PSM_KV_INT, &v)) g.cfg.active_timer = v;
    if (psm_kv_get(list, "TIME_IN_PSM", PSM_KV_INT, &v)) g.cfg.time_in_psm = v;
    if (psm_kv_get(list, "MODEM_REQUIRED", PSM_KV_INT, &v)) g.cfg.modem_required = v;
    if (psm_kv_get(list, "GPS_DEBUG", PSM_KV_INT, &v)) g.cfg.gps_debug = v;
    psm_kv_list_free(list);
  }
  TEST_LOG("Active Timer from Config file is %d", (int)g.cfg.active_timer);
  TEST_LOG("GPS Debug Sleep from Config file is %d", (int)g.cfg.gps_debug);
  g.config_read = true;
}

void psm_test_register_application() {
  int rc;
  while ((rc = psm_client_register(&g.client_id, psm_test_app_call_back_func)) != PSM_ERR_NONE)
    psm_os_sleep(kRegisterRetryMs);
  TEST_LOG("Result: %s", result_text(rc));
  TEST_LOG("Application Id: %d", (int)g.client_id);
}

void psm_test_check_wait_for_service() {
  TEST_LOG("Wait for service: Entry");
  psm_os_mutex_lock(&g.service_lock);
  while (!g.in_service) psm_os_cond_wait(&g.service_signal, &g.service_lock);
  psm_os_mutex_unlock(&g.service_lock);
  TEST_LOG("Wait for service: Exit");
}

void psm_test_enter_psm_auto() {
  tlog("Enter PSM process executing. Test app work is done.");
  tlog("PSM Voting for this cycle: %d", 1);
  TEST_LOG("Enter into Power save Mode");
  psm_info info{};
  info.active_time = g.cfg.active_timer < 0 ? 0 : g.cfg.active_timer;
  info.wakeup_type = g.cfg.modem_required ? 1 : 0;
  info.psm_time.in_seconds = 1;
  info.psm_time.seconds = (uint32_t)g.cfg.time_in_psm;
  int rc = psm_client_enter_power_save(g.client_id, &info);
  TEST_LOG("Result: %s", rc == PSM_ERR_NONE ? "SUCCESS" : "FAIL");
  if (rc != PSM_ERR_NONE) TEST_LOG("Reason: %s", result_text(rc));
  psm_os_mutex_lock(&g.done_lock);
  g.psm_done = true;
  psm_os_cond_signal(&g.done_signal);
  psm_os_mutex_unlock(&g.done_lock);
}

void psm_test_auto() {
  TEST_LOG("\n\n========= Automated Test Application =========");
  tlog("Auto test app entered");
  tlog("Cycle Number: %d ", g.cycle + 1);
  if (!g.config_read) psm_test_read_config_file();
  if (g.client_id < 0) {
    psm_test_register_application();
    if (g.cfg.gps_debug) {
      TEST_LOG("GPS Debug Sleep bootup delay before start of PSM Application");
      TEST_LOG("===GPS Debug Sleep start===");
      psm_os_sleep((uint32_t)g.cfg.gps_debug * 1000u);
      TEST_LOG("===GPS Debug Sleep end===");
    }
    TEST_LOG("Register application: %d", (int)g.client_id);
    tlog("Auto test app registered");
  }
  TEST_LOG("Check and Perform PSM_Test Initialization");
  if (!g.nas_ready) psm_test_init();
  else psm_test_fetch_network_state();
  TEST_LOG("Wait for Device to acquire LTE service");
  psm_test_check_wait_for_service();
  TEST_LOG("Not a Data event cycle. No Data call");
  psm_os_mutex_lock(&g.done_lock);
  g.psm_done = false;
  psm_os_mutex_unlock(&g.done_lock);
  psm_test_enter_psm_auto();
  psm_os_mutex_lock(&g.done_lock);
  while (!g.psm_done) psm_os_cond_wait(&g.done_signal, &g.done_lock);
  psm_os_mutex_unlock(&g.done_lock);
  TEST_LOG("Exiting as PSM is complete");
}

// The module replaces the built-in test. Like every module the image runs,
// an ELF image must pass the secure world's check first.
void run_module(const char *path) {
  static app_module_record record;
  tlog("Auto modtest app enabled");
  tlog("Starting MODULE PSMTEST");
  TEST_LOG("Module bin path %s", path);
  memset(&record, 0, sizeof record);
  app_module_set_option(&record, APP_STORAGE_EFS);
  int rc = app_module_load(&record, "PSM MODULE TEST", 0, path);
  if (rc == 0 && app_module_is_elf(&record, path, 1) == 0 && app_module_authenticate(&record) != 0) {
    txm_module_manager_unload(&record.module);
    rc = APP_ERR_INVALID;
  }
  tlog("return value for module load: %d", rc);
  if (rc != 0) {
    tlog("Exiting since module load return: %d", rc);
    return;
  }
  if ((rc = app_module_space_create(&record)) != 0) {
    txm_module_manager_unload(&record.module);
    tlog("Exiting. Unable to setup MMU: %d", rc);
    return;
  }
  if ((rc = app_module_map_data(&record)) != 0) {
    app_module_space_delete(&record);
    txm_module_manager_unload(&record.module);
    tlog("Exiting. Unable to map vrtl memory: %d", rc);
    return;
  }
  tlog("Executing start module");
  rc = app_module_start(&record);
  tlog("Return value for start: %d", rc);
  if (rc != 0) {
    app_module_space_delete(&record);
    txm_module_manager_unload(&record.module);
    tlog("Exiting since module start return: %d", rc);
  }
}

}  // namespace

extern "C" void psm_test_task_entry(uint32_t) {
  rcinit_handshake_startup();
  g = test_state{};
  ULogFront_CreateLog(&g.ulog, "PSM_TEST", kUlogSize, ULOG_FLAG_HEAP | ULOG_FLAG_READABLE | ULOG_FLAG_MANAGED,
                      ULOG_LOCK_OS);
  psm_os_mutex_init(&g.service_lock);
  psm_os_signal_init(&g.service_signal);
  psm_os_mutex_init(&g.done_lock);
  psm_os_signal_init(&g.done_signal);

  int auto_fd = efs_open(kAutoFile, EFS_O_RDONLY);
  int legacy_fd = efs_open(kLegacyFile, EFS_O_RDONLY);
  const char *module = exists(kModuleFile) ? kModuleFile : exists(kModuleLlvmFile) ? kModuleLlvmFile : nullptr;
  if (auto_fd < 0 && legacy_fd < 0) {
    tlog("PSM Test application is not enabled in EFS. Exiting");
    return;
  }
  if (module) {
    run_module(module);
  } else {
    tlog("Auto test app enabled");
    for (;;) {
      psm_test_auto();
      if (g.cfg.time_in_psm < 1) g.cfg.time_in_psm = kDefaultPsmTime;
      psm_os_sleep((uint32_t)g.cfg.time_in_psm * 1000u);
      psm_cancel_power_save(g.client_id);
      g.cycle++;
    }
  }
  if (auto_fd >= 0) efs_close(auto_fd);
  if (legacy_fd >= 0) efs_close(legacy_fd);
}

extern "C" void psm_data_test_task_entry(uint32_t) { rcinit_handshake_startup(); }
