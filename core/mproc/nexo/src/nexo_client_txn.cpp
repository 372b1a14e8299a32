// The NEXO client's transactions: requests encoded and queued in order to
// the transport, synchronous and asynchronous sends, and what comes back
// from the transport (responses, indications, servers coming and going).
#include <string.h>

#include <atomic>

#include "f3_msg.h"
#include "memheap.h"
#include "nexo_client_internal.h"

namespace {

// The smem log's events of a request sent and a message received.
constexpr uint32_t kLogRequestSent = 0xe0004u, kLogMessageReceived = 0xe0005u;

std::atomic<uint32_t> g_dropped{0};

// Sends the queue's head messages until it is empty or the transport is
// busy; a failed send completes its transaction with the send's result.
void run_sender(nexo_client *c) {
  uint8_t addr[NEXO_CLIENT_ADDR_LEN];
  bool connected;
  {
    vekt_mutex_guard hold(&c->mutex);
    memcpy(addr, c->server_addr, sizeof addr);
    connected = c->state == kConnected;
  }
  if (!connected) {
    nexo_client_fail_all(c, NEXO_SERVICE_ERR);
    return;
  }
  bool removed = false;
  {
    // Sends run under the transmit mutex, so one client's messages leave in order.
    vekt_mutex_guard tx(&c->tx_mutex);
    while (nexo_client_txn *t = c->tx_head) {
      int32_t rc = (!c->tx_enabled || !c->conn) ? NEXO_CLIENT_INVALID_CLNT : c->ops->send(c->conn, addr, t->msg, t->msg_len);
      if (rc == NEXO_XPORT_BUSY_ERR) break;
      c->tx_head = t->next_tx;
      if (!c->tx_head) c->tx_tail = nullptr;
      sys_free(t->msg);
      t->msg = nullptr;
      if (rc != 0) {
        F3_MSG_3(500, F3_LVL_ERROR, "nexo: send of txn %d msg 0x%x failed (%d)", t->txn_id, t->msg_id, rc);
        if (nexo_client_unpend(c, t)) {
          nexo_client_complete_error(t, rc);
          nexo_client_txn_unref(c, t); // the pending list's
        }
        removed = removed || rc == NEXO_SERVICE_ERR;
      }
      nexo_client_txn_unref(c, t); // the queue's
    }
  }
  if (removed) nexo_client_service_removed(c, addr);
}

int32_t new_txn(nexo_client *c, uint8_t kind, uint32_t msg_id, void *resp, uint32_t resp_size,
                nexo_client_recv_msg_async_cb cb, void *cb_data, nexo_client_txn **out) {
  bool connected;
  {
    vekt_mutex_guard hold(&c->mutex);
    connected = c->state == kConnected;
  }
  if (!connected) return NEXO_SERVICE_ERR;
  auto *t = static_cast<nexo_client_txn *>(sys_calloc(1, sizeof(nexo_client_txn)));
  if (!t) return NEXO_CLIENT_ALLOC_FAILURE;
  t->kind = kind;
  t->msg_id = (uint16_t)msg_id;
  t->resp = resp;
  t->resp_size = resp_size;
  t->resp_cb = cb;
  t->resp_cb_data = cb_data;
  t->refs = 2;
  t->client = c;
  t->result = NEXO_TIMEOUT_ERR;
  vekt_pimutex_init(&t->mutex);
  if ((kind & kSync) && vekt_signal_init(&t->signal) != VEKT_OK) {
    vekt_pimutex_destroy(&t->mutex);
    sys_free(t);
    return NEXO_CLIENT_INVALID_SIG;
  }
  nexo_client_txn **at;
  {
    vekt_mutex_guard hold(&c->pending_mutex);
    t->txn_id = c->next_txn_id++;
    if (c->next_txn_id == 0) c->next_txn_id = 1;
    at = &c->pending;
    while (*at) at = &(*at)->next_pending;
    *at = t;
  }
  *out = t;
  return 0;
}

void put_header(nexo_client_txn *t, uint32_t payload) {
  uint8_t *h = t->msg;
  h[0] = NEXO_CTL_REQUEST;
  h[1] = (uint8_t)t->txn_id;
  h[2] = (uint8_t)(t->txn_id >> 8);
  h[3] = (uint8_t)t->msg_id;
  h[4] = (uint8_t)(t->msg_id >> 8);
  h[5] = (uint8_t)payload;
  h[6] = (uint8_t)(payload >> 8);
  t->msg_len = NEXO_HEADER_SIZE + payload;
}

int32_t encode_request(nexo_client *c, nexo_client_txn *t, const void *req, uint32_t req_len) {
  if (t->kind & kEncoded) {
    if (req_len > 0xFFFFu) return NEXO_CLIENT_PARAM_ERR;
    t->msg = static_cast<uint8_t *>(sys_calloc(1, NEXO_HEADER_SIZE + req_len));
    if (!t->msg) return NEXO_CLIENT_ALLOC_FAILURE;
    if (req_len) memcpy(t->msg + NEXO_HEADER_SIZE, req, req_len);
    put_header(t, req_len);
    return 0;
  }
  uint32_t size = 0, max = 0;
  int32_t rc = nexo_idl_get_message_c_struct_len(c->service, NEXO_IDL_REQUEST, t->msg_id, &size);
  if (rc != 0) return rc;
  if (req_len && req_len != size) return NEXO_CLIENT_PARAM_ERR;
  uint32_t payload = 0;
  if (req) {
    rc = nexo_idl_get_max_message_len(c->service, NEXO_IDL_REQUEST, t->msg_id, &max);
    if (rc != 0) return rc;
  }
  t->msg = static_cast<uint8_t *>(sys_calloc(1, NEXO_HEADER_SIZE + max + 1));
  if (!t->msg) return NEXO_CLIENT_ALLOC_FAILURE;
  if (req) {
    rc = nexo_idl_message_encode(c->service, NEXO_IDL_REQUEST, t->msg_id, req, req_len, t->msg + NEXO_HEADER_SIZE,
                                 max, &payload);
    if (rc != 0) return rc;
  }
  put_header(t, payload);
  return 0;
}

int32_t queue(nexo_client *c, nexo_client_txn *t) {
  {
    vekt_mutex_guard hold(&c->pending_mutex);
    t->refs++;
  }
  bool enabled, was_empty = false;
  {
    vekt_mutex_guard tx(&c->tx_mutex);
    enabled = c->tx_enabled;
    if (enabled) {
      was_empty = !c->tx_head;
      t->next_tx = nullptr;
      if (c->tx_tail) c->tx_tail->next_tx = t;
      else c->tx_head = t;
      c->tx_tail = t;
    }
  }
  if (!enabled) {
    F3_MSG_1(500, F3_LVL_ERROR, "nexo: txn %d queued after release", t->txn_id);
    nexo_client_txn_unref(c, t);
    return NEXO_CLIENT_INVALID_CLNT;
  }
  nexo_client_trace(kLogRequestSent, c, NEXO_CTL_REQUEST, t->txn_id, t->msg_id, t->msg, t->msg_len);
  if (was_empty) run_sender(c);
  return 0;
}

// The checks every send shares; a looked-up client, or null with rc set.
nexo_client *send_checks(nexo_client_type handle, const void *req, uint32_t req_len, const void *resp,
                         int32_t *rc) {
  *rc = 0;
  if (!resp || (req_len && !req)) {
    *rc = NEXO_CLIENT_PARAM_ERR;
    return nullptr;
  }
  nexo_client *c = nexo_client_lookup(handle);
  if (!c || c->state == kNotifier || !c->conn) {
    if (c) nexo_client_unref(c);
    *rc = NEXO_CLIENT_INVALID_CLNT;
    return nullptr;
  }
  return c;
}

int32_t send_sync(nexo_client_type handle, uint8_t kind, uint32_t msg_id, const void *req, uint32_t req_len,
                  void *resp, uint32_t resp_len, uint32_t *rx_len, uint32_t timeout_ms) {
  int32_t rc;
  nexo_client *c = send_checks(handle, req, req_len, resp, &rc);
  if (!c) return rc;
  nexo_client_txn *t = nullptr;
  rc = new_txn(c, kSync | kind, msg_id, resp, resp_len, nullptr, nullptr, &t);
  if (rc != 0) {
    nexo_client_unref(c);
    return rc;
  }
  vekt_signal_clear(&t->signal, kRespBit);
  rc = encode_request(c, t, req, req_len);
  if (rc == 0) rc = queue(c, t);
  if (rc == 0) {
    for (;;) {
      uint32_t bits = 0;
      const int w = timeout_ms ? vekt_signal_wait_timed(&t->signal, kRespBit, VEKT_SIGNAL_ANY, &bits,
                                                        (uint64_t)timeout_ms * VEKT_COUNTS_PER_MS)
                               : (vekt_signal_wait(&t->signal, kRespBit, VEKT_SIGNAL_ANY), VEKT_OK);
      vekt_signal_clear(&t->signal, kRespBit);
      if (w == VEKT_ERR_TIMEOUT) {
        rc = NEXO_TIMEOUT_ERR;
        break;
      }
      if (t->result != NEXO_TIMEOUT_ERR) {
        rc = t->result;
        break;
      }
    }
  }
  // A response that comes later finds nothing to fill and no one to wake.
  {
    vekt_mutex_guard hold(&t->mutex);
    if (rx_len) *rx_len = rc == 0 ? t->rx_len : 0;
    t->resp = nullptr;
    t->resp_size = 0;
    t->resp_cb_data = nullptr;
  }
  if (nexo_client_unpend(c, t)) nexo_client_txn_unref(c, t);
  nexo_client_txn_unref(c, t);
  nexo_client_unref(c);
  return rc;
}

int32_t send_async(nexo_client_type handle, uint8_t kind, uint32_t msg_id, const void *req, uint32_t req_len,
                   void *resp, uint32_t resp_len, nexo_client_recv_msg_async_cb resp_cb, void *resp_cb_data,
                   nexo_txn_handle *txn) {
  int32_t rc;
  nexo_client *c = send_checks(handle, req, req_len, resp, &rc);
  if (!c) return rc;
  nexo_client_txn *t = nullptr;
  rc = new_txn(c, kAsync | kind, msg_id, resp, resp_len, resp_cb, resp_cb_data, &t);
  if (rc != 0) {
    nexo_client_unref(c);
    return rc;
  }
  rc = encode_request(c, t, req, req_len);
  if (rc == 0) rc = queue(c, t);
  const bool still_pending = rc != 0 && nexo_client_unpend(c, t);
  if (still_pending) nexo_client_txn_unref(c, t);
  // Queued, or already answered or failed through its callback: success.
  if (rc != 0 && !still_pending) rc = 0;
  if (rc == 0 && txn) *txn = t;
  nexo_client_txn_unref(c, t);
  nexo_client_unref(c);
  return rc;
}

}  // namespace

int32_t nexo_client_send_msg_sync(nexo_client_type handle, uint32_t msg_id, const void *req, uint32_t req_len,
                                  void *resp, uint32_t resp_len, uint32_t timeout_ms) {
  return send_sync(handle, kStruct, msg_id, req, req_len, resp, resp_len, nullptr, timeout_ms);
}

int32_t nexo_client_send_encoded_sync(nexo_client_type handle, uint32_t msg_id, const void *req, uint32_t req_len,
                                      void *resp, uint32_t resp_size, uint32_t *rx_len, uint32_t timeout_ms) {
  if (!rx_len) return NEXO_CLIENT_PARAM_ERR;
  return send_sync(handle, kEncoded, msg_id, req, req_len, resp, resp_size, rx_len, timeout_ms);
}

int32_t nexo_client_send_encoded_async(nexo_client_type handle, uint32_t msg_id, const void *req, uint32_t req_len,
                                       void *resp, uint32_t resp_size, nexo_client_recv_msg_async_cb resp_cb,
                                       void *resp_cb_data, nexo_txn_handle *txn) {
  return send_async(handle, kEncoded, msg_id, req, req_len, resp, resp_size, resp_cb, resp_cb_data, txn);
}

int32_t nexo_client_send_msg_async(nexo_client_type handle, uint32_t msg_id, const void *req, uint32_t req_len,
                                   void *resp, uint32_t resp_len, nexo_client_recv_msg_async_cb resp_cb,
                                   void *resp_cb_data, nexo_txn_handle *txn) {
  return send_async(handle, kStruct, msg_id, req, req_len, resp, resp_len, resp_cb, resp_cb_data, txn);
}

int32_t nexo_client_cancel_async(nexo_client_type handle, nexo_txn_handle txn) {
  nexo_client *c = nexo_client_lookup(handle);
  if (!c) return NEXO_CLIENT_INVALID_CLNT;
  bool queued;
  {
    vekt_mutex_guard hold(&c->tx_mutex);
    queued = false;
    for (nexo_client_txn **at = &c->tx_head; *at; at = &(*at)->next_tx) {
      if (*at == txn) {
        *at = txn->next_tx;
        if (c->tx_tail == txn) {
          c->tx_tail = nullptr;
          for (nexo_client_txn *q = c->tx_head; q; q = q->next_tx) c->tx_tail = q;
        }
        queued = true;
        break;
      }
    }
  }
  if (queued) {
    sys_free(txn->msg);
    txn->msg = nullptr;
    nexo_client_txn_unref(c, txn);
  }
  const bool pending = nexo_client_unpend(c, txn);
  if (pending) nexo_client_txn_unref(c, txn);
  nexo_client_unref(c);
  return pending ? 0 : NEXO_INVALID_TXN;
}

int32_t nexo_client_txn_id_of(nexo_client_type handle, nexo_txn_handle txn, uint32_t *id) {
  if (!id) return NEXO_CLIENT_PARAM_ERR;
  nexo_client *c = nexo_client_lookup(handle);
  if (!c) return NEXO_CLIENT_INVALID_CLNT;
  int32_t rc = NEXO_INVALID_TXN;
  {
    vekt_mutex_guard hold(&c->pending_mutex);
    for (nexo_client_txn *t = c->pending; t; t = t->next_pending) {
      if (t == txn) {
        *id = t->txn_id;
        rc = 0;
      }
    }
  }
  nexo_client_unref(c);
  return rc;
}

int32_t nexo_client_message_encode(nexo_client_type handle, uint32_t kind, uint32_t msg_id, const void *c_struct,
                                   uint32_t c_struct_len, void *buf, uint32_t buf_size, uint32_t *encoded_len) {
  nexo_client *c = nexo_client_lookup(handle);
  if (!c) return NEXO_CLIENT_INVALID_CLNT;
  int32_t rc = nexo_idl_message_encode(c->service, kind, (uint16_t)msg_id, c_struct, c_struct_len, buf, buf_size,
                                       encoded_len);
  nexo_client_unref(c);
  return rc;
}

int32_t nexo_client_message_decode(nexo_client_type handle, uint32_t kind, uint32_t msg_id, const void *buf,
                                   uint32_t buf_len, void *c_struct, uint32_t c_struct_len) {
  nexo_client *c = nexo_client_lookup(handle);
  if (!c) return NEXO_CLIENT_INVALID_CLNT;
  int32_t rc = nexo_idl_message_decode(c->service, kind, (uint16_t)msg_id, buf, buf_len, c_struct, c_struct_len);
  nexo_client_unref(c);
  return rc;
}

int32_t nexo_client_on_recv(nexo_client *c, const void *src_addr, const void *msg, uint32_t len) {
  if (!c || !src_addr || !msg || len < NEXO_HEADER_SIZE) return NEXO_CLIENT_PARAM_ERR;
  const uint8_t *m = static_cast<const uint8_t *>(msg);
  const uint8_t flags = m[0];
  const uint16_t txn_id = (uint16_t)(m[1] | m[2] << 8);
  const uint16_t msg_id = (uint16_t)(m[3] | m[4] << 8);
  uint32_t plen = (uint32_t)(m[5] | m[6] << 8);
  if (plen > len - NEXO_HEADER_SIZE) plen = len - NEXO_HEADER_SIZE;
  const uint8_t *payload = m + NEXO_HEADER_SIZE;
  bool connected;
  nexo_client_ind_cb ind;
  void *ind_data;
  {
    vekt_mutex_guard hold(&c->mutex);
    connected = c->state == kConnected;
    ind = c->ind_cb;
    ind_data = c->ind_data;
  }
  if (!connected || (flags != NEXO_CTL_RESPONSE && flags != NEXO_CTL_INDICATION)) {
    F3_MSG_2(500, F3_LVL_ERROR, "nexo: message 0x%x (flags %d) dropped", msg_id, flags);
    if (flags == NEXO_CTL_RESPONSE) g_dropped++;
    return NEXO_INTERNAL_ERR;
  }
  nexo_client_trace(kLogMessageReceived, c, flags, txn_id, msg_id, msg, NEXO_HEADER_SIZE + plen);
  if (flags == NEXO_CTL_INDICATION) {
    if (ind) ind(c->handle, msg_id, plen ? payload : nullptr, plen, ind_data);
    return 0;
  }
  nexo_client_txn *t;
  {
    vekt_mutex_guard hold(&c->pending_mutex);
    t = nullptr;
    for (nexo_client_txn **at = &c->pending; *at; at = &(*at)->next_pending) {
      if ((*at)->txn_id == txn_id) {
        t = *at;
        *at = t->next_pending;
        break;
      }
    }
  }
  if (!t) {
    g_dropped++;
    F3_MSG_2(500, F3_LVL_ERROR, "nexo: response 0x%x to txn %d not pending", msg_id, txn_id);
    return NEXO_INTERNAL_ERR;
  }
  if (t->msg_id != msg_id) {
    nexo_client_complete_error(t, NEXO_INVALID_TXN);
    nexo_client_txn_unref(c, t);
    return NEXO_INTERNAL_ERR;
  }
  {
    vekt_mutex_guard hold(&t->mutex);
    if (t->resp) {
      if (t->kind & kStruct) {
        t->result = nexo_idl_message_decode(c->service, NEXO_IDL_RESPONSE, msg_id, payload, plen, t->resp,
                                            t->resp_size);
        t->rx_len = t->resp_size;
      } else {
        t->rx_len = plen < t->resp_size ? plen : t->resp_size;
        if (t->rx_len) memcpy(t->resp, payload, t->rx_len);
        t->result = 0;
      }
      if (t->kind & kSync) vekt_signal_set(&t->signal, kRespBit);
      else if (t->resp_cb) t->resp_cb(c->handle, msg_id, t->resp, t->rx_len, t->resp_cb_data, t->result);
    } else {
      g_dropped++;
    }
  }
  nexo_client_txn_unref(c, t);
  return 0;
}

void nexo_client_on_new_server(nexo_client *c, const void *) {
  if (!c || c->state != kNotifier) return;
  // Copies first: once the signal is set its waiter may release the
  // notifier.
  nexo_client_notify_cb cb;
  void *data;
  {
    vekt_mutex_guard hold(&c->mutex);
    cb = c->notify_cb;
    data = c->notify_data;
    if (!cb) c->pending_event = 1;
  }
  const nexo_client_type handle = c->handle;
  const nexo_idl_service_object *service = c->service;
  nexo_client_os_set(c->os);
  if (cb) cb(handle, service, NEXO_CLIENT_SERVICE_NEW, data);
}

void nexo_client_on_remove_server(nexo_client *c, const void *addr) {
  if (c) nexo_client_service_removed(c, addr);
}

void nexo_client_on_resume_tx(nexo_client *c) {
  if (c) run_sender(c);
}

void nexo_client_on_closed(nexo_client *c) {
  if (c) nexo_client_unref(c);
}

uint32_t nexo_client_dropped_responses(void) { return g_dropped.load(); }
