// The kernel-call registry: one handler slot per id from 0x10000, filled by
// whole ranges, and the dispatch of a loaded application's request to the
// handler of its id.
#include "zubo_registry.h"

#include "adc.h"
#include "batt.h"
#include "psm.h"
#include "board.h"
#include "flash_part.h"
#include "fs_app.h"
#include "gpioint.h"
#include "pm.h"
#include "tlmm.h"
#include "txm_module.h"
#include "vekt.h"
#include "vekt_mem.h"
#include "zubo_internal.h"
#include "zubo_dss.h"
#include "zubo_device_info.h"
#include "zubo_socket.h"
#include "zubo_ssl.h"
#include "zubo_timer.h"
#include "zubo_httpc.h"
#include "zubo_mqtt.h"

namespace {

zubo_handler g_slots[ZUBO_SLOTS];
vekt_mutex_t g_lock;
uint32_t g_startup_failures;
zubo_nimb_hook g_nimb_hook;
zubo_nimb_words_hook g_nimb_words_hook;
void (*g_nimb_stopped)(const void *module);

struct static_row {
  uint32_t start;
  uint32_t count;
  zubo_handler handler;
  // Releases what a stopped module still holds in the family; null for a
  // family that keeps nothing per module.
  void (*module_stopped)(const void *module);
};

// The families compiled into the image register here at start-up, each in
// the range its family owns; families join as their subsystems are built.
constexpr static_row kStaticRows[] = {
    // application timers, notification queues
    {ZUBO_TIMER_ID_BASE, ZUBO_TIMER_ID_COUNT, zubo_timer_handler, zubo_timer_module_stopped},
    // GPIO pins
    {ZUBO_TLMM_ID_BASE, ZUBO_TLMM_ID_COUNT, zubo_TLMM_Handler, zubo_tlmm_module_stopped},
    // GPIO interrupts
    {ZUBO_GPIOINT_ID_BASE, ZUBO_GPIOINT_ID_COUNT, zubo_gpioint_handler, zubo_gpioint_module_stopped},
    // file system
    {ZUBO_FS_ID_FIRST, ZUBO_FS_ID_COUNT, zubo_fs_kcall_handler, zubo_fs_module_stopped},
    // raw flash (refused)
    {ZUBO_FLASH_KCALL_FIRST, ZUBO_FLASH_KCALL_COUNT, zubo_flash_kcall_handler, nullptr},
    // the PMIC RTC
    {ZUBO_PM_RTC_ID_BASE, ZUBO_PM_RTC_ID_COUNT, zubo_PM_RTC_Handler, nullptr},
    // analogue inputs and the on-die temperature sensors
    {ZUBO_ADC_ID_BASE, ZUBO_ADC_ID_COUNT, zubo_adc_handler, zubo_adc_module_stopped},
    {ZUBO_TSENS_ID_BASE, ZUBO_TSENS_ID_COUNT, zubo_tsens_handler, zubo_tsens_module_stopped},
    // sockets: the family registers with the IP stack's start; a module's
    // descriptors go with it
    {ZUBO_SOCKET_ID_BASE, 0, nullptr, zubo_socket_module_stopped},
    // TLS: registered with the IP stack's start; a module's objects and
    // connections go with it
    {ZUBO_SSL_ID_BASE, 0, nullptr, zubo_ssl_module_stopped},
    // MQTT: the task "mqtt" registers the handler; a module's clients go with it
    {ZUBO_MQTT_ID_BASE, 0, nullptr, zubo_mqtt_module_stopped},
    // HTTP: registered with the IP stack's start; a module's sessions go with it
    {ZUBO_HTTPC_ID_BASE, 0, nullptr, zubo_httpc_module_stopped},
    // data calls: the family registers with the network manager's start; a
    // module's handles go with it
    {ZUBO_DSS_ID_INIT, 0, nullptr, zubo_dss_module_stopped},
    // device information: its start-up initialiser registers the handler; a
    // module's handles go with it
    {ZUBO_DEVICE_INFO_ID_INIT, 0, nullptr, zubo_device_info_module_stopped},
    // the battery and its charger
    {ZUBO_BATT_ID_BASE, ZUBO_BATT_ID_COUNT, zubo_BATT_Handler, nullptr},
    // power saving: its task registers the handler; a stopped module's clients go
    {ZUBO_PSM_ID_BASE, ZUBO_PSM_ID_COUNT, nullptr, psm_client_module_stopped},
};

bool args_in_caller_memory(const zubo_request_args *args) {
  // The block is read word by word: all of it must be the calling module's,
  // and word-aligned, as the core takes an alignment fault on a misaligned
  // word load in kernel mode.
  uint32_t first = reinterpret_cast<uint32_t>(args);
  uint32_t last = first + sizeof(zubo_request_args) - 1;
  return (first & (alignof(uint32_t) - 1)) == 0 && last > first && vekt_module_ptr_in_range(first) &&
         vekt_module_ptr_in_range(last);
}

// The module manager's stop of a module: every family lets go of it.
VOID module_stopped(TXM_MODULE_INSTANCE *m) {
  for (const static_row &r : kStaticRows)
    if (r.module_stopped) r.module_stopped(m);
  if (g_nimb_stopped) g_nimb_stopped(m);
  zubo_callback_module_stopped(m);
}

// The module manager's kernel-call entry hands ids from 0x10000 up here.
ULONG module_request(ULONG relative_id, ULONG a1, ULONG a2, ULONG args) {
  return static_cast<ULONG>(
      zubo_module_request_hook(relative_id, a1, a2, reinterpret_cast<const zubo_request_args *>(args)));
}

}  // namespace

extern "C" void zubo_registry_init(void) {
  vekt_pimutex_init(&g_lock);
  for (zubo_handler &h : g_slots) h = nullptr;
  g_startup_failures = 0;
  for (uint32_t row = 0; row < sizeof kStaticRows / sizeof kStaticRows[0]; row++) {
    const static_row &r = kStaticRows[row];
    if (!r.handler) continue;
    if (zubo_register_handler_range(r.start, r.count, r.handler) != 0) g_startup_failures |= 1u << row;
  }
  zubo_callback_reset();
  zubo_register_handler_range(ZUBO_CALLBACK_ID_BASE, ZUBO_CALLBACK_ID_COUNT, zubo_callback_handler);
  txm_module_manager_request_hook_set(module_request);
  txm_module_manager_stop_hook_set(module_stopped);
}

extern "C" int zubo_register_handler_range(uint32_t start_id, uint32_t count, zubo_handler handler) {
  if (start_id < ZUBO_ID_BASE || count > ZUBO_SLOTS || (uint64_t)start_id + count > ZUBO_ID_END || !handler)
    return -1;
  int result = 0;
  vekt_pimutex_lock(&g_lock);
  // A range is installed whole or not at all: a family whose range collides
  // with another's must not end up owning part of it.
  uint32_t first = start_id - ZUBO_ID_BASE;
  for (uint32_t i = first; i < first + count; i++) {
    if (g_slots[i]) {
      result = -1;
      break;
    }
  }
  if (result == 0) {
    for (uint32_t i = first; i < first + count; i++) g_slots[i] = handler;
  }
  vekt_pimutex_unlock(&g_lock);
  board_trace("ZUBO registered \nStart ID - %d \nEnd ID - %d \n", (int)start_id, (int)(start_id + count));
  return result;
}

extern "C" int32_t zubo_dispatch_request(uint32_t index, uint32_t a1, uint32_t a2, const zubo_request_args *args) {
  if (index >= ZUBO_SLOTS || !args) return -1;
  zubo_handler h = g_slots[index];
  if (!h) return ZUBO_STATUS_NOT_REGISTERED;
  uint32_t id = ZUBO_ID_BASE + index;
  if (reinterpret_cast<uint32_t>(args) == ZUBO_NO_ARGS_MARKER) return h(id, a1, a2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  if (!args_in_caller_memory(args)) return -1;
  const uint32_t *w = args->w;
  return h(id, a1, a2, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9]);
}

extern "C" int32_t zubo_module_request_hook(uint32_t relative_id, uint32_t a1, uint32_t a2,
                                            const zubo_request_args *args) {
  // Request 0x50000 belongs to the application layer's dispatcher, which
  // checks the record and its structures against the caller's memory itself.
  if (relative_id + ZUBO_ID_BASE == ZUBO_NIMB_REQUEST_ID) {
    zubo_nimb_hook hook = g_nimb_hook;
    return hook ? hook(a1, a2, reinterpret_cast<uint32_t>(args)) : ZUBO_STATUS_NOT_REGISTERED;
  }
  return zubo_dispatch_request(relative_id, a1, a2, args);
}

extern "C" uint32_t zubo_registry_startup_failures(void) { return g_startup_failures; }

extern "C" void zubo_nimb_request_hook_set(zubo_nimb_hook hook) { g_nimb_hook = hook; }

extern "C" void zubo_nimb_words_hook_set(zubo_nimb_words_hook hook) { g_nimb_words_hook = hook; }

extern "C" int32_t zubo_nimb_request_words(uint32_t operation, uint32_t descriptor, const uint32_t *record_words) {
  zubo_nimb_words_hook hook = g_nimb_words_hook;
  return hook ? hook(operation, descriptor, record_words) : ZUBO_STATUS_NOT_REGISTERED;
}

extern "C" void zubo_nimb_stop_hook_set(void (*stopped)(const void *module)) { g_nimb_stopped = stopped; }
