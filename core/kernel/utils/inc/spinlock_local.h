/* The local side of the shared-memory hardware spinlocks: the hardware lock
 * driver takes this around every hardware lock so that no other thread of
 * this processor runs while a remote-shared lock is held. */
#ifndef SPINLOCK_LOCAL_H
#define SPINLOCK_LOCAL_H

#ifdef __cplusplus
extern "C" {
#endif

void spinlock_local_init(void);
/* Nests; the outermost lock raises the caller to priority 0 and the
 * matching outermost unlock restores its priority. */
void spinlock_local_lock(void);
void spinlock_local_unlock(void);

#ifdef __cplusplus
}
#endif

#endif
