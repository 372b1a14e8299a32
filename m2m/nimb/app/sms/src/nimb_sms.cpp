// The SMS family over the modem's SMS service. One client serves every
// handle and lives as long as the image: an answer that comes after its
// handle was closed (or reopened under a new generation) is dropped instead
// of reaching a callback that has gone. A handle has one request in flight
// at a time: its callback is its only way to hear an answer, and the
// service does not answer every request of a burst. Indications come on
// the client's thread, which must not wait for the modem: they are only
// copied out to the handles that asked for them.
#include "nimb_sms.h"

#include <stddef.h>
#include <string.h>

#include "nexo_client.h"
#include "nimb_handle_slots.h"
#include "nimb_os.h"
#include "nimb_sms_nexo.h"

namespace {

constexpr uint32_t kWaitMs = 10000;

struct slot : nimb_handle_slot<nimb_sms_cb> {
  uint8_t storage;  // the store that read, write, delete and tags work on
  bool ind_on;      // hears the message-received indication
};

constinit nimb_handle_slots<slot, NIMB_SMS_HANDLES> g_slots;

void on_ind(nexo_client_type h, uint32_t msg_id, const void *payload, uint32_t len, void *);
constinit nimb_shared_client g_client{sms_wms::kService, kWaitMs, on_ind};

nexo_client_type client() { return g_client.get(); }

bool stored(uint8_t storage) { return storage == NIMB_SMS_STORAGE_UIM || storage == NIMB_SMS_STORAGE_NV; }
bool a_tag(uint8_t tag) { return tag <= NIMB_SMS_TAG_MO_NOT_SENT; }

// ---- indications

// Each handle that turned the indication on gets its own call; the slots
// are read one at a time under masked interrupts, the callbacks run
// outside.
void on_ind(nexo_client_type h, uint32_t msg_id, const void *payload, uint32_t len, void *) {
  if (msg_id != WMS_SET_EVENT_REPORT) return;
  auto *ind = static_cast<wms_event_report_ind *>(nimb_os_calloc(1, sizeof(wms_event_report_ind)));
  auto *in = static_cast<nimb_sms_incoming *>(nimb_os_calloc(1, sizeof(nimb_sms_incoming)));
  if (ind && in && nexo_client_message_decode(h, NEXO_IDL_INDICATION, msg_id, payload, len, ind, sizeof *ind) == 0 &&
      ind->data_len <= NIMB_SMS_PDU_MAX) {
    in->storage = ind->storage;
    in->index = ind->stored_valid && ind->index_valid ? static_cast<int32_t>(ind->index) : -1;
    in->transaction = ind->transaction_valid ? static_cast<int32_t>(ind->transaction) : -1;
    in->pdu_length = ind->data_valid ? ind->data_len : 0;
    if (in->pdu_length) memcpy(in->pdu, ind->data, in->pdu_length);
    if (in->index >= 0 || in->pdu_length) {
      for (uint32_t i = 1; i <= NIMB_SMS_HANDLES; ++i) {
        // Every generation of slot i: the handle is found by its slot number.
        nimb_sms_cb cb = nullptr;
        void *user = nullptr;
        uint32_t handle = 0;
        g_slots.with_slot(i, [&](slot &s) {
          if (!s.ind_on) return;
          cb = s.cb;
          user = s.user;
          handle = s.id;
        });
        if (cb) cb(handle, NIMB_SMS_EV_INCOMING, sizeof *in, in, user);
      }
    }
  }
  nimb_os_free(in);
  nimb_os_free(ind);
}

// ---- requests and their answers

struct pending {
  uint32_t handle;
  uint32_t event;
  uint8_t storage;
  int32_t index;
  void *req;
  void *resp;
};

void free_pending(pending *p) {
  nimb_os_free(p->req);
  nimb_os_free(p->resp);
  nimb_os_free(p);
}

// The turn is given back before the callback, which may send the next one.
void deliver(uint32_t handle, uint32_t event, const void *answer, uint32_t size) {
  nimb_sms_cb cb = nullptr;
  void *user = nullptr;
  const bool known = g_slots.with(handle, [&](slot &s) {
    cb = s.cb;
    user = s.user;
  });
  g_slots.give_back(handle);
  if (known && cb) cb(handle, event, size, answer, user);
}

uint8_t failed(int32_t result, const wms_std_resp &r) { return result != 0 || r.result != 0 ? 1 : 0; }

void answer_sca(const pending *p, int32_t result) {
  const auto *r = static_cast<const wms_get_smsc_resp *>(p->resp);
  uint8_t answer[4 + NIMB_SMS_SCA_SIZE] = {};
  uint32_t size = 4;
  if (failed(result, r->resp) || r->digits_len == 0 || r->digits_len >= NIMB_SMS_SCA_SIZE) {
    answer[0] = 1;
  } else {
    const uint16_t with_nul = static_cast<uint16_t>(r->digits_len + 1u);
    answer[2] = static_cast<uint8_t>(with_nul & 0xFFu);
    answer[3] = static_cast<uint8_t>(with_nul >> 8);
    memcpy(answer + 4, r->digits, r->digits_len);
    size += with_nul;
  }
  deliver(p->handle, p->event, answer, size);
}

void answer_read(const pending *p, int32_t result) {
  const auto *r = static_cast<const wms_raw_read_resp *>(p->resp);
  auto *rd = static_cast<nimb_sms_read_resp *>(nimb_os_calloc(1, sizeof(nimb_sms_read_resp)));
  if (!rd) {
    // The answer is owed all the same: the handle's turn must come back.
    nimb_sms_read_resp none = {};
    none.error = 1;
    none.storage = p->storage;
    none.index = p->index;
    deliver(p->handle, p->event, &none, offsetof(nimb_sms_read_resp, pdu));
    return;
  }
  rd->error = failed(result, r->resp) || r->data_len > NIMB_SMS_PDU_MAX ? 1 : 0;
  rd->storage = p->storage;
  rd->index = p->index;
  if (!rd->error) {
    rd->tag = static_cast<uint8_t>(r->tag);
    rd->pdu_length = r->data_len;
    memcpy(rd->pdu, r->data, r->data_len);
  }
  deliver(p->handle, p->event, rd, sizeof *rd);
  nimb_os_free(rd);
}

void answer_indexes(const pending *p, int32_t result) {
  const auto *r = static_cast<const wms_list_resp *>(p->resp);
  nimb_sms_storage_indexes out = {};
  out.error = failed(result, r->resp) || r->count > NIMB_SMS_INDEXES_MAX ? 1 : 0;
  out.storage = p->storage;
  if (!out.error) {
    out.count = static_cast<uint16_t>(r->count);
    memcpy(out.index, r->index, r->count * sizeof out.index[0]);
  }
  deliver(p->handle, p->event, &out, sizeof out);
}

void done(nexo_client_type, uint32_t, void *, uint32_t, void *data, int32_t result) {
  auto *p = static_cast<pending *>(data);
  switch (p->event) {
    case NIMB_SMS_EV_SEND:
    case NIMB_SMS_EV_SEND_FROM_MEM: {
      const auto *r = static_cast<const wms_send_resp *>(p->resp);
      nimb_sms_send_resp out = {};
      out.error = failed(result, r->resp);
      if (!out.error) out.message_ref = static_cast<uint16_t>(r->message_ref);
      deliver(p->handle, p->event, &out, sizeof out);
      break;
    }
    case NIMB_SMS_EV_WRITE: {
      const auto *r = static_cast<const wms_index_resp *>(p->resp);
      nimb_sms_index_resp out = {};
      out.error = failed(result, r->resp);
      out.storage = p->storage;
      out.index = out.error ? -1 : static_cast<int32_t>(r->index);
      deliver(p->handle, p->event, &out, sizeof out);
      break;
    }
    case NIMB_SMS_EV_ACK:
    case NIMB_SMS_EV_DELETE:
    case NIMB_SMS_EV_SET_TAG: {
      nimb_sms_index_resp out = {};
      out.error = failed(result, *static_cast<const wms_std_resp *>(p->resp));
      out.storage = p->storage;
      out.index = p->index;
      deliver(p->handle, p->event, &out, sizeof out);
      break;
    }
    case NIMB_SMS_EV_READ: answer_read(p, result); break;
    case NIMB_SMS_EV_SET_SCA: {
      const bool accepted = !failed(result, *static_cast<const wms_std_resp *>(p->resp));
      const uint8_t out[2] = {static_cast<uint8_t>(accepted ? 0 : 1), static_cast<uint8_t>(accepted ? 1 : 0)};
      deliver(p->handle, p->event, out, sizeof out);
      break;
    }
    case NIMB_SMS_EV_GET_SCA: answer_sca(p, result); break;
    case NIMB_SMS_EV_STORAGE_STAT: {
      const auto *r = static_cast<const wms_store_size_resp *>(p->resp);
      nimb_sms_storage_stat out = {};
      out.error = failed(result, r->resp);
      out.storage = p->storage;
      if (!out.error) {
        out.capacity = r->capacity;
        out.used = r->used;
      }
      deliver(p->handle, p->event, &out, sizeof out);
      break;
    }
    case NIMB_SMS_EV_STORAGE_INDEXES: answer_indexes(p, result); break;
    default: g_slots.give_back(p->handle); break;
  }
  free_pending(p);
}

struct request {
  uint32_t event;
  uint32_t msg_id;
  const void *req;  // null: a message without TLVs
  uint32_t req_size;
  uint32_t resp_size;
  uint8_t storage;
  int32_t index;
};

int32_t send_now(uint32_t handle, const request &q) {
  nexo_client_type c = client();
  if (!c) return -1;
  auto *p = static_cast<pending *>(nimb_os_calloc(1, sizeof(pending)));
  if (!p) return -1;
  p->handle = handle;
  p->event = q.event;
  p->storage = q.storage;
  p->index = q.index;
  p->req = q.req ? nimb_os_calloc(1, q.req_size) : nullptr;
  p->resp = nimb_os_calloc(1, q.resp_size);
  if ((q.req && !p->req) || !p->resp) {
    free_pending(p);
    return -1;
  }
  if (q.req) memcpy(p->req, q.req, q.req_size);
  nexo_txn_handle txn = nullptr;
  if (nexo_client_send_msg_async(c, q.msg_id, p->req, q.req ? q.req_size : 0, p->resp, q.resp_size, done, p, &txn) !=
      0) {
    free_pending(p);
    return -1;
  }
  return 1;
}

int32_t send(uint32_t handle, const request &q) {
  if (!g_slots.take(handle)) return -1;
  const int32_t r = send_now(handle, q);
  if (r != 1) g_slots.give_back(handle);
  return r;
}

// The handle's store, or false for a handle that is not open.
bool storage_of(uint32_t handle, uint8_t *storage) {
  return g_slots.with(handle, [&](slot &s) { *storage = s.storage; });
}

bool valid_address(const char *address, uint32_t *length) {
  const size_t n = strnlen(address, NIMB_SMS_SCA_SIZE);
  if (n == 0 || n >= NIMB_SMS_SCA_SIZE) return false;
  for (size_t i = 0; i < n; ++i) {
    const char c = address[i];
    if (!(c >= '0' && c <= '9') && !(c == '+' && i == 0 && n > 1)) return false;
  }
  *length = static_cast<uint32_t>(n);
  return true;
}

// A PDU the service can carry: a service-centre length that leaves a TPDU
// behind it.
bool valid_pdu(const uint8_t *pdu, uint32_t length) {
  return pdu && length >= 2 && length <= NIMB_SMS_PDU_MAX && pdu[0] <= 11 && 1u + pdu[0] < length;
}

int32_t sync(uint32_t msg_id, const void *req, uint32_t req_size, void *resp, uint32_t resp_size) {
  nexo_client_type c = client();
  if (!c) return -1;
  return nexo_client_send_msg_sync(c, msg_id, req, req_size, resp, resp_size, kWaitMs);
}

}  // namespace

extern "C" int32_t nimb_sms_init(uint32_t *handle, nimb_sms_cb cb, void *user_data) {
  if (!handle || !cb) return -1;
  // The service is reached before a handle is given, so a handle always
  // has a client to send on.
  if (!client()) return -1;
  slot fresh = {};
  fresh.cb = cb;
  fresh.user = user_data;
  fresh.storage = NIMB_SMS_STORAGE_NV;
  return g_slots.open(handle, fresh) ? 1 : -1;
}

extern "C" int32_t nimb_sms_deinit(uint32_t handle) { return g_slots.close(handle) ? 1 : -1; }

extern "C" int32_t nimb_sms_set_storage(uint32_t handle, uint8_t storage) {
  if (!stored(storage)) return -1;
  return g_slots.with(handle, [&](slot &s) { s.storage = storage; }) ? 1 : -1;
}

extern "C" int32_t nimb_sms_conf(uint32_t handle, uint32_t item, uint32_t value) {
  if (!g_slots.known(handle)) return -1;
  if (item != NIMB_SMS_CONF_STORAGE || value > 0xFFu) return 0;
  return nimb_sms_set_storage(handle, static_cast<uint8_t>(value)) == 1 ? 1 : 0;
}

// The modem's report stays on once a handle asked for it: a handle that
// turns its indication off only stops hearing it.
extern "C" int32_t nimb_sms_enable_ind(uint32_t handle, uint32_t event, uint32_t on) {
  if (event != NIMB_SMS_EV_INCOMING || !g_slots.known(handle)) return -1;
  if (on) {
    wms_set_event_report_req req = {1, 1};
    wms_std_resp resp = {};
    if (sync(WMS_SET_EVENT_REPORT, &req, sizeof req, &resp, sizeof resp) != 0 || resp.result != 0) return -1;
  }
  return g_slots.with(handle, [&](slot &s) { s.ind_on = on != 0; }) ? 1 : -1;
}

extern "C" int32_t nimb_sms_send(uint32_t handle, const uint8_t *pdu, uint32_t length) {
  if (!valid_pdu(pdu, length)) return -1;
  wms_raw_send_req req = {};
  req.data_len = length;
  memcpy(req.data, pdu, length);
  return send(handle, {NIMB_SMS_EV_SEND, WMS_RAW_SEND, &req, sizeof req, sizeof(wms_send_resp), 0, -1});
}

extern "C" int32_t nimb_sms_write(uint32_t handle, const uint8_t *pdu, uint32_t length, uint8_t tag) {
  uint8_t storage = 0;
  if (!valid_pdu(pdu, length) || !a_tag(tag) || !storage_of(handle, &storage)) return -1;
  wms_raw_write_req req = {};
  req.storage = storage;
  req.tag = tag;
  req.data_len = length;
  memcpy(req.data, pdu, length);
  return send(handle, {NIMB_SMS_EV_WRITE, WMS_RAW_WRITE, &req, sizeof req, sizeof(wms_index_resp), storage, -1});
}

extern "C" int32_t nimb_sms_send_from_mem(uint32_t handle, int32_t index) {
  uint8_t storage = 0;
  if (index < 0 || !storage_of(handle, &storage)) return -1;
  const wms_send_from_store_req req = {storage, static_cast<uint32_t>(index)};
  return send(handle,
              {NIMB_SMS_EV_SEND_FROM_MEM, WMS_SEND_FROM_STORE, &req, sizeof req, sizeof(wms_send_resp), storage, index});
}

extern "C" int32_t nimb_sms_ack(uint32_t handle, uint8_t success, int32_t transaction) {
  if (transaction < 0) return -1;
  const wms_send_ack_req req = {static_cast<uint32_t>(transaction), static_cast<uint8_t>(success ? 1 : 0)};
  return send(handle, {NIMB_SMS_EV_ACK, WMS_SEND_ACK, &req, sizeof req, sizeof(wms_std_resp), 0, -1});
}

extern "C" int32_t nimb_sms_read(uint32_t handle, int32_t index) {
  uint8_t storage = 0;
  if (index < 0 || !storage_of(handle, &storage)) return -1;
  const wms_raw_read_req req = {static_cast<uint32_t>(index), storage};
  return send(handle, {NIMB_SMS_EV_READ, WMS_RAW_READ, &req, sizeof req, sizeof(wms_raw_read_resp), storage, index});
}

extern "C" int32_t nimb_sms_delete(uint32_t handle, int32_t index) {
  uint8_t storage = 0;
  if (index < 0 || !storage_of(handle, &storage)) return -1;
  const wms_delete_req req = {static_cast<uint32_t>(index), storage};
  return send(handle, {NIMB_SMS_EV_DELETE, WMS_DELETE, &req, sizeof req, sizeof(wms_std_resp), storage, index});
}

extern "C" int32_t nimb_sms_set_tag(uint32_t handle, int32_t index, uint8_t tag) {
  uint8_t storage = 0;
  if (index < 0 || !a_tag(tag) || !storage_of(handle, &storage)) return -1;
  const wms_modify_tag_req req = {storage, static_cast<uint32_t>(index), tag};
  return send(handle, {NIMB_SMS_EV_SET_TAG, WMS_MODIFY_TAG, &req, sizeof req, sizeof(wms_std_resp), storage, index});
}

extern "C" int32_t nimb_sms_get_sca(uint32_t handle) {
  return send(handle, {NIMB_SMS_EV_GET_SCA, WMS_GET_SMSC_ADDRESS, nullptr, 0, sizeof(wms_get_smsc_resp), 0, -1});
}

extern "C" int32_t nimb_sms_set_sca(uint32_t handle, const char *address) {
  uint32_t length = 0;
  if (!address || !valid_address(address, &length)) return -1;
  wms_set_smsc_req req = {};
  req.digits_len = length;
  memcpy(req.digits, address, length);
  return send(handle, {NIMB_SMS_EV_SET_SCA, WMS_SET_SMSC_ADDRESS, &req, sizeof req, sizeof(wms_std_resp), 0, -1});
}

extern "C" int32_t nimb_sms_get_storage_stat(uint32_t handle, uint8_t storage) {
  if (!stored(storage)) return -1;
  const wms_storage_req req = {storage};
  return send(handle,
              {NIMB_SMS_EV_STORAGE_STAT, WMS_GET_STORE_SIZE, &req, sizeof req, sizeof(wms_store_size_resp), storage, -1});
}

extern "C" int32_t nimb_sms_get_storage_indexes(uint32_t handle, uint8_t storage) {
  if (!stored(storage)) return -1;
  const wms_storage_req req = {storage};
  return send(handle,
              {NIMB_SMS_EV_STORAGE_INDEXES, WMS_LIST_MESSAGES, &req, sizeof req, sizeof(wms_list_resp), storage, -1});
}

// Routes are asked and set at once: the caller reads the answer on return.
extern "C" int32_t nimb_sms_set_route(uint32_t handle, uint8_t msg_class, uint8_t storage, uint8_t action) {
  if (!g_slots.known(handle) || msg_class >= NIMB_SMS_CLASSES || storage > NIMB_SMS_STORAGE_NONE ||
      action > NIMB_SMS_ROUTE_TRANSFER_AND_ACK || (action == NIMB_SMS_ROUTE_STORE_AND_NOTIFY && !stored(storage)))
    return -1;
  const wms_set_route_req req = {msg_class, storage, action};
  wms_std_resp resp = {};
  return sync(WMS_SET_ROUTES, &req, sizeof req, &resp, sizeof resp) == 0 && resp.result == 0 ? 1 : -1;
}

extern "C" int32_t nimb_sms_get_route(uint32_t handle, uint8_t msg_class, uint8_t *storage, uint8_t *action) {
  if (!storage || !action || !g_slots.known(handle) || msg_class >= NIMB_SMS_CLASSES) return -1;
  const wms_get_route_req req = {msg_class};
  wms_get_route_resp resp = {};
  if (sync(WMS_GET_ROUTES, &req, sizeof req, &resp, sizeof resp) != 0 || resp.resp.result != 0 ||
      resp.storage > NIMB_SMS_STORAGE_NONE || resp.action > NIMB_SMS_ROUTE_TRANSFER_AND_ACK)
    return -1;
  *storage = static_cast<uint8_t>(resp.storage);
  *action = static_cast<uint8_t>(resp.action);
  return 1;
}
