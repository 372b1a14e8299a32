// The mux header as it crosses the pipes, read by pure functions (so that
// they can be fuzzed, and so that the modem peer speaks the same format).
#ifndef BAM_DMUX_WIRE_H
#define BAM_DMUX_WIRE_H

#include <stdint.h>

#include "bam_dmux.h"

namespace bam_dmux_wire {

constexpr uint32_t kRxBufSize = 4096;

enum verdict : uint8_t { ok, bad_header, bad_cmd, bad_len };

struct parsed {
  bam_dmux_hdr hdr;
  verdict v;
  uint32_t payload; // data: the payload's length, bounded by what arrived
  uint32_t max_rx;  // open: the announced largest packet, 0 when none
};

// The header of a transfer of received bytes (at least 8, at most the
// receive buffer) at buf. Bad magic or channel: bad_header; a command
// outside 0, 1, 2, 4: bad_cmd; a data length of 0 or beyond the transfer:
// bad_len (0xFFFF means everything after the header).
parsed parse(const uint8_t *buf, uint32_t received);
uint32_t announced_size(uint8_t options);
void put(uint8_t *at, uint8_t cmd, uint8_t options, uint8_t ch, uint16_t len);

}  // namespace bam_dmux_wire

#endif
