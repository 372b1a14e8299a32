// libFuzzer's driver of the secure-answers fuzz entry, in the set-up its
// replay driver runs the corpus in (scripts/fuzz secure_answers).
#include "fuzz_driver.h"
#include "secure_answers_fuzz.h"

int main(int argc, char **argv) {
  return harness::fuzz_driver_main(argc, argv, kSecureAnswersFuzzMaxInput, secure_answers_fuzz_around);
}
