// libFuzzer's driver of the DNS reply fuzz entry, in the set-up its replay
// driver runs the corpus in (scripts/fuzz dns_reply).
#include "dns_reply_fuzz.h"
#include "fuzz_driver.h"

int main(int argc, char **argv) {
  return harness::fuzz_driver_main(argc, argv, kDnsReplyFuzzMaxInput, dns_reply_fuzz_around);
}
