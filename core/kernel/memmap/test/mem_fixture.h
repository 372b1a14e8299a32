// Test helpers for the memory map: a booted board with the memory map set
// up, and a reading of the page tables straight from the ARM descriptor
// format, independent of the code under test.
#ifndef MEM_FIXTURE_H
#define MEM_FIXTURE_H

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kernel_fixture.h"
#include "vekt_mem.h"

namespace memtest {

constexpr uint32_t k4K = 0x1000, k64K = 0x10000, k1M = 0x100000, k16M = 0x1000000;

inline void run(const std::function<void()> &body, const vekt_mem_boot_map_entry *boot_table = nullptr) {
  kt::run([&] {
    vekt_mem_init(boot_table);
    body();
  });
}

inline volatile uint32_t *l1(uint32_t asid) {
  return reinterpret_cast<volatile uint32_t *>(VEKT_MEM_L1_TABLE_BASE + asid * VEKT_MEM_L1_TABLE_SIZE);
}

struct page {
  uint32_t size;
  uint32_t base;
  uint32_t entry;
};

inline std::optional<page> page_at(uint32_t asid, uint32_t va) {
  uint32_t e = l1(asid)[va >> 20];
  switch (e & 3u) {
  case 0:
    return std::nullopt;
  case 1: {
    auto *l2 = reinterpret_cast<volatile uint32_t *>(e & ~0x3FFu);
    uint32_t e2 = l2[(va >> 12) & 0xFF];
    if (!e2) return std::nullopt;
    if ((e2 & 3u) == 1u) return page{k64K, e2 & 0xFFFF0000u, e2};
    return page{k4K, e2 & 0xFFFFF000u, e2};
  }
  default:
    if (e & (1u << 18)) return page{k16M, e & 0xFF000000u, e};
    return page{k1M, e & 0xFFF00000u, e};
  }
}

// The four-bit permission code of an entry: XN, AP[0], AP[1], AP[2].
inline uint32_t perm_code(const page &p) {
  uint32_t e = p.entry;
  if (p.size >= k1M) return ((e >> 4) & 1) | ((e >> 10) & 1) << 1 | ((e >> 11) & 1) << 2 | ((e >> 15) & 1) << 3;
  uint32_t xn = p.size == k64K ? (e >> 15) & 1 : e & 1;
  return xn | ((e >> 4) & 1) << 1 | ((e >> 5) & 1) << 2 | ((e >> 9) & 1) << 3;
}

// TEX x 8 + C x 4 + B x 2 + S.
inline uint32_t cache_attr(const page &p) {
  uint32_t e = p.entry;
  uint32_t c = (e >> 3) & 1, b = (e >> 2) & 1;
  if (p.size >= k1M) return ((e >> 12) & 7) << 3 | c << 2 | b << 1 | ((e >> 16) & 1);
  uint32_t tex = p.size == k64K ? (e >> 12) & 7 : (e >> 6) & 7;
  return tex << 3 | c << 2 | b << 1 | ((e >> 10) & 1);
}

inline bool not_global(const page &p) { return p.entry & (p.size >= k1M ? 1u << 17 : 1u << 11); }

// A module's record as the module manager lays it out: the areas first.
struct module_record {
  vekt_module_mem_areas areas;
  uint32_t manager_words[4];
};

// Runs fn on a thread of the module, at a priority above the test body.
inline void as_module(module_record *module, const std::function<void()> &fn) {
  auto t = std::make_unique<kt::thread>();
  t->create("module", kt::kMainPriority - 1, fn, 0xFFFF, TX_DONT_START);
  t->tcb.tx_thread_module_instance_ptr = module;
  tx_thread_resume(&t->tcb);
  tx_thread_terminate(&t->tcb);
  tx_thread_delete(&t->tcb);
}

}  // namespace memtest

#endif
