// Replay fuzzing of the parser of what the RPM sends: each input is one
// received message (cut to a multiple of 4 and at most 64 bytes, as the
// client's receive path does), the seed corpus first, then deterministic
// mutations. Whatever the bytes, the parser must classify them and any
// error text it points at must lie inside the message.
//   rpm_wire_fuzz_replay CORPUS_DIR [MUTATIONS]
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "fuzz_replay.h"
#include "rpm_internal.h"

namespace {

using bytes = harness::fuzz_bytes;

void run_one(const bytes &in) {
  uint32_t n = (uint32_t)std::min<size_t>(in.size(), kRpmMaxRx) & ~3u;
  if (n == 0) return;
  // A buffer of exactly the message's size, so that reads past it are caught.
  uint8_t *copy = new uint8_t[n];
  memcpy(copy, in.data(), n);
  rpm_rx_msg m = rpm_wire_parse(copy, n);
  if (m.kind > RPM_RX_FATAL) abort();
  if (m.kind == RPM_RX_ERROR && m.version == 1 && (m.error_code < 0 || m.error_code > 4)) abort();
  if (m.error_text) {
    const uint8_t *t = reinterpret_cast<const uint8_t *>(m.error_text);
    if (t < copy || t + m.error_text_len > copy + n) abort();
  }
  delete[] copy;
}

}  // namespace

int main(int argc, char **argv) { return harness::fuzz_replay_main(argc, argv, "rpm_wire_fuzz", 0xD1B54A32D192ED03ull, run_one); }
