// The DHCP range of the host side waits for the USB ECM host side, which
// defines it; until then the first registration stops here (1: failed).
#include "ds_log.h"
#include "parvo.h"

extern "C" int parvo_set_dhcp_address_range(void) {
  DS_LOG("parvo_set_dhcp_address_range: no ECM host side");
  return 1;
}
