// The mutex front of the Core utilities and its three implementations: the
// shared null mutex, the RTOS layer's priority-inheritance mutex, and the
// interrupt lock that writers in interrupt handlers need; and the lockless
// switch that turns all of them off.
#include "core_mutex.h"

#include "core_mutex_direct.h"

#include "err.h"
#include "memheap.h"
#include "ulog.h"
#include "vekt.h"
#include "vekt_intlock.h"

volatile uint32_t coremutex_lockless_mode;

static_assert(sizeof(CoreMutex) == 12, "the mutex record is three words");
static_assert(sizeof(CoreMutexVtable) == 16, "four operations in a fixed order");

namespace {

int null_op(void *) { return 0; }

constexpr CoreMutexVtable kNullOps = {.lock = null_op, .try_lock = null_op, .unlock = null_op, .destroy = null_op};
CoreMutex null_mutex = {.impl = nullptr, .ops = &kNullOps, .attribute = 0};

int os_lock(void *impl) { return vekt_pimutex_lock(static_cast<vekt_mutex_t *>(impl)); }
int os_try_lock(void *impl) { return vekt_pimutex_try_lock(static_cast<vekt_mutex_t *>(impl)); }
int os_unlock(void *impl) { return vekt_pimutex_unlock(static_cast<vekt_mutex_t *>(impl)); }
int os_destroy(void *impl) {
  vekt_pimutex_destroy(static_cast<vekt_mutex_t *>(impl));
  sys_free(impl);
  return 0;
}

}  // namespace

extern "C" const CoreMutexVtable core_mutex_os_ops = {
    .lock = os_lock,
    .try_lock = os_try_lock,
    .unlock = os_unlock,
    .destroy = os_destroy,
};

namespace {

const CoreMutexVtable &kOsOps = core_mutex_os_ops;

// One processor: with interrupts masked neither a handler nor another thread
// can run, so masking is the whole lock. The holder must not block. The
// posture of the outermost lock is kept so that nested locks by the holder
// (a multipart message writing its parts) unmask only at the last unlock.
struct intlock_impl {
  uint32_t depth;
  uint32_t posture;
};

int int_lock(void *impl) {
  auto *l = static_cast<intlock_impl *>(impl);
  uint32_t posture = vekt_int_lock();
  if (l->depth++ == 0) l->posture = posture;
  return 0;
}

int int_try_lock(void *impl) { return int_lock(impl); }

int int_unlock(void *impl) {
  auto *l = static_cast<intlock_impl *>(impl);
  if (l->depth == 0) ERR_FATAL_FILE("CoreMutexImpl.c", l, 0, 0);
  if (--l->depth == 0) vekt_int_unlock(l->posture);
  return 0;
}

int int_destroy(void *impl) {
  sys_free(impl);
  return 0;
}

constexpr CoreMutexVtable kIntOps = {
    .lock = int_lock,
    .try_lock = int_try_lock,
    .unlock = int_unlock,
    .destroy = int_destroy,
};

}  // namespace

extern "C" CoreMutex *Core_MutexCreate(uint32_t kind, uint32_t attribute) {
  if (kind == CORE_MUTEX_KIND_NULL) return &null_mutex;
  auto *m = static_cast<CoreMutex *>(sys_malloc(sizeof(CoreMutex)));
  if (!m) ERR_FATAL_FILE("CoreMutex.c", kind, attribute, 0);
  m->attribute = static_cast<uint8_t>(attribute);
  if (attribute & CORE_MUTEX_ATTR_REFUSED) ERR_FATAL_FILE("CoreMutexImpl.c", kind, attribute, 0);
  if (kind == CORE_MUTEX_KIND_INTLOCK) {
    auto *l = static_cast<intlock_impl *>(sys_calloc(1, sizeof(intlock_impl)));
    if (!l) ERR_FATAL_FILE("CoreMutexImpl.c", kind, 0, 0);
    m->impl = l;
    m->ops = &kIntOps;
    return m;
  }
  auto *os = static_cast<vekt_mutex_t *>(sys_calloc(1, sizeof(vekt_mutex_t)));
  if (!os || vekt_pimutex_init(os) != VEKT_OK) ERR_FATAL_FILE("CoreMutexImpl.c", kind, 0, 0);
  m->impl = os;
  m->ops = &kOsOps;
  return m;
}

extern "C" int Core_MutexTryLock(CoreMutex *m) {
  if (coremutex_lockless_mode) return 0;
  if (!m || !m->ops || !m->ops->try_lock) ERR_FATAL_FILE("CoreMutex.c", m, 0, 0);
  return m->ops->try_lock(m->impl);
}

extern "C" void Core_MutexDestroy(CoreMutex *m) {
  if (!m || m == &null_mutex) return;
  if (!m->ops || !m->ops->destroy) ERR_FATAL_FILE("CoreMutex.c", m, 0, 0);
  m->ops->destroy(m->impl);
  sys_free(m);
}

// The switch is the driver of an NPA node, so its messages go to NPA's log.
extern "C" uint32_t coremutex_lockless_mode_toggle(struct npa_resource *, struct npa_client *, uint32_t enable) {
  coremutex_lockless_mode = enable ? 1u : 0u;
  ULogHandle log = ULogCore_FindLog("NPA Log");
  if (log)
    ULogFront_Printf(log, 0, enable ? "coremutex_lockless_mode_toggle: locks disabled"
                                    : "coremutex_lockless_mode_toggle: locks enabled");
  return enable;
}
