// The modem's identity services for the information API: device management
// (2) answers the identity texts from the scenario ("imei", "imeisv",
// "manufacturer", "model", "revision", "msisdn", "sw_version"), the SIM
// (11) the transparent files EF IMSI (0x6F07), EF SMS reference (0x6F43)
// and EF ICCID (0x2FE2) coded from "imsi", "sms_ref" and "iccid", and the
// card status from "sim.card_state" and "sim.pin1_state"; the
// non-volatile item service (0x2A) beside them is modem_nv.cpp's. The
// device-management service is the IoT application's whole description
// (device_info_nexo.h): its power state, hardware revision and software
// version with the images come first, then the power-saving messages.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include <string>
#include <vector>

#include "modem_nexo_service.h"
#include "modem_peer.h"
#include "modem_scenario.h"
#include "device_info_nexo.h"
#include "nimb_info_nexo.h"
#include "nimb_sys_nexo.h"

namespace {

uint32_t g_dms_served, g_sim_served;

// The service as the modem serves it: the system family's operating-mode
// set, then the IoT application's whole description.
const nexo_idl_service_object kDms = {6,
                                      1,
                                      DMS_SERVICE_ID,
                                      12311,
                                      {1, 1, 0},
                                      {nimb_sys_idl::kReqs, nimb_sys_idl::kResps, nullptr},
                                      &nimb_sys_idl::kTable,
                                      70,
                                      &di_dms::kDms};

// The revision and the software versions are the running image's version
// (a scenario may still set its own). The version string keeps its shape of
// a title line, then the version up to a carriage return: the information
// API takes the firmware version from between the two.
std::string text_of(uint16_t msg) {
  switch (msg) {
  case NIMB_DMS_GET_MANUFACTURER: return modem_scenario_get("manufacturer", "HX");
  case NIMB_DMS_GET_MODEL: return modem_scenario_get("model", "HX300");
  case NIMB_DMS_GET_REVISION: return modem_scenario_get("revision", modem_image_version());
  case NIMB_DMS_GET_MSISDN: return modem_scenario_get("msisdn", "");
  case NIMB_DMS_GET_VERSION:
    return modem_scenario_get("sw_version", "HX300 modem\n" + modem_image_version() + "\r");
  default: return "";
  }
}

// The IoT application's device-management answers: "hw_version",
// "power_status" and "battery_level", the software version with
// "sw_version_ext" (unset: the image's version; empty: absent) and "images" ("TYPE:VERSION;...").
bool iot_dms_request(modem_nexo_service *svc, const modem_nexo_request &req) {
  switch (req.msg_id) {
  case DI_DMS_GET_POWER_STATE: {
    di_dms_power_state_resp r{};
    r.power_status = static_cast<uint8_t>(modem_scenario_number("power_status", 0));
    r.battery_level = static_cast<uint8_t>(modem_scenario_number("battery_level", 100));
    modem_nexo_respond(svc, req, &r, sizeof r);
    return true;
  }
  case DI_DMS_GET_HW_REVISION: {
    nimb_dms_text_resp r{};
    r.text_valid = 1;
    strncpy(r.text, modem_scenario_get("hw_version", "HX300 rev A").c_str(), NIMB_DMS_TEXT_MAX);
    modem_nexo_respond(svc, req, &r, sizeof r);
    return true;
  }
  case DI_DMS_GET_SW_VERSION: {
    auto r = std::make_unique<di_dms_sw_version_resp>();
    r->version_valid = 1;
    strncpy(r->version, text_of(NIMB_DMS_GET_VERSION).c_str(), NIMB_DMS_TEXT_MAX);
    // The extended text is the clean one the device object shows: the
    // image's version unless the scenario sets or clears it.
    const std::string ext = modem_scenario_get("sw_version_ext", modem_image_version());
    r->ext_version_valid = !ext.empty();
    strncpy(r->ext_version, ext.c_str(), NIMB_DMS_TEXT_MAX);
    const std::string images = modem_scenario_get("images", "9:MPSS.HX.1.0");
    r->images_valid = 1;
    for (size_t at = 0; at < images.size() && r->images_len < DI_DMS_IMAGES_MAX;) {
      const size_t end = std::min(images.find(';', at), images.size());
      const std::string row = images.substr(at, end - at);
      const size_t colon = row.find(':');
      di_dms_image &img = r->images[r->images_len++];
      img.type = static_cast<uint32_t>(strtoul(row.c_str(), nullptr, 0));
      if (colon != std::string::npos) strncpy(img.version, row.c_str() + colon + 1, DI_DMS_IMAGE_VERSION_MAX);
      at = end + 1;
    }
    modem_nexo_respond(svc, req, r.get(), sizeof *r);
    return true;
  }
  default: return false;
  }
}

void on_dms(modem_nexo_service *svc, const modem_nexo_request &req) {
  g_dms_served++;
  if (iot_dms_request(svc, req)) return;
  if (modem_psm_dms_request(svc, req)) return;
  if (req.msg_id == NIMB_DMS_GET_SERIAL) {
    nimb_dms_serial_resp r{};
    const std::string imei = modem_scenario_imei();
    const std::string sv = modem_scenario_get("imeisv", "01");
    r.imei_valid = 1;
    strncpy(r.imei, imei.c_str(), NIMB_DMS_IMEI_MAX);
    r.imeisv_valid = 1;
    strncpy(r.imeisv, sv.c_str(), NIMB_DMS_IMEI_MAX);
    modem_nexo_respond(svc, req, &r, sizeof r);
    return;
  }
  if (req.msg_id < NIMB_DMS_GET_MANUFACTURER || (req.msg_id > NIMB_DMS_GET_MSISDN && req.msg_id != NIMB_DMS_GET_VERSION)) {
    modem_nexo_respond_error(svc, req, kNexoErrNotSupported);
    return;
  }
  const std::string t = text_of(req.msg_id);
  // A SIM without a number: the service says it is not provisioned.
  if (req.msg_id == NIMB_DMS_GET_MSISDN && t.empty()) {
    modem_nexo_respond_error(svc, req, NIMB_NEXO_ERR_NOT_PROVISIONED);
    return;
  }
  nimb_dms_text_resp r{};
  r.text_valid = 1;
  strncpy(r.text, t.c_str(), NIMB_DMS_TEXT_MAX);
  modem_nexo_respond(svc, req, &r, sizeof r);
}

// BCD digits, low nibble first, padded with 0xF.
std::vector<uint8_t> bcd(const std::string &digits) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < digits.size(); i += 2) {
    const uint8_t lo = static_cast<uint8_t>(digits[i] - '0') & 0x0F;
    const uint8_t hi = i + 1 < digits.size() ? static_cast<uint8_t>(digits[i + 1] - '0') & 0x0F : 0x0F;
    out.push_back(static_cast<uint8_t>(lo | hi << 4));
  }
  return out;
}

// EF IMSI: a length byte, then the first digit in the high nibble of the
// first byte (its low nibble the parity and type, 9 for an odd count) and
// the others two to a byte, low nibble first.
std::vector<uint8_t> ef_imsi(const std::string &imsi) {
  std::vector<uint8_t> out(9, 0xFF);
  out[0] = 8;
  std::string d = imsi.substr(0, 15);
  if (d.empty()) return out;
  out[1] = static_cast<uint8_t>(((d[0] - '0') & 0x0F) << 4 | 0x09);
  std::vector<uint8_t> rest = bcd(d.substr(1));
  for (size_t i = 0; i < rest.size() && i < 7; i++) out[2 + i] = rest[i];
  return out;
}

void on_sim(modem_nexo_service *svc, const modem_nexo_request &req) {
  g_sim_served++;
  nimb_sim_read_req in{};
  if (req.msg_id == NIMB_SIM_GET_CARD_STATUS) {
    // The card status: "sim.card_state" (1 present) and "sim.pin1_state"
    // (1 not verified, 2 verified, 3 disabled, 4 blocked, 5 blocked for good).
    // The applications: "sim.apps", rows "TYPE/STATE;..." (unset: one
    // USIM, "2/7"; "none": no list).
    di_sim_card_status_resp r{};
    r.status_valid = 1;
    r.card_state = static_cast<uint8_t>(modem_scenario_number("sim.card_state", NIMB_SIM_CARD_PRESENT));
    r.pin1_state = static_cast<uint8_t>(modem_scenario_number("sim.pin1_state", NIMB_SIM_PIN_VERIFIED));
    const std::string apps = modem_scenario_get("sim.apps", "2/7");
    r.apps_valid = apps != "none";
    for (size_t at = 0; r.apps_valid && at < apps.size() && r.apps_len < DI_SIM_APPS_MAX;) {
      const size_t end = std::min(apps.find(';', at), apps.size());
      char *p = nullptr;
      di_sim_app &a = r.apps[r.apps_len++];
      a.type = static_cast<uint8_t>(strtoul(apps.c_str() + at, &p, 0));
      a.state = *p == '/' ? static_cast<uint8_t>(strtoul(p + 1, nullptr, 0)) : 0;
      at = end + 1;
    }
    modem_nexo_respond(svc, req, &r, sizeof r);
    return;
  }
  if (req.msg_id != NIMB_SIM_READ_TRANSPARENT) {
    modem_nexo_respond_error(svc, req, kNexoErrNotSupported);
    return;
  }
  if (modem_nexo_decode(svc, req, &in, sizeof in) != 0) {
    modem_nexo_respond_error(svc, req, kNexoErrMalformed);
    return;
  }
  std::vector<uint8_t> content;
  if (in.file_id == 0x6F07) content = ef_imsi(modem_scenario_get("imsi", "001010123456789"));
  else if (in.file_id == 0x2FE2) content = bcd(modem_scenario_get("iccid", "8944000000000000001"));
  else if (in.file_id == 0x6F43) content = {static_cast<uint8_t>(modem_scenario_number("sms_ref", 0))};
  else {
    modem_nexo_respond_error(svc, req, kNexoErrNotSupported);
    return;
  }
  nimb_sim_read_resp r{};
  r.content_valid = 1;
  r.content_len = static_cast<uint32_t>(content.size() < NIMB_SIM_CONTENT_MAX ? content.size() : NIMB_SIM_CONTENT_MAX);
  memcpy(r.content, content.data(), r.content_len);
  modem_nexo_respond(svc, req, &r, sizeof r);
}

}  // namespace

void modem_dms_start(void) {
  modem_nexo_service *dms = modem_nexo_service_add(&kDms, 0, on_dms);
  if (!dms) fprintf(stderr, "modem: the DMS service has no port\n");
  modem_psm_attach(dms);
  if (!modem_nexo_service_add(&di_sim::kSim, 0, on_sim)) fprintf(stderr, "modem: the SIM service has no port\n");
  modem_nv_start();
}

// "dms": the requests each service took.
std::string modem_dms_command(const std::vector<std::string> &w) {
  if (w.size() != 1) return "ERROR commands: dms";
  return "OK dms " + std::to_string(g_dms_served) + " sim " + std::to_string(g_sim_served);
}
