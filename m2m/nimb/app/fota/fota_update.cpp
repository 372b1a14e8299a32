// The update routine the main task runs once at every start: by the stored
// state it does nothing, applies the package phase by phase, verifies it,
// restarts, or finishes the bookkeeping on the new firmware. Each step that
// must survive a reset is in the state record before it is acted on.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "board.h"
#include "fota_i.h"
#include "nimb_appmng.h"
#include "nimb_atp.h"
#include "nimb_fota.h"
#include "nimb_item.h"
#include "nimb_os.h"
#include "tx_port.h"
#include "vekt.h"

namespace {

// raw, type 1, rb, special cases; tests plug their own.
fota_agent_fn g_agents[4] = {fota_agent_raw, fota_agent_type1, fota_agent_rb, fota_agent_special_cases};
fota_package_check_fn g_check = fota_package_check_run;
fota_update_env g_env;

uint8_t g_pkg_header[FOTA_PKG_HEADER_SIZE];
uint8_t g_part_header[FOTA_PART_HEADER_SIZE];
char g_installer_version[16];
char g_out[110];
uint32_t g_out_level;
// The AT parser API's handle of an update run.
nimb_atp_handle g_parser;
unsigned long g_parser_run; // the kernel run whose parser table holds it

uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

void park() {
  if (g_env.sleep_ms) g_env.sleep_ms(60000);
  else vekt_timer_sleep(60000ull * VEKT_COUNTS_PER_MS);
}

[[noreturn]] void halt() {
  if (g_env.halt) g_env.halt();
  // A failed update stays here until an outside reset: the application
  // layer must not start over a half-applied image. Nothing is waited for,
  // so the wait does not wake the idle processor.
  for (;;) park();
}

// The failure of a phase: output at level 0, then idle for good. The
// stored state keeps the phase so that it runs again after a power cycle.
[[noreturn]] void stop(const char *fmt, long v) {
  fota_printf(0, 0, fmt, v);
  halt();
}

void atpCallback_Fota(nimb_atp_handle, uint32_t event, const char *, const char *, uint8_t, void *) {
  fota_trace("atpCallback_Fota: event [%d]", (int)event);
}

// The AT parser API's handle of an announcement: the one the parser was
// initialised with, or the routine's own for the one text, given back at
// once so that it takes none of the four an application may need.
struct atp_hold {
  nimb_atp_handle h = nullptr;
  bool own = false;
  atp_hold() {
    if (nimb_atp_get_atp_handle(&h) == 1 && h) return;
    own = nimb_atp_init(&h, atpCallback_Fota, nullptr) == 1;
    if (!own) h = nullptr;
  }
  ~atp_hold() {
    if (own) nimb_atp_deinit(h);
  }
};

int urc(const char *text) {
  if (g_env.urc) {
    g_env.urc(text);
    return 1;
  }
  atp_hold atp;
  if (!atp.h) {
    fota_trace("Fota: no urc will be sent");
    return 0;
  }
  return nimb_atp_unsolicited_broadcast(atp.h, text, 0);
}

// One of the routine's timed waits: a semaphore and a one-shot timer whose
// callback either starts the timer again or gives the semaphore. False when
// the semaphore cannot be made (the caller goes on at once).
struct timed_wait {
  nimb_os_sem_t sem = nullptr;
  nimb_hw_timer_t timer = nullptr;
  bool given = false;
};

uint32_t period_ms() { return g_env.period_ms ? g_env.period_ms : 5000u; }

// From the timer thread: the wait is over.
uint32_t wait_give(timed_wait *w) {
  w->given = true;
  return w->sem ? nimb_os_sem_put(w->sem) : 0u;
}

uint32_t wait_restart(timed_wait *w) { return w->timer ? nimb_os_hwTmr_start(w->timer) : 0u; }

bool wait_run(const char *sem_name, const char *timer_name, nimb_hw_timer_cb cb) {
  timed_wait w;
  if (g_env.sleep_ms) {
    // A test's periods: each one a sleep and an expiry in this thread.
    do {
      g_env.sleep_ms(period_ms());
      cb(nullptr, reinterpret_cast<uint32_t>(&w));
    } while (!w.given);
    return true;
  }
  nimb_os_attr_t attr = nullptr;
  uint32_t r = nimb_os_sem_setAttrItem(&attr, 3, NIMB_OS_ATTR_CREATE, NIMB_OS_ITEM_KERNEL_NAME, NIMB_OS_SEM_ITEM_COUNT,
                                       0u, reinterpret_cast<uint32_t>(sem_name), 0u);
  if (r == 0) r = nimb_os_sem_init(&w.sem, &attr);
  if (attr) nimb_os_sem_setAttrItem(&attr, 1, NIMB_OS_ATTR_DELETE, 0u);
  if (r != 0 || !w.sem) {
    fota_trace("%s: %lu", sem_name, (unsigned long)r);
    return false;
  }
  attr = nullptr;
  r = nimb_os_hwTmr_setAttrItem(&attr, 5, NIMB_OS_ATTR_CREATE, NIMB_HW_TMR_ITEM_CALLBACK, NIMB_HW_TMR_ITEM_ARGUMENT,
                                NIMB_HW_TMR_ITEM_PERIOD_US, NIMB_HW_TMR_ITEM_PERIODIC, 0u,
                                reinterpret_cast<uint32_t>(cb), reinterpret_cast<uint32_t>(&w), period_ms() * 1000u,
                                0u);
  if (r == 0) r = nimb_os_hwTmr_init(&w.timer, &attr);
  if (attr) nimb_os_hwTmr_setAttrItem(&attr, 1, NIMB_OS_ATTR_DELETE, 0u);
  // Started only once its handle is stored: an early expiry must be able
  // to start it again.
  if (r == 0 && w.timer && (r = nimb_os_hwTmr_start(w.timer)) != 0) nimb_os_hwTmr_deinit(w.timer);
  if (r != 0 || !w.timer) {
    // Nothing would ever give the semaphore: waiting on it would hang the
    // start for good.
    fota_trace("%s: %lu", timer_name, (unsigned long)r);
    w.timer = nullptr;
    nimb_os_sem_deinit(w.sem);
    return false;
  }
  nimb_os_sem_get(w.sem, 0xFFFFFFFFu);
  nimb_os_hwTmr_stop(w.timer);
  nimb_os_hwTmr_deinit(w.timer);
  nimb_os_sem_deinit(w.sem);
  return true;
}

timed_wait *wait_of(uint32_t argument) { return reinterpret_cast<timed_wait *>(argument); }

// The retry counters count one start's periods; each wait starts them at
// five (a start is a boot, so this is what the device sees).
uint8_t g_retry_parser = 5, g_retry_urc = 5, g_retry_parameters = 5;

void timerFotaDelayCb(nimb_hw_timer_t, uint32_t argument) {
  timed_wait *w = wait_of(argument);
  nimb_atp_handle h = nullptr;
  uint8_t ret = nimb_atp_get_atp_handle(&h);
  fota_trace("timerFotaDelayCb ret: %d, retry: %d", (int)ret, (int)g_retry_parser);
  if ((ret == 1 && h) || --g_retry_parser == 0) wait_give(w);
  else wait_restart(w);
}

void timerFotaCb(nimb_hw_timer_t, uint32_t argument) {
  timed_wait *w = wait_of(argument);
  int ret = urc("#OTAEV: Module Upgraded To New Fw");
  fota_trace("timerFotaCb ret: %d, retry: %d", ret, (int)g_retry_urc);
  if (ret != 1 && --g_retry_urc != 0) wait_restart(w);
  else wait_give(w);
}

void timerFotaParametersCb(nimb_hw_timer_t, uint32_t argument) {
  timed_wait *w = wait_of(argument);
  uint32_t ret = --g_retry_parameters != 0 ? wait_restart(w) : wait_give(w);
  fota_trace("timerFotaParametersCb ret: %d", (int)ret);
}

void param_phase() {
  g_retry_parameters = 5;
  wait_run("SleepFotaSemParameters", "mytmrFotaParameters", timerFotaParametersCb);
  nimb_fota_state_set(FOTA_STATE_PARAM_DONE);
  fota_reboot();
}

void applied() {
  nimb_fota_state_set(FOTA_STATE_NEW_FW);
  fota_sleep(6000);
  fota_reboot();
}

int32_t bookkeeping() {
  int fd = nimb_fs_open("FOTA_SUCCESS", 0x40);
  if (fd >= 0) nimb_fs_close(fd);
  else fota_trace("FOTA_SUCCESS: %d", fd);
  nimb_fota_state_erase();
  return 0;
}

int32_t new_firmware() {
  fota_package_header_wipe();
  g_retry_urc = 5;
  wait_run("SleepFotaSem", "mytmrFota", timerFotaCb);
  nimb_fota_state_set(FOTA_STATE_ANNOUNCED);
  return bookkeeping();
}

void check_stored_package() {
  int32_t r = g_check ? g_check(0) : -1;
  if (r == 1) {
    nimb_fota_state_set(0);
    nimb_fota_base_disable_lpm();
  } else {
    fota_trace("Error %d", (int)r);
    nimb_fota_state_erase();
  }
  fota_reboot();
}

void version_report() {
  fota_installer_version_get(g_installer_version);
  fota_printf(0, 0, "Ver.%s, UPI ver.%s", "3.0", g_installer_version);
  nimb_fota_state_erase();
  fota_reboot();
}

void update_run(uint32_t verbose, uint32_t speed, uint32_t state) {
  // Given back only when a test unwinds the run: on the device the run
  // ends in a restart or idles for good.
  struct parser_release {
    ~parser_release() {
      if (g_parser) nimb_atp_deinit(g_parser);
      g_parser = nullptr;
    }
  } release;
  fota_wait_for_at_parser();
  fota_trace("nimb_fota_base_disable_lpm %d", (int)nimb_fota_base_disable_lpm());
  fota_trace(nimb_fota_printfInit(speed, verbose) ? "nimb_fota_printfInit OK" : "nimb_fota_printfInit Error");
  fota_activity_init();
  fota_installer_version_get(g_installer_version);
  // The console shows every start that applies an update, whatever the
  // verbose level of the progress output.
  board_trace("fota: FW Update... from phase %u", (unsigned)state);
  fota_printf(0, 0, "FW Update...");
  fota_printf(0, 0, "Ver.%s, UPI ver.%s", "3.0", g_installer_version);
  if (!nimb_fota_base_partition_data_read(FOTA_PART_PACKAGE, 0, g_pkg_header, sizeof g_pkg_header))
    stop("Error, read data %d", 0);
  g_pkg_header[0x32 + 0x3F] = 0;
  g_pkg_header[0x72 + 0x4B] = 0;
  fota_trace("Baseline: %s ---> Baseline: %s", (const char *)g_pkg_header + 0x32, (const char *)g_pkg_header + 0x72);
  uint32_t n = get16(g_pkg_header + 0x1C2);
  fota_trace("ImageHeadersNumber %d", (int)n);
  // Phase indexes above 0xF000 are the record's other states: such a
  // package would turn its own progress into a package check or a restart.
  if (n > FOTA_STATE_LAST_PHASE) stop("Error, read data %d", (long)n);
  // A phase index written straight into the record must not run agents
  // on a package nobody checked: every start of the update proves the
  // package again before its first write.
  if (state < n) {
    int32_t a = g_check ? g_check(2) : -1;
    if (a != 1) stop("Error, update_package_check_setup signature %ld", (long)a);
  }
  for (uint32_t p = state; p < n;) {
    fota_printf(1, 0, "Phase %d", (int)p);
    fota_printf(2, 0, "Read partition header");
    if (!nimb_fota_base_partition_data_read(FOTA_PART_PACKAGE, FOTA_PART_HEADER_BASE + p * FOTA_PART_HEADER_SIZE,
                                            g_part_header, sizeof g_part_header))
      stop("Error, read data %d", 0);
    static fota_partition_header h;
    fota_partition_header_decode(g_part_header, &h);
    fota_partition_header *hp = &h;
    if (h.apply != 1) {
      fota_printf(1, 0, "Skipping partition 0x%02X, type 0x%02X", h.partition_id, h.agent_type);
    } else {
      fota_printf(1, 0, "Updating partition 0x%02X, type 0x%02X", h.partition_id, h.agent_type);
      static const char *const kFail[4] = {"Agent RAW Error %d", "Agent Compressor Error %ld", "Agent RB Error %ld",
                                           nullptr};
      int slot = h.agent_type == 0 ? 0 : h.agent_type == 1 ? 1 : h.agent_type == 2 ? 2 : h.agent_type == 5 ? 3 : -1;
      if (slot >= 0) {
        // A slot a test emptied fails the phase as a missing agent would.
        const char *fail = slot == 3 ? "Agent special case Error %ld" : kFail[slot];
        if (!g_agents[slot]) stop(fail, -1);
        int32_t r = g_agents[slot](&hp);
        if (r < 0) stop(fail, r);
      } else if (h.agent_type != 3 && h.agent_type != 1000) {
        stop("Unsupported agent 0x%02lX", h.agent_type);
      }
    }
    p++;
    if (h.skip_restore == FOTA_SKIP_BACKUP_RESTORE) {
      fota_trace("skip backup restore");
      if (!nimb_fota_skip_backup_restore_set(FOTA_SKIP_BACKUP_RESTORE))
        stop("Error, set skip backup restore parameters %d", 0);
    }
    if (h.apps_marker == FOTA_APPS_MARKER) {
      fota_trace("load updated apps");
      if (!nimb_fota_state_apps_set(p, FOTA_APPS_MARKER)) stop("Error, load updated apps %d", 0);
    } else if (!nimb_fota_state_set(p)) {
      stop("Error, state set %d", 0);
    }
    if (h.reboot == 1) {
      fota_printf(0, 0, "Rebooting...");
      fota_reboot();
    }
  }
  int32_t r = g_check ? g_check(1) : -1;
  if (r != 1) stop("Error, update_package_check_setup destination %d", r);
  // The package names the image it made: that name is the running version
  // from the next start on. Recorded before the state moves on, so that a
  // reset in between records it again; the console shows it as it shows
  // the update.
  const char *target = (const char *)g_pkg_header + 0x72;
  board_trace("fota: new version %s (%u)", target, (unsigned)fota_image_version_record(target));
  nimb_fota_state_set(FOTA_STATE_APPLIED);
  nimb_fota_partition_erase(FOTA_PART_BACKUP);
  board_trace("fota: Update OK");
  fota_printf(0, 0, "Update OK");
  fota_reboot();
}

}  // namespace

// Each of these pauses stands for a timer of the update's own (a phase's
// period, a retry) or paces a long computation: the idle processor must
// wake for it, or the update waits until something else wakes the board.
void fota_sleep(uint32_t ms) {
  if (g_env.sleep_ms) g_env.sleep_ms(ms);
  else vekt_timer_sleep_nondeferrable((uint64_t)ms * VEKT_COUNTS_PER_MS);
}

const fota_update_env &fota_env() { return g_env; }

void fota_wait_for_at_parser() {
  // A handle of an earlier kernel run (a test booting a fresh board) is gone.
  if (tx_port_first_in_run(&g_parser_run)) g_parser = nullptr;
  if (!g_parser && nimb_atp_init(&g_parser, atpCallback_Fota, nullptr) != 1) g_parser = nullptr;
  g_retry_parser = 5;
  wait_run("SleepFotaParser", "mytmrFotaDelayParser", timerFotaDelayCb);
}

extern "C" void fota_update_env_set(const fota_update_env *env) { g_env = env ? *env : fota_update_env{}; }

extern "C" void fota_agents_set(fota_agent_fn raw, fota_agent_fn type1, fota_agent_fn rb, fota_agent_fn special) {
  g_agents[0] = raw;
  g_agents[1] = type1;
  g_agents[2] = rb;
  g_agents[3] = special;
}

extern "C" void fota_package_check_set(fota_package_check_fn fn) { g_check = fn; }

extern "C" void fota_partition_header_decode(const uint8_t raw[FOTA_PART_HEADER_SIZE], fota_partition_header *h) {
  memcpy(h->raw, raw, FOTA_PART_HEADER_SIZE);
  h->partition_id = get16(raw + 0x10);
  h->src_len = get32(raw + 0x12);
  h->dst_len = get32(raw + 0x16);
  memcpy(h->src_sha, raw + 0x1A, 32);
  memcpy(h->dst_sha, raw + 0x3A, 32);
  h->agent_len = get32(raw + 0xDA);
  h->agent_offset = get32(raw + 0xDE);
  h->agent_type = get16(raw + 0xE2);
  h->check_src = get16(raw + 0xE4);
  h->check_dst = get16(raw + 0xE6);
  h->apply = get16(raw + 0xE8);
  h->reboot = get16(raw + 0xEA);
  h->special_erase = get16(raw + 0xEC);
  h->apps_marker = get16(raw + 0xEE);
  h->first_cnv = get16(raw + 0xF0);
  h->skip_restore = get16(raw + 0xF2);
}

extern "C" void fota_urc_broadcast(const char *text) { urc(text); }
extern "C" uint32_t fota_urc_sender_set(void) {
  if (g_env.urc) return 1;
  atp_hold atp;
  return atp.h ? 1 : 0;
}

extern "C" void fota_reboot(void) {
  fota_sleep(3000);
  if (g_env.reboot) g_env.reboot();
  nimb_sys_reboot();
  for (;;) park();
}

extern "C" uint32_t nimb_fota_printfInit(uint32_t, uint32_t verbose) {
  g_out_level = verbose;
  memset(g_out, 0, sizeof g_out);
  memcpy(g_out, "[OTA] ", 6);
  return 1;
}

extern "C" void fota_vprintf(uint32_t level, const char *format, va_list ap) {
  fota_activity_tick();
  if (level >= g_out_level) return;
  memset(g_out + 6, 0, sizeof g_out - 6);
  vsnprintf(g_out + 6, sizeof g_out - 6, format, ap);
  fota_trace("%s", g_out);
  urc(g_out);
}

extern "C" void fota_printf(uint32_t level, uint32_t, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  fota_vprintf(level, format, ap);
  va_end(ap);
}

extern "C" void fota_progress(uint32_t percent) { fota_printf(0, 0, "Prctg %d", (int)percent); }

extern "C" uint32_t fota_package_header_wipe(void) {
  uint32_t block = 0, size = 0;
  if (!nimb_fota_base_partition_info_get(FOTA_PART_PACKAGE, &block, &size)) return 0;
  for (uint32_t i = 0; i < 3; i++)
    if (!nimb_fota_base_partition_block_blank(FOTA_PART_PACKAGE, i * block)) return 0;
  return 1;
}

namespace {
int32_t dispatch();
}

extern "C" int32_t fota_update_main(void) {
  // The handle frames the routine: a verified mark left by an earlier
  // check of this run must not start anything here. It is released on
  // every way out, a restart that a test turns into an unwinding included.
  struct frame {
    nimb_fota_handle h = nullptr;
    ~frame() {
      if (h) nimb_fota_deinit(h);
    }
  } f;
  if (uint32_t r = nimb_fota_init(&f.h, nullptr, nullptr); r != 1) {
    fota_trace("nimb_fota_init failed: %d", (int)r);
    return -1;
  }
  if (uint32_t r = nimb_fota_reset(f.h); r != 1) {
    fota_trace("nimb_fota_reset failed: %d", (int)r);
    return -2;
  }
  return dispatch();
}

// The image's start-up entry, before the application layer's: an update
// in progress is applied (and the module restarted) before any
// application can run on a half-changed image.
extern "C" void fota_update_rcinit(void) {
  int32_t r = fota_update_main();
  if (r != 0) fota_trace("fota_update_main: %d", (int)r);
  // Whatever the routine did, the start goes on to the application layer
  // on this image: its version is published before anyone asks for it.
  fota_image_version_publish();
}

namespace {
int32_t dispatch() {
  uint32_t state = 0, verbose = 0, speed = 0;
  if (!nimb_fota_state_get(&state)) {
    fota_trace("FotaState Error %d", 0);
    return -3;
  }
  if (!nimb_fota_config_get(&verbose, &speed)) {
    fota_trace("FotaState Error %d, TraceSpeed, VerboseLevel", 0);
    return -4;
  }
  fota_trace("Fota update");
  fota_trace("Fota state: 0x%04X", state);
  fota_trace("Fota config: Verbose 0x%02X, TraceSpeed 0x%02X", verbose, speed);
  if (state <= FOTA_STATE_LAST_PHASE) {
    update_run(verbose, speed, state);
    return 0;
  }
  switch (state) {
    case FOTA_STATE_CHECK_PACKAGE: check_stored_package(); return 0;
    case FOTA_STATE_VERSION: version_report(); return 0;
    case FOTA_STATE_PARAM_REQ:
      nimb_fota_state_set(FOTA_STATE_PARAM);
      param_phase();
      return 0;
    case FOTA_STATE_PARAM:
    case FOTA_STATE_PARAM2: param_phase(); return 0;
    case FOTA_STATE_APPLIED:
    case FOTA_STATE_PARAM_DONE: applied(); return 0;
    case FOTA_STATE_NEW_FW: return new_firmware();
    case FOTA_STATE_ANNOUNCED: return bookkeeping();
    case FOTA_STATE_NOTHING:
    case FOTA_STATE_IDLE: return 0;
    default: fota_trace("Fota state protection Error 0x%04X", state); return -6;
  }
}
}  // namespace
