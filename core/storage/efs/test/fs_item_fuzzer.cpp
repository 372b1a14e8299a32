// libFuzzer's driver of the item-file fuzz entry, in the set-up its replay
// driver runs the corpus in (scripts/fuzz fs_item).
#include "fuzz_driver.h"
#include "fs_item_fuzz.h"

int main(int argc, char **argv) {
  return harness::fuzz_driver_main(argc, argv, kFsItemFuzzMaxInput, fs_item_fuzz_around);
}
