// Checks of the pointers a loaded module hands the kernel, and the copies
// between module and kernel memory that rely on them.
#include "mem_copy.h"
#include "mem_internal.h"

using namespace memmap;

namespace {

const vekt_module_mem_areas *areas_of(const TX_THREAD *thread) {
  return thread ? static_cast<const vekt_module_mem_areas *>(thread->tx_thread_module_instance_ptr) : nullptr;
}

const vekt_module_mem_areas *calling_module() { return areas_of(tx_thread_identify()); }

bool wraps(uint32_t start, uint32_t size) { return (uint64_t)start + size > 0x100000000ull; }

bool inside(uint32_t start, uint32_t size, uint32_t area_start, uint32_t area_end) {
  return area_start < area_end && start >= area_start && (uint64_t)start + size <= area_end;
}

bool in_module_memory(const vekt_module_mem_areas *m, uint32_t start, uint32_t size) {
  return inside(start, size, m->data_start, m->data_end) || inside(start, size, m->shared_start, m->shared_end);
}

}  // namespace

extern "C" int vekt_module_ptr_in_range(uint32_t address) {
  const vekt_module_mem_areas *m = calling_module();
  return m && address >= m->data_start && address < m->data_end;
}

extern "C" int vekt_module_code_ptr_in_range(uint32_t address) {
  const vekt_module_mem_areas *m = calling_module();
  return m && address >= m->code_start && address < m->code_end;
}

extern "C" int vekt_user_copy(void *dst, uint32_t dst_size, const void *src, uint32_t src_size) {
  const vekt_module_mem_areas *m = calling_module();
  if (!m || !dst || !src || !dst_size || !src_size) return VEKT_MEM_ERR_INVALID;
  uint32_t d = addr_of(dst);
  if (wraps(d, dst_size) || wraps(addr_of(src), src_size)) return VEKT_MEM_ERR_POINTER;
  if (!in_module_memory(m, d, dst_size)) return VEKT_MEM_ERR_POINTER;
  if (vekt_mem_addr_valid(d) || vekt_mem_addr_valid(d + dst_size - 1)) return VEKT_MEM_ERR_POINTER;
  memcpy_bounded(dst, dst_size, src, src_size);
  return 0;
}

extern "C" int vekt_mem_copy_checked(void *dst, uint32_t dst_size, const void *src, uint32_t src_size) {
  if (!dst || !src) return VEKT_MEM_ERR_RANGE;
  if (!dst_size && !src_size) return 0;
  uint32_t d = addr_of(dst), s = addr_of(src);
  if (!dst_size || !src_size || wraps(d, dst_size) || wraps(s, src_size)) return VEKT_MEM_ERR_RANGE;
  if ((uint64_t)d < (uint64_t)s + src_size && (uint64_t)s < (uint64_t)d + dst_size) return VEKT_MEM_ERR_RANGE;
  TX_THREAD *thread = tx_thread_identify();
  if (!thread) return VEKT_MEM_ERR_NO_THREAD;
  bool dst_lo = vekt_mem_addr_valid(d), dst_hi = vekt_mem_addr_valid(d + dst_size - 1);
  bool src_lo = vekt_mem_addr_valid(s), src_hi = vekt_mem_addr_valid(s + src_size - 1);
  const vekt_module_mem_areas *m = areas_of(thread);
  if (!m) {
    if (!(dst_lo && dst_hi && src_lo && src_hi)) return VEKT_MEM_ERR_POINTER;
  } else if (dst_lo || dst_hi || !in_module_memory(m, d, dst_size) || src_lo != src_hi) {
    return VEKT_MEM_ERR_POINTER;
  }
  memcpy_bounded(dst, dst_size, src, src_size);
  return 0;
}
