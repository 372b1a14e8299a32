// The engine's transactions: one per message awaiting transmission, an
// acknowledgement or a response. A confirmable message goes out at most
// three times, T, 2T and 4T seconds apart (T from 3 to 4.5 s); a message
// the network or a DTLS handshake would not take yet is held for the pass,
// which retries it every 5 s up to 11 failures.
#include <stdlib.h>
#include <string.h>

#define LWM2M_SRC "dm-coap-transactions"
#include "dm_coap_engine.h"
#include "nimb_os.h"
#include "ostra_lwm2m_utils_debug.h"

namespace {

const dm_coap_port *g_port;

uint64_t now_s() { return g_port && g_port->now_s ? g_port->now_s() : 0; }

void release_node(Lwm2mList *node) {
  auto *t = reinterpret_cast<dm_coap_transaction *>(node);
  if (t->callback_data_owned) nimb_os_free(t->callback_data);
  nimb_os_free(t);
}

// The owner hears of the end once, after the record is gone, and keeps its
// data: a callback that frees it must not meet a second free in the clear.
void give_up(dm_coap_transaction *t, bool tell) {
  dm_coap_response_cb cb = t->callback;
  void *data = t->callback_data;
  t->callback_data_owned = 0;
  dm_coap_clear_transaction(&t);
  if (tell && cb) cb(data, nullptr);
}

}  // namespace

extern "C" {

void dm_coap_engine_set_port(const dm_coap_port *port) { g_port = port; }
const dm_coap_port *dm_coap_engine_port(void) { return g_port; }

int32_t dm_coap_send_message(const CoapEndpoint *endpoint, const uint8_t *data, uint16_t length) {
  if (endpoint == nullptr || endpoint->address == nullptr) {
    LWM2M_ERR("failed to send - no endpoint\n");
    return -1;
  }
  if (g_port == nullptr || g_port->send == nullptr) return -3;
  int32_t r = g_port->send(endpoint->socket, endpoint->address, data, length);
  if (r == 0) {
    LWM2M_DBG("sent to %p %u bytes\n", (void *)endpoint->address, (unsigned)length);
    return length;
  }
  if (r != 1) LWM2M_ERR(" failed to send transaction - ERR %d ", (int)r);
  return -3;
}

dm_coap_transaction *dm_coap_new_transaction(dm_coap_context *ctx, uint16_t mid, const CoapEndpoint *endpoint) {
  if (ctx == nullptr) return nullptr;
  auto *t = static_cast<dm_coap_transaction *>(nimb_os_malloc(sizeof(dm_coap_transaction)));
  if (t == nullptr) return nullptr;
  memset(t, 0, sizeof *t);
  t->ctx = ctx;
  t->mid = mid;
  if (endpoint) t->endpoint = *endpoint;
  ctx->release_transaction = release_node;
  lwm2m_list_append(&ctx->transactions, &t->link);
  return t;
}

void dm_coap_clear_transaction(dm_coap_transaction **tp) {
  if (tp == nullptr || *tp == nullptr) return;
  dm_coap_transaction *t = *tp;
  LWM2M_DBG("Freeing transaction %u: %p", (unsigned)t->mid, (void *)t);
  t->retrans_timer.expiry = 0;
  lwm2m_list_remove(&t->link);
  release_node(&t->link);
  *tp = nullptr;
}

void dm_coap_clear_all_transactions(dm_coap_context *ctx) {
  if (ctx == nullptr) return;
  while (!lwm2m_list_empty(&ctx->transactions)) {
    auto *t = reinterpret_cast<dm_coap_transaction *>(ctx->transactions.next);
    LWM2M_DBG("clearing transaction with MID %u", (unsigned)t->mid);
    dm_coap_clear_transaction(&t);
  }
}

dm_coap_transaction *dm_coap_get_transaction_by_mid(dm_coap_context *ctx, uint16_t mid) {
  LWM2M_LIST_FOR(dm_coap_transaction, t, &ctx->transactions) {
    if (t->mid == mid) {
      LWM2M_DBG("Found transaction for MID %u: %p", (unsigned)mid, (void *)t);
      return t;
    }
  }
  return nullptr;
}

int dm_coap_find_duplicate_transaction(const uint8_t *message, uint16_t length, const dm_coap_transaction *self,
                                       dm_coap_context *ctx) {
  if (ctx == nullptr || message == nullptr) return 0;
  LWM2M_LIST_FOR(dm_coap_transaction, t, &ctx->transactions) {
    if (t == self || t->message_len != length || length < 4) continue;
    // The same bytes to another server are another request (two servers
    // may hand out the same registration location).
    const net_address *a = t->endpoint.address, *b = self ? self->endpoint.address : nullptr;
    // Addresses come from the network layer's cache: one record a peer.
    if (a && b && a != b) continue;
    // Every new request takes a new id: the same request is the same bytes
    // around the id.
    if (memcmp(t->message, message, 2) == 0 && memcmp(t->message + 4, message + 4, length - 4u) == 0) {
      LWM2M_DBG("Got duplicated transaction!!!");
      return 1;
    }
  }
  return 0;
}

void dm_coap_send_transaction(dm_coap_transaction *t) {
  if (t == nullptr) return;
  uint8_t type = (t->message[0] >> 4) & 3u;
  if (type != DM_COAP_CON) {
    LWM2M_DBG("Sending NON transaction %u", (unsigned)t->mid);
    int32_t r = dm_coap_send_message(&t->endpoint, t->message, t->message_len);
    if (r < 0) {
      // No failure counted: the pass tries it again on every cycle.
      LWM2M_ERR("Error Sending NON transaction %u. ERR %d", (unsigned)t->mid, (int)r);
      return;
    }
    t->sent = 1;
    dm_coap_clear_transaction(&t);
    return;
  }
  if (t->retrans_counter >= DM_COAP_MAX_TRANSMISSIONS) {
    LWM2M_LOG("Timeout reached for transaction %u", (unsigned)t->mid);
    t->retrans_timer.expiry = 0;
    dm_coap_remove_observers_of_endpoint(t->ctx, &t->endpoint);
    give_up(t, true);
    return;
  }
  LWM2M_DBG("Sending CON transaction");
  int32_t r = dm_coap_send_message(&t->endpoint, t->message, t->message_len);
  if (r < 0) {
    LWM2M_ERR("Error Sending CON transaction %u. ERR %d", (unsigned)t->mid, (int)r);
    if (t->send_failures < 0xFF) ++t->send_failures;
    t->last_failure = (uint32_t)now_s();
  } else {
    t->send_failures = 0;
    t->sent = 1;
  }
  if (!t->sent) return;
  LWM2M_DBG("Keeping transaction %u", (unsigned)t->mid);
  if (t->retrans_counter == 0) {
    t->timeout_ms = 3000u + (uint32_t)(rand() % 1501);
    t->retrans_timer.callback = coap_retransmit_transaction;
    t->retrans_timer.data = t;
    LWM2M_DBG("Initial interval %lu msec, count: (%u)", (unsigned long)t->timeout_ms, (unsigned)t->retrans_counter);
  } else {
    t->timeout_ms <<= 1;
    if (t->retrans_counter == 2) t->ack_wait_start = (uint32_t)now_s();
    LWM2M_DBG("Doubled (%u) interval %lu s\n", (unsigned)t->retrans_counter, (unsigned long)(t->timeout_ms / 1000u));
  }
  t->retrans_timer.expiry = now_s() + t->timeout_ms / 1000u;
}

void coap_retransmit_transaction(dm_coap_timer *timer) {
  auto *t = timer ? static_cast<dm_coap_transaction *>(timer->data) : nullptr;
  if (t == nullptr) {
    LWM2M_ERR("No retransmission data in coap_timer!\n");
    return;
  }
  ++t->retrans_counter;
  LWM2M_LOG("Retransmitting %u (%u)\n", (unsigned)t->mid, (unsigned)t->retrans_counter);
  dm_coap_send_transaction(t);
}

void dm_coap_check_transactions(dm_coap_context *ctx) {
  if (ctx == nullptr) return;
  uint64_t now = now_s();
  Lwm2mList *head = &ctx->transactions;
  // Each step may free the transaction it looks at: the next one is taken first.
  for (Lwm2mList *node = head->next, *next = node->next; node != head; node = next, next = node->next) {
    auto *t = reinterpret_cast<dm_coap_transaction *>(node);
    if (t->retrans_timer.expiry != 0 && now >= t->retrans_timer.expiry) {
      coap_retransmit_transaction(&t->retrans_timer);
    } else if (t->sent) {
      if (t->ack_wait_start != 0 && now >= (uint64_t)t->ack_wait_start + DM_COAP_ACK_WAIT_S) {
        LWM2M_ERR("transaction with MID %u: had no proper response for %d seconds: deleting it", (unsigned)t->mid,
                  (int)DM_COAP_ACK_WAIT_S);
        give_up(t, t->callback && t->callback_data && t->callback_data_owned);
      }
    } else if (t->send_failures <= DM_COAP_MAX_SEND_FAILURES) {
      if (t->send_failures == 0 || now >= (uint64_t)t->last_failure + DM_COAP_SEND_RETRY_S)
        dm_coap_send_transaction(t);
    } else {
      LWM2M_ERR("transaction with MID %u failed: deleting it", (unsigned)t->mid);
      give_up(t, t->callback && t->callback_data && t->callback_data_owned);
    }
  }
}

}  // extern "C"
