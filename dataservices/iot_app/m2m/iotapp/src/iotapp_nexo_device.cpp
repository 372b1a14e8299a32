// The device's own answers: the device-management service's identity texts,
// software versions and power-saving settings, and the SIM card's ICCID and
// IMSI.
#include "iotapp_nexo_internal.h"

#include <stdlib.h>
#include <string.h>

#include "device_info_nexo.h"
#include "nimb_info_nexo.h"

using namespace iotapp_nexo_impl;

// DMS: one text each.
namespace {

char *dms_text(uint32_t msg, const char *fn) {
  auto *r = static_cast<nimb_dms_text_resp *>(calloc(1, sizeof(nimb_dms_text_resp)));
  if (!r) return nullptr;
  char *out = nullptr;
  if (ok(send(g.dms, msg, nullptr, 0, r, sizeof *r, fn), r) && r->text_valid)
    out = dup_text(r->text, strnlen(r->text, sizeof r->text));
  free(r);
  return out;
}

}  // namespace

extern "C" {

char *get_device_serial_number(void) {
  nimb_dms_serial_resp r{};
  if (!ok(send(g.dms, NIMB_DMS_GET_SERIAL, nullptr, 0, &r, sizeof r, __func__), &r) || !r.imei_valid) return nullptr;
  return dup_text(r.imei, strnlen(r.imei, sizeof r.imei));
}
char *get_device_manufacturer(void) { return dms_text(NIMB_DMS_GET_MANUFACTURER, __func__); }
char *get_device_model_number(void) { return dms_text(NIMB_DMS_GET_MODEL, __func__); }
char *get_device_fw_version(void) { return dms_text(NIMB_DMS_GET_REVISION, __func__); }
char *get_device_hw_version(void) { return dms_text(DI_DMS_GET_HW_REVISION, __func__); }

int get_device_power_state(void) {
  di_dms_power_state_resp r{};
  if (!ok(send(g.dms, DI_DMS_GET_POWER_STATE, nullptr, 0, &r, sizeof r, __func__), &r)) return -1;
  return static_cast<int16_t>(r.power_status * 256 + r.battery_level);
}

}  // extern "C"

namespace {

// The software version, its extended text and the images: the text that
// pick takes from the answer.
template <typename Pick>
char *sw_version(const char *fn, Pick pick) {
  auto *r = static_cast<di_dms_sw_version_resp *>(calloc(1, sizeof(di_dms_sw_version_resp)));
  if (!r) return nullptr;
  char *out = nullptr;
  if (ok(send(g.dms, DI_DMS_GET_SW_VERSION, nullptr, 0, r, sizeof *r, fn), r)) {
    const char *t = pick(*r);
    if (t) out = dup_text(t, strnlen(t, NIMB_DMS_TEXT_MAX + 1));
  }
  free(r);
  return out;
}

}  // namespace

extern "C" {

char *get_device_sw_version(void) {
  return sw_version(__func__, [](const di_dms_sw_version_resp &r) -> const char * {
    return r.ext_version_valid ? r.ext_version : r.version_valid ? r.version : nullptr;
  });
}

char *get_device_modem_build_id(void) {
  return sw_version(__func__, [](const di_dms_sw_version_resp &r) -> const char * {
    for (uint32_t i = 0; r.images_valid && i < r.images_len && i < DI_DMS_IMAGES_MAX; i++)
      if (r.images[i].type == DI_DMS_IMAGE_MODEM) return r.images[i].version;
    return nullptr;
  });
}
char *get_msisdn_frm_uim(void) { return dms_text(NIMB_DMS_GET_MSISDN, __func__); }

int set_psm_params(const dms_psm_config *request) {
  if (!request) return -1;
  static_assert(sizeof(dms_psm_config) == 16, "the caller's 16-byte request");
  dms_std_resp r{};
  return ok(send(g.dms, DMS_SET_PSM_CONFIG, request, sizeof *request, &r, sizeof r, __func__), &r) ? 0 : -1;
}

dms_get_psm_config_resp *get_psm_params(void) {
  auto *r = static_cast<dms_get_psm_config_resp *>(calloc(1, sizeof(dms_get_psm_config_resp)));
  if (!r) {
    LOG_ERR("Memory allocation failure\n");
    return nullptr;
  }
  if (!ok(send(g.dms, DMS_GET_PSM_CONFIG, nullptr, 0, r, sizeof *r, __func__), r)) {
    free(r);
    return nullptr;
  }
  return r;
}

int register_psm_cfg_change(void) {
  dms_indication_register_req q{};
  q.report_psm_cfg_change_valid = 1;
  q.report_psm_cfg_change = 1;
  dms_std_resp r{};
  return ok(send(g.dms, DMS_INDICATION_REGISTER, &q, sizeof q, &r, sizeof r, __func__), &r) ? 0 : -1;
}

}  // extern "C"

namespace {

// A whole transparent file of a session under its path (16-bit
// elements, low byte first).
bool uim_read(uint8_t session, uint16_t file, const uint16_t *path, uint32_t elements, nimb_sim_read_resp *r,
              const char *fn) {
  nimb_sim_read_req q{};
  q.session_type = session;
  q.file_id = file;
  for (uint32_t i = 0; i < elements; i++) {
    q.path[q.path_len++] = static_cast<uint8_t>(path[i]);
    q.path[q.path_len++] = static_cast<uint8_t>(path[i] >> 8);
  }
  *r = nimb_sim_read_resp{};
  return ok(send(g.uim, NIMB_SIM_READ_TRANSPARENT, &q, sizeof q, r, sizeof *r, fn), r) && r->content_valid;
}

}  // namespace

extern "C" {

char *get_iccid_frm_physical_slot(void) {
  const uint16_t path[] = {0x3F00};
  nimb_sim_read_resp r;
  if (!uim_read(6, 0x2FE2, path, 1, &r, __func__)) return nullptr;
  static const char kHex[] = "0123456789abcdef";
  char *out = static_cast<char *>(calloc(1, 30));
  if (!out) return nullptr;
  uint32_t n = 0;
  for (uint32_t i = 0; i < r.content_len && i < NIMB_SIM_CONTENT_MAX; i++) {
    LOG_INFO("nexo_uim:read_result.content[%d] = %d\n", static_cast<int>(i), r.content[i]);
    if (n < 29) out[n++] = kHex[r.content[i] & 0x0F];
    if (n < 29) out[n++] = kHex[r.content[i] >> 4];
  }
  return out;
}

char *get_imsi_frm_physical_slot(void) {
  const uint16_t path[] = {0x3F00, 0x7FFF};
  nimb_sim_read_resp r;
  if (!uim_read(0, 0x6F07, path, 2, &r, __func__) || r.content_len < 2) return nullptr;
  char t[16];
  uint32_t n = 0;
  // The digits after the parity nibble, two a byte from the second.
  uint8_t nibbles[15];
  uint32_t count = 0;
  nibbles[count++] = r.content[1] >> 4;
  for (uint32_t i = 2; i < 9 && i < r.content_len; i++) {
    nibbles[count++] = r.content[i] & 0x0F;
    nibbles[count++] = r.content[i] >> 4;
  }
  for (uint32_t i = 0; i < count; i++) {
    if (nibbles[i] > 9) {
      if (nibbles[i] != 0xF) return nullptr;
      break;
    }
    t[n++] = static_cast<char>('0' + nibbles[i]);
  }
  return dup_text(t, n);
}

}  // extern "C"
