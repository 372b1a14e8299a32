// Fuzz entry of the stored request files' reader: the input's first byte
// splits the rest into ".DIAGCFG" and ".DIAGIN" on the mounted test file
// system, and the running task replays them from its idle processing, as
// it does at start. Whatever the bytes, no file may be left behind.
#include <stdio.h>
#include <stdlib.h>

#include "diag.h"
#include "diag_files_fuzz.h"
#include "diag_internal.h"
#include "diag_test_env.h"
#include "efs.h"

namespace {

bool g_harness;
size_t g_replays;
volatile bool g_done;

void put(const char *name, const uint8_t *data, size_t size) {
  int fd = efs_open(name, EFS_O_CREAT | EFS_O_WRONLY | EFS_O_TRUNC, 0600);
  if (fd < 0) abort();
  if (size && efs_write(fd, data, (uint32_t)size) != (int32_t)size) abort();
  efs_close(fd);
}

void replay_once(void *) {
  diag_idle_processing_unregister(replay_once, nullptr);
  diag_stored_files_replay();
  g_replays++;
  g_done = true;
}

} // namespace

void diag_files_fuzz_harness(bool up) { g_harness = up; }
size_t diag_files_fuzz_replays() { return g_replays; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!g_harness || size == 0 || size > 8192) return 0;
  size_t rest = size - 1;
  size_t split = rest * data[0] / 255;
  put(".DIAGCFG", data + 1, split);
  put(".DIAGIN", data + 1 + split, rest - split);
  g_done = false;
  if (!diag_idle_processing_register(replay_once, nullptr)) abort();
  diag_set_internal_sigs(DIAG_INT_CTRL_REG_SIG); // wakes the task; the bit has no work
  for (int i = 0; i < 5000 && !g_done; i++) dgt::idle(1);
  efs_stat_type st;
  for (const char *f : {".DIAGCFG", ".DIAGIN", ".DIAGINTMP"})
    if (!g_done || efs_stat(f, &st) == 0) {
      fprintf(stderr, "diag_files_fuzz: %s after the replay\n", g_done ? f : "no replay");
      abort();
    }
  dgt::host().outbound.clear();
  dgt::host().decoded = 0;
  dgt::host().packets.clear();
  return 0;
}
