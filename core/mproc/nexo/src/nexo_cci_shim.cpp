// The NEXO bridge for loaded applications: the kernel keeps a record for
// each client an application opens and turns every callback of the client
// core into an event message on the application's queue; the application's
// own thread takes the events and runs its callbacks, so no application
// code runs on a kernel thread. Records and contexts are found by looking
// them up in the bridge's lists, never by reading where an application's
// word points; every pointer an application passes must lie in its memory.
#include "nexo_cci_shim.h"

#include <string.h>

#include "f3_msg.h"
#include "memheap.h"
#include "nexo_client.h"
#include "nexo_idl.h"
#include "nexo_list.h"
#include "tx_api.h"
#include "vekt.h"
#include "vekt_mem.h"
#include "zubo_registry.h"

namespace {

constexpr uint32_t kQueueDepth = 16;
constexpr ULONG kPostTicks = 10;
constexpr uint32_t kWaitSig = 0x1, kTimerSig = 0x2;
constexpr uint64_t kTenMsCounts = 192000;  // 10 ms of the 19.2 MHz clock

struct shim_ctx;

struct stored_msg {
  stored_msg *prev, *next;
  uint8_t *copy;
  uint32_t len;
};
using stored_list = nexo_list<stored_msg, &stored_msg::prev, &stored_msg::next>;

struct cb_pair {
  uint32_t cb;
  uint32_t data;
};

struct shim_client {
  uint32_t identity;
  shim_client *prev, *next;
  nexo_client_type handle;
  uint32_t app_os_params;
  uint32_t app_signal, app_sig; // the first two words of the application's wait parameters
  uint32_t service;             // the application's service object
  nexo_client_os_params kernel_os;
  shim_ctx *ctx;
  vekt_mutex_t mutex;
  uint32_t notify_event;
  uint8_t notify_pending;
  stored_list stored;
  cb_pair notify, trace, ind, error, release;
};
using client_list = nexo_list<shim_client, &shim_client::prev, &shim_client::next>;

struct shim_ctx {
  uint32_t identity;
  shim_ctx *prev, *next;
  TX_QUEUE queue;
  uint32_t queue_buf[kQueueDepth * NEXO_SHIM_EVENT_WORDS];
  client_list clients;
  vekt_mutex_t mutex;
  const void *module;
};
using ctx_list = nexo_list<shim_ctx, &shim_ctx::prev, &shim_ctx::next>;

// One asynchronous send: its own callback pair travels with it, so each
// response reaches the callback its request was sent with.
struct shim_send {
  shim_send *prev, *next;
  shim_client *rec;
  nexo_txn_handle txn;
  cb_pair resp;
  uint32_t type;
};
using send_list = nexo_list<shim_send, &shim_send::prev, &shim_send::next>;

struct bridge {
  bool inited;
  vekt_mutex_t mutex; // contexts and sends
  ctx_list contexts;
  send_list sends;
};
bridge g;

void *ptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }
uint32_t word(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

const void *caller_module() {
  TX_THREAD *self = tx_thread_identify();
  return self ? self->tx_thread_module_instance_ptr : nullptr;
}

// Whether [a, a + size) lies in the calling module's memory.
bool in_app(uint32_t a, uint32_t size) {
  if (!size) size = 1;
  const uint64_t end = (uint64_t)a + size;
  if (!a || end > 0x100000000ull) return false;
  const uint32_t last = (uint32_t)(end - 1);
  return vekt_module_ptr_in_range(a) && vekt_module_ptr_in_range(last) && !vekt_mem_addr_valid(a) &&
         !vekt_mem_addr_valid(last);
}
bool opt_in_app(uint32_t a, uint32_t size) { return !a || in_app(a, size); }

bool put32(uint32_t a, uint32_t v) {
  if (!in_app(a, 4)) return false;
  memcpy(ptr(a), &v, 4);
  return true;
}

// The calling module's context, or null (global mutex held).
shim_ctx *ctx_of(uint32_t a) {
  for (shim_ctx *c = g.contexts.head; c; c = c->next)
    if (word(c) == a && c->identity == NEXO_SHIM_CTX_IDENTITY && c->module == caller_module()) return c;
  return nullptr;
}

// A record of the context (context mutex held).
shim_client *rec_of(shim_ctx *ctx, uint32_t a) {
  for (shim_client *r = ctx->clients.head; r; r = r->next)
    if (word(r) == a && r->identity == NEXO_SHIM_CLIENT_IDENTITY) return r;
  return nullptr;
}

void post(shim_ctx *ctx, const uint32_t (&ev)[NEXO_SHIM_EVENT_WORDS]) {
  uint32_t copy[NEXO_SHIM_EVENT_WORDS];
  memcpy(copy, ev, sizeof copy);
  if (tx_queue_send(&ctx->queue, copy, kPostTicks) != TX_SUCCESS)
    F3_MSG_1(500, F3_LVL_ERROR, "nexo shim: event %d lost", ev[1]);
}

void check_handle(const shim_client *rec, nexo_client_type handle) {
  if (rec->handle && handle != rec->handle) F3_MSG_1(500, F3_LVL_FATAL, "nexo shim: callback of handle %d", handle);
}

// A copy kept for the application to fetch; null without memory.
stored_msg *store(shim_client *rec, const void *msg, uint32_t len) {
  auto *s = static_cast<stored_msg *>(sys_calloc(1, sizeof(stored_msg)));
  auto *copy = static_cast<uint8_t *>(sys_malloc(len ? len : 1));
  if (!s || !copy) {
    if (s) sys_free(s);
    if (copy) sys_free(copy);
    return nullptr;
  }
  if (len) memcpy(copy, msg, len);
  s->copy = copy;
  s->len = len;
  vekt_mutex_guard m(&rec->mutex);
  rec->stored.append(s);
  return s;
}

void free_stored(shim_client *rec) {
  while (stored_msg *s = rec->stored.pop()) {
    sys_free(s->copy);
    sys_free(s);
  }
}

void free_rec(shim_client *rec) {
  free_stored(rec);
  rec->identity = 0;
  if (rec->kernel_os.inited) vekt_signal_destroy(&rec->kernel_os.signal);
  vekt_pimutex_destroy(&rec->mutex);
  sys_free(rec);
}

// ---- the bridge's callbacks, where the client core calls them ----

void on_ind(nexo_client_type handle, uint32_t msg_id, const void *payload, uint32_t len, void *data) {
  auto *rec = static_cast<shim_client *>(data);
  check_handle(rec, handle);
  stored_msg *s = store(rec, payload, len);
  cb_pair cb;
  {
    vekt_mutex_guard m(&rec->mutex);
    cb = rec->ind;
  }
  if (!cb.cb) return;
  post(rec->ctx, {cb.cb, NEXO_SHIM_EV_IND, word(rec), msg_id, word(s ? s->copy : nullptr), s ? len : 0, cb.data});
}

void on_trace(nexo_client_type handle, uint32_t direction, uint32_t msg_id, uint32_t txn_id, const void *msg,
              uint32_t len, int32_t error, void *data) {
  auto *rec = static_cast<shim_client *>(data);
  check_handle(rec, handle);
  stored_msg *s = msg ? store(rec, msg, len) : nullptr;
  cb_pair cb;
  {
    vekt_mutex_guard m(&rec->mutex);
    cb = rec->trace;
  }
  if (!cb.cb) return;
  post(rec->ctx, {cb.cb, NEXO_SHIM_EV_TRACE, word(rec), direction, msg_id, txn_id, word(s ? s->copy : nullptr),
                  s ? len : 0, (uint32_t)error, cb.data});
}

void on_error(nexo_client_type handle, int32_t error, void *data) {
  auto *rec = static_cast<shim_client *>(data);
  check_handle(rec, handle);
  cb_pair cb;
  {
    vekt_mutex_guard m(&rec->mutex);
    cb = rec->error;
  }
  if (cb.cb) post(rec->ctx, {cb.cb, NEXO_SHIM_EV_ERROR, word(rec), (uint32_t)error, cb.data});
}

void on_notify(nexo_client_type handle, const nexo_idl_service_object *service, uint32_t event, void *data) {
  auto *rec = static_cast<shim_client *>(data);
  check_handle(rec, handle);
  cb_pair cb;
  {
    vekt_mutex_guard m(&rec->mutex);
    rec->notify_event = event;
    cb = rec->notify;
    if (!cb.cb) rec->notify_pending = 1;
  }
  // The application sets its own signal: the event names it and its bit.
  if (rec->app_os_params && rec->app_signal)
    post(rec->ctx, {rec->app_signal, NEXO_SHIM_EV_SIGNAL, rec->app_sig, word(rec)});
  (void)service;
  if (cb.cb) post(rec->ctx, {cb.cb, NEXO_SHIM_EV_NOTIFY, word(rec), rec->service, event, cb.data});
}

void on_resp(nexo_client_type, uint32_t msg_id, void *resp, uint32_t len, void *data, int32_t result) {
  shim_send *s = nullptr;
  {
    vekt_mutex_guard m(&g.mutex);
    for (shim_send *each = g.sends.head; each; each = each->next)
      if (each == data) s = each;
    if (s) g.sends.remove(s);
  }
  if (!s) return;  // cancelled meanwhile
  if (s->resp.cb)
    post(s->rec->ctx, {s->resp.cb, s->type, word(s->rec), msg_id, word(resp), len, s->resp.data, (uint32_t)result});
  sys_free(s);
}

// The record is gone once its release completes: the event carries the
// release data instead.
void on_release(void *data) {
  auto *rec = static_cast<shim_client *>(data);
  shim_ctx *ctx = rec->ctx;
  const cb_pair cb = rec->release;
  {
    vekt_mutex_guard m(&ctx->mutex);
    ctx->clients.remove(rec);
  }
  post(ctx, {cb.cb, NEXO_SHIM_EV_RELEASE, cb.data});
  free_rec(rec);
}

// ---- client calls ----

shim_client *new_rec(shim_ctx *ctx) {
  auto *rec = static_cast<shim_client *>(sys_calloc(1, sizeof(shim_client)));
  if (!rec) return nullptr;
  *rec = shim_client{};
  rec->ctx = ctx;
  rec->kernel_os.sig = kWaitSig;
  rec->kernel_os.timer_sig = kTimerSig;
  vekt_pimutex_init(&rec->mutex);
  return rec;
}

void adopt(shim_ctx *ctx, shim_client *rec) {
  rec->identity = NEXO_SHIM_CLIENT_IDENTITY;
  vekt_mutex_guard m(&ctx->mutex);
  ctx->clients.append(rec);
}

// Releases a record's client and frees the record.
void release_rec(shim_ctx *ctx, shim_client *rec) {
  {
    vekt_mutex_guard m(&ctx->mutex);
    ctx->clients.remove(rec);
  }
  nexo_client_release(rec->handle);
  free_rec(rec);
}

int32_t open_client(shim_ctx *ctx, uint32_t info, const uint32_t *w) {
  const uint32_t service = w[0], out = w[4];
  if (!in_app(info, sizeof(nexo_service_info)) || !in_app(service, sizeof(nexo_idl_service_object)) ||
      !in_app(out, 4))
    return NEXO_CLIENT_PARAM_ERR;
  shim_client *rec = new_rec(ctx);
  if (!rec) return NEXO_CLIENT_ALLOC_FAILURE;
  rec->ind = {w[1], w[2]};
  nexo_client_type h = 0;
  const int32_t rc = nexo_client_init(static_cast<const nexo_service_info *>(ptr(info)),
                                      static_cast<const nexo_idl_service_object *>(ptr(service)), on_ind, rec,
                                      nullptr, &h);
  if (rc != 0) {
    free_rec(rec);
    return rc;
  }
  rec->handle = h;
  nexo_client_register_error_cb(h, on_error, rec);
  adopt(ctx, rec);
  put32(out, word(rec));
  return 0;
}

int32_t open_notifier(shim_ctx *ctx, uint32_t service, const uint32_t *w, bool instance) {
  // Notifier: w0 os params, w1 out. Instance: w0 instance, w1 ind cb, w2 ind data, w3 os params, w4 timeout, w5 out.
  const uint32_t os = instance ? w[3] : w[0], out = instance ? w[5] : w[1];
  if (!in_app(service, sizeof(nexo_idl_service_object)) || !in_app(out, 4) ||
      !opt_in_app(os, sizeof(nexo_client_os_params)))
    return NEXO_CLIENT_PARAM_ERR;
  shim_client *rec = new_rec(ctx);
  if (!rec) return NEXO_CLIENT_ALLOC_FAILURE;
  rec->app_os_params = os;
  if (os) {
    memcpy(&rec->app_signal, ptr(os), 4);
    memcpy(&rec->app_sig, static_cast<uint8_t *>(ptr(os)) + 4, 4);
  }
  rec->service = service;
  const auto *obj = static_cast<const nexo_idl_service_object *>(ptr(service));
  nexo_client_type h = 0;
  int32_t rc;
  if (instance) {
    rec->ind = {w[1], w[2]};
    rc = nexo_client_init_instance(obj, w[0], on_ind, rec, &rec->kernel_os, w[4], &h);
  } else {
    rc = nexo_client_notifier_init(obj, &rec->kernel_os, &h);
    if (rc == 0) rec->handle = h;
    if (rc == 0) rc = nexo_client_register_notify_cb(h, on_notify, rec);
  }
  if (rc != 0) {
    if (h) nexo_client_release(h);
    free_rec(rec);
    return rc;
  }
  rec->handle = h;
  if (instance) nexo_client_register_error_cb(h, on_error, rec);
  adopt(ctx, rec);
  put32(out, word(rec));
  return 0;
}

int32_t send_async(shim_client *rec, const uint32_t *w, bool encoded) {
  const uint32_t msg_id = w[0], req = w[1], req_len = w[2], resp = w[3], resp_len = w[4], out_txn = w[7];
  if (!opt_in_app(req, req_len) || !in_app(resp, resp_len) || !opt_in_app(out_txn, 4)) return NEXO_CLIENT_PARAM_ERR;
  auto *s = static_cast<shim_send *>(sys_calloc(1, sizeof(shim_send)));
  if (!s) return NEXO_CLIENT_ALLOC_FAILURE;
  *s = shim_send{};
  s->rec = rec;
  s->resp = {w[5], w[6]};
  s->type = encoded ? NEXO_SHIM_EV_ENCODED_RESP : NEXO_SHIM_EV_RESP;
  {
    vekt_mutex_guard m(&g.mutex);
    g.sends.append(s);
  }
  nexo_txn_handle txn = nullptr;
  const int32_t rc =
      encoded ? nexo_client_send_encoded_async(rec->handle, msg_id, ptr(req), req_len, ptr(resp), resp_len, on_resp, s,
                                               &txn)
              : nexo_client_send_msg_async(rec->handle, msg_id, ptr(req), req_len, ptr(resp), resp_len, on_resp, s,
                                           &txn);
  vekt_mutex_guard m(&g.mutex);
  bool listed = false;
  for (shim_send *each = g.sends.head; each; each = each->next) listed = listed || each == s;
  if (rc != 0) {
    if (listed) {
      g.sends.remove(s);
      sys_free(s);
    }
    return rc;
  }
  if (listed) s->txn = txn;  // a response may have come already
  if (out_txn) put32(out_txn, word(txn));
  return 0;
}

int32_t cancel_async(shim_client *rec, uint32_t txn) {
  const int32_t rc = nexo_client_cancel_async(rec->handle, static_cast<nexo_txn_handle>(ptr(txn)));
  if (rc != 0) return rc;
  vekt_mutex_guard m(&g.mutex);
  for (shim_send *s = g.sends.head; s; s = s->next)
    if (s->rec == rec && word(s->txn) == txn) {
      g.sends.remove(s);
      sys_free(s);
      break;
    }
  return 0;
}

int32_t fetch(shim_client *rec, const uint32_t *w) {
  const uint32_t msg = w[0], len = w[1], buf = w[2], size = w[3];
  if (!in_app(buf, size)) return NEXO_CLIENT_PARAM_ERR;
  stored_msg *s = nullptr;
  {
    vekt_mutex_guard m(&rec->mutex);
    for (stored_msg *each = rec->stored.head; each && !s; each = each->next)
      if (word(each->copy) == msg && each->len == len) s = each;
    if (s) rec->stored.remove(s);
  }
  if (!s) return 1;
  memcpy(ptr(buf), s->copy, s->len < size ? s->len : size);
  sys_free(s->copy);
  sys_free(s);
  return 0;
}

int32_t register_cb(shim_client *rec, uint32_t id, uint32_t cb, uint32_t data) {
  if (id == NEXO_SHIM_REGISTER_ERROR_CB) {
    vekt_mutex_guard m(&rec->mutex);
    rec->error = {cb, data};
    return 0;
  }
  if (id == NEXO_SHIM_SET_TRACE_CB) {
    {
      vekt_mutex_guard m(&rec->mutex);
      rec->trace = {cb, data};
    }
    return nexo_client_set_trace_cb(rec->handle, on_trace, rec);
  }
  bool deliver;
  uint32_t event;
  {
    vekt_mutex_guard m(&rec->mutex);
    rec->notify = {cb, data};
    deliver = rec->notify_pending && cb;
    rec->notify_pending = deliver ? 0 : rec->notify_pending;
    event = rec->notify_event;
  }
  if (deliver) post(rec->ctx, {cb, NEXO_SHIM_EV_NOTIFY, word(rec), rec->service, event, data});
  return 0;
}

int32_t open_context(uint32_t out) {
  if (!in_app(out, 4)) return NEXO_CLIENT_PARAM_ERR;
  auto *ctx = static_cast<shim_ctx *>(sys_calloc(1, sizeof(shim_ctx)));
  if (!ctx) return NEXO_CLIENT_ALLOC_FAILURE;
  *ctx = shim_ctx{};
  if (tx_queue_create(&ctx->queue, const_cast<CHAR *>("nexo_cci_shim"), NEXO_SHIM_EVENT_WORDS, ctx->queue_buf,
                      sizeof ctx->queue_buf) != TX_SUCCESS) {
    sys_free(ctx);
    return NEXO_INTERNAL_ERR;
  }
  vekt_pimutex_init(&ctx->mutex);
  ctx->module = caller_module();
  ctx->identity = NEXO_SHIM_CTX_IDENTITY;
  {
    vekt_mutex_guard m(&g.mutex);
    g.contexts.append(ctx);
  }
  put32(out, word(ctx));
  return 0;
}

int32_t close_context(shim_ctx *ctx) {
  {
    vekt_mutex_guard m(&g.mutex);
    g.contexts.remove(ctx);
  }
  for (;;) {
    shim_client *rec;
    {
      vekt_mutex_guard m(&ctx->mutex);
      rec = ctx->clients.head;
    }
    if (!rec) break;
    release_rec(ctx, rec);
  }
  post(ctx, {0, NEXO_SHIM_EV_CLOSING});
  // The application's thread, blocked in the wait, sees the closing event
  // before the queue goes.
  vekt_timer_sleep(kTenMsCounts);
  ctx->identity = 0;
  tx_queue_delete(&ctx->queue);
  vekt_pimutex_destroy(&ctx->mutex);
  sys_free(ctx);
  return 0;
}

int32_t wait_event(uint32_t ctx_word, uint32_t out) {
  TX_QUEUE *queue;
  {
    vekt_mutex_guard m(&g.mutex);
    shim_ctx *ctx = ctx_of(ctx_word);
    if (!ctx) return 1;
    if (!in_app(out, NEXO_SHIM_EVENT_WORDS * 4)) return NEXO_CLIENT_PARAM_ERR;
    queue = &ctx->queue;
  }
  uint32_t ev[NEXO_SHIM_EVENT_WORDS];
  if (tx_queue_receive(queue, ev, TX_WAIT_FOREVER) != TX_SUCCESS) return 1;
  memcpy(ptr(out), ev, sizeof ev);
  return 0;
}

int32_t client_call(uint32_t id, uint32_t a1, uint32_t a2, const uint32_t *w) {
  if (id == NEXO_SHIM_OPEN_CONTEXT) return open_context(a1);
  if (id == NEXO_SHIM_WAIT_EVENT) return wait_event(a1, a2);
  shim_ctx *ctx;
  {
    vekt_mutex_guard m(&g.mutex);
    ctx = ctx_of(a1);
  }
  if (!ctx) return NEXO_CLIENT_INVALID_CLNT;
  switch (id) {
  case NEXO_SHIM_CLOSE_CONTEXT: return close_context(ctx);
  case NEXO_SHIM_OPEN_CLIENT: return open_client(ctx, a2, w);
  case NEXO_SHIM_OPEN_NOTIFIER: return open_notifier(ctx, a2, w, false);
  case NEXO_SHIM_OPEN_INSTANCE: return open_notifier(ctx, a2, w, true);
  case NEXO_SHIM_GET_SERVICE_LIST: {
    if (!in_app(a2, sizeof(nexo_idl_service_object)) || !in_app(w[1], 4) || !opt_in_app(w[2], 4))
      return NEXO_CLIENT_PARAM_ERR;
    const uint32_t room = *static_cast<uint32_t *>(ptr(w[1]));
    if (room && !in_app(w[0], room * (uint32_t)sizeof(nexo_service_info))) return NEXO_CLIENT_PARAM_ERR;
    return nexo_client_get_service_list(static_cast<const nexo_idl_service_object *>(ptr(a2)),
                                        static_cast<nexo_service_info *>(ptr(w[0])), static_cast<uint32_t *>(ptr(w[1])),
                                        static_cast<uint32_t *>(ptr(w[2])));
  }
  case NEXO_SHIM_GET_ANY_SERVICE:
    if (!in_app(a2, sizeof(nexo_idl_service_object)) || !in_app(w[1], sizeof(nexo_service_info)))
      return NEXO_CLIENT_PARAM_ERR;
    return nexo_client_get_any_service(static_cast<const nexo_idl_service_object *>(ptr(a2)), w[0],
                                       static_cast<nexo_service_info *>(ptr(w[1])));
  case NEXO_SHIM_INFO_INSTANCE:
    if (!in_app(a2, sizeof(nexo_service_info)) || !in_app(w[0], 4)) return NEXO_CLIENT_PARAM_ERR;
    return nexo_service_info_instance(static_cast<const nexo_service_info *>(ptr(a2)),
                                      static_cast<uint32_t *>(ptr(w[0])));
  default: break;
  }
  shim_client *rec;
  {
    vekt_mutex_guard m(&ctx->mutex);
    rec = rec_of(ctx, a2);
  }
  if (!rec) return NEXO_CLIENT_INVALID_CLNT;
  switch (id) {
  case NEXO_SHIM_SEND_ENCODED_ASYNC: return send_async(rec, w, true);
  case NEXO_SHIM_SEND_MSG_ASYNC: return send_async(rec, w, false);
  case NEXO_SHIM_CANCEL_ASYNC: return cancel_async(rec, w[0]);
  case NEXO_SHIM_SEND_MSG_SYNC:
    if (!opt_in_app(w[1], w[2]) || !in_app(w[3], w[4])) return NEXO_CLIENT_PARAM_ERR;
    return nexo_client_send_msg_sync(rec->handle, w[0], ptr(w[1]), w[2], ptr(w[3]), w[4], w[5]);
  case NEXO_SHIM_SEND_ENCODED_SYNC:
    if (!opt_in_app(w[1], w[2]) || !in_app(w[3], w[4]) || !opt_in_app(w[5], 4)) return NEXO_CLIENT_PARAM_ERR;
    return nexo_client_send_encoded_sync(rec->handle, w[0], ptr(w[1]), w[2], ptr(w[3]), w[4],
                                         static_cast<uint32_t *>(ptr(w[5])), w[6]);
  case NEXO_SHIM_RELEASE_WITH_CB: {
    {
      vekt_mutex_guard m(&rec->mutex);
      rec->release = {w[0], w[1]};
    }
    {
      vekt_mutex_guard m(&ctx->mutex);
      rec->identity = 0;  // no further call reaches it
    }
    return nexo_client_release_with_cb(rec->handle, on_release, rec);
  }
  case NEXO_SHIM_RELEASE: release_rec(ctx, rec); return 0;
  case NEXO_SHIM_MESSAGE_ENCODE:
    if (!opt_in_app(w[2], w[3]) || !in_app(w[4], w[5]) || !in_app(w[6], 4)) return NEXO_CLIENT_PARAM_ERR;
    return nexo_client_message_encode(rec->handle, w[0], w[1], ptr(w[2]), w[3], ptr(w[4]), w[5],
                                      static_cast<uint32_t *>(ptr(w[6])));
  case NEXO_SHIM_MESSAGE_DECODE:
    if (!opt_in_app(w[2], w[3]) || !in_app(w[4], w[5])) return NEXO_CLIENT_PARAM_ERR;
    return nexo_client_message_decode(rec->handle, w[0], w[1], ptr(w[2]), w[3], ptr(w[4]), w[5]);
  case NEXO_SHIM_REGISTER_ERROR_CB:
  case NEXO_SHIM_REGISTER_NOTIFY_CB:
  case NEXO_SHIM_SET_TRACE_CB: return register_cb(rec, id, w[0], w[1]);
  case NEXO_SHIM_FETCH_MESSAGE: return fetch(rec, w);
  default: return -1;
  }
}

int32_t client_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3,
                       uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8, uint32_t w9) {
  const uint32_t w[10] = {w0, w1, w2, w3, w4, w5, w6, w7, w8, w9};
  switch (id) {
  case NEXO_SHIM_OPEN_NOTIFIER ... NEXO_SHIM_OPEN_INSTANCE:
  case NEXO_SHIM_OPEN_CONTEXT ... NEXO_SHIM_FETCH_MESSAGE: return client_call(id, a1, a2, w);
  default: return -1;
  }
}

// ---- codec calls ----

const nexo_idl_service_object *obj(uint32_t a) {
  return in_app(a, sizeof(nexo_idl_service_object)) ? static_cast<const nexo_idl_service_object *>(ptr(a)) : nullptr;
}

int32_t out_word(uint32_t a, int32_t (*get)(const nexo_idl_service_object *, uint32_t *), uint32_t service) {
  const nexo_idl_service_object *s = obj(service);
  if (!s || !in_app(a, 4)) return NEXO_IDL_LIB_ERR_PARAMETER;
  return get(s, static_cast<uint32_t *>(ptr(a)));
}

int32_t codec_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3,
                      uint32_t w4, uint32_t w5, uint32_t, uint32_t, uint32_t, uint32_t) {
  constexpr int32_t kBad = NEXO_IDL_LIB_ERR_PARAMETER;
  switch (id) {
  case NEXO_SHIM_IDL_SERVICE_ID: return out_word(a2, nexo_svc_obj_service_id, a1);
  case NEXO_SHIM_IDL_MINOR_VERSION: return out_word(a2, nexo_svc_obj_minor_version, a1);
  case NEXO_SHIM_IDL_MAJOR_VERSION: return out_word(a2, nexo_svc_obj_idl_version, a1);
  case NEXO_SHIM_IDL_MAX_MSG_LEN: return out_word(a2, nexo_svc_obj_max_msg_len, a1);
  case NEXO_SHIM_IDL_MAX_STRUCT_LEN: return out_word(a2, nexo_idl_get_max_c_struct_len, a1);
  case NEXO_SHIM_IDL_MAX_ENCODED_LEN:
  case NEXO_SHIM_IDL_STRUCT_LEN: {
    const nexo_idl_service_object *s = obj(a1);
    if (!s || !in_app(w1, 4)) return kBad;
    auto *out = static_cast<uint32_t *>(ptr(w1));
    return id == NEXO_SHIM_IDL_STRUCT_LEN ? nexo_idl_get_message_c_struct_len(s, a2, (uint16_t)w0, out)
                                          : nexo_idl_get_max_message_len(s, a2, (uint16_t)w0, out);
  }
  case NEXO_SHIM_IDL_DECODE: {
    const nexo_idl_service_object *s = obj(a1);
    if (!s || !opt_in_app(w1, w2) || !in_app(w3, w4)) return kBad;
    return nexo_idl_message_decode(s, a2, (uint16_t)w0, ptr(w1), w2, ptr(w3), w4);
  }
  case NEXO_SHIM_IDL_ENCODE: {
    const nexo_idl_service_object *s = obj(a1);
    if (!s || !opt_in_app(w1, w2) || !in_app(w3, w4) || !in_app(w5, 4)) return kBad;
    return nexo_idl_message_encode(s, a2, (uint16_t)w0, ptr(w1), w2, ptr(w3), w4, static_cast<uint32_t *>(ptr(w5)));
  }
  case NEXO_SHIM_IDL_ENCODE_RESULT:
    if (!in_app(w0, w1)) return kBad;
    return nexo_idl_encode_resp_tlv((uint16_t)a1, (uint16_t)a2, ptr(w0), w1);
  case NEXO_SHIM_IDL_RESULT_LEN: return (int32_t)nexo_idl_resp_tlv_len();
  case NEXO_SHIM_IDL_SET_PARENT: {
    auto *s = const_cast<nexo_idl_service_object *>(obj(a1));
    const nexo_idl_service_object *parent = obj(a2);
    if (!s || !parent) return kBad;
    if ((s->library_version != 5 && s->library_version != 6) ||
        (parent->library_version != 5 && parent->library_version != 6))
      return NEXO_IDL_LIB_ERR_UNRECOGNIZED_VERSION;
    if (s->parent_service_obj) return NEXO_IDL_LIB_ERR_FIELD_NOT_PRESENT;
    s->parent_service_obj = parent;
    return 0;
  }
  case NEXO_SHIM_IDL_GET_PARENT: {
    const nexo_idl_service_object *s = obj(a1);
    if (!s || !in_app(a2, 4)) return kBad;
    return put32(a2, word(nexo_svc_obj_parent(s))) ? 0 : kBad;
  }
  default: return 1;
  }
}

}  // namespace

void nexo_cci_shim_forget_boot(void) { g = bridge{}; }

void nexo_cci_shim_init(void) {
  if (!g.inited) {
    g = bridge{};
    vekt_pimutex_init(&g.mutex);
    g.inited = true;
  }
  zubo_register_handler_range(NEXO_SHIM_CLIENT_ID_FIRST, NEXO_SHIM_CLIENT_ID_COUNT, client_handler);
  zubo_register_handler_range(NEXO_SHIM_CODEC_ID_FIRST, NEXO_SHIM_CODEC_ID_COUNT, codec_handler);
}
