// The modem's diagnostic service on the peer's router node: the command
// server (service 0x1001, instance 1) that the processor's diagnostic
// service sends the host's requests to, and a port that speaks to the
// processor's control (instance 0) and data (instance 2) servers once they
// appear: its feature mask and command tables first, then, on request,
// F3 messages, events and logs of its own as data packets {0x7E, 1, u16
// length, payload, 0x7E}. The processor's control messages (its feature
// mask, the buffering mode, the event masks) are kept for the "diag" line.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "ipc_router.h"
#include "ipc_router_xport.h"
#include "modem_peer.h"
#include "modem_scenario.h"

namespace {

constexpr uint32_t kService = 0x1001;
constexpr uint32_t kInstanceCtrl = 0, kInstanceCmd = 1, kInstanceData = 2;
// The subsystem of the modem's own commands: 0 answers with the count of
// requests served, 1 N sends N F3 messages, an event and a log, 2 echoes.
constexpr uint8_t kDefaultSubsys = 0x21;
constexpr uint16_t kCmdHello = 0, kCmdTraffic = 1, kCmdEcho = 2, kCmdLast = 3;
// 0x40: our command responses are forwarded to the host; 0x20: event masks
// with presets. The second byte's 0x08 keeps the processor's mask commands
// there (clear it in "diag.feature" to have them mirrored here).
constexpr unsigned long kDefaultFeature = 0x2A77;
constexpr uint32_t kMaxDatagram = 16384;
constexpr uint8_t kErrBadCmd = 19, kErrBadParm = 20, kErrBadLen = 21;
constexpr uint8_t kExtMsg = 0x79, kEvent = 0x60, kLog = 0x10;

using bytes = std::vector<uint8_t>;

struct table {
  uint16_t cmd_code, subsys, proc;
  uint16_t first, last;
};

struct diag_peer {
  ipc_router_port_handle cmd = nullptr; // the command server
  ipc_router_port_handle out = nullptr; // towards the processor's servers
  bool have_ctrl = false, have_data = false;
  ipc_router_address ctrl{}, data{};
  bool announced = false;
  std::vector<table> tables;
  uint32_t served = 0, unserved = 0, ctrl_msgs = 0, data_sent = 0;
  std::string last_request;
  uint8_t ap_mask[2] = {};
  bool have_ap_mask = false;
  int32_t mode_flags = -1; // the streaming flag of the last mode message
  int32_t event_status = -1;
  uint32_t event_mask_len = 0;
  uint64_t ticks = 0;
  // A busy modem: the processor's control datagrams are read but not
  // confirmed, so past the router's quota its sends are refused.
  bool hold = false;
  std::vector<ipc_router_address> held;
};
diag_peer g;

void put16(bytes &b, uint32_t v) {
  b.push_back((uint8_t)v);
  b.push_back((uint8_t)(v >> 8));
}
void put32(bytes &b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
}
void put64(bytes &b, uint64_t v) {
  for (int i = 0; i < 8; i++) b.push_back((uint8_t)(v >> (8 * i)));
}
uint32_t get16(const uint8_t *p) { return p[0] | p[1] << 8; }
uint32_t get32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

std::string hex(const uint8_t *p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, i ? " %02x" : "%02x", p[i]);
    s += b;
  }
  return s;
}

uint16_t feature() { return (uint16_t)modem_scenario_number("diag.feature", kDefaultFeature); }
uint8_t own_subsys() { return (uint8_t)modem_scenario_number("diag.subsys", kDefaultSubsys); }

int send_ctrl(const bytes &msg) {
  if (!g.have_ctrl || !g.out) return -1;
  return ipc_router_core_send(g.out, &g.ctrl, msg.data(), (uint32_t)msg.size()) == 0 ? 0 : -1;
}

bytes ctrl_msg(uint32_t type, const bytes &body) {
  bytes m;
  put32(m, type);
  put32(m, (uint32_t)body.size());
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

bytes table_body(const table &t) {
  bytes b;
  put32(b, 1); // version
  put16(b, t.cmd_code);
  put16(b, t.subsys);
  put16(b, 1);
  put16(b, t.proc);
  put16(b, t.first);
  put16(b, t.last);
  put32(b, 0);
  return b;
}

// The feature mask and every table, once the processor's control server
// is there (again after it went).
void announce() {
  if (!g.have_ctrl) return;
  // The processor answers each feature mask with its own.
  g.have_ap_mask = false;
  g.ap_mask[0] = g.ap_mask[1] = 0;
  bytes fm;
  put32(fm, 2);
  put16(fm, feature());
  bytes all = ctrl_msg(8, fm);
  for (const table &t : g.tables) {
    bytes r = ctrl_msg(1, table_body(t));
    all.insert(all.end(), r.begin(), r.end());
  }
  g.announced = send_ctrl(all) == 0;
}

// The processor's data server takes datagrams of packets.
int send_data(const std::vector<bytes> &payloads) {
  if (!g.have_data || !g.out) return -1;
  bytes d;
  for (const bytes &p : payloads) {
    d.push_back(0x7E);
    d.push_back(1);
    put16(d, (uint32_t)p.size());
    d.insert(d.end(), p.begin(), p.end());
    d.push_back(0x7E);
  }
  if (d.empty() || d.size() > kMaxDatagram) return -1;
  if (ipc_router_core_send(g.out, &g.data, d.data(), (uint32_t)d.size()) != 0) return -1;
  g.data_sent += (uint32_t)payloads.size();
  return 0;
}

uint64_t stamp() { return (++g.ticks) << 16; }

bytes f3_packet(const std::string &text, const std::vector<uint32_t> &args) {
  bytes p = {kExtMsg, 0, (uint8_t)args.size(), 0};
  put64(p, stamp());
  put16(p, __LINE__);
  put16(p, 0);     // the legacy subsystem id
  put32(p, 0x04);  // high
  for (uint32_t a : args) put32(p, a);
  p.insert(p.end(), text.begin(), text.end());
  p.push_back(0);
  const char file[] = "modem_diag.cpp";
  p.insert(p.end(), file, file + sizeof file);
  return p;
}

bytes event_packet(uint16_t id, const bytes &payload) {
  bytes e;
  const uint32_t lenc = payload.size() <= 2 ? payload.size() : 3;
  put16(e, (id & 0x0FFF) | lenc << 13);
  put64(e, stamp());
  if (lenc == 3) e.push_back((uint8_t)payload.size());
  e.insert(e.end(), payload.begin(), payload.end());
  bytes p = {kEvent};
  put16(p, (uint32_t)e.size());
  p.insert(p.end(), e.begin(), e.end());
  return p;
}

bytes log_packet(uint16_t code, const bytes &payload) {
  const uint32_t len = 12 + (uint32_t)payload.size();
  bytes p = {kLog, 0};
  put16(p, len);
  put16(p, len);
  put16(p, code);
  put64(p, stamp());
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

bool own(const table &t, uint16_t cmd_code, uint16_t subsys, uint16_t key) {
  return t.cmd_code == cmd_code && t.subsys == subsys && key >= t.first && key <= t.last;
}

bytes error_rsp(uint8_t code, const uint8_t *req, uint32_t n) {
  const uint32_t quoted = n < 16 ? n : 16;
  bytes r(1 + quoted);
  r[0] = code;
  if (quoted) memcpy(r.data() + 1, req, quoted);
  return r;
}

// One request: the modem's answer, and the traffic a command asks for.
bytes serve(const uint8_t *req, uint32_t n, std::vector<bytes> *traffic) {
  g.last_request = hex(req, n);
  uint16_t cmd_code = 0xFF, subsys = 0xFF, key = req[0];
  if (req[0] == 75 || req[0] == 128) {
    if (n < 4) return error_rsp(kErrBadLen, req, n);
    subsys = req[1];
    key = (uint16_t)get16(req + 2);
    if (req[0] == 128) cmd_code = 128;
  }
  bool mine = false;
  for (const table &t : g.tables) mine = mine || own(t, cmd_code, subsys, key);
  if (!mine) {
    // The processor's mirrored commands that this modem does not serve.
    g.unserved++;
    return error_rsp(kErrBadCmd, req, n);
  }
  g.served++;
  // A table the control line added answers with the request itself.
  if (subsys != own_subsys() || cmd_code != 0xFF) return bytes(req, req + n);
  bytes r(req, req + 4);
  switch (key) {
  case kCmdHello:
    put32(r, g.served);
    return r;
  case kCmdTraffic: {
    if (n < 6) return error_rsp(kErrBadLen, req, n);
    const uint32_t count = get16(req + 4);
    if (count > 64) return error_rsp(kErrBadParm, req, n);
    put16(r, count);
    for (uint32_t i = 0; i < count; i++) traffic->push_back(f3_packet("modem message %u of %u", {i, count}));
    traffic->push_back(event_packet(0x123, {0xAB, 0xCD}));
    traffic->push_back(log_packet(0x1234, {1, 2, 3, 4, 0x7E, 0x7D}));
    return r;
  }
  case kCmdEcho:
    return bytes(req, req + n);
  default:
    return error_rsp(kErrBadParm, req, n);
  }
}

void cmd_rx(ipc_router_port_handle port, void *, ipc_router_packet *packet, const ipc_router_address *src,
            uint32_t size, uint32_t confirm) {
  bytes in(size <= kMaxDatagram ? size : 0);
  ipc_router_packet *p = packet;
  const uint32_t got = in.empty() ? 0 : ipc_router_packet_pull(&p, in.data(), size);
  ipc_router_packet_free(p);
  if (confirm) ipc_router_core_read_done(port, src);
  if (got == 0 || got != in.size()) return;
  std::vector<bytes> traffic;
  const bytes rsp = serve(in.data(), got, &traffic);
  // {2 bytes, u16 length, payload}: the response ahead of the traffic.
  bytes d = {0, 0};
  put16(d, (uint32_t)rsp.size());
  d.insert(d.end(), rsp.begin(), rsp.end());
  ipc_router_core_send(port, src, d.data(), (uint32_t)d.size());
  if (!traffic.empty()) send_data(traffic);
}

// The processor's control messages to the modem.
void out_rx(ipc_router_port_handle port, void *, ipc_router_packet *packet, const ipc_router_address *src,
            uint32_t size, uint32_t confirm) {
  bytes in(size <= kMaxDatagram ? size : 0);
  ipc_router_packet *p = packet;
  const uint32_t got = in.empty() ? 0 : ipc_router_packet_pull(&p, in.data(), size);
  ipc_router_packet_free(p);
  if (confirm && g.hold) g.held.push_back(*src);
  else if (confirm) ipc_router_core_read_done(port, src);
  for (uint32_t at = 0; got == in.size() && got - at >= 8;) {
    const uint32_t type = get32(&in[at]), n = get32(&in[at + 4]);
    if (n > got - at - 8) break;
    const uint8_t *body = &in[at + 8];
    g.ctrl_msgs++;
    if (type == 8 && n >= 6 && get32(body) >= 2) {
      g.ap_mask[0] = body[4];
      g.ap_mask[1] = body[5];
      g.have_ap_mask = true;
    } else if (type == 3 && n >= 12) {
      g.mode_flags = (int32_t)get32(body + 4);
    } else if (type == 15 && n >= 8) {
      g.event_status = body[2];
      g.event_mask_len = get32(body + 4);
    } else if (type == 10 && n >= 7) {
      g.event_status = body[1];
      g.event_mask_len = body[3] | body[4] << 8 | body[5] << 16 | (uint32_t)body[6] << 24;
    }
    at += 8 + n;
  }
}

void lookup(uint32_t instance) {
  const ipc_router_name name{kService, instance};
  ipc_router_server_info found[1];
  uint32_t n = 1, total = 0;
  if (ipc_router_core_find_all_servers(nullptr, &name, found, &n, &total, 0xFFFFFFFFu) != 0 || n == 0) return;
  const ipc_router_address a{found[0].node_id, found[0].port_id};
  if (instance == kInstanceCtrl) {
    g.ctrl = a;
    g.have_ctrl = true;
    announce();
  } else {
    g.data = a;
    g.have_data = true;
  }
}

// The command server answers whoever asks: no event concerns it.
void cmd_event(ipc_router_port_handle, void *, uint32_t, const void *) {}

void out_event(ipc_router_port_handle, void *, uint32_t event, const void *data) {
  if ((event != IPC_ROUTER_EVENT_NEW_SERVER && event != IPC_ROUTER_EVENT_REMOVE_SERVER) || !data) return;
  const auto *ev = static_cast<const ipc_router_server_event *>(data);
  if (ev->name.service != kService || (ev->name.instance != kInstanceCtrl && ev->name.instance != kInstanceData))
    return;
  if (event == IPC_ROUTER_EVENT_NEW_SERVER) {
    lookup(ev->name.instance);
    return;
  }
  if (ev->name.instance == kInstanceCtrl) {
    g.have_ctrl = g.announced = g.have_ap_mask = false;
  } else {
    g.have_data = false;
  }
}

std::string describe() {
  char b[320];
  snprintf(b, sizeof b,
           "OK ctrl %s data %s announced %d tables %zu served %u unserved %u ctrl_msgs %u data_sent %u ap_mask "
           "%02x %02x mode %d event_status %d event_mask %u last %s",
           g.have_ctrl ? "up" : "down", g.have_data ? "up" : "down", g.announced ? 1 : 0, g.tables.size(), g.served,
           g.unserved, g.ctrl_msgs, g.data_sent, g.ap_mask[0], g.ap_mask[1], g.mode_flags, g.event_status,
           g.event_mask_len, g.last_request.empty() ? "-" : ("[" + g.last_request + "]").c_str());
  return b;
}

bool number(const std::string &s, unsigned long max, unsigned long *out) {
  char *end = nullptr;
  const unsigned long v = strtoul(s.c_str(), &end, 0);
  if (s.empty() || *end || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

void modem_diag_start(void) {
  if (g.out) return;
  if (ipc_router_core_open(&g.cmd, 0, cmd_rx, nullptr, cmd_event, nullptr, nullptr) != 0 ||
      ipc_router_core_open(&g.out, 0, out_rx, nullptr, out_event, nullptr, nullptr) != 0) {
    fprintf(stderr, "modem: diag: no port\n");
    return;
  }
  const ipc_router_name name{kService, kInstanceCmd};
  if (ipc_router_core_reg_server(g.cmd, &name) != 0) fprintf(stderr, "modem: diag: the command server is not named\n");
  g.tables.push_back({0xFF, own_subsys(), 1, kCmdHello, kCmdLast});
  modem_scenario_watch("diag.feature", [](const std::string &) { announce(); });
  lookup(kInstanceCtrl);
  lookup(kInstanceData);
}

// diag | diag f3 TEXT | diag event ID | diag log CODE | diag register|deregister SUBSYS FIRST LAST |
// diag event-mask on|off | diag hold on|off | diag announce
std::string modem_diag_command(const std::vector<std::string> &w) {
  if (w.size() == 1) return describe();
  unsigned long a = 0, b = 0, c = 0;
  if (w[1] == "f3" && w.size() >= 3) {
    std::string text;
    for (size_t i = 2; i < w.size(); i++) text += (i > 2 ? " " : "") + w[i];
    return send_data({f3_packet(text, {})}) == 0 ? "OK" : "ERROR no data server";
  }
  if (w[1] == "event" && w.size() == 3 && number(w[2], 0xFFF, &a))
    return send_data({event_packet((uint16_t)a, {})}) == 0 ? "OK" : "ERROR no data server";
  if (w[1] == "log" && w.size() == 3 && number(w[2], 0xFFFF, &a))
    return send_data({log_packet((uint16_t)a, {0x11, 0x22})}) == 0 ? "OK" : "ERROR no data server";
  if ((w[1] == "register" || w[1] == "deregister") && w.size() == 5 && number(w[2], 0xFF, &a) &&
      number(w[3], 0xFFFF, &b) && number(w[4], 0xFFFF, &c) && b <= c) {
    const table t{0xFF, (uint16_t)a, 1, (uint16_t)b, (uint16_t)c};
    std::vector<table> &ts = g.tables;
    for (size_t i = 0; i < ts.size(); i++)
      if (ts[i].subsys == t.subsys && ts[i].first == t.first && ts[i].last == t.last) ts.erase(ts.begin() + (long)i--);
    if (w[1] == "register") ts.push_back(t);
    if (!g.have_ctrl) return "OK (kept for the processor's control server)";
    return send_ctrl(ctrl_msg(w[1] == "register" ? 1 : 27, table_body(t))) == 0 ? "OK" : "ERROR send";
  }
  if (w[1] == "event-mask" && w.size() == 3 && (w[2] == "on" || w[2] == "off")) {
    // Every event on or off, as the modem's own tool set it: stream 1,
    // preset 1, status 2 or 1, no mask bytes.
    bytes body = {1, 1, (uint8_t)(w[2] == "on" ? 2 : 1), 0};
    put32(body, 0);
    return send_ctrl(ctrl_msg(15, body)) == 0 ? "OK" : "ERROR no control server";
  }
  if (w[1] == "hold" && w.size() == 3 && (w[2] == "on" || w[2] == "off")) {
    g.hold = w[2] == "on";
    if (!g.hold) {
      for (const ipc_router_address &a : g.held) ipc_router_core_read_done(g.out, &a);
      g.held.clear();
    }
    return "OK";
  }
  if (w[1] == "announce" && w.size() == 2) {
    announce();
    return g.announced ? "OK" : "ERROR no control server";
  }
  return "ERROR usage: diag [f3 TEXT | event ID | log CODE | register|deregister SUBSYS FIRST LAST | event-mask on|off "
         "| hold on|off | announce]";
}
