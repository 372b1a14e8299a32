// The wire header parser's fuzz entry: any bytes a link delivers, parsed
// flat and from a packet of two buffers. A header it accepts lies inside
// the bytes, agrees with the total length, and encodes again to a header
// that parses to the same fields.
#include "ipc_router_header_fuzz.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "ipc_router_xport.h"

namespace {

void check_at(bool ok, int line) {
  if (ok) return;
  fprintf(stderr, "ipc_router_header_fuzz: check at line %d failed\n", line);
  abort();
}
#define check(ok) check_at((ok), __LINE__)

}  // namespace

void ipc_router_header_fuzz_input(const uint8_t *data, size_t size) {
  if (size > 2048) return;
  const uint32_t n = (uint32_t)size;
  std::unique_ptr<uint8_t[]> flat(new uint8_t[n ? n : 1]);
  memcpy(flat.get(), data, n);
  ipc_router_header h{};
  uint32_t header = 0;
  const int rc = ipc_router_header_parse(n ? flat.get() : nullptr, n, &h, &header);
  const uint32_t total = ipc_router_header_total_length(n ? flat.get() : nullptr, n);
  if (rc != 0) {
    check(total == 0);
    return;
  }
  check(header <= n && (h.version == 1 || h.version == 3));
  check(total == 0 || total >= header);

  // The same bytes split over two buffers decode to the same header.
  const uint32_t split = n / 2;
  ipc_router_packet *p = ipc_router_packet_new(0, split);
  check(p && ipc_router_packet_append(&p, flat.get(), split) == 0);
  check(ipc_router_packet_append(&p, flat.get() + split, n - split) == 0);
  ipc_router_header d{};
  check(ipc_router_header_decode(&p, &d) == 0);
  check(memcmp(&d, &h, sizeof h) == 0);
  check(ipc_router_packet_length(p) == n - header);

  ipc_router_packet *again = ipc_router_packet_new(IPC_ROUTER_HEADROOM, 0);
  check(again && ipc_router_header_encode(&h, &again) == 0);
  const uint8_t *b = ipc_router_packet_peek(again, ipc_router_packet_length(again));
  check(b != nullptr);
  ipc_router_header r{};
  check(ipc_router_header_parse(b, ipc_router_packet_length(again), &r, nullptr) == 0);
  check(r.type == h.type && r.size == h.size);
  ipc_router_packet_free(again);
  ipc_router_packet_free(p);
}
