// Secure monitor calls: the probe of the calling convention and the
// lock-free call form the boot path and the crash path use.
#include "scm.h"

#include "board.h"

namespace {
int g_armv8 = -1;  // not probed yet
}

extern "C" int scm_armv8_supported(void) {
  if (g_armv8 < 0) g_armv8 = board_smc(BOARD_SMC_ARMV8_PROBE, nullptr, 0) == 1;
  return g_armv8;
}

extern "C" int scm_call2_nolock(uint32_t service_id, const uint32_t *args) {
  return board_smc(service_id, args, SCM_ARG_BLOCK_WORDS) == 0 ? 0 : -1;
}

extern "C" int32_t scm_legacy_call(uint32_t r0, uint32_t r1, uint32_t r2) {
  const uint32_t args[2] = {r1, r2};
  return board_smc(r0, args, 2);
}
