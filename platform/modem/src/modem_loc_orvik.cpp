// The location service's WWAN positioning side: the cells the modem sees
// ("wwan.cells": "TYPE:ID1:ID2:ID3:ID4" separated by ';', the first is the
// serving cell) and the base-station observations it made ("wwan.obs":
// "TYPE:ID1:ID2:ID3:ID4:LAT:LON:HUNC:ALT" separated by ';'), in the
// engine's numbering of air interfaces. "loc orvik request" sends the
// engine's WWAN data-service request to the client whose events include
// it; "loc orvik" gives the switch state (-1 never switched), the requests
// sent, the injections, the last one's least time between requests and
// its status and cell positions.
#include <stdio.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "loc_nexo_v02.h"
#include "modem_loc_orvik.h"
#include "modem_scenario.h"

namespace {

namespace ln = loc_nexo;

// Answers the WWAN positioning messages from scenario text and remembers what clients sent.
// modem_loc_orvik_events picks the client that modem_loc_orvik_request's counterpart, the
// "request" command, will address, so a registration has to come before that command can succeed.
// Incoming requests are decoded, acknowledged, and then followed by an indication for the two
// lists and the injection, while the switch gets an acknowledgement alone. The cell and
// observation lists are parsed afresh at each use, so scenario changes show in the next answer.
// The switch progress, counters and last injection are file-wide state that the status command
// prints.
struct cell {
  uint32_t type, ids[4];
};
struct obs {
  cell c;
  double lat, lon, hunc, alt;
};

std::vector<cell> cells() {
  std::vector<cell> out;
  std::stringstream all(modem_scenario_get("wwan.cells"));
  std::string item;
  while (std::getline(all, item, ';')) {
    cell c{};
    // An item counts only if all five numbers convert; others are dropped silently. With
    // "x;1:2:3:4:5" the second item therefore becomes the first cell, the one reported as serving.
    if (sscanf(item.c_str(), "%u:%u:%u:%u:%u", &c.type, &c.ids[0], &c.ids[1], &c.ids[2], &c.ids[3]) == 5)
      out.push_back(c);
  }
  return out;
}

std::vector<obs> observations() {
  std::vector<obs> out;
  std::stringstream all(modem_scenario_get("wwan.obs"));
  std::string item;
  while (std::getline(all, item, ';')) {
    obs o{};
    if (sscanf(item.c_str(), "%u:%u:%u:%u:%u:%lf:%lf:%lf:%lf", &o.c.type, &o.c.ids[0], &o.c.ids[1], &o.c.ids[2],
               &o.c.ids[3], &o.lat, &o.lon, &o.hunc, &o.alt) == 9)
      out.push_back(o);
  }
  return out;
}

// g_client means something only while this is true; dropping a client clears the flag and leaves
// the old address in place.
bool g_client_known;
ipc_router_address g_client{};
uint32_t g_switch_bytes;  // of the code received in a row
int g_enabled = -1;
uint32_t g_requests, g_injections;
int g_min_time = -1;  // the server's least time between requests, seconds
std::string g_injected = "none";

// Takes one byte per switch request. Four bytes must match the code in order, and the fifth is the
// new state: code, then 1, sets g_enabled to 1. A wrong byte restarts the count at 0 and is not
// itself tried as the code's first byte.
void on_switch(uint8_t b) {
  if (g_switch_bytes < 4) {
    g_switch_bytes = b == ln::kOrvikWwanSwitchCode[g_switch_bytes] ? g_switch_bytes + 1 : 0;
    return;
  }
  // The count restarts whether or not the value is accepted, so each change needs the whole code
  // again; a value above 1 leaves the state as it was.
  g_switch_bytes = 0;
  if (b <= 1) g_enabled = b;
}

void send_cells(modem_nexo_service *svc, const modem_nexo_request &req) {
  namespace o = ln::orvik_cells;
  uint8_t ind[ln::kOrvikWwanCellIdIndBytes] = {};
  const std::vector<cell> cs = cells();
  // Cells past the message's capacity are left out, and the count written is the clipped one, so
  // it matches the entries filled in.
  const uint32_t n = cs.size() < ln::kOrvikWwanMaxEntries ? (uint32_t)cs.size() : ln::kOrvikWwanMaxEntries;
  ln::put<uint32_t>(ind, o::kCount, n);
  for (uint32_t i = 0; i < n; i++) {
    uint8_t *e = ind + o::kEntries + i * ln::kOrvikCellEntryBytes;
    ln::put<uint32_t>(e, 0, cs[i].type);
    // The type takes the first four bytes, so the ids land at offsets 4, 8, 12 and 16 of the
    // entry.
    for (uint32_t k = 0; k < 4; k++) ln::put<uint32_t>(e, 4 + 4 * k, cs[i].ids[k]);
  }
  modem_nexo_indicate_to(svc, req.client, ln::kOrvikWwanCellIdList, ind, sizeof ind);
}

void send_obs(modem_nexo_service *svc, const modem_nexo_request &req) {
  namespace o = ln::orvik_obs;
  static uint8_t ind[ln::kOrvikWwanBsObsIndBytes];
  // The buffer is static and keeps the previous answer; without clearing it, entries of a longer
  // earlier list would remain after a shorter one.
  memset(ind, 0, sizeof ind);
  const std::vector<obs> os = observations();
  const uint32_t n = os.size() < ln::kOrvikWwanMaxEntries ? (uint32_t)os.size() : ln::kOrvikWwanMaxEntries;
  ln::put<uint32_t>(ind, o::kCount, n);
  for (uint32_t i = 0; i < n; i++) {
    uint8_t *e = ind + o::kEntries + i * ln::kOrvikObsEntryBytes;
    ln::put<uint32_t>(e, o::kValid, 0x3f);  // all but the altitude's uncertainty
    ln::put<uint32_t>(e, o::kType, os[i].c.type);
    for (uint32_t k = 0; k < 4; k++) ln::put<uint32_t>(e, o::kIds + 4 * k, os[i].c.ids[k]);
    ln::put<uint16_t>(e, o::kGpsWeek, 2400);
    // Observations are spaced 1000 apart in list order: the third one (i = 2) carries 345602000.
    ln::put<uint32_t>(e, o::kGpsMs, 345600000u + 1000u * i);
    ln::put<uint32_t>(e, o::kValue32, 0x01020304u + i);
    // The negative value is cut to 16 bits and then zero-extended into the 32-bit field: for i =
    // 0, -5 is stored as 0x0000fffb, not 0xfffffffb.
    ln::put<uint32_t>(e, o::kValue16, (uint32_t)(uint16_t)(int16_t)(-5 - (int)i));
    ln::put<double>(e, o::kLat, os[i].lat);
    ln::put<double>(e, o::kLon, os[i].lon);
    ln::put<float>(e, o::kHunc, (float)os[i].hunc);
    ln::put<float>(e, o::kAlt, (float)os[i].alt);
    e[o::kSource + 5] = 1;
  }
  modem_nexo_indicate_to(svc, req.client, ln::kOrvikWwanBsObsList, ind, sizeof ind);
}

// "STATUS N TYPE:ID1:ID2:ID3:ID4:LAT:LON:HUNC ..."
void keep_injection(const uint8_t *in) {
  namespace o = ln::orvik_inject;
  char b[160];
  const uint32_t n = ln::get<uint32_t>(in, o::kCellCount);
  std::string s = std::to_string(ln::get<int32_t>(in, o::kStatus)) + " " + std::to_string(n);
  // The count comes from the client, so the loop is also bounded by the message's capacity. The
  // text still shows the count as sent, which can exceed the cells listed after it.
  for (uint32_t i = 0; i < n && i < ln::kOrvikWwanMaxEntries; i++) {
    const uint8_t *e = in + o::kCells + i * ln::kOrvikInjectCellBytes;
    snprintf(b, sizeof b, " %u:%u:%u:%u:%u:%.5f:%.5f:%.0f", ln::get<uint32_t>(e, o::kCellType),
             ln::get<uint32_t>(e, o::kCellIds), ln::get<uint32_t>(e, o::kCellIds + 4),
             ln::get<uint32_t>(e, o::kCellIds + 8), ln::get<uint32_t>(e, o::kCellIds + 12),
             ln::get<double>(e, o::kCellLat), ln::get<double>(e, o::kCellLon), (double)ln::get<float>(e, o::kCellHunc));
    s += b;
  }
  g_injected = s;
  // An injection without the valid flag puts this back to -1 rather than keeping the earlier time.
  g_min_time = in[o::kMinTimeValid] ? ln::get<uint16_t>(in, o::kMinTime) : -1;
  g_injections++;
}

}  // namespace

// The latest client to register with the event replaces the one before. A registration without it
// clears the choice only when it comes from the chosen client, so other clients' registrations do
// not disturb it.
void modem_loc_orvik_events(const modem_nexo_request &req, uint64_t mask) {
  if (mask & ln::kEvtOrvikWwanDataService) {
    g_client = req.client;
    g_client_known = true;
  } else if (g_client_known && memcmp(&g_client, &req.client, sizeof g_client) == 0) {
    g_client_known = false;
  }
}

bool modem_loc_orvik_request(modem_nexo_service *svc, const modem_nexo_request &req) {
  const ln::StdResp ok{0, 0};
  switch (req.msg_id) {
  case ln::kOrvikWwanSwitch: {
    uint8_t b = 0;
    if (modem_nexo_decode(svc, req, &b, sizeof b) != 0) return false;
    on_switch(b);
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    return true;
  }
  case ln::kOrvikWwanCellIdList:
  case ln::kOrvikWwanBsObsList: {
    // The decoded contents are not used further; decoding serves to reject a malformed request
    // before anything is answered.
    uint8_t in[ln::kOrvikWwanListReqBytes] = {};
    if (modem_nexo_decode(svc, req, in, sizeof in) != 0) return false;
    // The response goes out ahead of the list, so the client has its acknowledgement before the
    // indication.
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    if (req.msg_id == ln::kOrvikWwanCellIdList) send_cells(svc, req);
    else send_obs(svc, req);
    return true;
  }
  case ln::kOrvikWwanInject: {
    static uint8_t in[ln::kOrvikWwanInjectBytes];
    memset(in, 0, sizeof in);
    if (modem_nexo_decode(svc, req, in, sizeof in) != 0) return false;
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    keep_injection(in);
    uint8_t ind[ln::kInjectPcidIndBytes] = {};
    modem_nexo_indicate_to(svc, req.client, ln::kOrvikWwanInject, ind, sizeof ind);
    return true;
  }
  default: return false;
  }
}

std::string modem_loc_orvik_command(modem_nexo_service *svc, const std::vector<std::string> &w) {
  if (w.size() == 3 && w[2] == "request") {
    if (!g_client_known) return "ERROR no client takes WWAN data-service requests";
    namespace o = ln::orvik_svc;
    static uint8_t r[ln::kOrvikWwanServiceBytes];
    memset(r, 0, sizeof r);
    r[o::kVersionValid] = 1;
    r[o::kMajor] = 1;
    r[o::kMinor] = 0;
    const std::string sw = modem_scenario_get("wwan.modem_sw", "HX300.MPSS.1.0");
    r[o::kModemSwValid] = 1;
    memcpy(r + o::kModemSw, sw.data(), sw.size() < 255 ? sw.size() : 255);
    r[o::kMaxRecordsValid] = 1;
    ln::put<uint16_t>(r, o::kMaxRecords, 10);
    const std::vector<cell> cs = cells();
    // The first parsed cell is sent as the serving one; with none, the valid flag stays 0 from the
    // clearing above.
    if (!cs.empty()) {
      r[o::kCellValid] = 1;
      ln::put<uint32_t>(r, o::kCellType, cs[0].type);
      for (uint32_t k = 0; k < 4; k++) ln::put<uint32_t>(r, o::kCellIds + 4 * k, cs[0].ids[k]);
    }
    // A request is counted only when the indication call returns 1, so failed attempts do not show
    // in the status.
    if (modem_nexo_indicate_to(svc, g_client, ln::kOrvikWwanDataService, r, sizeof r) != 1)
      return "ERROR the request was not sent";
    g_requests++;
    return "OK";
  }
  if (w.size() != 2) return "ERROR commands: loc orvik [request]";
  return "OK enabled " + std::to_string(g_enabled) + " requests " + std::to_string(g_requests) + " injections " +
         std::to_string(g_injections) + " min_time " + std::to_string(g_min_time) + " last " + g_injected;
}
