// The transaction layer of the CoAP engine: a confirmable message sent and
// sent again with exponential back-off until an acknowledgement, a reset, a
// response or the give-up, and the 32-byte report its callback receives.
#include <string.h>

#include "coap_engine.h"
#include "net_os.h"

#define FILE_NAME "transaction"

namespace {

constexpr uint32_t kModuleReportHoldMs = 200;

void free_message(coap_pool *pool, coap_packet *m) {
  if (!m) return;
  coap_packet_free_options(m, pool);
  coap_mem_free(pool, m->payload);
  coap_mem_free(pool, m->buffer);
  coap_mem_free(pool, m);
}

// Ends a transaction whose callback nobody takes: the message it holds has
// no other owner.
void finish_without_callback(coap_session *s, coap_transaction *t, coap_pool *pool) {
  coap_transaction_remove(s, t);
  coap_mem_free(pool, t->buffer);
  t->buffer = nullptr;
  if (t->message) t->message->buffer = nullptr;
  free_message(pool, t->message);
  t->message = nullptr;
  coap_transaction_free(t, pool);
}

}  // namespace

extern "C" {

coap_transaction *coap_transaction_new(coap_session *s, const uint8_t *token, coap_packet *message,
                                       uint8_t token_len) {
  if (!s || !message) return nullptr;
  auto *t = static_cast<coap_transaction *>(coap_mem_alloc(nullptr, sizeof(coap_transaction)));
  if (!t) return nullptr;
  memset(t, 0, sizeof *t);
  t->mid = message->mid;
  t->message = message;
  if (token_len) {
    if (token) {
      coap_packet_set_token(message, token, token_len);
    } else {
      // Message id then the time in seconds, both little-endian, cut to
      // the length; bytes 7 and 8 repeat the message id.
      const uint32_t now = coap_now_secs();
      const uint8_t made[8] = {static_cast<uint8_t>(t->mid),       static_cast<uint8_t>(t->mid >> 8),
                               static_cast<uint8_t>(now),          static_cast<uint8_t>(now >> 8),
                               static_cast<uint8_t>(now >> 16),    static_cast<uint8_t>(now >> 24),
                               static_cast<uint8_t>(t->mid),       static_cast<uint8_t>(t->mid >> 8)};
      coap_packet_set_token(message, made, token_len);
    }
  }
  coap_mutex_lock(s->mutex, FILE_NAME, __LINE__);
  s->transactions = static_cast<coap_transaction *>(coap_list_add(s->transactions, t));
  coap_mutex_unlock(s->mutex, FILE_NAME, __LINE__);
  return t;
}

void coap_transaction_remove(coap_session *s, coap_transaction *t) {
  if (!s || !t) return;
  for (coap_transaction **at = &s->transactions; *at; at = &(*at)->next)
    if (*at == t) {
      *at = t->next;
      t->next = nullptr;
      return;
    }
}

void coap_transaction_free(coap_transaction *t, coap_pool *pool) {
  if (!t) return;
  if (t->buffer) {
    coap_mem_free(pool, t->buffer);
    if (t->message) t->message->buffer = nullptr;
  }
  coap_mem_free(nullptr, t);
}

int coap_transaction_token_match(const coap_transaction *t, const coap_packet *message) {
  if (!t || !message) return 0;
  // An acknowledgement answers one message id: with another id it is not
  // this transaction's, whatever token it carries.
  if ((message->type == COAP_TYPE_ACK || message->type == COAP_TYPE_RST) && message->mid != t->mid) return 0;
  if (t->message && coap_option_is_set(t->message, COAP_OPT_TOKEN) && t->message->token_len) {
    return message->token_len == t->message->token_len &&
           memcmp(message->token, t->message->token, message->token_len) == 0;
  }
  return t->ack_received;
}

coap_transaction_report *coap_transaction_report_new(const coap_transaction *t, coap_pool *pool) {
  auto *r = static_cast<coap_transaction_report *>(coap_mem_alloc(pool, sizeof(coap_transaction_report)));
  if (!r) return nullptr;
  memset(r, 0, sizeof *r);
  r->mid = t->mid;
  r->message = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(t->message));
  r->user_data = t->user_data;
  r->ack_received = t->ack_received;
  r->send_count = t->send_count;
  r->deadline_ms = t->deadline_ms;
  return r;
}

void coap_transaction_report_deliver(coap_session *s, coap_transaction *t, coap_transaction_report *r,
                                     coap_packet *response, coap_pool *pool) {
  coap_mem_free(pool, t->buffer);
  t->buffer = nullptr;
  if (t->message) t->message->buffer = nullptr;
  coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO,
           pool ? "COAP: Transaction callback Called in Module Mode\n"
                : "COAP: Transaction callback Called in Kernel Mode\n");
  // From here the callback owns the message (in the report) and the response.
  t->message = nullptr;
  if (t->callback) t->callback(s->client_id, r, response);
  // A module's callback runs later on its own thread, reading the report
  // from its pool: the report outlives the queued call. The hold wakes on
  // time: a deferrable sleep ends only when something else wakes the
  // processor, and with the module waiting for this very answer nothing
  // else may (the task held both mutexes and the module stalled for good).
  if (pool) vekt_timer_sleep_nondeferrable(static_cast<uint64_t>(kModuleReportHoldMs) * VEKT_COUNTS_PER_MS);
  coap_mem_free(pool, r);
}

int32_t transaction_send(coap_session *s, coap_transaction *t) {
  if (!s) return COAP_INTERNAL_5_00;
  int found = 1;
  coap_pool *pool = coap_session_pool(s, &found);
  if (!t->buffer) {
    const uint32_t size = coap_packet_serialized_size(t->message);
    if (s->module && !found) return ZUBO_COAP_NO_MEMORY;
    t->buffer = static_cast<uint8_t *>(coap_mem_alloc(pool, size));
    if (!t->buffer) {
      if (pool) return ZUBO_COAP_NO_MEMORY;
      coap_transaction_remove(s, t);
      coap_transaction_free(t, nullptr);
      return COAP_INTERNAL_5_00;
    }
    t->buffer_len = static_cast<uint16_t>(coap_serialize_message(t->message, t->buffer));
    if (t->buffer_len == 0) {
      coap_transaction_remove(s, t);
      coap_transaction_free(t, pool);
      return COAP_INTERNAL_5_00;
    }
  }
  if (!t->ack_received) {
    // Doubled per retransmission, in seconds, up to what a deadline holds.
    uint64_t wait = s->ack_timeout;
    if (t->send_count == 0)
      t->send_count = 1;
    else
      for (uint32_t i = 1; i < t->send_count && wait < COAP_MAX_SPAN_MS; i++) wait *= 2;
    if (t->send_count <= static_cast<uint32_t>(s->max_retransmit) + 1u) {
      const int32_t rc = coap_buffer_send(s, t->buffer, t->buffer_len, s->app_data, t);
      // A message that never went out stays its sender's, who hears of the
      // failure and frees it: the transaction must not keep it. One of the
      // engine's own (a separate answer, no message) is sent again.
      if (rc != 0 && t->send_count == 1 && t->message) {
        coap_transaction_remove(s, t);
        coap_transaction_free(t, pool);
      }
      if (rc == COAP_SEND_RESUMPTION_FAILED) return ZUBO_COAP_RESUMPTION_FAILED;
      if (rc != 0) return COAP_INTERNAL_5_00;
      t->deadline_ms = (t->send_count == 1 ? coap_now_ms() : t->deadline_ms) + coap_span_ms(wait);
      t->send_count++;
      return 0;
    }
  }
  // Given up, or acknowledged without the separate response in time.
  if (!t->callback) {
    finish_without_callback(s, t, pool);
    return -1;
  }
  coap_transaction_report *r = coap_transaction_report_new(t, pool);
  if (!r) {
    if (pool) coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "USPACE Memory Allocation Failed \n");
    return 0;
  }
  coap_transaction_remove(s, t);
  coap_transaction_report_deliver(s, t, r, nullptr, pool);
  coap_transaction_free(t, pool);
  return -1;
}

int coap_transaction_handle_response(coap_session *s, coap_connection *handle, coap_packet *message,
                                     coap_packet *ack, coap_pool *pool) {
  for (coap_transaction *t = s->transactions; t; t = t->next) {
    if (!coap_session_is_same(t->session_handle, handle)) continue;
    bool reset = false, acked_now = false;
    if (!t->ack_received && (message->type == COAP_TYPE_ACK || message->type == COAP_TYPE_RST) &&
        message->mid == t->mid) {
      t->ack_received = 1;
      acked_now = true;
      reset = message->type == COAP_TYPE_RST;
    }
    if (reset || coap_transaction_token_match(t, message)) {
      if (message->type == COAP_TYPE_CON && ack) {
        coap_packet_init(ack, COAP_TYPE_ACK, 0, message->mid);
        coap_send_message(s, ack, s->conn, nullptr);
      }
      if (message->code == COAP_UNAUTHORIZED_4_01 && t->send_count < s->max_retransmit) {
        t->ack_received = 0;
        t->deadline_ms += coap_span_ms(s->ack_timeout);
        free_message(pool, message);
        return 1;
      }
      // A reset reaches the receive callback, which owns it: the
      // transaction's callback is told without a response.
      coap_packet *response = reset ? nullptr : message;
      if (!t->callback) {
        if (response) free_message(pool, response);
        finish_without_callback(s, t, pool);
        return 1;
      }
      coap_transaction_report *r = coap_transaction_report_new(t, pool);
      if (!r) {
        if (pool) coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "USPACE Memory Allocation Failed \n");
        return 0;
      }
      coap_transaction_remove(s, t);
      coap_transaction_report_deliver(s, t, r, response, pool);
      coap_transaction_free(t, pool);
      return 1;
    }
    if (acked_now) {
      if (message->type != COAP_TYPE_RST) free_message(pool, message);
      const bool request = t->message && t->message->code >= 1 && t->message->code <= 4;
      if (request) {
        t->deadline_ms = coap_now_ms() + coap_span_ms(static_cast<uint64_t>(s->ack_timeout) * t->send_count);
        return 1;
      }
      // A confirmable response or notification is done once acknowledged:
      // its callback hears of the acknowledgement now, without a response.
      if (!t->callback) {
        finish_without_callback(s, t, pool);
        return 1;
      }
      coap_transaction_report *r = coap_transaction_report_new(t, pool);
      if (!r) return 1;
      coap_transaction_remove(s, t);
      coap_transaction_report_deliver(s, t, r, nullptr, pool);
      coap_transaction_free(t, pool);
      return 1;
    }
  }
  return 0;
}

void coap_transaction_step(coap_session *s, uint32_t now_ms) {
  coap_transaction *t = s->transactions;
  while (t) {
    coap_transaction *next = t->next;
    if (static_cast<int32_t>(t->deadline_ms - now_ms) <= 0) transaction_send(s, t);
    t = next;
  }
}

}  // extern "C"
