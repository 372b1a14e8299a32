/* Sample application that takes all it is given: it asks for a timer that
 * repeats every microsecond, arms periodic timers until refused, opens its
 * own image until refused, and then spins for ever. What it got is left in
 * the mailbox and, once it gives one handle back, in "/datatx/hog.out":
 * words[0] the microsecond timer's result, words[1] the timers armed and
 * words[2] the result that ended them, words[3] the files opened and
 * words[4] the result that ended them. */
#include "hx_module.h"
#include "zubo_timer.h"

/* The file-system family's calls (core/storage/efs/inc/fs_app.h): open
 * (path, flags, where the handle goes), write (handle, buffer, count, where
 * the count goes), close (handle); flags 0x0A create a file for writing. */
#define HOG_FS_OPEN 0x1012Du
#define HOG_FS_WRITE 0x1012Fu
#define HOG_FS_CLOSE 0x10130u
#define HOG_FS_CREATE_WRITE 0x0Au
#define HOG_TRIES 64

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

/* Paths are passed from the module's data: the calls take no pointer into
 * its code. */
static char image_path[] = "/datatx/hog_app.bin";
static char out_path[] = "/datatx/hog.out";

static void on_expiry(uint32_t data) {
  (void)data;
  hx_mb.callbacks++;
}

static int32_t arm(uint64_t period, uint32_t unit) {
  uint32_t args[10] = {0x0E3E3E31u};
  uint32_t handle = 0;
  zubo_timer_def_attr def = {0, ZUBO_TIMER_NOTIFY_CALLBACK, (void *)on_expiry, 0};
  int32_t r = hx_kernel_call(ZUBO_TIMER_ID_DEF, (uint32_t)&handle, (uint32_t)&def, args);
  if (r != 0) return r;
  zubo_timer_set_attr set = {period, period, unit};
  return hx_kernel_call(ZUBO_TIMER_ID_SET, handle, (uint32_t)&set, args);
}

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  hx_mb.words[0] = (uint32_t)arm(1, 1 /* us */);
  int32_t r = 0;
  uint32_t n = 0;
  while (n < HOG_TRIES && (r = arm(1, 2 /* ms */)) == 0) n++;
  hx_mb.words[1] = n;
  hx_mb.words[2] = (uint32_t)r;
  static int32_t handles[HOG_TRIES];
  n = 0;
  while (n < HOG_TRIES) {
    uint32_t args[10] = {(uint32_t)&handles[n]};
    r = hx_kernel_call(HOG_FS_OPEN, (uint32_t)image_path, 0, args);
    if (r != 0) break;
    n++;
  }
  hx_mb.words[3] = n;
  hx_mb.words[4] = (uint32_t)r;
  if (n) {
    uint32_t none[10] = {0};
    hx_kernel_call(HOG_FS_CLOSE, (uint32_t)handles[n - 1], 0, none);
    int32_t out = -1, written = -1;
    uint32_t open_args[10] = {(uint32_t)&out};
    if (hx_kernel_call(HOG_FS_OPEN, (uint32_t)out_path, HOG_FS_CREATE_WRITE, open_args) == 0) {
      uint32_t write_args[10] = {5 * sizeof(uint32_t), (uint32_t)&written};
      hx_kernel_call(HOG_FS_WRITE, (uint32_t)out, (uint32_t)&hx_mb.words[0], write_args);
      hx_kernel_call(HOG_FS_CLOSE, (uint32_t)out, 0, none);
    }
  }
  hx_mb.state = 1;
  for (;;) __atomic_add_fetch(&hx_mb.counter, 1, __ATOMIC_RELAXED);
}
