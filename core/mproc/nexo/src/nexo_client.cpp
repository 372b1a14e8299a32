// The NEXO client core. Records are counted: a client's own reference is
// dropped by its release, its transport connection's when the transport
// reports the close; a transaction has its sender's and the pending list's
// (and the transmit queue's while queued). Lock rules: the client mutex is
// never held while another is taken; a transaction's mutex is released
// before the pending-list mutex is taken; sends to the transport run under
// the transmit mutex, so one client's messages leave in order.
#include "nexo_client.h"

#include <string.h>

#include <atomic>

#include "f3_msg.h"
#include "memheap.h"
#include "smem_log.h"
#include "vekt.h"

namespace {

constexpr uint8_t kSync = 0x1, kAsync = 0x2, kStruct = 0x4, kEncoded = 0x8;
constexpr uint8_t kNotifier = 0, kServiceGone = 1, kConnected = 2;
constexpr uint32_t kRespBit = 1;



}  // namespace

struct nexo_client_txn {
  nexo_client_txn *next_pending;
  nexo_client_txn *next_tx;
  uint8_t kind;
  uint16_t txn_id;
  uint16_t msg_id;
  nexo_client_recv_msg_async_cb resp_cb;
  void *resp_cb_data;
  void *resp;
  uint32_t resp_size;
  uint32_t rx_len;
  volatile int32_t result;
  int32_t refs;
  struct nexo_client *client;
  uint8_t *msg;
  uint32_t msg_len;
  vekt_mutex_t mutex;
  vekt_signal_t signal; // synchronous transactions
};

struct nexo_client {
  nexo_client_type handle;
  int32_t refs;
  nexo_client *next; // in its bucket
  const nexo_idl_service_object *service;
  const nexo_client_xport_ops *ops;
  void *conn;
  uint32_t addr_len;
  nexo_client_release_cb release_cb;
  void *release_data;
  uint8_t state;
  nexo_client_error_cb err_cb;
  void *err_data;
  uint32_t pending_event;
  nexo_client_ind_cb ind_cb;
  void *ind_data;
  nexo_client_trace_cb trace_cb;
  void *trace_data;
  uint8_t server_addr[NEXO_CLIENT_ADDR_LEN];
  nexo_client_txn *pending;
  uint16_t next_txn_id;
  vekt_mutex_t pending_mutex;
  nexo_client_txn *tx_head, *tx_tail;
  bool tx_enabled;
  vekt_mutex_t tx_mutex;
  vekt_mutex_t mutex;
  // A notifier's: a connection on each transport, its caller's wait
  // parameters and its callback.
  const nexo_client_xport_ops *n_ops[NEXO_CLIENT_MAX_XPORTS];
  void *n_conn[NEXO_CLIENT_MAX_XPORTS];
  uint32_t n_count;
  nexo_client_os_params *os;
  nexo_client_notify_cb notify_cb;
  void *notify_data;
};

namespace {

struct xport_entry {
  const nexo_client_xport_ops *ops;
  void *data;
  uint8_t id;
};

bool g_up;
vekt_mutex_t g_table_mutex;
vekt_mutex_t g_xport_mutex;
xport_entry g_xports[NEXO_CLIENT_MAX_XPORTS];
uint32_t g_xport_count;
uint8_t g_next_xport_id;
nexo_client_type g_next_handle = 1;
nexo_client *g_buckets[4];
std::atomic<uint32_t> g_dropped{0};

nexo_client *table_find_locked(nexo_client_type h) {
  for (nexo_client *c = g_buckets[h & 3]; c; c = c->next)
    if (c->handle == h) return c;
  return nullptr;
}

bool table_remove_locked(nexo_client *c) {
  for (nexo_client **at = &g_buckets[c->handle & 3]; *at; at = &(*at)->next) {
    if (*at == c) {
      *at = c->next;
      return true;
    }
  }
  return false;
}

void table_insert(nexo_client *c) {
  vekt_pimutex_lock(&g_table_mutex);
  do {
    c->handle = g_next_handle++;
  } while (c->handle == 0 || table_find_locked(c->handle));
  c->next = g_buckets[c->handle & 3];
  g_buckets[c->handle & 3] = c;
  vekt_pimutex_unlock(&g_table_mutex);
}

nexo_client *lookup(nexo_client_type h) {
  if (!g_up) return nullptr;
  vekt_pimutex_lock(&g_table_mutex);
  nexo_client *c = table_find_locked(h);
  if (c && c->refs > 0) c->refs++;
  else c = nullptr;
  vekt_pimutex_unlock(&g_table_mutex);
  return c;
}

bool one_bit(uint32_t v) { return v && !(v & (v - 1)); }

vekt_signal_t *os_signal(nexo_client_os_params *p) { return p->ext_signal ? p->ext_signal : &p->signal; }

int32_t os_init(nexo_client_os_params *p) {
  if (!p || !one_bit(p->sig)) return NEXO_CLIENT_INVALID_SIG;
  if (!one_bit(p->timer_sig)) p->timer_sig = 0;
  p->timed_out = 0;
  p->timer_inited = p->timer_sig != 0;
  if (!p->ext_signal && vekt_signal_init(&p->signal) != VEKT_OK) return NEXO_CLIENT_INVALID_SIG;
  p->inited = 1;
  return 0;
}

void os_set(nexo_client_os_params *p) {
  if (p && p->inited) vekt_signal_set(os_signal(p), p->sig);
}

void os_clear(nexo_client_os_params *p) {
  if (p && p->inited) vekt_signal_clear(os_signal(p), p->sig | p->timer_sig);
}

// Waits for the signal bit; a time-out sets the timer bit and the flag.
void os_wait(nexo_client_os_params *p, uint32_t ms) {
  if (!p || !p->inited) return;
  if (ms == 0 || !p->timer_inited) {
    vekt_signal_wait(os_signal(p), p->sig | p->timer_sig, VEKT_SIGNAL_ANY);
    return;
  }
  uint32_t bits = 0;
  if (vekt_signal_wait_timed(os_signal(p), p->sig | p->timer_sig, VEKT_SIGNAL_ANY, &bits,
                             (uint64_t)ms * VEKT_COUNTS_PER_MS) == VEKT_ERR_TIMEOUT) {
    p->timed_out = 1;
    vekt_signal_set(os_signal(p), p->timer_sig);
  }
}

void os_deinit(nexo_client_os_params *p) {
  if (!p || !p->inited) return;
  if (!p->ext_signal) vekt_signal_destroy(&p->signal);
  p->inited = 0;
}

void destroy(nexo_client *c) {
  if (c->state == kNotifier) os_deinit(c->os);
  vekt_pimutex_destroy(&c->mutex);
  vekt_pimutex_destroy(&c->pending_mutex);
  vekt_pimutex_destroy(&c->tx_mutex);
  if (c->release_cb) c->release_cb(c->release_data);
  sys_free(c);
}

void client_release(nexo_client *c) {
  vekt_pimutex_lock(&g_table_mutex);
  const bool last = --c->refs == 0;
  if (last) table_remove_locked(c);
  vekt_pimutex_unlock(&g_table_mutex);
  if (last) destroy(c);
}

void txn_release(nexo_client *c, nexo_client_txn *t) {
  vekt_pimutex_lock(&c->pending_mutex);
  const bool last = --t->refs == 0;
  vekt_pimutex_unlock(&c->pending_mutex);
  if (!last) return;
  if (t->msg) sys_free(t->msg);
  vekt_pimutex_destroy(&t->mutex);
  if (t->kind & kSync) vekt_signal_destroy(&t->signal);
  sys_free(t);
}

// Takes the transaction off the pending list; false when it was not there.
bool unpend(nexo_client *c, nexo_client_txn *t) {
  vekt_pimutex_lock(&c->pending_mutex);
  bool found = false;
  for (nexo_client_txn **at = &c->pending; *at; at = &(*at)->next_pending) {
    if (*at == t) {
      *at = t->next_pending;
      found = true;
      break;
    }
  }
  vekt_pimutex_unlock(&c->pending_mutex);
  return found;
}

void call_trace(nexo_client *c, uint32_t direction, uint16_t msg_id, uint16_t txn_id, const void *msg, uint32_t len,
                int32_t error) {
  vekt_pimutex_lock(&c->mutex);
  nexo_client_trace_cb cb = c->trace_cb;
  void *data = c->trace_data;
  vekt_pimutex_unlock(&c->mutex);
  if (cb) cb(c->handle, direction, msg_id, txn_id, msg, len, error, data);
}

void trace(uint32_t id, nexo_client *c, uint8_t flags, uint16_t txn_id, uint16_t msg_id, const void *msg,
           uint32_t len) {
  uint32_t svc = 0, a[3] = {};
  nexo_svc_obj_service_id(c->service, &svc);
  memcpy(a, c->server_addr, sizeof a);
  const uint32_t plen = len >= NEXO_HEADER_SIZE ? len - NEXO_HEADER_SIZE : 0;
  smem_log_event6(0, id, (uint32_t)flags << 16 | txn_id, (uint32_t)msg_id << 16 | (plen & 0xFFFF), svc, a[0], a[1],
                  a[2]);
  const uint32_t direction = flags == NEXO_CTL_REQUEST ? 0 : flags == NEXO_CTL_RESPONSE ? 1 : 2;
  call_trace(c, direction, msg_id, txn_id, msg, len, 0);
}

// An error ends the transaction: the waiter is woken or the callback told,
// with no lock held.
void complete_error(nexo_client_txn *t, int32_t error) {
  call_trace(t->client, 2, t->msg_id, t->txn_id, nullptr, 0, error);
  t->result = error;
  if (t->kind & kSync) {
    vekt_signal_set(&t->signal, kRespBit);
  } else if (t->resp_cb) {
    t->resp_cb(t->client->handle, t->msg_id, t->resp, 0, t->resp_cb_data, error);
  }
}

void fail_all(nexo_client *c, int32_t error) {
  vekt_pimutex_lock(&c->tx_mutex);
  nexo_client_txn *q = c->tx_head;
  c->tx_head = c->tx_tail = nullptr;
  vekt_pimutex_unlock(&c->tx_mutex);
  while (q) {
    nexo_client_txn *next = q->next_tx;
    sys_free(q->msg);
    q->msg = nullptr;
    txn_release(c, q);
    q = next;
  }
  vekt_pimutex_lock(&c->pending_mutex);
  nexo_client_txn *p = c->pending;
  c->pending = nullptr;
  vekt_pimutex_unlock(&c->pending_mutex);
  while (p) {
    nexo_client_txn *next = p->next_pending;
    complete_error(p, error);
    vekt_pimutex_lock(&p->mutex);
    p->resp = nullptr;
    p->resp_size = 0;
    p->resp_cb_data = nullptr;
    vekt_pimutex_unlock(&p->mutex);
    txn_release(c, p);
    p = next;
  }
}

void service_removed(nexo_client *c, const void *addr) {
  if (c->state == kNotifier) {
    vekt_pimutex_lock(&c->mutex);
    nexo_client_notify_cb cb = c->notify_cb;
    void *data = c->notify_data;
    vekt_pimutex_unlock(&c->mutex);
    const nexo_client_type handle = c->handle;
    const nexo_idl_service_object *service = c->service;
    os_set(c->os);
    if (cb) cb(handle, service, NEXO_CLIENT_SERVICE_GONE, data);
    return;
  }
  vekt_pimutex_lock(&c->mutex);
  const bool ours = c->state == kConnected && (!addr || memcmp(addr, c->server_addr, c->addr_len) == 0);
  nexo_client_error_cb cb = nullptr;
  void *data = nullptr;
  if (ours) {
    memset(c->server_addr, 0, sizeof c->server_addr);
    c->state = kServiceGone;
    cb = c->err_cb;
    data = c->err_data;
    if (!cb) c->pending_event = 1;
  }
  vekt_pimutex_unlock(&c->mutex);
  if (!ours) return;
  fail_all(c, NEXO_SERVICE_ERR);
  if (cb) cb(c->handle, NEXO_SERVICE_ERR, data);
}

// Sends the queue's head messages until it is empty or the transport is
// busy; a failed send completes its transaction with the send's result.
void run_sender(nexo_client *c) {
  vekt_pimutex_lock(&c->mutex);
  uint8_t addr[NEXO_CLIENT_ADDR_LEN];
  memcpy(addr, c->server_addr, sizeof addr);
  const bool connected = c->state == kConnected;
  vekt_pimutex_unlock(&c->mutex);
  if (!connected) {
    fail_all(c, NEXO_SERVICE_ERR);
    return;
  }
  bool removed = false;
  vekt_pimutex_lock(&c->tx_mutex);
  while (nexo_client_txn *t = c->tx_head) {
    int32_t rc = (!c->tx_enabled || !c->conn) ? NEXO_CLIENT_INVALID_CLNT : c->ops->send(c->conn, addr, t->msg, t->msg_len);
    if (rc == NEXO_XPORT_BUSY_ERR) break;
    c->tx_head = t->next_tx;
    if (!c->tx_head) c->tx_tail = nullptr;
    sys_free(t->msg);
    t->msg = nullptr;
    if (rc != 0) {
      F3_MSG_3(500, F3_LVL_ERROR, "nexo: send of txn %d msg 0x%x failed (%d)", t->txn_id, t->msg_id, rc);
      if (unpend(c, t)) {
        complete_error(t, rc);
        txn_release(c, t); // the pending list's
      }
      removed = removed || rc == NEXO_SERVICE_ERR;
    }
    txn_release(c, t); // the queue's
  }
  vekt_pimutex_unlock(&c->tx_mutex);
  if (removed) service_removed(c, addr);
}

int32_t new_txn(nexo_client *c, uint8_t kind, uint32_t msg_id, void *resp, uint32_t resp_size,
                nexo_client_recv_msg_async_cb cb, void *cb_data, nexo_client_txn **out) {
  vekt_pimutex_lock(&c->mutex);
  const bool connected = c->state == kConnected;
  vekt_pimutex_unlock(&c->mutex);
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
  vekt_pimutex_lock(&c->pending_mutex);
  t->txn_id = c->next_txn_id++;
  if (c->next_txn_id == 0) c->next_txn_id = 1;
  nexo_client_txn **at = &c->pending;
  while (*at) at = &(*at)->next_pending;
  *at = t;
  vekt_pimutex_unlock(&c->pending_mutex);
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
  vekt_pimutex_lock(&c->pending_mutex);
  t->refs++;
  vekt_pimutex_unlock(&c->pending_mutex);
  vekt_pimutex_lock(&c->tx_mutex);
  if (!c->tx_enabled) {
    vekt_pimutex_unlock(&c->tx_mutex);
    F3_MSG_1(500, F3_LVL_ERROR, "nexo: txn %d queued after release", t->txn_id);
    txn_release(c, t);
    return NEXO_CLIENT_INVALID_CLNT;
  }
  const bool was_empty = !c->tx_head;
  t->next_tx = nullptr;
  if (c->tx_tail) c->tx_tail->next_tx = t;
  else c->tx_head = t;
  c->tx_tail = t;
  vekt_pimutex_unlock(&c->tx_mutex);
  trace(0xe0004u, c, NEXO_CTL_REQUEST, t->txn_id, t->msg_id, t->msg, t->msg_len);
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
  nexo_client *c = lookup(handle);
  if (!c || c->state == kNotifier || !c->conn) {
    if (c) client_release(c);
    *rc = NEXO_CLIENT_INVALID_CLNT;
    return nullptr;
  }
  return c;
}

}  // namespace

int32_t nexo_client_fw_init(void) {
  if (g_up) return 0;
  vekt_pimutex_init(&g_table_mutex);
  vekt_pimutex_init(&g_xport_mutex);
  g_xport_count = 0;
  g_next_xport_id = 0;
  g_next_handle = 1;
  for (nexo_client *&b : g_buckets) b = nullptr;
  g_up = true;
  return 0;
}

void nexo_client_forget_boot(void) {
  g_up = false;
  g_table_mutex = vekt_mutex_t{};
  g_xport_mutex = vekt_mutex_t{};
  for (xport_entry &x : g_xports) x = xport_entry{};
  g_xport_count = 0;
  g_next_xport_id = 0;
  g_next_handle = 1;
  for (nexo_client *&b : g_buckets) b = nullptr;
}

void nexo_client_fw_deinit(void) {
  if (!g_up) return;
  g_up = false;
  vekt_pimutex_destroy(&g_table_mutex);
  vekt_pimutex_destroy(&g_xport_mutex);
}

void nexo_client_register_xport(const nexo_client_xport_ops *ops, void *xport_data) {
  if (!ops || !g_up) return;
  vekt_pimutex_lock(&g_xport_mutex);
  bool ok = g_xport_count < NEXO_CLIENT_MAX_XPORTS;
  for (uint32_t i = 0; ok && i < g_xport_count; i++) ok = !(g_xports[i].ops == ops && g_xports[i].data == xport_data);
  if (ok) {
    // The next id no registered transport uses.
    for (;;) {
      bool used = false;
      for (uint32_t i = 0; i < g_xport_count; i++) used = used || g_xports[i].id == g_next_xport_id;
      if (!used) break;
      g_next_xport_id++;
    }
    g_xports[g_xport_count++] = {ops, xport_data, g_next_xport_id++};
  }
  vekt_pimutex_unlock(&g_xport_mutex);
}

void nexo_client_unregister_xport(const nexo_client_xport_ops *ops, void *xport_data) {
  if (!g_up) return;
  vekt_pimutex_lock(&g_xport_mutex);
  for (uint32_t i = 0; i < g_xport_count; i++) {
    if (g_xports[i].ops == ops && g_xports[i].data == xport_data) {
      for (uint32_t j = i + 1; j < g_xport_count; j++) g_xports[j - 1] = g_xports[j];
      g_xport_count--;
      break;
    }
  }
  vekt_pimutex_unlock(&g_xport_mutex);
}

int32_t nexo_client_get_service_list(const nexo_idl_service_object *service, nexo_service_info *info,
                                     uint32_t *num_entries, uint32_t *num_services) {
  if (!num_services) return NEXO_CLIENT_PARAM_ERR;
  if (!g_up) return NEXO_CLIENT_FW_NOT_UP;
  uint32_t svc = 0, ver = 0;
  int32_t rc = nexo_svc_obj_service_id(service, &svc);
  if (rc == 0) rc = nexo_svc_obj_idl_version(service, &ver);
  if (rc != 0) return rc;
  const uint32_t room = (info && num_entries) ? *num_entries : 0;
  uint32_t written = 0, total = 0;
  vekt_pimutex_lock(&g_xport_mutex);
  for (uint32_t i = 0; i < g_xport_count; i++) {
    uint32_t n = room - written;
    total += g_xports[i].ops->lookup(g_xports[i].data, g_xports[i].id, svc, ver, &n, n ? info + written : nullptr);
    written += n <= room - written ? n : room - written;
  }
  vekt_pimutex_unlock(&g_xport_mutex);
  if (num_entries) *num_entries = written;
  *num_services = total;
  return total ? 0 : NEXO_SERVICE_ERR;
}

int32_t nexo_client_get_any_service(const nexo_idl_service_object *service, uint32_t instance,
                                    nexo_service_info *info) {
  if (!info) return NEXO_CLIENT_PARAM_ERR;
  uint32_t n = 0, total = 0;
  int32_t rc = nexo_client_get_service_list(service, nullptr, &n, &total);
  if (rc != 0) return rc;
  auto *all = static_cast<nexo_service_info *>(sys_calloc(total, sizeof(nexo_service_info)));
  if (!all) return NEXO_CLIENT_ALLOC_FAILURE;
  n = total;
  rc = nexo_client_get_service_list(service, all, &n, &total);
  if (rc == 0) {
    rc = NEXO_SERVICE_ERR;
    for (uint32_t i = 0; i < n; i++) {
      if (instance == NEXO_ANY_INSTANCE || all[i].instance == instance) {
        *info = all[i];
        rc = 0;
        break;
      }
    }
  }
  sys_free(all);
  return rc;
}

int32_t nexo_service_info_instance(const nexo_service_info *info, uint32_t *instance) {
  if (!info || !instance) return NEXO_CLIENT_PARAM_ERR;
  *instance = info->instance;
  return 0;
}

int32_t nexo_client_init(const nexo_service_info *info, const nexo_idl_service_object *service,
                         nexo_client_ind_cb ind_cb, void *ind_cb_data, void *, nexo_client_type *handle) {
  if (!info || !handle) return NEXO_CLIENT_PARAM_ERR;
  if (!g_up) return NEXO_CLIENT_FW_NOT_UP;
  uint32_t svc = 0, ver = 0, max = 0;
  int32_t rc = nexo_svc_obj_service_id(service, &svc);
  if (rc == 0) rc = nexo_svc_obj_idl_version(service, &ver);
  if (rc == 0) rc = nexo_svc_obj_max_msg_len(service, &max);
  if (rc != 0) return rc;
  xport_entry x{};
  vekt_pimutex_lock(&g_xport_mutex);
  for (uint32_t i = 0; i < g_xport_count && !x.ops; i++)
    if (g_xports[i].id == info->xport_id) x = g_xports[i];
  vekt_pimutex_unlock(&g_xport_mutex);
  if (!x.ops) return NEXO_CLIENT_TRANSPORT_ERR;

  auto *c = static_cast<nexo_client *>(sys_calloc(1, sizeof(nexo_client)));
  if (!c) return NEXO_CLIENT_ALLOC_FAILURE;
  c->refs = 1;
  c->service = service;
  c->ops = x.ops;
  c->state = kConnected;
  c->ind_cb = ind_cb;
  c->ind_data = ind_cb_data;
  c->next_txn_id = 1;
  c->tx_enabled = true;
  const uint32_t len = x.ops->addr_len();
  c->addr_len = len < NEXO_CLIENT_ADDR_LEN ? len : NEXO_CLIENT_ADDR_LEN;
  memcpy(c->server_addr, info->addr, c->addr_len);
  vekt_pimutex_init(&c->mutex);
  vekt_pimutex_init(&c->pending_mutex);
  vekt_pimutex_init(&c->tx_mutex);
  c->conn = x.ops->open(x.data, c, svc, ver, c->server_addr, max);
  if (!c->conn) {
    c->refs = 0;
    destroy(c);
    return NEXO_CLIENT_TRANSPORT_ERR;
  }
  c->refs++; // the connection's, until the transport reports it closed

  // The server must still be there now that the connection is open.
  bool present = false;
  uint32_t n = 0, total = 0;
  if (nexo_client_get_service_list(service, nullptr, &n, &total) == 0) {
    auto *all = static_cast<nexo_service_info *>(sys_calloc(total, sizeof(nexo_service_info)));
    n = total;
    if (all && nexo_client_get_service_list(service, all, &n, &total) == 0) {
      for (uint32_t i = 0; i < n && !present; i++)
        present = all[i].xport_id == info->xport_id && memcmp(all[i].addr, info->addr, c->addr_len) == 0;
    }
    if (all) sys_free(all);
  }
  table_insert(c);
  if (!present) {
    nexo_client_release_with_cb(c->handle, nullptr, nullptr);
    return NEXO_SERVICE_ERR;
  }
  *handle = c->handle;
  return 0;
}

int32_t nexo_client_notifier_init(const nexo_idl_service_object *service, nexo_client_os_params *os_params,
                                  nexo_client_type *handle) {
  if (!handle) return NEXO_CLIENT_PARAM_ERR;
  if (!g_up) return NEXO_CLIENT_FW_NOT_UP;
  uint32_t svc = 0, ver = 0;
  int32_t rc = nexo_svc_obj_service_id(service, &svc);
  if (rc == 0) rc = nexo_svc_obj_idl_version(service, &ver);
  if (rc != 0) return rc;
  if (os_params && os_init(os_params) != 0) return NEXO_CLIENT_INVALID_SIG;
  auto *c = static_cast<nexo_client *>(sys_calloc(1, sizeof(nexo_client)));
  if (!c) {
    os_deinit(os_params);
    return NEXO_CLIENT_ALLOC_FAILURE;
  }
  c->refs = 1;
  c->service = service;
  c->state = kNotifier;
  c->os = os_params;
  vekt_pimutex_init(&c->mutex);
  vekt_pimutex_init(&c->pending_mutex);
  vekt_pimutex_init(&c->tx_mutex);
  xport_entry xs[NEXO_CLIENT_MAX_XPORTS];
  vekt_pimutex_lock(&g_xport_mutex);
  const uint32_t n = g_xport_count;
  memcpy(xs, g_xports, sizeof xs);
  vekt_pimutex_unlock(&g_xport_mutex);
  bool present = false;
  for (uint32_t i = 0; i < n; i++) {
    void *conn = xs[i].ops->open(xs[i].data, c, svc, ver, nullptr, 0);
    if (!conn) continue;
    c->n_ops[c->n_count] = xs[i].ops;
    c->n_conn[c->n_count++] = conn;
    c->refs++; // the connection's
    uint32_t none = 0;
    present = xs[i].ops->lookup(xs[i].data, xs[i].id, svc, ver, &none, nullptr) > 0 || present;
  }
  table_insert(c);
  if (c->n_count == 0) {
    nexo_client_release_with_cb(c->handle, nullptr, nullptr);
    return NEXO_CLIENT_TRANSPORT_ERR;
  }
  if (present) {
    c->pending_event = 1;
    os_set(os_params);
  }
  *handle = c->handle;
  return 0;
}

int32_t nexo_client_register_notify_cb(nexo_client_type handle, nexo_client_notify_cb notify_cb, void *data) {
  nexo_client *c = lookup(handle);
  if (!c || c->state != kNotifier) {
    if (c) client_release(c);
    return NEXO_CLIENT_INVALID_CLNT;
  }
  vekt_pimutex_lock(&c->mutex);
  c->notify_cb = notify_cb;
  c->notify_data = data;
  const bool pending = c->pending_event != 0;
  c->pending_event = 0;
  vekt_pimutex_unlock(&c->mutex);
  if (pending && notify_cb) notify_cb(handle, c->service, NEXO_CLIENT_SERVICE_NEW, data);
  client_release(c);
  return 0;
}

int32_t nexo_client_init_instance(const nexo_idl_service_object *service, uint32_t instance,
                                  nexo_client_ind_cb ind_cb, void *ind_cb_data, nexo_client_os_params *os_params,
                                  uint32_t timeout_ms, nexo_client_type *handle) {
  auto attempt = [&]() -> int32_t {
    nexo_service_info info{};
    int32_t rc = nexo_client_get_any_service(service, instance, &info);
    return rc == 0 ? nexo_client_init(&info, service, ind_cb, ind_cb_data, os_params, handle) : rc;
  };
  int32_t rc = attempt();
  if (rc != NEXO_SERVICE_ERR) return rc;
  // Not there yet: a notifier of the service wakes each new look.
  nexo_client_os_params wait{};
  wait.sig = 1;
  wait.timer_sig = 2;
  nexo_client_type notifier = 0;
  rc = nexo_client_notifier_init(service, &wait, &notifier);
  if (rc != 0) return rc;
  for (;;) {
    os_clear(&wait);
    rc = attempt();
    if (rc != NEXO_SERVICE_ERR) break;
    os_wait(&wait, timeout_ms);
    if (wait.timed_out) {
      rc = NEXO_TIMEOUT_ERR;
      break;
    }
  }
  nexo_client_release(notifier);
  return rc;
}

int32_t nexo_client_release_with_cb(nexo_client_type handle, nexo_client_release_cb release_cb, void *data) {
  nexo_client *c = lookup(handle);
  if (!c) return NEXO_CLIENT_INVALID_CLNT;
  vekt_pimutex_lock(&g_table_mutex);
  const bool listed = table_remove_locked(c);
  vekt_pimutex_unlock(&g_table_mutex);
  if (!listed) {
    client_release(c);
    return NEXO_CLIENT_INVALID_CLNT;
  }
  vekt_pimutex_lock(&c->tx_mutex);
  c->tx_enabled = false;
  vekt_pimutex_unlock(&c->tx_mutex);
  fail_all(c, NEXO_INTERNAL_ERR);
  vekt_pimutex_lock(&c->mutex);
  c->release_cb = release_cb;
  c->release_data = data;
  vekt_pimutex_unlock(&c->mutex);
  void *conn = c->conn;
  c->conn = nullptr;
  if (conn) c->ops->close(conn);
  for (uint32_t i = 0; i < c->n_count; i++) {
    void *n = c->n_conn[i];
    c->n_conn[i] = nullptr;
    if (n) c->n_ops[i]->close(n);
  }
  client_release(c); // its own
  client_release(c); // the lookup's
  return 0;
}

int32_t nexo_client_release(nexo_client_type handle) {
  vekt_signal_t done;
  if (vekt_signal_init(&done) != VEKT_OK) return NEXO_CLIENT_INVALID_SIG;
  int32_t rc = nexo_client_release_with_cb(
      handle, [](void *d) { vekt_signal_set(static_cast<vekt_signal_t *>(d), kRespBit); }, &done);
  if (rc == 0) vekt_signal_wait(&done, kRespBit, VEKT_SIGNAL_ANY);
  vekt_signal_destroy(&done);
  return rc;
}

int32_t nexo_client_set_trace_cb(nexo_client_type handle, nexo_client_trace_cb trace_cb, void *data) {
  nexo_client *c = lookup(handle);
  if (!c) return NEXO_CLIENT_INVALID_CLNT;
  int32_t rc = 0;
  vekt_pimutex_lock(&c->mutex);
  if (c->state != kConnected) {
    rc = NEXO_CLIENT_INVALID_CLNT;
  } else if (!trace_cb) {
    rc = NEXO_CLIENT_PARAM_ERR;
  } else {
    c->trace_cb = trace_cb;
    c->trace_data = data;
  }
  vekt_pimutex_unlock(&c->mutex);
  client_release(c);
  return rc;
}

int32_t nexo_client_register_error_cb(nexo_client_type handle, nexo_client_error_cb err_cb, void *data) {
  nexo_client *c = lookup(handle);
  if (!c || c->state == kNotifier) {
    if (c) client_release(c);
    return NEXO_CLIENT_INVALID_CLNT;
  }
  if (!err_cb) {
    client_release(c);
    return NEXO_CLIENT_PARAM_ERR;
  }
  vekt_pimutex_lock(&c->mutex);
  c->err_cb = err_cb;
  c->err_data = data;
  const bool gone = c->pending_event != 0;
  vekt_pimutex_unlock(&c->mutex);
  if (gone) err_cb(handle, NEXO_SERVICE_ERR, data);
  client_release(c);
  return gone ? NEXO_SERVICE_ERR : 0;
}

namespace {

int32_t send_sync(nexo_client_type handle, uint8_t kind, uint32_t msg_id, const void *req, uint32_t req_len,
                  void *resp, uint32_t resp_len, uint32_t *rx_len, uint32_t timeout_ms) {
  int32_t rc;
  nexo_client *c = send_checks(handle, req, req_len, resp, &rc);
  if (!c) return rc;
  nexo_client_txn *t = nullptr;
  rc = new_txn(c, kSync | kind, msg_id, resp, resp_len, nullptr, nullptr, &t);
  if (rc != 0) {
    client_release(c);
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
  vekt_pimutex_lock(&t->mutex);
  if (rx_len) *rx_len = rc == 0 ? t->rx_len : 0;
  t->resp = nullptr;
  t->resp_size = 0;
  t->resp_cb_data = nullptr;
  vekt_pimutex_unlock(&t->mutex);
  if (unpend(c, t)) txn_release(c, t);
  txn_release(c, t);
  client_release(c);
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
    client_release(c);
    return rc;
  }
  rc = encode_request(c, t, req, req_len);
  if (rc == 0) rc = queue(c, t);
  const bool still_pending = rc != 0 && unpend(c, t);
  if (still_pending) txn_release(c, t);
  // Queued, or already answered or failed through its callback: success.
  if (rc != 0 && !still_pending) rc = 0;
  if (rc == 0 && txn) *txn = t;
  txn_release(c, t);
  client_release(c);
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
  nexo_client *c = lookup(handle);
  if (!c) return NEXO_CLIENT_INVALID_CLNT;
  vekt_pimutex_lock(&c->tx_mutex);
  bool queued = false;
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
  vekt_pimutex_unlock(&c->tx_mutex);
  if (queued) {
    sys_free(txn->msg);
    txn->msg = nullptr;
    txn_release(c, txn);
  }
  const bool pending = unpend(c, txn);
  if (pending) txn_release(c, txn);
  client_release(c);
  return pending ? 0 : NEXO_INVALID_TXN;
}

int32_t nexo_client_txn_id_of(nexo_client_type handle, nexo_txn_handle txn, uint32_t *id) {
  if (!id) return NEXO_CLIENT_PARAM_ERR;
  nexo_client *c = lookup(handle);
  if (!c) return NEXO_CLIENT_INVALID_CLNT;
  int32_t rc = NEXO_INVALID_TXN;
  vekt_pimutex_lock(&c->pending_mutex);
  for (nexo_client_txn *t = c->pending; t; t = t->next_pending) {
    if (t == txn) {
      *id = t->txn_id;
      rc = 0;
    }
  }
  vekt_pimutex_unlock(&c->pending_mutex);
  client_release(c);
  return rc;
}

int32_t nexo_client_message_encode(nexo_client_type handle, uint32_t kind, uint32_t msg_id, const void *c_struct,
                                   uint32_t c_struct_len, void *buf, uint32_t buf_size, uint32_t *encoded_len) {
  nexo_client *c = lookup(handle);
  if (!c) return NEXO_CLIENT_INVALID_CLNT;
  int32_t rc = nexo_idl_message_encode(c->service, kind, (uint16_t)msg_id, c_struct, c_struct_len, buf, buf_size,
                                       encoded_len);
  client_release(c);
  return rc;
}

int32_t nexo_client_message_decode(nexo_client_type handle, uint32_t kind, uint32_t msg_id, const void *buf,
                                   uint32_t buf_len, void *c_struct, uint32_t c_struct_len) {
  nexo_client *c = lookup(handle);
  if (!c) return NEXO_CLIENT_INVALID_CLNT;
  int32_t rc = nexo_idl_message_decode(c->service, kind, (uint16_t)msg_id, buf, buf_len, c_struct, c_struct_len);
  client_release(c);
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
  vekt_pimutex_lock(&c->mutex);
  const bool connected = c->state == kConnected;
  nexo_client_ind_cb ind = c->ind_cb;
  void *ind_data = c->ind_data;
  vekt_pimutex_unlock(&c->mutex);
  if (!connected || (flags != NEXO_CTL_RESPONSE && flags != NEXO_CTL_INDICATION)) {
    F3_MSG_2(500, F3_LVL_ERROR, "nexo: message 0x%x (flags %d) dropped", msg_id, flags);
    if (flags == NEXO_CTL_RESPONSE) g_dropped++;
    return NEXO_INTERNAL_ERR;
  }
  trace(0xe0005u, c, flags, txn_id, msg_id, msg, NEXO_HEADER_SIZE + plen);
  if (flags == NEXO_CTL_INDICATION) {
    if (ind) ind(c->handle, msg_id, plen ? payload : nullptr, plen, ind_data);
    return 0;
  }
  vekt_pimutex_lock(&c->pending_mutex);
  nexo_client_txn *t = nullptr;
  for (nexo_client_txn **at = &c->pending; *at; at = &(*at)->next_pending) {
    if ((*at)->txn_id == txn_id) {
      t = *at;
      *at = t->next_pending;
      break;
    }
  }
  vekt_pimutex_unlock(&c->pending_mutex);
  if (!t) {
    g_dropped++;
    F3_MSG_2(500, F3_LVL_ERROR, "nexo: response 0x%x to txn %d not pending", msg_id, txn_id);
    return NEXO_INTERNAL_ERR;
  }
  if (t->msg_id != msg_id) {
    complete_error(t, NEXO_INVALID_TXN);
    txn_release(c, t);
    return NEXO_INTERNAL_ERR;
  }
  vekt_pimutex_lock(&t->mutex);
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
  vekt_pimutex_unlock(&t->mutex);
  txn_release(c, t);
  return 0;
}

void nexo_client_on_new_server(nexo_client *c, const void *) {
  if (!c || c->state != kNotifier) return;
  // Copies first: once the signal is set its waiter may release the
  // notifier.
  vekt_pimutex_lock(&c->mutex);
  nexo_client_notify_cb cb = c->notify_cb;
  void *data = c->notify_data;
  if (!cb) c->pending_event = 1;
  vekt_pimutex_unlock(&c->mutex);
  const nexo_client_type handle = c->handle;
  const nexo_idl_service_object *service = c->service;
  os_set(c->os);
  if (cb) cb(handle, service, NEXO_CLIENT_SERVICE_NEW, data);
}

void nexo_client_on_remove_server(nexo_client *c, const void *addr) {
  if (c) service_removed(c, addr);
}

void nexo_client_on_resume_tx(nexo_client *c) {
  if (c) run_sender(c);
}

void nexo_client_on_closed(nexo_client *c) {
  if (c) client_release(c);
}

uint32_t nexo_client_dropped_responses(void) { return g_dropped.load(); }
