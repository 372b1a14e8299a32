// The engine's receive path: one datagram per call, parsed into the
// context's request, dispatched to the service (the bridge) and answered
// from a transaction; acknowledgements and resets end the transaction they
// answer. Response payloads are built 124 bytes into the transaction's
// message, where serialising leaves them in place.
#include <limits.h>
#include <stdio.h>
#include <string.h>

#define LWM2M_SRC "dm-coap-engine"
#include "dm_coap_engine.h"
#include "nimb_os.h"
#include "ostra_lwm2m_utils_debug.h"

namespace {

Lwm2mList g_services = {&g_services, &g_services};

bool is_request(uint8_t code) { return code >= DM_COAP_GET && code <= DM_COAP_DELETE; }
bool is_success(uint8_t code) { return (code >> 5) == 2; }

struct answer_error {
  uint8_t code;
  const char *text;
};

// The bytes of an answer sent straight away, or none when it could not be
// built.
uint32_t answer_directly(const CoapEndpoint *ep, const dm_coap_packet *req, uint8_t error, const char *text,
                         uint8_t out[DM_COAP_MAX_MESSAGE]) {
  dm_coap_packet msg;
  if (error == DM_COAP_ERR_PING) {
    dm_coap_init_message(&msg, DM_COAP_RST, DM_COAP_EMPTY, req->mid);
  } else {
    dm_coap_init_message(&msg, DM_COAP_ACK, error >= 192 ? (uint8_t)DM_COAP_500_INTERNAL : error, req->mid);
    // The token lets the peer match the answer to its request.
    dm_coap_set_token(&msg, req->token, req->token_len);
    if (text) dm_coap_set_payload(&msg, text, (uint32_t)strlen(text));
  }
  uint32_t n = dm_coap_serialize_message(nullptr, &msg, out);
  if (n > 0) dm_coap_send_message(ep, out, (uint16_t)n);
  return n;
}

// The request in ctx->request answered into t; the code of an error that
// is answered directly instead, or 0.
answer_error handle_request(dm_coap_context *ctx, const CoapEndpoint *ep, dm_coap_transaction **tp) {
  dm_coap_packet *req = &ctx->request;
  dm_coap_packet *rsp = &ctx->response;
  dm_coap_transaction *t = *tp = dm_coap_new_transaction(ctx, req->mid, ep);
  if (t == nullptr) return {DM_COAP_503_UNAVAILABLE, "NoFreeTraBuffer"};
  if (req->type == DM_COAP_CON)
    dm_coap_init_message(rsp, DM_COAP_ACK, DM_COAP_205_CONTENT, req->mid);
  else
    dm_coap_init_message(rsp, DM_COAP_NON, DM_COAP_205_CONTENT, dm_coap_next_mid(ctx));
  dm_coap_set_token(rsp, req->token, req->token_len);

  uint32_t block_num = 0;
  uint16_t block_size = DM_COAP_PREFERRED_SIZE;
  int32_t offset = 0;
  bool block2 = dm_coap_get_block2(req, &block_num, nullptr, &block_size, nullptr) != 0;
  if (block2) {
    LWM2M_DBG("Blockwise: block request %lu (%u/%u) @ %lu bytes\n", (unsigned long)block_num, (unsigned)block_size,
              (unsigned)DM_COAP_PREFERRED_SIZE, (unsigned long)block_num * block_size);
    if (block_size > DM_COAP_PREFERRED_SIZE) block_size = DM_COAP_PREFERRED_SIZE;
    uint64_t off = (uint64_t)block_num * block_size;
    if (off > (uint64_t)INT32_MAX) {
      LWM2M_ERR("Blockwise: block request offset overflow\n");
      return {DM_COAP_402_BAD_OPTION, "BlockOutOfScope"};
    }
    offset = (int32_t)off;
  }
  const int32_t asked = offset;
  uint8_t *buffer = t->message + DM_COAP_MAX_HEADER_SIZE;
  bool handled = false;
  LWM2M_LIST_FOR(dm_coap_service, s, &g_services) {
    if (s->handler(req, rsp, buffer, DM_COAP_PREFERRED_SIZE, &offset)) {
      handled = true;
      break;
    }
  }
  // Nothing registers resources of its own: a request no service takes has no resource.
  if (!handled) rsp->code = DM_COAP_404_NOT_FOUND;
  if (handled && req->code == DM_COAP_GET) dm_coap_observe_handler(ctx, ep, req, rsp);
  if (rsp->no_response) return {0, nullptr};

  if (handled && dm_coap_is_option(req, DM_COAP_OPT_BLOCK1) && is_success(rsp->code) &&
      !dm_coap_is_option(rsp, DM_COAP_OPT_BLOCK1)) {
    LWM2M_ERR("Block1 NOT IMPLEMENTED\n");
    return {DM_COAP_501_NOT_IMPLEMENTED, "NoBlock1Support"};
  }
  if (handled && block2) {
    if (offset != asked) {
      LWM2M_DBG("Blockwise: blockwise resource, new offset %ld\n", (long)offset);
      dm_coap_set_block2(rsp, block_num, offset != -1 || rsp->payload_len > block_size, block_size);
      if (rsp->payload_len > block_size) rsp->payload_len = block_size;
    } else {
      LWM2M_DBG("Blockwise: unaware resource with payload length %u/%u\n", (unsigned)rsp->payload_len,
                (unsigned)block_size);
      if ((int32_t)rsp->payload_len > offset) {
        uint32_t rest = rsp->payload_len - (uint32_t)offset;
        dm_coap_set_block2(rsp, block_num, rest > block_size, block_size);
        rsp->payload += offset;
        rsp->payload_len = (uint16_t)(rest > block_size ? block_size : rest);
      } else {
        LWM2M_ERR("handle_incoming_data(): block_offset >= response->payload_len\n");
        rsp->code = DM_COAP_402_BAD_OPTION;
        dm_coap_set_payload(rsp, "BlockOutOfScope", 15);
      }
    }
  } else if (handled && offset != 0) {
    LWM2M_DBG("Blockwise: no block option for blockwise resource, using block size %u\n",
              (unsigned)DM_COAP_PREFERRED_SIZE);
    dm_coap_set_block2(rsp, 0, offset != -1, DM_COAP_PREFERRED_SIZE);
    if (rsp->payload_len > DM_COAP_PREFERRED_SIZE) rsp->payload_len = DM_COAP_PREFERRED_SIZE;
  }
  uint32_t n = dm_coap_serialize_message(ctx, rsp, t->message);
  if (n == 0) return {DM_COAP_ERR_SERIALIZE, ctx->error_message};
  t->message_len = (uint16_t)n;
  return {0, nullptr};
}

uint64_t now_s() {
  const dm_coap_port *port = dm_coap_engine_port();
  return port && port->now_s ? port->now_s() : 0;
}

const dm_coap_cached_response *cached_answer(const dm_coap_context *ctx, const struct net_address *from,
                                             const dm_coap_packet *req) {
  uint64_t now = now_s();
  for (const auto &c : ctx->cache)
    if (c.expiry != 0 && c.peer == from && c.mid == req->mid && c.type == req->type && now < c.expiry) return &c;
  return nullptr;
}

void release_cached(dm_coap_cached_response &c) {
  const dm_coap_port *port = dm_coap_engine_port();
  if (c.peer != nullptr && port && port->release_peer) port->release_peer(c.peer);
  c.peer = nullptr;
  c.expiry = 0;
}

void cache_answer(dm_coap_context *ctx, const struct net_address *from, const dm_coap_packet *req,
                  const uint8_t *answer, uint32_t length) {
  dm_coap_cached_response &c = ctx->cache[ctx->cache_next++ % DM_COAP_RESPONSE_CACHE];
  release_cached(c);
  const dm_coap_port *port = dm_coap_engine_port();
  if (from != nullptr && port && port->hold_peer) port->hold_peer(const_cast<struct net_address *>(from));
  c.peer = const_cast<struct net_address *>(from);
  c.mid = req->mid;
  c.type = req->type;
  if (length > sizeof c.bytes) length = 0;
  c.length = (uint16_t)length;
  c.expiry = now_s() + DM_COAP_EXCHANGE_LIFETIME_S;
  if (length) memcpy(c.bytes, answer, length);
}

// A request by SMS on a server-object resource ("1/<instance>/<resource>")
// is answered to that server over the network; any other has no address.
struct net_address *sms_sender(const dm_coap_port *port, const dm_coap_packet *req) {
  const char *path = nullptr;
  int n = dm_coap_get_uri_path(req, &path);
  if (n <= 0 || path == nullptr || port->sms_server == nullptr) return nullptr;
  char text[32];
  if ((size_t)n >= sizeof text) return nullptr;
  memcpy(text, path, (size_t)n);
  text[n] = 0;
  unsigned object = 0, instance = 0, resource = 0;
  char rest = 0;
  if (sscanf(text, "%u/%u/%u%c", &object, &instance, &resource, &rest) != 3 || object != 1 || instance > 65535)
    return nullptr;
  struct net_address *a = nullptr;
  int found = port->sms_server((int32_t)instance, &a) == 0 && a != nullptr;
  LWM2M_DBG("  Calling Handle SrcAddress: matches(%d) srvInstance %d ", found, (int)instance);
  return found ? a : nullptr;
}

}  // namespace

extern "C" {

void dm_coap_clear_response_cache(dm_coap_context *ctx) {
  if (ctx == nullptr) return;
  for (dm_coap_cached_response &c : ctx->cache) release_cached(c);
}

void dm_coap_register_resource(dm_coap_service *service) {
  if (service == nullptr) return;
  if (service->link.next != nullptr && service->link.next != &service->link) return;
  lwm2m_list_append(&g_services, &service->link);
}

void dm_coap_unregister_resource(dm_coap_service *service) {
  if (service != nullptr && service->link.next != nullptr) lwm2m_list_remove(&service->link);
}

uint8_t coap_receive(dm_coap_context *ctx, struct NetworkSocket *socket) {
  const dm_coap_port *port = dm_coap_engine_port();
  if (ctx == nullptr || socket == nullptr || port == nullptr || port->read == nullptr) {
    LWM2M_ERR("BAD params for coap_receive");
    return 0;
  }
  ctx->error_code = 0;
  ctx->error_message = nullptr;
  // CoAP carried by SMS comes first.
  uint32_t length = port->sms_read ? port->sms_read(ctx->buffer, DM_COAP_RX_BUFFER_SIZE) : 0;
  bool by_sms = length != 0;
  struct net_address *from = nullptr;
  if (by_sms) {
    if (length > DM_COAP_RX_BUFFER_SIZE) length = DM_COAP_RX_BUFFER_SIZE;
    LWM2M_DBG("SMS coap recv!");
  } else if (!port->read(socket, ctx->buffer, DM_COAP_RX_BUFFER_SIZE, &from, &length) || length == 0) {
    return 0;
  }
  ctx->sender = from;
  if (port->context_active && !port->context_active()) {
    LWM2M_LOG("receiving UDP datagram But context is not Active. SKIP it. ");
    return 0;
  }
  dm_coap_packet *req = &ctx->request;
  dm_coap_transaction *t = nullptr;
  bool handled = false;
  ctx->error_code = (uint8_t)dm_coap_parse_message(ctx, req, ctx->buffer, (uint16_t)length);
  if (by_sms && ctx->error_code == 0) from = ctx->sender = sms_sender(port, req);
  CoapEndpoint ep = {socket, from};
  if (ctx->error_code == 0 && !is_request(req->code)) {
    if (req->type == DM_COAP_CON && req->code == DM_COAP_EMPTY) {
      LWM2M_DBG("Received Ping\n");
      ctx->error_code = DM_COAP_ERR_PING;
    } else {
      if (req->type == DM_COAP_ACK) LWM2M_DBG("Received ACK\n");
      if (req->type == DM_COAP_RST) {
        LWM2M_DBG("Received RST\n");
        if (port->reset_observe_by_mid) port->reset_observe_by_mid(from, req->mid);
      }
      dm_coap_transaction *match = dm_coap_get_transaction_by_mid(ctx, req->mid);
      if (match != nullptr) {
        dm_coap_response_cb cb = match->callback;
        void *data = match->callback_data;
        match->callback_data_owned = 0;
        dm_coap_clear_transaction(&match);
        if (cb) cb(data, req);
      } else if (req->type == DM_COAP_ACK) {
        LWM2M_DBG("Received ACK for a not existing transaction.");
      }
      return 0;
    }
  } else if (ctx->error_code == 0) {
    if (const dm_coap_cached_response *c = cached_answer(ctx, from, req)) {
      if (c->length != 0) {
        LWM2M_DBG("Duplicate request %u answered from the cache", (unsigned)req->mid);
        dm_coap_send_message(&ep, c->bytes, c->length);
      } else {
        LWM2M_DBG("Duplicate request %u dropped", (unsigned)req->mid);
      }
      return 0;
    }
    answer_error e = handle_request(ctx, &ep, &t);
    handled = true;
    ctx->error_code = e.code;
    if (e.text) ctx->error_message = e.text;
  }
  if (ctx->error_code == 0) {
    if (ctx->response.no_response) {
      LWM2M_DBG("Clearing transaction for NO RESPONSE case");
      dm_coap_clear_transaction(&t);
    } else {
      if (req->type == DM_COAP_CON) cache_answer(ctx, from, req, t->message, t->message_len);
      if (req->type == DM_COAP_NON) cache_answer(ctx, from, req, nullptr, 0);
      dm_coap_send_transaction(t);
    }
  } else if (ctx->error_code == DM_COAP_ERR_MANUAL_RESPONSE) {
    LWM2M_DBG("Clearing transaction for manual response");
    dm_coap_clear_transaction(&t);
  } else {
    LWM2M_ERR("ERROR %u: %s\n", (unsigned)ctx->error_code, ctx->error_message ? ctx->error_message : "");
    dm_coap_clear_transaction(&t);
    uint8_t out[DM_COAP_MAX_MESSAGE];
    uint32_t n = answer_directly(&ep, req, ctx->error_code, ctx->error_message, out);
    // A request that failed is not tried again when the peer repeats it: it
    // hears the same refusal.
    if (handled && (req->type == DM_COAP_CON || req->type == DM_COAP_NON))
      cache_answer(ctx, from, req, out, req->type == DM_COAP_CON ? n : 0);
  }
  return ctx->error_code;
}

}  // extern "C"
