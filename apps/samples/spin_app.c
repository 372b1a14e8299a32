/* Sample application that never yields: it only counts, so that the kernel
 * must take the processor from it. */
#include "hx_app.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  for (;;) {
    __atomic_add_fetch(&hx_mb.counter, 1, __ATOMIC_RELAXED);
  }
}
