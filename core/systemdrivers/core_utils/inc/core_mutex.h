/* Core utilities' mutex object: one record, interchangeable implementations
 * behind a table of operations, so lock users never know which one they hold. */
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

/* Kinds of Core_MutexCreate. */
#define CORE_MUTEX_KIND_OS 0u    /* priority-inheritance mutex of the RTOS layer */
#define CORE_MUTEX_KIND_NULL 1u  /* the shared mutex that does nothing */
#define CORE_MUTEX_KIND_INTLOCK 2u /* masks interrupts as well: usable from interrupt handlers */

/* Attribute bit that no implementation supports; asking for it is fatal. */
#define CORE_MUTEX_ATTR_REFUSED 0x2u

/* Never null: running out of memory is a fatal error. */
CoreMutex *Core_MutexCreate(uint32_t kind, uint32_t attribute);

static inline int Core_MutexLock(CoreMutex *m) { return m->ops->lock(m->impl); }
static inline int Core_MutexUnlock(CoreMutex *m) { return m->ops->unlock(m->impl); }

#ifdef __cplusplus
}
#endif

#endif
