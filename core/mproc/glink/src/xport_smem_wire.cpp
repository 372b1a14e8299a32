// The shared-memory transport's ring copies and command decoder.
#include "xport_smem_wire.h"

#include <string.h>

namespace xport_smem {

// Copies bytes in and out of a ring and decodes one command at a time from it. decode reads the
// header through word_at, checks each length against the bytes published, and only then sets
// next_read, so a caller can step from command to command. Reads go through ring_read, so a field
// may straddle the end of the ring.
void ring_read(const ring &r, uint32_t at, void *dst, uint32_t n) {
  uint32_t first = r.size - at < n ? r.size - at : n;
  memcpy(dst, r.base + at, first);
  if (n > first) memcpy(static_cast<uint8_t *>(dst) + first, r.base, n - first);
}

void ring_write(const ring &r, uint32_t at, const void *src, uint32_t n) {
  uint32_t first = r.size - at < n ? r.size - at : n;
  memcpy(r.base + at, src, first);
  if (n > first) memcpy(r.base, static_cast<const uint8_t *>(src) + first, n - first);
}

namespace {
uint32_t word_at(const ring &r, uint32_t at) {
  uint8_t b[4];
  ring_read(r, at, b, 4);
  // Assembled byte by byte as little-endian, matching header().
  return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}
}  // namespace

verdict decode(const ring &r, uint32_t read, uint32_t write, command *out) {
  *out = command{};
  uint32_t avail = ring_used(read, write, r.size);
  if (avail < 8) return SHORT;
  uint32_t w0 = word_at(r, read);
  out->id = (uint16_t)w0;
  out->param1 = (uint16_t)(w0 >> 16);
  out->param2 = word_at(r, ring_advance(read, 4, r.size));
  uint32_t at = ring_advance(read, 8, r.size);
  avail -= 8;
  uint32_t trailer = 0;
  switch (out->id) {
  case CMD_OPEN: {
    uint32_t len = out->param2 & 0xFFFFu;
    if (len > kMaxNameLen || len > avail) return BAD_NAME_LEN;
    if (len) {
      ring_read(r, at, out->name, len);
      out->name[len - 1] = 0;
    }
    trailer = round8(len);
    if (trailer > avail) return BAD_NAME_LEN;
    break;
  }
  case CMD_RX_INTENT:
    // Each record is 8 bytes: the count is bounded by what was published.
    if (out->param2 > avail / 8) return SHORT;
    out->count = out->param2;
    out->records_at = at;
    trailer = out->count * 8;
    break;
  case CMD_TX_DATA:
  case CMD_TX_DATA_CONT:
  case CMD_TRACER:
  case CMD_TRACER_CONT:
    if (avail < 8) return SHORT;
    out->frag_size = word_at(r, at);
    out->remaining = word_at(r, ring_advance(at, 4, r.size));
    avail -= 8;
    // The plain size is tested first because round8 wraps to 0 for sizes near 0xFFFFFFFF. A
    // fragment of 5 needs 8 bytes here.
    if (out->frag_size > avail || round8(out->frag_size) > avail) return SHORT;
    out->data_at = ring_advance(at, 8, r.size);
    trailer = 8 + round8(out->frag_size);
    break;
  default:
    break;
  }
  out->next_read = ring_advance(at, trailer, r.size);
  return DECODED;
}

}  // namespace xport_smem
