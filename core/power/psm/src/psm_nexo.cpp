// The daemon's side of the modem: its copy of the modem's PSM configuration,
// kept in step with the backup file so the daemon knows the last values
// before the modem answers, the modem-loading flag, the boot type the
// boot loader leaves in memory, and the modem's start, which a PSM wake-up
// that did not ask for the modem puts off until its periodic update (TAU)
// comes near.
#include <stdio.h>
#include <string.h>

#include "board.h"
#include "efs.h"
#include "nexo_client.h"
#include "pm.h"
#include "psm_dms.h"
#include "psm_internal.h"
#include "sys_m.h"

// The ULog lines keep their whole format here, prefix and all.
#define NEXO_ULOG(fmt, ...) psm_ulog(fmt, __func__, ##__VA_ARGS__)

// All three numbers must match exactly; any other version gets null instead of a near match.
extern "C" const nexo_idl_service_object *dms_service_object_v01(uint32_t major, uint32_t minor, uint32_t library) {
  const nexo_idl_service_object &o = psm_dms::kService;
  return major == o.idl_version && minor == o.idl_minor_version && library == o.library_version ? &o : nullptr;
}

namespace {
// Each value has its own valid flag. The backup file fills them first at start, and answers from
// the modem replace them later.
psm_nexo_cfg g_cfg;
uint32_t modem_online;  // 1 while the modem's operating mode is online
// Zero means no connection: send_sync then refuses at once and the retry loops give up.
nexo_client_type g_client;
nexo_client_os_params g_os_params;
timer_type g_modem_start_timer;
constexpr uint8_t kPonReasonRtc = 0x04;  // the RTC alarm's bit of the first power-on reason
constexpr uint32_t kModemLoadedWord = 0x193D010u;
constexpr uint32_t kBootTypeWord = 0x193D03Cu;
constexpr uint32_t kSyncTimeoutMs = 1000;
// The connection loop sleeps after each failed try, so 101 tries of 100 ms add about 10 seconds of
// sleep to the waits inside the calls.
constexpr uint32_t kInitAttempts = 101;
constexpr uint32_t kInitRetryMs = 100;
constexpr uint32_t kInitWaitMs = 4;
// The sleep falls between tries: 25 pauses of 500 ms, or 12.5 seconds, besides up to one second
// for each request.
constexpr uint32_t kOprtModeAttempts = 26;
constexpr uint32_t kOprtModeRetryMs = 500;
constexpr int32_t kErrNotSupported = 94;
// This number is given to the client at its start, comes back with each indication and is compared
// before decoding, so it marks which service the message belongs to.
constexpr uintptr_t kDmsCallbackData = 1;

// The indication as the message-interface thread hands it to the daemon.
struct psm_nexo_ind_payload {
  nexo_client_type client;
  uint32_t msg_id;
  // A heap copy of the raw message, or null when the length is 0. Once the event is queued,
  // psm_nexo_handle_indication frees it.
  void *copy;
  uint32_t length;
  uintptr_t cb_data;
};
// The size holds with 4-byte pointers; a build with 8-byte ones stops here.
static_assert(sizeof(psm_nexo_ind_payload) == 20);

// The return value tells whether the exchange itself worked. The modem can still refuse within its
// answer, so callers check the result in the response as well.
int32_t send_sync(uint32_t msg_id, const void *req, uint32_t req_len, void *resp, uint32_t resp_len) {
  if (!g_client) return NEXO_CLIENT_INVALID_CLNT;
  return nexo_client_send_msg_sync(g_client, msg_id, req, req_len, resp, resp_len, kSyncTimeoutMs);
}
constexpr uint32_t kBackupMax = 512;

struct backup_key {
  const char *key;
  // A pointer to the member lets one loop fill the fields. The boot-up delay and the capability
  // version are read separately, because -1 rather than 0 stands for unknown in them.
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
// For the boot-up delay and the capability version 0 can be a real value, so -1 is written for
// unknown; the reader accepts just values from 0 up.
int32_t or_minus_one(const psm_nexo_value &v) { return v.valid ? v.value : -1; }

// The words the boot loader leaves in its registers and shared memory. This
// board's boot chain leaves them 0: it does not load the modem (the modem
// runs from power-on and is taken into use by the daemon's client).
int read_boot_word(uint32_t address, uint32_t *word) {
  if (!word) return -1;
  *word = board_reg_read32(address);
  return 0;
}

// A failed read counts as "not the alarm", and psm_nexo_init then loads the modem.
bool woke_by_rtc_alarm() {
  uint8_t reason = 0;
  return pm_pon_read_reason1(0, &reason) == 0 && (reason & kPonReasonRtc) != 0;
}
}  // namespace

psm_nexo_cfg &psm_nexo_config(void) { return g_cfg; }

void psm_nexo_reset_state(void) {
  // The timer must be stopped and deleted before its structure is overwritten, or the handle to a
  // running timer would be lost.
  if (psm_os_timer_defined(&g_modem_start_timer)) {
    psm_os_timer_stop(&g_modem_start_timer);
    psm_os_timer_delete(&g_modem_start_timer);
  }
  g_modem_start_timer = timer_type{};
  g_cfg = psm_nexo_cfg{};
  modem_online = 0;
  g_client = 0;
}

uint32_t psm_nexo_modem_online(void) { return modem_online; }

// Writes the whole configuration anew, in the keys psm_nexo_fetch_backup_psm_configuration reads
// back.
int psm_nexo_backup_configuration_info(void) {
  char text[kBackupMax];
  // An unknown or negative TAU is stored as 0, which psm_nexo_tau_timer_evaluate_load_modem takes
  // as no TAU.
  int32_t tau = g_cfg.periodic_tau.valid && g_cfg.periodic_tau.value > 0 ? g_cfg.periodic_tau.value : 0;
  int n = snprintf(text, sizeof text,
                   "PSM_ENABLED=%d\nPSM_THRESHOLD=%d\nPSM_OOS_DURATION=%d\nPSM_RANDOMIZATION_WINDOW=%d\n"
                   "PSM_PERIODIC_TAU_TIMER=%d\nPSM_PERIODIC_TAU_RCVD_TIME=%d\nPSM_APP_ACTIVE_TIME=%d\n"
                   "PSM_BOOTUP_DELAY=%d\nPSM_MODEM_CAP_VERSION=%d\n",
                   (int)or_zero(g_cfg.psm_enabled), (int)or_zero(g_cfg.psm_threshold), (int)g_cfg.oos_duration.value,
                   (int)or_zero(g_cfg.randomization_window), (int)tau, (int)or_zero(g_cfg.tau_rcvd_time),
                   (int)or_zero(g_cfg.app_active_time), (int)or_minus_one(g_cfg.bootup_delay),
                   (int)or_minus_one(g_cfg.modem_cap_version));
  // snprintf returns the length it needed, so a value of 512 or more means the text was cut.
  // Leaving before the unlink keeps the previous file in place.
  if (n < 0 || (uint32_t)n >= sizeof text) return -1;
  efs_unlink(PSM_NV_BACKUP);
  int fd = efs_open(PSM_NV_BACKUP, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0666);
  if (fd < 0) return -1;
  int rc = efs_write(fd, text, (uint32_t)n) == n ? 0 : -1;
  // A failed close also counts as a failed write.
  if (efs_close(fd) != 0) rc = -1;
  return rc;
}

void psm_nexo_fetch_backup_psm_configuration(void) {
  psm_kv_list *list = psm_kv_file_load(PSM_NV_BACKUP);
  // Without a backup the configuration stays as it is, and the modem's answers have to fill it.
  if (!list) return;
  for (const backup_key &k : kBackupKeys) {
    psm_nexo_value &v = g_cfg.*k.field;
    psm_kv_get(list, k.key, PSM_KV_INT, &v.value);
    v.valid = 1;
  }
  // An out-of-service duration of 0 falls back to twice the threshold: a threshold of 60 gives
  // 120.
  if (g_cfg.oos_duration.value == 0) g_cfg.oos_duration.value = 2 * g_cfg.psm_threshold.value;
  int32_t delay = -1, cap = -1;
  psm_kv_get(list, "PSM_BOOTUP_DELAY", PSM_KV_INT, &delay);
  psm_kv_get(list, "PSM_MODEM_CAP_VERSION", PSM_KV_INT, &cap);
  // A key that is absent or holds -1 leaves the value not valid, so "unknown" survives being
  // written and read back.
  if (delay >= 0) g_cfg.bootup_delay = {1, delay};
  if (cap >= 0) g_cfg.modem_cap_version = {1, cap};
  psm_kv_list_free(list);
}

// A flag file that cannot be opened reads as 1, so in doubt the modem gets loaded.
int psm_nexo_read_modem_loading_flag(uint32_t *flag) {
  if (!flag) return -1;
  char text[8] = {};
  int fd = efs_open(PSM_MODEM_FLAG, EFS_O_RDONLY);
  if (fd < 0) {
    PSM_LOG_ERR("Failed to open modem loading flag file %s", PSM_MODEM_FLAG);
    *flag = 1;
  } else {
    // Reading at most 7 bytes into the zeroed 8 keeps the text terminated for psm_kv_atoi.
    efs_read(fd, text, sizeof text - 1);
    efs_close(fd);
    *flag = (uint32_t)psm_kv_atoi(text);
  }
  NEXO_ULOG("NEXO %s: Load modem flag in file: %d", *flag);
  return 0;
}

int psm_nexo_broadcast_and_nexo_init(void) {
  psm_list_send_psmstatus_to_allclients(PSM_STATUS_MODEM_LOADED, 0);
  int rc = psm_nexo_client_init();
  if (rc == 0) {
    PSM_LOG_MED("Moving modem load status to Complete");
    // The state changes only after the client is up; on failure it keeps its earlier value and the
    // error goes to the caller.
    psm_state().modem_state = PSM_MODEM_STATE_LOADED;
  } else {
    PSM_LOG_ERR("Failed to initialize nexo clients - ");
    NEXO_ULOG("NEXO %s: Failed to initialize nexo clients - ");
  }
  return rc;
}

// A PSM wake-up whose last vote did not ask for the modem leaves it
// unloaded until its periodic update needs it: the clients hear MODEM NOT
// LOADED and the daemon does not speak to it until then. Any other boot
// loads it (a flag left on flash by an earlier sleep does not count after a
// boot the alarm did not start).
int psm_nexo_init(void) {
  psm_ulog_create();
  psm_nexo_fetch_backup_psm_configuration();
  // Loading is the default. Without the alarm's power-on reason the flag file is not even read.
  uint32_t load = 1;
  if (woke_by_rtc_alarm()) {
    psm_nexo_read_modem_loading_flag(&load);
    // Each check runs only while the answer is still "do not load". The TAU check comes last
    // because it also rewrites the stored TAU, adds a list entry and starts a timer, which would
    // be wrong for a modem that is to be loaded now.
    if (!load) psm_nexo_modify_modem_load_based_on_boot(&load);
    if (!load) psm_nexo_tau_timer_evaluate_load_modem(&load);
  }
  int rc = 0;
  if (load) {
    NEXO_ULOG("NEXO %s: Modem loaded as part of bootup");
    rc = psm_nexo_broadcast_and_nexo_init();
  }
  NEXO_ULOG("NEXO %s: nexo Init completed");
  return rc;
}

// Asks the modem only when no valid value is held, and leaves the output untouched on failure.
int psm_nexo_get_threshold_time(uint32_t *out) {
  if (!out) return -1;
  if (!g_cfg.psm_threshold.valid) psm_nexo_fetch_psm_configuration();
  if (!g_cfg.psm_threshold.valid) return -1;
  *out = (uint32_t)g_cfg.psm_threshold.value;
  PSM_LOG_MED("PSM Threshold time - %d", (int)*out);
  return 0;
}

// Can raise the flag to 1 but never lowers it, so an earlier decision to load stands.
int psm_nexo_modify_modem_load_based_on_boot(uint32_t *load) {
  uint32_t word = 0;
  int rc = read_boot_word(kModemLoadedWord, &word);
  if (rc == 0 && word != 0 && load) {
    *load = 1;
    NEXO_ULOG("NEXO %s: Modem loaded as part of Bootloader");
  }
  return rc;
}

void psm_nexo_modem_timer_expiry_cb(timer_cb_data_type) {
  // Deleting the timer makes psm_os_timer_defined false again, so a later start does not stop a
  // timer that has already run out. The load itself is left to the daemon through its event queue.
  psm_os_timer_delete(&g_modem_start_timer);
  psm_queue_event(PSM_EVENT_LOAD_MODEM, -1, nullptr, 0);
}

// Starts or restarts the wait for the modem. It fails when the boot-up adjustment refuses the
// time, and the caller then loads the modem at once.
int psm_nexo_auto_start_modem(uint32_t seconds) {
  uint32_t t = seconds;
  if (psm_core_adjust_psm_bootup_time(&t) != 0) return -1;
  // The timer takes milliseconds in 32 bits. The limit of 4294967 seconds, nearly 50 days, keeps
  // the multiplication below from wrapping.
  if (t > UINT32_MAX / 1000u) t = UINT32_MAX / 1000u;
  // A second call replaces the pending start, so one timer runs at a time.
  if (psm_os_timer_defined(&g_modem_start_timer)) {
    psm_os_timer_stop(&g_modem_start_timer);
    psm_os_timer_delete(&g_modem_start_timer);
  }
  PSM_LOG_MED("Modem will start in %d seconds if not started till then", (int)t);
  board_trace("psm: the modem will start in %u s", (unsigned)t);
  return psm_os_timer_start(&g_modem_start_timer, psm_nexo_modem_timer_expiry_cb, 0, t * 1000u);
}

// Decides whether the modem may stay off until its next update. With a TAU of 3600 received at
// 1000 and a threshold of 60, a wake-up at 2000 leaves 2600 seconds and the modem stays off. At
// 4560 just 40 are left, and it is loaded.
int psm_nexo_tau_timer_evaluate_load_modem(uint32_t *load) {
  if (!load) return -1;
  const psm_nexo_value &tau = g_cfg.periodic_tau, &rcvd = g_cfg.tau_rcvd_time;
  uint32_t threshold = 0, now = 0;
  // The result is not needed: an unknown threshold stays 0, and then an expired TAU is the one
  // reason left for loading a modem whose TAU is known.
  psm_nexo_get_threshold_time(&threshold);
  // Without a TAU the daemon cannot tell when the modem must update: load it.
  bool known = tau.valid && tau.value > 0 && rcvd.valid && psm_rtc_get_time(&now) == 0 && now >= (uint32_t)rcvd.value;
  // The subtraction cannot wrap, since a known TAU requires the clock to be at or past the time of
  // receipt. A clock that went back makes the TAU unknown, and the modem is loaded.
  uint32_t elapsed = known ? now - (uint32_t)rcvd.value : 0;
  if (!known || elapsed >= (uint32_t)tau.value || (uint32_t)tau.value - elapsed <= threshold) {
    PSM_LOG_MED("Load modem as periodic tau timer expired or below threshold value");
    NEXO_ULOG("NEXO %s: Modem loading because of Tau");
    *load = 1;
    return 0;
  }
  // Worked out before the next call, because tau and rcvd refer to the stored configuration that
  // call overwrites. The rest is saved with the current time as its new start, so the next wake-up
  // counts on from here: 2600 seconds from 2000 instead of 3600 from 1000.
  uint32_t remaining = (uint32_t)tau.value - elapsed;
  psm_nexo_update_periodic_timer_info(remaining);
  // The remaining time also joins the votes as the modem's own entry, so the PSM time chosen next
  // takes the coming update into account.
  psm_list_add_auto_ready_info(remaining);
  if (psm_nexo_auto_start_modem(remaining) != 0) {
    // A TAU inside the boot-up delay leaves no time to wait.
    *load = 1;
    return 0;
  }
  PSM_LOG_MED("Add remaining tau info to list");
  NEXO_ULOG("NEXO %s: Modem not loaded");
  *load = 0;
  return 0;
}

// The board's modem runs from power-on, so its start is the daemon's client
// coming up: only then is it loaded for the clients.
void psm_modem_start_cb_fn(int result) {
  // After a failed start a pending timer is left running, so the modem can still be tried when it
  // fires.
  if (result != 0) {
    PSM_LOG_ERR("Failed to load modem - %d", result);
    return;
  }
  // The modem may come up before its timer fires; stopping it prevents a second load event.
  if (psm_os_timer_defined(&g_modem_start_timer)) {
    psm_os_timer_stop(&g_modem_start_timer);
    psm_os_timer_delete(&g_modem_start_timer);
  }
  psm_state().modem_state = PSM_MODEM_STATE_LOADED;
  psm_list_send_psmstatus_to_allclients(PSM_STATUS_MODEM_LOADED, 0);
  PSM_LOG_MED("loaded modem successfully");
  board_trace("psm: modem loaded");
}

// Fetches the configuration on first need. If the modem gives no answer either, PSM counts as not
// supported.
uint32_t psm_nexo_is_psm_supported(void) {
  if (!g_cfg.psm_enabled.valid) psm_nexo_fetch_psm_configuration();
  uint32_t supported = g_cfg.psm_enabled.valid ? (uint32_t)g_cfg.psm_enabled.value : 0;
  NEXO_ULOG("NEXO %s: PSM Supported: %d", supported);
  return supported;
}

// Version 2 means the modem controls PSM and version 1 that it does not. Any other version, or
// none, returns -1 and leaves the output alone, so callers must check the result first.
int psm_nexo_is_modem_controlled_psm(uint32_t *out) {
  if (!g_cfg.modem_cap_version.valid) psm_nexo_fetch_psm_configuration();
  if (!g_cfg.modem_cap_version.valid || !out) return -1;
  if (g_cfg.modem_cap_version.value == 2) *out = 1;
  else if (g_cfg.modem_cap_version.value == 1) *out = 0;
  else return -1;
  NEXO_ULOG("NEXO %s: Modem Control: %d", *out);
  return 0;
}

uint32_t psm_nexo_get_oos_duration(void) { return g_cfg.oos_duration.valid ? (uint32_t)g_cfg.oos_duration.value : 0; }
// -1 means that no delay is known, as opposed to a delay of 0.
int32_t psm_nexo_get_bootup_delay(void) { return g_cfg.bootup_delay.valid ? g_cfg.bootup_delay.value : -1; }

int32_t psm_nexo_get_randomization_time(void) {
  // Testing for 0 here also protects the modulo below.
  if (!g_cfg.randomization_window.valid || g_cfg.randomization_window.value == 0) return 0;
  uint32_t now = 0;
  psm_rtc_get_time(&now);
  // The clock stands in for a random source, and the remainder's parity picks the sign. With a
  // window of 10, a clock of 1007 gives -7 and 1008 gives 8, so the result stays within 9 seconds
  // either way.
  uint32_t r = now % (uint32_t)g_cfg.randomization_window.value;
  return (r & 1) ? -(int32_t)r : (int32_t)r;
}

int psm_nexo_update_apps_active_time_info(uint32_t active) {
  g_cfg.app_active_time = {1, (int32_t)active};
  psm_nexo_backup_configuration_info();
  return 0;
}

// The TAU and its time of receipt form a pair: the remaining time comes from both, so they are set
// together and written to flash for the next boot to read.
int psm_nexo_update_periodic_timer_info(uint32_t tau) {
  uint32_t now = 0;
  psm_rtc_get_time(&now);
  g_cfg.periodic_tau = {1, (int32_t)tau};
  g_cfg.tau_rcvd_time = {1, (int32_t)now};
  psm_nexo_backup_configuration_info();
  return 0;
}

int psm_nexo_get_boot_type(uint32_t *type) {
  uint32_t cookie = 0;
  // A cookie that does not match is logged and nothing more; the boot type depends on the word
  // read below.
  if (read_boot_word((uint32_t)psm_os_boot_cookie_address(), &cookie) == 0 && cookie != psm_os_boot_cookie_magic())
    PSM_LOG_MED("IMEM magic doesn't match.");
  uint32_t word = 0;
  int rc = read_boot_word(kBootTypeWord, &word);
  uint32_t t = 0;
  // Only 100 gives type 1. The word 200 and all other values give 0, a boot after PSM, as does a
  // failed read.
  if (rc == 0 && word == 100) {
    t = 1;
    PSM_LOG_MED("Bootup was after Hibernation");
  } else if (rc == 0 && word == 200) {
    PSM_LOG_MED("Bootup was after PSM");
  } else {
    PSM_LOG_MED("Wonce register value: %d Assume PSM Bootup", (int)word);
  }
  if (type) *type = t;
  NEXO_ULOG("NEXO %s: PSM Boot Type: %d, Mem lookup call result: %d", t, rc);
  PSM_LOG_MED("PSM Boot Type: %d, Mem lookup call result: %d", (int)t, rc);
  return rc;
}

int psm_nexo_start_modem_subsystem(uint32_t) {
  uint32_t word = 0;
  int rc = read_boot_word(kModemLoadedWord, &word);
  if (rc != 0) return rc;
  // A modem the boot loader has already started needs just the client connection and the news to
  // the clients.
  if (word != 0) {
    PSM_LOG_MED("Modem already loaded by SBL");
    return psm_nexo_broadcast_and_nexo_init();
  }
  // Set before the connection attempt, because psm_modem_start_cb_fn changes the state on success
  // alone; a failure therefore leaves it as not loaded.
  psm_state().modem_state = PSM_MODEM_STATE_NOT_LOADED;
  rc = psm_nexo_client_init();
  psm_modem_start_cb_fn(rc);
  return rc;
}

// Called on the message interface's thread, so it copies the message and queues it, leaving the
// list and the configuration to the daemon's task.
void psm_nexo_unsol_ind_cb(nexo_client_type client, uint32_t msg_id, const void *buffer, uint32_t length, void *data) {
  psm_nexo_ind_payload p{client, msg_id, nullptr, length, reinterpret_cast<uintptr_t>(data)};
  if (length) {
    // The message is decoded later, after this callback has returned, so the event carries its own
    // copy.
    p.copy = psm_os_malloc(length);
    if (!p.copy) {
      PSM_LOG_ERR("malloc failed");
      psm_state().events_dropped++;  // lost as surely as one the queue refuses
      return;
    }
    memcpy(p.copy, buffer, length);
  }
  // A queue that refuses the event leaves the copy with this function, which must free it; an
  // accepted event hands it on to psm_nexo_handle_indication.
  if (psm_queue_event(PSM_EVENT_NEXO_INDICATION, -1, &p, sizeof p) != 0 && p.copy) psm_os_free(p.copy);
}

// Connects to the modem's service, trying again while it is not up yet, then registers for its
// indications. The caller is blocked for the whole wait.
int psm_nexo_client_init(void) {
  NEXO_ULOG("NEXO %s: Client connecting to NEXO FW start");
  PSM_LOG_MED("Client connecting to NEXO FW start");
  g_os_params = nexo_client_os_params{};
  g_os_params.sig = 1;
  g_os_params.timer_sig = 2;
  int32_t rc = -1;
  uint32_t attempts = 0;
  while (attempts < kInitAttempts) {
    attempts++;
    rc = nexo_client_init_instance(dms_service_object_v01(1, 70, 6), NEXO_ANY_INSTANCE, psm_nexo_unsol_ind_cb,
                                   reinterpret_cast<void *>(kDmsCallbackData), &g_os_params, kInitWaitMs, &g_client);
    if (rc == NEXO_NO_ERR) break;
    PSM_LOG_MED("nexo_client_init_instance returned (%d) for DMS. Retry attempt - %d", (int)rc, (int)attempts);
    psm_os_sleep(kInitRetryMs);
  }
  PSM_LOG_MED("Client connecting to NEXO FW completed: Attempts: %d", (int)attempts);
  if (rc != NEXO_NO_ERR) {
    // Clearing the handle makes later requests fail at once instead of using a client that never
    // came up.
    g_client = 0;
    return -1;
  }
  return psm_nexo_dms_client_init();
}

// Registers for PSM status and configuration changes, then for operating mode reports, and then
// reads the current mode and configuration, since indications tell just of later changes.
int psm_nexo_dms_client_init(void) {
  dms_indication_register_req reg{};
  reg.report_psm_status_valid = reg.report_psm_status = 1;
  reg.report_psm_cfg_change_valid = reg.report_psm_cfg_change = 1;
  dms_std_resp resp{};
  int32_t rc = send_sync(DMS_INDICATION_REGISTER, &reg, sizeof reg, &resp, sizeof resp);
  if (rc != NEXO_NO_ERR) {
    PSM_LOG_ERR("Failed to send sync nexo msg, error - %d", (int)rc);
    return -1;
  }
  PSM_LOG_MED("DMS Ind register nexo response error - result: %d, error: %d", (int)resp.result, (int)resp.error);
  if (resp.result != 0) return -1;
  PSM_LOG_MED("Successfully registered for PSM status indications");
  NEXO_ULOG("NEXO %s: DMS Client Registered");

  dms_set_event_report_req ev{};
  ev.report_oprt_mode_valid = ev.report_oprt_mode = 1;
  // The response is cleared so that a result left from the first request cannot be taken for this
  // one's.
  resp = dms_std_resp{};
  rc = send_sync(DMS_SET_EVENT_REPORT, &ev, sizeof ev, &resp, sizeof resp);
  if (rc != NEXO_NO_ERR) {
    PSM_LOG_ERR("Failed to send sync nexo msg, error - %d", (int)rc);
    return -1;
  }
  PSM_LOG_MED("Oprt mode event report req nexo response error - result: %d, error: %d", (int)resp.result,
              (int)resp.error);
  // A refused mode report does not end the setup: the mode and the configuration are still
  // fetched, and the failure is returned at the end.
  int result = resp.result == 0 ? 0 : -1;
  psm_nexo_fetch_modem_operational_status();
  psm_nexo_fetch_psm_configuration();
  // The pin goes high only when both registrations were accepted and the modem reports PSM as
  // enabled.
  if (result == 0 && psm_nexo_is_psm_supported()) {
    psm_core_gpio_set(1);
    PSM_LOG_MED("Successfully set configured GPIO to High since DMS Init complete");
  }
  PSM_LOG_MED("Successfully registered for radio status indications");
  return result;
}

// Repeats the request until the modem gives a usable answer. If none comes, the earlier online
// value stays.
int psm_nexo_fetch_modem_operational_status(void) {
  for (uint32_t i = 0; i < kOprtModeAttempts; i++) {
    if (i) psm_os_sleep(kOprtModeRetryMs);
    dms_get_operating_mode_resp resp{};
    int32_t rc = send_sync(DMS_GET_OPERATING_MODE, nullptr, 0, &resp, sizeof resp);
    PSM_LOG_MED("result - %d error - %d", (int)resp.resp.result, (int)resp.resp.error);
    // A modem that does not know the request cannot report being offline, so it is taken as
    // online. This is tested before the result, which would otherwise lead to more tries.
    if (rc == NEXO_NO_ERR && resp.resp.error == kErrNotSupported) {
      NEXO_ULOG("NEXO %s: Modem oprt mode req not supported. Setting Modem to Online");
      modem_online = 1;
      return 0;
    }
    if (rc == NEXO_NO_ERR && resp.resp.result == 0) {
      PSM_LOG_MED("Modem oprt mode - %d", (int)resp.oprt_mode);
      // Mode 0 is online; all others count as offline.
      modem_online = resp.oprt_mode == 0 ? 1 : 0;
      return 0;
    }
    // Without a client no later try can succeed, so the remaining pauses are skipped.
    if (!g_client) break;
  }
  return -1;
}

// Refreshes the stored values from two separate requests. The capability is asked for even when
// the configuration request failed, and the return value follows the capability request. Fields
// the modem does not mark valid keep what the backup or an earlier answer gave, except the
// out-of-service duration, which is derived below.
int psm_nexo_fetch_psm_configuration(void) {
  if (!g_client) return -1;
  dms_get_psm_config_resp cfg{};
  int32_t rc = send_sync(DMS_GET_PSM_CONFIG, nullptr, 0, &cfg, sizeof cfg);
  PSM_LOG_MED("result - %d error - %d", (int)cfg.resp.result, (int)cfg.resp.error);
  if (rc == NEXO_NO_ERR && cfg.resp.result == 0) {
    if (cfg.psm_enabled_valid) {
      g_cfg.psm_enabled = {1, cfg.psm_enabled};
      PSM_LOG_MED("psm enabled - %d", (int)cfg.psm_enabled);
      NEXO_ULOG("NEXO %s: psm enabled - %d", (uint32_t)cfg.psm_enabled);
    }
    if (cfg.threshold_valid) {
      g_cfg.psm_threshold = {1, (int32_t)cfg.threshold};
      PSM_LOG_MED("psm threshold - %d", (int)cfg.threshold);
      NEXO_ULOG("NEXO %s: psm threshold - %d", cfg.threshold);
    }
    if (cfg.randomization_window_valid) {
      g_cfg.randomization_window = {1, (int32_t)cfg.randomization_window};
      PSM_LOG_MED("randomization window - %d", (int)cfg.randomization_window);
      NEXO_ULOG("NEXO %s: randomization window - %d", cfg.randomization_window);
    }
    if (cfg.bootup_adjustment_valid) {
      g_cfg.bootup_delay = {1, (int32_t)cfg.bootup_adjustment};
      PSM_LOG_MED("Bootup Adjustment - %d", (int)cfg.bootup_adjustment);
      NEXO_ULOG("NEXO %s: Bootup Adjustment - %d", cfg.bootup_adjustment);
    }
    PSM_LOG_MED("Duration due to OOS valid - %d", (int)cfg.oos_duration_valid);
    uint32_t twice = cfg.threshold_valid ? 2u * cfg.threshold : 0u;
    // The out-of-service duration may not be shorter than twice the threshold, which was updated
    // above. With a threshold of 60, a reported 90 is raised to 120, while 200 is kept.
    if (!cfg.oos_duration_valid || cfg.oos_duration < 2u * (uint32_t)g_cfg.psm_threshold.value) {
      g_cfg.oos_duration = {1, (int32_t)twice};
      PSM_LOG_MED("Update duration due to OOS to - %d", (int)twice);
    } else {
      g_cfg.oos_duration = {1, (int32_t)cfg.oos_duration};
      PSM_LOG_MED("Duration due to OOS - %d", (int)cfg.oos_duration);
    }
  }
  int result = 0;
  dms_get_capability_req creq{1, 2};
  dms_get_capability_resp cap{};
  rc = send_sync(DMS_GET_CAPABILITY, &creq, sizeof creq, &cap, sizeof cap);
  if (rc != NEXO_NO_ERR) {
    PSM_LOG_ERR("Failed to send sync nexo msg, error - %d", (int)rc);
    result = -1;
  } else {
    PSM_LOG_MED("DMS Get capabilityresp - result: %d, error: %d", (int)cap.resp.result, (int)cap.resp.error);
    if (cap.resp.result == 0 && cap.psm_version_valid) {
      g_cfg.modem_cap_version = {1, (int32_t)cap.psm_version};
      PSM_LOG_MED("Modem PSM Version capability: %d", (int)cap.psm_version);
      // With version 2 the modem takes part in the vote. Its entry starts without times, so
      // psm_list_check_all_clients_ready refuses PSM until a ready indication fills them in.
      if (cap.psm_version == 2) psm_list_add_newclient(PSM_AUTO_READY_FD);
    }
    if (cap.resp.result != 0) result = -1;
  }
  // Saved whatever the two requests returned, so the next boot starts from the newest values held.
  psm_nexo_backup_configuration_info();
  return result;
}

int psm_nexo_set_psm_active_time(uint32_t active) {
  PSM_LOG_MED("previous active time  valid - %d, previous active time - %d", (int)g_cfg.app_active_time.valid,
              (int)g_cfg.app_active_time.value);
  // An active time the modem has already accepted is not sent again.
  bool update = !g_cfg.app_active_time.valid || (uint32_t)g_cfg.app_active_time.value != active;
  PSM_LOG_MED("active time - %d, update decision - %d", (int)active, update ? 1 : 0);
  if (!update || modem_online != 1) return 0;
  dms_psm_config req{};
  req.active_timer_valid = 1;
  req.active_timer = active;
  dms_std_resp resp{};
  int32_t rc = send_sync(DMS_SET_PSM_CONFIG, &req, sizeof req, &resp, sizeof resp);
  PSM_LOG_MED("update modem with active time - %d", (int)active);
  PSM_LOG_MED("transport err - %d result - %d error - %d", (int)rc, (int)resp.result, (int)resp.error);
  NEXO_ULOG("NEXO %s: transport err - %d result - %d error - %d", rc, resp.result, resp.error);
  if (rc != NEXO_NO_ERR) return 0;
  if (resp.result != 0) return -1;
  // Recorded only once the modem has accepted it. After a failed exchange the old value stays, and
  // the next call with the same time sends it again.
  psm_nexo_update_apps_active_time_info(active);
  return 0;
}

// With an online modem this just sends the request; the shutdown follows when the modem reports
// that it entered PSM. With ready 0 it sends status 0 and no duration.
int psm_nexo_set_psm_ready(uint32_t psm_time, uint32_t ready) {
  uint32_t controlled = 0;
  // An offline modem that does not control PSM, or whose control is unknown, will send no such
  // report, so the state is set to complete and the shutdown check runs here. One that does
  // control PSM is asked even while offline.
  if (modem_online == 0 && (psm_nexo_is_modem_controlled_psm(&controlled) != 0 || controlled == 0)) {
    PSM_LOG_MED("Modem is not ONLINE, shutdown device right away");
    psm_core_set_psm_state(PSM_PSM_STATE_COMPLETE);
    psm_core_check_if_ready_for_shutdown(0, 0);
    return 0;
  }
  PSM_LOG_MED("Posting Enter PSM with status: %d", (int)ready);
  NEXO_ULOG("NEXO %s: Posting Enter PSM with status: %d", ready);
  dms_enter_psm_req req{};
  req.duration_valid = ready ? 1 : 0;
  req.duration = ready ? psm_time : 0;
  req.status_valid = 1;
  req.status = ready ? 1 : 0;
  dms_std_resp resp{};
  int32_t rc = send_sync(DMS_ENTER_PSM, &req, sizeof req, &resp, sizeof resp);
  PSM_LOG_MED("Enter PSM for - %u secs transport err - %d result - %d error - %d", (unsigned)psm_time, (int)rc,
              (int)resp.result, (int)resp.error);
  NEXO_ULOG("NEXO %s: Enter PSM for - %u secs transport err - %d result - %d error - %d", psm_time, rc, resp.result,
                resp.error);
  return rc == NEXO_NO_ERR && resp.result == 0 ? 0 : -1;
}

// The modem's reasons 0 to 3 are the daemon's own; any other is none.
uint32_t psm_nexo_convert_reject_reason(uint32_t reason) {
  if (reason <= 3) {
    PSM_LOG_MED("Modem reject reason - %d", (int)reason);
    return reason;
  }
  PSM_LOG_ERR("Invalid reject reason - %d", (int)reason);
  return 0;
}

// Ready and auto-ready: the daemon's auto-ready handler takes it on its turn.
int psm_nexo_handle_auto_ready(const dms_psm_status_ind *ind) {
  PSM_LOG_MED("Modem is ready to enter PSM mode");
  // The state is set before the event is queued, so the handler finds it in place when its turn
  // comes.
  psm_core_set_psm_state(PSM_PSM_STATE_MODEM_READY);
  // The layout is a contract with the handler: the valid flag in byte 0, the timer in bytes 4 to 7
  // and the status in bytes 8 to 11, with zeros in between. Copying the words byte by byte needs
  // no alignment of the array.
  uint8_t payload[12] = {};
  payload[0] = ind->periodic_update_timer_valid;
  memcpy(payload + 4, &ind->periodic_update_timer, 4);
  memcpy(payload + 8, &ind->status, 4);
  return psm_queue_event(PSM_EVENT_AUTO_READY, -1, payload, sizeof payload);
}

namespace {

// Shared by the out-of-service and limited-service cases. It logs under the indication handler's
// name, which is why that name is written out instead of taken from __func__.
void network_status(uint8_t status, uint32_t reason, int real_clients, const char *text, const char *no_clients) {
  psm_log(F3_LVL_MED, "psm_nexo_handle_dms_psm_status_ind", "%s", text);
  psm_list_set_last_nw_status(status);
  psm_list_send_psmstatus_to_allclients(status, (int32_t)reason);
  // With just pseudo-clients listed nobody can answer the status with a vote, so the daemon acts
  // on the lost network itself.
  if (real_clients == 0) {
    psm_log(F3_LVL_MED, "psm_nexo_handle_dms_psm_status_ind", "%s", no_clients);
    psm_core_set_no_client_oos();
  }
}
}  // namespace

int psm_nexo_handle_dms_psm_status_ind(const dms_psm_status_ind *ind) {
  if (!psm_nexo_is_psm_supported()) {
    PSM_LOG_MED("PSM not enabled. Skipping indication handling");
    return 0;
  }
  // Counts connected clients alone; the modem's and the network's own entries do not matter here.
  int real = psm_list_get_number_of_clients(0);
  uint32_t reason = ind->reason_valid ? psm_nexo_convert_reject_reason(ind->reason) : 0;
  NEXO_ULOG("NEXO %s: psm status DMS indication rcvd: %d", ind->status);
  switch (ind->status) {
  case DMS_PSM_STATUS_ENTERED: {
    PSM_LOG_MED("Modem entered PSM mode");
    uint32_t indicated = 0;
    if (ind->periodic_update_timer_valid) {
      indicated = ind->periodic_update_timer;
      PSM_LOG_MED("Updated time in complete indication - %u", (unsigned)indicated);
    }
    // The state must be complete before the shutdown check at the end of this case.
    psm_core_set_psm_state(PSM_PSM_STATE_COMPLETE);
    if (ind->reason_valid) {
      PSM_LOG_MED("Debug Usecase for Zoderazed is set: %d", (int)ind->reason);
      NEXO_ULOG("NEXO %s: Debug Usecase for Zoderazed is set: %d", ind->reason);
      if (psm_state().pon_suppress == 1) {
        pm_pon_trigger_enable(0, 4, 0);
        PSM_LOG_MED("Triggered USB PON api disable");
      } else {
        PSM_LOG_MED("USB PON Suppression set to FALSE. Skipping..");
      }
      // Uses the reason as the modem sent it: the converted one turns everything above 3 into 0,
      // so a 4 would be lost.
      if (ind->reason == 3) sys_m_request_poweroff();
      else if (ind->reason == 4) sys_m_request_reset();
    }
    return psm_core_check_if_ready_for_shutdown(ind->periodic_update_timer_valid ? 1 : 0, indicated);
  }
  case DMS_PSM_STATUS_REJECTED: {
    PSM_LOG_MED("Modem rejected PSM mode");
    uint32_t controlled = 0;
    // A modem that controls PSM and refuses it loses its own vote, so PSM waits for its next ready
    // indication. The clients' votes are kept.
    if (psm_nexo_is_modem_controlled_psm(&controlled) == 0 && controlled == 1) psm_list_reset_timeinfo(PSM_AUTO_READY_FD);
    psm_list_send_psmstatus_to_allclients(PSM_STATUS_REJECT, (int32_t)reason);
    return 0;
  }
  case DMS_PSM_STATUS_READY:
  case DMS_PSM_STATUS_AUTO_READY: {
    int rc = psm_nexo_handle_auto_ready(ind);
    if (rc != 0) PSM_LOG_ERR("Ready indication dropped: %d", rc);
    return rc;
  }
  case DMS_PSM_STATUS_OOS:
    network_status(PSM_STATUS_NW_OOS, reason, real, "Network OOS", "No clients. Handle OOS");
    return 0;
  case DMS_PSM_STATUS_LIMITED_SERVICE:
    network_status(PSM_STATUS_NW_LIMITED_SERVICE, reason, real, "Network Limited service",
                   "No clients. Handle Limited Service");
    return 0;
  default: PSM_LOG_ERR("Invalid psm status"); return -1;
  }
}

void psm_nexo_handle_dms_psm_cfg_change_ind(const dms_psm_config *ind) {
  if (ind->psm_enabled_valid) {
    PSM_LOG_MED("psm_enabled - %d", (int)ind->psm_enabled);
    // Acts on a change against the stored value alone. A repeated indication, or one that arrives
    // before any value is known, does nothing; the fetch afterwards stores the new value, so the
    // same change is not announced twice.
    if (ind->psm_enabled && g_cfg.psm_enabled.valid && g_cfg.psm_enabled.value == 0) {
      psm_list_send_psmstatus_to_allclients(PSM_STATUS_FEATURE_ENABLED, 0);
      psm_nexo_fetch_psm_configuration();
    } else if (!ind->psm_enabled && g_cfg.psm_enabled.valid && g_cfg.psm_enabled.value == 1) {
      psm_list_send_psmstatus_to_allclients(PSM_STATUS_FEATURE_DISABLED, 0);
      // Votes given while the feature was on must not lead to PSM once it is off.
      psm_list_reset_all_clients_timeinfo();
      psm_nexo_fetch_psm_configuration();
    }
  }
  PSM_LOG_MED("periodic_update_timer_valid - %d", (int)ind->periodic_update_timer_valid);
  PSM_LOG_MED("active_timer_valid - %d", (int)ind->active_timer_valid);
}

void psm_nexo_handle_dms_modem_status_ind(const dms_event_report_ind *ind) {
  if (!ind->oprt_mode_valid) return;
  PSM_LOG_MED("Modem oprt mode - %d", (int)ind->oprt_mode);
  NEXO_ULOG("NEXO %s: Modem oprt mode - %d", ind->oprt_mode);
  // psm_nexo_set_psm_ready and psm_nexo_set_psm_active_time read this to decide whether to speak
  // to the modem.
  modem_online = ind->oprt_mode == 0 ? 1 : 0;
}

// Turns the raw copy into the message's C structure. On success the caller owns the structure and
// frees it; on failure nothing is handed out and the raw copy is left alone.
int psm_nexo_decode_indication(const void *payload, uint32_t service_index, void **decoded) {
  const auto *p = static_cast<const psm_nexo_ind_payload *>(payload);
  if (!p || !decoded) {
    PSM_LOG_ERR("nexo_data or decoded_payload is NULL");
    return -1;
  }
  if (service_index != kDmsCallbackData) {
    PSM_LOG_ERR("Unhandled service id: %d", (int)service_index);
    return -1;
  }
  uint32_t len = 0;
  if (nexo_idl_get_message_c_struct_len(dms_service_object_v01(1, 70, 6), NEXO_IDL_INDICATION, (uint16_t)p->msg_id, &len) != 0)
    return -1;
  // A message without fields still gets one byte, so a null pointer can mean nothing but a failed
  // allocation.
  void *s = psm_os_malloc(len ? len : 1);
  if (!s) {
    PSM_LOG_ERR("Failed to alloc memory for decoded payload");
    return -1;
  }
  memset(s, 0, len ? len : 1);
  int32_t rc = nexo_client_message_decode(p->client, NEXO_IDL_INDICATION, p->msg_id, p->copy, p->length, s, len);
  if (rc != 0) {
    PSM_LOG_ERR("Failed to process nexo message w/%d", (int)rc);
    psm_os_free(s);
    return -1;
  }
  *decoded = s;
  return 0;
}

void psm_nexo_handle_dms_indication(const void *payload) {
  const auto *p = static_cast<const psm_nexo_ind_payload *>(payload);
  PSM_LOG_MED("nexo indication - 0x%x", (unsigned)p->msg_id);
  void *decoded = nullptr;
  // A message that cannot be decoded is dropped here; its raw copy still belongs to the caller.
  if (psm_nexo_decode_indication(payload, (uint32_t)p->cb_data, &decoded) != 0) return;
  switch (p->msg_id) {
  case DMS_SET_EVENT_REPORT: psm_nexo_handle_dms_modem_status_ind(static_cast<dms_event_report_ind *>(decoded)); break;
  case DMS_PSM_STATUS_IND: psm_nexo_handle_dms_psm_status_ind(static_cast<dms_psm_status_ind *>(decoded)); break;
  case DMS_PSM_CONFIG_CHANGE_IND: psm_nexo_handle_dms_psm_cfg_change_ind(static_cast<dms_psm_config *>(decoded)); break;
  default: PSM_LOG_MED("Unhandled DMS indication - %d", (int)p->msg_id); break;
  }
  // Handlers must not keep pointers into the structure, which ends with this call.
  psm_os_free(decoded);
}

void psm_nexo_handle_indication(psm_event *event) {
  const auto *p = static_cast<const psm_nexo_ind_payload *>(event->payload);
  PSM_LOG_MED("event - %d srv_index - %d", (int)event->event_id, p ? (int)p->cb_data : -1);
  if (!p) return;
  if (event->event_id == PSM_EVENT_NEXO_INDICATION && p->cb_data == kDmsCallbackData) psm_nexo_handle_dms_indication(p);
  // Freed whether or not the message was decoded or even recognised, because this is where the
  // copy's ownership ends.
  if (p->copy) psm_os_free(p->copy);
}

// May be called again without effect. With the handle cleared, later requests are refused by
// send_sync, while the stored configuration stays readable.
void psm_nexo_client_release(void) {
  if (g_client) nexo_client_release(g_client);
  g_client = 0;
}
