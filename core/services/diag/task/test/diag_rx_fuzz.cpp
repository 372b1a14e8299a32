// Fuzz entry of the diagnostic receive path: the deframers on their own
// (the libFuzzer target's entry), and, while the task's harness runs, the
// input as host bytes and as one framed request through the task's
// decoder and the dispatcher to every registered handler. A request for
// download mode restarts the chip once it is answered, by design: the entry
// then waits for that reset, which ends the input (the drivers go on with
// the next one in a fresh board).
#include <stdint.h>

#include <algorithm>

#include "diag_hdlc.h"
#include "diag_hdlc_fuzz.h"
#include "diag_rx_fuzz.h"
#include "diag_test_env.h"
#include "fuzz_reset.h"

namespace {

bool g_harness;
size_t g_answered;

// Board time within which download mode's reset follows its answer (its
// flush and settling second, with room).
constexpr uint32_t kDloadResetMs = 5000;

// Whether the bytes the host was sent from from on end packet, framed or
// unframed. The bytes are looked at as they are: the host's own decoding
// follows the task's switches of framing only as far as a tool would, which
// fuzzed input outruns.
bool sent(const dgt::bytes &packet, size_t from) {
  const dgt::bytes &out = dgt::host().outbound;
  dgt::bytes framed = dgt::framed(packet);
  dgt::bytes unframed(packet.size() + DIAG_HDLC_OFF_OVERHEAD);
  diag_hdlc_off_encode(packet.data(), (uint32_t)packet.size(), unframed.data(), (uint32_t)unframed.size());
  auto start = out.begin() + (long)(from > unframed.size() + framed.size() ? from - unframed.size() - framed.size() : 0);
  for (auto at = start; (at = std::search(at, out.end(), framed.begin(), framed.end())) != out.end(); ++at)
    if (at == out.begin() || at[-1] == DIAG_HDLC_FLAG) return true;
  return std::search(start, out.end(), unframed.begin(), unframed.end()) != out.end();
}

size_t g_looked_at; // bytes the host was sent that were looked at already

// Waits for the reset when the task has answered a request for download
// mode: the reset ends the input. Should none come, the input goes on.
void await_designed_reset() {
  bool dload = sent({58}, g_looked_at);
  g_looked_at = dgt::host().outbound.size();
  if (!dload) return;
  harness::reset_due(true);
  dgt::idle(kDloadResetMs);
  harness::reset_due(false);
}

} // namespace

void diag_rx_fuzz_harness(bool up) { g_harness = up; }
size_t diag_rx_fuzz_answered() { return g_answered; }

void diag_rx_fuzz_around(const std::function<void()> &inputs) {
  dgt::run([&] {
    diag_rx_fuzz_harness(true);
    inputs();
    diag_rx_fuzz_harness(false);
  });
}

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
  // The answer to a reset request comes before the reset, and the task takes
  // no more input after it.
  while (!dgt::host().inbound.empty()) {
    dgt::idle(1);
    await_designed_reset();
  }
  dgt::idle(2);
  await_designed_reset();
  // What the host was sent is not kept: long runs would hold it all.
  g_answered += dgt::host().outbound.size();
  dgt::host().outbound.clear();
  dgt::host().decoded = 0;
  dgt::host().packets.clear();
  g_looked_at = 0;
  return 0;
}
