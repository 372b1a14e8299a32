// libFuzzer's driver of the chapter 9 fuzz entry (scripts/fuzz hsu_chp9).
#include "fuzz_driver.h"
#include "hsu_chp9_fuzz.h"

int main(int argc, char **argv) { return harness::fuzz_driver_main(argc, argv, kChp9FuzzMaxInput, chp9_fuzz_around); }
