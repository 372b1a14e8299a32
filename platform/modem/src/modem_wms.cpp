// The modem's SMS service: mobile-terminated messages from the scenario
// ("sms.incoming", a PDU in hexadecimal, sent when set at run time and,
// for the value the file gives, to the first client that asks for the
// report). "sms.route" "store" keeps each message in a slot and indicates
// where it is (raw read and delete then serve it); any other route sends
// it by transfer route with a transaction the client acknowledges. The
// service centre's address starts as "sms.smsc" and is changed by a set.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "lwm2m_sms_wms.h"
#include "modem_nexo_service.h"
#include "modem_peer.h"
#include "modem_scenario.h"

namespace {

modem_nexo_service *g_svc;
std::map<uint32_t, std::vector<uint8_t>> g_store;
std::set<uint32_t> g_unacked;
uint32_t g_next_index, g_next_transaction = 1;
bool g_file_sms_sent;
std::string g_smsc;
bool g_smsc_set;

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

int deliver(const std::string &hex) {
  std::vector<uint8_t> pdu;
  if (!g_svc || !unhex(hex, &pdu)) return 0;
  wms_event_report_ind ind{};
  if (modem_scenario_get("sms.route") == "store") {
    uint32_t index = g_next_index++;
    g_store[index] = pdu;
    ind.stored_valid = 1;
    ind.storage = 1;
    ind.index_valid = 1;
    ind.index = index;
  } else {
    uint32_t t = g_next_transaction++;
    g_unacked.insert(t);
    ind.transaction_valid = 1;
    ind.transaction = t;
    ind.format_valid = 1;
    ind.format = 1;
    ind.data_valid = 1;
    ind.data_len = static_cast<uint32_t>(pdu.size());
    memcpy(ind.data, pdu.data(), pdu.size());
  }
  return modem_nexo_indicate(g_svc, WMS_SET_EVENT_REPORT, &ind, sizeof ind);
}

void respond(modem_nexo_service *svc, const modem_nexo_request &req, int32_t result) {
  const wms_std_resp r{result, result ? 1 : 0};
  modem_nexo_respond(svc, req, &r, sizeof r);
}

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
      auto it = g_store.find(in.index);
      if (in.storage != 1 || it == g_store.end()) {
        r.resp = {1, 1};
      } else {
        r.tag = 1;
        r.data_len = static_cast<uint32_t>(it->second.size());
        memcpy(r.data, it->second.data(), it->second.size());
      }
      modem_nexo_respond(svc, req, &r, sizeof r);
      return;
    }
    case WMS_DELETE: {
      wms_delete_req in{};
      if (modem_nexo_decode(svc, req, &in, sizeof in) != 0) break;
      respond(svc, req, in.storage == 1 && g_store.erase(in.index) == 1 ? 0 : 1);
      return;
    }
    case WMS_SEND_ACK: {
      wms_send_ack_req in{};
      if (modem_nexo_decode(svc, req, &in, sizeof in) != 0) break;
      respond(svc, req, g_unacked.erase(in.transaction) == 1 ? 0 : 1);
      return;
    }
    case WMS_GET_SMSC_ADDRESS: {
      wms_get_smsc_resp r{};
      const std::string smsc = g_smsc_set ? g_smsc : modem_scenario_get("sms.smsc");
      if (smsc.empty() || smsc.size() > WMS_SMSC_DIGITS_MAX) {
        r.resp = {1, 1};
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
  modem_scenario_watch("sms.incoming", [](const std::string &v) { deliver(v); });
}

// What the SMS service holds: stored messages and unacknowledged ones.
std::string modem_wms_status(void) {
  return "OK stored " + std::to_string(g_store.size()) + " unacked " + std::to_string(g_unacked.size()) + " smsc " +
         (g_smsc_set ? g_smsc : modem_scenario_get("sms.smsc"));
}
