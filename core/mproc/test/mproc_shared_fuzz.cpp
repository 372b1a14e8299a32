// Fuzz entry of what the firmware reads from shared memory that another
// processor wrote: the first byte picks the reader (0 a partition's item
// headers, 1 a remote SMP2P item, 2 table-of-contents entries, 3 the modem's
// G-Link FIFO: its read and write indices, then its bytes), the rest is
// the remote's bytes, copied to a buffer of exactly their size so that any
// read past them is caught. The readers' answers are checked against the
// bounds they promise.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "smem_layout.h"
#include "smp2p_item.h"
#include "xport_smem_wire.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

uint32_t word_at(const std::vector<uint8_t> &b, size_t at) {
  uint32_t v = 0;
  if (at + 4 <= b.size()) memcpy(&v, b.data() + at, 4);
  return v;
}

void partition(const std::vector<uint8_t> &b) {
  uint32_t size = (uint32_t)b.size();
  uint32_t free_uncached = word_at(b, 12), free_cached = word_at(b, 16);
  // The firmware's own check before it walks.
  if (!(free_uncached <= free_cached && free_cached <= size)) return;
  for (uint32_t line : {1u, 32u, 64u, 0u}) {
    for (uint16_t id = 0; id < 8; id++) {
      smem_layout::walk_hit hit{};
      smem_layout::walk_result r =
          smem_layout::walk_partition(b.data(), size, free_uncached, free_cached, line, id, &hit);
      if (r != smem_layout::walk_result::found) continue;
      check(hit.header_offset + sizeof(smem_layout::item_header) <= size);
      check(hit.data_offset <= size);
    }
  }
}

void smp2p(const std::vector<uint8_t> &b) {
  smp2p_item::remote_view view{};
  if (smp2p_item::read_remote(b.data(), (uint32_t)b.size(), 1024, &view) != smp2p_item::check_result::ok) return;
  check(smp2p_item::kHeaderSize + (uint64_t)view.valid * smp2p_item::kEntrySize <= b.size());
  check(view.valid <= view.total && view.total <= 1024);
  char name[16] = {};
  if (view.valid) memcpy(name, smp2p_item::read_entry(b.data(), 0).name, sizeof name);
  int32_t at = smp2p_item::find_entry(b.data(), view, name);
  check(at < (int32_t)view.valid);
  for (uint32_t i = 0; i < view.valid; i++) (void)smp2p_item::read_entry(b.data(), i);
}

void toc(const std::vector<uint8_t> &b) {
  uint32_t region = word_at(b, 0);
  for (size_t at = 4; at + 16 <= b.size(); at += 16) {
    uint32_t offset = word_at(b, at + 4), size = word_at(b, at + 8);
    if (smem_layout::toc_entry_in_region(offset, size, region)) check((uint64_t)offset + size < region);
  }
}

// The G-Link transport's command reader over a FIFO the modem wrote: every
// command, name, intent record and fragment it reports lies inside what
// the modem published, and copying them out stays inside the FIFO.
void glink_fifo(const std::vector<uint8_t> &b) {
  if (b.size() < 16) return;
  uint32_t read = word_at(b, 0), write = word_at(b, 4);
  std::vector<uint8_t> fifo(b.begin() + 8, b.begin() + 8 + ((b.size() - 8) & ~size_t{7}));
  xport_smem::ring r{fifo.data(), (uint32_t)fifo.size()};
  // The transport's own check of the indices before it reads.
  if (write >= r.size || write % 8 || read >= r.size || read % 8) return;
  for (uint32_t steps = 0; read != write && steps <= r.size / 8; steps++) {
    uint32_t avail = xport_smem::ring_used(read, write, r.size);
    xport_smem::command c;
    if (xport_smem::decode(r, read, write, &c) != xport_smem::DECODED) return;
    check(c.next_read < r.size && c.next_read % 8 == 0);
    uint32_t took = xport_smem::ring_used(read, c.next_read, r.size);
    check(took >= 8 && took <= avail);
    check(strlen(c.name) < sizeof c.name);
    if (c.count) {
      check((uint64_t)c.count * 8 + 8 <= avail);
      std::vector<uint8_t> records(c.count * 8);
      xport_smem::ring_read(r, c.records_at, records.data(), (uint32_t)records.size());
    }
    if (c.frag_size) {
      check((uint64_t)c.frag_size + 16 <= avail);
      std::vector<uint8_t> frag(c.frag_size);
      xport_smem::ring_read(r, c.data_at, frag.data(), c.frag_size);
    }
    read = c.next_read;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  std::vector<uint8_t> b(data + 1, data + size);
  switch (data[0] % 4) {
  case 0: partition(b); break;
  case 1: smp2p(b); break;
  case 2: toc(b); break;
  default: glink_fifo(b); break;
  }
  return 0;
}
