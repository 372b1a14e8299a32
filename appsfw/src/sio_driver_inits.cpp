// The serial drivers' inits that SIO runs at its start, in this order; the
// image hands the table to SIO before the boot.
#include "appsfw_image.h"
#include "ds_mux_api.h"
#include "hsu_al_ecm.h"
#include "hsu_al_ser.h"
#include "m2m_vsd.h"
#include "siors232_mdd.h"

extern "C" const sio_driver_init_fn sio_driver_init_table[SIO_DRIVER_INIT_SLOTS] = {
    uart_sio_init,           // the UART ports 0x101 to 0x104
    hsu_al_ser_sio_init,     // the USB serial ports
    hsu_al_ecm_sio_init,     // the USB network ports 0x0307 to 0x0319
    sio_third_party_os_init, // port 0x0501, registered without a driver
    ds_mux_ext_sio_init,     // the multiplexer's logical ports 0x0901 to 0x0903
    m2m_vsd_driver_init,     // the virtual serial devices 0x1C00 to 0x1C04
};
