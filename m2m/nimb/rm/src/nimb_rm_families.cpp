// The family table of the request manager: each family's dispatcher and
// the firmware's sizes of its structures, and the dispatchers of the
// families whose services this image has. A family whose service is not in
// the image answers NIMB_REQIND_ERROR_NOT_AVAILABLE and leaves the response
// untouched; its row names what it waits for.
#include <string.h>

#include <array>
#include <utility>

#include "nimb_appmng.h"
#include "nimb_fota.h"
#include "nimb_item.h"
#include "nimb_power.h"
#include "nimb_rtc.h"
#include "nimb_trace.h"
#include "nimb_os.h"
#include "nimb_rm_internal.h"
#include "nimb_rm_lwm2m.h"
#include "tx_api.h"
#include "vekt_intlock.h"

using namespace nimb_rm;

namespace {

void put_word(void *structure, uint32_t offset, uint32_t value) {
  memcpy(static_cast<uint8_t *>(structure) + offset, &value, sizeof value);
}
uint32_t get_word(const void *structure, uint32_t offset) {
  uint32_t v;
  memcpy(&v, static_cast<const uint8_t *>(structure) + offset, sizeof v);
  return v;
}

// The module manager's pool that module images are loaded into, found
// among the kernel's byte pools by its name.
bool module_pool_sizes(uint32_t *size, uint32_t *free_bytes) {
  // The nimb pool's kernel control block heads the walk of the kernel's
  // byte pools.
  auto *first = static_cast<TX_BYTE_POOL *>(nimb_os_pool_kernel_object(nimb_os_mem_pool()));
  if (!first) return false;
  TX_BYTE_POOL *p = first;
  UINT posture = tx_interrupt_control(TX_INT_DISABLE);
  bool found = false;
  for (int guard = 0; p && guard < 256; guard++) {
    CHAR *name = nullptr;
    ULONG available = 0;
    TX_BYTE_POOL *next = nullptr;
    if (tx_byte_pool_info_get(p, &name, &available, nullptr, nullptr, nullptr, &next) != TX_SUCCESS) break;
    if (name && strcmp(name, "txm_module_memory") == 0) {
      *size = p->tx_byte_pool_size > 8 ? p->tx_byte_pool_size - 8 : p->tx_byte_pool_size;
      *free_bytes = available;
      found = true;
      break;
    }
    p = next;
    if (p == first) break;
  }
  tx_interrupt_control(posture);
  return found;
}

// ---- family 11: the hardware timer's service callback and worker

// Timers whose last expiry is still on its way to the application. The
// timer service's task must not wait for an application: an expiry that
// comes while the one before is undelivered is dropped (and counted).
constexpr uint32_t kExpiriesInFlight = 64;
uint32_t g_in_flight[kExpiriesInFlight];
uint32_t g_expiries_dropped;
ULONG g_in_flight_run = ~0ul;

bool mark_in_flight(uint32_t timer) {
  vekt_int_lock_guard lock;
  if (tx_port_first_in_run(&g_in_flight_run)) memset(g_in_flight, 0, sizeof g_in_flight);
  uint32_t *free_slot = nullptr;
  for (uint32_t &t : g_in_flight) {
    if (t == timer) return false;
    if (!t && !free_slot) free_slot = &t;
  }
  if (!free_slot) return false;
  *free_slot = timer;
  return true;
}

void clear_in_flight(uint32_t timer) {
  vekt_int_lock_guard lock;
  for (uint32_t &t : g_in_flight)
    if (t == timer) t = 0;
}

void hwtmr_callback_priv(uint32_t timer, uint32_t, uint16_t, uint32_t, nimb_rm_context *context) {
  nimb_event8 event{};
  event.timer = nimb_rm_handle_application(context, NIMB_FAMILY_HW_TIMER, timer);
  nimb_rm_ind(NIMB_FAMILY_HW_TIMER, 0, &event, sizeof event, nullptr, 0, context);
  clear_in_flight(timer);
}

// On the timer service's thread: only posts.
void hwtmr_service_callback(nimb_hw_timer_t timer, uint32_t context) {
  const uint32_t t = reinterpret_cast<uint32_t>(timer);
  if (!mark_in_flight(t)) {
    g_expiries_dropped++;
    return;
  }
  nimb_rm_callback_record r{};
  r.words[0] = t;
  r.context = reinterpret_cast<nimb_rm_context *>(context);
  r.worker = hwtmr_callback_priv;
  if (nimb_rm_post_callback(&r) != 0) clear_in_flight(t);
}

int32_t handle_count(nimb_rm_context *c, uint16_t family) {
  return c ? nimbList_count(c->families[family].handles) : 0;
}

// The families whose services are not in the image: each dispatcher
// checks what its family checks before any operation (the subfamily's
// range and its unused codes, a missing structure) and answers every
// operation it would call with "not available", leaving the response
// untouched. The row says which service the family waits for.
enum class needs : uint8_t { none, response };

struct unbuilt_family {
  uint16_t last;          // subfamilies 0 to last
  uint16_t unused[3];     // codes of the range with no operation (0: none past the first)
  uint8_t unused_count;
  needs checks;
};

constexpr unbuilt_family kUnbuilt[NIMB_FAMILIES] = {
    {},                                       // 0 the request manager's own
    {},                                       // 1 file system: built
    {},                                       // 2 SMS: built
    {},                                       // 3 GNSS: built
    {},                                       // 4 PDP: built
    {},                                       // 5 sockets: built (names resolved through the context's servers)
    {},                                       // 6 SSL: built
    {},                                       // 7 OS: built
    {8, {1, 5}, 2, needs::none},              // 8 SIM: the SIM API's operations are defined nowhere in this image
    {},                                       // 9 network: built
    {},                                       // 10 information: built
    {},                                       // 11 hardware timer: built
    {},                                       // 12 AT parser: built (subfamilies 0 to 5)
    {},                                       // 13 raw IP: built
    {},                                       // 14 GPIO: built
    {},                                       // 15 USB: built (opens the composition's serial ports; default: /dev/USB0-2)
    {},                                       // 16 UART: built
    {},                                       // 17 I2C: built
    {},                                       // 18 SPI: built
    {},                                       // 19 RTC: built
    {},                                       // 20 power: built
    {},                                       // 21 AT instance: built
    {},                                       // 22 trace: built
    {},                                       // 23 firmware update: built
    {},                                       // 24 backup: built
    {},                                       // 25 LwM2M: built (answers once the agent gave its operations)
    // 26 to 28: the APIs are built, but no request layout past the handle
    // is defined for their operations, so nothing can be passed on.
    {70, {2, 3, 68}, 3, needs::none},         // 26 crypto
    {9, {}, 0, needs::none},                  // 27 secure storage
    {15, {}, 0, needs::none},                 // 28 secure-storage crypto
    {},                                       // 29 application manager: built
};

uint32_t unbuilt(uint16_t family, uint16_t sub, void *, void *response) {
  const unbuilt_family &f = kUnbuilt[family];
  switch (f.checks) {
  case needs::none: break;
  case needs::response:
    if (!response) {
      NIMB_TRACE("nimb_gnss_dispatcher_req_priv - nimb_resp == NULL - NIMB_REQIND_ERROR_INVALID_PARAMETER");
      return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    }
    break;
  }
  if (family == NIMB_FAMILY_SIM) NIMB_TRACE_1("nimb_sim_dispatcher_req_priv %d", sub);
  if (family == NIMB_FAMILY_ATP) NIMB_TRACE_1("nimb_atp_dispatcher_req_priv %d", sub);
  if (sub > f.last) return NIMB_REQIND_ERROR_SUBFAMILY;
  for (uint8_t i = 0; i < f.unused_count; i++)
    if (f.unused[i] == sub) return NIMB_REQIND_ERROR_SUBFAMILY;
  return NIMB_REQIND_ERROR_NOT_AVAILABLE;
}

template <uint16_t F>
uint32_t unbuilt_dispatcher(uint16_t sub, void *request, void *response, nimb_rm_context *) {
  return unbuilt(F, sub, request, response);
}

// Families 26 to 28 run on "TaskSuppReqInd", one request at a time, not on
// the caller's thread.
template <uint16_t F>
uint32_t support_dispatcher(uint16_t sub, void *request, void *response, nimb_rm_context *context) {
  nimb_rm_support_request r{};
  r.context = context;
  r.subfamily = sub;
  r.request = request;
  r.response = response;
  r.dispatcher = unbuilt_dispatcher<F>;
  return nimb_rm_support_call(&r);
}

template <size_t... F>
constexpr std::array<nimb_rm_dispatcher, NIMB_FAMILIES> unbuilt_families(std::index_sequence<F...>) {
  return {{unbuilt_dispatcher<static_cast<uint16_t>(F)>...}};
}

// Every family answers as one not built unless its service is in the image.
constexpr std::array<nimb_rm_dispatcher, NIMB_FAMILIES> make_families() {
  auto t = unbuilt_families(std::make_index_sequence<NIMB_FAMILIES>{});
  t[NIMB_FAMILY_RM] = nullptr;  // takes the target word too
  t[NIMB_FAMILY_FS] = nimb_fs_dispatcher_req_priv;
  t[NIMB_FAMILY_SMS] = nimb_sms_dispatcher_req_priv;
  t[NIMB_FAMILY_GNSS] = nimb_gnss_dispatcher_req_priv;
  t[NIMB_FAMILY_PDP] = nimb_pdp_dispatcher_req_priv;
  t[NIMB_FAMILY_NET] = nimb_net_dispatcher_req_priv;
  t[NIMB_FAMILY_SOCKET] = nimb_socket_dispatcher_req_priv;
  t[NIMB_FAMILY_SSL] = nimb_ssl_dispatcher_req_priv;
  t[NIMB_FAMILY_IPRAW] = nimb_ipraw_dispatcher_req_priv;
  t[NIMB_FAMILY_OS] = nimb_os_dispatcher_req_priv;
  t[NIMB_FAMILY_INFO] = nimb_info_dispatcher_req_priv;
  t[NIMB_FAMILY_HW_TIMER] = nimb_hwTmr_dispatcher_req_priv;
  t[NIMB_FAMILY_ATP] = nimb_atp_dispatcher_req_priv;
  t[NIMB_FAMILY_GPIO] = nimb_gpio_dispatcher_req_priv;
  t[NIMB_FAMILY_USB] = nimb_usb_dispatcher_req_priv;
  t[NIMB_FAMILY_UART] = nimb_uart_dispatcher_req_priv;
  t[NIMB_FAMILY_I2C] = nimb_i2c_dispatcher_req_priv;
  t[NIMB_FAMILY_SPI] = nimb_spi_dispatcher_req_priv;
  t[NIMB_FAMILY_RTC] = nimb_rtc_dispatcher_req_priv;
  t[NIMB_FAMILY_POWER] = nimb_power_dispatcher_req_priv;
  t[NIMB_FAMILY_ATI] = nimb_ati_dispatcher_req_priv;
  t[NIMB_FAMILY_TRACE] = nimb_trace_dispatcher_req_priv;
  t[NIMB_FAMILY_FOTA] = nimb_fota_dispatcher_req_priv;
  t[NIMB_FAMILY_BACKUP] = nimb_backup_dispatcher_req_priv;
  t[NIMB_FAMILY_LWM2M] = nimb_lwm2m_dispatcher_req_priv;
  t[NIMB_FAMILY_CRYPTO] = support_dispatcher<NIMB_FAMILY_CRYPTO>;
  t[NIMB_FAMILY_SECURE_MS] = support_dispatcher<NIMB_FAMILY_SECURE_MS>;
  t[NIMB_FAMILY_SECURE_MS_CRYPTO] = support_dispatcher<NIMB_FAMILY_SECURE_MS_CRYPTO>;
  t[NIMB_FAMILY_APP_MANAGER] = nimb_appMng_dispatcher_req_priv;
  return t;
}
constexpr std::array<nimb_rm_dispatcher, NIMB_FAMILIES> kFamilies = make_families();


}  // namespace

extern "C" uint32_t nimb_rm_hw_timer_expiries_dropped(void) { return g_expiries_dropped; }

// What a stopped module's context still holds in the families built: its
// hardware timers, which would go on expiring into nobody.
extern "C" void nimb_rm_release_family_objects(nimb_rm_context *context) {
  uint32_t timer = 0;
  while (nimb_rm_handle_take_first(context, NIMB_FAMILY_HW_TIMER, nullptr, &timer))
    nimb_os_hwTmr_deinit(reinterpret_cast<nimb_hw_timer_t>(timer));
  nimb_fs_release_context(context);
  nimb_rtc_release_context(context);
  nimb_power_release_context(context);
  nimb_uart_release_context(context);
  nimb_info_release_context(context);
  nimb_ati_release_context(context);
  nimb_atp_release_context(context);
  nimb_gnss_release_context(context);
  nimb_pdp_release_context(context);
  nimb_net_release_context(context);
  nimb_sms_release_context(context);
  // The connections before the sockets they ride on.
  nimb_ssl_release_context(context);
  nimb_socket_release_context(context);
  nimb_ipraw_release_context(context);
  nimb_backup_release_context(context);
  nimb_fota_release_context(context);
  nimb_lwm2m_release_context(context);
  nimb_usb_release_context(context);
  nimb_gpio_release_context(context);
  nimb_i2c_release_context(context);
  nimb_spi_release_context(context);
}

extern "C" nimb_rm_dispatcher nimb_rm_family_dispatcher(uint16_t family) {
  return family < NIMB_FAMILIES ? kFamilies[family] : nullptr;
}

// The firmware's structure sizes of the families it serves; a family not
// served reports none, so that its requests are not adapted.
extern "C" uint16_t nimb_rm_private_size(uint16_t family, uint16_t subfamily, uint32_t which) {
  switch (family) {
  case NIMB_FAMILY_RM:
    if (subfamily == NIMB_RM_SUB_CREATE_CONTEXT) return which ? sizeof(nimb_rm_word_resp) : 0;
    if (subfamily == NIMB_RM_SUB_SERVE) return which ? sizeof(nimb_rm_word_resp) : sizeof(nimb_rm_serve_req);
    return 0;
  case NIMB_FAMILY_OS:
    if (subfamily == NIMB_OS_SUB_TICK_LENGTH) return which ? sizeof(nimb_rm_word_resp) : sizeof(nimb_os_plain_req);
    if (subfamily == NIMB_OS_SUB_MODULE_POOL)
      return which ? sizeof(nimb_rm_word_resp) : sizeof(nimb_os_module_pool_req);
    return 0;
  case NIMB_FAMILY_FS:
    if (subfamily == NIMB_FS_SUB_READDIR) return which ? sizeof(nimb_fs_dirent_resp) : sizeof(nimb_fs_req);
    if (subfamily <= NIMB_FS_SUB_ERRNO) return which ? sizeof(nimb_rm_word_resp) : sizeof(nimb_fs_req);
    return 0;
  case NIMB_FAMILY_HW_TIMER:
    if (subfamily <= NIMB_HWTMR_SUB_GET_TIME) return which ? sizeof(nimb_rm_word_resp) : sizeof(nimb_hwtmr_req);
    return 0;
  case NIMB_FAMILY_GNSS:
    if (subfamily <= NIMB_GNSS_SUB_STOP) return which ? sizeof(nimb_rm_word_resp) : sizeof(nimb_dev_req);
    return 0;
  case NIMB_FAMILY_PDP:
    if (subfamily <= NIMB_PDP_SUB_DEFAULT_CID_GET) return which ? sizeof(nimb_rm_word_resp) : sizeof(nimb_pdp_req);
    return 0;
  case NIMB_FAMILY_SMS:
    if (subfamily <= NIMB_SMS_SUB_STORAGE_INDEXES) return which ? sizeof(nimb_rm_word_resp) : sizeof(nimb_sms_req);
    return 0;
  case NIMB_FAMILY_NET:
    if (subfamily <= NIMB_NET_SUB_EDRX_SET) return which ? sizeof(nimb_rm_word_resp) : sizeof(nimb_net_req);
    return 0;
  case NIMB_FAMILY_SOCKET:
    if (subfamily <= NIMB_SOCKET_SUB_SET_CID) return which ? sizeof(nimb_rm_word_resp) : sizeof(nimb_socket_req);
    return 0;
  case NIMB_FAMILY_SSL:
    if (subfamily <= NIMB_SSL_SUB_CERT_DELETE) return which ? sizeof(nimb_rm_word_resp) : sizeof(nimb_ssl_req);
    return 0;
  case NIMB_FAMILY_IPRAW:
    if (subfamily <= NIMB_IPRAW_SUB_RECV) return which ? sizeof(nimb_rm_word_resp) : sizeof(nimb_ipraw_req);
    return 0;
  case NIMB_FAMILY_INFO:
    if (subfamily <= NIMB_INFO_SUB_GET) return which ? sizeof(nimb_rm_word_resp) : sizeof(nimb_dev_req);
    return 0;
  case NIMB_FAMILY_ATP:
    if (subfamily <= NIMB_ATP_SUB_RELEASE) return which ? sizeof(nimb_rm_word_resp) : sizeof(nimb_atp_req);
    return 0;
  case NIMB_FAMILY_RTC:
    if (subfamily <= NIMB_RTC_SUB_IOCTL) return which ? sizeof(nimb_rm_word_resp) : sizeof(nimb_dev_req);
    return 0;
  case NIMB_FAMILY_POWER:
    if (subfamily <= NIMB_POWER_SUB_REQUEST) return which ? sizeof(nimb_rm_word_resp) : sizeof(nimb_dev_req);
    return 0;
  case NIMB_FAMILY_TRACE:
    if (subfamily <= 4) return which ? sizeof(nimb_rm_word_resp) : sizeof(nimb_trace_req);
    return 0;
  case NIMB_FAMILY_ATI:
    if (subfamily <= NIMB_ATI_SUB_RECEIVE) return which ? sizeof(nimb_rm_word_resp) : sizeof(nimb_ati_req);
    return 0;
  case NIMB_FAMILY_USB:
    if (subfamily <= NIMB_USB_SUB_WRITE) return which ? sizeof(nimb_rm_word_resp) : sizeof(nimb_dev_req);
    return 0;
  case NIMB_FAMILY_GPIO:
    if (subfamily <= NIMB_GPIO_SUB_WRITE) return which ? sizeof(nimb_rm_word_resp) : sizeof(nimb_dev_req);
    return 0;
  case NIMB_FAMILY_I2C:
    if (subfamily <= NIMB_I2C_SUB_WRITE) return which ? sizeof(nimb_rm_word_resp) : sizeof(nimb_dev_req);
    return 0;
  case NIMB_FAMILY_SPI:
    if (subfamily <= NIMB_SPI_SUB_WRITE_READ) return which ? sizeof(nimb_rm_word_resp) : sizeof(nimb_spi_req);
    return 0;
  case NIMB_FAMILY_UART:
    if (subfamily <= NIMB_UART_SUB_WRITE) return which ? sizeof(nimb_rm_word_resp) : sizeof(nimb_dev_req);
    return 0;
  case NIMB_FAMILY_BACKUP:
    if (subfamily <= NIMB_BACKUP_SUB_SET_ENABLE) return which ? sizeof(nimb_rm_word_resp) : sizeof(nimb_dev_req);
    return 0;
  case NIMB_FAMILY_APP_MANAGER:
    if (subfamily <= NIMB_APPMNG_SUB_NOTHING) return which ? sizeof(nimb_rm_word_resp) : sizeof(nimb_appmng_req);
    return 0;
  default:
    return 0;
  }
}

extern "C" uint32_t nimb_os_dispatcher_req_priv(uint16_t subfamily, void *request, void *response,
                                                nimb_rm_context *context) {
  if (!request || !response) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
  switch (subfamily) {
  case NIMB_OS_SUB_TICK_LENGTH: {
    const float tick = NIMB_OS_TICK_MS;
    uint32_t bits;
    memcpy(&bits, &tick, sizeof bits);
    put_word(response, 4, bits);
    return 0;
  }
  case NIMB_OS_SUB_MODULE_POOL: {
    uint32_t size_at = get_word(request, 4), free_at = get_word(request, 8);
    if (!size_at || !free_at) return 0;
    // Both places are the application's: checked before anything is read.
    if ((size_at & 3u) || (free_at & 3u) || !in_context(context, size_at, 4) || !in_context(context, free_at, 4))
      return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    uint32_t size = 0, free_bytes = 0;
    if (!module_pool_sizes(&size, &free_bytes)) return NIMB_REQIND_ERROR_NOT_AVAILABLE;
    put_word(reinterpret_cast<void *>(size_at), 0, size);
    put_word(reinterpret_cast<void *>(free_at), 0, free_bytes);
    put_word(response, 4, 0);
    return 0;
  }
  default:
    return NIMB_REQIND_ERROR_SUBFAMILY;
  }
}

extern "C" uint32_t nimb_hwTmr_dispatcher_req_priv(uint16_t subfamily, void *request, void *response,
                                                   nimb_rm_context *context) {
  if (!request || !response) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
  // Only a known subfamily's request was enlarged to the whole record: an
  // unknown one's may be as short as its size word.
  if (subfamily > NIMB_HWTMR_SUB_GET_TIME) return NIMB_REQIND_ERROR_SUBFAMILY;
  nimb_hwtmr_req req;
  memcpy(&req, request, sizeof req);
  auto *timer = reinterpret_cast<nimb_hw_timer_t>(nimb_rm_handle_firmware(context, NIMB_FAMILY_HW_TIMER, req.timer));
  uint32_t result;
  switch (subfamily) {
  case NIMB_HWTMR_SUB_CREATE: {
    nimb_hwtmr_app_attr app;
    if ((req.timer & 3u) || !in_context(context, req.timer, sizeof app)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    memcpy(&app, reinterpret_cast<const void *>(req.timer), sizeof app);
    app.flags &= static_cast<uint8_t>(~1u);
    reinterpret_cast<nimb_hwtmr_app_attr *>(req.timer)->flags = app.flags;
    // An application's share of the family: a few timers, none faster than
    // the application timers may run.
    if (context && context->module) {
      if (handle_count(context, NIMB_FAMILY_HW_TIMER) >= static_cast<int32_t>(NIMB_RM_APP_HW_TIMERS)) {
        put_word(response, 4, NIMB_HW_TMR_NO_MEMORY);
        return 0;
      }
      if (req.period_us && req.period_us < NIMB_RM_APP_HW_TIMER_MIN_US) req.period_us = NIMB_RM_APP_HW_TIMER_MIN_US;
    }
    uint32_t periodic = req.flags_given == 1 ? req.periodic : app.periodic;
    uint32_t auto_start = req.flags_given == 1 ? req.auto_start : app.auto_start;
    nimb_os_attr_t attr = nullptr;
    result = nimb_os_hwTmr_setAttrItem(&attr, 6, NIMB_OS_ATTR_CREATE, NIMB_HW_TMR_ITEM_CALLBACK,
                                       NIMB_HW_TMR_ITEM_ARGUMENT, NIMB_HW_TMR_ITEM_PERIOD_US, NIMB_HW_TMR_ITEM_PERIODIC,
                                       NIMB_HW_TMR_ITEM_AUTO_START, 0u,
                                       reinterpret_cast<uint32_t>(hwtmr_service_callback),
                                       reinterpret_cast<uint32_t>(context), req.period_us, periodic, auto_start);
    nimb_hw_timer_t made = nullptr;
    if (result == 0) result = nimb_os_hwTmr_init(&made, &attr);
    if (attr) nimb_os_hwTmr_setAttrItem(&attr, 1, NIMB_OS_ATTR_DELETE, 0u);
    if (made && !nimb_rm_handle_add(context, NIMB_FAMILY_HW_TIMER, reinterpret_cast<uint32_t>(made), req.timer)) {
      // A second timer under the same handle could never be reached.
      nimb_os_hwTmr_deinit(made);
      if (result == 0) result = NIMB_HW_TMR_WRONG;
    }
    break;
  }
  case NIMB_HWTMR_SUB_DELETE:
    result = nimb_os_hwTmr_deinit(timer);
    if (result == 0) nimb_rm_handle_remove(context, NIMB_FAMILY_HW_TIMER, req.timer);
    break;
  case NIMB_HWTMR_SUB_START: result = nimb_os_hwTmr_start(timer); break;
  case NIMB_HWTMR_SUB_STOP: result = nimb_os_hwTmr_stop(timer); break;
  case NIMB_HWTMR_SUB_GET_ITEM: {
    if ((req.out & 3u) || !in_context(context, req.out, 4)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    uint32_t value = 0;
    result = nimb_os_hwTmr_getItem(timer, req.selector, &value);
    if (result == 0) put_word(reinterpret_cast<void *>(req.out), 0, value);
    break;
  }
  case NIMB_HWTMR_SUB_GET_TIME: {
    if ((req.out & 3u) || !in_context(context, req.out, 8)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    uint64_t now = 0;
    memcpy(&now, reinterpret_cast<const void *>(req.out), sizeof now);
    result = nimb_os_hwTmr_getTime(&now);
    memcpy(reinterpret_cast<void *>(req.out), &now, sizeof now);
    break;
  }
  default:
    return NIMB_REQIND_ERROR_SUBFAMILY;
  }
  put_word(response, 4, result);
  return 0;
}
