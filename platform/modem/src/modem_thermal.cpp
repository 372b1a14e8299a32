// The modem's thermal-mitigation-device service (24): it offers the devices
// the scenario lists ("tmd.devices", "ID:MAX_LEVEL" words) and keeps the
// level the application processor last set on each, for the control
// socket to show ("thermal": "OK ID=LEVEL ...", -1 for never set).
#include <stdio.h>
#include <string.h>

#include <map>
#include <sstream>

#include "modem_nexo_service.h"
#include "modem_peer.h"
#include "modem_scenario.h"
#include "thermal_tmd.h"

namespace {

constexpr const char *kDefaultDevices =
    "pa:3 cx_vdd_limit:3 cpuv_restriction_cold:1 cpr_cold:1 modem:3 modem_current:3";

std::map<std::string, int> g_levels;  // in the order of the list
std::vector<std::string> g_order;
uint32_t g_lists, g_sets;

std::vector<std::pair<std::string, uint8_t>> devices() {
  std::vector<std::pair<std::string, uint8_t>> out;
  std::istringstream in(modem_scenario_get("tmd.devices", kDefaultDevices));
  for (std::string w; in >> w && out.size() < TMD_DEVICES_MAX;) {
    const size_t colon = w.find(':');
    const std::string id = w.substr(0, colon).substr(0, TMD_DEVICE_ID_MAX);
    const int max = colon == std::string::npos ? 1 : atoi(w.c_str() + colon + 1);
    out.emplace_back(id, (uint8_t)(max < 0 ? 0 : max > 255 ? 255 : max));
  }
  return out;
}

void on_request(modem_nexo_service *svc, const modem_nexo_request &req) {
  if (req.msg_id == TMD_GET_DEVICE_LIST) {
    g_lists++;
    tmd_device_list_resp resp{};
    resp.list_valid = 1;
    for (const auto &d : devices()) {
      tmd_device_entry &e = resp.list[resp.list_len++];
      strncpy(e.device_id, d.first.c_str(), TMD_DEVICE_ID_MAX);
      e.max_level = d.second;
    }
    modem_nexo_respond(svc, req, &resp, sizeof resp);
    return;
  }
  if (req.msg_id != TMD_SET_LEVEL) {
    modem_nexo_respond_error(svc, req, kNexoErrNotSupported);
    return;
  }
  tmd_set_level_req in{};
  if (modem_nexo_decode(svc, req, &in, sizeof in) != 0) {
    modem_nexo_respond_error(svc, req, kNexoErrMalformed);
    return;
  }
  g_sets++;
  const std::string id(in.device_id, strnlen(in.device_id, TMD_DEVICE_ID_MAX));
  if (!g_levels.count(id)) g_order.push_back(id);
  g_levels[id] = in.level;
  const tmd_std_resp ok{0, 0};
  modem_nexo_respond(svc, req, &ok, sizeof ok);
}

}  // namespace

void modem_thermal_start(void) {
  if (!modem_nexo_service_add(&thermal_tmd::kService, 0, on_request))
    fprintf(stderr, "modem: the thermal-mitigation service has no port\n");
}

std::string modem_thermal_command(const std::vector<std::string> &w) {
  if (w.size() != 1) return "ERROR commands: thermal";
  std::string s = "OK lists " + std::to_string(g_lists) + " sets " + std::to_string(g_sets);
  for (const auto &d : devices()) {
    auto it = g_levels.find(d.first);
    s += " " + d.first + "=" + std::to_string(it == g_levels.end() ? -1 : it->second);
  }
  return s;
}
