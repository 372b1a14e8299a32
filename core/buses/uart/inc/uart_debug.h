/* The UART debug facility: a port's pin configuration (stored and current)
 * and its registers, to the serial event log (file id 9) and as F3
 * messages; and the crash callback, which makes the event log lock-free on
 * the error-fatal path and dumps every port it knows without their locks.
 * The UART serial port driver keeps the debug part in its port record. */
#ifndef UART_DEBUG_H
#define UART_DEBUG_H

#include <stdbool.h>
#include <stdint.h>

#include "DalUart.h"
#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UART_DEBUG_PORTS 2u
/* Pins in the order of the configuration words: TX, RX, CTS, RFR. */
#define UART_DEBUG_PINS 4u

typedef struct {
  DalDeviceHandle *tlmm; /* null until uart_debug_init attached it */
  uint32_t config[UART_DEBUG_PINS];
  /* The port the part belongs to, as a dump finds it. */
  const bool *open;
  DalUartDevice *const *dal;
} uart_debug_port;

/* Reads the pin words of the port's DAL device into dbg and remembers the
 * port for the crash dump; the first call also registers the crash
 * callback with the error-fatal path. */
void uart_debug_init(uart_debug_port *dbg, uint32_t dal_id, const bool *open, DalUartDevice *const *dal);
/* Under the port's lock, except on the error-fatal path. */
void uart_debug_dump_port(const uart_debug_port *dbg);
void uart_debug_dump_all(void);
void uart_debug_crash_cb(void);
/* Test boots: forgets the ports and the TLMM handle (the crash callback
 * stays registered). */
void uart_debug_reset(void);

#ifdef __cplusplus
}
#endif

#endif
