// The daemon's side of the modem: its copy of the modem's PSM configuration,
// kept in step with the backup file so the daemon knows the last values
// before the modem answers, the modem-loading flag, and the boot type the
// boot loader leaves in memory.
#include <stdio.h>
#include <string.h>

#include "efs.h"
#include "psm_internal.h"

namespace {
psm_nexo_cfg g_cfg;
uint32_t g_modem_online;
constexpr uint32_t kBackupMax = 512;

struct backup_key {
  const char *key;
  psm_nexo_value psm_nexo_cfg::*field;
};
constexpr backup_key kBackupKeys[] = {
    {"PSM_ENABLED", &psm_nexo_cfg::psm_enabled},
    {"PSM_THRESHOLD", &psm_nexo_cfg::psm_threshold},
    {"PSM_OOS_DURATION", &psm_nexo_cfg::oos_duration},
    {"PSM_RANDOMIZATION_WINDOW", &psm_nexo_cfg::randomization_window},
    {"PSM_PERIODIC_TAU_TIMER", &psm_nexo_cfg::periodic_tau},
    {"PSM_PERIODIC_TAU_RCVD_TIME", &psm_nexo_cfg::tau_rcvd_time},
    {"PSM_APP_ACTIVE_TIME", &psm_nexo_cfg::app_active_time},
};

int32_t or_zero(const psm_nexo_value &v) { return v.valid ? v.value : 0; }
int32_t or_minus_one(const psm_nexo_value &v) { return v.valid ? v.value : -1; }

// The words the boot loader leaves in its shared registers: this board's
// boot chain leaves none, so every look-up fails (and says so) rather than
// read what is not there.
int read_boot_word(uint32_t, uint32_t *) { return -1; }
}  // namespace

psm_nexo_cfg &psm_nexo_config(void) { return g_cfg; }

void psm_nexo_reset_state(void) {
  g_cfg = psm_nexo_cfg{};
  g_modem_online = 0;
}

int psm_nexo_backup_configuration_info(void) {
  char text[kBackupMax];
  int32_t tau = g_cfg.periodic_tau.valid && g_cfg.periodic_tau.value > 0 ? g_cfg.periodic_tau.value : 0;
  int n = snprintf(text, sizeof text,
                   "PSM_ENABLED=%d\nPSM_THRESHOLD=%d\nPSM_OOS_DURATION=%d\nPSM_RANDOMIZATION_WINDOW=%d\n"
                   "PSM_PERIODIC_TAU_TIMER=%d\nPSM_PERIODIC_TAU_RCVD_TIME=%d\nPSM_APP_ACTIVE_TIME=%d\n"
                   "PSM_BOOTUP_DELAY=%d\nPSM_MODEM_CAP_VERSION=%d\n",
                   (int)or_zero(g_cfg.psm_enabled), (int)or_zero(g_cfg.psm_threshold), (int)g_cfg.oos_duration.value,
                   (int)or_zero(g_cfg.randomization_window), (int)tau, (int)or_zero(g_cfg.tau_rcvd_time),
                   (int)or_zero(g_cfg.app_active_time), (int)or_minus_one(g_cfg.bootup_delay),
                   (int)or_minus_one(g_cfg.modem_cap_version));
  if (n < 0 || (uint32_t)n >= sizeof text) return -1;
  efs_unlink(PSM_NV_BACKUP);
  int fd = efs_open(PSM_NV_BACKUP, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0666);
  if (fd < 0) return -1;
  int rc = efs_write(fd, text, (uint32_t)n) == n ? 0 : -1;
  if (efs_close(fd) != 0) rc = -1;
  return rc;
}

void psm_nexo_fetch_backup_psm_configuration(void) {
  psm_kv_list *list = psm_kv_file_load(PSM_NV_BACKUP);
  if (!list) return;
  for (const backup_key &k : kBackupKeys) {
    psm_nexo_value &v = g_cfg.*k.field;
    psm_kv_get(list, k.key, PSM_KV_INT, &v.value);
    v.valid = 1;
  }
  if (g_cfg.oos_duration.value == 0) g_cfg.oos_duration.value = 2 * g_cfg.psm_threshold.value;
  int32_t delay = -1, cap = -1;
  psm_kv_get(list, "PSM_BOOTUP_DELAY", PSM_KV_INT, &delay);
  psm_kv_get(list, "PSM_MODEM_CAP_VERSION", PSM_KV_INT, &cap);
  if (delay >= 0) g_cfg.bootup_delay = {1, delay};
  if (cap >= 0) g_cfg.modem_cap_version = {1, cap};
  psm_kv_list_free(list);
}

int psm_nexo_read_modem_loading_flag(uint32_t *flag) {
  if (!flag) return -1;
  char text[8] = {};
  int fd = efs_open(PSM_MODEM_FLAG, EFS_O_RDONLY);
  if (fd < 0) {
    PSM_LOG_ERR("Failed to open modem loading flag file %s", PSM_MODEM_FLAG);
    *flag = 1;
  } else {
    efs_read(fd, text, sizeof text - 1);
    efs_close(fd);
    *flag = (uint32_t)psm_kv_atoi(text);
  }
  PSM_ULOG_NEXO("Load modem flag in file: %d", *flag);
  return 0;
}

// The device-management client waits for the modem's device-management
// service (its service object and the peer's power-saving service): until
// then the link cannot be made and every getter answers from the backup.
int psm_nexo_client_init(void) {
  PSM_ULOG_NEXO("Client connecting to NEXO FW start");
  PSM_LOG_MED("Client connecting to NEXO FW start");
  return -1;
}

int psm_nexo_broadcast_and_nexo_init(void) {
  psm_list_send_psmstatus_to_allclients(PSM_STATUS_MODEM_LOADED, 0);
  int rc = psm_nexo_client_init();
  if (rc == 0) {
    PSM_LOG_MED("Moving modem load status to Complete");
    psm_state().modem_state = 3;
  } else {
    PSM_LOG_ERR("Failed to initialize nexo clients - ");
    PSM_ULOG_NEXO("Failed to initialize nexo clients - ");
  }
  return rc;
}

int psm_nexo_init(void) {
  psm_ulog_create();
  psm_nexo_fetch_backup_psm_configuration();
  PSM_ULOG_NEXO("Modem loaded as part of bootup");
  int rc = psm_nexo_broadcast_and_nexo_init();
  PSM_ULOG_NEXO("nexo Init completed");
  return rc;
}

// Without the link there is nothing newer than the backup to fetch.
int psm_nexo_fetch_psm_configuration(void) { return psm_state().modem_state == 3 ? 0 : -1; }

uint32_t psm_nexo_is_psm_supported(void) {
  if (!g_cfg.psm_enabled.valid) psm_nexo_fetch_psm_configuration();
  uint32_t supported = g_cfg.psm_enabled.valid ? (uint32_t)g_cfg.psm_enabled.value : 0;
  PSM_ULOG_NEXO("PSM Supported: %d", supported);
  return supported;
}

int psm_nexo_is_modem_controlled_psm(uint32_t *out) {
  if (!g_cfg.modem_cap_version.valid) psm_nexo_fetch_psm_configuration();
  if (!g_cfg.modem_cap_version.valid || !out) return -1;
  if (g_cfg.modem_cap_version.value == 2) *out = 1;
  else if (g_cfg.modem_cap_version.value == 1) *out = 0;
  else return -1;
  PSM_ULOG_NEXO("Modem Control: %d", *out);
  return 0;
}

uint32_t psm_nexo_get_oos_duration(void) { return g_cfg.oos_duration.valid ? (uint32_t)g_cfg.oos_duration.value : 0; }
int32_t psm_nexo_get_bootup_delay(void) { return g_cfg.bootup_delay.valid ? g_cfg.bootup_delay.value : -1; }

int32_t psm_nexo_get_randomization_time(void) {
  if (!g_cfg.randomization_window.valid || g_cfg.randomization_window.value == 0) return 0;
  uint32_t now = 0;
  psm_rtc_get_time(&now);
  uint32_t r = now % (uint32_t)g_cfg.randomization_window.value;
  return (r & 1) ? -(int32_t)r : (int32_t)r;
}

int psm_nexo_update_apps_active_time_info(uint32_t active) {
  g_cfg.app_active_time = {1, (int32_t)active};
  psm_nexo_backup_configuration_info();
  return 0;
}

int psm_nexo_update_periodic_timer_info(uint32_t tau) {
  uint32_t now = 0;
  psm_rtc_get_time(&now);
  g_cfg.periodic_tau = {1, (int32_t)tau};
  g_cfg.tau_rcvd_time = {1, (int32_t)now};
  psm_nexo_backup_configuration_info();
  return 0;
}

int psm_nexo_set_psm_active_time(uint32_t active) {
  PSM_LOG_MED("previous active time  valid - %d, previous active time - %d", (int)g_cfg.app_active_time.valid,
              (int)g_cfg.app_active_time.value);
  bool update = !g_cfg.app_active_time.valid || (uint32_t)g_cfg.app_active_time.value != active;
  PSM_LOG_MED("active time - %d, update decision - %d", (int)active, update ? 1 : 0);
  if (!update || g_modem_online != 1) return 0;
  return -1;  // the set-configuration request waits for the device-management client
}

int psm_nexo_set_psm_ready(uint32_t psm_time, uint32_t ready) {
  uint32_t controlled = 0;
  if (g_modem_online == 0 && (psm_nexo_is_modem_controlled_psm(&controlled) != 0 || controlled == 0)) {
    PSM_LOG_MED("Modem is not ONLINE, shutdown device right away");
    psm_core_set_psm_state(4);
    psm_core_check_if_ready_for_shutdown(0, 0);
    return 0;
  }
  PSM_LOG_MED("Posting Enter PSM with status: %d", (int)ready);
  PSM_ULOG_NEXO("Posting Enter PSM with status: %d", ready);
  (void)psm_time;
  return -1;  // the enter-PSM request waits for the device-management client
}

int psm_nexo_get_boot_type(uint32_t *type) {
  uint32_t cookie = 0;
  if (read_boot_word((uint32_t)psm_os_boot_cookie_address(), &cookie) == 0 && cookie != psm_os_boot_cookie_magic())
    PSM_LOG_MED("IMEM magic doesn't match.");
  uint32_t word = 0;
  int rc = read_boot_word(0x193D03Cu, &word);
  uint32_t t = 0;
  if (rc == 0 && word == 100) {
    t = 1;
    PSM_LOG_MED("Bootup was after Hibernation");
  } else if (rc == 0 && word == 200) {
    PSM_LOG_MED("Bootup was after PSM");
  } else {
    PSM_LOG_MED("Wonce register value: %d Assume PSM Bootup", (int)word);
  }
  if (type) *type = t;
  PSM_ULOG_NEXO("PSM Boot Type: %d, Mem lookup call result: %d", t, rc);
  PSM_LOG_MED("PSM Boot Type: %d, Mem lookup call result: %d", (int)t, rc);
  return rc;
}

int psm_nexo_start_modem_subsystem(uint32_t) {
  uint32_t word = 0;
  int rc = read_boot_word(0x193D010u, &word);
  if (rc != 0) return rc;
  if (word != 0) {
    PSM_LOG_MED("Modem already loaded by SBL");
    return psm_nexo_broadcast_and_nexo_init();
  }
  psm_state().modem_state = 1;
  return 0;
}

// Indications come from the device-management client, which waits for the
// modem's service; an event without a payload has nothing to decode.
void psm_nexo_handle_indication(psm_event *event) {
  PSM_LOG_MED("event - %d srv_index - %d", (int)event->event_id, 0);
}
