// The SMS manager's SMS API and device services in the image: the nimb
// SMS API, the info API's items and the PDP API.
#define LWM2M_SRC "lwm2m_sms_nimb"
#include "lwm2m_sms_nimb.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "nimb_info.h"
#include "nimb_pdp.h"
#include "nimb_sms.h"
#include "ostra_lwm2m_utils_debug.h"
#include "vekt_intlock.h"

namespace {

// ---- the SMS API

// The nimb SMS API takes one request a handle at a time, and the manager
// asks for a read, an acknowledgement or a delete whenever a message comes
// or has been handled, messages in a burst too: the manager's requests
// wait here in order, and each answer sends the next, so none is refused
// for the one before it.
enum class sms_op : uint8_t { read, remove, ack };
struct queued {
  sms_op op;
  int32_t arg;
};
constexpr uint32_t kQueued = 16;

struct sms_state {
  uint32_t handle;
  lwm2m_sms_api_cb cb;
  void *user;
  bool in_flight;
  queued q[kQueued];
  uint32_t head, count;
};
sms_state g_sms;

int32_t issue(const queued &o) {
  switch (o.op) {
    case sms_op::read: return nimb_sms_read(g_sms.handle, o.arg);
    case sms_op::remove: return nimb_sms_delete(g_sms.handle, o.arg);
    case sms_op::ack: return nimb_sms_ack(g_sms.handle, 1, o.arg);
  }
  return -1;
}

// The next waiting request once the one in flight is answered; one that
// the API refuses is traced and the one after it goes.
void send_next() {
  for (;;) {
    queued o{};
    {
      vekt_int_lock_guard masked;
      if (!g_sms.count) {
        g_sms.in_flight = false;
        return;
      }
      o = g_sms.q[g_sms.head];
      g_sms.head = (g_sms.head + 1) % kQueued;
      g_sms.count--;
    }
    if (issue(o) == 1) return;
    LWM2M_ERR("SMS request %d (%d) not taken", (int)o.op, (int)o.arg);
  }
}

int32_t submit(sms_op op, int32_t arg) {
  if (arg < 0) return -1;
  const queued o{op, arg};
  {
    vekt_int_lock_guard masked;
    if (g_sms.in_flight) {
      if (g_sms.count == kQueued) return -1;
      g_sms.q[(g_sms.head + g_sms.count) % kQueued] = o;
      g_sms.count++;
      return 0;
    }
    g_sms.in_flight = true;
  }
  if (issue(o) == 1) return 0;
  send_next();
  return -1;
}

// The API's records as the manager reads them.
void on_sms(uint32_t handle, uint32_t event, uint32_t, const void *response, void *) {
  switch (event) {
    case NIMB_SMS_EV_INCOMING: {
      const auto *in = static_cast<const nimb_sms_incoming *>(response);
      lwm2m_sms_incoming m = {};
      m.storage = in->storage;
      m.index = in->index;
      m.pdu_length = in->pdu_length;
      m.transaction = in->transaction;
      m.pdu = in->pdu;
      if (g_sms.cb) g_sms.cb(handle, LWM2M_SMS_EV_INCOMING, &m, g_sms.user);
      return;
    }
    case NIMB_SMS_EV_READ: {
      send_next();
      const auto *rd = static_cast<const nimb_sms_read_resp *>(response);
      lwm2m_sms_read_resp m = {};
      m.error = rd->error;
      m.index = rd->index;
      m.pdu_length = rd->pdu_length;
      m.tag = rd->tag;
      m.pdu = rd->pdu;
      if (g_sms.cb) g_sms.cb(handle, LWM2M_SMS_EV_READ_RESP, &m, g_sms.user);
      return;
    }
    case NIMB_SMS_EV_ACK:
    case NIMB_SMS_EV_DELETE:
      send_next();
      if (g_sms.cb) g_sms.cb(handle, event == NIMB_SMS_EV_ACK ? LWM2M_SMS_EV_ACK_RESP : LWM2M_SMS_EV_DELETE_RESP,
                             response, g_sms.user);
      return;
    default:
      if (g_sms.cb) g_sms.cb(handle, event, response, g_sms.user);
      return;
  }
}

int32_t sms_init(uint32_t *handle, lwm2m_sms_api_cb cb, void *user) {
  if (!handle) return -1;
  g_sms.cb = cb;
  g_sms.user = user;
  if (!g_sms.handle && nimb_sms_init(&g_sms.handle, on_sms, nullptr) != 1) {
    g_sms.handle = 0;
    return -1;
  }
  *handle = g_sms.handle;
  return 0;
}

int32_t sms_enable_ind(uint32_t handle, uint32_t event) {
  return nimb_sms_enable_ind(handle, event, 1) == 1 ? 0 : -1;
}
int32_t sms_get_route(uint32_t handle, uint8_t msg_class, uint8_t *storage, uint8_t *action) {
  return nimb_sms_get_route(handle, msg_class, storage, action) == 1 ? 0 : -1;
}
int32_t sms_set_route(uint32_t handle, uint8_t msg_class, uint8_t storage, uint8_t action) {
  return nimb_sms_set_route(handle, msg_class, storage, action) == 1 ? 0 : -1;
}
int32_t sms_set_storage(uint32_t handle, uint8_t storage) {
  return nimb_sms_set_storage(handle, storage) == 1 ? 0 : -1;
}
int32_t sms_read(uint32_t, int32_t index) { return submit(sms_op::read, index); }
int32_t sms_remove(uint32_t, int32_t index) { return submit(sms_op::remove, index); }
int32_t sms_ack(uint32_t, int32_t transaction) { return submit(sms_op::ack, transaction); }

// ---- the device services

std::atomic<nimb_pdp_handle> g_pdp{nullptr};

int32_t device_info(uint32_t item, char *out, uint32_t size) {
  nimb_info_handle h = nullptr;
  if (!out || size == 0 || nimb_info_init(&h) != 1) return -1;
  const char *text = nullptr;
  const bool read = nimb_info_get(h, item, &text) == 1 && text;
  if (read) snprintf(out, size, "%s", text);
  nimb_info_deinit(h);
  return read ? 0 : -1;
}

void on_pdp(nimb_pdp_handle, uint32_t event, uint8_t cid, void *) {
  lwm2m_sms_manager_pdp_callback(event == NIMB_PDP_UP ? LWM2M_PDP_EV_ACTIVATED : event, cid);
}

int32_t pdp_init() {
  if (g_pdp.load()) return 0;
  nimb_pdp_handle h = nullptr;
  if (nimb_pdp_init(&h, on_pdp, nullptr) != 1 || !h) return -1;
  nimb_pdp_handle none = nullptr;
  if (!g_pdp.compare_exchange_strong(none, h)) nimb_pdp_deinit(h);
  return 0;
}

int32_t pdp_cid(uint8_t apn_class, uint8_t *cid) {
  return nimb_pdp_apnclass2cid(g_pdp.load(), apn_class, cid) == 1 ? 0 : -1;
}

int32_t pdp_status(uint8_t cid, uint8_t *state) { return nimb_pdp_get_status(g_pdp.load(), cid, state) == 1 ? 0 : -1; }

// The profile's PDP types: 0 IPv4, 2 IPv6, 3 IPv4v6 (1, PPP, has no IP
// version of its own).
int32_t pdp_ip_version(uint8_t cid, int32_t *version) {
  uint8_t type = 0;
  if (nimb_pdp_type_get(g_pdp.load(), cid, &type) != 1) return -1;
  switch (type) {
    case 0: *version = LWM2M_SMS_IP_V4; break;
    case 2: *version = LWM2M_SMS_IP_V6; break;
    case 3: *version = LWM2M_SMS_IP_V4V6; break;
    default: *version = 100 + type; break;
  }
  return 0;
}

int32_t pdp_apn(uint8_t cid, char *apn, uint16_t size) {
  return nimb_pdp_APN_get(g_pdp.load(), cid, apn, size) == 1 ? 0 : -1;
}

int32_t pdp_activate(uint8_t cid, const char *apn, uint8_t ip_version) {
  static constexpr uint8_t kVersion[] = {NIMB_PDP_IPV4, NIMB_PDP_IPV6, NIMB_PDP_IPV4V6};
  const uint8_t v = ip_version < sizeof kVersion ? kVersion[ip_version] : NIMB_PDP_IPV4V6;
  return nimb_pdp_activate(g_pdp.load(), cid, apn, "", "", v) == 1 ? 0 : -1;
}

lwm2m_sms_api_ops make_ops() {
  lwm2m_sms_api_ops o = {};
  o.init = sms_init;
  o.enable_ind = sms_enable_ind;
  o.get_route = sms_get_route;
  o.set_route = sms_set_route;
  o.set_storage = sms_set_storage;
  o.read = sms_read;
  o.remove = sms_remove;
  o.ack = sms_ack;
  o.device_info = device_info;
  o.pdp_init = pdp_init;
  o.pdp_cid = pdp_cid;
  o.pdp_status = pdp_status;
  o.pdp_ip_version = pdp_ip_version;
  o.pdp_apn = pdp_apn;
  o.pdp_activate = pdp_activate;
  return o;
}

}  // namespace

extern "C" const lwm2m_sms_api_ops *lwm2m_sms_nimb_ops(void) {
  static const lwm2m_sms_api_ops ops = make_ops();
  return &ops;
}

extern "C" void lwm2m_sms_nimb_reset_state(void) {
  if (g_sms.handle) nimb_sms_deinit(g_sms.handle);
  g_sms = {};
}
