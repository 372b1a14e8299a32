// The SMS family's service-centre address. One client of the modem's SMS
// service serves every handle and lives as long as the image: an answer
// that comes after its handle was closed (or reopened under a new
// generation) is dropped instead of reaching a callback that has gone.
// A handle has one request in flight at a time: its callback is its only
// way to hear an answer, and the service does not answer every request of
// a burst.
#include "nimb_sms.h"

#include <string.h>

#include "lwm2m_sms_wms.h"
#include "nexo_client.h"
#include "nimb_handle_slots.h"
#include "nimb_os.h"

namespace {

constexpr uint32_t kWaitMs = 10000;

using slot = nimb_handle_slot<nimb_sms_cb>;

constinit nimb_handle_slots<slot, NIMB_SMS_HANDLES> g_slots;
constinit nimb_shared_client g_client{sms_wms::kService, kWaitMs};

nexo_client_type client() { return g_client.get(); }

bool lookup(uint32_t handle, nimb_sms_cb *cb, void **user) {
  return g_slots.with(handle, [&](slot &s) {
    if (cb) *cb = s.cb;
    if (user) *user = s.user;
  });
}

struct pending {
  uint32_t handle;
  void *req;
  void *resp;
};

void free_pending(pending *p) {
  nimb_os_free(p->req);
  nimb_os_free(p->resp);
  nimb_os_free(p);
}

bool take(uint32_t handle) { return g_slots.take(handle); }
void give_back(uint32_t handle) { g_slots.give_back(handle); }

// The turn is given back before the callback, which may send the next one.
void deliver(uint32_t handle, uint32_t event, const void *answer, uint32_t size) {
  nimb_sms_cb cb = nullptr;
  void *user = nullptr;
  bool known = lookup(handle, &cb, &user);
  give_back(handle);
  if (known && cb) cb(handle, event, size, answer, user);
}

void get_done(nexo_client_type, uint32_t, void *resp, uint32_t, void *data, int32_t result) {
  auto *p = static_cast<pending *>(data);
  const auto *r = static_cast<const wms_get_smsc_resp *>(resp);
  uint8_t answer[4 + NIMB_SMS_SCA_SIZE] = {};
  uint32_t size = 4;
  if (result != 0 || r->resp.result != 0 || r->digits_len == 0 || r->digits_len >= NIMB_SMS_SCA_SIZE) {
    answer[0] = 1;
  } else {
    uint16_t with_nul = static_cast<uint16_t>(r->digits_len + 1u);
    answer[2] = static_cast<uint8_t>(with_nul & 0xFFu);
    answer[3] = static_cast<uint8_t>(with_nul >> 8);
    memcpy(answer + 4, r->digits, r->digits_len);
    size += with_nul;
  }
  uint32_t handle = p->handle;
  free_pending(p);
  deliver(handle, NIMB_SMS_EV_GET_SCA, answer, size);
}

void set_done(nexo_client_type, uint32_t, void *resp, uint32_t, void *data, int32_t result) {
  auto *p = static_cast<pending *>(data);
  const auto *r = static_cast<const wms_std_resp *>(resp);
  uint8_t answer[2] = {};
  bool accepted = result == 0 && r->result == 0;
  answer[0] = accepted ? 0 : 1;
  answer[1] = accepted ? 1 : 0;
  uint32_t handle = p->handle;
  free_pending(p);
  deliver(handle, NIMB_SMS_EV_SET_SCA, answer, sizeof answer);
}

template <typename Req, typename Resp>
int32_t send_now(uint32_t handle, uint32_t msg_id, const Req *req, nexo_client_recv_msg_async_cb done) {
  nexo_client_type c = client();
  if (!c) return -1;
  auto *p = static_cast<pending *>(nimb_os_calloc(1, sizeof(pending)));
  if (!p) return -1;
  p->handle = handle;
  p->req = req ? nimb_os_calloc(1, sizeof(Req)) : nullptr;
  p->resp = nimb_os_calloc(1, sizeof(Resp));
  if ((req && !p->req) || !p->resp) {
    free_pending(p);
    return -1;
  }
  if (req) memcpy(p->req, req, sizeof(Req));
  nexo_txn_handle txn = nullptr;
  if (nexo_client_send_msg_async(c, msg_id, p->req, req ? sizeof(Req) : 0, p->resp, sizeof(Resp), done, p, &txn) !=
      0) {
    free_pending(p);
    return -1;
  }
  return 1;
}

template <typename Req, typename Resp>
int32_t send(uint32_t handle, uint32_t msg_id, const Req *req, nexo_client_recv_msg_async_cb done) {
  if (!take(handle)) return -1;
  int32_t r = send_now<Req, Resp>(handle, msg_id, req, done);
  if (r != 1) give_back(handle);
  return r;
}

bool valid_address(const char *address, uint32_t *length) {
  size_t n = strnlen(address, NIMB_SMS_SCA_SIZE);
  if (n == 0 || n >= NIMB_SMS_SCA_SIZE) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = address[i];
    if (!(c >= '0' && c <= '9') && !(c == '+' && i == 0 && n > 1)) return false;
  }
  *length = static_cast<uint32_t>(n);
  return true;
}

}  // namespace

extern "C" int32_t nimb_sms_init(uint32_t *handle, nimb_sms_cb cb, void *user_data) {
  if (!handle || !cb) return -1;
  // The service is reached before a handle is given, so a handle always
  // has a client to send on.
  if (!client()) return -1;
  return g_slots.open(handle, {0, false, cb, user_data}) ? 1 : -1;
}

extern "C" int32_t nimb_sms_deinit(uint32_t handle) { return g_slots.close(handle) ? 1 : -1; }

extern "C" int32_t nimb_sms_get_sca(uint32_t handle) {
  return send<wms_std_resp, wms_get_smsc_resp>(handle, WMS_GET_SMSC_ADDRESS, nullptr, get_done);
}

extern "C" int32_t nimb_sms_set_sca(uint32_t handle, const char *address) {
  uint32_t length = 0;
  if (!address || !valid_address(address, &length)) return -1;
  wms_set_smsc_req req = {};
  req.digits_len = length;
  memcpy(req.digits, address, length);
  return send<wms_set_smsc_req, wms_std_resp>(handle, WMS_SET_SMSC_ADDRESS, &req, set_done);
}
