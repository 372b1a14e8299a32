// libFuzzer's driver of the record transport's fuzz entry, in the set-up its
// replay driver runs the corpus in (scripts/fuzz ssl_record).
#include "fuzz_driver.h"
#include "ssl_record_fuzz.h"

int main(int argc, char **argv) {
  return harness::fuzz_driver_main(argc, argv, kSslRecordFuzzMaxInput, ssl_record_fuzz_around);
}
