// The compressed buffer's state, shared by the compressor and the
// buffering modes of this component.
#ifndef DIAG_COMPRESS_INTERNAL_H
#define DIAG_COMPRESS_INTERNAL_H

#include <stdint.h>

#include "diag_compress.h"

namespace diagcmp {

struct cbuf_state {
  uint32_t wr = 0, rd = 0, used = 0;
  uint32_t wraps = 0, blocks = 0;
  // Statistics (saturating where they count bytes).
  uint32_t granted = 0, refused = 0, lost = 0, stored = 0, too_long = 0;
  // 1 until both sides' feature masks carry 0x40 (the remote side's mask
  // comes with the modem's control channel).
  uint8_t block_flag = 1;
  // The block packet being sent: its frame, and where the reader goes once
  // it is out.
  bool sending = false;
  diag_fwd_frame frame{};
  uint32_t send_span = 0, send_next = 0;
};

extern cbuf_state g_cb;

uint8_t *ring();
void reset_input();

} // namespace diagcmp

// The buffering side's notes from the compressor: a reservation was
// refused (threshold mode: a drain is forced), a block was stored.
void diag_buffering_refused();
void diag_buffering_stored();

#endif
