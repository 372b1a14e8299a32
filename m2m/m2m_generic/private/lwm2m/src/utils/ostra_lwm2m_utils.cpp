// The agent utilities: per-agent handles, application data, update hooks and
// markers, the debug URC lines and the state reset; the device data, the NV
// items, the radio-disable period and the state folders are parts of their own.
#include "ostra_lwm2m_utils_internal.h"

#include <stdio.h>

#include "nimb_info.h"
#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils_files.h"
#include "tx_port.h"

using namespace ostra_lwm2m_utils_impl;

namespace {

const char kFotaSuccess[] = "FOTA_SUCCESS";
const char kFotaKrv[] = "FOTA_LWM2M_KRV";
const char kFotaCar[] = "FOTA_LWM2M_CAR";

nimb_os_mtx_t g_data_mtx;

lwm2m_generic_data g_appdata[LWM2M_APPDATA_INSTANCES][2];
uint8_t g_agent_flag;

unsigned long g_run;  // the kernel run whose lock, blocks, flag, timer and clock these are

// A new kernel run (a test booting a fresh board) starts as a power-on does:
// the lock, the application data blocks in the heap, the radio period's
// timer and the clock's handle went with the earlier run, unfreed.
void forget_earlier_run() {
  if (!tx_port_first_in_run(&g_run)) return;
  g_data_mtx = nullptr;
  for (auto &row : g_appdata)
    for (auto &b : row) b = lwm2m_generic_data{0, nullptr};
  g_agent_flag = 0;
  g_radio = {0, 0, 0, nullptr, 0, -1};
}

bool marker_exists(const char *name) { return ostra_lwm2m_utils_files_exists(name) == 0; }

}  // namespace

namespace ostra_lwm2m_utils_impl {

// A handle of the calling agent, 0 when its slot is empty.
uint32_t slot(uint32_t index) { return getTaskLwm2mHandle(0, index); }

}  // namespace ostra_lwm2m_utils_impl

extern "C" {

uint32_t ostra_lwm2m_current_agent_index(void) { return getTaskIndex(0); }

nimb_os_mtx_t Lwm2mData_GetMutex(void) {
  forget_earlier_run();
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

void ostra_lwm2m_utils_set_agent_flag(uint8_t flag) {
  forget_earlier_run();
  g_agent_flag = flag;
}
uint8_t ostra_lwm2m_utils_get_agent_flag(void) {
  forget_earlier_run();
  return g_agent_flag;
}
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
