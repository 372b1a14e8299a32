// The mux header as it crosses the pipes: little-endian, 8 bytes.
#include <string.h>

#include "bam_dmux_wire.h"

namespace bam_dmux_wire {

uint32_t announced_size(uint8_t options) {
  if (!(options & BAM_DMUX_OPT_SIZE_PRESENT)) return 0;
  // The top two bits pick a power of two from 2048 to 16384: 0x42 gives 2048 << 1 = 4096, 0xC2
  // gives 16384.
  return 2048u << (options >> 6);
}

parsed parse(const uint8_t *buf, uint32_t received) {
  parsed p{};
  // Early returns rely on this verdict, and on payload and max_rx starting at 0. The length test
  // comes before any byte of buf is read.
  p.v = bad_header;
  if (received < BAM_DMUX_HDR_SIZE || received > kRxBufSize) return p;
  p.hdr.magic = (uint16_t)(buf[0] | buf[1] << 8);
  p.hdr.options = buf[2];
  p.hdr.cmd = buf[3];
  p.hdr.pad_len = buf[4];
  p.hdr.ch_id = buf[5];
  p.hdr.len = (uint16_t)(buf[6] | buf[7] << 8);
  if (p.hdr.magic != BAM_DMUX_MAGIC || p.hdr.ch_id >= BAM_DMUX_MAX_CHANNELS) return p;
  switch (p.hdr.cmd) {
  case BAM_DMUX_CMD_DATA: {
    uint32_t room = received - BAM_DMUX_HDR_SIZE;
    // With 12 bytes received, room is 4, so 0xFFFF yields 4. With only the header received it
    // yields 0, which is refused as bad_len.
    uint32_t len = p.hdr.len == 0xFFFFu ? room : p.hdr.len;
    if (!len || len > room) {
      p.v = bad_len;
      return p;
    }
    p.payload = len;
    break;
  }
  case BAM_DMUX_CMD_OPEN:
  case BAM_DMUX_CMD_OPEN_NO_PC: p.max_rx = announced_size(p.hdr.options); break;
  case BAM_DMUX_CMD_CLOSE: break;
  default: p.v = bad_cmd; return p;
  }
  p.v = ok;
  return p;
}

void put(uint8_t *at, uint8_t cmd, uint8_t options, uint8_t ch, uint16_t len) {
  at[0] = BAM_DMUX_MAGIC & 0xFF;
  at[1] = BAM_DMUX_MAGIC >> 8;
  at[2] = options;
  at[3] = cmd;
  at[4] = 0;
  at[5] = ch;
  at[6] = (uint8_t)len;
  at[7] = (uint8_t)(len >> 8);
}

}  // namespace bam_dmux_wire
