/* The samples' shared file and sleep helpers (hx_io.h). */
#include "hx_io.h"

#include "fs_app.h"
#include "hx_module.h"
#include "zubo_timer.h"

int32_t hx_file_write(const char *path, const void *data, uint32_t size) {
  int32_t handle = -1, done = 0;
  uint32_t open_args[10] = {(uint32_t)&handle};
  int32_t rc = hx_kernel_call(ZUBO_FS_OPEN, (uint32_t)path, ZUBO_FS_O_WRONLY | ZUBO_FS_O_CREAT | ZUBO_FS_O_TRUNC,
                              open_args);
  if (rc != ZUBO_FS_OK) return rc;
  uint32_t write_args[10] = {size, (uint32_t)&done};
  rc = hx_kernel_call(ZUBO_FS_WRITE, (uint32_t)handle, (uint32_t)data, write_args);
  uint32_t none[10] = {0};
  int32_t closed = hx_kernel_call(ZUBO_FS_CLOSE, (uint32_t)handle, 0, none);
  /* The close runs whatever the write gave; a write error is reported ahead of a close error. */
  if (rc != ZUBO_FS_OK) return rc;
  if (closed != ZUBO_FS_OK) return closed;
  /* An OK status alone does not prove a whole file: 100 bytes asked and 60 done gives
     HX_IO_SHORT_WRITE. */
  return (uint32_t)done == size ? 0 : HX_IO_SHORT_WRITE;
}

/* The flag is the whole difference between the two public sleeps; the kernel call's result is
   dropped, so callers cannot see a refused sleep. */
static void sleep_for(uint32_t ms, uint32_t nondeferrable) {
  uint32_t args[10] = {2 /* milliseconds */, nondeferrable};
  hx_kernel_call(ZUBO_TIMER_ID_SLEEP, ms, 0, args);
}

void hx_sleep_ms(uint32_t ms) { sleep_for(ms, 1); }

void hx_nap_ms(uint32_t ms) { sleep_for(ms, 0); }
