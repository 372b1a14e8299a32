// The application layer's lower parts reach the device-management agent
// above them through what the image registers: the secure data area's
// configured identity and the protected firmware-update SMS's device side
// (its terminal id, SMS key and the SMS-triggered update), the SMS
// family the agent asks for the service centre's address, the PSM family
// of its PSM exchanges, the system family of its operating-mode exchanges
// (the radio-disable period) and power-on reason, and the NV API its
// service task reads the carrier with. The remote file-system service below
// them reaches the data-context API the same way, and the virtual serial
// devices the modem AT service's bridge request.
#include <string.h>

#include "appsfw_image.h"
#include "fs_nexo_svc.h"
#include "m2m_vsd.h"
#include "lwm2m_sms_complex.h"
#include "nimb_fota.h"
#include "nimb_atservice.h"
#include "nimb_info.h"
#include "nimb_nv.h"
#include "nimb_os.h"
#include "nimb_pdp.h"
#include "nimb_psm.h"
#include "nimb_sms.h"
#include "nimb_sys.h"
#include "nimb_secure_ms.h"
#include "ostra_lwm2m_utils.h"
#include "ostra_lwm2m_main.h"
#include "ostra_lwm2m_utils_connectivity.h"
#include "ostra_lwm2m_utils_os.h"

namespace {

constexpr nimb_sda_identity_ops kIdentity = {
    .get_tid_type = ostra_lwm2m_utils_get_tid_type,
    .get_tid_value = ostra_lwm2m_utils_get_tid_value,
};

// The identifier-and-type item as the agent reads it ("value,type").
int32_t sms_tid(char *out, uint32_t size) {
  return ostra_lwm2m_utils_get_info(out, size, NIMB_INFO_TERMINAL_ID, nullptr) == 0 ? 0 : -1;
}

// The SMS key derived from the factory data and the IMEI; the copy the
// derivation handed out is wiped before it goes back.
int32_t sms_key(uint8_t key[16]) {
  auto *k = static_cast<uint8_t *>(nimb_sda_get_sms_key(nullptr, 0));
  if (!k) return -1;
  memcpy(key, k, 16);
  memset(k, 0, 16);
  nimb_os_free(k);
  return 0;
}

constexpr lwm2m_sms_complex_ops kSmsComplex = {
    .get_tid = sms_tid,
    .sda_sms_key = sms_key,
    .fota_busy = sms_fota_busy_get,
    .set_fota_busy = sms_fota_busy_set,
    .fota_start = sms_fota_start_slots,
    .remove_sync_files = nullptr,
};

constexpr lwm2m_sms_family_ops kSmsFamily = {
    .init = nimb_sms_init,
    .deinit = nimb_sms_deinit,
    .get_sca = nimb_sms_get_sca,
    .set_sca = nimb_sms_set_sca,
};

constexpr lwm2m_psm_family_ops kPsmFamily = {
    .init = nimb_psm_init,
    .deinit = nimb_psm_deinit,
    .get_enabled = nimb_psm_get_enable,
    .set_enabled = nimb_psm_set_enable,
    .get_active_timer = nimb_psm_get_active_timer,
    .set_active_timer = nimb_psm_set_active_timer,
    .get_periodic_timer = nimb_psm_get_periodic_timer,
    .set_periodic_timer = nimb_psm_set_periodic_timer,
};

constexpr lwm2m_sys_family_ops kSysFamily = {
    .init = nimb_sys_init,
    .deinit = nimb_sys_deinit,
    .get_operating_mode = nimb_sys_get_oper_mode,
    .set_operating_mode = nimb_sys_set_oper_mode,
    .get_pon_reason = nimb_sys_get_pon_reason,
};

// The service task's NV callback takes the answer's fields one by one; it
// rides as the handle's user data.
void agent_nv_answer(uint32_t handle, uint32_t event, uint32_t, const void *data, void *user) {
  const auto *e = static_cast<const nimb_nv_event_data *>(data);
  auto cb = reinterpret_cast<lwm2m_nv_cb>(user);
  if (cb && e) cb(handle, event, static_cast<int32_t>(e->result), e->data, e->length);
}
int32_t agent_nv_init(uint32_t *handle, lwm2m_nv_cb cb) {
  return nimb_nv_init(handle, agent_nv_answer, reinterpret_cast<void *>(cb));
}
int32_t agent_nv_get_size(uint32_t handle, uint32_t item) {
  return static_cast<int32_t>(nimb_nv_get_size(handle, item));
}
int32_t agent_nv_read(uint32_t handle, uint32_t item, void *buffer, uint32_t size) {
  return nimb_nv_read(handle, item, size, buffer);
}
constexpr lwm2m_nv_ops kAgentNv = {
    .init = agent_nv_init,
    .get_size = agent_nv_get_size,
    .read = agent_nv_read,
    .deinit = nimb_nv_deinit,
};

// The modem's "pdp_ctx" commands: one handle of the data-context API, no
// event callback (the modem follows the call itself).
int32_t fs_pdp_init(void **handle) {
  nimb_pdp_handle h = nullptr;
  const int32_t r = nimb_pdp_init(&h, nullptr, nullptr);
  *handle = h;
  return r;
}
int32_t fs_pdp_activate(void *handle, uint8_t cid, const char *apn, const char *username, const char *password,
                        uint8_t ip_type) {
  return nimb_pdp_activate(static_cast<nimb_pdp_handle>(handle), cid, apn, username, password, ip_type);
}
int32_t fs_pdp_deactivate(void *handle, uint8_t cid) {
  return nimb_pdp_deactivate(static_cast<nimb_pdp_handle>(handle), cid);
}
constexpr fs_nexo_pdp_ops kFsPdp = {
    .init = fs_pdp_init,
    .activate = fs_pdp_activate,
    .deactivate = fs_pdp_deactivate,
};

}  // namespace

extern "C" void appsfw_app_layer_hooks_register(void) {
  nimb_sda_identity_ops_set(&kIdentity);
  lwm2m_sms_complex_ops_set(&kSmsComplex);
  ostra_lwm2m_utils_sms_family_set(&kSmsFamily);
  ostra_lwm2m_utils_psm_family_set(&kPsmFamily);
  ostra_lwm2m_utils_sys_family_set(&kSysFamily);
  lwm2m_agent_nv_ops_set(&kAgentNv);
  fs_nexo_svc_set_pdp_ops(&kFsPdp);
  m2m_vsd_bridge_value_set(nimb_atservice_bridge_value);
}
