// CoAP-level book-keeping of Observe registrations, beside the LwM2M
// observations of the client core: added and removed by the GETs that ask,
// pruned when a confirmable message to the endpoint is given up.
#include <string.h>

#define LWM2M_SRC "dm-coap-observe"
#include "dm_coap_engine.h"
#include "nimb_os.h"
#include "ostra_lwm2m_utils_debug.h"

namespace {

bool same_endpoint(const CoapEndpoint *a, const CoapEndpoint *b) {
  return a->socket == b->socket && a->address == b->address;
}

void remove_where(dm_coap_context *ctx, const CoapEndpoint *ep, const char *url, const uint8_t *token,
                  uint8_t token_len) {
  Lwm2mList *head = &ctx->observers;
  for (Lwm2mList *node = head->next, *next = node->next; node != head; node = next, next = node->next) {
    auto *o = reinterpret_cast<dm_coap_observer *>(node);
    if (!same_endpoint(&o->endpoint, ep)) continue;
    if (url && strcmp(o->url, url) != 0) continue;
    if (token && (o->token_len != token_len || memcmp(o->token, token, token_len) != 0)) continue;
    LWM2M_DBG("Removing observer for /%s [0x%02X%02X]\n", o->url, o->token[0], o->token[1]);
    lwm2m_list_remove(node);
    nimb_os_free(o);
  }
}

}  // namespace

extern "C" {

void dm_coap_remove_observers_of_endpoint(dm_coap_context *ctx, const CoapEndpoint *endpoint) {
  if (ctx == nullptr || endpoint == nullptr) return;
  remove_where(ctx, endpoint, nullptr, nullptr, 0);
}

void dm_coap_observe_handler(dm_coap_context *ctx, const CoapEndpoint *endpoint, const dm_coap_packet *request,
                             dm_coap_packet *response) {
  if (request->code != DM_COAP_GET || !dm_coap_is_option(request, DM_COAP_OPT_OBSERVE)) return;
  if (response->code < DM_COAP_CODE(2, 0) || response->code >= DM_COAP_CODE(3, 0)) return;
  char url[DM_COAP_OBSERVER_PATH];
  uint32_t n = request->uri_path_len < sizeof url - 1 ? request->uri_path_len : (uint32_t)sizeof url - 1;
  if (n) memcpy(url, request->uri_path, n);
  url[n] = 0;
  if (request->observe == 0) {
    remove_where(ctx, endpoint, url, nullptr, 0);
    auto *o = static_cast<dm_coap_observer *>(nimb_os_malloc(sizeof(dm_coap_observer)));
    if (o == nullptr) {
      response->code = DM_COAP_503_UNAVAILABLE;
      dm_coap_set_payload(response, "TooManyObservers", 16);
      return;
    }
    memset(o, 0, sizeof *o);
    memcpy(o->url, url, n + 1);
    o->endpoint = *endpoint;
    o->token_len = request->token_len;
    memcpy(o->token, request->token, request->token_len);
    lwm2m_list_append(&ctx->observers, &o->link);
    uint32_t count = 0;
    LWM2M_LIST_FOR(dm_coap_observer, x, &ctx->observers) { (void)x, ++count; }
    LWM2M_DBG("Adding observer (%u/%u) for /%s [0x%02X%02X]\n", (unsigned)count, (unsigned)count, o->url,
              o->token[0], o->token[1]);
    o->obs_counter = (o->obs_counter + 1) & 0xFFFFFFu;
    dm_coap_set_observe(response, o->obs_counter);
  } else if (request->observe == 1) {
    remove_where(ctx, endpoint, nullptr, request->token, request->token_len);
  }
}

}  // extern "C"
