// Fuzz entry of the diagnostic receive path: the deframers on their own
// (the libFuzzer target's entry), and, while the task's harness runs, the
// input as host bytes and as one framed request through the task's
// decoder and the dispatcher to every registered handler.
#include <stdint.h>

#include "diag_hdlc_fuzz.h"
#include "diag_rx_fuzz.h"
#include "diag_test_env.h"

namespace {

bool g_harness;
size_t g_answered;

} // namespace

void diag_rx_fuzz_harness(bool up) { g_harness = up; }
size_t diag_rx_fuzz_answered() { return g_answered; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > kDiagHdlcFuzzMaxInput) return 0;
  diag_hdlc_fuzz_input(data, size);
  if (!g_harness) return 0;
  size_t split = diag_hdlc_fuzz_split(data, size);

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
