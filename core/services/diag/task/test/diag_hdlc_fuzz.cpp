// The deframers' fuzz entry: HDLC and unframed decoding of any bytes, fed
// in two pieces, with their invariants checked; every packet found must
// fit its buffer and, framed again, decode to itself.
#include "diag_hdlc_fuzz.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "diag_hdlc.h"

namespace {

constexpr uint32_t kDst = 512;

void check(bool ok) {
  if (!ok) abort();
}

// Feeds data in two pieces split at split; every packet must fit the
// destination and, framed again, decode to itself.
void deframe(const uint8_t *data, size_t size, size_t split, bool off) {
  static uint8_t dst[kDst];
  diag_hdlc_decoder d;
  diag_hdlc_decoder_init(&d, dst, sizeof dst);
  const size_t bounds[3] = {0, split, size};
  for (int piece = 0; piece < 2; piece++) {
    uint32_t n = (uint32_t)(bounds[piece + 1] - bounds[piece]), pos = 0;
    while (pos < n) {
      uint32_t len = 0, before = pos;
      diag_hdlc_result r = off ? diag_hdlc_off_decode(&d, data + bounds[piece], n, &pos, &len)
                               : diag_hdlc_decode(&d, data + bounds[piece], n, &pos, &len);
      check(pos > before && pos <= n);
      if (r != DIAG_HDLC_PACKET) continue;
      check(len > 0 && len <= kDst);
      std::vector<uint8_t> again(off ? len + DIAG_HDLC_OFF_OVERHEAD : DIAG_HDLC_ENCODED_MAX(len));
      uint32_t m = off ? diag_hdlc_off_encode(dst, len, again.data(), (uint32_t)again.size())
                       : diag_hdlc_encode(dst, len, again.data(), (uint32_t)again.size());
      check(m > 0);
      static uint8_t dst2[kDst];
      diag_hdlc_decoder d2;
      diag_hdlc_decoder_init(&d2, dst2, sizeof dst2);
      uint32_t pos2 = 0, len2 = 0;
      diag_hdlc_result r2 = off ? diag_hdlc_off_decode(&d2, again.data(), m, &pos2, &len2)
                                : diag_hdlc_decode(&d2, again.data(), m, &pos2, &len2);
      check(r2 == DIAG_HDLC_PACKET && len2 == len && memcmp(dst, dst2, len) == 0);
    }
  }
}

} // namespace

size_t diag_hdlc_fuzz_split(const uint8_t *data, size_t size) { return data[0] % (size + 1); }

void diag_hdlc_fuzz_input(const uint8_t *data, size_t size) {
  if (size == 0 || size > kDiagHdlcFuzzMaxInput) return;
  size_t split = diag_hdlc_fuzz_split(data, size);
  deframe(data, size, split, false);
  deframe(data, size, split, true);
}
