// libFuzzer's driver of the bridge's AT fuzz entry, in the set-up its
// replay driver runs the corpus in (scripts/fuzz tlx_bridge_at).
#include "fuzz_driver.h"
#include "tlx_bridge_at_fuzz.h"

int main(int argc, char **argv) {
  return harness::fuzz_driver_main(argc, argv, kTlxBridgeAtFuzzMaxInput, tlx_bridge_at_fuzz_around);
}
