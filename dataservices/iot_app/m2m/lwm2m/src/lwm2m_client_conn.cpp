// The client's data calls and its servers' CoAP connections. A call's
// events come on the data-call module's thread: they only store the call
// state and raise bits; the bring-up's waits and every reconnection run on
// the client thread, which owns the context and its APN records.
#include "lwm2m_client_conn.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "iot_dss.h"
#include "iotapp_nexo.h"
#include "lwm2m_client.h"
#include "lwm2m_formats.h"
#include "net_os.h"
#include "lwm2m_service.h"
#include "vekt.h"
#include "zubo_coap.h"
#include "zubo_dnsc.h"

#define CONN_FILE "lwm2m_client_conn.c"
#define CONN_INFO(...) lwm2m_log(CONN_FILE, __LINE__, LWM2M_LOG_INFO, __VA_ARGS__)
#define CONN_ERR(...) lwm2m_log(CONN_FILE, __LINE__, LWM2M_LOG_ERROR, __VA_ARGS__)

namespace {

constexpr size_t kUsageEntries = 4;
constexpr size_t kMaxCalls = 16;
constexpr uint32_t kPrimaryV6Bits = LWM2M_DC_SIG_GAVE_UP | LWM2M_DC_SIG_V6_DOWN | LWM2M_DC_SIG_V6_UP;
constexpr uint32_t kSecondaryV6Bits = LWM2M_DC_SIG_V6S_UP | LWM2M_DC_SIG_V6S_DOWN;
constexpr uint32_t kPrimaryV4Bits = LWM2M_DC_SIG_GAVE_UP | LWM2M_DC_SIG_V4_DOWN | LWM2M_DC_SIG_V4_UP;
constexpr uint32_t kSecondaryV4Bits = LWM2M_DC_SIG_V4S_UP | LWM2M_DC_SIG_V4S_DOWN;

struct usage_entry {
  char apn[151];
  uint8_t count;
};

// What the event callbacks write: indexed by short server id, so that they
// never walk the context's APN list, which the client thread rebuilds.
struct call_slot {
  std::atomic<uint16_t> shortID{0};
  std::atomic<uint32_t> state[2]{};
  uint8_t reconnectPending = 0;
  uint8_t updatePending = 0;
  char address[48] = {};  // the address the server's session was made with
};

struct conn_state {
  usage_entry usage[kUsageEntries];
  call_slot calls[kMaxCalls];
  iot_dss_entry *entries[IOT_DSS_MAX_ENTRIES];
  vekt_signal_t signal;
  std::atomic<bool> signalMade{false};
  lwm2m_receive_fn receive = nullptr;
  lwm2m_wait_fn wait = nullptr;
};
conn_state g;

void ensure_signal() {
  bool expected = false;
  static std::atomic<bool> making{false};
  if (g.signalMade.load()) return;
  if (making.compare_exchange_strong(expected, true)) {
    vekt_signal_init(&g.signal);
    g.signalMade = true;
  } else {
    while (!g.signalMade.load()) vekt_thread_yield();
  }
}

call_slot *slot_of(uint16_t shortID, bool make) {
  for (call_slot &s : g.calls)
    if (s.shortID.load() == shortID && shortID != 0) return &s;
  if (!make) return nullptr;
  for (call_slot &s : g.calls) {
    uint16_t none = 0;
    if (s.shortID.compare_exchange_strong(none, shortID)) return &s;
  }
  return nullptr;
}

void raise(uint32_t bits) {
  ensure_signal();
  vekt_signal_set(&g.signal, bits);
  if (lwm2m_services.signal != nullptr) lwm2m_services.signal(bits);
}

uint32_t wait_bits(uint32_t mask) {
  if (g.wait != nullptr) return g.wait(mask);
  ensure_signal();
  return vekt_signal_wait(&g.signal, mask, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR) & mask;
}

uint32_t handle_of(iot_dss_entry *e) {
  if (e == nullptr || e->index >= IOT_DSS_MAX_ENTRIES) return 0;
  g.entries[e->index] = e;
  return e->index + 1;
}

bool is_v6(uint8_t family) { return family == 3 || family == 4; }
bool is_v4(uint8_t family) { return family == 2 || family == 11 || family == 4; }

uint8_t family_of(const carrier_apn_cfg *c) {
  uint8_t f = static_cast<uint8_t>(c->transport);
  return f == 2 || f == 3 || f == 4 || f == 11 ? f : 2;
}

}  // namespace

extern "C" void lwm2m_apn_report(uint32_t handle, uint16_t shortID, uint8_t event, uint8_t family) {
  // Servers of version 1.0 have no APN connection profile to tell.
  lwm2m_context_t *ctx = lwm2m_client_context;
  if (ctx == nullptr) return;
  for (lwm2m_server_t *s = ctx->serverList; s != nullptr; s = s->next) {
    if (s->shortID != shortID) continue;
    if (s->version > 1.0f) apn_conn_data_call_event(handle, event, family, 0);
    return;
  }
}

namespace {

// The call-event callbacks. State index 0 is IPv4 or non-IP, 1 IPv6.
void on_event(uint16_t shortID, int v6, bool primary, uint32_t event) {
  static const char *const kNames[2][2] = {{"Secondary APN datacall callback event for IPv4 called with status[%d] for SSID[%d]\n",
                                            "Primary APN datacall callback event for IPv4 called with status[%d] for SSID[%d]\n"},
                                           {"Secondary APN datacall callback event for IPv6 called with status[%d] for SSID[%d]\n",
                                            "Primary APN datacall callback event for IPv6 called with status[%d] for SSID[%d]\n"}};
  CONN_INFO(kNames[v6][primary], static_cast<int>(event), shortID);
  if (event == IOT_DSS_EV_NO_SERVICE) {
    raise(LWM2M_DC_SIG_NO_SERVICE);
    return;
  }
  call_slot *s = slot_of(shortID, false);
  if (s == nullptr) return;
  const uint32_t up = v6 ? (primary ? LWM2M_DC_SIG_V6_UP : LWM2M_DC_SIG_V6S_UP)
                         : (primary ? LWM2M_DC_SIG_V4_UP : LWM2M_DC_SIG_V4S_UP);
  const uint32_t down = v6 ? (primary ? LWM2M_DC_SIG_V6_DOWN : LWM2M_DC_SIG_V6S_DOWN)
                           : (primary ? LWM2M_DC_SIG_V4_DOWN : LWM2M_DC_SIG_V4S_DOWN);
  switch (event) {
    case IOT_DSS_EV_CONNECTED:
      s->state[v6] = LWM2M_CALL_CONNECTED;
      raise(up);
      break;
    case IOT_DSS_EV_STOPPED:
      s->state[v6] = LWM2M_CALL_DISCONNECTED;
      raise(down);
      break;
    case IOT_DSS_EV_LOST:
      s->state[v6] = LWM2M_CALL_FAILED;
      raise(down);
      break;
    case IOT_DSS_EV_MAX_RETRIES:
      if (primary) raise(LWM2M_DC_SIG_GAVE_UP);
      break;
    default:
      break;
  }
}

uint16_t id_of(void *user) { return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(user)); }

}  // namespace

extern "C" {

void lwm2m_dc_primary_v4_cb(iot_dss_entry *, void *user, uint32_t event) { on_event(id_of(user), 0, true, event); }
void lwm2m_dc_secondary_v4_cb(iot_dss_entry *, void *user, uint32_t event) { on_event(id_of(user), 0, false, event); }
void lwm2m_dc_primary_v6_cb(iot_dss_entry *, void *user, uint32_t event) { on_event(id_of(user), 1, true, event); }
void lwm2m_dc_secondary_v6_cb(iot_dss_entry *, void *user, uint32_t event) { on_event(id_of(user), 1, false, event); }

iot_dss_entry *lwm2m_call_entry(uint32_t handle) {
  return handle >= 1 && handle <= IOT_DSS_MAX_ENTRIES ? g.entries[handle - 1] : nullptr;
}

uint32_t lwm2m_call_state(uint16_t shortID, int ipv6) {
  call_slot *s = slot_of(shortID, false);
  return s != nullptr ? s->state[ipv6 ? 1 : 0].load() : LWM2M_CALL_IDLE;
}

void lwm2m_client_conn_set_receive(lwm2m_receive_fn fn) { g.receive = fn; }
void lwm2m_client_conn_set_wait(lwm2m_wait_fn fn) { g.wait = fn; }

}  // extern "C"

namespace {

iot_dss_entry *register_call(carrier_apn_cfg *c, uint8_t family, iot_dss_event_fn cb) {
  iot_dss_request r{};
  r.callback = cb;
  r.apn = c->apnName;
  r.user = c->usernameSet ? c->username : nullptr;
  r.secret = c->secretSet ? c->secret : nullptr;
  r.auth_type = c->authTypeSet ? c->authType : 0;
  r.user_data = reinterpret_cast<void *>(static_cast<uintptr_t>(c->short_server_id));
  r.retry_timeouts = c->reconnectSchedule;
  r.retry_count = c->reconnectSchedule != nullptr ? c->reconnectCount : 0;
  r.family = family;
  return iot_dss_register(&r);
}

// One family's bring-up: 1 connected (or left to come up, for classes
// other than 2), 0 gave up, -1 failed to register.
int bring_up_family(carrier_apn_cfg *c, int v6, int start) {
  const uint8_t family = family_of(c);
  const bool class2 = c->apnClass == 2;
  const uint8_t callFamily = v6 ? 3 : (family == 11 ? 11 : 2);
  iot_dss_event_fn cb = v6 ? (class2 ? lwm2m_dc_primary_v6_cb : lwm2m_dc_secondary_v6_cb)
                           : (class2 ? lwm2m_dc_primary_v4_cb : lwm2m_dc_secondary_v4_cb);
  uint32_t &handle = v6 ? c->ipv6Handle : c->ipv4Handle;
  call_slot *slot = slot_of(c->short_server_id, true);
  if (slot == nullptr) return -1;
  if (handle == 0) handle = handle_of(register_call(c, callFamily, cb));
  if (handle == 0) {
    CONN_ERR(v6 ? "IPv6 DSS register error for SSID[%d]\n" : "IPv4 DSS register error for SSID[%d]\n",
             c->short_server_id);
    return -1;
  }
  lwm2m_apn_report(handle, c->short_server_id, LWM2M_APN_EV_REGISTERED, callFamily);
  if (!start) return 1;
  const uint32_t mask = class2 ? (v6 ? kPrimaryV6Bits : kPrimaryV4Bits) : (v6 ? kSecondaryV6Bits : kSecondaryV4Bits);
  const uint32_t up = v6 ? LWM2M_DC_SIG_V6_UP : LWM2M_DC_SIG_V4_UP;
  const uint32_t down = v6 ? LWM2M_DC_SIG_V6_DOWN : LWM2M_DC_SIG_V4_DOWN;
  for (;;) {
    lwm2m_apn_report(handle, c->short_server_id, LWM2M_APN_EV_CONNECTING, callFamily);
    ensure_signal();
    vekt_signal_clear(&g.signal, mask);
    iot_dss_start(lwm2m_call_entry(handle));
    uint32_t bits = wait_bits(mask);
    if (!class2) return 1;
    if (bits & up) {
      if (v6)
        CONN_INFO("Primary IPv6 (Class-2) APN connected for SSID[%d]\n", c->short_server_id);
      else
        CONN_INFO("Primary IPv4/NON_IP (%d) APN connected for SSID[%d]\n", callFamily, c->short_server_id);
      c->connState[v6] = LWM2M_CALL_IDLE;
      slot->state[v6] = LWM2M_CALL_IDLE;
      lwm2m_apn_report(handle, c->short_server_id, LWM2M_APN_EV_CONNECTED, callFamily);
      return 1;
    }
    if (bits & LWM2M_DC_SIG_GAVE_UP) {
      c->connState[v6] = LWM2M_CALL_GAVE_UP;
      slot->state[v6] = LWM2M_CALL_GAVE_UP;
      return 0;
    }
    if (bits & down) {
      if (v6)
        CONN_ERR("Primary IPv6 (class-2) APN failed to get connected - retry the data call bring-up for SSID[%d]\n",
                 c->short_server_id);
      else
        CONN_ERR("Primary IPv4/NON_IP [%d] APN failed to get connected - retry the bring-up for SSID[%d]\n",
                 callFamily, c->short_server_id);
      c->connState[v6] = LWM2M_CALL_IDLE;
      lwm2m_apn_report(handle, c->short_server_id, LWM2M_APN_EV_FAILED, callFamily);
    }
  }
}

int lwm2m_bring_up_apn(carrier_apn_cfg *c, int start) {
  const uint8_t family = family_of(c);
  bool v6Up = false;
  if (is_v6(family)) {
    CONN_INFO("Start datacall for APN (%s) and family (%d), associated with SSID[%d]\n", c->apnName, 3,
              c->short_server_id);
    int r = bring_up_family(c, 1, start);
    if (r < 0) return -1;
    if (r == 0) {
      if (family != 4) {
        CONN_ERR("Shutting down LwM2M client as maximum re-tries reached in bringing-up Primary IPv6 (Class-2) APN for SSID[%d]\n",
                 c->short_server_id);
        return -1;
      }
      CONN_ERR("Maximum re-tries reached in bringing-up Dual-IP Primary IPv6 (Class-2) APN... trying IPv4 for SSID[%d]\n",
               c->short_server_id);
    }
    v6Up = r == 1;
  }
  if (is_v4(family)) {
    const int f = family == 11 ? 11 : 2;
    CONN_INFO("Start datacall for APN (%s) and family (%d), associated with SSID[%d]\n", c->apnName, f,
              c->short_server_id);
    int r = bring_up_family(c, 0, start);
    if (r < 0) return -1;
    if (r == 0) {
      if (family == 4 && v6Up) {
        CONN_ERR("Maximum re-tries reached in bringing-up Dual Primary IPv4 APN... Primary IPv6 APN successful for SSID[%d]\n",
                 c->short_server_id);
        return 0;
      }
      CONN_ERR("Shutting LwM2M client as maximum re-tries reached in bringing-up Primary IPv4/NON_IP (%d) APN for SSID[%d]\n",
               f, c->short_server_id);
      return -1;
    }
  }
  return 0;
}

bool of_kind(const carrier_apn_cfg *c, int kind) { return (kind == 0 || kind == 2) ? c->isBootstrap : c->isServer; }

carrier_apn_cfg *apn_of(lwm2m_context_t *ctx, uint16_t shortID) {
  for (carrier_apn_cfg *c = ctx->apnConfigList; c != nullptr; c = c->next)
    if (c->short_server_id == shortID) return c;
  return nullptr;
}

void stop_family(carrier_apn_cfg *c, int v6) {
  uint32_t &handle = v6 ? c->ipv6Handle : c->ipv4Handle;
  if (handle == 0) return;
  const uint8_t family = v6 ? 3 : (family_of(c) == 11 ? 11 : 2);
  CONN_INFO("Stop data call for APN[%s], ip_family[%d], handle[%u]\n", c->apnName, family, handle);
  lwm2m_apn_report(handle, c->short_server_id, LWM2M_APN_EV_STOPPING, family);
  iot_dss_entry *e = lwm2m_call_entry(handle);
  iot_dss_stop(e);
  // The module stops the call on its own thread; the release below must
  // not race that stop; the pause wakes an idle processor, or the
  // client's stop would last until something else woke the board.
  net_sleep_ms_nondeferrable(2000);
  lwm2m_apn_report(handle, c->short_server_id, LWM2M_APN_EV_DEREGISTERED, family);
  iot_dss_release(e);
  g.entries[handle - 1] = nullptr;
  handle = 0;
  if (call_slot *s = slot_of(c->short_server_id, false)) s->state[v6] = LWM2M_CALL_IDLE;
}


// The wait runs on the client thread over the client's own bits: a restart
// or factory reset ends it and is put back for the event loop, which acts
// on it.
bool wait_for_service() {
  constexpr uint32_t kEnd = LWM2M_SIG_FACTORY_RESET | LWM2M_SIG_RESTART;
  constexpr uint32_t kMask = LWM2M_SIG_SERVICE_UP | kEnd | LWM2M_SIG_ATTACH;
  constexpr int kAttachItem = 46;
  for (;;) {
    uint32_t bits = 0;
    if (vekt_signal_wait_timed(&lwm2m_client_signals, kMask, VEKT_SIGNAL_ANY, &bits, VEKT_WAIT_FOREVER) != 0)
      return false;
    bits &= kMask;
    vekt_signal_clear(&lwm2m_client_signals, bits);
    if (bits & kEnd) {
      CONN_INFO("Got restart/request, exit start call\n");
      lwm2m_client_signal(bits & kEnd);
      return false;
    }
    if ((bits & LWM2M_SIG_ATTACH) && lwm2m_client_neighbours.nas_attach != nullptr)
      lwm2m_client_neighbours.nas_attach(kAttachItem);
    if (bits & LWM2M_SIG_SERVICE_UP) return true;
  }
}

}  // namespace

extern "C" {

int lwm2m_start_data_calls(lwm2m_context_t *ctx, int kind, const uint16_t *shortID, int start) {
  if (ctx == nullptr) return -1;
  const lwm2m_client_neighbour_table &n = lwm2m_client_neighbours;
  const int service = n.service_available != nullptr ? n.service_available() : iotapp_nexo_get_service_status();
  if (service == 0) {
    CONN_INFO("Network service is not available, wait for service up signal\n");
    if (!wait_for_service()) return -1;
  }
  CONN_INFO("Network service is available, starting data calls\n");
  // The servers the host or a bootstrap configured since the last start
  // have no APN entry until the transport selection builds them.
  if (iot_dss_init() != 0 || lwm2m_build_apn_config(ctx, shortID) == nullptr || ctx->apnConfigList == nullptr) {
    CONN_ERR("Updating APN connection configurating failed\n");
    return -1;
  }
  for (carrier_apn_cfg *c = ctx->apnConfigList; c != nullptr; c = c->next) {
    if (!of_kind(c, kind) || (shortID != nullptr && c->short_server_id != *shortID)) continue;
    size_t used = 0;
    usage_entry *known = nullptr;
    for (usage_entry &u : g.usage) {
      if (u.count == 0) continue;
      used++;
      if (strcmp(u.apn, c->apnName) == 0) known = &u;
    }
    const bool nbIot = iotapp_nexo_bearer_hint() == IOTAPP_BEARER_NB_IOT;
    if (known == nullptr && ((nbIot && used >= 2) || used >= kUsageEntries)) return 0;
    if (lwm2m_bring_up_apn(c, start) != 0) {
      lwm2m_stop_data_calls(ctx, kind + 2, shortID, 0);
      return -1;
    }
    if (known != nullptr) {
      known->count++;
    } else {
      for (usage_entry &u : g.usage) {
        if (u.count != 0) continue;
        snprintf(u.apn, sizeof u.apn, "%s", c->apnName);
        u.count = 1;
        break;
      }
    }
  }
  return 0;
}

void lwm2m_stop_data_calls(lwm2m_context_t *ctx, int kind, const uint16_t *shortID, int sharedCheck) {
  if (ctx == nullptr) return;
  for (carrier_apn_cfg *c = ctx->apnConfigList; c != nullptr; c = c->next) {
    if (!of_kind(c, kind) || (shortID != nullptr && c->short_server_id != *shortID)) continue;
    if (c->ipv4Handle == 0 && c->ipv6Handle == 0) continue;
    for (usage_entry &u : g.usage) {
      if (u.count == 0 || strcmp(u.apn, c->apnName) != 0) continue;
      if (--u.count == 0) u.apn[0] = '\0';
      break;
    }
    if (sharedCheck && kind == 2 && family_of(c) != 11) {
      bool shared = false;
      for (carrier_apn_cfg *r = ctx->apnConfigList; r != nullptr; r = r->next)
        if (r->isServer && strcmp(r->apnName, c->apnName) == 0) shared = true;
      if (shared) {
        CONN_INFO("Match found for bootstrap APN[%s] with the registration server(s) - don't stop the data call\n",
                  c->apnName);
        continue;
      }
      CONN_INFO("No match found for bootstrap APN[%s] with any registration server(s) - stopping the data call\n",
                c->apnName);
    }
    if (is_v4(family_of(c))) stop_family(c, 0);
    if (is_v6(family_of(c))) stop_family(c, 1);
  }
}

int lwm2m_server_uri_split(const char *uri, char *host, size_t hostSize, char *port, size_t portSize) {
  if (uri == nullptr || host == nullptr || port == nullptr || strlen(uri) <= 6) return -1;
  const char *p;
  if (strncmp(uri, "coap://", 7) == 0)
    p = uri + 7;
  else if (strncmp(uri, "coaps://", 8) == 0)
    p = uri + 8;
  else
    return -1;
  const char *colon = strrchr(p, ':');
  if (colon == nullptr || colon[1] == '\0') return -1;
  const char *h = p, *he = colon;
  if (*p == '[') {
    const char *close = strchr(p, ']');
    if (close == nullptr || close + 1 != colon) return -1;
    h = p + 1;
    he = close;
  } else if (memchr(p, ']', static_cast<size_t>(colon - p)) != nullptr) {
    return -1;
  }
  const size_t hn = static_cast<size_t>(he - h);
  const char *pe = colon + 1 + strcspn(colon + 1, "/?");
  const size_t pn = static_cast<size_t>(pe - (colon + 1));
  if (hn == 0 || hn >= hostSize || pn == 0 || pn >= portSize) return -1;
  for (size_t i = 0; i < pn; i++)
    if (colon[1 + i] < '0' || colon[1 + i] > '9') return -1;
  memcpy(host, h, hn);
  host[hn] = '\0';
  memcpy(port, colon + 1, pn);
  port[pn] = '\0';
  return 0;
}

int lwm2m_resolve_host(carrier_apn_cfg *apnList, lwm2m_server_t *server, const char *host, char *address,
                       uint16_t *family) {
  carrier_apn_cfg *c = apnList;
  while (c != nullptr && c->short_server_id != server->shortID) c = c->next;
  if (c == nullptr) return -1;
  if (family_of(c) == 11) {
    CONN_INFO("Non-IP family doesn't need any hostname resolution for SSID[0x%x]", server->shortID);
    *family = 11;
    address[0] = '\0';
    return 0;
  }
  const bool v6 = *family == 3;
  const uint32_t handle = v6 ? c->ipv6Handle : c->ipv4Handle;
  iot_dss_entry *e = lwm2m_call_entry(handle);
  uint32_t count = 0;
  netmgr_addr_record *info = e != nullptr ? iot_dss_get_ip_info(e, &count) : nullptr;
  if (info == nullptr || count == 0) {
    CONN_ERR("Fetching IP address information failed for call handle[0x%x] associated with SSID[%d]\n", handle,
             server->shortID);
    free(info);
    return -1;
  }
  char iface[32] = {};
  if (iot_dss_get_iface_name(e, iface, sizeof iface) != 0) {
    CONN_ERR("Fetching iface name failed for call handle[0x%x] associated with SSID[%d]\n", handle, server->shortID);
    free(info);
    return -1;
  }
  CONN_INFO("iface name[%s] is associated with call handle[0x%x] and SSID[%d]\n", iface, handle, server->shortID);
  uint8_t bin[16];
  if (inet_pton(v6 ? AF_INET6 : AF_INET, host, bin) == 1) {
    snprintf(address, 48, "%s", host);
    free(info);
    return 0;
  }
  int rc = zubo_dnsc_start();
  if (rc != 0 && zubo_dnsc_is_started() != 1) {
    CONN_ERR("DNS client start failed with status[%d]\n", rc);
    free(info);
    return -1;
  }
  const netmgr_addr_record &a = info[0];
  char text[48];
  static const uint8_t kZero[16] = {};
  const int af = v6 ? AF_INET6 : AF_INET;
  const size_t alen = v6 ? 16 : 4;
  if (memcmp(a.dns_primary, kZero, alen) != 0 && inet_ntop(af, a.dns_primary, text, sizeof text) != nullptr &&
      (rc = zubo_dnsc_add_server(text, 0, iface)) != 0 && rc != ZUBO_DNSC_E_DUPLICATE)
    CONN_ERR("Adding primary DNS server failed for SSID[%d] with status[0x%x]\n", server->shortID, rc);
  if (memcmp(a.dns_secondary, kZero, alen) != 0 && inet_ntop(af, a.dns_secondary, text, sizeof text) != nullptr &&
      (rc = zubo_dnsc_add_server(text, 1, iface)) != 0 && rc != ZUBO_DNSC_E_DUPLICATE)
    CONN_ERR("Adding secondary DNS server failed for SSID[%d] with status[0x%x]\n", server->shortID, rc);
  free(info);
  CONN_INFO(v6 ? "Trying DNS resolve for host[%s] on iface[%s] using IPv6 server\n"
               : "Trying DNS resolve for host[%s] on iface[%s] using IPv4 server\n",
            host, iface);
  zubo_dnsc_server_entry out{};
  out.family = v6 ? ZUBO_DNSC_FAMILY_V6 : ZUBO_DNSC_FAMILY_V4;
  rc = zubo_dnsc_reshost(host, &out, iface);
  zubo_dnsc_stop();
  if (rc != 0 || inet_ntop(af, v6 ? static_cast<const void *>(out.addr.v6) : &out.addr.v4, address, 48) == nullptr) {
    CONN_ERR(v6 ? "DNS client resolution using IPv6 server failed with status[%d]\n"
                : "DNS client resolution using IPv4 server failed with status[%d]\n",
             rc);
    return -1;
  }
  CONN_INFO(v6 ? "LWM2M server URL [%s] resolved to [%s] using IPv6 server\n"
               : "LWM2M server URL [%s] resolved to [%s] using IPv4 server\n",
            host, address);
  return 0;
}

}  // extern "C"

namespace {

lwm2m_security_lookup_fn g_security_lookup;
lwm2m_apn_name_fn g_apn_names;

void receive_default(uint32_t clientId, void *message, uint32_t) {
  // No receive path: nothing would answer the message.
  zubo_Coap_Free_Message(clientId, message);
}

int connect_family(lwm2m_server_t *server, lwm2m_context_t *ctx, carrier_apn_cfg *c, const char *host,
                   const char *port, uint16_t family, lwm2m_security_credentials *cred, uint8_t secMode,
                   bool *resolveFailed) {
  *resolveFailed = false;
  uint32_t id = 0;
  if (server->coapSession == nullptr) {
    coap_session_config sc{};
    sc.app_data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctx));
    sc.max_retransmit = 4;
    sc.ack_timeout = 2;
    sc.ack_random_factor = 1.5;
    sc.max_latency = 100;
    sc.unused2 = 60;
    lwm2m_receive_fn rx = g.receive != nullptr ? g.receive : receive_default;
    sc.receive_cb = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(rx));
    if (zubo_Coap_Create_Session(&id, &sc) != 0) {
      CONN_ERR("CoAP session creation failed\n");
      return -1;
    }
    server->coapSession = reinterpret_cast<void *>(static_cast<uintptr_t>(id));
  }
  id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(server->coapSession));
  char address[48] = {};
  if (family != 11 && lwm2m_resolve_host(ctx->apnConfigList, server, host, address, &family) != 0) {
    *resolveFailed = true;
    return -1;
  }
  coap_connection_config cc{};
  cc.sec_mode = secMode;
  iot_dss_entry *e = lwm2m_call_entry(family == 3 ? c->ipv6Handle : c->ipv4Handle);
  cc.data_call_handle = e != nullptr ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(iot_dss_get_handle(e))) : 0;
  cc.peer_ip = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
  cc.peer_port = static_cast<uint16_t>(atoi(port));
  cc.family = family;
  SSL_config ssl{};
  lwm2m_cred_names names{};
  uint32_t words[4] = {};
  int rc;
  if (secMode == LWM2M_SEC_MODE_NONE) {
    rc = zubo_Coap_Create_Connection(id, &cc);
    CONN_INFO("CoAP connection without security status[%d] for SSID[%d]\n", rc, server->shortID);
  } else {
    CONN_INFO("Configuring SSL with security mode[%d] for SSID[%d]\n", secMode, server->shortID);
    if (cred == nullptr || lwm2m_ssl_configure(cred, &ssl, &names, server->shortID) != 0) {
      CONN_ERR("Configuring SSL failed for SSID[%d]\n", server->shortID);
      return -1;
    }
    words[0] = names.cert[0] ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(names.cert)) : 0;
    words[1] = names.caList[0] ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(names.caList)) : 0;
    words[2] = names.psk[0] ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(names.psk)) : 0;
    words[3] = names.serverCert[0] ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(names.serverCert)) : 0;
    cc.ssl_config = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&ssl));
    cc.credential_names = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(words));
    cc.disable_close_notify = lwm2m_dtls_close_notify == 0 ? 1 : 0;
    rc = zubo_Coap_Create_Connection(id, &cc);
    CONN_INFO("CoAP connection with security status[%d] for SSID[%d]\n", rc, server->shortID);
  }
  lwm2m_last_active_time = lwm2m_gettime();
  if (rc != 0) return -1;
  if (call_slot *s = slot_of(server->shortID, true)) snprintf(s->address, sizeof s->address, "%s", address);
  server->addressFamily = family;
  return 0;
}

void destroy_session(lwm2m_server_t *server) {
  if (server->coapSession == nullptr) return;
  zubo_Coap_Destroy_Session(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(server->coapSession)));
  server->coapSession = nullptr;
}

}  // namespace

extern "C" {

void lwm2m_client_conn_set_security_lookup(lwm2m_security_lookup_fn fn) { g_security_lookup = fn; }

lwm2m_security_credentials *lwm2m_security_of(uint16_t instanceId) {
  return g_security_lookup != nullptr ? g_security_lookup(instanceId) : nullptr;
}

int lwm2m_coap_connect(lwm2m_server_t *server, lwm2m_context_t *ctx) {
  if (server == nullptr || ctx == nullptr) return 0;
  carrier_apn_cfg *c = apn_of(ctx, server->shortID);
  if (c == nullptr) {
    CONN_ERR("APN configuration is not valid\n");
    return 0;
  }
  // The server's connection timer (bit 0x2000 on the client's timer group)
  // waits for a caller that arms it: nothing in the client sets it, and a
  // timer that nothing sets never raises its bit, so none is made.
  char *uri = lwm2m_services.get_server_uri != nullptr
                  ? lwm2m_services.get_server_uri(lwm2m_find_object(ctx, 0), server->secObjInstID)
                  : nullptr;
  char host[256], port[8];
  if (lwm2m_server_uri_split(uri, host, sizeof host, port, sizeof port) != 0) {
    CONN_ERR("Parsing the URI information for SSID [%d] failed\n", server->shortID);
    lwm2m_free(uri);
    return 0;
  }
  const bool secure = strncmp(uri, "coaps://", 8) == 0;
  lwm2m_free(uri);
  CONN_INFO("Creating COAP connection to %s : %s for SSID[%d]\n", host, port, server->shortID);
  lwm2m_security_credentials *cred = lwm2m_security_of(server->secObjInstID);
  uint8_t mode = cred != nullptr ? cred->securityMode : LWM2M_SEC_MODE_NONE;
  if (secure && mode == LWM2M_SEC_MODE_NONE) {
    // A secure URI never falls back to a plain connection.
    CONN_ERR("Configuring SSL failed for SSID[%d]\n", server->shortID);
    return 0;
  }
  const uint8_t apnFamily = family_of(c);
  uint16_t family = apnFamily == 11 ? 11 : (apnFamily == 3 || (apnFamily == 4 && c->ipv6Handle != 0)) ? 3 : 2;
  for (;;) {
    bool resolveFailed = false;
    if (connect_family(server, ctx, c, host, port, family, cred, mode, &resolveFailed) == 0) {
      CONN_INFO("Created CoAP connection to %s : %s for SSID[%d] successfully\n", host, port, server->shortID);
      return 1;
    }
    if (family == 3 && apnFamily == 4 && c->ipv4Handle != 0) {
      if (resolveFailed)
        CONN_ERR("Resolving host address %s : %s for SSID[%d] using IPv6 server failed.. retrying with IPv4 (Dual-IP)\n",
                 host, port, server->shortID);
      else
        CONN_ERR("Creating CoAP connection to %s : %s for SSID[%d] failed.. retrying with IPv4 (Dual-IP)\n", host,
                 port, server->shortID);
      destroy_session(server);
      family = 2;
      continue;
    }
    CONN_ERR("Creating CoAP connection to %s : %s for SSID[%d] failed\n", host, port, server->shortID);
    destroy_session(server);
    return 0;
  }
}

void lwm2m_reconnect_server(lwm2m_context_t *ctx, lwm2m_server_t *server) {
  if (ctx == nullptr || server == nullptr || server->coapSession == nullptr) return;
  carrier_apn_cfg *c = apn_of(ctx, server->shortID);
  if (c == nullptr) {
    CONN_ERR("APN info not found resulting in failure to re-connect short ID [%d] with the server",
             server->shortID);
    return;
  }
  // A bootstrap server has no server-object instance.
  if (lwm2m_find_server(ctx->bootstrapServerList, server->shortID) != server) {
    lwm2m_object_t *serverObject = lwm2m_find_object(ctx, 1);
    if (serverObject == nullptr || serverObject->instanceList == nullptr) {
      CONN_ERR("Server instance list not found resulting in failure to re-connect short ID [%d] with the server",
               server->shortID);
      return;
    }
    if (prv_findServerInstance(serverObject, server->shortID) == nullptr) {
      CONN_ERR("Server instance not found resulting in failure to re-connect short ID [%d] with the server",
               server->shortID);
      return;
    }
  }
  call_slot *s = slot_of(server->shortID, true);
  if (s == nullptr) return;
  bool redo = s->reconnectPending != 0;
  if (family_of(c) != 11) {
    const uint32_t handle = server->addressFamily == 3 ? c->ipv6Handle : c->ipv4Handle;
    char *now = lwm2m_services.server_ip_text != nullptr ? lwm2m_services.server_ip_text(handle, server->addressFamily)
                                                         : nullptr;
    // The session's peer address is kept; what moved is the call's own one.
    static char last[kMaxCalls][48];
    const size_t k = static_cast<size_t>(s - g.calls);
    if (now != nullptr && last[k][0] != '\0' && strcmp(now, last[k]) != 0) redo = true;
    if (now != nullptr) snprintf(last[k], sizeof last[k], "%s", now);
    lwm2m_free(now);
  }
  if (!redo) return;
  zubo_Coap_Close_Connection(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(server->coapSession)));
  destroy_session(server);
  if (lwm2m_coap_connect(server, ctx) != 1) {
    server->sessionH = 0;
    CONN_ERR("CoAP re-connect failed for SSID[%d]\n", server->shortID);
    return;
  }
  server->sessionH = 1;
  s->reconnectPending = 0;
  CONN_INFO(family_of(c) == 11 ? "Profile change for SSID[%d] changed, re-connecting to server successful\n"
                               : "Profile/Address change for SSID[%d] changed, re-connecting to server successful\n",
            server->shortID);
  CONN_INFO("CoAP re-connect success for SSID[%d]\n", server->shortID);
  if (server->status == STATE_REGISTERED && (lwm2m_config.REG_UPDATE_ON_RECONNECT || s->updatePending)) {
    s->updatePending = 0;
    CONN_INFO("Sending the register update for SSID[%d]\n", server->shortID);
    if (lwm2m_services.update_registration != nullptr) lwm2m_services.update_registration(ctx, server->shortID, 0);
  }
}

void lwm2m_reconnect_servers(lwm2m_context_t *ctx) {
  if (ctx == nullptr) return;
  if (ctx->state != STATE_READY)
    for (lwm2m_server_t *s = ctx->bootstrapServerList; s != nullptr; s = s->next) lwm2m_reconnect_server(ctx, s);
  for (lwm2m_server_t *s = ctx->serverList; s != nullptr; s = s->next) lwm2m_reconnect_server(ctx, s);
}

void lwm2m_dc_events_handle(lwm2m_context_t *ctx, uint32_t signals) {
  if (ctx == nullptr) return;
  constexpr uint32_t kDown =
      LWM2M_DC_SIG_V4_DOWN | LWM2M_DC_SIG_V4S_DOWN | LWM2M_DC_SIG_V6_DOWN | LWM2M_DC_SIG_V6S_DOWN;
  constexpr uint32_t kUp = LWM2M_DC_SIG_V4_UP | LWM2M_DC_SIG_V4S_UP | LWM2M_DC_SIG_V6_UP | LWM2M_DC_SIG_V6S_UP;
  if (signals & kDown) {
    if (signals & (LWM2M_DC_SIG_V4_DOWN | LWM2M_DC_SIG_V6_DOWN)) {
      // A primary call went down: the device object reports error code 7.
      static const char kErrorCode[] = "/3/0/11";
      lwm2m_uri_t uri{};
      if (uri_from_text(kErrorCode, sizeof kErrorCode - 1, &uri) != 0) handle_value_changed(ctx, &uri, "7", 1);
    }
    for (carrier_apn_cfg *c = ctx->apnConfigList; c != nullptr; c = c->next) {
      call_slot *s = slot_of(c->short_server_id, false);
      if (s == nullptr) continue;
      for (int v6 = 1; v6 >= 0; v6--) {
        const uint32_t handle = v6 ? c->ipv6Handle : c->ipv4Handle;
        const uint32_t st = s->state[v6].load();
        const uint8_t f = v6 ? 3 : (family_of(c) == 11 ? 11 : 2);
        if (handle == 0 || (st != LWM2M_CALL_DISCONNECTED && st != LWM2M_CALL_FAILED)) continue;
        if (st == LWM2M_CALL_DISCONNECTED) {
          if (v6)
            CONN_INFO("Data call associated with IPv6 successfully disconnected for SSID[%d]\n", c->short_server_id);
          else
            CONN_INFO("Data call associated with IPv4/NON_IP (%d) successfully disconnected for SSID[%d]\n", f,
                      c->short_server_id);
          lwm2m_apn_report(handle, c->short_server_id, LWM2M_APN_EV_DISCONNECTED, f);
        } else {
          if (v6)
            CONN_ERR("Data call associated with IPv6 failed for SSID[%d]\n", c->short_server_id);
          else
            CONN_ERR("Data call associated with IPv4/NON_IP (%d) failed for SSID[%d]\n", f, c->short_server_id);
          lwm2m_apn_report(handle, c->short_server_id, LWM2M_APN_EV_FAILED, f);
        }
        s->state[v6] = LWM2M_CALL_IDLE;
        c->connState[v6] = LWM2M_CALL_IDLE;
        // A dropped call is brought up again: the module paces the retries
        // and gives up after its list.
        if (c->apnClass == 2 && bring_up_family(c, v6, 1) == 0) {
          CONN_ERR(v6 ? "Shutting down LwM2M client as maximum re-tries reached bringing-up Primary IPv6 for SSID[%d]\n"
                      : "Shutting down LwM2M client as maximum re-tries reached in bringing-up Primary IPv4/NONIP (%d) for SSID[%d]\n",
                   v6 ? c->short_server_id : f, c->short_server_id);
          if (lwm2m_services.signal != nullptr) lwm2m_services.signal(LWM2M_DC_SIG_GAVE_UP);
        } else if (c->apnClass == 2) {
          if (v6)
            CONN_INFO("Primary IPv6 (class-2) connected for SSID[%d]\n", c->short_server_id);
          else
            CONN_INFO("Primary IPv4/NON_IP (%d) connected for SSID[%d]\n", f, c->short_server_id);
          signals |= v6 ? LWM2M_DC_SIG_V6_UP : LWM2M_DC_SIG_V4_UP;
          s->updatePending = 1;
          s->reconnectPending = 1;
        }
      }
    }
  }
  if (signals & kUp) {
    for (carrier_apn_cfg *c = ctx->apnConfigList; c != nullptr; c = c->next) {
      call_slot *s = slot_of(c->short_server_id, false);
      if (s == nullptr) continue;
      if (s->state[0].load() == LWM2M_CALL_CONNECTED) {
        CONN_INFO("Data call associated with IPv4/NON_IP (%d) successfully connected for SSID[%d]\n",
                  family_of(c) == 11 ? 11 : 2, c->short_server_id);
        lwm2m_apn_report(c->ipv4Handle, c->short_server_id, LWM2M_APN_EV_CONNECTED, family_of(c) == 11 ? 11 : 2);
        s->state[0] = LWM2M_CALL_IDLE;
      }
      if (s->state[1].load() == LWM2M_CALL_CONNECTED) {
        CONN_INFO("Data call associated with IPv6 successfully connected for SSID[%d]\n", c->short_server_id);
        lwm2m_apn_report(c->ipv6Handle, c->short_server_id, LWM2M_APN_EV_CONNECTED, 3);
        s->state[1] = LWM2M_CALL_IDLE;
      }
    }
    lwm2m_reconnect_servers(ctx);
  }
  for (lwm2m_server_t *sv = ctx->serverList; sv != nullptr; sv = sv->next) {
    call_slot *s = slot_of(sv->shortID, false);
    if (s == nullptr || !s->updatePending || sv->status != STATE_REGISTERED || sv->coapSession == nullptr) continue;
    CONN_INFO("Pending registration update found for SSID[%d]\n", sv->shortID);
    s->updatePending = 0;
    if (lwm2m_services.update_registration != nullptr) lwm2m_services.update_registration(ctx, sv->shortID, 0);
  }
}

void lwm2m_client_conn_set_apn_names(lwm2m_apn_name_fn fn) { g_apn_names = fn; }

}  // extern "C"

namespace {

// The APN connection profile instance that the first APN record of the
// class links to takes the class's new name, as a write of the module's
// own: its modem profile follows before the handling goes on.
void set_class_profile_name(lwm2m_context_t *ctx, uint8_t apnClass, const char *name) {
  for (carrier_apn_cfg *c = ctx->apnConfigList; c != nullptr; c = c->next) {
    if (c->apnClass != apnClass) continue;
    if (c->apnLink == 0xFFFFFFFFu || (c->apnLink >> 16) != 11) {
      CONN_INFO("No APN connection profile for APN class %d\n", apnClass);
    } else if (apn_conn_set_apn_name(static_cast<uint16_t>(c->apnLink & 0xFFFFu), name) != 0) {
      CONN_ERR("Setting APN name of class %d on /11/%u failed\n", apnClass, static_cast<unsigned>(c->apnLink & 0xFFFFu));
    }
    return;
  }
}

}  // namespace

extern "C" {

void lwm2m_apn_change_handle(lwm2m_context_t *ctx, uint32_t signals) {
  if (ctx == nullptr) return;
  const char *name3 = g_apn_names != nullptr ? g_apn_names(3) : nullptr;
  const char *name6 = g_apn_names != nullptr ? g_apn_names(6) : nullptr;
  const char *name7 = g_apn_names != nullptr ? g_apn_names(7) : nullptr;
  if ((signals & LWM2M_APN_SIG_CLASS3) && name3 != nullptr) {
    CONN_INFO("LWM2M_CONN_MONI_SCND_APN_CHANGE %s\n", name3);
    for (carrier_apn_cfg *c = ctx->apnConfigList; c != nullptr; c = c->next) {
      if (c->apnClass != 3) continue;
      stop_family(c, 0);
      snprintf(c->apnName, sizeof c->apnName, "%s", name3);
      set_class_profile_name(ctx, 3, name3);
      c->ipv4Handle = handle_of(register_call(c, family_of(c) == 11 ? 11 : 2, lwm2m_dc_secondary_v4_cb));
      if (c->ipv4Handle == 0) {
        CONN_ERR("DSS Registration failed\n");
        return;
      }
      slot_of(c->short_server_id, true);
      iot_dss_start(lwm2m_call_entry(c->ipv4Handle));
      break;
    }
    raise(LWM2M_DC_SIG_V4S_UP);
  }
  if ((signals & LWM2M_APN_SIG_CLASS6) && name6 != nullptr) {
    CONN_INFO("LWM2M_CONN_MONI_CLASS6_APN_CHANGE %s \n", name6);
    set_class_profile_name(ctx, 6, name6);
  }
  if ((signals & LWM2M_APN_SIG_CLASS7) && name7 != nullptr) set_class_profile_name(ctx, 7, name7);
}

}  // extern "C"

namespace {

int start_slot(lwm2m_context_t *ctx, int kind) { return lwm2m_start_data_calls(ctx, kind, nullptr, 1); }

int connect_slot(lwm2m_server_t *server, lwm2m_context_t *ctx) { return lwm2m_coap_connect(server, ctx); }

char *ip_text_slot(uint32_t handle, uint32_t family) {
  iot_dss_entry *e = lwm2m_call_entry(handle);
  if (e == nullptr) return nullptr;
  uint32_t count = 0;
  netmgr_addr_record *info = iot_dss_get_ip_info(e, &count);
  if (info == nullptr) return nullptr;
  char text[48] = {};
  const bool v6 = family == 3 || info[0].family == 10;
  const char *r = inet_ntop(v6 ? AF_INET6 : AF_INET, info[0].addr, text, sizeof text);
  free(info);
  return r != nullptr ? lwm2m_strdup(text) : nullptr;
}

uint32_t mtu_slot(uint32_t handle) {
  iot_dss_entry *e = lwm2m_call_entry(handle);
  uint32_t mtu = 0;
  if (e == nullptr || zubo_DSS_Get_Link_Mtu(iot_dss_get_handle(e), &mtu) != 0) return 0;
  return mtu;
}

int sms_report_slot(void) {
  if (iotapp_nexo_wms_init() < 0) return -1;
  return iotapp_nexo_wms_set_event_report();
}

}  // namespace

extern "C" void lwm2m_client_conn_install(void) {
  ensure_signal();
  lwm2m_services.connect_server = connect_slot;
  lwm2m_services.start_data_calls = start_slot;
  lwm2m_services.stop_data_calls = lwm2m_stop_data_calls;
  lwm2m_services.server_ip_text = ip_text_slot;
  lwm2m_services.data_call_mtu = mtu_slot;
  lwm2m_services.sms_report_register = sms_report_slot;
}
