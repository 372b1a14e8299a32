// Fuzz entry of the mux header reader, over what the modem's side put into
// a receive buffer: the first two bytes give the length the engine reports
// (any value, as a broken engine could), the rest is the transfer, copied to
// a buffer of exactly its size so that a read past it is caught. The
// reader's answers are checked against the bounds the receive path relies
// on.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bam_dmux_wire.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  uint32_t reported = (uint32_t)(data[0] | data[1] << 8);
  std::vector<uint8_t> transfer(data + 2, data + size);
  // The receive path hands the reader only lengths its buffer holds.
  uint32_t received = reported <= transfer.size() ? reported : (uint32_t)transfer.size();
  using namespace bam_dmux_wire;
  parsed p = parse(transfer.data(), received);
  if (received < BAM_DMUX_HDR_SIZE || received > kRxBufSize) check(p.v == bad_header);
  if (p.v == bad_header) return 0;
  check(p.hdr.magic == BAM_DMUX_MAGIC && p.hdr.ch_id < BAM_DMUX_MAX_CHANNELS);
  if (p.v == ok && p.hdr.cmd == BAM_DMUX_CMD_DATA) {
    check(p.payload >= 1 && p.payload <= received - BAM_DMUX_HDR_SIZE);
    // What the client is handed lies inside the transfer.
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < p.payload; i++) sum = (uint8_t)(sum + transfer[BAM_DMUX_HDR_SIZE + i]);
  }
  if (p.v == ok && p.hdr.cmd != BAM_DMUX_CMD_DATA) {
    check(p.hdr.cmd == BAM_DMUX_CMD_OPEN || p.hdr.cmd == BAM_DMUX_CMD_CLOSE || p.hdr.cmd == BAM_DMUX_CMD_OPEN_NO_PC);
    check(p.max_rx == 0 || (p.max_rx >= 2048 && p.max_rx <= 16384));
  }
  return 0;
}
