// The file system's OS glue: thin checked calls over the RTOS, the
// per-thread EFS error number in thread-local storage, the flash driver's
// DMA buffer slots and the engine's static pool.
#include "fs_osal.h"

#include <string.h>

#include "err.h"
#include "memheap.h"

namespace {

// The error number's key is the thread-local table's: taken again only
// when the table started afresh, and never twice from one table, which
// has sixteen keys for the whole image.
int g_errno_key = -1;
bool g_errno_ready;
uint32_t g_errno_generation;

struct dma_slot {
  void *raw;
  void *addr;
};
// One per partition the partition table can hold open: with two, the third
// open partition would find no buffer.
dma_slot g_dma[3];

alignas(128) uint8_t g_pool[FS_MALLOC_POOL_SIZE];
bool g_pool_enabled;
uint32_t g_pool_used;

template <typename T>
void need(T *p) {
  if (!p) ERR_FATAL(0, 0, 0);
}

}  // namespace

extern "C" {

void fs_os_mutex_init(fs_os_mutex_t *m) {
  need(m);
  vekt_pimutex_init(m);
}
void fs_os_mutex_lock(fs_os_mutex_t *m) {
  need(m);
  vekt_pimutex_lock(m);
}
void fs_os_mutex_unlock(fs_os_mutex_t *m) {
  need(m);
  vekt_pimutex_unlock(m);
}
void fs_os_sig_init(fs_os_sig_t *s) {
  need(s);
  vekt_signal_init(s);
}
void fs_os_sig_destroy(fs_os_sig_t *s) {
  need(s);
  vekt_signal_destroy(s);
}
void fs_os_set_sigs(vekt_thread_t, fs_os_sig_t *s, uint32_t mask) {
  need(s);
  if (!mask) ERR_FATAL(0, 0, 0);
  vekt_signal_set(s, mask);
}
void fs_os_clr_sigs(vekt_thread_t, fs_os_sig_t *s, uint32_t mask) {
  need(s);
  if (!mask) ERR_FATAL(0, 0, 0);
  vekt_signal_clear(s, mask);
}
uint32_t fs_os_wait_sigs(fs_os_sig_t *s, uint32_t mask) {
  need(s);
  if (!mask) ERR_FATAL(0, 0, 0);
  return vekt_signal_wait(s, mask, 0);
}
void fs_os_def_timer(fs_os_timer_t *t, vekt_thread_t, fs_os_sig_t *s, uint32_t mask) {
  need(t);
  need(s);
  if (!mask) ERR_FATAL(0, 0, 0);
  timer_def(t, nullptr, TIMER_NOTIFY_SIGNAL, s, mask);
}
void fs_os_set_timer(fs_os_timer_t *t, uint32_t ms) {
  need(t);
  timer_set(t, ms, 0, TIMER_UNIT_MSEC);
}
void fs_os_clr_timer(fs_os_timer_t *t) {
  need(t);
  timer_clr(t, TIMER_UNIT_MSEC, nullptr);
  timer_undef(t);
}
uint32_t fs_os_timed_wait(fs_os_sig_t *s, uint32_t mask, fs_os_timer_t *t, uint32_t ms) {
  need(t);
  fs_os_set_timer(t, ms);
  return fs_os_wait_sigs(s, mask);
}
vekt_thread_t fs_os_self(void) { return vekt_thread_get_id(); }
void fs_os_thread_name(char *buf, uint32_t size) {
  need(buf);
  if (size >= 256) ERR_FATAL(size, 0, 0);
  vekt_thread_get_name(buf, size);
}
void fs_os_thread_create(vekt_thread_t *thread, void *, uint32_t stack_size, uint16_t priority,
                         void *(*entry)(void *), void *arg, const char *name) {
  need(thread);
  vekt_thread_attr_t attr;
  vekt_thread_attr_init(&attr);
  vekt_thread_attr_set_name(&attr, name);
  vekt_thread_attr_set_stack_size(&attr, stack_size);
  vekt_thread_attr_set_priority(&attr, priority);
  int r = vekt_thread_create(thread, &attr, entry, arg);
  if (r != 0) ERR_FATAL(r, 0, 0);
}

void fs_os_errno_init(void) {
  if (g_errno_ready && g_errno_generation == vekt_tls_generation()) return;
  if (vekt_tls_create_key(&g_errno_key, nullptr) != 0) ERR_FATAL(0, 0, 0);
  g_errno_generation = vekt_tls_generation();
  g_errno_ready = true;
}

// The slot is made on a thread's first use and kept for its life.
int32_t *efs_errno_location(void) {
  fs_os_errno_init();
  int32_t *slot = static_cast<int32_t *>(vekt_tls_get_specific(g_errno_key));
  if (slot) return slot;
  slot = static_cast<int32_t *>(sys_malloc(4));
  if (!slot) ERR_FATAL(4, 0, 0);
  *slot = 0;
  if (vekt_tls_set_specific(g_errno_key, slot) != 0) ERR_FATAL(0, 0, 0);
  return slot;
}

void fs_util_sleep(fs_os_sig_t *s, uint32_t ms) {
  need(s);
  vekt_signal_clear(s, 0x40000000u);
  fs_os_timer_t t{};
  fs_os_def_timer(&t, fs_os_self(), s, 0x40000000u);
  fs_os_set_timer(&t, ms);
  fs_os_wait_sigs(s, 0x40000000u);
  fs_os_clr_timer(&t);
}

// The system heap lies in board RAM at its physical addresses, which is what
// the controller's DMA needs.
void *flash_dma_buf_alloc(uint32_t size) {
  for (dma_slot &s : g_dma) {
    if (s.raw) continue;
    s.raw = sys_malloc(size + 32);
    if (!s.raw) return nullptr;
    s.addr = reinterpret_cast<void *>(((uintptr_t)s.raw + 31) & ~(uintptr_t)31);
    return s.addr;
  }
  return nullptr;
}

void flash_dma_buf_free(void *addr) {
  for (dma_slot &s : g_dma)
    if (addr && s.addr == addr) {
      sys_free(s.raw);
      s = dma_slot{};
    }
}

void fs_osal_reset_state(void) {
  for (dma_slot &s : g_dma) s = dma_slot{};
}

void fs_malloc_init(void) {
  g_pool_enabled = true;
  g_pool_used = 0;
}
void fs_malloc_disable(void) { g_pool_enabled = false; }

void *fs_malloc_aligned(uint32_t size, uint32_t alignment) {
  if (!g_pool_enabled || !alignment || (alignment & (alignment - 1))) ERR_FATAL(size, alignment, g_pool_used);
  uint32_t at = (g_pool_used + alignment - 1) & ~(alignment - 1);
  if (at > FS_MALLOC_POOL_SIZE || FS_MALLOC_POOL_SIZE - at < size) return nullptr;
  g_pool_used = at + size;
  return g_pool + at;
}

void *fs_malloc_128(uint32_t size) {
  void *p = fs_malloc_aligned(size, 128);
  if (!p) ERR_FATAL(size, g_pool_used, 128);
  return p;
}

void *fs_malloc_any(uint32_t size) {
  void *p = fs_malloc_aligned(size, 1);
  if (!p) ERR_FATAL(size, g_pool_used, 1);
  return p;
}

}  // extern "C"
