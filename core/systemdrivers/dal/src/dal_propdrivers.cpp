// Driver records of devices that exist only for their properties: the UARTs,
// whose driver reads its configuration without attaching, and the bus
// arbiter, whose attach succeeds without a handle.
#include "dal_drivers.h"

namespace {

const DalDeviceId kUartIds[] = {
    0x2000081, 0x2000082, 0x2000083, 0x2000084, 0x2000085, 0x2000086, 0x2000087, 0x2000088,
    0x2000089, 0x200008A, 0x20000BF, 0x2000132, 0x2000133, 0x2000134, 0x2000135, 0x2000136,
    0x2000137, 0x2000138, 0x2001000, 0x2001001, 0x2001002, 0x2001003, 0x2001004, 0x2001005,
    0x2001006, 0x2001007, 0x2001008, 0x2001009, 0x200100A, 0x200100B, 0x200100C,
};
static_assert(sizeof kUartIds / sizeof kUartIds[0] == 31);

const DalDeviceId kBusArbIds[] = {0x200010E};

// Clients of the arbiter only want its properties; there is no device to
// hand out.
int busarb_attach(const char *, DalDeviceId, DalDeviceHandle **) { return DAL_SUCCESS; }

}  // namespace

const DalDriverInfo uart_props_driver_info = {
    .attach = nullptr,
    .id_count = sizeof kUartIds / sizeof kUartIds[0],
    .ids = kUartIds,
};
const DalDriverInfo busarb_props_driver_info = {.attach = busarb_attach, .id_count = 1, .ids = kBusArbIds};
