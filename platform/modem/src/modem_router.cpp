// The modem's IPC router node: the project's router core on a glue of the
// peer's own (one thread, the C heap), linked to the application processor
// over the G-Link channel "IPCRTR", with the NEXO test service on a port of
// it. Everything runs in the peer's loop: a packet from the processor is
// handled, and answered, inside the G-Link receive pass that brought it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "f3_msg.h"
#include "ipc_router.h"
#include "ipc_router_os.h"
#include "ipc_router_xport.h"
#include "modem_nexo_service.h"
#include "modem_nexo_test.h"
#include "modem_peer.h"
#include "modem_ssctl.h"

// ---- the router core's glue ----

void *ipc_router_os_mutex_create(void) { return new std::recursive_mutex; }
void ipc_router_os_mutex_lock(void *m) { static_cast<std::recursive_mutex *>(m)->lock(); }
void ipc_router_os_mutex_unlock(void *m) { static_cast<std::recursive_mutex *>(m)->unlock(); }
void ipc_router_os_mutex_destroy(void *m) { delete static_cast<std::recursive_mutex *>(m); }
void *ipc_router_os_calloc(size_t size) { return calloc(1, size); }
void ipc_router_os_free(void *p) { free(p); }
void ipc_router_os_smem_log(uint32_t, const uint32_t *, uint32_t) {}
uint32_t ipc_router_os_thread_id(void) { return 0; }
uint32_t ipc_router_os_thread_name4(void) { return 0; }

// The core's error messages, for whoever reads the peer's standard error.
void f3_msg_send1(const f3_msg_const *m, uint32_t a) { fprintf(stderr, "modem: router: line %u (%u)\n", m->line, a); }
void f3_msg_send2(const f3_msg_const *m, uint32_t a, uint32_t b) {
  fprintf(stderr, "modem: router: line %u (%u, %u)\n", m->line, a, b);
}
void f3_msg_send3(const f3_msg_const *m, uint32_t a, uint32_t b, uint32_t c) {
  fprintf(stderr, "modem: router: line %u (%u, %u, %u)\n", m->line, a, b, c);
}

namespace {

using namespace modem_nexo_test;

constexpr uint32_t kModemNode = 0;
constexpr const char *kChannel = "IPCRTR";

ipc_router_xport *g_xport;
bool g_connected;

// ---- the transport over the peer's G-Link side ----

int xport_open(void *, ipc_router_xport *, void **handle) {
  *handle = &g_connected;
  return 0;
}

int xport_close(void *) { return 0; }

int xport_send(void *, ipc_router_packet *packet) {
  if (!g_connected) return IPC_ROUTER_STATUS_FAILURE;
  std::string bytes;
  for (const ipc_router_packet *b = packet; b; b = b->next) bytes.append(reinterpret_cast<const char *>(b->data), b->used);
  std::string why;
  if (modem_glink_write(kChannel, bytes, &why) != 0) return IPC_ROUTER_STATUS_FAILURE;
  ipc_router_packet_free(packet);
  return 0;
}

const ipc_router_xport_ops kOps = {xport_open, xport_close, xport_send};

void on_connected() {
  g_connected = true;
  ipc_router_xport_opened(g_xport);
}

void on_disconnected() {
  g_connected = false;
  ipc_router_xport_closed(g_xport);
}

void on_rx(const std::string &bytes) {
  ipc_router_packet *p = ipc_router_packet_new(0, (uint32_t)bytes.size());
  if (!p || ipc_router_packet_append(&p, bytes.data(), (uint32_t)bytes.size()) != 0) {
    ipc_router_packet_free(p);
    return;
  }
  ipc_router_xport_rx(p, g_xport);
}

const modem_glink_client kClient = {on_connected, on_disconnected, on_rx};

// ---- the NEXO test service ----

struct ping_service {
  bool fixed = false;   // answer `value` rather than the request's value + 1
  uint32_t value = 0;
  uint16_t error = 0;   // non-zero: answer a failed result with it
  uint32_t served = 0;
};
ping_service g_ping;

void ping_request(modem_nexo_service *svc, const modem_nexo_request &req) {
  g_ping.served++;
  ping_req in{};
  if (req.msg_id != kPing) {
    modem_nexo_respond_error(svc, req, kNexoErrNotSupported);
  } else if (modem_nexo_decode(svc, req, &in, sizeof in) != 0) {
    modem_nexo_respond_error(svc, req, kNexoErrMalformed);
  } else if (g_ping.error) {
    modem_nexo_respond_error(svc, req, g_ping.error);
  } else {
    const ping_resp resp{0, 0, g_ping.fixed ? g_ping.value : in.value + 1};
    modem_nexo_respond(svc, req, &resp, sizeof resp);
  }
}

std::string describe() {
  char b[96];
  snprintf(b, sizeof b, "link %s node %u intents %u", g_xport && g_xport->link_up ? "up" : "down",
           g_xport && g_xport->link_up ? g_xport->remote_node_id : 0, modem_glink_free_intents(kChannel));
  return b;
}

}  // namespace

void modem_router_start(void) {
  if (g_xport) return;
  ipc_router_core_init(kModemNode);
  g_xport = ipc_router_xport_register(&kOps, nullptr, 0, "APSS");
  std::string why;
  if (!g_xport || modem_glink_attach(kChannel, &kClient, &why) != 0) {
    fprintf(stderr, "modem: router: no link to the processor: %s\n", why.c_str());
    return;
  }
  if (!modem_nexo_service_add(&kService, kInstance, ping_request))
    fprintf(stderr, "modem: router: the test service has no port\n");
  modem_thermal_start();
  modem_ssctl_start();
  modem_dms_start();
  modem_loc_start();
  modem_nas_start();
  modem_dsd_start();
  modem_netsvcs_start();
  modem_nonip_start();
  modem_time_start();
  modem_wms_start();
  modem_pmapp_start();
  modem_trace_start();
  modem_at_start();
  modem_rmnet_ctl_start();
  modem_diag_start();
}

// router (link, the processor's node, its free intents) | router find SERVICE | nexo ping | nexo ping answer VALUE|next | nexo ping error CODE
std::string modem_router_command(const std::vector<std::string> &w) {
  auto number = [](const std::string &s, uint32_t *out) {
    char *end = nullptr;
    unsigned long v = strtoul(s.c_str(), &end, 0);
    if (s.empty() || *end || v > 0xFFFFFFFFul) return false;
    *out = (uint32_t)v;
    return true;
  };
  if (w[0] == "router" && w.size() == 1) return "OK " + describe();
  uint32_t v = 0;
  if (w[0] == "router" && w.size() == 3 && w[1] == "find" && number(w[2], &v)) {
    // The servers of a service the node knows, wherever they are.
    ipc_router_server_info found[16];
    uint32_t n = 16, total = 0;
    const ipc_router_name name{v, 0};
    ipc_router_core_find_all_servers(nullptr, &name, found, &n, &total, 0);
    std::string s = "OK " + std::to_string(total);
    for (uint32_t i = 0; i < n; i++) {
      char b[64];
      snprintf(b, sizeof b, " %u:%u@%u:%u", found[i].service, found[i].instance, found[i].node_id, found[i].port_id);
      s += b;
    }
    return s;
  }
  if (w[0] == "nexo" && w.size() >= 2 && w[1] == "ping") {
    if (w.size() == 4 && w[2] == "answer") {
      if (w[3] == "next") {
        g_ping.fixed = false;
      } else if (number(w[3], &v)) {
        g_ping.fixed = true;
        g_ping.value = v;
      } else {
        return "ERROR bad value";
      }
      return "OK";
    }
    if (w.size() == 4 && w[2] == "error" && number(w[3], &v) && v <= 0xFFFF) {
      g_ping.error = (uint16_t)v;
      return "OK";
    }
    if (w.size() == 2) {
      char b[96];
      snprintf(b, sizeof b, "OK served %u answer %s error %u", g_ping.served,
               g_ping.fixed ? std::to_string(g_ping.value).c_str() : "next", g_ping.error);
      return b;
    }
  }
  return "ERROR commands: router | router find SERVICE | nexo ping | nexo ping answer VALUE|next | "
         "nexo ping error CODE";
}
