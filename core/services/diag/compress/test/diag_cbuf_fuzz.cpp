// The compressed buffer's readers fuzzed: the drain's record check walked
// over any ring from any position must keep the reader inside the ring on
// 4-byte boundaries and every block it would send inside its record; the
// host tool's reader of block packets must decode or refuse any packet
// without reading past it.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "diag_client.h"
#include "diag_compress.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

void walk_ring(const uint8_t *data, size_t size) {
  if (size < 2) return;
  const uint32_t ring_size = static_cast<uint32_t>((size - 2) & ~size_t{3});
  if (ring_size == 0) return;
  std::vector<uint8_t> ring(data + 2, data + 2 + ring_size);
  uint32_t pos = ((data[0] | data[1] << 8) % ring_size) & ~3u;
  // A reader that goes round twice without a wrap has seen every record.
  for (uint32_t step = 0; step < 2 * ring_size; step++) {
    uint32_t next = 0;
    int send = 0;
    const int rc = diag_compressed_record_check(ring.data(), ring_size, pos, &next, &send);
    if (rc != 0) break;
    check(next < ring_size && next % 4 == 0);
    if (send) {
      const uint32_t length = ring[pos + 2] | ring[pos + 3] << 8;
      check(pos + DIAG_CBUF_HEADER + length <= ring_size);
    }
    pos = next;
  }
}

void unpack(const uint8_t *data, size_t size) {
  if (size > 0xFFFF) return;
  hxdiag::bytes packet(data, data + size);
  (void)hxdiag::unpack_block(packet);
  // The same bytes as a well-formed header's block: the LZ4 reader gets them.
  hxdiag::bytes block = {0x9B, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8), 1, 0, 1, 0};
  block.insert(block.end(), data, data + size);
  if (auto inner = hxdiag::unpack_block(block)) {
    size_t total = 0;
    for (const auto &p : *inner) total += p.size() + 5;
    check(total <= 0x10000);
  }
  (void)hxdiag::describe(block);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 8192) return 0;
  walk_ring(data, size);
  unpack(data, size);
  return 0;
}
