// The data path's services: NIPD's non-IP data both ways, DFS's filters, each
// client's own, WDA's data format and flow control, and DPM's port opens.
#include "modem_netsvcs_internal.h"

#include <string.h>

#include <memory>

namespace modem_netsvcs_impl {

uint32_t g_dpm_opens;
uint32_t g_ul_count;
std::string g_ul_last;
uint64_t g_ul_bytes, g_dl_count, g_dl_bytes, g_ul_dropped;
long g_wendel = -1;
// The filters held: handle -> (client, IP version); each DFS client's bound family.
uint32_t g_next_filter = 0x100;
std::map<uint32_t, std::pair<std::pair<uint32_t, uint32_t>, uint8_t>> g_filters;
std::map<std::pair<uint32_t, uint32_t>, int32_t> g_dfs_family;
constexpr uint16_t kErrInvalidHandle = 0x1A;   // no such filter of this client
constexpr uint16_t kErrWrongFamily = 0x30;     // the filter's IP version is not the client's

void nipd_request(modem_nexo_service *svc, const modem_nexo_request &req) {
  const nm_std_resp ok{0, 0};
  switch (req.msg_id) {
  case NM_NIPD_REGISTER_DL:
  case NM_NIPD_BIND_CLIENT: modem_nexo_respond(svc, req, &ok, sizeof ok); return;
  case NM_NIPD_GET_CAPABILITY: {
    nm_nipd_capability_resp out{};
    out.max_ul_size_valid = 1;
    out.max_ul_size = (uint32_t)modem_scenario_number("nipd.max_ul", 1500);
    modem_nexo_respond(svc, req, &out, sizeof out);
    return;
  }
  case NM_NIPD_SEND_UL: {
    auto in = std::make_unique<nm_nipd_data>();
    if (modem_nexo_decode(svc, req, in.get(), sizeof *in) < 0) {
      modem_nexo_respond_error(svc, req, kNexoErrMalformed);
      return;
    }
    if (modem_scenario_get("nipd.flow") == "suspended") {
      g_ul_dropped++;
      modem_nexo_respond_error(svc, req, NM_ERR_FLOW_SUSPENDED);
      return;
    }
    g_ul_count++;
    g_ul_bytes += in->length;
    g_ul_last.assign(reinterpret_cast<const char *>(in->data), in->length);
    modem_nonip_uplink(in->data, in->length);
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    return;
  }
  case NM_NIPD_GET_BINDING_STATS: {
    nm_nipd_binding_stats_resp out{};
    out.stats_valid = 1;
    out.stats = {g_ul_count, g_ul_bytes, (uint32_t)g_dl_count, g_dl_bytes, (uint32_t)g_ul_dropped};
    modem_nexo_respond(svc, req, &out, sizeof out);
    return;
  }
  default: modem_nexo_respond_error(svc, req, kNexoErrNotSupported); return;
  }
}

// Filters are each client's own: a client removes only what it added, and
// a client bound to one IP family takes only that family's filters.
void dfs_add(modem_nexo_service *svc, const modem_nexo_request &req) {
  auto in = std::make_unique<nm_dfs_add_req>();
  if (modem_nexo_decode(svc, req, in.get(), sizeof *in) < 0 || !in->filters_valid) {
    modem_nexo_respond_error(svc, req, kNexoErrMalformed);
    return;
  }
  auto out = std::make_unique<nm_dfs_add_resp>();
  *out = nm_dfs_add_resp{};
  const auto bound = g_dfs_family.find(key_of(req.client));
  const unsigned long refused = modem_scenario_number("dfs.add.error", 0);
  for (uint32_t i = 0; i < in->filters_len && i < NM_DFS_FILTERS_MAX; i++) {
    const uint8_t version = in->filters[i].ip_version;
    uint32_t error = (uint32_t)refused;
    if (!error && bound != g_dfs_family.end() && bound->second != version) error = kErrWrongFamily;
    if (error) {
      out->result.errors[out->result.errors_len++] = {i, error};
      continue;
    }
    const uint32_t h = g_next_filter++;
    g_filters[h] = {key_of(req.client), version};
    out->result.handles[out->result.handles_len++].handle = h;
  }
  out->result.handles_valid = out->result.handles_len > 0;
  out->result.errors_valid = out->result.errors_len > 0;
  if (!out->result.handles_len) out->resp = {1, (int32_t)out->result.errors[0].error};
  modem_nexo_respond(svc, req, out.get(), sizeof *out);
}

void dfs_remove(modem_nexo_service *svc, const modem_nexo_request &req) {
  auto in = std::make_unique<nm_dfs_remove_req>();
  if (modem_nexo_decode(svc, req, in.get(), sizeof *in) < 0 || !in->handles_valid) {
    modem_nexo_respond_error(svc, req, kNexoErrMalformed);
    return;
  }
  for (uint32_t i = 0; i < in->handles_len; i++) {
    const auto it = g_filters.find(in->handles[i].handle);
    if (it == g_filters.end() || it->second.first != key_of(req.client)) {
      modem_nexo_respond_error(svc, req, kErrInvalidHandle);
      return;
    }
  }
  for (uint32_t i = 0; i < in->handles_len; i++) g_filters.erase(in->handles[i].handle);
  const nm_std_resp ok{0, 0};
  modem_nexo_respond(svc, req, &ok, sizeof ok);
}

void dfs_request(modem_nexo_service *svc, const modem_nexo_request &req) {
  if (req.msg_id == NM_DFS_ADD_FILTERS) return dfs_add(svc, req);
  if (req.msg_id == NM_DFS_REMOVE_FILTERS) return dfs_remove(svc, req);
  if (req.msg_id != NM_DFS_BIND_CLIENT) {
    modem_nexo_respond_error(svc, req, kNexoErrNotSupported);
    return;
  }
  nm_bind_req in{};
  if (modem_nexo_decode(svc, req, &in, sizeof in) < 0 || !in.ip_pref_valid) {
    modem_nexo_respond_error(svc, req, kNexoErrMalformed);
    return;
  }
  g_dfs_family[key_of(req.client)] = in.ip_pref;
  const nm_std_resp ok{0, 0};
  modem_nexo_respond(svc, req, &ok, sizeof ok);
}

nm_wda_format scenario_format() {
  const auto v = numbers("wda.format", "2 5 5 32 32768");
  nm_wda_format f{};
  f.ll_prot_valid = f.ul_aggr_valid = f.dl_aggr_valid = f.dl_max_datagrams_valid = f.dl_max_size_valid = 1;
  f.ll_prot = (uint32_t)at(v, 0);
  f.ul_aggr = (uint32_t)at(v, 1);
  f.dl_aggr = (uint32_t)at(v, 2);
  f.dl_max_datagrams = (uint32_t)at(v, 3);
  f.dl_max_size = (uint32_t)at(v, 4);
  return f;
}

void wda_request(modem_nexo_service *svc, const modem_nexo_request &req) {
  if (req.msg_id == NM_WDA_SET_WENDEL) {
    nm_wda_wendel_req in{};
    if (modem_nexo_decode(svc, req, &in, sizeof in) < 0 || !in.ibfc_valid) {
      modem_nexo_respond_error(svc, req, kNexoErrMalformed);
      return;
    }
    if (const unsigned long e = modem_scenario_number("wda.wendel.error", 0)) {
      modem_nexo_respond_error(svc, req, (uint16_t)e);
      return;
    }
    g_wendel = in.ibfc;
    const nm_std_resp ok{0, 0};
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    return;
  }
  if (req.msg_id != NM_WDA_GET_DATA_FORMAT && req.msg_id != NM_WDA_SET_DATA_FORMAT) {
    modem_nexo_respond_error(svc, req, kNexoErrNotSupported);
    return;
  }
  nm_wda_format_resp out{};
  out.format = scenario_format();
  const auto limits = numbers("wda.ul_limits", "");
  if (limits.size() >= 2) {
    out.ul_max_datagrams_valid = out.ul_max_size_valid = 1;
    out.ul_max_datagrams = (uint32_t)limits[0];
    out.ul_max_size = (uint32_t)limits[1];
  }
  if (req.msg_id == NM_WDA_SET_DATA_FORMAT) {
    nm_wda_format_req in{};
    if (modem_nexo_decode(svc, req, &in, sizeof in) < 0) {
      modem_nexo_respond_error(svc, req, kNexoErrMalformed);
      return;
    }
    if (modem_scenario_number("wda.reject", 0)) out.resp = {1, kNexoErrNotSupported};
    else out.format = in.format;
  }
  modem_nexo_respond(svc, req, &out, sizeof out);
}

void dpm_request(modem_nexo_service *svc, const modem_nexo_request &req) {
  if (req.msg_id != NM_DPM_OPEN_PORT) {
    modem_nexo_respond_error(svc, req, kNexoErrNotSupported);
    return;
  }
  nm_dpm_open_req in{};
  if (modem_nexo_decode(svc, req, &in, sizeof in) < 0 || !in.ports_valid || in.ports_len != 1) {
    modem_nexo_respond_error(svc, req, kNexoErrMalformed);
    return;
  }
  if (g_dpm_opens++ < modem_scenario_number("dpm.open.fail", 0)) {
    modem_nexo_respond_error(svc, req, kNexoErrMalformed);
    return;
  }
  const nm_std_resp ok{0, 0};
  modem_nexo_respond(svc, req, &ok, sizeof ok);
}

void offer_dpm() {
  if (!g_dpm && !(g_dpm = modem_nexo_service_add(&m::kDpm, 0, dpm_request)))
    fprintf(stderr, "modem: the DPM service has no port\n");
}

}  // namespace modem_netsvcs_impl
