/* Everything a loaded application compiles against: the module side
 * (hx_module.h) and every kernel call the image serves to applications,
 * as the firmware's own headers declare them (ids, argument layouts,
 * result codes), so that the two sides cannot drift apart.
 *
 * A kernel call is hx_kernel_call(id, a1, a2, block): two direct words
 * and the address of a block of ten words in the module's memory. Every
 * pointer a call takes must lie in the calling module's data (a stack
 * buffer does); results are the family's status codes, 0 for success.
 *
 *   family                        ids              header
 *   diagnostics (prints)          0x10096-0x100F9  zubo_diag.h, hx_print.h
 *   application timers            0x100FA-0x1012B  zubo_timer.h
 *   file system                   0x1012C-0x1018F  fs_app.h
 *   GPIO pins                     0x10190-0x101C1  tlmm.h
 *   GPIO interrupts               0x101C2-0x101C8  zubo_gpioint.h
 *   ADC                           0x101F4-0x10225  adc.h
 *   temperature sensors           0x10226-0x10257  adc.h, tsens.h
 *   UART ports                    0x10385-0x1038D  zubo_uart.h
 *   SPI master                    0x103A2-0x103AB  spi.h
 *   I2C master                    0x103C0-0x103C4  i2c.h
 *   sockets                       0x10277-0x10294  zubo_socket.h
 *   network services              0x10295-0x102B2  net_services.h
 *   data calls                    0x10259-0x10276  zubo_dss_kcall.h
 *   TLS (included on its own)     0x102B3-0x102C6  zubo_ssl.h
 *   DNS client                    0x102C7-0x102DA  zubo_dnsc.h
 *   HTTP (included on its own)    0x102DB-0x102EE  zubo_httpc.h
 *   MQTT (included on its own)    0x102EF-0x102FD, 0x10345-0x1034E  zubo_mqtt.h
 *   AT forwarding                 0x10317-0x1031B  zubo_atfwd.h
 *   LwM2M (included on its own)   0x10303-0x10316, 0x10322-0x1032B  zubo_lwm2m.h
 *                                 (not served until the image starts the
 *                                 LwM2M client)
 *   application memory registry   0x1031C-0x1031D  net_util.h
 *   device information            0x1032C-0x10335  zubo_device_info_kcall.h
 *   raw flash (answers refused)   0x103E8-0x10400  flash_part.h
 *   PMIC RTC                      0x1044C-0x10455  pm.h
 *   PWM                           0x104AB-0x104DC  pwm.h
 *   USB serial channel            0x10401-0x10419  zubo_usb.h
 *   callback path demonstration   0x104DD-0x104E6  zubo_registry.h
 *   the nimb API (every family)   0x50000          nimb_rm_api.h, nimb_app.h
 *
 * apps/README.md lists every range a boot registers. An id no family
 * serves answers ZUBO_STATUS_NOT_REGISTERED (29), as do
 * the module manager's own services, ids 1 to 94, other than its byte
 * pools (20 to 24, hx_module.h). The function
 * declarations of these headers are the firmware's side: a module reaches
 * them only through hx_kernel_call. */
#ifndef HX_APP_H
#define HX_APP_H

#include "hx_module.h"
#include "hx_print.h"
#include "zubo_registry.h"
#include "zubo_diag.h"
#include "zubo_timer.h"
#include "fs_app.h"
#include "tlmm.h"
#include "zubo_gpioint.h"
#include "zubo_uart.h"
#include "zubo_usb.h"
#include "spi.h"
#include "i2c.h"
#include "flash_part.h"
#include "pm.h"
#include "pwm.h"
#include "net_util.h"
#include "zubo_socket.h"
#include "net_services.h"
#include "zubo_dnsc.h"
#include "zubo_dss_kcall.h"
#include "zubo_atfwd.h"
#include "zubo_device_info_kcall.h"
#include "nimb_app.h"
#include "adc.h"
#include "tsens.h"

#endif
