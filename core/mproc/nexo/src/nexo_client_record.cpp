// The NEXO client core's records. Records are counted: a client's own reference is
// dropped by its release, its transport connection's when the transport
// reports the close; a transaction has its sender's and the pending list's
// (and the transmit queue's while queued). Lock rules: the client mutex is
// never held while another is taken; a transaction's mutex is released
// before the pending-list mutex is taken; sends to the transport run under
// the transmit mutex, so one client's messages leave in order.
#include <string.h>

#include "memheap.h"
#include "nexo_client_internal.h"
#include "smem_log.h"
#include "tx_port.h"

nexo_client_registry nexo_client_g;

namespace {

nexo_client *table_find_locked(nexo_client_type h) {
  for (nexo_client *c = nexo_client_g.buckets[h & (kBuckets - 1)]; c; c = c->next)
    if (c->handle == h) return c;
  return nullptr;
}

bool one_bit(uint32_t v) { return v && !(v & (v - 1)); }

vekt_signal_t *os_signal(nexo_client_os_params *p) { return p->ext_signal ? p->ext_signal : &p->signal; }

void call_trace(nexo_client *c, uint32_t direction, uint16_t msg_id, uint16_t txn_id, const void *msg, uint32_t len,
                int32_t error) {
  nexo_client_trace_cb cb;
  void *data;
  {
    vekt_mutex_guard hold(&c->mutex);
    cb = c->trace_cb;
    data = c->trace_data;
  }
  if (cb) cb(c->handle, direction, msg_id, txn_id, msg, len, error, data);
}

}  // namespace

bool nexo_client_table_remove_locked(nexo_client *c) {
  for (nexo_client **at = &nexo_client_g.buckets[c->handle & (kBuckets - 1)]; *at; at = &(*at)->next) {
    if (*at == c) {
      *at = c->next;
      return true;
    }
  }
  return false;
}

void nexo_client_table_insert(nexo_client *c) {
  vekt_mutex_guard hold(&nexo_client_g.table_mutex);
  do {
    c->handle = nexo_client_g.next_handle++;
  } while (c->handle == 0 || table_find_locked(c->handle));
  c->next = nexo_client_g.buckets[c->handle & (kBuckets - 1)];
  nexo_client_g.buckets[c->handle & (kBuckets - 1)] = c;
}

nexo_client *nexo_client_lookup(nexo_client_type h) {
  if (!nexo_client_g.up) return nullptr;
  vekt_mutex_guard hold(&nexo_client_g.table_mutex);
  nexo_client *c = table_find_locked(h);
  if (c && c->refs > 0) c->refs++;
  else c = nullptr;
  return c;
}

int32_t nexo_client_os_init(nexo_client_os_params *p) {
  if (!p || !one_bit(p->sig)) return NEXO_CLIENT_INVALID_SIG;
  if (!one_bit(p->timer_sig)) p->timer_sig = 0;
  p->timed_out = 0;
  p->timer_inited = p->timer_sig != 0;
  if (!p->ext_signal && vekt_signal_init(&p->signal) != VEKT_OK) return NEXO_CLIENT_INVALID_SIG;
  p->inited = 1;
  return 0;
}

void nexo_client_os_set(nexo_client_os_params *p) {
  if (p && p->inited) vekt_signal_set(os_signal(p), p->sig);
}

void nexo_client_os_clear(nexo_client_os_params *p) {
  if (p && p->inited) vekt_signal_clear(os_signal(p), p->sig | p->timer_sig);
}

// Waits for the signal bit; a time-out sets the timer bit and the flag.
void nexo_client_os_wait(nexo_client_os_params *p, uint32_t ms) {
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

void nexo_client_os_deinit(nexo_client_os_params *p) {
  if (!p || !p->inited) return;
  if (!p->ext_signal) vekt_signal_destroy(&p->signal);
  p->inited = 0;
}

void nexo_client_destroy(nexo_client *c) {
  if (c->state == kNotifier) nexo_client_os_deinit(c->os);
  vekt_pimutex_destroy(&c->mutex);
  vekt_pimutex_destroy(&c->pending_mutex);
  vekt_pimutex_destroy(&c->tx_mutex);
  if (c->release_cb) c->release_cb(c->release_data);
  sys_free(c);
}

void nexo_client_unref(nexo_client *c) {
  bool last;
  {
    vekt_mutex_guard hold(&nexo_client_g.table_mutex);
    last = --c->refs == 0;
    if (last) nexo_client_table_remove_locked(c);
  }
  if (last) nexo_client_destroy(c);
}

void nexo_client_txn_unref(nexo_client *c, nexo_client_txn *t) {
  bool last;
  {
    vekt_mutex_guard hold(&c->pending_mutex);
    last = --t->refs == 0;
  }
  if (!last) return;
  if (t->msg) sys_free(t->msg);
  vekt_pimutex_destroy(&t->mutex);
  if (t->kind & kSync) vekt_signal_destroy(&t->signal);
  sys_free(t);
}

// Takes the transaction off the pending list; false when it was not there.
bool nexo_client_unpend(nexo_client *c, nexo_client_txn *t) {
  bool found;
  {
    vekt_mutex_guard hold(&c->pending_mutex);
    found = false;
    for (nexo_client_txn **at = &c->pending; *at; at = &(*at)->next_pending) {
      if (*at == t) {
        *at = t->next_pending;
        found = true;
        break;
      }
    }
  }
  return found;
}

void nexo_client_trace(uint32_t id, nexo_client *c, uint8_t flags, uint16_t txn_id, uint16_t msg_id, const void *msg,
           uint32_t len) {
  uint32_t svc = 0, a[3] = {};
  nexo_svc_obj_service_id(c->service, &svc);
  memcpy(a, c->server_addr, sizeof a);
  const uint32_t plen = len >= NEXO_HEADER_SIZE ? len - NEXO_HEADER_SIZE : 0;
  smem_log_event6(0, id, (uint32_t)flags << 16 | txn_id, (uint32_t)msg_id << 16 | (plen & 0xFFFF), svc, a[0], a[1],
                  a[2]);
  const uint32_t direction = flags == NEXO_CTL_REQUEST    ? kTraceRequest
                             : flags == NEXO_CTL_RESPONSE ? kTraceResponse
                                                          : kTraceError;
  call_trace(c, direction, msg_id, txn_id, msg, len, 0);
}

// An error ends the transaction: the waiter is woken or the callback told,
// with no lock held.
void nexo_client_complete_error(nexo_client_txn *t, int32_t error) {
  call_trace(t->client, kTraceError, t->msg_id, t->txn_id, nullptr, 0, error);
  t->result = error;
  if (t->kind & kSync) {
    vekt_signal_set(&t->signal, kRespBit);
  } else if (t->resp_cb) {
    t->resp_cb(t->client->handle, t->msg_id, t->resp, 0, t->resp_cb_data, error);
  }
}

void nexo_client_fail_all(nexo_client *c, int32_t error) {
  nexo_client_txn *q;
  {
    vekt_mutex_guard hold(&c->tx_mutex);
    q = c->tx_head;
    c->tx_head = c->tx_tail = nullptr;
  }
  while (q) {
    nexo_client_txn *next = q->next_tx;
    sys_free(q->msg);
    q->msg = nullptr;
    nexo_client_txn_unref(c, q);
    q = next;
  }
  nexo_client_txn *p;
  {
    vekt_mutex_guard hold(&c->pending_mutex);
    p = c->pending;
    c->pending = nullptr;
  }
  while (p) {
    nexo_client_txn *next = p->next_pending;
    nexo_client_complete_error(p, error);
    {
      vekt_mutex_guard hold(&p->mutex);
      p->resp = nullptr;
      p->resp_size = 0;
      p->resp_cb_data = nullptr;
    }
    nexo_client_txn_unref(c, p);
    p = next;
  }
}

void nexo_client_service_removed(nexo_client *c, const void *addr) {
  if (c->state == kNotifier) {
    nexo_client_notify_cb cb;
    void *data;
    {
      vekt_mutex_guard hold(&c->mutex);
      cb = c->notify_cb;
      data = c->notify_data;
    }
    const nexo_client_type handle = c->handle;
    const nexo_idl_service_object *service = c->service;
    nexo_client_os_set(c->os);
    if (cb) cb(handle, service, NEXO_CLIENT_SERVICE_GONE, data);
    return;
  }
  bool ours;
  nexo_client_error_cb cb;
  void *data;
  {
    vekt_mutex_guard hold(&c->mutex);
    ours = c->state == kConnected && (!addr || memcmp(addr, c->server_addr, c->addr_len) == 0);
    cb = nullptr;
    data = nullptr;
    if (ours) {
      memset(c->server_addr, 0, sizeof c->server_addr);
      c->state = kServiceGone;
      cb = c->err_cb;
      data = c->err_data;
      if (!cb) c->pending_event = 1;
    }
  }
  if (!ours) return;
  nexo_client_fail_all(c, NEXO_SERVICE_ERR);
  if (cb) cb(c->handle, NEXO_SERVICE_ERR, data);
}

int32_t nexo_client_fw_init(void) {
  // A new kernel run (a test booting a fresh board) starts the table again:
  // the run before may have ended without its tear-down.
  if (nexo_client_g.up) {
    if (nexo_client_g.run == tx_port_run_count()) return 0;
    nexo_client_forget_boot();
  }
  nexo_client_g.run = tx_port_run_count();
  vekt_pimutex_init(&nexo_client_g.table_mutex);
  vekt_pimutex_init(&nexo_client_g.xport_mutex);
  nexo_client_g.xport_count = 0;
  nexo_client_g.next_xport_id = 0;
  nexo_client_g.next_handle = 1;
  for (nexo_client *&b : nexo_client_g.buckets) b = nullptr;
  nexo_client_g.up = true;
  return 0;
}

void nexo_client_forget_boot(void) {
  nexo_client_g.up = false;
  nexo_client_g.table_mutex = vekt_mutex_t{};
  nexo_client_g.xport_mutex = vekt_mutex_t{};
  for (nexo_client_xport_entry &x : nexo_client_g.xports) x = nexo_client_xport_entry{};
  nexo_client_g.xport_count = 0;
  nexo_client_g.next_xport_id = 0;
  nexo_client_g.next_handle = 1;
  for (nexo_client *&b : nexo_client_g.buckets) b = nullptr;
}

void nexo_client_fw_deinit(void) {
  if (!nexo_client_g.up) return;
  nexo_client_g.up = false;
  vekt_pimutex_destroy(&nexo_client_g.table_mutex);
  vekt_pimutex_destroy(&nexo_client_g.xport_mutex);
}
