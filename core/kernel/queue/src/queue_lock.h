// Scoped hold of a list's mutex for the queue and list services. A lock or
// unlock the kernel refuses means the record is broken: fatal.
#ifndef QUEUE_LOCK_H
#define QUEUE_LOCK_H

#include "err.h"
#include "vekt.h"

class queue_lock_guard {
 public:
  explicit queue_lock_guard(vekt_mutex_t *mutex) : mutex_(mutex) {
    if (vekt_pimutex_lock(mutex_) != VEKT_OK) ERR_FATAL(mutex_, 0, 0);
  }
  ~queue_lock_guard() {
    if (vekt_pimutex_unlock(mutex_) != VEKT_OK) ERR_FATAL(mutex_, 0, 0);
  }
  queue_lock_guard(const queue_lock_guard &) = delete;
  queue_lock_guard &operator=(const queue_lock_guard &) = delete;

 private:
  vekt_mutex_t *mutex_;
};

#endif
