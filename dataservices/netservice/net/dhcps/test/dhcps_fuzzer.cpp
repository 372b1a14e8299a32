// libFuzzer's driver of the DHCP server and DNS relay entries, in the
// set-up their replay driver runs the corpus in (scripts/fuzz dhcp_server,
// scripts/fuzz dns_relay).
#include "dhcps_fuzz.h"
#include "fuzz_driver.h"

int main(int argc, char **argv) { return harness::fuzz_driver_main(argc, argv, kDhcpsFuzzMaxInput, dhcps_fuzz_around); }
