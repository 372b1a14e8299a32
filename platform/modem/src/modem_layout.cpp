// The modem's view of shared memory: the layout its boot writes, its own
// heap and partition allocations under hardware mutex 3, and the hardware
// mutexes taken with its id.
#include "modem_layout.h"

#include <sched.h>
#include <string.h>

namespace {

// Byte offsets from the region's base. The heap's words at 192 end where the table of contents
// starts, at 208, and that table has one 16-byte entry per item id. The highest id accepted, 497,
// has its entry at 208 + 497 * 16 = 8160, which ends below kFixedEnd, where the heap's own space
// begins.
constexpr uint32_t kHeapState = 192, kToc = 208, kFixedEnd = 8648, kVersionItem = 64;
constexpr uint32_t kTocMagic = 0x434F5424, kPartMagic = 0x54525024;
constexpr uint16_t kCanary = 0xA5A5;
constexpr uint32_t kHeapLock = 3;
constexpr uint32_t kSmemVersion = 0xB2002;
constexpr uint32_t kSmsmSizeItem = 419, kSmsmStateItem = 85, kSmsmMaskItem = 333, kSmsmVersionItem = 109;
constexpr uint32_t kSmsmReset = 0x40;
constexpr uint32_t kModemEntry = 1;
constexpr uint32_t kFlashTableItem = 9, kFlashTableSize = 912;

// Shared memory is read and written through memcpy, so these helpers ask nothing of the pointer's
// alignment.
uint32_t get32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
void put16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }
uint16_t get16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
uint32_t round8(uint32_t n) { return (n + 7u) & ~7u; }

uint8_t *partition(const modem_smem *m) { return m->base + MODEM_PARTITION_OFFSET; }

// The flash partitions of the module's NAND, in blocks of 128 KB. The
// firmware update reaches its own by the names it asks for: "apps", its
// state record "t_fota_stat", the NV backup image "ico" and "scrub" (the
// apps backup copy, the package behind it, the agents' backup sectors at
// its end), which is larger than "apps" by the package area. The file
// system keeps its place, so a NAND of an earlier table keeps its files.
struct flash_part {
  // Copied without its terminator into the first 16 bytes of a cleared entry, so a name must not
  // be longer than that.
  const char *name;
  uint32_t first, length;
  uint8_t attr1, attr2, attr3;
};
// Each partition starts where the one before it ends: "apps" at 200 with 44 blocks puts
// "t_fota_stat" at 244. Changing a length means moving the starts after it.
constexpr flash_part kFlashParts[] = {
    {"0:SBL", 0, 10, 0xFF, 0x01, 0x00},      {"0:MIBIB", 10, 10, 0xFF, 0x01, 0x00},
    {"0:TZ", 20, 12, 0xFF, 0x01, 0x00},      {"0:RPM", 32, 8, 0xFF, 0x01, 0x00},
    {"0:MODEM", 40, 160, 0xFF, 0x01, 0x00},  {"apps", 200, 44, 0xFF, 0x01, 0x00},
    {"t_fota_stat", 244, 4, 0xFF, 0x01, 0x00}, {"ico", 248, 12, 0xFF, 0x01, 0x00},
    {"0:ZOD2APPS", 260, 160, 0xFF, 0x01, 0x00}, {"0:FSG", 420, 10, 0xFF, 0x01, 0x00},
    {"scrub", 430, 0xFFFFFFFFu, 0xFF, 0x01, 0x00},
};

// A 16-byte header is followed by 28-byte entries. The 11 partitions take 16 + 11 * 28 = 324
// bytes, and kFlashTableSize has room for 32 entries.
void write_flash_table(uint8_t *t) {
  put32(t, 0x55EE73AA);
  put32(t + 4, 0xE35EBDDB);
  put32(t + 8, 4);
  put32(t + 12, sizeof kFlashParts / sizeof kFlashParts[0]);
  uint8_t *e = t + 16;
  for (const flash_part &p : kFlashParts) {
    memset(e, 0, 28);
    memcpy(e, p.name, strlen(p.name));
    put32(e + 16, p.first);
    put32(e + 20, p.length);
    e[24] = p.attr1;
    e[25] = p.attr2;
    e[26] = p.attr3;
    e += 28;
  }
}

// The caller holds mutex 3. An id that is already allocated gives the same item again when the
// rounded sizes agree, and null otherwise: after a first request of 13 bytes (rounded to 16), 16
// finds the item and 17 (rounded to 24) does not. The item's bytes are not cleared.
void *heap_alloc_locked(const modem_smem *m, uint32_t id, uint32_t size) {
  uint8_t *e = m->base + kToc + id * 16;
  uint32_t rounded = round8(size);
  if (get32(e)) return get32(e + 8) == rounded ? m->base + get32(e + 4) : nullptr;
  uint8_t *heap = m->base + kHeapState;
  uint32_t free_at = get32(heap + 4), remaining = get32(heap + 8);
  if (rounded > remaining) return nullptr;
  put32(heap + 4, free_at + rounded);
  put32(heap + 8, remaining - rounded);
  put32(e + 4, free_at);
  put32(e + 8, rounded);
  put32(e + 12, 0);
  // The entry's first word is set last, behind a fence, because modem_smem_find reads entries
  // without the mutex and takes a nonzero word to mean that offset and size are there.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  put32(e, 1);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  return m->base + free_at;
}

// Uncached items only: the modem's side of this system makes no cached ones.
void *part_find_locked(const modem_smem *m, uint16_t id, uint32_t *size) {
  uint8_t *p = partition(m);
  uint32_t end = get32(p + 12);
  // Items follow one another from offset 32, after the partition's header, up to the free offset.
  // Each has a 16-byte header: canary, id, rounded size, padding.
  for (uint32_t at = 32; at + 16 <= end && end <= MODEM_PARTITION_SIZE;) {
    if (get16(p + at) != kCanary) return nullptr;
    uint32_t bytes = get32(p + at + 4);
    // The size is checked against what is left before it is used, so the step to the next item
    // cannot leave the used part or wrap.
    if (bytes > end - at - 16) return nullptr;
    if (get16(p + at + 2) == id) {
      // The size reported is the one asked for: 13 bytes are stored as 16 with padding 3, and 16 -
      // 3 gives 13 again.
      if (size) *size = bytes - get16(p + at + 8);
      return p + at + 16;
    }
    at += 16 + bytes;
  }
  return nullptr;
}

}  // namespace

extern "C" int modem_smem_laid_out(const modem_smem *m) { return get32(m->base + kHeapState) == 1; }

// Table of contents entries are not written here, so they must read zero beforehand; a nonzero
// first word would pass for an existing item.
extern "C" void modem_smem_layout(const modem_smem *m) {
  uint32_t part_table = m->size - 4096;
  // The heap runs from the fixed items up to the partition.
  uint8_t *heap = m->base + kHeapState;
  put32(heap + 4, kFixedEnd);
  put32(heap + 8, MODEM_PARTITION_OFFSET - kFixedEnd);
  put32(m->base + kVersionItem + MODEM_VERSION_WORD * 4, kSmemVersion);
  uint8_t *p = partition(m);
  put32(p, kPartMagic);
  put16(p + 4, 0);
  put16(p + 6, 1);
  put32(p + 8, MODEM_PARTITION_SIZE);
  put32(p + 12, 32);
  put32(p + 16, MODEM_PARTITION_SIZE);
  uint8_t *t = m->base + part_table;
  put32(t, kTocMagic);
  put32(t + 4, 1);
  put32(t + 8, 1);
  uint8_t *e = t + 32;
  put32(e, MODEM_PARTITION_OFFSET);
  put32(e + 4, MODEM_PARTITION_SIZE);
  put16(e + 12, 0);
  put16(e + 14, 1);
  put32(e + 16, MODEM_PARTITION_CACHE_LINE);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  // This is the flag modem_smem_laid_out tests, so it follows the heap, partition and table words.
  // The items below come after it because their allocation works on the heap words just written.
  put32(heap, 1);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  if (uint8_t *flash = static_cast<uint8_t *>(modem_smem_alloc(m, kFlashTableItem, kFlashTableSize)))
    write_flash_table(flash);
  if (uint8_t *sizes = static_cast<uint8_t *>(modem_smem_alloc(m, kSmsmSizeItem, 16))) {
    put32(sizes, MODEM_SMSM_HOSTS);
    put32(sizes + 4, MODEM_SMSM_ENTRIES);
  }
  modem_smem_alloc(m, kSmsmStateItem, MODEM_SMSM_ENTRIES * 4);
  modem_smem_alloc(m, kSmsmMaskItem, MODEM_SMSM_HOSTS * MODEM_SMSM_ENTRIES * 4);
  if (uint8_t *v = static_cast<uint8_t *>(modem_smem_alloc(m, kSmsmVersionItem, 128)))
    put32(v + MODEM_VERSION_WORD * 4, 1);
}

// Waits without a time limit. The mutex is not recursive: a holder that locks again finds its own
// id in the word and spins forever, so the allocation calls must not be made with mutex 3 held.
extern "C" void modem_smem_lock(const modem_smem *m, uint32_t n) {
  for (;;) {
    // Set afresh on every turn, since a failed exchange overwrites it with the word's current
    // value.
    uint32_t expected = 0;
    if (__atomic_compare_exchange_n(&m->mutexes[n], &expected, m->mutex_id, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST))
      return;
    sched_yield();
  }
}

extern "C" void modem_smem_unlock(const modem_smem *m, uint32_t n) {
  uint32_t expected = m->mutex_id;
  // The exchange succeeds only while the word holds this side's id, so a mutex held by another id
  // stays as it is.
  __atomic_compare_exchange_n(&m->mutexes[n], &expected, 0u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

extern "C" void *modem_smem_alloc(const modem_smem *m, uint32_t id, uint32_t size) {
  if (id >= 498 || id <= 8) return nullptr;
  modem_smem_lock(m, kHeapLock);
  void *item = heap_alloc_locked(m, id, size);
  modem_smem_unlock(m, kHeapLock);
  return item;
}

extern "C" void *modem_smem_find(const modem_smem *m, uint32_t id, uint32_t *size) {
  if (id >= 498) return nullptr;
  const uint8_t *e = m->base + kToc + id * 16;
  if (!get32(e) || get32(e + 12) & ~3u) return nullptr;
  uint32_t offset = get32(e + 4), bytes = get32(e + 8);
  // Comparing with the space left after the offset avoids a sum that could wrap. An item that ends
  // exactly at the region's end is refused too.
  if (offset >= m->size || bytes >= m->size - offset) return nullptr;
  if (size) *size = bytes;
  return m->base + offset;
}

extern "C" void *modem_smem_part_find(const modem_smem *m, uint16_t id, uint32_t *size) {
  modem_smem_lock(m, kHeapLock);
  void *item = part_find_locked(m, id, size);
  modem_smem_unlock(m, kHeapLock);
  return item;
}

// Finds or creates under one hold of the mutex, so two callers cannot both add the same id. An
// existing item is returned whatever size is asked for.
extern "C" void *modem_smem_part_alloc(const modem_smem *m, uint16_t id, uint32_t size) {
  modem_smem_lock(m, kHeapLock);
  uint32_t found = 0;
  void *item = part_find_locked(m, id, &found);
  if (!item) {
    uint8_t *p = partition(m);
    uint32_t at = get32(p + 12), top = get32(p + 16), rounded = round8(size);
    if (at + 16 + rounded <= top) {
      put16(p + at, kCanary);
      put16(p + at + 2, id);
      put32(p + at + 4, rounded);
      put16(p + at + 8, (uint16_t)(rounded - size));
      put16(p + at + 10, 0);
      put32(p + at + 12, 0);
      memset(p + at + 16, 0, rounded);
      __atomic_thread_fence(__ATOMIC_SEQ_CST);
      // The free offset moves last: a walk stops there, so the new item comes into view with its
      // header and cleared data complete.
      put32(p + 12, at + 16 + rounded);
      item = p + at + 16;
    }
  }
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  modem_smem_unlock(m, kHeapLock);
  return item;
}

extern "C" int modem_smem_mark_reset(const modem_smem *m) {
  uint32_t size = 0;
  auto *words = static_cast<uint8_t *>(modem_smem_find(m, kSmsmStateItem, &size));
  // The state item must reach past the modem's own word, entry 1, so it needs at least (1 + 1) * 4
  // = 8 bytes.
  if (!words || size < (kModemEntry + 1) * 4) return 0;
  uint8_t *w = words + kModemEntry * 4;
  put32(w, get32(w) | kSmsmReset);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  return 1;
}
