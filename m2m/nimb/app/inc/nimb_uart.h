/* The nimb UART API: file-like access to the module's UARTs for loaded
 * applications (family 16) and the AT serial-port layer: open by device
 * path, configuration through numbered ioctl requests, blocking or
 * callback-driven read and write. A UART open under a shareable open can be
 * opened a second time; the first handle is set aside until the second
 * closes. */
#ifndef NIMB_UART_H
#define NIMB_UART_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NIMB_UART_DEVICES 24u
#define NIMB_UART_RX_BYTES 4096u
#define NIMB_UART_SHAREABLE 0x80000000u

#define NIMB_UART_EV_TX_DONE 1u
#define NIMB_UART_EV_RX 2u
#define NIMB_UART_EVENT_TX_DONE 0u
#define NIMB_UART_EVENT_RX 1u
#define NIMB_UART_EVENT_DTR 2u

typedef struct nimb_uart_record *nimb_uart_handle;
typedef void (*nimb_uart_cb)(nimb_uart_handle handle, uint32_t event, uint32_t size, void *data, void *user);

/* Six words, as callers exchange them. */
typedef struct {
  uint32_t baud;
  uint8_t flow;   /* 0 none, 1 hardware */
  uint8_t parity; /* the platform's codes 0 to 3 */
  uint8_t stop;
  uint8_t bits;
  uint8_t loopback;
  uint8_t unused;
  uint16_t tx_timeout_ms; /* 0: wait without limit */
  uint16_t rx_timeout_ms;
  uint16_t unused2;
  nimb_uart_cb callback;
  void *user;
} nimb_uart_cfg;

/* -1 on failure. */
nimb_uart_handle nimb_uart_open(const char *path, uint32_t flags, ...);
int32_t nimb_uart_close(nimb_uart_handle handle);
int32_t nimb_uart_read(nimb_uart_handle handle, void *buffer, uint32_t size);
int32_t nimb_uart_write(nimb_uart_handle handle, const void *buffer, uint32_t length);
int32_t nimb_uart_ioctl(nimb_uart_handle handle, uint32_t request, uintptr_t argument);
#define NIMB_UART_HANDLE_INVALID ((nimb_uart_handle)(intptr_t)-1)

/* The DTR indication of the modem AT service (its slot 7). */
void nimb_uart_dtr_indication(uint32_t unused, uint32_t dtr_off);

/* Tests: forget every handle (a new kernel run). */
void nimb_uart_reset_state(void);

#ifdef __cplusplus
}
#endif

#endif
