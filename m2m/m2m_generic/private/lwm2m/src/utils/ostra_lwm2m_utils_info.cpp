// The device data the agents report: the identities, versions, SIM numbers and
// the terminal id, from the device information service or a test's source.
#include "ostra_lwm2m_utils_internal.h"

#include <stdio.h>
#include <string.h>

#include "nimb_info.h"
#include "nimb_os_task.h"
#include "ostra_lwm2m_init.h"

using namespace ostra_lwm2m_utils_impl;

namespace {

constexpr uint32_t kInfoSelectors = 14;
constexpr uint32_t kTidSize = 35;
constexpr uint32_t kIccidSize = 21;
constexpr uint32_t kMsisdnRetryMs = 30000;

}  // namespace

namespace ostra_lwm2m_utils_impl {

lwm2m_info_source_fn g_info_source;

}  // namespace ostra_lwm2m_utils_impl

extern "C" {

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

}  // extern "C"
