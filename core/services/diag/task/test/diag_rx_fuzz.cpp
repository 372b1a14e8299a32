// Fuzz entry of the diagnostic receive path: the deframers on their own,
// with their invariants checked, and, while the task's harness runs, the
// input as host bytes and as one framed request through the task's
// decoder and the dispatcher to every registered handler.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "diag_hdlc.h"
#include "diag_rx_fuzz.h"
#include "diag_test_env.h"

namespace {

constexpr uint32_t kDst = 512;
constexpr size_t kMaxInput = 4096;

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

bool g_harness;
size_t g_answered;

} // namespace

void diag_rx_fuzz_harness(bool up) { g_harness = up; }
size_t diag_rx_fuzz_answered() { return g_answered; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  size_t split = data[0] % (size + 1);
  deframe(data, size, split, false);
  deframe(data, size, split, true);
  if (!g_harness) return 0;

  // As the host's bytes, in two chunks; then as one well-framed request,
  // so that the dispatcher sees the bytes whatever their framing.
  dgt::bytes in(data, data + size);
  if (split > 0) dgt::send_raw(dgt::bytes(in.begin(), in.begin() + (long)split));
  if (split < size) dgt::send_raw(dgt::bytes(in.begin() + (long)split, in.end()));
  dgt::send(in);
  while (!dgt::host().inbound.empty()) dgt::idle(1);
  dgt::idle(2);
  // What the host was sent is not kept: long runs would hold it all.
  g_answered += dgt::host().outbound.size();
  dgt::host().outbound.clear();
  dgt::host().decoded = 0;
  dgt::host().packets.clear();
  return 0;
}
