// The modem's data-call services for the network manager: WDS (1), NIPD
// (72), DFS (48), WDA (26) and DPM (47), answering from the scenario:
//   wds.apns          the APNs a call may use (words; unset: any)
//   wds.start.error   the error a start is refused with (unset: started)
//   wds.start.hold    1: a start is never answered (the call hangs in the network)
//   wds.start.refuse_family  4 or 6: the starts of that IP family are refused
//   wds.abort.error   the error an abort answers (default 22, nothing to abort)
//   wds.stats         "TXPKTS RXPKTS TXBYTES RXBYTES TXDROP RXDROP" (unset: what the gateway carried)
//   wds.stats.error   the error a statistics query is refused with
//   wds.bearer.ext    "TECHNOLOGY RAT SO_MASK"; wds.bearer "NETWORK RAT_MASK SO_MASK"
//   wds.splmn_rc      "ENABLED MAX_MESSAGES" (unset: not in the answer)
//   wds.apn_rc        "ENABLED MAX_UPLINK_RATE TIME_UNIT" (unset: not in the answer)
//   nipd.flow         "suspended" refuses uplink data with error 44
//   nipd.max_ul       the largest uplink datagram (default 1500)
//   wda.format        "LL_PROT UL_AGGR DL_AGGR DL_DATAGRAMS DL_SIZE"; wda.reject 1 refuses a set
//   dpm.up            0: the service is not offered until it becomes 1
//   dpm.open.fail     how many port opens to refuse first
//   wds.mux           the mux id a started call is given (default 1: rmnet_data0)
//   wds.mtu           the MTU a connected call is given (default 1500)
//   wds.ipv6.ext      "ADDR/PREFIX ..." the IPv6 addresses kept for a call (unset: the query is refused)
//   wds.report.error  the error a set-event-report is refused with
//   dfs.add.error     the error every filter is refused with (unset: taken)
//   wda.ul_limits     "MAX_DATAGRAMS MAX_SIZE" of the uplink aggregation (unset: not in the answer)
//   wda.wendel.error  the error a Wendel setting is refused with
//   wds.profiles      the 3GPP profiles, "INDEX,APN,PDPTYPE[,NUMBER]" words (PDP type 0
//                     IPv4, 2 IPv6, 3 IPv4v6, 4 non-IP; unset: profiles 1 to 6,
//                     no APN, IPv4; NUMBER the number a client gave the
//                     profile); reads, writes and creations change the
//                     peer's running copy
//   wds.attach_apn    the LTE attach APN (unset: not in the answer)
//   wds.apn.malformed 1: the IoT application's profile search and state
//                     query are answered with their last byte cut off
// The IoT application's APN profile creation, change (0xEE in its own
// shape, told apart from the change by APN by its profile index) and new
// APN name change the running copy too. Its profile search (0xF1 naming a
// profile type, where the network manager's list names nothing) and state
// query (0xF0 naming a PDN code and an APN, not a list entry) read it.
// A started call is answered with its packet-data handle and mux id and
// then, once the gateway's BAM-DMUX channel is open on both sides, told
// "connected" in a packet-service status indication that carries the
// packet gateway's addresses for the family it asked for
// (modem_gateway.h); its packets then go through the gateway.
// Control: "netsvc" (OK wds N nipd N dfs N wda N dpm N|down: requests
// served), "netsvc wds status 1|2" (a status indication to every WDS
// client), "netsvc nipd dl TEXT" (downlink data to every NIPD client),
// "netsvc nipd ul" (OK COUNT TEXT: the uplink data taken, the last one),
// "netsvc wds transfer" (OK STATUS: the data-transfer status last set, -1 none),
// "netsvc wds calls" (OK N: the calls started and not stopped),
// "netsvc wds connected" (OK N: the "connected" indications sent to calls),
// "netsvc wds events" (OK N PERIOD MASK BEARER: the event reports asked for, the last one),
// "netsvc dfs" (OK N HANDLE/FAMILY...: the filters held, each with its client's family),
// "netsvc wda wendel" (OK IBFC: the in-band flow control last set, -1 none),
// "netsvc wds report" (OK N: the counters of wds.stats reported to the N
// clients with a call), "netsvc wds abort" (OK HELD ABORTED: the transaction of the start left
// unanswered and the one the last abort named, -1 none).
#include "modem_netsvcs_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <arpa/inet.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include "modem_gateway.h"

namespace modem_netsvcs_impl {

modem_nexo_service *g_wds, *g_nipd, *g_dfs, *g_wda, *g_dpm;
uint32_t g_next_pdh = 0x1000;
long g_transfer_status = -1;
long g_held_txn = -1, g_abort_txn = -1;  // the start left unanswered, the start an abort named
uint32_t g_reports;
nm_wds_event_report_req g_last_report;

std::vector<unsigned long long> numbers(const std::string &key, const std::string &fallback) {
  std::istringstream in(modem_scenario_get(key, fallback));
  std::vector<unsigned long long> out;
  for (std::string w; in >> w;) out.push_back(strtoull(w.c_str(), nullptr, 0));
  return out;
}
unsigned long long at(const std::vector<unsigned long long> &v, size_t i) { return i < v.size() ? v[i] : 0; }

bool apn_allowed(const nm_wds_start_req &req) {
  const std::string list = modem_scenario_get("wds.apns");
  if (list.empty()) return true;
  const std::string apn = req.apn_valid ? std::string(req.apn, strnlen(req.apn, NM_APN_MAX)) : "";
  std::istringstream in(list);
  for (std::string w; in >> w;)
    if (w == apn) return true;
  return false;
}

// The family each client's call asked for (4 or 6), by client.
std::map<std::pair<uint32_t, uint32_t>, uint8_t> g_calls;
std::pair<uint32_t, uint32_t> key_of(const ipc_router_address &a) { return {a.node_id, a.port_id}; }
// Started calls whose "connected" waits for the data channel to open on
// both sides.
std::vector<ipc_router_address> g_connect_waiting;
// "Connected" indications sent: a test holding the data channel's open
// tells from it whether a start's "connected" went out ahead of the open.
uint32_t g_told_connected;

uint32_t v4(const char *text) {
  in_addr a;
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}
void v6(const char *text, uint8_t *out) { inet_pton(AF_INET6, text, out); }

// The connected call's settings: the gateway's network for its family.
void fill_settings(nm_wds_pkt_srvc_status_ind &ind, uint8_t family) {
  ind.ip_family_valid = 1;
  ind.ip_family = family;
  ind.tech_valid = 1;
  ind.tech = 0x8004;
  ind.changed_valid = 1;
  ind.changed = NM_CHANGED_MTU | NM_CHANGED_FAMILY | NM_CHANGED_ADDR | NM_CHANGED_GATEWAY | NM_CHANGED_DNS;
  ind.mtu_valid = 1;
  ind.mtu = (uint32_t)modem_scenario_number("wds.mtu", MODEM_GW_MTU);
  if (family == 6) {
    ind.ipv6_addr_valid = ind.ipv6_gateway_valid = ind.dns6_primary_valid = 1;
    v6(MODEM_GW_GUEST6, ind.ipv6_addr.addr);
    ind.ipv6_addr.prefix_len = MODEM_GW_PREFIX6;
    v6(MODEM_GW_HOST6, ind.ipv6_gateway.addr);
    ind.ipv6_gateway.prefix_len = MODEM_GW_PREFIX6;
    v6(MODEM_GW_DNS6, ind.dns6_primary);
    return;
  }
  ind.ipv4_addr_valid = ind.ipv4_gateway_valid = ind.ipv4_subnet_valid = ind.dns4_primary_valid = 1;
  ind.ipv4_addr = v4(MODEM_GW_GUEST4);
  ind.ipv4_gateway = v4(MODEM_GW_HOST4);
  ind.ipv4_subnet = v4(MODEM_GW_MASK4);
  ind.dns4_primary = v4(MODEM_GW_DNS4);
}

void status_one(const ipc_router_address &client, uint8_t status, uint8_t family) {
  nm_wds_pkt_srvc_status_ind ind{};
  ind.state.status = status;
  if (status == 1) {
    ind.call_end_reason_valid = 1;
    ind.call_end_reason = 2;
    ind.verbose_reason_valid = 1;
    ind.verbose_reason = {2, 2};  // ended by the network
  } else {
    fill_settings(ind, family);
  }
  if (modem_nexo_indicate_to(g_wds, client, NM_WDS_PKT_SRVC_STATUS_IND, &ind, sizeof ind) > 0 && status == 2)
    g_told_connected++;
}

// To one client, or to every client with a call (every client when none has one).
void status_to(const ipc_router_address *client, uint8_t status) {
  if (client) {
    const auto it = g_calls.find(key_of(*client));
    status_one(*client, status, it == g_calls.end() ? 4 : it->second);
    if (status == 1) g_calls.erase(key_of(*client));
    return;
  }
  if (g_calls.empty()) {
    nm_wds_pkt_srvc_status_ind ind{};
    ind.state.status = status;
    if (status == 1) {
      ind.call_end_reason_valid = 1;
      ind.call_end_reason = 2;
    } else {
      fill_settings(ind, 4);
    }
    modem_nexo_indicate(g_wds, NM_WDS_PKT_SRVC_STATUS_IND, &ind, sizeof ind);
    return;
  }
  for (const auto &c : g_calls) status_one(ipc_router_address{c.first.first, c.first.second}, status, c.second);
  if (status == 1) g_calls.clear();
}

void wds_request(modem_nexo_service *svc, const modem_nexo_request &req) {
  const nm_std_resp ok{0, 0};
  switch (req.msg_id) {
  case NM_WDS_START_NETWORK: {
    nm_wds_start_req in{};
    if (modem_nexo_decode(svc, req, &in, sizeof in) < 0) break;
    if (modem_scenario_number("wds.start.hold", 0)) {
      g_held_txn = req.txn;
      return;
    }
    const unsigned long family = in.ip_family_pref_valid ? (unsigned long)in.ip_family_pref : 0;
    const unsigned long refused = modem_scenario_number("wds.start.error", 0) ||
                                          (family && modem_scenario_number("wds.start.refuse_family", 0) == family)
                                      ? modem_scenario_number("wds.start.error", 14)
                                      : 0;
    if (refused || !apn_allowed(in)) {
      nm_wds_start_resp out{};
      out.resp = {1, (int32_t)(refused ? refused : 14)};
      out.call_end_reason_valid = 1;
      out.call_end_reason = 1;
      out.verbose_reason_valid = 1;
      out.verbose_reason = {3, (uint16_t)out.resp.error};  // refused by the modem's call manager
      modem_nexo_respond(svc, req, &out, sizeof out);
      return;
    }
    const uint8_t mux = (uint8_t)modem_scenario_number("wds.mux", 1);
    nm_wds_start_resp out{};
    out.pkt_data_handle_valid = 1;
    out.pkt_data_handle = g_next_pdh++;
    out.mux_id_valid = 1;
    out.mux_id = mux;
    g_calls[key_of(req.client)] = in.ip_family_pref_valid && in.ip_family_pref == 6 ? 6 : 4;
    modem_gateway_call_up(mux);
    modem_nexo_respond(svc, req, &out, sizeof out);
    // A call is connected once its packets can flow: the channel's open
    // travels through BAM-DMUX, not with this answer, and a packet sent on
    // the call before the other side has it open would be refused there.
    if (modem_gateway_call_ready())
      status_to(&req.client, 2);
    else
      g_connect_waiting.push_back(req.client);
    return;
  }
  case NM_WDS_STOP_NETWORK:
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    status_to(&req.client, 1);
    return;
  case NM_WDS_ABORT: {
    nm_wds_abort_req in{};
    if (modem_nexo_decode(svc, req, &in, sizeof in) < 0) break;
    g_abort_txn = in.txn_id;
    const unsigned long e = modem_scenario_number("wds.abort.error", NM_ERR_NO_EFFECT);
    if (e) modem_nexo_respond_error(svc, req, (uint16_t)e);
    else modem_nexo_respond(svc, req, &ok, sizeof ok);
    return;
  }
  case NM_WDS_GET_PKT_STATS: {
    if (const unsigned long e = modem_scenario_number("wds.stats.error", 0)) {
      modem_nexo_respond_error(svc, req, (uint16_t)e);
      return;
    }
    const auto v = numbers("wds.stats", modem_gateway_stats());
    nm_wds_stats_resp out{};
    out.tx_ok_valid = out.rx_ok_valid = out.tx_bytes_valid = out.rx_bytes_valid = 1;
    out.tx_dropped_valid = out.rx_dropped_valid = 1;
    out.tx_ok = (uint32_t)at(v, 0);
    out.rx_ok = (uint32_t)at(v, 1);
    out.tx_bytes = at(v, 2);
    out.rx_bytes = at(v, 3);
    out.tx_dropped = (uint32_t)at(v, 4);
    out.rx_dropped = (uint32_t)at(v, 5);
    modem_nexo_respond(svc, req, &out, sizeof out);
    return;
  }
  case NM_WDS_RESET_PKT_STATS:
  case NM_WDS_BIND_MUX_DATA_PORT: modem_nexo_respond(svc, req, &ok, sizeof ok); return;
  case NM_WDS_SET_DATA_TRANSFER_STATUS: {
    nm_wds_transfer_status_req in{};
    if (modem_nexo_decode(svc, req, &in, sizeof in) < 0) break;
    g_transfer_status = in.status;
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    return;
  }
  case NM_WDS_GET_SPLMN_RATE_CONTROL: {
    nm_wds_splmn_rc_resp out{};
    const auto v = numbers("wds.splmn_rc", "");
    if (!v.empty()) {
      out.rate_control_valid = 1;
      out.rate_control = {(uint8_t)at(v, 0), (uint32_t)at(v, 1)};
    }
    modem_nexo_respond(svc, req, &out, sizeof out);
    return;
  }
  case NM_WDS_GET_APN_RATE_CONTROL: {
    nm_wds_apn_rc_resp out{};
    const auto v = numbers("wds.apn_rc", "");
    if (!v.empty()) {
      out.rate_control_valid = 1;
      out.rate_control = {(uint8_t)at(v, 0), (uint32_t)at(v, 1), (uint32_t)at(v, 2)};
    }
    modem_nexo_respond(svc, req, &out, sizeof out);
    return;
  }
  case NM_WDS_SET_EVENT_REPORT: {
    nm_wds_event_report_req in{};
    if (modem_nexo_decode(svc, req, &in, sizeof in) < 0) break;
    if (const unsigned long e = modem_scenario_number("wds.report.error", 0)) {
      modem_nexo_respond_error(svc, req, (uint16_t)e);
      return;
    }
    g_reports++;
    g_last_report = in;
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    return;
  }
  case NM_WDS_GET_EXT_IPV6_ADDR: {
    const std::string list = modem_scenario_get("wds.ipv6.ext");
    if (list.empty()) {
      modem_nexo_respond_error(svc, req, kNexoErrNotSupported);
      return;
    }
    nm_wds_ext_ipv6_resp out{};
    std::istringstream in(list);
    for (std::string w; in >> w && out.addrs_len < NM_EXT_IPV6_MAX;) {
      const size_t slash = w.find('/');
      nm_ipv6_addr &a = out.addrs[out.addrs_len];
      if (inet_pton(AF_INET6, w.substr(0, slash).c_str(), a.addr) != 1) continue;
      a.prefix_len = (uint8_t)(slash == std::string::npos ? 64 : strtoul(w.c_str() + slash + 1, nullptr, 10));
      out.addrs_len++;
    }
    out.addrs_valid = out.addrs_len > 0;
    modem_nexo_respond(svc, req, &out, sizeof out);
    return;
  }
  case NM_WDS_GET_EXT_BEARER: {
    const auto v = numbers("wds.bearer.ext", "0x8004 0 0");
    nm_wds_ext_bearer_resp out{};
    out.bearer_valid = 1;
    out.bearer = {(int32_t)at(v, 0), (uint32_t)at(v, 1), at(v, 2)};
    modem_nexo_respond(svc, req, &out, sizeof out);
    return;
  }
  case NM_WDS_GET_CURRENT_BEARER: {
    const auto v = numbers("wds.bearer", "1 0 0");
    nm_wds_cur_bearer_resp out{};
    out.bearer_valid = 1;
    out.bearer = {(int32_t)at(v, 0), (uint32_t)at(v, 1), (uint32_t)at(v, 2)};
    modem_nexo_respond(svc, req, &out, sizeof out);
    return;
  }
  case NM_WDS_CREATE_APN_PROFILE:
  case NM_WDS_UPDATE_APN_NAME: iot_apn_request(svc, req); return;
  case NM_WDS_GET_PROFILE_LIST:
  case NM_WDS_LIST_PROFILES:
  case NM_WDS_MODIFY_PROFILE_SETTINGS:
  case NM_WDS_GET_PROFILE_SETTINGS:
  case NM_WDS_GET_PROFILE_BY_APN:
  case NM_WDS_MODIFY_PROFILE_BY_APN:
  case NM_WDS_CREATE_PROFILE:
  case NM_WDS_GET_LTE_ATTACH_PARAMS: profile_request(svc, req); return;
  default: modem_nexo_respond_error(svc, req, kNexoErrNotSupported); return;
  }
  modem_nexo_respond_error(svc, req, kNexoErrMalformed);
}
std::string served(modem_nexo_service *s) { return s ? std::to_string(modem_nexo_served(s)) : "down"; }

}  // namespace modem_netsvcs_impl

using namespace modem_netsvcs_impl;

void modem_netsvcs_start(void) {
  g_connect_waiting.clear();
  g_told_connected = 0;
  g_wds = modem_nexo_service_add(&m::kWdsPeer, 0, wds_request);
  g_nipd = modem_nexo_service_add(&m::kNipd, 0, nipd_request);
  g_dfs = modem_nexo_service_add(&m::kDfs, 0, dfs_request);
  g_wda = modem_nexo_service_add(&m::kWda, 0, wda_request);
  if (!g_wds || !g_nipd || !g_dfs || !g_wda) fprintf(stderr, "modem: a data-call service has no port\n");
  if (modem_scenario_number("dpm.up", 1)) offer_dpm();
  modem_scenario_watch("dpm.up", [](const std::string &v) {
    if (strtoul(v.c_str(), nullptr, 0)) offer_dpm();
  });
}

void modem_netsvcs_data_path_check(void) {
  if (g_connect_waiting.empty() || !modem_gateway_call_ready()) return;
  const std::vector<ipc_router_address> waiting = std::move(g_connect_waiting);
  g_connect_waiting.clear();
  // A call stopped meanwhile is not told.
  for (const ipc_router_address &c : waiting)
    if (g_calls.count(key_of(c))) status_to(&c, 2);
}

int modem_netsvcs_nipd_downlink(const uint8_t *data, uint32_t length) {
  if (!g_nipd) return 0;
  auto ind = std::make_unique<nm_nipd_data>();
  ind->length = std::min<uint32_t>(length, NM_NIPD_DATA_MAX);
  memcpy(ind->data, data, ind->length);
  const int sent = modem_nexo_indicate(g_nipd, NM_NIPD_DL_DATA_IND, ind.get(), sizeof *ind);
  if (sent > 0) {
    g_dl_count++;
    g_dl_bytes += ind->length;
  }
  return sent;
}

std::string modem_netsvcs_command(const std::vector<std::string> &w) {
  if (w.size() == 1)
    return "OK wds " + served(g_wds) + " nipd " + served(g_nipd) + " dfs " + served(g_dfs) + " wda " + served(g_wda) +
           " dpm " + served(g_dpm);
  if (w.size() == 4 && w[1] == "wds" && w[2] == "status" && g_wds && (w[3] == "1" || w[3] == "2")) {
    status_to(nullptr, (uint8_t)(w[3][0] - '0'));
    return "OK";
  }
  if (w.size() >= 4 && w[1] == "nipd" && w[2] == "dl" && g_nipd) {
    std::string text = w[3];
    for (size_t i = 4; i < w.size(); i++) text += " " + w[i];
    return "OK " + std::to_string(modem_netsvcs_nipd_downlink(reinterpret_cast<const uint8_t *>(text.data()),
                                                              (uint32_t)text.size()));
  }
  if (w.size() == 3 && w[1] == "wds" && w[2] == "transfer") return "OK " + std::to_string(g_transfer_status);
  if (w.size() == 3 && w[1] == "wds" && w[2] == "calls") return "OK " + std::to_string(g_calls.size());
  if (w.size() == 3 && w[1] == "wds" && w[2] == "connected") return "OK " + std::to_string(g_told_connected);
  if (w.size() == 3 && w[1] == "wds" && w[2] == "events")
    return "OK " + std::to_string(g_reports) + " " + std::to_string(g_last_report.stats.period) + " " +
           std::to_string(g_last_report.stats.mask) + " " + std::to_string(g_last_report.bearer);
  if (w.size() == 2 && w[1] == "dfs") {
    std::string out = "OK " + std::to_string(g_filters.size());
    for (const auto &f : g_filters) {
      out += ' ';
      out += std::to_string(f.first);
      out += '/';
      out += std::to_string(f.second.second);
    }
    return out;
  }
  if (w.size() == 3 && w[1] == "wda" && w[2] == "wendel") return "OK " + std::to_string(g_wendel);
  if (w.size() == 3 && w[1] == "wds" && w[2] == "report" && g_wds) {
    const auto v = numbers("wds.stats", modem_gateway_stats());
    nm_wds_event_report_ind r{};
    r.tx_ok_valid = r.rx_ok_valid = r.tx_bytes_valid = r.rx_bytes_valid = r.tx_dropped_valid = r.rx_dropped_valid = 1;
    r.tx_ok = (uint32_t)at(v, 0);
    r.rx_ok = (uint32_t)at(v, 1);
    r.tx_bytes = at(v, 2);
    r.rx_bytes = at(v, 3);
    r.tx_dropped = (uint32_t)at(v, 4);
    r.rx_dropped = (uint32_t)at(v, 5);
    int sent = 0;
    for (const auto &c : g_calls)
      sent += modem_nexo_indicate_to(g_wds, ipc_router_address{c.first.first, c.first.second}, NM_WDS_SET_EVENT_REPORT,
                                     &r, sizeof r);
    return "OK " + std::to_string(sent);
  }
  if (w.size() == 3 && w[1] == "wds" && w[2] == "abort")
    return "OK " + std::to_string(g_held_txn) + " " + std::to_string(g_abort_txn);
  if (w.size() == 3 && w[1] == "nipd" && w[2] == "ul") return "OK " + std::to_string(g_ul_count) + " " + g_ul_last;
  if (w.size() == 4 && w[1] == "wds" && w[2] == "profile") {
    const profile *p = profile_numbered((uint32_t)strtoul(w[3].c_str(), nullptr, 10));
    if (!p) return "ERROR no profile " + w[3];
    auto word = [](const std::string &t) { return t.empty() ? std::string("-") : t; };
    return "OK " + word(p->apn) + " " + std::to_string(p->pdp_type) + " " + std::to_string(p->pdp_context) + " " +
           std::to_string(p->apn_class) + " " + word(p->username) + " " + std::to_string(p->auth_type) + " " +
           (p->password.empty() ? "0" : "1");
  }
  return "ERROR commands: netsvc | netsvc wds status 1|2 | netsvc wds transfer | netsvc nipd dl TEXT | netsvc nipd ul";
}
