// Partition block access for the partition calls: bad blocks found at open
// are skipped, a block that fails to erase or program is marked bad, and a
// failed program moves the block's earlier pages to the next good block.
#include <string.h>

#include <atomic>

#include "fs_device.h"
#include "fs_osal.h"
#include "memheap.h"

struct flash_bbm {
  flash_client *client;
  const flash_ops *ops;
  flash_info info;
  uint8_t *bad;  // one bit per partition block
  uint32_t bad_count, usable_blocks, usable_pages, page_kb, block_kb;
  uint8_t *page_buf;
};

namespace {

bool is_bad(const flash_bbm *h, uint32_t b) { return (h->bad[b / 8] >> (b % 8)) & 1; }
void set_bad(flash_bbm *h, uint32_t b) { h->bad[b / 8] |= (uint8_t)(1u << (b % 8)); }

// The n-th good block counted from block 0.
int physical(const flash_bbm *h, uint32_t logical, uint32_t *out) {
  uint32_t seen = 0;
  bool skipped = false;
  for (uint32_t b = 0; b < h->info.block_count; b++) {
    if (is_bad(h, b)) {
      skipped = true;
      continue;
    }
    if (seen++ == logical) {
      *out = b;
      return 0;
    }
  }
  return skipped ? FLASH_BBM_ERR_BAD_BLOCKS : FLASH_BBM_ERR_RANGE;
}

int erase_physical(flash_bbm *h, uint32_t b) {
  int32_t result = 0;
  flash_block_vector v{b, 1, &result};
  return h->ops->erase_blocks(h->client, &v, 1);
}

void mark_bad(flash_bbm *h, uint32_t b) {
  h->ops->block_set_state(h->client, b, FLASH_BLOCK_BAD);
  set_bad(h, b);
}

// Erases the logical block, marking failing blocks bad until one erases.
int erase_logical(flash_bbm *h, uint32_t logical, uint32_t *phys_out) {
  for (;;) {
    uint32_t b;
    int r = physical(h, logical, &b);
    if (r) return r;
    if (erase_physical(h, b) == 0) {
      if (phys_out) *phys_out = b;
      return 0;
    }
    mark_bad(h, b);
  }
}

int run_io(flash_bbm *h, bool write, uint32_t phys_block, uint32_t offset, uint32_t count, uint8_t *buf) {
  uint32_t ppb = h->info.pages_per_block;
  flash_page_iovec run{phys_block * ppb + offset, count, h->info.page_size, 0};
  flash_dma_iovec bufs[2] = {{(uint32_t)(uintptr_t)buf, 0, h->info.page_size * count, count}, {0, 0, 0, count}};
  return write ? h->ops->write_pages(h->client, FLASH_READ_MAIN, bufs, &run)
               : h->ops->read_pages(h->client, FLASH_READ_MAIN, bufs, &run);
}

// The logical block's first `upto` pages move from `old` to a freshly
// erased next good block; the old block is marked bad. Returns the new one.
int relocate(flash_bbm *h, uint32_t logical, uint32_t old, uint32_t upto, uint32_t *out) {
  // Skipped in the map now, marked on the chip only once its pages are
  // copied: the marker program overwrites pages 0 and 1.
  set_bad(h, old);
  for (;;) {
    uint32_t nb;
    int r = erase_logical(h, logical, &nb);
    if (r) return r;
    bool ok = true;
    for (uint32_t p = 0; p < upto && ok; p++) {
      int rr = run_io(h, false, old, p, 1, h->page_buf);
      if (rr != 0 && rr != FLASH_DEVICE_FAIL_PAGE_ERASED) return rr;
      if (run_io(h, true, nb, p, 1, h->page_buf) != 0) ok = false;
    }
    if (ok) {
      h->ops->block_set_state(h->client, old, FLASH_BLOCK_BAD);
      *out = nb;
      return 0;
    }
    mark_bad(h, nb);
  }
}

// Runs of at most 64 pages inside one physical block, in order.
template <typename F>
int each_run(flash_bbm *h, uint32_t first, uint32_t count, uint8_t *p, F f) {
  uint32_t ppb = h->info.pages_per_block;
  while (count) {
    uint32_t logical = first / ppb, off = first % ppb, n = ppb - off;
    if (n > count) n = count;
    if (n > 64) n = 64;
    uint32_t b;
    int r = physical(h, logical, &b);
    if (!r) r = f(logical, b, off, n, p);
    if (r) return r;
    p += n * h->info.page_size;
    first += n;
    count -= n;
  }
  return 0;
}

void release(flash_bbm *h) {
  if (!h) return;
  if (h->page_buf) flash_dma_buf_free(h->page_buf);
  sys_free(h->bad);
  if (h->client) {
    h->ops->close(h->client);
    flash_client_detach(h->client);
  }
  sys_free(h);
}

// 0 none, 1 being made, 2 ready.
std::atomic<fs_os_once> g_lock_state;
fs_os_mutex_t g_lock;

}  // namespace

extern "C" {

int flash_bbm_open(flash_bbm_handle *out, const char *name) {
  if (!out || !name) return FLASH_BBM_ERR_RANGE;
  *out = nullptr;
  flash_bbm *h = static_cast<flash_bbm *>(sys_malloc(sizeof(flash_bbm)));
  if (!h) return FLASH_BBM_ERR_NO_MEMORY;
  memset(h, 0, sizeof *h);
  h->client = flash_client_attach(FLASH_DEVICE_ID);
  if (!h->client) {
    release(h);
    return FLASH_BBM_ERR_OPEN;
  }
  h->ops = flash_client_ops(h->client);
  if (h->ops->open_partition(h->client, name) != 0 || h->ops->get_info(h->client, 0, &h->info) != 0) {
    release(h);
    return FLASH_BBM_ERR_OPEN;
  }
  uint32_t blocks = h->info.block_count;
  h->bad = static_cast<uint8_t *>(sys_malloc(blocks / 8 + 1));
  if (!h->bad) {
    release(h);
    return FLASH_BBM_ERR_NO_MEMORY;
  }
  memset(h->bad, 0, blocks / 8 + 1);
  for (uint32_t b = 0; b < blocks; b++) {
    uint32_t st = FLASH_BLOCK_OK;
    if (h->ops->block_get_state(h->client, b, &st) == 0 && st == FLASH_BLOCK_BAD) {
      set_bad(h, b);
      h->bad_count++;
    }
  }
  if (h->bad_count == blocks) {
    release(h);
    return FLASH_BBM_ERR_BAD_BLOCKS;
  }
  // About 3 % of the blocks are kept back for blocks that go bad later.
  uint32_t usable = (uint32_t)((double)blocks / 1.03125 + 1.0 - 2.0);
  if (blocks - usable < h->bad_count) {
    release(h);
    return FLASH_BBM_ERR_BAD_BLOCKS;
  }
  h->usable_blocks = usable;
  h->usable_pages = usable * h->info.pages_per_block;
  h->page_kb = h->info.page_size / 1024;
  h->block_kb = h->info.page_size * h->info.pages_per_block / 1024;
  h->page_buf = static_cast<uint8_t *>(flash_dma_buf_alloc(h->page_kb * 1024));
  if (!h->page_buf) {
    release(h);
    return FLASH_BBM_ERR_NO_MEMORY;
  }
  *out = h;
  return 0;
}

int flash_bbm_close(flash_bbm_handle h) {
  if (!h) return FLASH_BBM_ERR_RANGE;
  release(h);
  return 0;
}

int flash_bbm_get_info(flash_bbm_handle h, struct flash_bbm_info *info) {
  if (!h || !info) return FLASH_BBM_ERR_RANGE;
  memcpy(info->device_name, h->info.device_name, sizeof info->device_name);
  info->maker_id = h->info.maker_id;
  info->device_id = h->info.device_id;
  info->usable_pages = h->usable_pages;
  info->page_size_kb = h->page_kb;
  info->usable_blocks = h->usable_blocks;
  info->block_size_kb = h->block_kb;
  return 0;
}

uint8_t *flash_bbm_page_buffer(flash_bbm_handle h) { return h ? h->page_buf : nullptr; }

int flash_bbm_erase(flash_bbm_handle h, uint32_t first, uint32_t count) {
  if (!h) return FLASH_BBM_ERR_RANGE;
  for (uint32_t i = 0; i < count; i++) {
    int r = erase_logical(h, first + i, nullptr);
    if (r) return r;
  }
  return 0;
}

int flash_bbm_read(flash_bbm_handle h, uint32_t first, uint32_t count, void *buf) {
  if (!h || !buf) return FLASH_BBM_ERR_RANGE;
  return each_run(h, first, count, static_cast<uint8_t *>(buf),
                  [&](uint32_t, uint32_t b, uint32_t off, uint32_t n, uint8_t *p) {
                    int r = run_io(h, false, b, off, n, p);
                    return r == FLASH_DEVICE_FAIL_PAGE_ERASED ? 0 : r;
                  });
}

int flash_bbm_write(flash_bbm_handle h, uint32_t first, uint32_t count, const void *buf) {
  if (!h || !buf) return FLASH_BBM_ERR_RANGE;
  return each_run(h, first, count, const_cast<uint8_t *>(static_cast<const uint8_t *>(buf)),
                  [&](uint32_t logical, uint32_t b, uint32_t off, uint32_t n, uint8_t *p) {
                    // Page by page, so a failure knows which pages came before it.
                    for (uint32_t i = 0; i < n;) {
                      int r = run_io(h, true, b, off + i, 1, p + i * h->info.page_size);
                      if (r == 0) {
                        i++;
                        continue;
                      }
                      if (r != FLASH_DEVICE_FAIL) return r;
                      r = relocate(h, logical, b, off + i, &b);
                      if (r) return r;
                    }
                    return 0;
                  });
}

// The lock is made by whichever caller comes first; a caller that comes
// while it is being made waits for it rather than taking a lock not made yet.
void efs_flash_dev_lock_init(void) {
  fs_os_once expected = fs_os_once::none;
  if (g_lock_state.compare_exchange_strong(expected, fs_os_once::making)) {
    fs_os_mutex_init(&g_lock);
    g_lock_state.store(fs_os_once::ready);
    return;
  }
  while (g_lock_state.load() != fs_os_once::ready) vekt_thread_yield();
}

void efs_flash_dev_lock(void) {
  efs_flash_dev_lock_init();
  fs_os_mutex_lock(&g_lock);
}

void efs_flash_dev_unlock(void) { fs_os_mutex_unlock(&g_lock); }

vekt_mutex_t *efs_flash_dev_mutex(void) {
  efs_flash_dev_lock_init();
  return &g_lock;
}

// Kept for the callers' symmetry: the lock lives as long as the system, since
// another thread may be about to take it when the last partition closes.
void efs_flash_dev_lock_destroy(void) {}

void fs_device_reset_state(void) { g_lock_state.store(fs_os_once::none); }

void efs_flash_dev_enter(void) {}
void efs_flash_dev_leave(void) {}

}  // extern "C"
