// The modem's SMS service: mobile-terminated messages from the scenario
// ("sms.incoming", a PDU in hexadecimal, sent when set at run time and,
// for the value the file gives, to the first client that asks for the
// report), routed by their class: "sms.route" "store" keeps each message in
// the NV store and indicates where it is; any other route sends it by
// transfer route with a transaction the client acknowledges. A client's
// route of a class replaces the scenario's until "sms.route" changes. The
// two stores (UIM and NV) hold MT and MO messages with their tags; a sent
// message (raw or from a store) is counted and kept in "sms.sent" as hex.
// The service centre's address starts as "sms.smsc" and is changed by a set.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "modem_nexo_service.h"
#include "modem_peer.h"
#include "modem_scenario.h"
#include "nimb_sms_nexo.h"

namespace {

// The stores, the tags and the route actions as the nimb SMS API numbers them.
enum : uint32_t { kStoreUim, kStoreNv, kStoreNone, kStores = kStoreNone };
enum : uint32_t { kTagMtRead, kTagMtNotRead, kTagMoSent, kTagMoNotSent };
enum : uint32_t { kActDiscard, kActStoreNotify, kActTransferOnly, kActTransferAck };
constexpr uint32_t kCapacity[kStores] = {10, 30};
constexpr uint32_t kClasses = 5;  // 0 to 3, and 4: no class

struct stored {
  std::vector<uint8_t> pdu;
  uint32_t tag;
};
struct route {
  uint32_t storage;
  uint32_t action;
};

modem_nexo_service *g_svc;
std::array<std::map<uint32_t, stored>, kStores> g_store;
std::array<route, kClasses> g_routes;
std::set<uint32_t> g_unacked;
uint32_t g_next_transaction = 1, g_next_ref, g_sent, g_dropped;
bool g_file_sms_sent;
std::string g_smsc;
bool g_smsc_set;

std::string hex(const std::vector<uint8_t> &b) {
  static const char d[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

bool unhex(const std::string &text, std::vector<uint8_t> *out) {
  out->clear();
  if (text.size() % 2) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    char b[3] = {text[i], text[i + 1], 0};
    char *end = nullptr;
    unsigned long v = strtoul(b, &end, 16);
    if (*end) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return !out->empty() && out->size() <= WMS_DATA_MAX;
}

void routes_from_scenario() {
  const bool store = modem_scenario_get("sms.route") == "store";
  for (route &r : g_routes) r = store ? route{kStoreNv, kActStoreNotify} : route{kStoreNone, kActTransferOnly};
}

// PDUs come as the modem carries them: the service centre's address
// (its length octet, 0 for the default centre) before the TPDU. The TPDU's
// offset, or 0 when the address runs past the end.
size_t tpdu_at(const uint8_t *pdu, uint32_t n) {
  if (n == 0 || pdu[0] > 11 || 1u + pdu[0] >= n) return 0;
  return 1u + pdu[0];
}

// The TP-DCS of an SMS-DELIVER: its class in the general coding groups,
// else none.
uint32_t message_class(const std::vector<uint8_t> &pdu) {
  const size_t t = tpdu_at(pdu.data(), static_cast<uint32_t>(pdu.size()));
  if (!t || t + 2 > pdu.size()) return kClasses - 1;
  const size_t dcs_at = t + 3 + (pdu[t + 1] + 1u) / 2 + 1;  // past the originator and the PID
  if (dcs_at >= pdu.size()) return kClasses - 1;
  const uint8_t dcs = pdu[dcs_at];
  if ((dcs & 0xC0) == 0 && (dcs & 0x10)) return dcs & 3u;
  if ((dcs & 0xF0) == 0xF0) return dcs & 3u;
  return kClasses - 1;
}

// The lowest free index of a store, or false when it is full.
bool free_index(uint32_t storage, uint32_t *index) {
  for (uint32_t i = 0; i < kCapacity[storage]; i++) {
    if (!g_store[storage].count(i)) {
      *index = i;
      return true;
    }
  }
  return false;
}

int deliver(const std::string &text) {
  std::vector<uint8_t> pdu;
  if (!g_svc || !unhex(text, &pdu)) return 0;
  const route r = g_routes[message_class(pdu)];
  wms_event_report_ind ind{};
  switch (r.action) {
    case kActStoreNotify: {
      uint32_t index = 0;
      if (r.storage >= kStores || !free_index(r.storage, &index)) {
        g_dropped++;
        return 0;
      }
      g_store[r.storage][index] = {pdu, kTagMtNotRead};
      ind.stored_valid = 1;
      ind.storage = static_cast<uint8_t>(r.storage);
      ind.index_valid = 1;
      ind.index = index;
      break;
    }
    case kActTransferOnly:
    case kActTransferAck:
      if (r.action == kActTransferOnly) {
        uint32_t t = g_next_transaction++;
        g_unacked.insert(t);
        ind.transaction_valid = 1;
        ind.transaction = t;
      }
      ind.format_valid = 1;
      ind.format = 1;
      ind.data_valid = 1;
      ind.data_len = static_cast<uint32_t>(pdu.size());
      memcpy(ind.data, pdu.data(), pdu.size());
      break;
    default:
      g_dropped++;
      return 0;
  }
  return modem_nexo_indicate(g_svc, WMS_SET_EVENT_REPORT, &ind, sizeof ind);
}

// An SMS-SUBMIT whose destination, PID, DCS and length fit inside it.
bool is_submit(const uint8_t *pdu, uint32_t n) {
  const size_t t = tpdu_at(pdu, n);
  if (!t || t + 3 > n || (pdu[t] & 3u) != 1u) return false;
  return t + 4 + (pdu[t + 2] + 1u) / 2 + 3 <= n;
}

bool is_deliver(const uint8_t *pdu, uint32_t n) {
  const size_t t = tpdu_at(pdu, n);
  return t && t + 2 <= n && (pdu[t] & 3u) == 0u;
}

void sent(const std::vector<uint8_t> &pdu, wms_send_resp *r) {
  g_sent++;
  modem_scenario_set("sms.sent", hex(pdu));
  r->message_ref = g_next_ref;
  g_next_ref = (g_next_ref + 1u) & 0xFFu;
}

void respond(modem_nexo_service *svc, const modem_nexo_request &req, int32_t result) {
  const wms_std_resp r{result, result ? 1 : 0};
  modem_nexo_respond(svc, req, &r, sizeof r);
}

const wms_std_resp kFailed = {1, 1};

void on_request(modem_nexo_service *svc, const modem_nexo_request &req) {
  switch (req.msg_id) {
    case WMS_SET_EVENT_REPORT: {
      wms_set_event_report_req in{};
      if (modem_nexo_decode(svc, req, &in, sizeof in) != 0) break;
      respond(svc, req, 0);
      if (in.report_mt_valid && in.report_mt && !g_file_sms_sent) {
        g_file_sms_sent = true;
        const std::string first = modem_scenario_get("sms.incoming");
        if (!first.empty()) deliver(first);
      }
      return;
    }
    case WMS_RAW_READ: {
      wms_raw_read_req in{};
      if (modem_nexo_decode(svc, req, &in, sizeof in) != 0) break;
      wms_raw_read_resp r{};
      auto *it = in.storage < kStores && g_store[in.storage].count(in.index) ? &g_store[in.storage][in.index] : nullptr;
      if (!it) {
        r.resp = kFailed;
      } else {
        r.tag = it->tag;
        if (it->tag == kTagMtNotRead) it->tag = kTagMtRead;
        r.data_len = static_cast<uint32_t>(it->pdu.size());
        memcpy(r.data, it->pdu.data(), it->pdu.size());
      }
      modem_nexo_respond(svc, req, &r, sizeof r);
      return;
    }
    case WMS_DELETE: {
      wms_delete_req in{};
      if (modem_nexo_decode(svc, req, &in, sizeof in) != 0) break;
      respond(svc, req, in.storage < kStores && g_store[in.storage].erase(in.index) == 1 ? 0 : 1);
      return;
    }
    case WMS_SEND_ACK: {
      wms_send_ack_req in{};
      if (modem_nexo_decode(svc, req, &in, sizeof in) != 0) break;
      respond(svc, req, g_unacked.erase(in.transaction) == 1 ? 0 : 1);
      return;
    }
    case WMS_RAW_SEND: {
      wms_raw_send_req in{};
      if (modem_nexo_decode(svc, req, &in, sizeof in) != 0) break;
      wms_send_resp r{};
      if (in.data_len > WMS_DATA_MAX || !is_submit(in.data, in.data_len))
        r.resp = kFailed;
      else
        sent(std::vector<uint8_t>(in.data, in.data + in.data_len), &r);
      modem_nexo_respond(svc, req, &r, sizeof r);
      return;
    }
    case WMS_RAW_WRITE: {
      wms_raw_write_req in{};
      if (modem_nexo_decode(svc, req, &in, sizeof in) != 0) break;
      wms_index_resp r{};
      uint32_t index = 0;
      const bool mo = in.tag == kTagMoSent || in.tag == kTagMoNotSent;
      const bool fits = in.data_len <= WMS_DATA_MAX && in.tag <= kTagMoNotSent &&
                        (mo ? is_submit(in.data, in.data_len) : is_deliver(in.data, in.data_len));
      if (!fits || in.storage >= kStores || !free_index(in.storage, &index)) {
        r.resp = kFailed;
      } else {
        g_store[in.storage][index] = {std::vector<uint8_t>(in.data, in.data + in.data_len), in.tag};
        r.index = index;
      }
      modem_nexo_respond(svc, req, &r, sizeof r);
      return;
    }
    case WMS_SEND_FROM_STORE: {
      wms_send_from_store_req in{};
      if (modem_nexo_decode(svc, req, &in, sizeof in) != 0) break;
      wms_send_resp r{};
      auto *it = in.storage < kStores && g_store[in.storage].count(in.index) ? &g_store[in.storage][in.index] : nullptr;
      if (!it || (it->tag != kTagMoSent && it->tag != kTagMoNotSent)) {
        r.resp = kFailed;
      } else {
        sent(it->pdu, &r);
        it->tag = kTagMoSent;
      }
      modem_nexo_respond(svc, req, &r, sizeof r);
      return;
    }
    case WMS_MODIFY_TAG: {
      wms_modify_tag_req in{};
      if (modem_nexo_decode(svc, req, &in, sizeof in) != 0) break;
      auto *it = in.storage < kStores && g_store[in.storage].count(in.index) ? &g_store[in.storage][in.index] : nullptr;
      // A tag stays on its side: an MT message is never made an MO one.
      const bool same_side = it && in.tag <= kTagMoNotSent && ((it->tag >= kTagMoSent) == (in.tag >= kTagMoSent));
      if (same_side) it->tag = in.tag;
      respond(svc, req, same_side ? 0 : 1);
      return;
    }
    case WMS_LIST_MESSAGES: {
      wms_storage_req in{};
      if (modem_nexo_decode(svc, req, &in, sizeof in) != 0) break;
      wms_list_resp r{};
      if (in.storage >= kStores) {
        r.resp = kFailed;
      } else {
        for (const auto &e : g_store[in.storage])
          if (r.count < WMS_INDEXES_MAX) r.index[r.count++] = e.first;
      }
      modem_nexo_respond(svc, req, &r, sizeof r);
      return;
    }
    case WMS_GET_STORE_SIZE: {
      wms_storage_req in{};
      if (modem_nexo_decode(svc, req, &in, sizeof in) != 0) break;
      wms_store_size_resp r{};
      if (in.storage >= kStores) {
        r.resp = kFailed;
      } else {
        r.capacity = kCapacity[in.storage];
        r.used = static_cast<uint32_t>(g_store[in.storage].size());
      }
      modem_nexo_respond(svc, req, &r, sizeof r);
      return;
    }
    case WMS_GET_ROUTES: {
      wms_get_route_req in{};
      if (modem_nexo_decode(svc, req, &in, sizeof in) != 0) break;
      wms_get_route_resp r{};
      if (in.msg_class >= kClasses) {
        r.resp = kFailed;
      } else {
        r.storage = g_routes[in.msg_class].storage;
        r.action = g_routes[in.msg_class].action;
      }
      modem_nexo_respond(svc, req, &r, sizeof r);
      return;
    }
    case WMS_SET_ROUTES: {
      wms_set_route_req in{};
      if (modem_nexo_decode(svc, req, &in, sizeof in) != 0) break;
      const bool ok = in.msg_class < kClasses && in.storage <= kStoreNone && in.action <= kActTransferAck &&
                      (in.action != kActStoreNotify || in.storage < kStores);
      if (ok) g_routes[in.msg_class] = {in.storage, in.action};
      respond(svc, req, ok ? 0 : 1);
      return;
    }
    case WMS_GET_SMSC_ADDRESS: {
      wms_get_smsc_resp r{};
      const std::string smsc = g_smsc_set ? g_smsc : modem_scenario_get("sms.smsc");
      if (smsc.empty() || smsc.size() > WMS_SMSC_DIGITS_MAX) {
        r.resp = kFailed;
      } else {
        r.type = 145;
        r.digits_len = static_cast<uint32_t>(smsc.size());
        memcpy(r.digits, smsc.data(), smsc.size());
      }
      modem_nexo_respond(svc, req, &r, sizeof r);
      return;
    }
    case WMS_SET_SMSC_ADDRESS: {
      wms_set_smsc_req in{};
      if (modem_nexo_decode(svc, req, &in, sizeof in) != 0) break;
      if (in.digits_len == 0 || in.digits_len > WMS_SMSC_DIGITS_MAX) {
        respond(svc, req, 1);
        return;
      }
      g_smsc.assign(in.digits, in.digits_len);
      g_smsc_set = true;
      respond(svc, req, 0);
      return;
    }
    default:
      modem_nexo_respond_error(svc, req, kNexoErrNotSupported);
      return;
  }
  modem_nexo_respond_error(svc, req, kNexoErrMalformed);
}

}  // namespace

void modem_wms_start(void) {
  g_svc = modem_nexo_service_add(&sms_wms::kService, 0, on_request);
  if (!g_svc) {
    fprintf(stderr, "modem: the SMS service has no port\n");
    return;
  }
  routes_from_scenario();
  modem_scenario_watch("sms.incoming", [](const std::string &v) { deliver(v); });
  modem_scenario_watch("sms.route", [](const std::string &) { routes_from_scenario(); });
}

// What the SMS service holds: stored messages, unacknowledged ones, the
// messages sent and those no route kept.
std::string modem_wms_status(void) {
  return "OK stored " + std::to_string(g_store[kStoreUim].size() + g_store[kStoreNv].size()) + " unacked " +
         std::to_string(g_unacked.size()) + " smsc " + (g_smsc_set ? g_smsc : modem_scenario_get("sms.smsc")) +
         " sent " + std::to_string(g_sent) + " dropped " + std::to_string(g_dropped);
}
