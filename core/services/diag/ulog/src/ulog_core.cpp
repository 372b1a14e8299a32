// ULog's log records: creation by name, memory, enabling, resets and
// reallocation; the global lock and the time source.
#include <stddef.h>
#include <string.h>

#include "err.h"
#include "memheap.h"
#include "timetick.h"
#include "tx_port.h"
#include "ulog_internal.h"
#include "vekt_intlock.h"

static_assert(sizeof(ULogRecord) == 124, "the log record is 124 bytes");
static_assert(offsetof(ULogRecord, status) == 32 && offsetof(ULogRecord, transport) == 104 &&
                  offsetof(ULogRecord, slot_count) == 120,
              "log record fields at their offsets");
static_assert(sizeof(ULogReadState) == 8 && sizeof(ULogWriteState) == 12, "read and write states");
static_assert(sizeof(ULogMultiRecord) == 32 && sizeof(ULogMemberLink) == 32, "pool records are 32 bytes");

namespace ulog {
ULogRecord *log_list;
}

namespace {

using namespace ulog;

CoreMutex *g_lock;
DalDeviceHandle *g_timer;

bool valid_name(const char *name) {
  if (!name) return false;
  size_t n = strnlen(name, ULOG_NAME_MAX + 1);
  return n >= 1 && n <= ULOG_NAME_MAX;
}

uint32_t reduce_size(uint32_t size) {
  if (size < kMinBuffer) return kMinBuffer;
  uint32_t p = kMinBuffer;
  while (p <= size / 2) p <<= 1;
  return p;
}

ULogRecord *find_locked(const char *name) {
  for (ULogRecord *l = log_list; l; l = l->next)
    if (strncmp(l->name, name, sizeof l->name) == 0) return l;
  return nullptr;
}

void clear_states(ULogRecord *l) {
  if (l->read_state) *l->read_state = {};
  if (l->write_state) *l->write_state = {};
}

// Step 3 of creation: the heap's buffer and states, given to the log as a
// client would give its own memory.
int take_heap_memory(ULogRecord *l) {
  uint32_t want = l->requested_size > l->realloc_size ? l->requested_size : l->realloc_size;
  if (want > ULOG_MAX_BUFFER) want = ULOG_MAX_BUFFER;
  // A log created with size 0 gets its buffer later (ULogCore_AllocateBuffer).
  uint32_t size = want ? reduce_size(want) : 0;
  void *buffer = size ? alloc(l, size) : nullptr;
  void *rs = alloc(l, sizeof(ULogReadState));
  void *ws = alloc(l, sizeof(ULogWriteState));
  int rc = ULOG_SUCCESS;
  if ((size && !buffer) || !rs || !ws) {
    l->status |= kFailBuffer;
    rc = ULOG_ERR_NO_MEMORY;
  } else if ((size && ULogCore_MemoryAssign(l, ULOG_MEM_BUFFER, buffer, size) != ULOG_SUCCESS) ||
             ULogCore_MemoryAssign(l, ULOG_MEM_READ_STATE, rs, sizeof(ULogReadState)) != ULOG_SUCCESS ||
             ULogCore_MemoryAssign(l, ULOG_MEM_WRITE_STATE, ws, sizeof(ULogWriteState)) != ULOG_SUCCESS) {
    l->status |= kFailAssign;
    rc = ULOG_ERR_ASSIGN;
  }
  if (rc != ULOG_SUCCESS) {
    sys_free(buffer);
    sys_free(rs);
    sys_free(ws);
    l->buffer = nullptr;
    l->buffer_size = l->mask = 0;
    l->read_state = nullptr;
    l->write_state = nullptr;
  }
  return rc;
}

}  // namespace

namespace ulog {

// The logs live in the heap of the kernel run that made them: a new run
// (a test booting a fresh board) starts with none.
void forget_earlier_run() {
  static ULONG s_run;
  if (tx_port_first_in_run(&s_run)) forget_boot();
}

void global_lock() {
  forget_earlier_run();
  if (!g_lock) {
    // Creation may reach a kernel call, where another thread can get in
    // first; the loser gives its mutex back.
    CoreMutex *m = Core_MutexCreate(CORE_MUTEX_KIND_OS, 0);
    uint32_t posture = vekt_int_lock();
    bool won = !g_lock;
    if (won) g_lock = m;
    vekt_int_unlock(posture);
    if (!won) {
      m->ops->destroy(m->impl);
      sys_free(m);
    }
  }
  Core_MutexLock(g_lock);
}

void global_unlock() { Core_MutexUnlock(g_lock); }

uint64_t system_time() {
  forget_earlier_run();
  if (!g_timer) {
    DalDeviceHandle *h = nullptr;
    if (DalDev_AttachByName(TIMETICK_DEVICE_NAME, &h) != DAL_SUCCESS || !h) ERR_FATAL(0, 0, 0);
    uint32_t posture = vekt_int_lock();
    bool won = !g_timer;
    if (won) g_timer = h;
    vekt_int_unlock(posture);
    if (!won) DalDev_Detach(h);
  }
  uint64_t now = 0;
  timetick_read_count64(g_timer, &now);
  return now;
}

CoreMutex *make_lock(uint32_t lock_kind) {
  return Core_MutexCreate(lock_kind == ULOG_LOCK_INT ? CORE_MUTEX_KIND_INTLOCK : CORE_MUTEX_KIND_OS, 0);
}

void *alloc(const ULogRecord *l, uint32_t bytes) {
  if ((l->flags & 0xFFu) != ULOG_FLAG_HEAP) return nullptr;
  return sys_malloc(bytes);
}

void forget_boot() {
  log_list = nullptr;
  g_lock = nullptr;
  g_timer = nullptr;
  forget_boot_multi();
  forget_boot_diag();
}

void reset_locked(ULogRecord *l) {
  l->write_state->write = 0;
  l->write_state->oldest = 0;
  l->write_state->status |= ULOG_WRITE_RESET;
  *l->read_state = {};
  l->reset_count++;
}

}  // namespace ulog

extern "C" int ULogCore_FindOrAddName(ULogHandle *h, const char *name) {
  if (!h) return ULOG_ERR_PARAM;
  if (!valid_name(name)) return ULOG_ERR_NAME;
  global_lock();
  ULogRecord *l = find_locked(name);
  if (!l) {
    l = static_cast<ULogRecord *>(sys_calloc(1, sizeof(ULogRecord)));
    if (!l) {
      global_unlock();
      return ULOG_ERR_FAILED;
    }
    strncpy(l->name, name, ULOG_NAME_MAX);
    l->next = log_list;
    log_list = l;
  }
  global_unlock();
  *h = l;
  return ULOG_SUCCESS;
}

extern "C" ULogHandle ULogCore_FindLog(const char *name) {
  if (!valid_name(name)) return nullptr;
  global_lock();
  ULogRecord *l = find_locked(name);
  global_unlock();
  return l;
}

extern "C" int ULogCore_CreateLog(ULogHandle *h, const char *name, uint32_t size, uint32_t flags,
                                  uint32_t lock_kind) {
  if (!h) return ULOG_ERR_PARAM;
  if ((flags & ULOG_FLAG_REFUSED) || lock_kind == 2) return ULOG_ERR_REFUSED;
  if (!(flags & (ULOG_FLAG_CLIENT_MEMORY | ULOG_FLAG_MANAGED))) return ULOG_ERR_PARAM;
  if (lock_kind != ULOG_LOCK_NONE && lock_kind != ULOG_LOCK_OS && lock_kind != ULOG_LOCK_INT)
    return ULOG_ERR_PARAM;
  ULogRecord *l = nullptr;
  int rc = ULogCore_FindOrAddName(&l, name);
  if (rc != ULOG_SUCCESS) return rc;

  global_lock();
  if (l->status & kCreated) {
    global_unlock();
    *h = l;
    return ULOG_ERR_ALREADY_CREATED;
  }
  l->kind = kKindLog;
  l->unset = -1;
  l->flags = flags;
  l->lock_kind = lock_kind;
  l->requested_size = size;
  l->transport = kTransportRam;
  l->option_bits |= kOptionCreated;

  if (flags & ULOG_FLAG_HEAP) {
    rc = take_heap_memory(l);
    if (rc != ULOG_SUCCESS) {
      global_unlock();
      return rc;
    }
  }
  if (lock_kind != ULOG_LOCK_NONE && !l->lock) {
    l->lock = make_lock(lock_kind);
    if (!l->lock) {
      l->status |= kFailLock;
      global_unlock();
      return ULOG_ERR_LOCK;
    }
    if (lock_kind == ULOG_LOCK_INT) l->option_bits |= kOptionIntLock;
  }
  l->header_area = l;
  l->status |= kCreated;
  rc = ULogCore_EnableLog(l);
  l->timestamp_fn = nullptr;
  global_unlock();
  *h = l;
  return rc;
}

extern "C" int ULogCore_EnableLog(ULogHandle h) {
  if (!h || is_multi(h)) return ULOG_ERR_FAILED;
  global_lock();
  lock(h);
  int rc;
  if (!h->header_area || !(h->status & kCreated) || !h->read_state || !h->write_state || !h->buffer)
    rc = ULOG_ERR_NO_MEMORY_ASSIGNED;
  else if (enabled(h))
    rc = ULOG_ERR_ALREADY_ENABLED;
  else if (!(h->flags & ULOG_FLAG_MANAGED))
    rc = ULOG_ERR_NOT_ALLOWED;
  else {
    clear_states(h);
    h->header_area->status |= kEnabled;
    rc = ULOG_SUCCESS;
  }
  unlock(h);
  global_unlock();
  return rc;
}

extern "C" int ULogCore_DisableLog(ULogHandle h) {
  if (!h || is_multi(h)) return ULOG_ERR_FAILED;
  lock(h);
  int rc = ULOG_ERR_FAILED;
  if (enabled(h) && (h->flags & ULOG_FLAG_MANAGED)) {
    h->header_area->status &= ~kEnabled;
    rc = ULOG_SUCCESS;
  }
  unlock(h);
  return rc;
}

extern "C" int ULogCore_ResetLog(ULogHandle h) {
  if (!h || is_multi(h) || !h->write_state || !h->read_state) return ULOG_ERR_FAILED;
  lock(h);
  reset_locked(h);
  unlock(h);
  return ULOG_SUCCESS;
}

extern "C" int ULogCore_AllocateBuffer(ULogHandle h, uint32_t size) {
  if (!h) return ULOG_ERR_FAILED;
  if (is_multi(h)) return ULOG_ERR_MULTI;
  if ((h->flags & (ULOG_FLAG_CLIENT_MEMORY | ULOG_FLAG_REFUSED)) || !(h->flags & ULOG_FLAG_MANAGED))
    return ULOG_ERR_FAILED;
  uint32_t new_size = reduce_size(size);
  h->realloc_size = new_size;
  // A log without a lock may have a writer in the middle of a message, so
  // only a locked log gives up a buffer it already has.
  if (!(h->status & kCreated) || (!has_lock(h) && h->buffer) || new_size == h->buffer_size) return ULOG_ERR_FAILED;
  if (!h->read_state || !h->write_state) return ULOG_ERR_NO_MEMORY_ASSIGNED;
  // A buffer that did not come from the heap is not the heap's to free.
  if ((h->flags & 0xFFu) != ULOG_FLAG_HEAP) return ULOG_ERR_NO_MEMORY;

  lock(h);
  bool was_enabled = enabled(h);
  if (h->header_area) h->header_area->status &= ~kEnabled;
  sys_free(h->buffer);
  h->buffer = static_cast<uint8_t *>(alloc(h, new_size));
  int rc = ULOG_SUCCESS;
  if (!h->buffer) {
    // Left disabled without a buffer: the next write is refused, not lost
    // into freed memory.
    h->buffer_size = h->mask = 0;
    h->status |= kFailBuffer;
    rc = ULOG_ERR_NO_MEMORY;
  } else {
    h->buffer_size = new_size;
    h->mask = new_size - 1;
    clear_states(h);
    if (was_enabled && h->header_area) h->header_area->status |= kEnabled;
  }
  unlock(h);
  return rc;
}

extern "C" int ULogCore_MemoryAssign(ULogHandle h, uint32_t kind, void *address, uint32_t size) {
  if (!h || is_multi(h)) return ULOG_ERR_MULTI;
  if (kind == ULOG_MEM_NONE) return ULOG_SUCCESS;
  if (!address || (reinterpret_cast<uintptr_t>(address) & 3u)) return ULOG_ERR_PARAM;
  int rc = ULOG_SUCCESS;
  lock(h);
  switch (kind) {
  case ULOG_MEM_BUFFER:
    if (h->buffer) rc = ULOG_ERR_ASSIGN;
    else if (size < kMinBuffer) rc = ULOG_ERR_PARAM;
    else {
      h->buffer_size = reduce_size(size);
      h->mask = h->buffer_size - 1;
      h->buffer = static_cast<uint8_t *>(address);
    }
    break;
  case ULOG_MEM_HEADER:
    if (h->header_area && h->header_area != h) rc = ULOG_ERR_ASSIGN;
    else if (size < sizeof(ULogRecord)) rc = ULOG_ERR_PARAM;
    else {
      bool was_enabled = enabled(h);
      memset(address, 0, sizeof(ULogRecord));
      h->header_area = static_cast<ULogRecord *>(address);
      if (was_enabled) h->header_area->status |= kEnabled;
    }
    break;
  case ULOG_MEM_READ_STATE:
    if (h->read_state) rc = ULOG_ERR_ASSIGN;
    else if (size < sizeof(ULogReadState)) rc = ULOG_ERR_PARAM;
    else {
      h->read_state = static_cast<ULogReadState *>(address);
      *h->read_state = {};
    }
    break;
  case ULOG_MEM_WRITE_STATE:
    if (h->write_state) rc = ULOG_ERR_ASSIGN;
    else if (size < sizeof(ULogWriteState)) rc = ULOG_ERR_PARAM;
    else {
      h->write_state = static_cast<ULogWriteState *>(address);
      *h->write_state = {};
    }
    break;
  default:
    rc = ULOG_ERR_PARAM;
  }
  unlock(h);
  return rc;
}

extern "C" int ULogCore_MemoryQuery(ULogHandle h, uint32_t kind, uint32_t *size) {
  if (!size) return ULOG_ERR_PARAM;
  switch (kind) {
  case ULOG_MEM_HEADER: *size = sizeof(ULogRecord); return ULOG_SUCCESS;
  case ULOG_MEM_READ_STATE: *size = sizeof(ULogReadState); return ULOG_SUCCESS;
  case ULOG_MEM_WRITE_STATE: *size = sizeof(ULogWriteState); return ULOG_SUCCESS;
  case ULOG_MEM_NONE: *size = 0; return ULOG_SUCCESS;
  case ULOG_MEM_OVERRUN_COUNT:
    if (!h || is_multi(h)) return ULOG_ERR_MULTI;
    if (!h->read_state) return ULOG_ERR_NO_MEMORY_ASSIGNED;
    *size = h->read_state->overruns;
    h->read_state->overruns = 0;
    return ULOG_SUCCESS;
  default: return ULOG_ERR_PARAM;
  }
}
