// The agent's generic data value and the name tables of its traces.
#define LWM2M_SRC "ostra_lwm2m_utils_generic"
#include "ostra_lwm2m_utils_generic.h"

#include <string.h>

#include "nimb_os.h"
#include "tx_api.h"
#include "ostra_lwm2m_utils_debug.h"

extern "C" int32_t ostra_lwm2m_utils_free_generic_data(lwm2m_generic_data *value) {
  if (!value) return -1;
  if (value->data) nimb_os_free(value->data);
  value->data = nullptr;
  value->length = 0;
  return 0;
}

extern "C" int32_t ostra_lwm2m_utils_prepare_generic_data(lwm2m_generic_data *value, uint32_t size) {
  if (!value) return -1;
  ostra_lwm2m_utils_free_generic_data(value);
  if (size == 0) return 0;
  if (size > LWM2M_GENERIC_DATA_MAX) return -1;
  value->data = static_cast<uint8_t *>(nimb_os_calloc(1, size));
  if (!value->data) return -1;
  value->length = size;
  return 0;
}

extern "C" int32_t ostra_lwm2m_utils_set_generic_data(lwm2m_generic_data *value, const void *bytes, uint32_t n,
                                                      uint8_t append) {
  if (!value || !bytes) return -1;
  uint8_t *aside = nullptr;
  uint32_t old = 0;
  if (append && value->length && value->data) {
    old = value->length;
    aside = static_cast<uint8_t *>(nimb_os_malloc(old));
    if (!aside) {
      LWM2M_ERR("ostra_lwm2m_utils_set_generic_data Error Resize Data of Copy");
      return -1;
    }
    memcpy(aside, value->data, old);
  }
  if (!aside) old = 0;
  uint32_t want = old + n;
  int32_t result = 0;
  if (want < n) {
    result = -1;  // a length that wraps is no length
  } else if (value->length != want || append) {
    if (ostra_lwm2m_utils_prepare_generic_data(value, want) != 0) {
      LWM2M_ERR("ostra_lwm2m_utils_set_generic_data Error Resize Data");
      result = -1;
    }
  }
  if (result == 0) {
    if (value->data && value->length == want) {
      if (old) memcpy(value->data, aside, old);
      memcpy(value->data + old, bytes, n);
    } else if (!(value->data == nullptr && value->length == 0 && want == 0)) {
      LWM2M_ERR("ostra_lwm2m_utils_set_generic_data Size  %d doesn't match %d", (int)value->length, (int)want);
      result = -1;
    }
  }
  if (aside) nimb_os_free(aside);
  return result;
}

namespace {

template <uint32_t N>
const char *row(const char *const (&names)[N], uint32_t value) {
  return names[value < N ? value : N - 1];
}

const char *const kAgentStates[] = {"NONE", "DISABLED", "ACK_WAIT", "ACTIVE", "IDLE", "DEREG_WAIT", "DEREGISTERING",
                                    "STATE_MAX"};
const char *const kClientStates[] = {"DISABLED",   "BOOTSTRAPPING", "BOOTSTRAPPED", "REGISTERING",
                                     "REGISTERED", "DEREGISTERING", "SUSPENDED",    "CL_STATE_MAX"};
const char *const kSmEvents[] = {"CONN REQ", "END SESSION", "INFO", "SERVER STATUS", "MONITOR", "ERROR", "EVT_MAX",
                                 "NONE"};
const char *const kServerEvents[] = {"NONE",          "BOOTSTRAPPING", "BOOTSTRAPPED", "REGISTERING",
                                     "REGISTERED",    "DEREGISTERING", "DEREGISTERED", "SUSPENDING",
                                     "SUSPENDED",     "REREG",         "SRV_EVT_MAX"};
const char *const kPrimsReq[] = {"MSG_NONE",     "ENABLE_REQ",    "DISABLE_REQ", "ENABLE_READ_REQ", "ACK_REQ",
                                 "GET_STAT_REQ", "NFYACK_STATUS", "NFYACK_URI",  "NFYACK_LIST"};
const char *const kPrimsData[] = {"READ_REQ", "WRITE_REQ", "EXEC_REQ",     "STS REQ", "SET_REQ",
                                  "GET_REQ",  "MON_REQ",   "NEW_INST_REQ", "GET_TYPE"};
const char *const kPrimsRes[] = {"ENABLE_RES", "DISABLE_RES", "READ_RES",     "WRITE_RES", "EXEC_RES",
                                 "SET_RES",    "GET_RES",     "GET_STAT_RES", "STS_RES"};
const char *const kPrimsInd[] = {"REGISTERING_IND", "REGISTERED_IND", "UPDATE_REG_IND", "SMS_PUSH_IND",
                                 "NOTIFY_IND",      "DEREGISTERED_IND", "RESET_TOUT_IND", "INFO_IND",
                                 "SRV_INFO_IND",    "MONITOR_IND",    "NFYACK_IND",     "ERROR_IND"};
const char *const kPrimsEnd[] = {"RING_IND", "SESSION_END_IND", "PRIMS_MAX"};

}  // namespace

extern "C" const char *ostra_lwm2m_agent_state_str(uint32_t v) { return row(kAgentStates, v); }
extern "C" const char *ostra_lwm2m_client_state_str(uint32_t v) { return row(kClientStates, v); }
extern "C" const char *ostra_lwm2m_sm_event_str(uint32_t v) { return row(kSmEvents, v); }
extern "C" const char *ostra_lwm2m_server_event_str(uint32_t v) { return row(kServerEvents, v); }

extern "C" const char *ostra_lwm2m_primitive_str(uint32_t id) {
  if (id > 92) id = 92;
  // An id between a group's names and the next group gives the group's
  // last name, never a read beyond the table.
  if (id < 20) return row(kPrimsReq, id);
  if (id < 40) return row(kPrimsData, id - 20);
  if (id < 60) return row(kPrimsRes, id - 40);
  if (id < 90) return row(kPrimsInd, id - 60);
  return row(kPrimsEnd, id - 90);
}
