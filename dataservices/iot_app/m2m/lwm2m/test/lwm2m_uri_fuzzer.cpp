// libFuzzer's driver of the request path decoder target, on the booted
// board its replay driver runs the corpus on (scripts/fuzz lwm2m_uri).
#include "fuzz_driver.h"
#include "lwm2m_uri_fuzz.h"

int main(int argc, char **argv) {
  return harness::fuzz_driver_main(argc, argv, kLwm2mUriFuzzMaxInput, lwm2m_uri_fuzz_around);
}
