// Fuzz entry of the "rdm_config.csv" reader: the input is the file. The
// restore must keep every device's services in range, leave the dial-up
// entries in place when it succeeds, and the file written back must read
// back to the same map.
#include "rdm_config_fuzz.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bam_env.h"
#include "dsm_pool.h"
#include "efs.h"
#include "fs_device.h"
#include "fs_osal.h"
#include "rdm.h"
#include "rdm_internal.h"
#include "sio.h"
#include "test_fs.h"

namespace {

uint32_t g_restored;

void check(bool ok, const char *what) {
  if (ok) return;
  fprintf(stderr, "rdm_config_fuzz: %s\n", what);
  abort();
}

void snapshot(rdm_service_id *out) {
  for (rdm_device_id d = 1; d < RDM_DEV_MAX; d++) out[d] = rdm_get_service_on_device(d);
}

}  // namespace

uint32_t rdm_config_fuzz_restored() { return g_restored; }

void rdm_config_fuzz_around(const std::function<void()> &inputs) {
  bmt::run([&] {
    fs_osal_reset_state();
    fs_device_reset_state();
    tfs::boot();
    inputs();
  });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kRdmConfigFuzzMaxInput) size = kRdmConfigFuzzMaxInput;
  rdm_init_tables();
  bool ok = rdm_parse_config(data, (uint32_t)size);
  rdm_service_id first[RDM_DEV_MAX];
  snapshot(first);
  for (rdm_device_id d = 1; d < RDM_DEV_MAX; d++)
    check(first[d] >= RDM_SRVC_NONE && first[d] < RDM_SRVC_MAX, "a service out of range");
  if (ok) {
    g_restored++;
    for (rdm_device_id d : {1, 2, 4, 5}) check(first[d] == RDM_DUN_SRVC, "a restore without the dial-up entries");
  }
  // What the writer makes of the map reads back to the same map.
  static char text[RDM_CONFIG_FILE_SIZE + 1];
  uint32_t n = rdm_config_text(text, sizeof text);
  if (n == 0) return 0;
  rdm_init_tables();
  bool again = rdm_parse_config(reinterpret_cast<const uint8_t *>(text), n);
  rdm_service_id second[RDM_DEV_MAX];
  snapshot(second);
  for (rdm_device_id d = 1; d < RDM_DEV_MAX; d++) {
    // Devices 1, 2, 4 and 5 may have lost their default to the repair.
    if (!ok && (d == 1 || d == 2 || d == 4 || d == 5)) continue;
    // A device with neither service gets no line, and so its built-in
    // default back at the next restore.
    if (first[d] == RDM_SRVC_NONE) continue;
    check(second[d] == first[d], "the rewritten file reads back to another map");
  }
  if (ok) check(again, "a rewritten good file does not restore");
  return 0;
}
