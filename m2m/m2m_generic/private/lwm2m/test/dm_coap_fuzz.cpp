// The CoAP codec's fuzz entry: datagram bytes in, in a buffer of exactly
// their size plus the one byte the parser may write behind the payload.
// What parses is serialised again and must parse to the same header, token
// and payload.
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "dm_coap.h"
#include "dm_coap_fuzz.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

void dm_coap_fuzz_input(const uint8_t *data, size_t size) {
  if (size > DM_COAP_RX_BUFFER_SIZE) size = DM_COAP_RX_BUFFER_SIZE;
  dm_coap_context *ctx = dm_coap_context_new();
  if (ctx == nullptr) return;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[size + 1]);
  if (size) memcpy(buf.get(), data, size);
  dm_coap_packet p;
  if (dm_coap_parse_message(ctx, &p, buf.get(), (uint16_t)size) == 0) {
    check(p.token_len <= DM_COAP_MAX_TOKEN_LEN && p.payload_len <= DM_COAP_MAX_PAYLOAD);
    check(p.uri_path_len <= size && p.uri_query_len <= size && p.location_path_len <= size);
    std::unique_ptr<uint8_t[]> out(new uint8_t[DM_COAP_MAX_MESSAGE + 1]);
    uint32_t n = dm_coap_serialize_message(ctx, &p, out.get());
    check(n <= DM_COAP_MAX_MESSAGE);
    if (n > 0 && p.code != DM_COAP_EMPTY) {
      dm_coap_packet q;
      check(dm_coap_parse_message(ctx, &q, out.get(), (uint16_t)n) == 0);
      check(q.type == p.type && q.code == p.code && q.mid == p.mid && q.token_len == p.token_len);
      check(memcmp(q.token, p.token, p.token_len) == 0);
      check(q.payload_len == p.payload_len);
      check(p.payload_len == 0 || memcmp(q.payload, p.payload, p.payload_len) == 0);
      check(q.observe == p.observe && q.content_format == p.content_format && q.block2_num == p.block2_num);
    }
  }
  dm_coap_context_free(ctx);
}
