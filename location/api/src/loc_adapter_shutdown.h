// The hand-shake of an adapter's shutdown: the front end waits, holding its
// own mutex, until the adapter's clean-up message has run its last step.
#ifndef LOC_ADAPTER_SHUTDOWN_H
#define LOC_ADAPTER_SHUTDOWN_H

#include "loc_os.h"

struct LocAdapterShutdown {
  loc_os_mutex mutex;
  loc_os_cond cond;
  bool done;

  void init() {
    loc_os_mutex_init(&mutex);
    loc_os_cond_init(&cond);
    done = false;
  }
  void destroy() {
    loc_os_cond_destroy(&cond);
    loc_os_mutex_destroy(&mutex);
  }
  // On the adapter's message task, as the clean-up message's last step.
  void signal() {
    loc_os_lock_guard hold(&mutex);
    done = true;
    loc_os_cond_signal(&cond);
  }
  void wait() {
    loc_os_lock_guard hold(&mutex);
    while (!done) loc_os_cond_wait(&cond, &mutex);
  }
};

#endif
