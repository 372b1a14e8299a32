// Direct mappings split into the largest pages that fit, and what the tables
// say about an address: its translation and whether it is kernel-only memory.
#include "err.h"
#include "mem_internal.h"

using namespace memmap;

namespace {

// The sums are 64-bit so that a span may end exactly at 4 GB: 0xFFFFF000 plus 0x1000 passes, plus
// 0x2000 does not.
bool span_fits(uint32_t va, uint32_t pa, uint32_t size) {
  return (uint64_t)va + size <= 0x100000000ull && (uint64_t)pa + size <= 0x100000000ull;
}

// Chunk sizes are recomputed, not recorded, so va and pa must be those of the mapping: a chunk of
// another size than the entry is fatal in pt_unmap_chunk.
void unmap_first(uint32_t va, uint32_t pa, uint32_t size, uint32_t asid) {
  for (uint32_t off = 0; off < size;) {
    uint32_t chunk = chunk_size(va + off, pa + off, size - off);
    pt_unmap_chunk(va + off, chunk, asid);
    off += chunk;
  }
}

// Module memory is what a module space lets user mode write.
bool user_writable(uint32_t perm_code) { return ((perm_code >> 1) & 3u) == 3u && !(perm_code & 8u); }

}  // namespace

extern "C" int vekt_mem_mapping_add(uint32_t virtaddr, uint32_t physaddr, uint32_t size, uint32_t cache_attr,
                                    uint32_t permission, uint32_t asid) {
  if (size & (kSmallPage - 1)) ERR_FATAL(virtaddr, physaddr, size);
  if (size == 0 || ((virtaddr | physaddr) & (kSmallPage - 1)) || !span_fits(virtaddr, physaddr, size))
    return VEKT_MEM_ERR_INVALID;
  // For 0x111000 bytes at 0x100F0000 in both spaces, the chunks are 64 KB, 1 MB and 4 KB.
  for (uint32_t off = 0; off < size;) {
    uint32_t chunk = chunk_size(virtaddr + off, physaddr + off, size - off);
    int rc = pt_map_chunk(virtaddr + off, physaddr + off, chunk, cache_attr, permission, asid);
    if (rc != 0) {
      // Only the first off bytes were mapped; cutting the size at a chunk boundary gives the same
      // chunks again.
      unmap_first(virtaddr, physaddr, off, asid);
      return rc;
    }
    off += chunk;
  }
  return 0;
}

extern "C" int vekt_mem_mapping_remove(uint32_t virtaddr, uint32_t physaddr, uint32_t size, uint32_t asid) {
  if (size == 0 || ((virtaddr | physaddr | size) & (kSmallPage - 1)) || !span_fits(virtaddr, physaddr, size) ||
      !asid_in_use(asid))
    return VEKT_MEM_ERR_INVALID;
  unmap_first(virtaddr, physaddr, size, asid);
  return 0;
}

extern "C" uint32_t vekt_lookup_physaddr(uint32_t virtaddr) {
  walk_result w;
  // The kernel's tables are tried first, then modules by rising id; the first hit wins.
  for (uint32_t asid = 0; asid < VEKT_MEM_ASIDS; asid++)
    if (asid_in_use(asid) && pt_walk(asid, virtaddr, &w)) return w.base + (virtaddr & (w.page_size - 1));
  return 0;
}

extern "C" int vekt_mem_addr_valid(uint32_t address) {
  walk_result w;
  if (address == 0 || !pt_walk(0, address, &w)) return 0;
  // Kernel entries copied into a module space do not count: read-write is code 3 there (AP 1), but
  // 7 (AP 3) for a module's own mapping.
  for (uint32_t asid = 1; asid < VEKT_MEM_ASIDS; asid++)
    if (asid_in_use(asid) && pt_walk(asid, address, &w) && user_writable(w.perm_code)) return 0;
  return 1;
}
