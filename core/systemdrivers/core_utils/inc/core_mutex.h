/* Core utilities' mutex object: one record, interchangeable implementations
 * behind a table of operations, so lock users never know which one they hold.
 * One global switch, the lockless mode, turns every lock of these objects off
 * while the system runs a single thread. */
#ifndef CORE_MUTEX_H
#define CORE_MUTEX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Each operation takes the implementation handle and returns 0 on success. */
typedef struct {
  int (*lock)(void *impl);
  int (*try_lock)(void *impl); /* non-zero when the lock is held elsewhere */
  int (*unlock)(void *impl);
  int (*destroy)(void *impl);
} CoreMutexVtable;

typedef struct {
  void *impl;
  const CoreMutexVtable *ops;
  uint8_t attribute;
} CoreMutex;

/* Kinds of Core_MutexCreate; every kind not named here gets the RTOS mutex. */
#define CORE_MUTEX_KIND_OS 0u      /* priority-inheritance mutex of the RTOS layer */
#define CORE_MUTEX_KIND_NULL 1u    /* the shared mutex that does nothing */
#define CORE_MUTEX_KIND_INTLOCK 2u /* masks interrupts as well: usable from interrupt handlers */

/* Attribute bit that no implementation supports; asking for it is fatal. */
#define CORE_MUTEX_ATTR_REFUSED 0x2u

/* The lockless mode: non-zero while set. Written only by
 * coremutex_lockless_mode_toggle; read by every lock and unlock. */
extern volatile uint32_t coremutex_lockless_mode;

/* Never null: running out of memory is a fatal error. Kind 1 always yields
 * the one shared null mutex. */
CoreMutex *Core_MutexCreate(uint32_t kind, uint32_t attribute);

/* Lock and unlock go through the operations table; both are skipped while
 * the lockless mode is on. */
static inline int Core_MutexLock(CoreMutex *m) { return coremutex_lockless_mode ? 0 : m->ops->lock(m->impl); }
static inline int Core_MutexUnlock(CoreMutex *m) { return coremutex_lockless_mode ? 0 : m->ops->unlock(m->impl); }

/* 0 when taken (at once in lockless mode), else the implementation's
 * non-zero result. A mutex without a try-lock operation is fatal. */
int Core_MutexTryLock(CoreMutex *m);

/* Null and the shared null mutex are ignored; otherwise the implementation
 * is destroyed (fatal when it has no destroy operation) and the object freed. */
void Core_MutexDestroy(CoreMutex *m);

/* The driver of the NPA node "/core/mutex/lockless_mode": a non-zero enable
 * turns the lockless mode on, 0 turns it off; returns enable. The resource and
 * client are not used. */
struct npa_resource;
struct npa_client;
uint32_t coremutex_lockless_mode_toggle(struct npa_resource *resource, struct npa_client *client, uint32_t enable);

#ifdef __cplusplus
}
#endif

#endif
