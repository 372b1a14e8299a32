// The NV API over the modem's NV service. One client serves every handle
// and lives as long as the image; an answer that comes after its handle
// was closed (or its slot reopened under a new generation) is dropped, and
// the buffer its read named is never touched again. A handle has one
// request in flight at a time: its callback is the only way to hear it.
#include "nimb_nv.h"

#include <string.h>

#include "nexo_client.h"
#include "nimb_handle_slots.h"
#include "nimb_nv_nexo.h"
#include "nimb_os.h"

namespace {

constexpr uint32_t kWaitMs = 10000;

struct slot : nimb_handle_slot<nimb_nv_cb> {
  void *buffer;   // where the read in flight delivers
  uint32_t size;  // and how much it takes
};

constinit nimb_handle_slots<slot, NIMB_NV_HANDLES> g_slots;
constinit nimb_shared_client g_client{nimb_nv_idl::kService, kWaitMs};

nexo_client_type client() { return g_client.get(); }

bool take(uint32_t handle, void *buffer, uint32_t size) {
  return g_slots.take(handle, [&](slot &s) {
    s.buffer = buffer;
    s.size = size;
  });
}

void give_back(uint32_t handle) {
  g_slots.give_back(handle, [](slot &s) {
    s.buffer = nullptr;
    s.size = 0;
  });
}

struct pending {
  uint32_t handle;
  uint32_t item;
  void *req;
  void *resp;
};

void free_pending(pending *p) {
  nimb_os_free(p->req);
  nimb_os_free(p->resp);
  nimb_os_free(p);
}

// The turn is given back before the callback, which may send the next
// request. A read's bytes go into the caller's buffer only while the
// handle that named it is still open.
void deliver(uint32_t handle, uint32_t event, uint32_t item, bool ok, const uint8_t *bytes, uint32_t length) {
  nimb_nv_event_data ev = {item, 0, 0, nullptr};
  nimb_nv_cb cb = nullptr;
  void *user = nullptr;
  bool answered = false;
  g_slots.with(handle, [&](slot &s) {
    if (!s.busy) return;
    answered = true;
    cb = s.cb;
    user = s.user;
    if (ok && bytes && (length > s.size || !s.buffer)) ok = false;
    if (ok && bytes) {
      memcpy(s.buffer, bytes, length);
      ev.data = s.buffer;
      ev.length = length;
    }
    ev.result = ok ? 1 : 0;
    s.busy = false;
    s.buffer = nullptr;
    s.size = 0;
  });
  if (!answered) return;
  if (cb) cb(handle, event, sizeof ev, &ev, user);
}

void read_done(nexo_client_type, uint32_t, void *resp, uint32_t, void *data, int32_t result) {
  auto *p = static_cast<pending *>(data);
  const auto *r = static_cast<const nimb_nv_read_resp *>(resp);
  bool ok = result == 0 && r->resp.result == 0 && r->data_valid && r->data_len <= NIMB_NV_ITEM_MAX;
  deliver(p->handle, NIMB_NV_EV_READ, p->item, ok, ok ? r->data : nullptr, ok ? r->data_len : 0);
  free_pending(p);
}

void write_done(nexo_client_type, uint32_t, void *resp, uint32_t, void *data, int32_t result) {
  auto *p = static_cast<pending *>(data);
  const auto *r = static_cast<const nimb_nv_std_resp *>(resp);
  deliver(p->handle, NIMB_NV_EV_WRITE, p->item, result == 0 && r->result == 0, nullptr, 0);
  free_pending(p);
}

template <typename Req, typename Resp>
int32_t send(uint32_t handle, uint32_t msg_id, uint32_t item, const Req &req, void *buffer, uint32_t size,
             nexo_client_recv_msg_async_cb done) {
  if (!take(handle, buffer, size)) return 0;
  nexo_client_type c = client();
  auto *p = c ? static_cast<pending *>(nimb_os_calloc(1, sizeof(pending))) : nullptr;
  if (p) {
    p->handle = handle;
    p->item = item;
    p->req = nimb_os_malloc(sizeof(Req));
    p->resp = nimb_os_calloc(1, sizeof(Resp));
  }
  if (!p || !p->req || !p->resp) {
    if (p) free_pending(p);
    give_back(handle);
    return 0;
  }
  memcpy(p->req, &req, sizeof(Req));
  nexo_txn_handle txn = nullptr;
  if (nexo_client_send_msg_async(c, msg_id, p->req, sizeof(Req), p->resp, sizeof(Resp), done, p, &txn) != 0) {
    free_pending(p);
    give_back(handle);
    return 0;
  }
  return 1;
}

bool known(uint32_t handle) { return g_slots.known(handle); }

}  // namespace

extern "C" int32_t nimb_nv_init(uint32_t *handle, nimb_nv_cb cb, void *user_data) {
  if (!handle || !cb) return 0;
  // The service is reached before a handle is given, so a handle always
  // has a client to send on.
  if (!client()) return 0;
  return g_slots.open(handle, {{0, false, cb, user_data}, nullptr, 0}) ? 1 : 0;
}

extern "C" int32_t nimb_nv_deinit(uint32_t handle) { return g_slots.close(handle) ? 1 : 0; }

extern "C" uint32_t nimb_nv_get_size(uint32_t handle, uint32_t item) {
  if (!known(handle)) return 0;
  nexo_client_type c = client();
  nimb_nv_read_req req = {item};
  auto *r = static_cast<nimb_nv_read_resp *>(nimb_os_calloc(1, sizeof(nimb_nv_read_resp)));
  if (!c || !r) {
    nimb_os_free(r);
    return 0;
  }
  uint32_t size = 0;
  if (nexo_client_send_msg_sync(c, NIMB_NV_READ_ITEM, &req, sizeof req, r, sizeof *r, kWaitMs) == 0 &&
      r->resp.result == 0 && r->data_valid && r->data_len <= NIMB_NV_ITEM_MAX)
    size = r->data_len;
  nimb_os_free(r);
  return size;
}

extern "C" int32_t nimb_nv_read(uint32_t handle, uint32_t item, uint32_t size, void *buffer) {
  if (!known(handle) || !buffer || size == 0) return -1;
  nimb_nv_read_req req = {item};
  return send<nimb_nv_read_req, nimb_nv_read_resp>(handle, NIMB_NV_READ_ITEM, item, req, buffer, size, read_done);
}

extern "C" int32_t nimb_nv_write(uint32_t handle, uint32_t item, uint32_t size, const void *data) {
  if (!known(handle) || !data || size == 0 || size > NIMB_NV_ITEM_MAX) return -1;
  auto *req = static_cast<nimb_nv_write_req *>(nimb_os_calloc(1, sizeof(nimb_nv_write_req)));
  if (!req) return 0;
  req->item = item;
  req->data_len = size;
  memcpy(req->data, data, size);
  int32_t r = send<nimb_nv_write_req, nimb_nv_std_resp>(handle, NIMB_NV_WRITE_ITEM, item, *req, nullptr, 0, write_done);
  nimb_os_free(req);
  return r;
}
