// The IoT application's modem clients: five NEXO clients kept by reference
// count and the state they share. The services' operations are in
// iotapp_nexo_device.cpp, iotapp_nexo_nas.cpp and iotapp_nexo_data.cpp, the
// indication handlers in iotapp_nexo_indications.cpp.
#include "iotapp_nexo_internal.h"

#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "device_info_nexo.h"
#include "netmgr_clients.h"
#include "nimb_info_nexo.h"
#include "zubo_device_info.h"

extern "C" {
uint8_t iotapp_nexo_clients_initialised = 0;
}

namespace {

constexpr uint32_t kAnyInstance = 0xFFFF;

nexo_client_os_params os_params() {
  nexo_client_os_params os{};
  os.sig = 1;
  os.timer_sig = 2;
  return os;
}

}  // namespace

namespace iotapp_nexo_impl {

shared_state g;

char *dup_text(const char *s, size_t n) {
  char *d = static_cast<char *>(malloc(n + 1));
  if (!d) return nullptr;
  memcpy(d, s, n);
  d[n] = 0;
  return d;
}

int32_t send(const client &c, uint32_t msg, const void *req, uint32_t req_len, void *resp, uint32_t resp_len,
             const char *fn) {
  if (!c.handle) return -1;
  const int32_t rc = nexo_client_send_msg_sync(c.handle, msg, req, req_len, resp, resp_len, IOTAPP_NEXO_TIMEOUT_MS);
  if (rc != 0) LOG_ERR("\n %s() : nexo_client_send_msg_sync failed, err %d\n", fn, static_cast<int>(rc));
  return rc;
}

bool ok(int32_t sent, const void *resp) { return sent == 0 && static_cast<const nm_std_resp *>(resp)->result == 0; }

}  // namespace iotapp_nexo_impl

using namespace iotapp_nexo_impl;

extern "C" {

// The life cycle of the five clients: the first init makes the client,
// the last release lets it go.
void iotapp_nexo_dms_init(void) {
  if (g.dms.refs++ && g.dms.handle) return;
  nexo_client_os_params os = os_params();
  const int32_t rc = nexo_client_init_instance(&di_dms::kDms, kAnyInstance, iotapp_dms_ind_cb, nullptr, &os,
                                               IOTAPP_NEXO_TIMEOUT_MS, &g.dms.handle);
  if (rc != 0) {
    LOG_ERR("\n %s() : nexo_client_init_instance failed, err %d\n", __func__, static_cast<int>(rc));
    g.dms.handle = 0;
  }
}

void iotapp_nexo_nas_init(void) {
  if (g.nas.refs++ && g.nas.handle) return;
  const nexo_idl_service_object *svc = nas_service_object_v01(1, 244, 6);
  if (!svc) {
    LOG_ERR("%s(): NAS service object not available", __func__);
    return;
  }
  nexo_client_os_params os = os_params();
  const int32_t rc =
      nexo_client_init_instance(svc, kAnyInstance, iotapp_nexo_nas_ind_cb, nullptr, &os, IOTAPP_NEXO_TIMEOUT_MS, &g.nas.handle);
  if (rc != 0) {
    LOG_ERR("\n %s() : nexo_client_init_instance failed, err %d\n", __func__, static_cast<int>(rc));
    g.nas.handle = 0;
    return;
  }
  g.rat = IOTAPP_RAT_LTE;
  g.bearer_hint = 0;
  if (!g.nas_mutex_made) {
    vekt_pimutex_init(&g.nas_mutex);
    g.nas_mutex_made = true;
  }
  di_nas_ind_register_req reg{1, 1, 1, 1};
  nm_std_resp resp{};
  const int32_t sent = send(g.nas, NAS_INDICATION_REGISTER, &reg, sizeof reg, &resp, sizeof resp, __func__);
  if (!ok(sent, &resp)) {
    LOG_ERR(" Indication register request failed :%d", static_cast<int>(sent ? sent : resp.error));
    return;
  }
  LOG_INFO("IOT_COMMON: Indication register request is success....!!!!\n");
  auto *cfg = static_cast<nas_config_sig_info2_req_msg_v01 *>(calloc(1, sizeof(nas_config_sig_info2_req_msg_v01)));
  auto *cfg_resp = static_cast<nas_config_sig_info2_resp_msg_v01 *>(calloc(1, sizeof(nas_config_sig_info2_resp_msg_v01)));
  if (!cfg) LOG_ERR("%s(): Failed to allocate memory for nas_config_sig_info2_req_msg_v01 ", __func__);
  if (!cfg_resp) LOG_ERR("%s(): Failed to allocate memory for nas_config_sig_info2_resp_msg_v01 ", __func__);
  if (cfg && cfg_resp) {
    cfg->report_step_valid = 1;
    cfg->report_step = 10;
    const int32_t c = send(g.nas, DI_NAS_CONFIG_SIG_INFO2, cfg, sizeof *cfg, cfg_resp, sizeof *cfg_resp, __func__);
    if (ok(c, cfg_resp))
      LOG_INFO("IOT_COMMON: Config_Sig_Info2 is success....!!!!\n");
    else
      LOG_ERR(" Config_Sig_Info2 failed :%d", static_cast<int>(c ? c : cfg_resp->resp.error));
  }
  free(cfg);
  free(cfg_resp);
}

void iotapp_nexo_dsd_init(void) {
  if (g.dsd.refs++ && g.dsd.handle) return;
  nexo_client_os_params os = os_params();
  if (nexo_client_init_instance(&nm_msgs::kDsd, kAnyInstance, iotapp_nexo_dsd_ind_cb, nullptr, &os,
                                IOTAPP_NEXO_TIMEOUT_MS, &g.dsd.handle) != 0) {
    LOG_ERR("%s(): DSD init failed ", __func__);
    g.dsd.handle = 0;
    return;
  }
  nm_dsd_register_req reg{};
  static_assert(sizeof reg == 6 && sizeof(nm_std_resp) == 8, "the registration's shapes");
  nm_std_resp resp{};
  const int32_t rc = nexo_client_send_msg_sync(g.dsd.handle, NM_DSD_SYSTEM_STATUS_REGISTER, &reg, sizeof reg, &resp,
                                               sizeof resp, IOTAPP_NEXO_TIMEOUT_MS);
  if (rc != 0 || resp.result != 0) LOG_ERR("\n send msg failed :%d \n", static_cast<int>(rc ? rc : resp.error));
}

void iotapp_nexo_wds_init(void) {
  if (g.wds.refs++ && g.wds.handle) return;
  nexo_client_os_params os = os_params();
  const int32_t rc = nexo_client_wds_init_instance("rmnet_data0", &nm_msgs::kWdsIot, kAnyInstance, iotapp_nexo_wds_ind_cb,
                                                   nullptr, &os, IOTAPP_NEXO_TIMEOUT_MS, &g.wds.handle);
  if (rc != 0) {
    LOG_ERR("\n %s() :  failed, err %d\n", __func__, static_cast<int>(rc));
    g.wds.handle = 0;
  }
}

void iotapp_nexo_uim_init(void) {
  if (g.uim.refs++ && g.uim.handle) return;
  nexo_client_os_params os = os_params();
  const int32_t rc =
      nexo_client_init_instance(&nimb_info_idl::kSim, kAnyInstance, nullptr, nullptr, &os, IOTAPP_NEXO_TIMEOUT_MS, &g.uim.handle);
  if (rc != 0) {
    LOG_ERR("\n %s() :  failed, err %d\n", __func__, static_cast<int>(rc));
    g.uim.handle = 0;
  }
}

}  // extern "C"

namespace {

bool release(client &c) {
  if (c.refs == 0) return false;
  if (--c.refs > 0 || !c.handle) return false;
  if (nexo_client_release(c.handle) != 0) return false;
  c.handle = 0;
  return true;
}

}  // namespace

extern "C" {

void iotapp_nexo_dms_release(void) {
  if (release(g.dms)) LOG_INFO("IOT_COMMON: DMS release success \n");
}
void iotapp_nexo_nas_release(void) {
  if (release(g.nas)) LOG_INFO("IOT_COMMON: nas client release success \n");
}
void iotapp_nexo_dsd_release(void) {
  if (release(g.dsd)) LOG_INFO("IOT_COMMON: dsd client release success \n");
}
void iotapp_nexo_wds_release(void) { release(g.wds); }
void iotapp_nexo_uim_release(void) { release(g.uim); }

int iotapp_nexo_init_all(void) {
  iotapp_nexo_nas_init();
  iotapp_nexo_dms_init();
  iotapp_nexo_uim_init();
  iotapp_nexo_wds_init();
  iotapp_nexo_dsd_init();
  iotapp_nexo_clients_initialised = 1;
  return 0;
}

uint8_t iotapp_nexo_current_rat(void) { return g.rat; }
uint8_t iotapp_nexo_bearer_hint(void) { return g.bearer_hint; }
uint8_t iotapp_nexo_roaming(void) { return g.roaming; }
void iotapp_nexo_set_roaming_feature(uint8_t on) { g.roaming_feature = on; }

void iotapp_nexo_reset(void) {
  for (client *c : {&g.dms, &g.nas, &g.dsd, &g.wds, &g.uim})
    if (c->handle) nexo_client_release(c->handle);
  g = shared_state{};
  iotapp_nexo_clients_initialised = 0;
}

}  // extern "C"
