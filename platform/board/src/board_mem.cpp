// The physical memory map: RAM backed by host memory at its physical
// address, and register blocks dispatched to their device models.
#include <errno.h>
#include <string.h>
#include <sys/mman.h>

#include "board_internal.h"

namespace {
constexpr int kMaxRegions = 128;

struct region {
  const char *name;
  uint32_t phys;
  uint32_t size;
  uint8_t *host;               // RAM only
  const board_mmio_ops *ops;   // register blocks only
  void *ctx;
};
region g_regions[kMaxRegions];
int g_count;
void (*g_preempt)(void);
int (*g_unlocked_check)(void);

struct unlocked_reads {
  uint32_t phys;
  uint32_t size;
  board_unlocked_read_fn read;
  void *ctx;
};
constexpr int kMaxUnlocked = 4;
unlocked_reads g_unlocked[kMaxUnlocked];
int g_unlocked_count;

// The free-running counts are read on every time stamp; the thread that
// holds the processor, with nothing at its point, reads them without the
// lock. The check comes first (its point is passed), the clock's charge
// last, so that a refusal anywhere leaves nothing done.
inline const unlocked_reads *unlocked_at(uint32_t phys, unsigned size) {
  for (int i = 0; i < g_unlocked_count; i++) {
    const unlocked_reads &u = g_unlocked[i];
    if (phys >= u.phys && phys - u.phys + size <= u.size) return &u;
  }
  return nullptr;
}

inline bool read_unlocked(uint32_t phys, unsigned size, uint64_t *value) {
  const unlocked_reads *u = unlocked_at(phys, size);
  if (!u) return false;
  int (*check)(void) = g_unlocked_check;
  return check && !board_attention_pending_locked() && check() && u->read(u->ctx, phys - u->phys, size, value) &&
         board_clock_register_access_unlocked();
}

bool overlaps(uint32_t a, uint32_t alen, uint32_t b, uint32_t blen) {
  return (uint64_t)a < (uint64_t)b + blen && (uint64_t)b < (uint64_t)a + alen;
}

// -1 with errno: EINVAL for no place in the map, EEXIST for a taken one,
// ENOSPC for a full table.
int add(const region &r) {
  // The models do not look at the answer: a model left out of a full
  // table would read as nothing behind its registers, so say so.
  if (g_count == kMaxRegions) board_fatal("board: no room in the memory map for %s", r.name);
  errno = g_count == kMaxRegions ? ENOSPC : EINVAL;
  if (g_count == kMaxRegions || r.size == 0 || (uint64_t)r.phys + r.size > 0x100000000ull) return -1;
  errno = EEXIST;
  for (int i = 0; i < g_count; i++)
    if (overlaps(g_regions[i].phys, g_regions[i].size, r.phys, r.size)) return -1;
  g_regions[g_count++] = r;
  return 0;
}

region *find(uint32_t phys, uint32_t len) {
  for (int i = 0; i < g_count; i++) {
    region &r = g_regions[i];
    if (phys >= r.phys && (uint64_t)phys + len <= (uint64_t)r.phys + r.size) return &r;
  }
  return nullptr;
}

// The access and its preemption point are one hold of the lock: the point
// may hand the processor away and back, and the access follows it. An
// 8-byte access is one access too: a block with a 64-bit register answers
// it whole through its unlocked reader, any other block gives its two words
// in the same hold.
__attribute__((noinline)) uint64_t read_locked(uint32_t phys, unsigned size) {
  uint64_t value = 0;
  board_lock_guard lock;
  if (g_preempt) g_preempt();
  region *r = find(phys, size);
  if (r && r->ops) {
    board_clock_register_access_locked();
    const uint32_t offset = phys - r->phys;
    if (size < 8) {
      value = r->ops->read(r->ctx, offset, size);
    } else {
      const unlocked_reads *u = unlocked_at(phys, size);
      if (!u || !u->read(u->ctx, phys - u->phys, size, &value))
        value = r->ops->read(r->ctx, offset, 4) | (uint64_t)r->ops->read(r->ctx, offset + 4, 4) << 32;
    }
  } else if (r) {
    memcpy(&value, r->host + (phys - r->phys), size);
  } else {
    board_trace("board: read%u of 0x%08x: nothing mapped", size * 8, phys);
  }
  return value;
}

// Inlined into each width's entry, where the size is a constant.
inline uint64_t read_access(uint32_t phys, unsigned size) {
  uint64_t value;
  if (read_unlocked(phys, size, &value)) return value;
  return read_locked(phys, size);
}

void write_access(uint32_t phys, uint32_t value, unsigned size) {
  board_lock_guard lock;
  if (g_preempt) g_preempt();
  region *r = find(phys, size);
  if (r && r->ops) {
    board_clock_register_access_locked();
    r->ops->write(r->ctx, phys - r->phys, value, size);
  } else if (r) {
    memcpy(r->host + (phys - r->phys), &value, size);
  } else {
    board_trace("board: write%u of 0x%08x = 0x%x: nothing mapped", size * 8, phys, value);
  }
}
}  // namespace

// Without its RAM at its own address nothing the firmware does can be
// right: the board stops here rather than run into a hole.
void board_mem_init(void) {
  g_count = 0;
  g_unlocked_count = 0;
  if (board_ram_add("DDR", BOARD_DDR_BASE, BOARD_DDR_SIZE) != 0)
    board_fatal("board: DDR cannot be mapped at 0x%08x: %s", BOARD_DDR_BASE, strerror(errno));
  if (board_ram_add("IMEM", BOARD_IMEM_BASE, BOARD_IMEM_SIZE) != 0)
    board_fatal("board: IMEM cannot be mapped at 0x%08x: %s", BOARD_IMEM_BASE, strerror(errno));
}

void board_mem_fini(void) {
  for (int i = 0; i < g_count; i++)
    if (g_regions[i].host) munmap(g_regions[i].host, g_regions[i].size);
  g_count = 0;
}

namespace {

// RAM is mapped at its own physical address, so that a physical address the
// memory map hands out is also a pointer the firmware can use.
int place_ram(const char *name, uint32_t phys, uint32_t size, int flags, int fd, uint32_t offset) {
  void *want = reinterpret_cast<void *>(phys);
  void *host = mmap(want, size, PROT_READ | PROT_WRITE, flags | MAP_FIXED_NOREPLACE, fd, (off_t)offset);
  if (host == MAP_FAILED) return -1;
  if (host != want) {  // a host kernel that takes the flag for a hint
    munmap(host, size);
    errno = EEXIST;
    return -1;
  }
  region r{name, phys, size, (uint8_t *)host, nullptr, nullptr};
  if (add(r) != 0) {
    int err = errno;
    munmap(host, size);
    errno = err;
    return -1;
  }
  return 0;
}

}  // namespace

// The mapping comes zeroed and is committed only as it is touched.
extern "C" int board_ram_add(const char *name, uint32_t phys, uint32_t size) {
  return place_ram(name, phys, size, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

// The same placement over a file another process maps too.
extern "C" int board_ram_add_shared(const char *name, uint32_t phys, uint32_t size, int fd, uint32_t offset) {
  return place_ram(name, phys, size, MAP_SHARED, fd, offset);
}

extern "C" int board_mmio_add(const char *name, uint32_t phys, uint32_t size, const board_mmio_ops *ops, void *ctx) {
  if (!ops) return -1;
  region r{name, phys, size, nullptr, ops, ctx};
  return add(r);
}

extern "C" void *board_phys_to_host(uint32_t phys, uint32_t len) {
  region *r = find(phys, len ? len : 1);
  return (r && r->host) ? r->host + (phys - r->phys) : nullptr;
}

extern "C" int board_host_to_phys(const void *host, uint32_t *phys) {
  const uint8_t *p = (const uint8_t *)host;
  for (int i = 0; i < g_count; i++) {
    const region &r = g_regions[i];
    if (r.host && p >= r.host && p < r.host + r.size) {
      *phys = r.phys + (uint32_t)(p - r.host);
      return 0;
    }
  }
  return -1;
}

extern "C" void board_set_preempt_hook(void (*hook)(void)) { g_preempt = hook; }

extern "C" void board_set_unlocked_access_check(int (*check)(void)) { g_unlocked_check = check; }

void board_mmio_unlocked_reads(uint32_t phys, uint32_t size, board_unlocked_read_fn read, void *ctx) {
  if (g_unlocked_count == kMaxUnlocked) board_fatal("board: no room for the unlocked reads at 0x%08x", phys);
  g_unlocked[g_unlocked_count++] = unlocked_reads{phys, size, read, ctx};
}

void board_preempt_point(void) {
  if (!g_preempt) return;
  board_lock_guard lock;
  g_preempt();
}

extern "C" uint64_t board_reg_read64(uint32_t phys) { return read_access(phys, 8); }
extern "C" uint32_t board_reg_read32(uint32_t phys) { return (uint32_t)read_access(phys, 4); }
extern "C" uint16_t board_reg_read16(uint32_t phys) { return (uint16_t)read_access(phys, 2); }
extern "C" uint8_t board_reg_read8(uint32_t phys) { return (uint8_t)read_access(phys, 1); }
extern "C" void board_reg_write32(uint32_t phys, uint32_t value) { write_access(phys, value, 4); }
extern "C" void board_reg_write16(uint32_t phys, uint16_t value) { write_access(phys, value, 2); }
extern "C" void board_reg_write8(uint32_t phys, uint8_t value) { write_access(phys, value, 1); }
