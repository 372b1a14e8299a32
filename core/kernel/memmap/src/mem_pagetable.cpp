// ARM short-descriptor page tables of the kernel (id 0) and the module
// address spaces (ids 1 to 8): entry encoding, the writer of one page-sized
// chunk, unmapping, table walks and the address-space ids.
//
// A module's level-1 table starts as a copy of the kernel's, so the two share
// the kernel's level-2 tables. Kernel mappings are repeated in every space in
// use; where a space still shares the kernel's level-2 table there is nothing
// to repeat, and where a module maps the address itself (the loader maps a
// module's data into the module's space and then the kernel's) the module's
// entry stays. A module mapping into a shared level-2 table first gives the
// module its own copy, so that it never shows up in the kernel's space.
#include <string.h>

#include "block_pool.h"
#include "board.h"
#include "err.h"
#include "mem_internal.h"

namespace memmap {
namespace {

constexpr uint32_t kL1Entries = VEKT_MEM_L1_TABLE_SIZE / 4u;
constexpr uint32_t kL2Entries = VEKT_MEM_L2_TABLE_SIZE / 4u;
constexpr uint8_t kNoCode = 0xFF;

// Entry permission codes by permission (index) for the kernel and for
// module spaces: XN in bit 0, AP[1:0] in bits 1-2, AP[2] in bit 3.
constexpr uint8_t kKernelCode[8] = {0, 10, kNoCode, kNoCode, 11, kNoCode, 3, 2};
constexpr uint8_t kUserCode[8] = {3, 14, kNoCode, kNoCode, 15, kNoCode, 7, 6};

uint32_t g_asid_mask; // bit n: id n in use; id 0 always
block_pool_type g_l2_pool;
bool g_l2_pool_ready;

enum class l1_kind { fault, coarse, section, supersection };

l1_kind kind_of(uint32_t e) {
  switch (e & 3u) {
  case 0:
    return l1_kind::fault;
  case 1:
    return l1_kind::coarse;
  default:
    return (e & (1u << 18)) ? l1_kind::supersection : l1_kind::section;
  }
}

bool l2_is_large(uint32_t e) { return (e & 3u) == 1u; }
bool l2_is_small(uint32_t e) { return (e & 2u) != 0; }
uint32_t *l2_of(uint32_t l1e) { return ptr<uint32_t>(l1e & ~(VEKT_MEM_L2_TABLE_SIZE - 1)); }

// ---- encoding ---------------------------------------------------------------

struct fields {
  uint32_t tex, c, b, s, xn, ap0, ap1, ap2;
};

fields split(uint32_t base, uint32_t page, uint32_t cache_attr, uint32_t code) {
  if (code > 15u || cache_attr > 63u || (base & (page - 1))) ERR_FATAL(base, cache_attr, code);
  return {(cache_attr >> 3) & 7u, (cache_attr >> 2) & 1u, (cache_attr >> 1) & 1u, cache_attr & 1u,
          code & 1u,              (code >> 1) & 1u,       (code >> 2) & 1u,       (code >> 3) & 1u};
}

constexpr uint32_t kNotGlobalL1 = 1u << 17;
constexpr uint32_t kNotGlobalL2 = 1u << 11;

uint32_t encode_section(uint32_t base, uint32_t cache_attr, uint32_t code, bool super) {
  fields f = split(base, super ? kSupersection : kSection, cache_attr, code);
  return base | f.s << 16 | kNotGlobalL1 | f.ap2 << 15 | f.tex << 12 | f.ap1 << 11 | f.ap0 << 10 | f.xn << 4 |
         f.c << 3 | f.b << 2 | 2u | (super ? 1u << 18 : 0u);
}

uint32_t encode_large(uint32_t base, uint32_t cache_attr, uint32_t code) {
  fields f = split(base, kLargePage, cache_attr, code);
  return base | f.xn << 15 | f.tex << 12 | kNotGlobalL2 | f.s << 10 | f.ap2 << 9 | f.ap1 << 5 | f.ap0 << 4 |
         f.c << 3 | f.b << 2 | 1u;
}

uint32_t encode_small(uint32_t base, uint32_t cache_attr, uint32_t code) {
  fields f = split(base, kSmallPage, cache_attr, code);
  return base | kNotGlobalL2 | f.s << 10 | f.ap2 << 9 | f.tex << 6 | f.ap1 << 5 | f.ap0 << 4 | f.c << 3 |
         f.b << 2 | 2u | f.xn;
}

uint32_t encode_coarse(const uint32_t *l2) { return addr_of(l2) | 1u; }

void decode_section(uint32_t e, walk_result *w) {
  w->perm_code = ((e >> 4) & 1u) | ((e >> 10) & 1u) << 1 | ((e >> 11) & 1u) << 2 | ((e >> 15) & 1u) << 3;
  w->cache_attr = (uint8_t)(((e >> 12) & 7u) << 3 | ((e >> 3) & 1u) << 2 | ((e >> 2) & 1u) << 1 | ((e >> 16) & 1u));
}

void decode_page(uint32_t e, bool large, walk_result *w) {
  uint32_t xn = large ? (e >> 15) & 1u : e & 1u;
  uint32_t tex = large ? (e >> 12) & 7u : (e >> 6) & 7u;
  w->perm_code = xn | ((e >> 4) & 1u) << 1 | ((e >> 5) & 1u) << 2 | ((e >> 9) & 1u) << 3;
  w->cache_attr = (uint8_t)(tex << 3 | ((e >> 3) & 1u) << 2 | ((e >> 2) & 1u) << 1 | ((e >> 10) & 1u));
}

// ---- table maintenance ------------------------------------------------------

void clean_entries(const uint32_t *first, uint32_t count) {
  uint32_t start = addr_of(first) & ~(kCacheLine - 1);
  uint32_t end = addr_of(first + count);
  for (uint32_t line = start; line < end; line += kCacheLine) board_cache_maint(BOARD_MAINT_DCACHE_CLEAN_LINE, line);
}

void set_l1(uint32_t asid, uint32_t idx, uint32_t value) {
  l1_table(asid)[idx] = value;
  clean_entries(&l1_table(asid)[idx], 1);
}

void tlb_invalidate(uint32_t va, uint32_t asid) {
  board_cache_maint(BOARD_MAINT_TLB_INVALIDATE_ASID, (va & ~(kSmallPage - 1)) | asid);
}

// The module space still sees the kernel's own level-2 table at this slot.
bool shares_kernel_l2(uint32_t asid, uint32_t idx) {
  uint32_t e = l1_table(asid)[idx];
  return asid != 0 && kind_of(e) == l1_kind::coarse && l1_table(0)[idx] == e;
}

// The level-2 block pool is built over the cleared area on first use.
uint32_t *l2_alloc() {
  if (!g_l2_pool_ready) {
    block_pool_init(&g_l2_pool, ptr<void>(VEKT_MEM_L2_AREA), VEKT_MEM_L2_AREA_SIZE, VEKT_MEM_L2_TABLE_SIZE);
    g_l2_pool_ready = true;
  }
  auto *l2 = static_cast<uint32_t *>(block_pool_alloc(&g_l2_pool));
  if (!l2) return nullptr;
  if (addr_of(l2) & (VEKT_MEM_L2_TABLE_SIZE - 1)) ERR_FATAL(addr_of(l2), 0, 0);
  memset(l2, 0, VEKT_MEM_L2_TABLE_SIZE); // the pool's link word sits in the block
  return l2;
}

void l2_release(uint32_t *l2) {
  memset(l2, 0, VEKT_MEM_L2_TABLE_SIZE);
  block_pool_free(&g_l2_pool, l2);
}

bool l2_empty(const uint32_t *l2) {
  for (uint32_t i = 0; i < kL2Entries; i++)
    if (l2[i]) return false;
  return true;
}

// Gives a module space its own copy of the kernel's level-2 table at idx.
uint32_t *make_private(uint32_t asid, uint32_t idx) {
  uint32_t *copy = l2_alloc();
  if (!copy) return nullptr;
  memcpy(copy, l2_of(l1_table(0)[idx]), VEKT_MEM_L2_TABLE_SIZE);
  clean_entries(copy, kL2Entries);
  set_l1(asid, idx, encode_coarse(copy));
  return copy;
}

// Returns the level-2 tables that only this module space uses.
void release_private_tables(uint32_t asid) {
  uint32_t *t = l1_table(asid);
  for (uint32_t idx = 0; idx < kL1Entries; idx++) {
    if (kind_of(t[idx]) == l1_kind::coarse && !shares_kernel_l2(asid, idx)) l2_release(l2_of(t[idx]));
    t[idx] = 0;
  }
}

uint32_t spaces_besides(uint32_t asid) { return asid == 0 ? (g_asid_mask & ~1u) : 0u; }

// ---- one chunk ----------------------------------------------------------------

bool entries_free(const uint32_t *table, uint32_t first, uint32_t count) {
  for (uint32_t i = 0; i < count; i++)
    if (table[first + i]) return false;
  return true;
}

bool in_use_besides(uint32_t others, uint32_t t) { return (others & (1u << t)) != 0; }

int map_sections(uint32_t va, uint32_t pa, uint32_t size, uint32_t cache_attr, uint32_t code, uint32_t asid) {
  uint32_t idx = va >> 20;
  uint32_t count = size == kSupersection ? 16u : 1u;
  if (!entries_free(l1_table(asid), idx, count)) return VEKT_MEM_ERR_SLOT_IN_USE;
  uint32_t e = encode_section(pa, cache_attr, code, size == kSupersection);
  uint32_t others = spaces_besides(asid);
  for (uint32_t t = 0; t < VEKT_MEM_ASIDS; t++) {
    if (t != asid && !(in_use_besides(others, t) && entries_free(l1_table(t), idx, count))) continue;
    for (uint32_t i = 0; i < count; i++) l1_table(t)[idx + i] = e;
    clean_entries(&l1_table(t)[idx], count);
  }
  return 0;
}

// How a module space takes a kernel mapping's level-2 entries: it shares the
// kernel's table, already sees it, gets the entries written into its own
// table, or keeps its own mapping of that address.
enum class repeat { keep, share, sees, write };

repeat repeat_plan(uint32_t t, uint32_t idx, uint32_t first, uint32_t count, bool kernel_table_new) {
  uint32_t e = l1_table(t)[idx];
  switch (kind_of(e)) {
  case l1_kind::fault:
    return repeat::share;
  case l1_kind::coarse:
    if (!kernel_table_new && e == l1_table(0)[idx]) return repeat::sees;
    return entries_free(l2_of(e), first, count) ? repeat::write : repeat::keep;
  default:
    return repeat::keep;
  }
}

int map_pages(uint32_t va, uint32_t pa, uint32_t size, uint32_t cache_attr, uint32_t code, uint32_t asid) {
  uint32_t idx = va >> 20;
  uint32_t first = (va >> 12) & (kL2Entries - 1);
  uint32_t count = size == kLargePage ? 16u : 1u;
  uint32_t e1 = l1_table(asid)[idx];
  bool fresh = false;
  switch (kind_of(e1)) {
  case l1_kind::fault:
    fresh = true;
    break;
  case l1_kind::coarse:
    if (!entries_free(l2_of(e1), first, count)) return VEKT_MEM_ERR_SLOT_IN_USE;
    break;
  default:
    return VEKT_MEM_ERR_SLOT_IN_USE;
  }

  repeat plan[VEKT_MEM_ASIDS] = {};
  uint32_t others = spaces_besides(asid);
  for (uint32_t t = 1; t < VEKT_MEM_ASIDS; t++)
    if (in_use_besides(others, t)) plan[t] = repeat_plan(t, idx, first, count, fresh);

  uint32_t *l2 = l2_of(e1);
  if (fresh) {
    l2 = l2_alloc();
    if (!l2) return VEKT_MEM_ERR_NOT_FOUND;
    set_l1(asid, idx, encode_coarse(l2));
  } else if (shares_kernel_l2(asid, idx)) {
    l2 = make_private(asid, idx);
    if (!l2) return VEKT_MEM_ERR_NOT_FOUND;
  }
  uint32_t e = size == kLargePage ? encode_large(pa, cache_attr, code) : encode_small(pa, cache_attr, code);
  for (uint32_t t = 0; t < VEKT_MEM_ASIDS; t++) {
    uint32_t *table = nullptr;
    if (t == asid)
      table = l2;
    else if (plan[t] == repeat::write)
      table = l2_of(l1_table(t)[idx]);
    else if (plan[t] == repeat::share)
      set_l1(t, idx, encode_coarse(l2));
    if (!table) continue;
    for (uint32_t i = 0; i < count; i++) table[first + i] = e;
    clean_entries(&table[first], count);
  }
  return 0;
}

void unmap_sections(uint32_t va, uint32_t size, uint32_t asid) {
  uint32_t idx = va >> 20;
  uint32_t count = size == kSupersection ? 16u : 1u;
  l1_kind want = size == kSupersection ? l1_kind::supersection : l1_kind::section;
  uint32_t *l1 = l1_table(asid);
  for (uint32_t i = 0; i < count; i++)
    if (kind_of(l1[idx + i]) != want) ERR_FATAL(va, l1[idx + i], asid);
  // A module space loses only what the kernel's mapping put there.
  uint32_t others = spaces_besides(asid);
  for (uint32_t t = 1; t < VEKT_MEM_ASIDS; t++) {
    if (!in_use_besides(others, t)) continue;
    uint32_t *mine = l1_table(t);
    bool repeated = true;
    for (uint32_t i = 0; i < count; i++) repeated = repeated && mine[idx + i] == l1[idx + i];
    if (!repeated) continue;
    for (uint32_t i = 0; i < count; i++) mine[idx + i] = 0;
    clean_entries(&mine[idx], count);
    tlb_invalidate(va, t);
  }
  for (uint32_t i = 0; i < count; i++) l1[idx + i] = 0;
  clean_entries(&l1[idx], count);
  tlb_invalidate(va, asid);
}

// An emptied level-2 table goes back to the pool; with the kernel's go the
// slots of the spaces that shared it.
void release_if_empty(uint32_t t, uint32_t idx, uint32_t *l2) {
  if (!l2_empty(l2)) return;
  uint32_t e1 = l1_table(t)[idx];
  set_l1(t, idx, 0);
  if (t == 0)
    for (uint32_t s = 1; s < VEKT_MEM_ASIDS; s++)
      if (asid_in_use(s) && l1_table(s)[idx] == e1) set_l1(s, idx, 0);
  l2_release(l2);
}

void unmap_pages(uint32_t va, uint32_t size, uint32_t asid) {
  uint32_t idx = va >> 20;
  uint32_t first = (va >> 12) & (kL2Entries - 1);
  uint32_t count = size == kLargePage ? 16u : 1u;
  uint32_t e1 = l1_table(asid)[idx];
  if (kind_of(e1) != l1_kind::coarse) ERR_FATAL(va, e1, asid);
  uint32_t *l2 = l2_of(e1);
  for (uint32_t i = 0; i < count; i++) {
    uint32_t e = l2[first + i];
    if (size == kLargePage ? !l2_is_large(e) : !l2_is_small(e)) ERR_FATAL(va, e, asid);
  }

  // Module spaces with a table of their own lose what the kernel's mapping
  // wrote there; those sharing the kernel's table lose it with the kernel.
  uint32_t others = spaces_besides(asid);
  for (uint32_t t = 1; t < VEKT_MEM_ASIDS; t++) {
    uint32_t e = l1_table(t)[idx];
    if (!in_use_besides(others, t) || kind_of(e) != l1_kind::coarse || e == e1) continue;
    uint32_t *mine = l2_of(e);
    bool repeated = true;
    for (uint32_t i = 0; i < count; i++) repeated = repeated && mine[first + i] == l2[first + i];
    if (!repeated) continue;
    for (uint32_t i = 0; i < count; i++) mine[first + i] = 0;
    clean_entries(&mine[first], count);
    tlb_invalidate(va, t);
    release_if_empty(t, idx, mine);
  }

  // A module unmapping what it sees through the kernel's table unmaps it from
  // its own view only.
  if (shares_kernel_l2(asid, idx)) {
    l2 = make_private(asid, idx);
    if (!l2) ERR_FATAL(va, 0, asid);
  }
  for (uint32_t i = 0; i < count; i++) l2[first + i] = 0;
  clean_entries(&l2[first], count);
  tlb_invalidate(va, asid);
  release_if_empty(asid, idx, l2);
}

bool page_size_valid(uint32_t size) {
  return size == kSmallPage || size == kLargePage || size == kSection || size == kSupersection;
}

}  // namespace

uint32_t *l1_table(uint32_t asid) { return ptr<uint32_t>(VEKT_MEM_L1_TABLE_BASE + asid * VEKT_MEM_L1_TABLE_SIZE); }

bool asid_in_use(uint32_t asid) { return asid < VEKT_MEM_ASIDS && (g_asid_mask & (1u << asid)); }

bool perm_valid(uint32_t permission) { return permission < 8u && kKernelCode[permission] != kNoCode; }

bool cache_attr_valid(uint32_t cache_attr) {
  switch (cache_attr) {
  case 0: case 2: case 4: case 5: case 8: case 9: case 14: case 15: case 16: case 34: case 35: case 36: case 37:
    return true;
  default:
    return false;
  }
}

uint32_t chunk_size(uint32_t va, uint32_t pa, uint32_t remaining) {
  static constexpr uint32_t kPages[] = {kSupersection, kSection, kLargePage};
  for (uint32_t page : kPages)
    if (!((va | pa) & (page - 1)) && remaining >= page) return page;
  return kSmallPage;
}

void pt_init() {
  memset(ptr<void>(VEKT_MEM_L1_TABLE_BASE), 0, VEKT_MEM_ASIDS * VEKT_MEM_L1_TABLE_SIZE);
  memset(ptr<void>(VEKT_MEM_L2_AREA), 0, VEKT_MEM_L2_AREA_SIZE);
  g_asid_mask = 1u;
  g_l2_pool_ready = false;
}

int pt_map_chunk(uint32_t va, uint32_t pa, uint32_t size, uint32_t cache_attr, uint32_t permission, uint32_t asid) {
  if (!page_size_valid(size) || ((va | pa) & (size - 1)) || asid >= VEKT_MEM_ASIDS || !perm_valid(permission) ||
      !cache_attr_valid(cache_attr) || !asid_in_use(asid))
    return VEKT_MEM_ERR_INVALID;
  uint32_t code = (asid ? kUserCode : kKernelCode)[permission];
  vekt_int_lock_guard irq;
  int rc = size >= kSection ? map_sections(va, pa, size, cache_attr, code, asid)
                            : map_pages(va, pa, size, cache_attr, code, asid);
  dsb();
  return rc;
}

void pt_unmap_chunk(uint32_t va, uint32_t size, uint32_t asid) {
  if (!page_size_valid(size) || (va & (size - 1)) || !asid_in_use(asid)) ERR_FATAL(va, size, asid);
  vekt_int_lock_guard irq;
  if (size >= kSection)
    unmap_sections(va, size, asid);
  else
    unmap_pages(va, size, asid);
  dsb();
}

bool pt_walk(uint32_t asid, uint32_t va, walk_result *out) {
  uint32_t e = l1_table(asid)[va >> 20];
  switch (kind_of(e)) {
  case l1_kind::fault:
    return false;
  case l1_kind::supersection:
    out->base = e & ~(kSupersection - 1);
    out->page_size = kSupersection;
    decode_section(e, out);
    return true;
  case l1_kind::section:
    out->base = e & ~(kSection - 1);
    out->page_size = kSection;
    decode_section(e, out);
    return true;
  case l1_kind::coarse:
    break;
  }
  uint32_t e2 = l2_of(e)[(va >> 12) & (kL2Entries - 1)];
  if (!e2) return false;
  bool large = l2_is_large(e2);
  out->page_size = large ? kLargePage : kSmallPage;
  out->base = e2 & ~(out->page_size - 1);
  decode_page(e2, large, out);
  return true;
}

bool pt_range_mapped(uint32_t asid, uint32_t va, uint32_t size) {
  uint64_t end = (uint64_t)va + size;
  for (uint64_t at = va & ~(kSmallPage - 1); at < end;) {
    uint32_t e = l1_table(asid)[(uint32_t)(at >> 20)];
    uint64_t section_end = (at | (kSection - 1)) + 1;
    if (kind_of(e) == l1_kind::coarse) {
      for (; at < end && at < section_end; at += kSmallPage)
        if (l2_of(e)[(at >> 12) & (kL2Entries - 1)]) return true;
    } else if (kind_of(e) != l1_kind::fault) {
      return true;
    }
    at = section_end;
  }
  return false;
}

}  // namespace memmap

using namespace memmap;

// The lowest free id, so that a freed id is handed out again.
extern "C" int vekt_asid_alloc(void) {
  mem_lock_guard guard(region_mutex());
  for (uint32_t id = 1; id < VEKT_MEM_ASIDS; id++) {
    if (g_asid_mask & (1u << id)) continue;
    vekt_int_lock_guard irq;
    g_asid_mask |= 1u << id;
    return (int)id;
  }
  return VEKT_MEM_ERR_NO_ASID;
}

extern "C" int vekt_asid_free(uint32_t asid) {
  mem_lock_guard guard(region_mutex());
  if (asid == 0 || !asid_in_use(asid)) return VEKT_MEM_ERR_NO_ASID;
  vekt_int_lock_guard irq;
  release_private_tables(asid);
  clean_entries(l1_table(asid), kL1Entries);
  board_cache_maint(BOARD_MAINT_TLB_INVALIDATE_ASID, asid);
  g_asid_mask &= ~(1u << asid);
  return 0;
}

extern "C" int vekt_mem_space_create(uint32_t asid) {
  mem_lock_guard guard(region_mutex());
  if (asid == 0 || !asid_in_use(asid)) return VEKT_MEM_ERR_NO_ASID;
  vekt_int_lock_guard irq;
  release_private_tables(asid);
  memcpy(l1_table(asid), l1_table(0), VEKT_MEM_L1_TABLE_SIZE);
  clean_entries(l1_table(asid), kL1Entries);
  board_cache_maint(BOARD_MAINT_TLB_INVALIDATE_ASID, asid);
  dsb();
  return 0;
}

extern "C" int vekt_mem_space_delete(uint32_t asid) {
  mem_lock_guard guard(region_mutex());
  if (asid == 0 || !asid_in_use(asid)) return VEKT_MEM_ERR_NO_ASID;
  vekt_int_lock_guard irq;
  release_private_tables(asid);
  clean_entries(l1_table(asid), kL1Entries);
  board_cache_maint(BOARD_MAINT_TLB_INVALIDATE_ASID, asid);
  dsb();
  return 0;
}
