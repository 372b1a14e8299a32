// CoAP sessions and the task "coap": one select over every session's
// socket every 500 ms, the retransmission step of each session's
// transactions, and the receive path from a datagram to the transaction it
// answers or to the session's receive callback.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "coap_engine.h"
#include "txm_module.h"
#include "f3_msg.h"
#include "net_os.h"
#include "net_util.h"
#include "rcinit.h"
#include "board.h"
#include "tx_api.h"
#include "zubo_handles.h"
#include "zubo_registry.h"
#include "zubo_socket.h"

#define FILE_NAME "coap_session"

coap_session *coap_session_list;
vekt_mutex_t *coap_engine_mutex;
vekt_signal_t coap_signal;

namespace {

constexpr uint16_t kLogSsid = 65;
constexpr uint32_t kLogSize = 512;
constexpr uint32_t kShmKind = 10;
constexpr int32_t kSelectMs = 500;

uint8_t g_rx[COAP_RX_BUFFER_SIZE];
uint32_t g_stop;
vekt_thread_t g_task_tid;
bool g_signal_ready;

struct id_node {
  id_node *next;
  uint16_t id;
};

// The engine mutex for the duration of a scope.
struct engine_lock {
  engine_lock() { coap_mutex_lock(coap_engine_mutex, FILE_NAME, __LINE__); }
  ~engine_lock() { coap_mutex_unlock(coap_engine_mutex, FILE_NAME, __LINE__); }
};
struct session_lock {
  vekt_mutex_t *m;
  explicit session_lock(coap_session *s) : m(s->mutex) { coap_mutex_lock(m, FILE_NAME, __LINE__); }
  ~session_lock() { coap_mutex_unlock(m, FILE_NAME, __LINE__); }
};

coap_packet *new_record(coap_pool *pool) {
  auto *p = static_cast<coap_packet *>(coap_mem_alloc(pool, sizeof(coap_packet)));
  if (p) memset(p, 0, sizeof *p);
  return p;
}

void send_empty_ack(coap_session *s, coap_packet *record, uint16_t mid, uint8_t code) {
  coap_packet_init(record, COAP_TYPE_ACK, code, mid);
  coap_send_message(s, record, s->conn, nullptr);
}

// Of two 32-bit counts that may have wrapped, whether a came first.
bool earlier(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

void release(coap_exchange *x) {
  coap_mem_free(nullptr, x->reply);
  memset(x, 0, sizeof *x);
}

// A copy of a message we already took: the peer did not hear our answer.
// It hears the same one again; before there was one, an empty
// acknowledgement, which the receiver's answer then cannot ride on.
// A copy that cannot be answered at once (no packet buffers) is dropped:
// the peer sends another, and the stack's buffers are the only queue.
void answer_again(coap_session *s, coap_exchange *x) {
  int32_t rc;
  if (x->reply) {
    coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP: answer for message id %u sent again\n", x->mid);
    rc = coap_buffer_send(s, x->reply, x->reply_len, s->app_data, nullptr);
  } else {
    coap_packet ack;
    coap_packet_init(&ack, COAP_TYPE_ACK, 0, x->mid);
    rc = coap_send_message(s, &ack, s->conn, nullptr);
  }
  if (rc != 0)
    coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP: copy of message id %u dropped unanswered\n", x->mid);
}

coap_exchange *remember(coap_session *s, const coap_packet *m) {
  coap_exchange *slot = &s->exchanges[0];
  for (coap_exchange &x : s->exchanges) {
    if (!x.live) {
      slot = &x;
      break;
    }
    // By arrival, not time: many come within one millisecond.
    if (earlier(x.order, slot->order)) slot = &x;
  }
  release(slot);
  slot->live = 1;
  slot->at_ms = coap_now_ms();
  slot->order = s->exchange_count++;
  slot->mid = m->mid;
  slot->type = m->type;
  slot->token_len = m->token_len > COAP_TOKEN_MAX ? COAP_TOKEN_MAX : m->token_len;
  memcpy(slot->token, m->token, slot->token_len);
  return slot;
}

// The confirmable exchange that an ACK or RST we send answers, the latest
// when the peer reused the id.
coap_exchange *answered_exchange(coap_session *s, uint16_t mid) {
  coap_exchange *best = nullptr;
  const uint32_t now = coap_now_ms(), life = coap_span_ms(s->exchange_lifetime);
  for (coap_exchange &x : s->exchanges) {
    if (!x.live || x.mid != mid || x.type != COAP_TYPE_CON || now - x.at_ms >= life) continue;
    if (!best || earlier(best->order, x.order)) best = &x;
  }
  return best;
}

// The confirmable request whose first answer a non-confirmable response
// under its token is: the peer has no way to ask for that answer again once
// it holds our empty ACK (or once the answer overtook it), so one datagram
// lost on the way would leave its request unanswered for good.
coap_exchange *deferred_exchange(coap_session *s, const coap_packet *m) {
  if (m->type != COAP_TYPE_NON || m->code < 65 || !m->token_len) return nullptr;
  const uint32_t now = coap_now_ms(), life = coap_span_ms(s->exchange_lifetime);
  coap_exchange *best = nullptr;
  for (coap_exchange &x : s->exchanges) {
    if (!x.live || x.type != COAP_TYPE_CON || x.answered_apart || now - x.at_ms >= life) continue;
    // Answered on its ACK already (or refused with a reset).
    if (x.reply && !x.acked_empty) continue;
    if (x.token_len != m->token_len || memcmp(x.token, m->token, x.token_len) != 0) continue;
    if (!best || earlier(best->order, x.order)) best = &x;
  }
  return best;
}

// The receiver's answer to an exchange already acknowledged empty:
// a confirmable message of its own under the request's token, sent and
// retransmitted as a transaction that nobody is called back for. A
// non-confirmable answer keeps the new message id it was made with.
int32_t send_separately(coap_session *s, const coap_packet *answer, coap_exchange *x) {
  coap_packet copy = *answer;
  if (copy.type != COAP_TYPE_NON) copy.mid = coap_next_mid(s);
  copy.type = COAP_TYPE_CON;
  coap_packet_set_token(&copy, x->token, x->token_len);
  x->answered_apart = 1;
  coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP: answer of message id %u sent separately as %u\n", x->mid,
           copy.mid);
  int found = 1;
  coap_pool *pool = coap_session_pool(s, &found);
  if (!found) return COAP_INTERNAL_5_00;
  auto *t = static_cast<coap_transaction *>(coap_mem_alloc(nullptr, sizeof(coap_transaction)));
  if (!t) return COAP_INTERNAL_5_00;
  memset(t, 0, sizeof *t);
  t->buffer = static_cast<uint8_t *>(coap_mem_alloc(pool, coap_packet_serialized_size(&copy)));
  if (t->buffer) t->buffer_len = static_cast<uint16_t>(coap_serialize_message(&copy, t->buffer));
  if (!t->buffer_len) {
    coap_mem_free(pool, t->buffer);
    coap_mem_free(nullptr, t);
    return COAP_INTERNAL_5_00;
  }
  t->mid = copy.mid;
  t->session_handle = s->conn;
  coap_mutex_lock(s->mutex, FILE_NAME, __LINE__);
  s->transactions = static_cast<coap_transaction *>(coap_list_add(s->transactions, t));
  const int32_t rc = transaction_send(s, t);
  coap_mutex_unlock(s->mutex, FILE_NAME, __LINE__);
  return rc;
}

f3_msg_const_full log_record(const char *file, int line, uint32_t level) {
  return {{static_cast<uint16_t>(line), kLogSsid, level, {"%s"}}, file};
}

void send_line(const f3_msg_const_full &rec, const char *format, va_list ap) {
  char text[kLogSize];
  vsnprintf(text, sizeof text, format, ap);
  f3_msg_sprintf_n(&rec, 1, text);
}

// A line already known to be wanted.
__attribute__((format(printf, 2, 3))) void send_wanted(const f3_msg_const_full &rec, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  send_line(rec, format, ap);
  va_end(ap);
}

// The thread's id and priority are looked up only for a line that is kept.
void log_mutex(bool lock, vekt_mutex_t *mutex, const char *file, int line) {
  const f3_msg_const_full rec = log_record(file, line, COAP_LOG_INFO);
  if (!f3_msg_sprintf_wanted(&rec)) return;
  vekt_thread_t self = vekt_thread_get_id();
  const unsigned tid = static_cast<unsigned>(reinterpret_cast<uintptr_t>(self));
  if (lock)
    send_wanted(rec, "[%s,%d] >>>>>> LOCK MUTEX %p SUCCESS for tid: %u with prio: %d", file, line,
                static_cast<void *>(mutex), tid, vekt_thread_get_priority(self));
  else
    send_wanted(rec, "[%s,%d] >>>>>> UNLOCK MUTEX %p SUCCESS for tid: %u with prio: %d", file, line,
                static_cast<void *>(mutex), tid, vekt_thread_get_priority(self));
}

}  // namespace

extern "C" {

void coap_log(const char *file, int line, uint32_t level, const char *format, ...) {
  const f3_msg_const_full rec = log_record(file, line, level);
  // Most lines are dropped by their level: formatting each first cost a GET
  // tens of formatted prints.
  if (!f3_msg_sprintf_wanted(&rec)) return;
  va_list ap;
  va_start(ap, format);
  send_line(rec, format, ap);
  va_end(ap);
}

int coap_mutex_lock(vekt_mutex_t *mutex, const char *file, int line) {
  if (!mutex) return 0;
  vekt_pimutex_lock(mutex);
  log_mutex(true, mutex, file, line);
  return 0;
}

int coap_mutex_unlock(vekt_mutex_t *mutex, const char *file, int line) {
  if (!mutex) return 0;
  log_mutex(false, mutex, file, line);
  vekt_pimutex_unlock(mutex);
  return 0;
}

int coap_engine_held(void) {
  if (!coap_engine_mutex) return 0;
  const TX_THREAD *owner = coap_engine_mutex->u.kernel.tx_mutex_owner;
  return owner && owner == tx_thread_identify() ? 1 : 0;
}

void coap_hex_dump(const uint8_t *data, uint32_t length) {
  char line[21 * 3 + 1];
  for (uint32_t at = 0; at < length; at += 21) {
    uint32_t n = 0;
    for (uint32_t i = at; i < length && i < at + 21; i++) n += snprintf(line + n, sizeof line - n, "%02X ", data[i]);
    coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "%s", line);
  }
}

void coap_hex_dump_offset(const uint8_t *data, uint32_t length) {
  char line[8 + 16 * 3 + 1];
  for (uint32_t at = 0; at < length; at += 16) {
    uint32_t n = snprintf(line, sizeof line, "%07X ", at);
    for (uint32_t i = at; i < length && i < at + 16; i++) n += snprintf(line + n, sizeof line - n, "%02X ", data[i]);
    coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "%s", line);
  }
}

int coap_itoa(char *buffer, uint32_t size, int32_t value) {
  char tmp[16];
  const int n = snprintf(tmp, sizeof tmp, "%ld", static_cast<long>(value));
  if (!buffer || n < 0 || static_cast<uint32_t>(n) > size - 1 || size == 0) return -1;
  memcpy(buffer, tmp, static_cast<uint32_t>(n) + 1);
  return n;
}

void *coap_list_add(void *head, void *node) {
  auto *h = static_cast<id_node *>(head);
  auto *n = static_cast<id_node *>(node);
  if (!h || n->id < h->id) {
    n->next = h;
    return n;
  }
  id_node *at = h;
  while (at->next && at->next->id < n->id) at = at->next;
  n->next = at->next;
  at->next = n;
  return h;
}

void *coap_list_remove(void *head, uint16_t id, void **removed) {
  auto *h = static_cast<id_node *>(head);
  if (removed) *removed = nullptr;
  id_node **at = &h;
  while (*at && (*at)->id != id) at = &(*at)->next;
  if (*at) {
    id_node *n = *at;
    *at = n->next;
    n->next = nullptr;
    if (removed) *removed = n;
  }
  return h;
}

// The board's 19.2 MHz count, as the IP stack's clock reads it: it runs
// from the start, before the time services are up.
uint32_t coap_now_ms(void) { return static_cast<uint32_t>(board_clock_now() / 19200u); }
uint32_t coap_now_secs(void) { return static_cast<uint32_t>(board_clock_now() / 19200000u); }

coap_pool *coap_session_pool(const coap_session *s, int *found) {
  if (found) *found = 1;
  if (!s || !s->module) return nullptr;
  // A loaded application's records live in its byte pool: the tenth word
  // of the user-space data it registered under its client id.
  net_shm_entry *e = net_shm_find(s->client_id, kShmKind);
  const auto *m = static_cast<const vekt_module_mem_areas *>(s->module);
  if (e && e->region && e->region >= m->data_start && static_cast<uint64_t>(e->region) + 40u <= m->data_end) {
    uint32_t pool = 0;
    memcpy(&pool, reinterpret_cast<const void *>(static_cast<uintptr_t>(e->region + 36u)), 4);
    // Only a pool the kernel made for this module over its own data: a
    // record the module laid out itself could name firmware memory as its
    // area, and the engine would then write datagrams there.
    auto *record = reinterpret_cast<TX_BYTE_POOL *>(static_cast<uintptr_t>(pool));
    if (pool >= m->data_start && static_cast<uint64_t>(pool) + sizeof(TX_BYTE_POOL) <= m->data_end &&
        txm_module_manager_byte_pool_owned(static_cast<const TXM_MODULE_INSTANCE *>(s->module), record))
      return reinterpret_cast<coap_pool *>(record);
  }
  if (found) *found = 0;
  return nullptr;
}

uint32_t coap_span_ms(uint64_t seconds) {
  return seconds >= COAP_MAX_SPAN_MS / 1000u ? COAP_MAX_SPAN_MS : static_cast<uint32_t>(seconds * 1000u);
}

uint32_t coap_exchange_lifetime(const coap_session *s) {
  if (!s) return 247;
  double power = 1;
  for (uint32_t i = 0; i < s->max_retransmit; i++) power *= 2;
  const double life = s->ack_timeout * (power - 1) * s->ack_random_factor + 2.0 * s->max_latency + s->ack_timeout;
  // An application's parameters may ask for more than a deadline can hold
  // (or for a negative or undefined factor): the lifetime stays within the
  // millisecond deadlines it is added to.
  constexpr double kMax = COAP_MAX_SPAN_MS / 1000u;
  uint32_t v = static_cast<uint32_t>(kMax);
  if (life < kMax) v = life > 0 ? static_cast<uint32_t>(life) : 0u;  // an undefined one compares false
  coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP EXCHANGE LIFETIME %lu\n", static_cast<unsigned long>(v));
  return v;
}

coap_session *coap_create_session(const coap_session_config *config) {
  if (!config) return nullptr;
  auto *s = static_cast<coap_session *>(coap_mem_alloc(nullptr, sizeof(coap_session)));
  if (!s) return nullptr;
  memset(s, 0, sizeof *s);
  s->sock = -1;
  s->receive_cb = reinterpret_cast<zubo_coap_receive_cb>(static_cast<uintptr_t>(config->receive_cb));
  s->app_data = config->app_data;
  s->max_retransmit = static_cast<uint8_t>(config->max_retransmit);
  s->ack_timeout = config->ack_timeout;
  memcpy(&s->ack_random_factor, &config->ack_random_factor, sizeof(double));
  s->max_latency = config->max_latency;
  s->sec_mode = ZUBO_COAP_SEC_NONE;
  s->exchange_lifetime = coap_exchange_lifetime(s);
  s->module = zubo_handles::caller_module();
  {
    engine_lock hold;
    for (;;) {
      uint32_t id = secure_random_u32();
      bool taken = id == 0;
      for (coap_session *o = coap_session_list; o && !taken; o = o->next) taken = o->client_id == id;
      if (!taken) {
        s->client_id = id;
        break;
      }
    }
  }
  coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "##############COAP REGISTER CLIENT ex value %lu\n",
           static_cast<unsigned long>(s->exchange_lifetime));
  s->mutex = static_cast<vekt_mutex_t *>(coap_mem_alloc(nullptr, sizeof(vekt_mutex_t)));
  if (!s->mutex) {
    coap_mem_free(nullptr, s);
    return nullptr;
  }
  memset(s->mutex, 0, sizeof(vekt_mutex_t));
  vekt_pimutex_init(s->mutex);
  engine_lock hold;
  s->next = coap_session_list;
  coap_session_list = s;
  return s;
}

coap_session *coap_find_session_by_client_id(uint32_t client_id) {
  if (!client_id || !coap_engine_mutex) return nullptr;
  engine_lock hold;
  for (coap_session *s = coap_session_list; s; s = s->next)
    if (s->client_id == client_id) return s;
  return nullptr;
}

uint16_t coap_next_mid(coap_session *s) { return s->next_mid++; }

void coap_block1_free(coap_block1_state *state) {
  if (!state) return;
  coap_mem_free(nullptr, state->buffer);
  coap_mem_free(nullptr, state);
}

int coap_close(coap_session *s) {
  if (!s) return 0;
  engine_lock hold;
  coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "coap : coap_close() %p\n", static_cast<void *>(s));
  coap_pool *pool = coap_session_pool(s, nullptr);
  {
    session_lock inner(s);
    // A transaction still open is ended for its owner as a reconnect ends
    // it (no response): the owner frees its message in the callback, and
    // a message dropped here unreported would never be freed. One without
    // a callback takes its message with it, as when it ends unanswered.
    while (coap_transaction *t = s->transactions) {
      t->session_handle = nullptr;
      coap_transaction_remove(s, t);
      if (!t->callback) {
        coap_mem_free(pool, t->buffer);
        t->buffer = nullptr;
        if (coap_packet *m = t->message) {
          coap_packet_free_options(m, pool);
          coap_mem_free(pool, m->payload);
          coap_mem_free(pool, m);
          t->message = nullptr;
        }
      } else if (coap_transaction_report *r = coap_transaction_report_new(t, pool)) {
        coap_transaction_report_deliver(s, t, r, nullptr, pool);
      }
      coap_transaction_free(t, pool);
    }
    coap_block1_free(s->block1);
    s->block1 = nullptr;
    coap_exchanges_clear(s);
    for (coap_session **at = &coap_session_list; *at; at = &(*at)->next)
      if (*at == s) {
        *at = s->next;
        break;
      }
    coap_connection_free(s->conn);
    s->conn = nullptr;
    if (s->ssl_obj) SSL_obj_free(s->ssl_obj);
    s->ssl_obj = 0;
  }
  vekt_pimutex_destroy(s->mutex);
  coap_mem_free(nullptr, s->mutex);
  coap_mem_free(nullptr, s);
  return 0;
}

int32_t coap_send_message(coap_session *s, coap_packet *message, coap_connection *handle, uint16_t *mid_out) {
  (void)handle;
  if (!s || !message) return COAP_INTERNAL_5_00;
  if (mid_out) *mid_out = message->mid;
  coap_exchange *answered = nullptr;
  if (message->type == COAP_TYPE_ACK || message->type == COAP_TYPE_RST) {
    answered = answered_exchange(s, message->mid);
    if (answered && answered->acked_empty && message->type == COAP_TYPE_ACK && message->code != 0)
      return send_separately(s, message, answered);
  } else if (coap_exchange *x = deferred_exchange(s, message)) {
    return send_separately(s, message, x);
  }
  // An empty message carries no token (a peer takes one with a token as a
  // format error and never hears the acknowledgement).
  coap_packet empty;
  coap_packet *out = message;
  if (message->code == 0 && message->token_len) {
    empty = *message;
    empty.token_len = 0;
    out = &empty;
  }
  const uint32_t size = coap_packet_serialized_size(out);
  coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "Size to allocate: %d", static_cast<int>(size));
  int found = 1;
  coap_pool *pool = coap_session_pool(s, &found);
  if (!found) {
    coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP:Failed to Allocate User Space memory\n");
    return COAP_INTERNAL_5_00;
  }
  auto *buffer = static_cast<uint8_t *>(coap_mem_alloc(pool, size));
  if (!buffer) {
    coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR,
             pool ? "COAP:Failed to Allocate User Space memory\n" : "COAP: Memory Allocation Failed\n");
    return COAP_INTERNAL_5_00;
  }
  const uint32_t len = coap_serialize_message(out, buffer);
  coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "coap_serialize_message() returned %d", static_cast<int>(len));
  int32_t rc = COAP_INTERNAL_5_00;
  if (len) rc = coap_buffer_send(s, buffer, len, s->app_data, nullptr);
  // Kept for the peer's copies of the message it answers, sent or not: a
  // copy then carries it out again.
  if (answered && len && len <= UINT16_MAX) {
    auto *keep = static_cast<uint8_t *>(coap_mem_alloc(nullptr, len));
    if (keep) {
      memcpy(keep, buffer, len);
      coap_mem_free(nullptr, answered->reply);
      answered->reply = keep;
      answered->reply_len = static_cast<uint16_t>(len);
    }
    if (message->type == COAP_TYPE_ACK && message->code == 0) answered->acked_empty = 1;
  }
  coap_mem_free(pool, buffer);
  message->buffer = nullptr;
  return rc;
}

coap_exchange *coap_exchange_find(coap_session *s, uint16_t mid, const uint8_t *token, uint8_t token_len) {
  if (!s) return nullptr;
  const uint32_t now = coap_now_ms(), life = coap_span_ms(s->exchange_lifetime);
  coap_exchange *found = nullptr;
  for (coap_exchange &x : s->exchanges) {
    if (!x.live) continue;
    if (now - x.at_ms >= life) {
      release(&x);
      continue;
    }
    if (!found && x.mid == mid && x.token_len == token_len && (!token_len || memcmp(x.token, token, token_len) == 0))
      found = &x;
  }
  return found;
}

void coap_exchanges_clear(coap_session *s) {
  if (!s) return;
  for (coap_exchange &x : s->exchanges) release(&x);
}

int coap_find_transaction(coap_session *s, coap_connection *handle, const coap_packet *message,
                          coap_transaction **out) {
  for (coap_transaction *t = s->transactions; t; t = t->next) {
    if (!coap_session_is_same(t->session_handle, handle)) continue;
    const bool by_mid =
        !t->ack_received && (message->type == COAP_TYPE_ACK || message->type == COAP_TYPE_RST) && message->mid == t->mid;
    if (by_mid || coap_transaction_token_match(t, message)) {
      if (out) *out = t;
      return 1;
    }
  }
  return 0;
}

void coap_free_received(coap_session *s, coap_packet *message) {
  if (!message) return;
  coap_pool *pool = coap_session_pool(s, nullptr);
  coap_packet_free_options(message, pool);
  coap_mem_free(pool, message->payload);
  coap_mem_free(pool, message->buffer);
  coap_mem_free(pool, message);
}

void coap_handle_packet(coap_session *s, uint8_t *data, uint32_t length, coap_connection *conn) {
  coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP:COAP_HANDLE_PACKET");
  int found = 1;
  coap_pool *pool = coap_session_pool(s, &found);
  if (s->module && !found) {
    coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP:MODULE APPLICATION : uspace Memory Pointer not found\n");
    return;
  }
  if (pool) coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP: user_space_address Found\n");
  coap_packet *msg = new_record(pool);
  uint8_t *copy = nullptr;
  if (!msg) {
    coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR,
             pool ? "COAP: Uspace Memory Allocation Failed\n" : "COAP: Memory Allocation Failed\n");
    return;
  }
  uint32_t rc;
  if (pool) {
    coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP:MODULE APPLICATION Allocate Memory from USPACE POOL\n");
    if (length > COAP_RX_BUFFER_SIZE) length = COAP_RX_BUFFER_SIZE;
    copy = static_cast<uint8_t *>(coap_mem_alloc(pool, length));
    if (!copy) {
      coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP: Uspace Memory Allocation Failed\n");
      coap_mem_free(pool, msg);
      return;
    }
    memcpy(copy, data, length);
    rc = coap_packet_parse(msg, copy, length, pool);
    // The record's strings point into the copy: it goes with the record.
    msg->buffer = copy;
  } else {
    coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP: Application in Kernel Mode\n");
    rc = coap_packet_parse(msg, data, length, nullptr);
    msg->buffer = nullptr;
  }
  // A message that cannot be read, or whose code is of a reserved class
  // (1, 6 or 7), is rejected: a reset when it is confirmable, nothing
  // otherwise. It is never answered with a response code.
  const uint8_t code_class = static_cast<uint8_t>(msg->code >> 5);
  if (rc == COAP_PARSE_FORMAT_ERROR || (rc == 0 && (code_class == 1 || code_class >= 6))) {
    const bool con = length >= 1 && ((data[0] >> 4) & 3u) == COAP_TYPE_CON;
    const uint16_t mid = length >= 4 ? static_cast<uint16_t>(data[2] << 8 | data[3]) : 0;
    coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP: message id %u malformed, %s\n", mid,
             con ? "rejected with a reset" : "dropped");
    coap_packet owned = *msg;
    if (con) {
      coap_packet_init(msg, COAP_TYPE_RST, 0, mid);
      coap_send_message(s, msg, conn, nullptr);
    }
    *msg = owned;
    coap_free_received(s, msg);
    return;
  }
  if (rc != 0) {
    coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP: Message parsing failed %u.%2u", rc >> 5, rc & 31u);
    const uint8_t code = static_cast<uint8_t>(rc >= COAP_PARSE_NO_MEMORY ? COAP_INTERNAL_5_00 : rc);
    const uint16_t mid = length >= 4 ? static_cast<uint16_t>(data[2] << 8 | data[3]) : 0;
    // Keep what the record owns so that it is freed after the answer.
    coap_packet owned = *msg;
    coap_packet_init(msg, COAP_TYPE_ACK, code, mid);
    // The codec names only the errors it found in the message; a copy it
    // could not make leaves the text of some earlier message's error.
    if (rc < COAP_PARSE_NO_MEMORY)
      coap_packet_set_payload(msg, coap_parse_error_text, static_cast<uint32_t>(strlen(coap_parse_error_text)));
    coap_send_message(s, msg, conn, nullptr);
    *msg = owned;
    coap_free_received(s, msg);
    return;
  }
  coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "Parsed: ver %u, type %u, tkl %u, code %u.%.2u, mid %u, Contenttype: %d",
           msg->version, msg->type, msg->token_len, msg->code >> 5, msg->code & 31u, msg->mid,
           coap_option_is_set(msg, COAP_OPT_CONTENT_FORMAT) ? msg->content_format : -1);
  coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "Payload: %.*s", static_cast<int>(msg->payload_len),
           msg->payload ? reinterpret_cast<const char *>(msg->payload) : "");
  // A message the peer sends again (it did not hear our answer) is answered
  // again and not handed on a second time; a non-confirmable one is dropped.
  // One dropped here unread is forgotten: its copy gets its chance.
  coap_exchange *fresh = nullptr;
  if ((msg->type == COAP_TYPE_CON || msg->type == COAP_TYPE_NON) && msg->code != 0) {
    if (coap_exchange *x = coap_exchange_find(s, msg->mid, msg->token, msg->token_len)) {
      coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP: duplicate of message id %u\n", msg->mid);
      if (msg->type == COAP_TYPE_CON) answer_again(s, x);
      coap_free_received(s, msg);
      return;
    }
    fresh = remember(s, msg);
  }
  coap_transaction *t = nullptr;
  if (!coap_find_transaction(s, conn, msg, &t)) {
    switch (msg->type) {
    case COAP_TYPE_CON:
    case COAP_TYPE_NON:
      if (msg->code) {
        coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP: Client DL Request Callback Called\n");
        if (s->receive_cb)
          s->receive_cb(s->client_id, msg, s->app_data);
        else
          coap_free_received(s, msg);
        coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "CoAP: Client DL Request Callback Returned with Status %d \n", 0);
        return;
      }
      if (msg->type == COAP_TYPE_CON) {
        coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP: Received CON:NON request message type\n");
        coap_packet ack;
        send_empty_ack(s, &ack, msg->mid, 0);
        coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP: Sending ACK for CON message Request\n");
      } else {
        coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP: Empty message with NON CON is invalid \n");
      }
      break;
    case COAP_TYPE_ACK:
      coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP: Dropping this ACK as TRANSACTION not found \n");
      break;
    default:
      coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP: Received NON CON request message type\n");
      if (s->receive_cb) {
        s->receive_cb(s->client_id, msg, s->app_data);
        return;
      }
      break;
    }
    coap_free_received(s, msg);
    return;
  }
  switch (msg->type) {
  case COAP_TYPE_CON:
    if (t->separate_response) {
      coap_packet *ack = new_record(pool);
      if (!coap_transaction_handle_response(s, conn, msg, ack, pool)) {
        if (fresh) release(fresh);
        coap_free_received(s, msg);
      }
      if (ack) coap_mem_free(pool, ack);
      return;
    }
    coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP:CON Message Recieved before getting ACK with MID : %u \n",
             msg->mid);
    if (fresh) release(fresh);
    break;
  case COAP_TYPE_NON:
    if (msg->code) {
      if (!coap_transaction_handle_response(s, conn, msg, nullptr, pool)) {
        if (fresh) release(fresh);
        coap_free_received(s, msg);
      }
      return;
    }
    coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP:TF Empty message with NON CON is invalid \n");
    break;
  case COAP_TYPE_ACK:
    // A confirmable response or notification waits for nothing after its
    // acknowledgement: only a request has a separate response pending.
    if (msg->code == 0 && !t->separate_response && t->message && t->message->code >= 1 && t->message->code <= 4) {
      coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP:TF Got an Empty ACK , Response pending\n");
      t->send_count = static_cast<uint8_t>(s->max_retransmit + 2u);
      t->separate_response = 1;
      t->ack_received = 1;
      t->deadline_ms += coap_span_ms(s->exchange_lifetime);
      break;
    }
    if (!coap_transaction_handle_response(s, conn, msg, nullptr, pool)) coap_free_received(s, msg);
    return;
  default: {
    coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP:RST MESSAGE RECEIVED  \n");
    // The receive callback owns the reset; the transaction is completed
    // from a copy of its header and its callback gets no response, so the
    // record is freed exactly once.
    coap_packet header = *msg;
    header.buffer = nullptr, header.payload = nullptr, header.payload_len = 0;
    header.uri_path = header.uri_query = header.location_path = nullptr;
    coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP: Client DL Request Callback Called for RESET MESAGE\n");
    if (s->receive_cb)
      s->receive_cb(s->client_id, msg, s->app_data);
    else
      coap_free_received(s, msg);
    coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP:TF Client DL Request Returned for RESET MESAGE\n");
    coap_transaction_handle_response(s, conn, &header, nullptr, pool);
    return;
  }
  }
  coap_free_received(s, msg);
}

uint32_t coap_block1_handler(coap_block1_state **state, uint16_t mid, const uint8_t *data, uint32_t length,
                             uint16_t block_size, uint32_t block_num, uint8_t more, uint8_t **out,
                             int32_t *out_length) {
  (void)mid;
  if (!state || !data || !out || !out_length) {
    coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "NULL ARGUMENT PASSED");
    return COAP_INTERNAL_5_00;
  }
  if (block_num == 0) {
    if (!*state) {
      *state = static_cast<coap_block1_state *>(coap_mem_alloc(nullptr, sizeof(coap_block1_state)));
      if (!*state) return COAP_INTERNAL_5_00;
      memset(*state, 0, sizeof **state);
    } else {
      coap_mem_free(nullptr, (*state)->buffer);
      (*state)->buffer = nullptr;
      (*state)->length = 0;
    }
    (*state)->buffer = static_cast<uint8_t *>(coap_mem_alloc(nullptr, length));
    if (!(*state)->buffer) return COAP_INTERNAL_5_00;
    memcpy((*state)->buffer, data, length);
    (*state)->length = length;
    (*state)->last_num = 0;
  } else {
    coap_block1_state *st = *state;
    if (!st) return COAP_REQUEST_INCOMPLETE_4_08;
    if (block_num > st->last_num) {
      if (st->length != static_cast<uint32_t>(block_size) * block_num) return COAP_REQUEST_INCOMPLETE_4_08;
      if (st->length + length > COAP_BLOCK1_MAX) return 143;
      auto *grown = static_cast<uint8_t *>(coap_mem_alloc(nullptr, st->length + length));
      if (!grown) return COAP_INTERNAL_5_00;
      memcpy(grown, st->buffer, st->length);
      memcpy(grown + st->length, data, length);
      coap_mem_free(nullptr, st->buffer);
      st->buffer = grown;
      st->length += length;
      st->last_num = block_num;
    } else {
      coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP: ***** Block1handler OOO or Duplicate Pkts Recieved*****\n");
    }
  }
  if (more) {
    *out_length = -1;
    return COAP_CONTINUE_2_31;
  }
  *out = (*state)->buffer;
  *out_length = static_cast<int32_t>((*state)->length);
  return 0;
}

int coap_session_block1_receive(uint32_t client_id, coap_packet *message, uint16_t block_size, uint32_t *code) {
  if (!message || !code || !client_id || !coap_engine_mutex) return -1;
  // The store is the session's: it is reached here only under the session
  // mutex, which its release in coap_close takes too.
  engine_lock hold;
  coap_session *s = coap_session_list;
  while (s && s->client_id != client_id) s = s->next;
  if (!s) return -1;
  session_lock inner(s);
  static const uint8_t kNothing = 0;
  uint8_t *whole = nullptr;
  int32_t length = 0;
  *code = coap_block1_handler(&s->block1, message->mid, message->payload ? message->payload : &kNothing,
                              message->payload_len, block_size, message->block1_num, message->block1_more, &whole,
                              &length);
  if (*code != 0) return 0;
  // The whole upload becomes the message's payload, in the place the
  // engine gave its payload, so that it goes with the message.
  coap_pool *pool = coap_session_pool(s, nullptr);
  auto *copy = static_cast<uint8_t *>(coap_mem_alloc(pool, length > 0 ? static_cast<uint32_t>(length) : 1u));
  if (!copy) return -1;
  if (length > 0) memcpy(copy, whole, static_cast<size_t>(length));
  coap_mem_free(pool, message->payload);
  message->payload = copy;
  message->payload_len = static_cast<uint16_t>(length);
  return 0;
}

void coap_task_pass(void) {
  const uint32_t now = coap_now_ms();
  zubo_fd_set_t readset;
  zubo_fd_zero(&readset);
  uint32_t live = 0;
  {
    engine_lock hold;
    for (coap_session *s = coap_session_list; s; s = s->next)
      if (s->sock != -1) live++;
  }
  if (live == 0) {
    coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP: CoAP Blocked because no connection in the list yet\n");
    vekt_signal_wait(&coap_signal, COAP_SIGNAL_CONNECTED, 0);
    vekt_signal_clear(&coap_signal, COAP_SIGNAL_CONNECTED);
    coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP:CoAP Unblocked\n");
    return;
  }
  {
    engine_lock hold;
    for (coap_session *s = coap_session_list; s; s = s->next) {
      if (s->sock == -1 || s->invalid) continue;
      session_lock inner(s);
      zubo_fd_set(s->sock, &readset);
      coap_transaction_step(s, now);
    }
  }
  const int32_t n = zubo_select(&readset, nullptr, nullptr, kSelectMs);
  if (n <= 0) {
    coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "coap: zubo_select(): %d\n", static_cast<int>(n));
    if (n < 0) {
      engine_lock hold;
      for (coap_session *s = coap_session_list; s; s = s->next)
        if (s->resumed) {
          s->resumed = 0;
          coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "coap: isResumed:%d for cli: %u\r\n", 0,
                   static_cast<unsigned>(s->client_id));
        }
      // A select error would otherwise spin: give the other tasks the time.
      net_sleep_ms(kSelectMs);
    }
    return;
  }
  memset(g_rx, 0, sizeof g_rx);
  engine_lock hold;
  for (coap_session *s = coap_session_list; s; s = s->next) {
    if (s->sock == -1 || s->invalid || !zubo_fd_isset(s->sock, &readset)) continue;
    if (s->resumed) {
      s->resumed = 0;
      coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "coap: isResumed:%d for cli: %u\r\n", 0,
               static_cast<unsigned>(s->client_id));
      continue;
    }
    int32_t got = zubo_recvfrom(s->sock, g_rx, sizeof g_rx, ZUBO_MSG_PEEK, nullptr, nullptr);
    coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "coap: numBytes recieved %d\n", static_cast<int>(got));
    if (got == 0) {
      coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "Recvd a Zero length UDP packet dropping it!!");
      zubo_recvfrom(s->sock, g_rx, sizeof g_rx, 0, nullptr, nullptr);
      continue;
    }
    if (got < 0) {
      const int32_t err = zubo_errno(s->sock);
      // Nothing to read is no fault of the socket: a descriptor number
      // reused by a new session can be marked by a select made for the
      // closed one, and an invalid session would never be served again.
      if (err == ZUBO_EWOULDBLOCK) continue;
      coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "There seems to be an error : %d on the socket; Marking it as invalid",
               static_cast<int>(err));
      s->invalid = 1;
      continue;
    }
    if (!s->conn) {
      coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP: not able to find the connection\n");
      zubo_recvfrom(s->sock, g_rx, sizeof g_rx, 0, nullptr, nullptr);
      break;
    }
    if (s->conn->ssl) {
      got = SSL_read(s->conn->ssl, g_rx, sizeof g_rx);
      coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP:ssl read returns: %d\n", static_cast<int>(got));
    } else {
      got = zubo_recvfrom(s->sock, g_rx, sizeof g_rx, 0, nullptr, nullptr);
    }
    if (got <= 0) continue;
    coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP:UPdated last packet time\n");
    s->conn->last_packet_time = coap_now_secs();
    session_lock inner(s);
    coap_handle_packet(s, g_rx, static_cast<uint32_t>(got), s->conn);
  }
}

void coap_rcinit(void) { coap_init(); }

int coap_init(void) {
  if (!g_signal_ready) {
    vekt_signal_init(&coap_signal);
    g_signal_ready = true;
  }
  vekt_signal_clear(&coap_signal, COAP_SIGNAL_CONNECTED);
  return 0;
}

void coap_engine_reset(void) {
  // The sessions and the mutex of a boot before lay in its system heap,
  // which went with it, as did the kernel's list of mutexes.
  coap_session_list = nullptr;
  coap_engine_mutex = nullptr;
  g_signal_ready = false;
  g_stop = 0;
  coap_init();
  coap_engine_mutex = static_cast<vekt_mutex_t *>(coap_mem_alloc(nullptr, sizeof(vekt_mutex_t)));
  if (!coap_engine_mutex) return;
  memset(coap_engine_mutex, 0, sizeof(vekt_mutex_t));
  vekt_pimutex_init(coap_engine_mutex);
}

void coap_task(uint32_t) {
  g_stop = 0;
  rcinit_handshake_startup();
  coap_engine_mutex = static_cast<vekt_mutex_t *>(coap_mem_alloc(nullptr, sizeof(vekt_mutex_t)));
  if (coap_engine_mutex) {
    memset(coap_engine_mutex, 0, sizeof(vekt_mutex_t));
    vekt_pimutex_init(coap_engine_mutex);
  }
  if (zubo_register_handler_range(ZUBO_COAP_ID_BASE, ZUBO_COAP_ID_COUNT, zubo_coap_dispatch) != 0)
    coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP: module-call range not registered\n");
  g_task_tid = vekt_thread_get_id();
  while (g_stop == 0) coap_task_pass();
}

}  // extern "C"
