// libFuzzer entry: any byte string as a request's parameter map; the
// reader must end on every input without reading past it.
#include <cstddef>
#include <cstdint>

#include "lbx_cbor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  lbx_cbor_decoder d;
  lbx_cbor_init(&d, data, static_cast<uint32_t>(size), 0);
  lbx_param p;
  uint32_t sink = 0;
  for (int i = 0; i < 100000 && lbx_cbor_next_param(&d, &p) == 0; ++i) {
    const uint8_t *b = lbx_param_bytes(&p);
    for (uint32_t j = 0; j < p.bytes_len; ++j) sink += b[j];
  }
  uint8_t out[160];
  lbx_cbor_encoder e;
  lbx_cbor_enc_init(&e, out, sizeof out);
  lbx_cbor_enc_open_map(&e, -1);
  lbx_cbor_enc_bytes(&e, 58, data, size > 16 ? 16 : static_cast<uint32_t>(size));
  lbx_cbor_enc_close(&e);
  uint32_t n;
  lbx_cbor_enc_finish(&e, &n);
  return static_cast<int>(sink & 0);
}
