// nimb pools: named byte and block pools over the kernel's, in magic-checked
// records, and the nimb memory pool ("OsHeapPriv") behind nimb_os_malloc.
#include "nimb_os_internal.h"
#include "tx_api.h"

// Puts kernel byte and block pools behind handles whose magic is checked before use. A caller
// fills an attribute, creation turns it into a record around the kernel pool and consumes it, and
// allocation and release then go through that record. One byte pool, set up by
// nimb_os_mem_pool_init, serves nimb_os_malloc and its relatives. It must exist before attributes
// are made by the setter or pools are created without caller memory, since both draw on it. A null
// handle stands for that pool in several calls, but not in all.
struct nimb_os_pool_record {
  uint32_t magic;
  // The type bits in flags tell which member is live; go through is_block before touching either.
  union {
    TX_BYTE_POOL bytes;
    TX_BLOCK_POOL blocks;
  } kernel;
  uint8_t *start;  // usable memory
  const char *name;
  const char *record_name;
  uint32_t size;  // usable bytes
  uint32_t block_size;
  // Set when an allocation or a realloc range check fails; a later success does not clear it.
  uint32_t last_error;
  uint8_t flags;  // bits 0-1 type, bit 2 the memory belongs to the pool
};

using namespace nimb_os;

namespace {

constexpr uint8_t kOwnsMemory = 4;
constexpr uint32_t kBytePoolByBlockSize = 56;  // a byte pool given a block size
constexpr uint32_t kMinBlockPoolMemory = 128;
constexpr uint32_t kAlign = 8;

// The index needs no check here: attr_apply refuses commands above highest_command, 7 for pools,
// and item has 11 places. The type keeps two bits, so a value of 6 is stored as 2.
uint32_t store_pool_item(nimb_os_attr_record *a, uint32_t command, uint32_t value) {
  a->item[command] = command == 4 ? (value & 3u) : value;
  a->set[command] = 1;
  return 0;
}

constexpr attr_kind kPoolAttr{NIMB_OS_POOL_AMAGIC, NIMB_OS_RESULT_NULL, NIMB_OS_RESULT_WRONG_KIND,
                              NIMB_OS_RESULT_NO_MEMORY, NIMB_OS_RESULT_NULL, 7, store_pool_item};

bool is_block(const nimb_os_pool_record *p) { return (p->flags & 3u) != 0; }

uint32_t check(const nimb_os_pool_record *p) {
  if (!p) return NIMB_OS_RESULT_NULL;
  return p->magic == NIMB_OS_POOL_MAGIC ? 0 : NIMB_OS_RESULT_WRONG_KIND;
}

// Tests the range, not that the address starts an allocation. A null block falls outside it.
bool holds(const nimb_os_pool_record *p, const void *block) {
  auto *b = static_cast<const uint8_t *>(block);
  return b >= p->start && b < p->start + p->size;
}

// The length a byte-pool block was given: the kernel's header before it
// holds the address of the next block.
uint32_t byte_block_length(const void *block) {
  // With the block at 0x1008 its header is at 0x1000; if that names 0x1040 as the next block, the
  // length is 0x38, or 56 bytes.
  uint8_t *next;
  memcpy(&next, static_cast<const uint8_t *>(block) - 8, sizeof next);
  return static_cast<uint32_t>(next - static_cast<const uint8_t *>(block));
}

uint32_t kernel_delete(nimb_os_pool_record *p) {
  return is_block(p) ? tx_block_pool_delete(&p->kernel.blocks) : tx_byte_pool_delete(&p->kernel.bytes);
}

nimb_os_pool_t g_mem_pool;
// g_mem_pool counts only while this equals the kernel's current run count.
ULONG g_mem_pool_run = ~0ul;

}  // namespace

// The arguments are not interleaved: attr_apply reads all commands first, then all values. A count
// of 2 means command, command, value, value.
extern "C" uint32_t nimb_os_pool_setAttrItem(nimb_os_attr_t *attr, uint32_t count, ...) {
  va_list ap;
  va_start(ap, count);
  uint32_t r = attr_apply(kPoolAttr, attr, count, ap);
  va_end(ap);
  return r;
}

// The handle is nulled before the attribute is looked at, so a failed creation leaves it null. The
// attribute is consumed on success only; after a failure it is still the caller's.
extern "C" uint32_t nimb_os_pool_create(nimb_os_pool_t *pool, nimb_os_attr_t *attr) {
  if (!pool || !attr) return NIMB_OS_RESULT_NULL;
  *pool = nullptr;
  if (uint32_t bad = attr_check(kPoolAttr, attr)) return bad;
  nimb_os_attr_record *a = *attr;
  const uint8_t type = a->item[4] & 3u;
  const bool block = type != 0;
  uint32_t size = a->item[6];
  auto *memory = reinterpret_cast<uint8_t *>(a->item[7]);
  if (!block && a->item[5]) return kBytePoolByBlockSize;
  nimb_os_pool_record *r;
  bool owned = false;
  if (memory) {
    if (block && size < kMinBlockPoolMemory) return NIMB_OS_RESULT_NO_BUFFER;
    // Rounds up to a word and charges a full 4 bytes whatever was skipped: 0x20000001 with 1024
    // bytes becomes 0x20000004 with 1020.
    if (reinterpret_cast<uint32_t>(memory) & 3u) {
      memory = reinterpret_cast<uint8_t *>((reinterpret_cast<uint32_t>(memory) + 3u) & ~3u);
      size = size >= 4 ? size - 4 : 0;
    }
    // The record and the kernel's control block live at the start of the
    // caller's memory; the pool begins after them.
    uint32_t head = (sizeof(nimb_os_pool_record) + kAlign - 1) & ~(kAlign - 1);
    // Adds the gap up to the next 8-byte boundary. The address is word-aligned by now, so the gap
    // is 0 or 4, and memory + head ends up 8-byte aligned.
    head += static_cast<uint32_t>(-reinterpret_cast<uint32_t>(memory) & (kAlign - 1));
    // Also keeps the subtraction below from wrapping.
    if (size <= head) return NIMB_OS_RESULT_NO_BUFFER;
    memset(memory, 0, size);
    r = reinterpret_cast<nimb_os_pool_record *>(
        (reinterpret_cast<uint32_t>(memory) + kAlign - 1) & ~(kAlign - 1));
    memory += head;
    size -= head;
  } else {
    size += block ? 4 : 8;
    memory = static_cast<uint8_t *>(nimb_os_calloc(1, size));
    if (!memory) return NIMB_OS_RESULT_NO_MEMORY;
    r = static_cast<nimb_os_pool_record *>(nimb_os_calloc(1, sizeof(nimb_os_pool_record)));
    if (!r) {
      nimb_os_free(memory);
      return NIMB_OS_RESULT_NO_MEMORY;
    }
    owned = true;
  }
  r->magic = NIMB_OS_POOL_MAGIC;
  // Names are kept as pointers, so the strings must outlive the pool.
  r->name = a->item[2] ? reinterpret_cast<const char *>(a->item[2]) : "POOL";
  r->record_name = a->item[3] ? reinterpret_cast<const char *>(a->item[3]) : r->name;
  r->flags = static_cast<uint8_t>(type | (owned ? kOwnsMemory : 0));
  CHAR *kname = const_cast<CHAR *>(r->name);
  UINT status = block ? tx_block_pool_create(&r->kernel.blocks, kname, a->item[5], memory, size)
                      : tx_byte_pool_create(&r->kernel.bytes, kname, memory, size);
  if (status != TX_SUCCESS) {
    // Caller memory is not freed here, so the magic is cleared to keep the abandoned record from
    // passing check.
    r->magic = 0;
    if (owned) {
      nimb_os_free(memory);
      nimb_os_free(r);
    }
    return status;
  }
  // Skips the first kernel header: 4 bytes in a block pool, 8 in a byte pool. With 1024 bytes
  // handed to the kernel, usable size is 1016 for blocks and 1008 for bytes.
  r->start = memory + (block ? 4 : 8);
  r->size = size - (block ? 8 : 16);
  r->block_size = a->item[5];
  *pool = r;
  // Must stay last: it may free the attribute that a points to.
  attr_consume(attr);
  return 0;
}

// The attribute is on the stack because the memory pool itself is created this way, before
// nimb_os_malloc can work. made_by_setter stays 0, so attr_consume does not free it, and a zero
// type makes a byte pool.
extern "C" uint32_t nimb_os_pool_create_private(nimb_os_pool_t *pool, void *memory, uint32_t size) {
  nimb_os_attr_record a{};
  a.magic = NIMB_OS_POOL_AMAGIC;
  a.item[2] = reinterpret_cast<uint32_t>(NIMB_OS_POOL_PRIVATE_NAME);
  a.item[3] = reinterpret_cast<uint32_t>(NIMB_OS_POOL_PRIVATE_NAME);
  a.item[6] = size;
  a.item[7] = reinterpret_cast<uint32_t>(memory);
  nimb_os_attr_t handle = &a;
  return nimb_os_pool_create(pool, &handle);
}

extern "C" uint32_t nimb_os_pool_delete(nimb_os_pool_t pool) {
  if (uint32_t bad = check(pool)) return bad;
  UINT status = kernel_delete(pool);
  // If the kernel refuses, the record is left intact and the handle stays usable.
  if (status != TX_SUCCESS) return status;
  pool->magic = 0;
  if (pool->flags & kOwnsMemory) {
    // Steps back over the header to the address nimb_os_calloc returned. This reads the record, so
    // it comes before the record is freed.
    nimb_os_free(pool->start - (is_block(pool) ? 4 : 8));
    nimb_os_free(pool);
  }
  return 0;
}

// Never waits: an exhausted pool gives null at once, with the reason in last_error. A wrong handle
// gives null with nothing recorded.
extern "C" void *nimb_os_pool_alloc(nimb_os_pool_t pool, uint32_t size) {
  if (!pool) return nimb_os_malloc(size);
  if (check(pool)) return nullptr;
  VOID *block = nullptr;
  UINT status;
  if (is_block(pool)) {
    if (size > pool->block_size) {
      pool->last_error = NIMB_OS_RESULT_NO_BUFFER;
      return nullptr;
    }
    status = tx_block_allocate(&pool->kernel.blocks, &block, TX_NO_WAIT);
  } else {
    status = tx_byte_allocate(&pool->kernel.bytes, &block, size, TX_NO_WAIT);
  }
  if (status != TX_SUCCESS) {
    pool->last_error = status;
    return nullptr;
  }
  return block;
}

extern "C" void *nimb_os_pool_calloc(nimb_os_pool_t pool, uint32_t size) {
  void *block = nimb_os_pool_alloc(pool, size);
  if (block) memset(block, 0, size);
  return block;
}

extern "C" uint32_t nimb_os_pool_free(nimb_os_pool_t pool, void *block) {
  if (!pool) {
    nimb_os_free(block);
    return 0;
  }
  if (uint32_t bad = check(pool)) return bad;
  // The kernel's release calls take no pool, so this test is what ties the block to the handle.
  if (!holds(pool, block)) return NIMB_OS_RESULT_NULL;
  return is_block(pool) ? tx_block_release(block) : tx_byte_release(block);
}

// Moves the data to a new block even when shrinking. If that allocation fails, the old block stays
// valid and is still the caller's.
extern "C" void *nimb_os_pool_realloc(nimb_os_pool_t from, nimb_os_pool_t to, void *block, uint32_t size) {
  if (!from && !to) return nimb_os_realloc(block, size);
  if (!from) from = nimb_os_mem_pool();
  if (check(from)) return nullptr;
  if (block && !holds(from, block)) {
    from->last_error = NIMB_OS_RESULT_NULL;
    return nullptr;
  }
  void *fresh = nimb_os_pool_calloc(to, size);
  if (!fresh || !block) return fresh;
  // Growing a 56-byte block to 100 copies 56 bytes; the other 44 stay zero from the calloc.
  uint32_t old = is_block(from) ? from->block_size : byte_block_length(block);
  memcpy(fresh, block, old < size ? old : size);
  nimb_os_pool_free(from, block);
  return fresh;
}

extern "C" uint32_t nimb_os_pool_getItem(nimb_os_pool_t pool, uint32_t selector, void *out, uint32_t length) {
  if (!pool) pool = nimb_os_mem_pool();
  if (uint32_t bad = check(pool)) return bad;
  if (!out) return NIMB_OS_RESULT_NULL;
  switch (selector) {
  case 2: return copy_name(pool->name, out, length);
  case 3: return copy_name(pool->record_name, out, length);
  case 4: store_word(out, pool->flags & 3u); return 0;
  case 5:
    if (!is_block(pool)) return NIMB_OS_RESULT_WRONG_KIND;
    store_word(out, pool->block_size);
    return 0;
  case 6: store_word(out, pool->size); return 0;
  case 7: store_word(out, reinterpret_cast<uint32_t>(pool->start)); return 0;
  default: return NIMB_OS_RESULT_WRONG_KIND;
  }
}

// Changes the record alone; the kernel object keeps the name it was created with. A null handle is
// refused here, unlike in getItem.
extern "C" uint32_t nimb_os_pool_setItem(nimb_os_pool_t pool, uint32_t selector, const char *name) {
  if (uint32_t bad = check(pool)) return bad;
  switch (selector) {
  case 2: pool->name = name; return 0;
  case 3: pool->record_name = name; return 0;
  default: return NIMB_OS_RESULT_WRONG_KIND;
  }
}

// These selectors are not those of getItem, and they differ by type: 3 is the free block count in
// a block pool and unknown in a byte pool.
extern "C" uint32_t nimb_os_pool_info(nimb_os_pool_t pool, uint32_t selector, uint32_t *out) {
  if (!pool) pool = nimb_os_mem_pool();
  if (uint32_t bad = check(pool)) return bad;
  if (!out) return NIMB_OS_RESULT_NULL;
  if (is_block(pool)) {
    ULONG available = 0, total = 0;
    UINT status = tx_block_pool_info_get(&pool->kernel.blocks, nullptr, &available, &total, nullptr, nullptr, nullptr);
    if (status != TX_SUCCESS) return nimb_os_result_from_kernel(status);
    switch (selector) {
    case 2: *out = pool->size; return 0;
    case 3: *out = available; return 0;
    case 4: *out = pool->block_size; return 0;
    case 5: *out = total; return 0;
    default: return NIMB_OS_RESULT_WRONG_KIND;
    }
  }
  ULONG available = 0, fragments = 0;
  UINT status = tx_byte_pool_info_get(&pool->kernel.bytes, nullptr, &available, &fragments, nullptr, nullptr, nullptr);
  if (status != TX_SUCCESS) return nimb_os_result_from_kernel(status);
  switch (selector) {
  case 0: *out = fragments; return 0;
  case 1: *out = available; return 0;
  case 2: *out = pool->size; return 0;
  default: return NIMB_OS_RESULT_WRONG_KIND;
  }
}

// Handle faults and the stored error come back through the same return value.
extern "C" uint32_t nimb_os_pool_last_error(nimb_os_pool_t pool) {
  if (uint32_t bad = check(pool)) return bad;
  return pool->last_error;
}

extern "C" void *nimb_os_pool_kernel_object(nimb_os_pool_t pool) {
  if (check(pool) || is_block(pool)) return nullptr;
  return &pool->kernel.bytes;
}

// ---- the nimb memory pool

extern "C" uint32_t nimb_os_mem_pool_init(void *memory, uint32_t size) {
  g_mem_pool_run = tx_port_run_count();
  // An earlier pool is forgotten, not deleted.
  g_mem_pool = nullptr;
  return nimb_os_pool_create_private(&g_mem_pool, memory, size);
}

// A pool of a previous kernel run (tests boot several) is forgotten.
extern "C" nimb_os_pool_t nimb_os_mem_pool(void) {
  return g_mem_pool_run == tx_port_run_count() ? g_mem_pool : nullptr;
}

extern "C" void *nimb_os_malloc(uint32_t size) {
  nimb_os_pool_t p = nimb_os_mem_pool();
  return p && size ? nimb_os_pool_alloc(p, size) : nullptr;
}

extern "C" void *nimb_os_calloc(uint32_t count, uint32_t size) {
  uint64_t total = static_cast<uint64_t>(count) * size;
  // Without the 64-bit product, 0x10000 items of 0x10000 bytes would wrap to a size of 0.
  if (total > UINT32_MAX) return nullptr;
  void *block = nimb_os_malloc(static_cast<uint32_t>(total));
  if (block) memset(block, 0, static_cast<size_t>(total));
  return block;
}

// A block from outside the memory pool is ignored without report, as the result is dropped.
extern "C" void nimb_os_free(void *block) {
  nimb_os_pool_t p = nimb_os_mem_pool();
  if (p && block) nimb_os_pool_free(p, block);
}

extern "C" void *nimb_os_realloc(void *block, uint32_t size) {
  nimb_os_pool_t p = nimb_os_mem_pool();
  if (!p) return nullptr;
  return nimb_os_pool_realloc(p, p, block, size);
}
