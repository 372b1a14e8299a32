// The agent utilities: device data, per-agent handles, application data,
// update hooks and markers, the radio-disable period, state clean-up and
// the debug URC lines.
#include "ostra_lwm2m_utils.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "nimb_info.h"
#include "nimb_nv.h"
#include "nimb_os_task.h"
#include "nimb_rtc.h"
#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils_files.h"
#include "ostra_lwm2m_utils_os.h"

#define LWM2M_SRC "ostra_lwm2m_utils"
#include "ostra_lwm2m_utils_debug.h"

namespace {

constexpr uint32_t kInfoSelectors = 14;
constexpr uint32_t kTidSize = 35;
constexpr uint32_t kIccidSize = 21;
constexpr uint32_t kMsisdnRetryMs = 30000;
constexpr uint32_t kRadioTimerMs = 10000;
const char kFotaSuccess[] = "FOTA_SUCCESS";
const char kFotaKrv[] = "FOTA_LWM2M_KRV";
const char kFotaCar[] = "FOTA_LWM2M_CAR";

nimb_os_mtx_t g_data_mtx;
lwm2m_info_source_fn g_info_source;

lwm2m_generic_data g_appdata[LWM2M_APPDATA_INSTANCES][2];
uint8_t g_agent_flag;

struct radio_state {
  uint16_t period;
  uint32_t start;
  uint32_t deadline;
  nimb_hw_timer_t timer;
  uint32_t context;
  int32_t rtc;
};
radio_state g_radio = {0, 0, 0, nullptr, 0, -1};

// The exchange is the agent's: the period's timer calls this on the timer
// thread, which has no system family of its own. The persistent flag rides
// in the mode's high byte.
int32_t system_operating_mode(uint32_t agent, uint8_t mode, uint8_t persistent) {
  return ostra_lwm2m_utils_sys_set_operating_mode(agent, static_cast<uint16_t>(persistent << 8 | mode));
}
lwm2m_operating_mode_fn g_operating_mode = system_operating_mode;

struct data_lock {
  nimb_os_mtx_t m;
  bool held;
  data_lock(const char *file, uint32_t line) : m(Lwm2mData_GetMutex()) {
    held = Lwm2mData_Lock(m, file, line) == 0;
  }
  ~data_lock() {
    if (held) Lwm2mData_Unlock(m, LWM2M_SRC, __LINE__);
  }
};

// A handle of the calling agent, 0 when its slot is empty.
uint32_t slot(uint32_t index) { return getTaskLwm2mHandle(0, index); }

bool marker_exists(const char *name) { return ostra_lwm2m_utils_files_exists(name) == 0; }

// The agent's folder under "lwm2m" (mode 1) or at the root.
int agent_path(char *out, uint32_t size, uint32_t under_lwm2m, const char *agent, const char *name) {
  int n = under_lwm2m ? snprintf(out, size, "lwm2m/%s/%s", agent, name) : snprintf(out, size, "/%s/%s", agent, name);
  return n > 0 && static_cast<uint32_t>(n) < size ? 0 : -1;
}

}  // namespace

extern "C" {

uint32_t ostra_lwm2m_current_agent_index(void) { return getTaskIndex(0); }

nimb_os_mtx_t Lwm2mData_GetMutex(void) {
  if (g_data_mtx) return g_data_mtx;
  nimb_os_mtx_guard g(lwm2m_mtx_app_config());
  if (!g_data_mtx) {
    nimb_os_attr_t attr = nullptr;
    nimb_os_mtx_t m = nullptr;
    if (nimb_os_mtx_setAttrItem(&attr, 3, NIMB_OS_ATTR_CREATE, NIMB_OS_ITEM_KERNEL_NAME, NIMB_OS_MTX_ITEM_INHERIT, 0u,
                                reinterpret_cast<uint32_t>("lwm2mDataMtx"), 1u) == 0)
      nimb_os_mtx_init(&m, &attr);
    if (attr) nimb_os_mtx_setAttrItem(&attr, 1, NIMB_OS_ATTR_DELETE, 0u);
    g_data_mtx = m;
  }
  return g_data_mtx;
}

int32_t Lwm2mData_Lock(nimb_os_mtx_t mtx, const char *file, uint32_t line) {
  uint32_t e = mtx ? nimb_os_mtx_get(mtx, 0xFFFFFFFFu) : 1u;
  if (e != 0) {
    ostra_lwm2m_utils_debug_trace(file, line, TC_LWM2M, LWM2M_LVL_ERROR, "Error acquiring mutex %X. ERR %d ",
                                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(mtx)), static_cast<int>(e));
    return -1;
  }
  return 0;
}

int32_t Lwm2mData_Unlock(nimb_os_mtx_t mtx, const char *file, uint32_t line) {
  uint32_t e = mtx ? nimb_os_mtx_put(mtx) : 1u;
  if (e != 0) {
    ostra_lwm2m_utils_debug_trace(file, line, TC_LWM2M, LWM2M_LVL_ERROR, "Error releasing mutex %X. ERR %d ",
                                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(mtx)), static_cast<int>(e));
    return -1;
  }
  return 0;
}

// ---- device data ----

int32_t ostra_lwm2m_utils_get_info(char *buffer, uint32_t size, uint32_t selector, const uint32_t *agent) {
  if (selector >= kInfoSelectors || !buffer || !size) {
    LWM2M_ERR("ostra_lwm2m_utils_get_info(%d) fails! INVALID ARGS", static_cast<int>(selector));
    return -2;
  }
  // Another agent's handle is its own; only the calling agent's slot is
  // reachable from here.
  if (agent && *agent != ostra_lwm2m_current_agent_index()) {
    LWM2M_ERR("ostra_lwm2m_utils_get_info(%d) fails! INVALID HANDLE", static_cast<int>(selector));
    return -1;
  }
  auto h = reinterpret_cast<nimb_info_handle>(slot(LWM2M_HND_INFO));
  if (!h && !g_info_source) {
    LWM2M_ERR("ostra_lwm2m_utils_get_info(%d) fails! INVALID HANDLE", static_cast<int>(selector));
    return -1;
  }
  const char *text = nullptr;
  uint32_t r = g_info_source ? g_info_source(selector, &text) : nimb_info_get(h, selector, &text);
  if (r != 1 || !text) {
    LWM2M_ERR("ostra_lwm2m_utils_get_info(%d) fails! ERR %d. PTR %s", static_cast<int>(selector), static_cast<int>(r),
              text ? "OK" : "NOK");
    return -1;
  }
  size_t n = strlen(text);
  if (n >= size) {
    LWM2M_ERR("ostra_lwm2m_utils_get_info(%d) fails! LEN ERROR ", static_cast<int>(selector));
    return -1;
  }
  memcpy(buffer, text, n + 1);
  return 0;
}

#define LWM2M_INFO_ACCESSOR(fn, selector)                                    \
  int32_t fn(char *buffer, uint32_t size) {                                  \
    int32_t r = ostra_lwm2m_utils_get_info(buffer, size, selector, nullptr); \
    if (r != 0) LWM2M_ERR(#fn " fails!");                                    \
    return r;                                                                \
  }
LWM2M_INFO_ACCESSOR(ostra_lwm2m_utils_get_imei, NIMB_INFO_SERIAL)
LWM2M_INFO_ACCESSOR(ostra_lwm2m_utils_get_factory_imei, NIMB_INFO_FACTORY_SERIAL)
LWM2M_INFO_ACCESSOR(ostra_lwm2m_utils_get_model, NIMB_INFO_MODEL)
LWM2M_INFO_ACCESSOR(ostra_lwm2m_utils_get_manufacturer, NIMB_INFO_MANUFACTURER)
LWM2M_INFO_ACCESSOR(ostra_lwm2m_utils_get_fw_version, NIMB_INFO_FW_VERSION)
LWM2M_INFO_ACCESSOR(ostra_lwm2m_utils_get_hw_version, NIMB_INFO_HW_REVISION)
LWM2M_INFO_ACCESSOR(ostra_lwm2m_utils_get_imsi, NIMB_INFO_IMSI)
#undef LWM2M_INFO_ACCESSOR

// The resources that show the software version carry the version alone,
// without a title or line ends. The modem's string is a title ended by a
// bare line feed, then the version up to a carriage return (the line the
// information API gives as the firmware version); a string whose first
// line ends in CR LF, or that has one line, starts with the version.
int32_t ostra_lwm2m_utils_get_sw_version(char *buffer, uint32_t size) {
  int32_t r = ostra_lwm2m_utils_get_info(buffer, size, NIMB_INFO_SW_VERSION, nullptr);
  if (r != 0) {
    LWM2M_ERR("ostra_lwm2m_utils_get_sw_version fails!");
    return r;
  }
  char *line = buffer;
  const size_t first = strcspn(buffer, "\r\n");
  if (buffer[first] == '\n' && buffer[first + 1] != 0) line = buffer + first + 1;
  size_t n = strcspn(line, "\r\n");
  memmove(buffer, line, n);
  buffer[n] = 0;
  return 0;
}

int32_t ostra_lwm2m_utils_get_iccid(char *buffer) {
  return ostra_lwm2m_utils_get_info(buffer, kIccidSize, NIMB_INFO_ICCID, nullptr);
}

int32_t ostra_lwm2m_utils_get_smss(uint32_t agent, char *buffer, uint32_t size) {
  return ostra_lwm2m_utils_get_info(buffer, size, NIMB_INFO_SMS_REF, &agent);
}

int32_t ostra_lwm2m_utils_get_svn(char *buffer, uint32_t size) {
  int32_t r = ostra_lwm2m_utils_get_info(buffer, size, NIMB_INFO_IMEISV, nullptr);
  if (r != 0) return r;
  // Two digits always: "" reads "0" and "7" reads "07".
  size_t n = strlen(buffer);
  if (n == 0) {
    snprintf(buffer, size, "0");
  } else if (n == 1 && size >= 3) {
    buffer[2] = 0;
    buffer[1] = buffer[0];
    buffer[0] = '0';
  } else if (n == 1) {
    LWM2M_ERR("ostra_lwm2m_utils_get_svn value could be compromised!");
  }
  return 0;
}

int32_t ostra_lwm2m_utils_get_smss_value(uint32_t agent, uint32_t *value) {
  if (!value) {
    LWM2M_ERR("Invalid argument");
    return -2;
  }
  char text[4] = {};
  if (ostra_lwm2m_utils_get_smss(agent, text, sizeof text) != 0) {
    LWM2M_ERR("Error retrieving SMSS");
    return -1;
  }
  size_t n = strlen(text);
  uint32_t v = 0;
  for (size_t k = 0; k < n; ++k) {
    if (text[k] < '0' || text[k] > '9') n = 0;
    else v = v * 10 + static_cast<uint32_t>(text[k] - '0');
  }
  if (n < 1 || n > 3) {
    LWM2M_ERR("Error retrieving SMSS, not valid string");
    return -1;
  }
  *value = v;
  return 0;
}

int32_t ostra_lwm2m_utils_get_tid_type(uint8_t *type) {
  char text[kTidSize] = {};
  if (!type) return -2;
  if (ostra_lwm2m_utils_get_info(text, sizeof text, NIMB_INFO_TERMINAL_ID, nullptr) != 0) return -1;
  if (text[33] == '0' || text[33] == '1') {
    *type = static_cast<uint8_t>(text[33] - '0');
    return 0;
  }
  LWM2M_ERR("ostra_lwm2m_utils_get_tid_type wrong tid_type %c", text[33] ? text[33] : '?');
  return -1;
}

int32_t ostra_lwm2m_utils_get_tid_value(char *buffer, uint32_t size) {
  if (!buffer || size != 33) {
    LWM2M_ERR("ostra_lwm2m_utils_get_tid_value fails! INVALID ARGS");
    return -2;
  }
  char text[kTidSize] = {};
  if (ostra_lwm2m_utils_get_info(text, sizeof text, NIMB_INFO_TERMINAL_ID, nullptr) != 0) return -1;
  memcpy(buffer, text, 32);
  buffer[32] = 0;
  return 0;
}

int32_t ostra_lwm2m_utils_get_msisdn(char *buffer, uint32_t size, uint32_t retry) {
  if (!buffer || !size) {
    LWM2M_ERR("ostra_lwm2m_utils_get_msisdn fails! INVALID ARGS");
    return -2;
  }
  auto h = reinterpret_cast<nimb_info_handle>(slot(LWM2M_HND_INFO));
  nimb_info_handle own = nullptr;
  if (!h && !g_info_source && nimb_info_init(&own) == 1) h = own;
  if (!h && !g_info_source) {
    LWM2M_ERR("ostra_lwm2m_utils_get_msisdn fails! INVALID HANDLE");
    return -2;
  }
  // Verizon's agent keeps the national number only.
  const size_t keep = strcmp(getDefaultCustomizationName(), "VZW") == 0 ? 10 : 25;
  int32_t result = -1;
  for (uint32_t attempt = 1;; ++attempt) {
    const char *text = nullptr;
    uint32_t r = g_info_source ? g_info_source(NIMB_INFO_MSISDN, &text) : nimb_info_get(h, NIMB_INFO_MSISDN, &text);
    if (r != 1) {
      LWM2M_ERR("ostra_lwm2m_utils_get_msisdn ERROR!");
      result = -2;
    } else if (!text) {
      LWM2M_ERR("ostra_lwm2m_utils_get_msisdn fails! NULL DATA");
      result = -2;
    } else {
      size_t n = strlen(text);
      size_t from = n > keep ? n - keep : 0;
      if (n == 0 || n - from >= size) {
        LWM2M_ERR("ostra_lwm2m_utils_get_msisdn got tmpLen %d!", static_cast<int>(n));
        result = -1;
      } else {
        memcpy(buffer, text + from, n - from + 1);
        result = 0;
        break;
      }
    }
    if (!retry) break;
    LWM2M_LOG("Waiting msisdn info retry nr %d. Now wait %ld secs.", static_cast<int>(attempt),
              static_cast<long>(kMsisdnRetryMs / 1000));
    tx_thread_sleep(nimb_os_ms2ticks(kMsisdnRetryMs));
  }
  if (own && nimb_info_deinit(own) != 0) LWM2M_ERR("nimb_info_deinit failed!");
  return result;
}

void ostra_lwm2m_utils_info_source_set(lwm2m_info_source_fn fn) { g_info_source = fn; }

// ---- handles ----

int32_t ostra_lwm2m_utils_info_init(void) {
  if (slot(LWM2M_HND_INFO)) return 0;
  nimb_info_handle h = nullptr;
  if (nimb_info_init(&h) != 1 || !h) {
    LWM2M_ERR("ostra_lwm2m_utils_info_init failed");
    return -1;
  }
  if (setTaskLwm2mHandle(0, LWM2M_HND_INFO, reinterpret_cast<uint32_t>(h)) != 0) {
    LWM2M_ERR("ostra_lwm2m_utils_info_init failed - Not able to store handle value");
    nimb_info_deinit(h);
    return -1;
  }
  return 0;
}

int32_t ostra_lwm2m_utils_info_deinit(void) {
  uint32_t h = slot(LWM2M_HND_INFO);
  if (!h) return 0;
  nimb_info_deinit(reinterpret_cast<nimb_info_handle>(h));
  return setTaskLwm2mHandle(0, LWM2M_HND_INFO, 0);
}

int32_t ostra_lwm2m_utils_ati_init(nimb_ati_cb callback) {
  if (slot(LWM2M_HND_ATI)) return 0;
  nimb_ati_handle h = nullptr;
  uint32_t *user = getTaskLwm2mHandleData(0, LWM2M_HND_ATI);
  // The agent's own instance first, then the one its configuration names.
  if (nimb_ati_init(&h, LWM2M_AT_INSTANCE_FIRST, callback, user) != 1 || !h) {
    h = nullptr;
    if (nimb_ati_init(&h, getClientAtCmdInstance(), callback, user) != 1 || !h) {
      LWM2M_ERR("ostra_lwm2m_utils_ati_init failed");
      return -1;
    }
  }
  if (setTaskLwm2mHandle(0, LWM2M_HND_ATI, reinterpret_cast<uint32_t>(h)) != 0) {
    LWM2M_ERR("ostra_lwm2m_utils_ati_init failed - Not able to store handle value");
    nimb_ati_deinit(h);
    return -1;
  }
  return 0;
}

int32_t ostra_lwm2m_utils_ati_deinit(void) {
  uint32_t h = slot(LWM2M_HND_ATI);
  if (!h) return 0;
  nimb_ati_deinit(reinterpret_cast<nimb_ati_handle>(h));
  return setTaskLwm2mHandle(0, LWM2M_HND_ATI, 0);
}

int32_t ostra_lwm2m_utils_fota_init(nimb_fota_cb callback) {
  if (slot(LWM2M_HND_FOTA)) return 0;
  nimb_fota_handle h = nullptr;
  uint32_t *user = getTaskLwm2mHandleData(0, LWM2M_HND_FOTA);
  if (nimb_fota_init(&h, callback, user ? reinterpret_cast<void *>(*user) : nullptr) != 1) {
    LWM2M_ERR("nimb_fota_init failed");
    return -1;
  }
  if (!h) {
    LWM2M_ERR("nimb_fota_init failed - Not well initialized");
    return -1;
  }
  if (setTaskLwm2mHandle(0, LWM2M_HND_FOTA, reinterpret_cast<uint32_t>(h)) != 0) {
    LWM2M_ERR("ostra_lwm2m_utils_fota_init failed - Not able to store handle value");
    nimb_fota_deinit(h);
    return -1;
  }
  return 0;
}

int32_t ostra_lwm2m_utils_fota_deinit(void) {
  uint32_t h = slot(LWM2M_HND_FOTA);
  if (!h) return 0;
  nimb_fota_deinit(reinterpret_cast<nimb_fota_handle>(h));
  return setTaskLwm2mHandle(0, LWM2M_HND_FOTA, 0);
}

// The object-definition reader's handle (slot 14): its callback and user
// data are the caller's.
int32_t ostra_lwm2m_utils_xml_init(nimb_lwm2m_xml_cb callback, void *user) {
  if (slot(LWM2M_HND_XML)) return 0;
  nimb_lwm2m_xml_handle h = nullptr;
  if (nimb_lwm2m_xml_init(&h, callback, user) != 1 || !h) {
    LWM2M_ERR("ostra_lwm2m_utils_xml_init failed");
    return -1;
  }
  if (setTaskLwm2mHandle(0, LWM2M_HND_XML, reinterpret_cast<uint32_t>(h)) != 0) {
    LWM2M_ERR("ostra_lwm2m_utils_xml_init failed - Not able to store handle value");
    nimb_lwm2m_xml_deinit(h);
    return -1;
  }
  return 0;
}

int32_t ostra_lwm2m_utils_xml_deinit(void) {
  uint32_t h = slot(LWM2M_HND_XML);
  if (!h) return 0;
  nimb_lwm2m_xml_deinit(reinterpret_cast<nimb_lwm2m_xml_handle>(h));
  return setTaskLwm2mHandle(0, LWM2M_HND_XML, 0);
}

int32_t ostra_lwm2m_utils_stub(void) { return 0; }

// ---- NV items ----

}  // extern "C"

namespace {

constexpr uint32_t kIdentityItem = 50155;
constexpr uint32_t kHostItem = 50200;
constexpr uint32_t kNvSlot = 65;
constexpr uint32_t kNvSection = 130;

// One NV request of the calling agent: sent, then the callback's answer
// waited for on the agent's NV event; the status the callback left.
template <typename Send>
int32_t nv_exchange(Send send, const char *refused) {
  uint32_t h = slot(LWM2M_HND_NV);
  auto ev = reinterpret_cast<nimb_os_ev_t>(slot(LWM2M_HND_NV_EV));
  if (!h || !ev) {
    LWM2M_ERR(refused, -1);
    return -1;
  }
  uint32_t actual = 0;
  nimb_os_ev_get(ev, LWM2M_SIGNAL_MASK_NV, TX_OR_CLEAR, &actual, TX_NO_WAIT);  // a stale answer is no answer
  setTaskLwm2mNVStatus(0, -1);
  int32_t r = send(h);
  if (r != 1) {
    LWM2M_ERR(refused, static_cast<int>(r));
    return -1;
  }
  if (nimb_os_ev_get(ev, LWM2M_SIGNAL_MASK_NV, TX_OR_CLEAR, &actual, TX_WAIT_FOREVER) != 0) return -1;
  return getTaskLwm2mNVStatus(0) == 0 ? 0 : -1;
}

uint32_t nv_size(uint32_t item) {
  uint32_t size = slot(LWM2M_HND_NV) ? nimb_nv_get_size(slot(LWM2M_HND_NV), item) : 0;
  if (size == 0) LWM2M_ERR("nimb_nv_get_size Item %d SizeRead %d", static_cast<int>(item), static_cast<int>(size));
  return size;
}

// The whole item into a block of the nimb pool (the caller frees it).
int32_t nv_read_whole(uint32_t item, uint8_t **out, uint32_t *size) {
  *out = nullptr;
  *size = nv_size(item);
  if (*size == 0) return -1;
  auto *scratch = static_cast<uint8_t *>(nimb_os_calloc(1, *size));
  auto *copy = static_cast<uint8_t *>(nimb_os_calloc(1, *size + 1));
  int32_t r = -1;
  if (scratch && copy) {
    const uint32_t n = *size;
    r = nv_exchange([&](uint32_t h) { return nimb_nv_read(h, item, n, scratch); }, "nimb_nv_read error %d");
    if (r == 0 && getTaskLwm2mHandleNVData(0, reinterpret_cast<char *>(copy), *size + 1) != 0) r = -1;
  }
  nimb_os_free(scratch);
  if (r != 0) {
    nimb_os_free(copy);
    return -1;
  }
  *out = copy;
  return 0;
}

int32_t nv_write_whole(uint32_t item, const uint8_t *data, uint32_t size) {
  return nv_exchange([&](uint32_t h) { return nimb_nv_write(h, item, size, data); }, "nimb_nv_write error %d");
}

// The text slot at offset of the item into buffer (at most 65 bytes and
// never past the item's end, then terminated): 0, or -1.
int32_t nv_get_text(uint32_t item, uint32_t offset, char *buffer) {
  uint8_t *v = nullptr;
  uint32_t size = 0;
  if (nv_read_whole(item, &v, &size) != 0 || offset >= size) {
    nimb_os_free(v);
    return -1;
  }
  const uint32_t n = size - offset < kNvSlot ? size - offset : kNvSlot;
  memcpy(buffer, v + offset, n);
  buffer[n] = 0;
  nimb_os_free(v);
  return 0;
}

// The text into its zeroed slot (a text of 65 characters or more fills it
// without a terminator), the item written back whole.
int32_t nv_set_text(uint32_t item, uint32_t offset, const char *text) {
  uint8_t *v = nullptr;
  uint32_t size = 0;
  if (nv_read_whole(item, &v, &size) != 0 || offset >= size) {
    nimb_os_free(v);
    return -1;
  }
  const uint32_t room = size - offset < kNvSlot ? size - offset : kNvSlot;
  const size_t len = strnlen(text, room);
  memset(v + offset, 0, room);
  memcpy(v + offset, text, len);
  int32_t r = nv_write_whole(item, v, size);
  nimb_os_free(v);
  return r;
}

}  // namespace

extern "C" {

int32_t ostra_lwm2m_utils_nv_init(void) {
  lwm2m_task_details *record = getTaskDetails(0);
  if (!record) {
    LWM2M_ERR("ostra_lwm2m_utils_nv_init failed - NULL data ptr");
    return -1;
  }
  if (!slot(LWM2M_HND_NV)) {
    uint32_t h = 0;
    if (nimb_nv_init(&h, lwm2m_nvCallback, record) != 1 || !h) {
      LWM2M_ERR("ostra_lwm2m_utils_nv_init failed");
      return -1;
    }
    if (setTaskLwm2mHandle(0, LWM2M_HND_NV, h) != 0) {
      LWM2M_ERR("ostra_lwm2m_utils_nv_init failed - Not able to store handle value");
      nimb_nv_deinit(h);
      return -1;
    }
  }
  if (!slot(LWM2M_HND_NV_EV)) {
    nimb_os_ev_t ev = nullptr;
    if (ostra_lwm2m_utils_os_ev_init(&ev) != 0 || !ev) {
      LWM2M_ERR("nvOS init failed - Not well initialized");
      return -1;
    }
    if (setTaskLwm2mHandle(0, LWM2M_HND_NV_EV, reinterpret_cast<uint32_t>(ev)) != 0) {
      LWM2M_ERR("nvOS init failed - Not able to store handle value");
      ostra_lwm2m_utils_os_ev_deinit(ev);
      return -1;
    }
  }
  return 0;
}

int32_t ostra_lwm2m_utils_nv_deinit(void) {
  int32_t r = 0;
  if (uint32_t h = slot(LWM2M_HND_NV)) {
    if (nimb_nv_deinit(h) != 1) r = -1;
    setTaskLwm2mHandle(0, LWM2M_HND_NV, 0);
  }
  if (uint32_t ev = slot(LWM2M_HND_NV_EV)) {
    if (ostra_lwm2m_utils_os_ev_deinit(reinterpret_cast<nimb_os_ev_t>(ev)) != 0) r = -1;
    setTaskLwm2mHandle(0, LWM2M_HND_NV_EV, 0);
  }
  return r;
}

void lwm2m_nvCallback(uint32_t handle, uint32_t event, uint32_t, const void *event_data, void *user_data) {
  LWM2M_DBG("lwm2m_nvCallback - H %x event %d usedData %x", static_cast<unsigned>(handle), static_cast<int>(event),
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(user_data)));
  auto *d = static_cast<lwm2m_task_details *>(user_data);
  if (!d) {
    LWM2M_ERR("Error updating NV Data %x", static_cast<unsigned>(handle));
    return;
  }
  const uint32_t task = d->task_handle;
  setTaskLwm2mNVStatus(task, -1);
  const auto *e = static_cast<const nimb_nv_event_data *>(event_data);
  const bool ours = e && (e->item == kIdentityItem || e->item == kHostItem);
  if (event == NIMB_NV_EV_READ) {
    if (!e) {
      LWM2M_ERR("H %x - NV READ ERROR: null pData", static_cast<unsigned>(handle));
    } else if (ours && e->result == 1 && e->data && e->length) {
      if (setTaskLwm2mHandleNVData(task, e->data, e->length) == 0) setTaskLwm2mNVStatus(task, 0);
      LWM2M_DBG("H %x - ITEM %d VALUE %s DATALEN %d", static_cast<unsigned>(handle), static_cast<int>(e->item),
                static_cast<const char *>(e->data), static_cast<int>(e->length));
    } else {
      LWM2M_ERR("H %x - NV READ ERROR: wrong pData - item %d data %s len %d", static_cast<unsigned>(handle),
                static_cast<int>(e->item), e->data ? "OK" : "NOK", static_cast<int>(e->length));
    }
  } else if (event == NIMB_NV_EV_WRITE) {
    if (!e) {
      LWM2M_ERR("H %x - NV WRITE ERROR: null pData", static_cast<unsigned>(handle));
    } else if (ours && e->result == 1) {
      setTaskLwm2mNVStatus(task, 0);
      LWM2M_DBG("H %x - WRITE ID %d ", static_cast<unsigned>(handle), static_cast<int>(e->item));
    } else {
      LWM2M_ERR("H %x - NV WRITE ERROR: wrong pData - item %d", static_cast<unsigned>(handle),
                static_cast<int>(e->item));
    }
  } else {
    LWM2M_ERR("H %x - Unexpected NV callback! (%d)", static_cast<unsigned>(handle), static_cast<int>(event));
  }
  auto ev = reinterpret_cast<nimb_os_ev_t>(d->handles[LWM2M_HND_NV_EV]);
  if (!ev || nimb_os_ev_set(ev, LWM2M_SIGNAL_MASK_NV, TX_OR) != 0)
    LWM2M_ERR("Error updating NV Data %x", static_cast<unsigned>(handle));
}

int32_t ostra_lwm2m_utils_nv_read_item(uint8_t **place, uint32_t item) {
  if (!place) return -2;
  uint8_t *v = nullptr;
  uint32_t size = 0;
  if (nv_read_whole(item, &v, &size) != 0) return -1;
  // A caller's buffer of up to 4 bytes is kept (it holds such an item);
  // a bigger item gets a buffer of its size.
  if (*place && size <= 4) {
    memcpy(*place, v, size);
    nimb_os_free(v);
  } else {
    nimb_os_free(*place);
    *place = v;
  }
  return 0;
}

int32_t ostra_lwm2m_utils_nv_write_item(const uint8_t *buffer, uint32_t item) {
  if (!buffer) return -2;
  uint32_t size = nv_size(item);
  if (size == 0) return -1;
  return nv_write_whole(item, buffer, size);
}

int32_t ostra_lwm2m_utils_nv_get_identity(char *buffer, uint32_t instance) {
  if (!buffer || instance > 2) return -1;
  if (nv_get_text(kIdentityItem, instance * kNvSlot, buffer) != 0) {
    LWM2M_ERR("nimb_nv_read error %d", -1);
    return -1;
  }
  LWM2M_DBG("nimb_nv_read item %d DATA %s", static_cast<int>(kIdentityItem), buffer);
  return 0;
}

int32_t ostra_lwm2m_utils_nv_set_identity(const char *text, uint32_t instance) {
  if (!text || instance > 2) {
    LWM2M_ERR("nimb_nv_write error %d - invalid instance %d", -1, static_cast<int>(instance));
    return -1;
  }
  if (nv_set_text(kIdentityItem, instance * kNvSlot, text) != 0) {
    LWM2M_ERR("nimb_nv_write error %d", -1);
    return -1;
  }
  LWM2M_DBG("nimb_nv_write item %d DATA %s", static_cast<int>(kIdentityItem), text);
  return 0;
}

// Slot (section s, instance i) at s x 130 + i x 65; instance 2 of a section
// shares its bytes with instance 0 of the next, as the item is laid out.
int32_t ostra_lwm2m_utils_nv_get_host_text(char *buffer, uint32_t instance, uint32_t section) {
  if (!buffer || instance > 2 || section > 2 ||
      nv_get_text(kHostItem, section * kNvSection + instance * kNvSlot, buffer) != 0) {
    LWM2M_ERR("nimb_nv_read error %d SECTION %d", -1, static_cast<int>(section));
    return -1;
  }
  LWM2M_DBG("nimb_nv_read item %d SECTION %d DATA %s", static_cast<int>(kHostItem), static_cast<int>(section), buffer);
  return 0;
}

int32_t ostra_lwm2m_utils_nv_set_host_text(const char *text, uint32_t instance, uint32_t section) {
  if (!text || instance > 2 || section > 2 ||
      nv_set_text(kHostItem, section * kNvSection + instance * kNvSlot, text) != 0) {
    LWM2M_ERR("nimb_nv_write error %d SECTION %d", -1, static_cast<int>(section));
    return -1;
  }
  LWM2M_DBG("nimb_nv_write item %d SECTION %d DATA %s", static_cast<int>(kHostItem), static_cast<int>(section), text);
  return 0;
}

// ---- application data ----

int32_t ostra_lwm2m_utils_get_appdata(uint32_t kind, lwm2m_generic_data *out, uint32_t instance) {
  if (kind > 1 || instance >= LWM2M_APPDATA_INSTANCES || !out) return -1;
  data_lock l(LWM2M_SRC, __LINE__);
  if (!l.held) return -1;
  const lwm2m_generic_data &b = g_appdata[instance][kind];
  if (!b.length) return ostra_lwm2m_utils_free_generic_data(out);
  return ostra_lwm2m_utils_set_generic_data(out, b.data, b.length, 0) == 0 ? 0 : -1;
}

int32_t ostra_lwm2m_utils_set_appdata(uint32_t kind, const void *data, uint32_t length, uint32_t instance) {
  if (kind > 1 || instance >= LWM2M_APPDATA_INSTANCES || length > LWM2M_APPDATA_BLOCK_MAX || (!data && length))
    return -1;
  data_lock l(LWM2M_SRC, __LINE__);
  if (!l.held) return -1;
  if (!length) return ostra_lwm2m_utils_free_generic_data(&g_appdata[instance][kind]);
  return ostra_lwm2m_utils_set_generic_data(&g_appdata[instance][kind], data, length, 0) == 0 ? 0 : -1;
}

void ostra_lwm2m_utils_set_agent_flag(uint8_t flag) { g_agent_flag = flag; }
uint8_t ostra_lwm2m_utils_get_agent_flag(void) { return g_agent_flag; }
uint8_t ostra_lwm2m_utils_is_bool(uint32_t value) { return value <= 1 ? 1 : 0; }

// ---- update hooks and markers ----

uint32_t ostra_lwm2m_utils_fota_package_download(uint32_t, uint8_t protocol, void *request) {
  auto h = reinterpret_cast<nimb_fota_handle>(slot(LWM2M_HND_FOTA));
  if (!h) {
    LWM2M_ERR("ostra_lwm2m_utils_fota_package_download ERROR!");
    return 0;
  }
  LWM2M_LOG("nimb_fota_get_delta called from lwm2m agent!");
  return nimb_fota_get_delta(h, protocol, request);
}

uint32_t ostra_lwm2m_utils_fota_package_check_setup(uint32_t) {
  auto h = reinterpret_cast<nimb_fota_handle>(slot(LWM2M_HND_FOTA));
  if (!h) {
    LWM2M_ERR("ostra_lwm2m_utils_fota_package_check_setup ERROR!");
    return 0;
  }
  LWM2M_LOG("Checking package integrity!");
  return nimb_fota_update_package_check(h, 0);
}

uint32_t ostra_lwm2m_utils_fota_start(void) {
  auto h = reinterpret_cast<nimb_fota_handle>(slot(LWM2M_HND_FOTA));
  return h ? nimb_fota_start(h) : 0;
}

int32_t ostra_lwm2m_utils_fota_success_check(uint8_t *flag, uint32_t kind) {
  if (!flag) return -1;
  *flag = 0;
  if (kind == 0 && marker_exists(kFotaKrv) && marker_exists(kFotaSuccess)) {
    LWM2M_LOG("Init FOTA_SUCCESS for KRV FW Object");
    *flag = 1;
  } else if (kind == 1 && marker_exists(kFotaCar) && marker_exists(kFotaSuccess)) {
    LWM2M_LOG("Init FOTA_SUCCESS for Carrier FW Object");
    *flag = 1;
  }
  return 0;
}

int32_t ostra_lwm2m_utils_fota_success_remove(uint32_t kind) {
  int32_t result = 0;
  auto remove_pair = [&](const char *marker) {
    if (!marker_exists(marker)) return;
    int32_t r = ostra_lwm2m_utils_files_removeFileFromEfs(marker);
    if (r == 0 && marker_exists(kFotaSuccess)) {
      LWM2M_LOG("Removing FOTA SUCCESS persistency info");
      r = ostra_lwm2m_utils_files_removeFileFromEfs(kFotaSuccess);
    }
    if (r != 0 && result == 0) result = r;
  };
  if (kind == 0 || kind == 2) {
    LWM2M_LOG("Removing FOTA persistency info for Ostra Servers");
    remove_pair(kFotaKrv);
  }
  if (kind == 1 || kind == 2) {
    LWM2M_LOG("Removing FOTA SUCCESS persistency info for Carrier Servers");
    remove_pair(kFotaCar);
  }
  return result;
}

// ---- real-time clock ----

int32_t ostra_lwm2m_utils_rtc_init(void) {
  data_lock l(LWM2M_SRC, __LINE__);
  if (!l.held) {
    LWM2M_ERR("ostra_lwm2m_utils_rtc_init failed to get mutex");
    return -1;
  }
  if (g_radio.rtc < 0) g_radio.rtc = nimb_rtc_open(NIMB_RTC_PATH, 0);
  return g_radio.rtc >= 0 ? 0 : -1;
}

int32_t ostra_lwm2m_utils_rtc_deinit(void) {
  data_lock l(LWM2M_SRC, __LINE__);
  if (!l.held) {
    LWM2M_ERR("ostra_lwm2m_utils_rtc_deinit failed to get mutex");
    return -1;
  }
  if (g_radio.rtc >= 0) nimb_rtc_close(g_radio.rtc);
  g_radio.rtc = -1;
  return 0;
}

int32_t ostra_lwm2m_utils_rtc_get_timeval(uint32_t *seconds) {
  if (!seconds) return -2;
  if (ostra_lwm2m_utils_rtc_init() != 0) return -1;
  data_lock l(LWM2M_SRC, __LINE__);
  if (!l.held) {
    LWM2M_ERR("ostra_lwm2m_utils_rtc_get_timeval failed to get mutex");
    return -1;
  }
  return nimb_rtc_ioctl(g_radio.rtc, NIMB_RTC_GET_SECONDS, seconds) == 0 ? 0 : -1;
}

// ---- radio-disable period ----

void ostra_lwm2m_utils_operating_mode_set(lwm2m_operating_mode_fn fn) {
  g_operating_mode = fn ? fn : system_operating_mode;
}

int32_t ostra_lwm2m_utils_set_disable_radio_period(uint32_t agent, uint16_t minutes) {
  data_lock l(LWM2M_SRC, __LINE__);
  if (!l.held) {
    LWM2M_ERR("ostra_lwm2m_utils_set_disable_radio_period failed to get mutex");
    return -1;
  }
  g_radio.period = minutes;
  uint8_t mode = 0;
  int32_t r = 0;
  if (minutes == 0) {
    g_radio.start = g_radio.deadline = 0;
    if (g_radio.timer) ostra_lwm2m_utils_tmr_stop(g_radio.timer);
    g_radio.timer = nullptr;
  } else {
    mode = 1;
    r = ostra_lwm2m_utils_set_disable_radio_deadline(minutes);
    if (r == 0 && !g_radio.timer) r = ostra_lwm2m_utils_disable_radio_timer_start(agent);
  }
  if (r == 0) r = g_operating_mode(agent, mode, 0);
  return r == 0 ? 0 : -1;
}

// The period starts now: start is the clock, deadline the minutes after
// it (under the data mutex, which its callers hold).
int32_t ostra_lwm2m_utils_set_disable_radio_deadline(uint16_t minutes) {
  uint32_t now = 0;
  if (ostra_lwm2m_utils_rtc_get_timeval(&now) != 0) return -1;
  g_radio.start = now;
  g_radio.deadline = now + static_cast<uint32_t>(minutes) * 60u;
  return 0;
}

int32_t ostra_lwm2m_utils_get_disable_radio_period(uint16_t *minutes) {
  if (!minutes) return -2;
  data_lock l(LWM2M_SRC, __LINE__);
  *minutes = g_radio.period;
  return 0;
}

int32_t ostra_lwm2m_utils_disable_radio_timer_start(uint32_t agent) {
  g_radio.context = agent;
  return ostra_lwm2m_utils_tmr_start(&g_radio.timer, kRadioTimerMs, ostra_lwm2m_utils_disable_radio_timer_cbk, agent);
}

int32_t ostra_lwm2m_utils_check_disable_radio_state(uint32_t agent) {
  data_lock l(LWM2M_SRC, __LINE__);
  if (!l.held) return -1;
  if (g_radio.start == 0 || g_radio.start > g_radio.deadline) return 4;
  uint32_t now = 0;
  if (ostra_lwm2m_utils_rtc_get_timeval(&now) != 0) return -1;
  if (now < g_radio.deadline) return now >= g_radio.start ? 2 : 3;
  // The period is over: the radio comes back on.
  ostra_lwm2m_utils_set_disable_radio_period(agent, 0);
  ostra_lwm2m_utils_rtc_deinit();
  return 1;
}

void ostra_lwm2m_utils_disable_radio_timer_cbk(nimb_hw_timer_t timer, uint32_t context) {
  data_lock l(LWM2M_SRC, __LINE__);
  if (!l.held) return;
  if (timer != g_radio.timer || context != g_radio.context) {
    LWM2M_ERR("ostra_lwm2m_utils_disable_radio_timer_cbk error!");
    return;
  }
  if (ostra_lwm2m_utils_check_disable_radio_state(context) == 2) {
    if (ostra_lwm2m_utils_tmr_restart(timer) != 0) LWM2M_ERR("ostra_lwm2m_utils_tmr_restart error!");
    return;
  }
  // A finished period stopped the timer already through the set of 0.
  if (g_radio.timer) {
    if (ostra_lwm2m_utils_tmr_stop(g_radio.timer) != 0) LWM2M_ERR("ostra_lwm2m_utils_tmr_stop error!");
    g_radio.timer = nullptr;
  }
}

// ---- clean-up ----

int32_t ostra_lwm2m_utils_remove_state_dirs(const char *directory) {
  if (!directory || strlen(directory) + 1 >= LWM2M_UTILS_PATH_SIZE) {
    LWM2M_ERR("invalid parameter");
    return -2;
  }
  char path[LWM2M_UTILS_PATH_SIZE + 8];
  for (const char *stage : {"CUR/", "BST/"}) {
    snprintf(path, sizeof path, "%s%s", directory, stage);
    if (ostra_lwm2m_utils_files_exists(path) == 0) {
      if (ostra_lwm2m_utils_files_removeDirFromEfs(path) != 0) {
        LWM2M_ERR("impossible to delete '%s' dir", path);
        return -1;
      }
    } else {
      LWM2M_LOG("'%s' dir not present", path);
    }
  }
  return 0;
}

int32_t ostra_lwm2m_utils_is_msisdn_changed(const char *agent, uint32_t retry, uint8_t *changed) {
  if (!agent || !changed) return -2;
  char file[LWM2M_UTILS_PATH_SIZE];
  int n = snprintf(file, sizeof file, "%s/%s/%s/%s", "lwm2m", agent, "config", "MSISDN");
  if (n < 0 || static_cast<uint32_t>(n) >= LWM2M_FILES_PATH_MAX) {
    LWM2M_ERR("ostra_lwm2m_utils_is_msisdn_changed failed. FILENAME ERROR");
    return -1;
  }
  char msisdn[50] = {};
  if (ostra_lwm2m_utils_get_msisdn(msisdn, sizeof msisdn, retry) != 0) {
    LWM2M_LOG("ostra_lwm2m_utils_get_msisdn emtpy msisdn used as default");
    msisdn[0] = 0;
  }
  size_t len = strlen(msisdn);
  bool differs = true;
  if (ostra_lwm2m_utils_files_exists(file) == 0) {
    lwm2m_generic_data stored = {0, nullptr};
    if (getContentFromFileAsValue(file, &stored) != 0) {
      LWM2M_ERR("ostra_lwm2m_utils_is_msisdn_changed failed. FILE ERROR");
      return -1;
    }
    differs = stored.length != len || (len && memcmp(stored.data, msisdn, len) != 0);
    ostra_lwm2m_utils_free_generic_data(&stored);
  }
  if (differs) {
    lwm2m_generic_data value = {static_cast<uint32_t>(len), reinterpret_cast<uint8_t *>(msisdn)};
    if (setContentOnFileAsValue(file, &value) != 0)
      LWM2M_ERR("ostra_lwm2m_utils_is_msisdn_changed but persistency fails. Data could be compromized.");
  } else {
    LWM2M_LOG("MSISDN info not changed. No Action required.");
  }
  *changed = differs ? 1 : 0;
  return 0;
}

int32_t ostra_lwm2m_utils_factory_reset(uint32_t under_lwm2m, const char *agent, uint32_t scope, uint32_t keep_status) {
  if (!agent || !agent[0]) {
    LWM2M_ERR("invalid parameter operator");
    return -2;
  }
  char path[LWM2M_UTILS_PATH_SIZE];
  int32_t result = 0;
  if (under_lwm2m) {
    snprintf(path, sizeof path, "%s/%s/", "lwm2m", agent);
    if (ostra_lwm2m_utils_remove_state_dirs(path) != 0) result = -1;
  }
  auto remove_dir = [&](const char *p) {
    if (ostra_lwm2m_utils_files_exists(p) == 0 && ostra_lwm2m_utils_files_removeDirFromEfs(p) != 0)
      LWM2M_ERR("not able to remove '%s' dir", p);
  };
  auto remove_file = [&](const char *p) {
    if (ostra_lwm2m_utils_files_exists(p) == 0 && ostra_lwm2m_utils_files_removeFileFromEfs(p) != 0)
      LWM2M_ERR("not able to remove '%s' file", p);
  };
  if (scope == 0 || (scope == 1 && strcmp(agent, getCustomizationName(0)) == 0)) {
    if (under_lwm2m) snprintf(path, sizeof path, "%s/%s", "lwm2m", "custom/");
    else snprintf(path, sizeof path, "/%s", "custom/");
    remove_dir(path);
  }
  if (agent_path(path, sizeof path, under_lwm2m, agent, "custom/") == 0) remove_dir(path);
  if ((scope == 1 || keep_status == 0) && agent_path(path, sizeof path, under_lwm2m, agent, "0_0_STS") == 0)
    remove_file(path);
  if (agent_path(path, sizeof path, under_lwm2m, agent, "factoryReset") == 0) remove_file(path);
  return result;
}

int32_t ostra_lwm2m_utils_check_factory_reset(uint32_t under_lwm2m, const char *agent) {
  if (!agent) return -2;
  const char *own = getCustomizationName(0);
  uint8_t msisdn_changed = 0;
  if (strcmp(agent, "VZW") == 0 && ostra_lwm2m_utils_is_msisdn_changed(agent, 1, &msisdn_changed) != 0) {
    LWM2M_ERR("MSISDN info check failed. Data could be compromized.");
    msisdn_changed = 0;
  }
  char marker[LWM2M_UTILS_PATH_SIZE];
  snprintf(marker, sizeof marker, under_lwm2m ? "lwm2m/%s" : "%s", "fwUpdated");
  bool reset = false;
  if (ostra_lwm2m_utils_files_exists(marker) == 0) {
    int32_t a = ostra_lwm2m_utils_factory_reset(under_lwm2m, agent, 0, 0);
    int32_t b = strcmp(agent, own) == 0 ? 0 : ostra_lwm2m_utils_factory_reset(under_lwm2m, own, 0, 0);
    if (a == 0 && b == 0) ostra_lwm2m_utils_files_removeFileFromEfs(marker);
    reset = true;
  } else {
    LWM2M_LOG("No 1st startup after refleshing. Checking Factory Reset condition");
    for (const char *who : {agent, own}) {
      if (who == own && strcmp(agent, own) == 0) break;
      char path[LWM2M_UTILS_PATH_SIZE];
      snprintf(path, sizeof path, "%s/%s/%s", "lwm2m", who, "factoryReset");
      if (ostra_lwm2m_utils_files_exists(path) == 0) {
        LWM2M_LOG("Factory Reset condition raised for '%s' client", who);
        if (ostra_lwm2m_utils_factory_reset(under_lwm2m, who, 1, 0) != 0)
          LWM2M_ERR("not able to manage properly Factory Reset for '%s' client", who);
        reset = true;
      } else {
        LWM2M_LOG("no post-Factory Reset startup for '%s' client", who);
      }
    }
  }
  if (!reset && msisdn_changed && ostra_lwm2m_utils_factory_reset(under_lwm2m, agent, 0, 1) != 0)
    LWM2M_ERR("MSISDN info clean failed. Data could be compromized.");
  return 0;
}

// ---- debug URCs ----

int32_t ostra_lwm2m_utils_debug_urc_line(char *out, uint32_t size, const char *agent, const char *text,
                                         int32_t short_server_id, const char *uri) {
  if (!out || !agent || !text) return -2;
  int n = short_server_id < 0
              ? snprintf(out, size, "%s%s:\"%s\"", "LWM2M-", agent, text)
              : snprintf(out, size, "%s%s:\"%s\",SSID=%d,\"%s\"", "LWM2M-", agent, text,
                         static_cast<int>(short_server_id), uri ? uri : "");
  return n > 0 && static_cast<uint32_t>(n) < size ? 0 : -1;
}

int32_t ostra_lwm2m_utils_debug_urc_server(const char *text, uint32_t short_server_id, const char *uri) {
  const char *agent = lwm2m_trace_agent_name();
  char line[512];
  if (!text || !agent || !getClientConfig() ||
      ostra_lwm2m_utils_debug_urc_line(line, sizeof line, agent, text, static_cast<int32_t>(short_server_id), uri) !=
          0) {
    LWM2M_ERR("invalid params");
    return -1;
  }
  if (ostra_lwm2m_utils_debug_urc(line, 0) != 0) {
    LWM2M_ERR("ostra_lwm2m_utils_debug_urc unsuccessful");
    return -1;
  }
  return 0;
}

int32_t ostra_lwm2m_utils_debug_urc_text(uint32_t agent, const char *text) {
  if (agent >= LWM2M_TASK_INDEX_NONE) {
    LWM2M_ERR("impossible to get task handler for URC sending purposes");
    return -1;
  }
  const char *name = lwm2m_trace_agent_name();
  char line[512];
  if (!name || !name[0]) {
    LWM2M_ERR("task preamble not valid");
    return -1;
  }
  if (ostra_lwm2m_utils_debug_urc_line(line, sizeof line, name, text ? text : "", -1, nullptr) != 0) return -1;
  if (ostra_lwm2m_utils_debug_urc(line, 0) != 0) {
    LWM2M_ERR("ostra_lwm2m_utils_debug_urc unsuccessful");
    return -1;
  }
  return 0;
}

void ostra_lwm2m_utils_reset_state(void) {
  for (auto &row : g_appdata)
    for (auto &b : row) ostra_lwm2m_utils_free_generic_data(&b);
  g_agent_flag = 0;
  g_radio = {0, 0, 0, nullptr, 0, -1};
  g_data_mtx = nullptr;  // a fresh kernel makes it again
  g_operating_mode = system_operating_mode;
  g_info_source = nullptr;
}

}  // extern "C"
