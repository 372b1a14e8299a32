/* The UART application API: a client opens a UART port, transmits and
 * receives its own buffers with completion callbacks, switches the port's
 * power and changes its line settings. Loaded applications reach it through
 * the kernel calls 0x10385 to 0x1038D with handles of their own, never the
 * firmware's addresses. */
#ifndef ZUBO_UART_H
#define ZUBO_UART_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZUBO_UART_PORTS 24u

#define ZUBO_UART_OK 0
#define ZUBO_UART_ERROR (-1)
#define ZUBO_UART_ERR_OPEN (-12) /* the port is open already */
#define ZUBO_UART_ERR_CLAIMED (-16) /* the UART is held by another driver (the AT bridge's serial port) */

/* The byte count a receive callback gets for a request that ended without
 * data: dropped for a request of another user, or its port closed. */
#define ZUBO_UART_RX_CANCELLED 0xFFFFFFFFu

/* Codes of the configuration: the driver takes 1 shifted left by each. */
#define ZUBO_UART_PARITY_NONE 0u
#define ZUBO_UART_PARITY_ODD 1u
#define ZUBO_UART_PARITY_EVEN 2u
#define ZUBO_UART_PARITY_SPACE 3u
#define ZUBO_UART_STOP_1 1u
#define ZUBO_UART_DATA_8 3u

/* (bytes sent or received, the request's user data) */
typedef void (*zubo_uart_cb)(uint32_t bytes, uint32_t user);

/* The open configuration (28 bytes). */
typedef struct {
  uint32_t baud;
  uint8_t parity;
  uint8_t stop_length;
  uint8_t data_length;
  uint8_t pad;
  uint32_t loopback; /* non-zero: on */
  uint8_t flow_control;
  uint8_t pad2[3];
  zubo_uart_cb tx_cb;
  zubo_uart_cb rx_cb;
} zubo_UART_Config;

/* Ioctl commands of zubo_UART_Ioctl. */
#define ZUBO_UART_IOCTL_SET_FLOW 0u     /* byte: 1 hardware flow control, 0 none */
#define ZUBO_UART_IOCTL_SET_BAUD 1u     /* 32-bit baud */
#define ZUBO_UART_IOCTL_GET_FLOW 2u     /* byte result */
#define ZUBO_UART_IOCTL_GET_BAUD 3u     /* 32-bit result */
#define ZUBO_UART_IOCTL_SET_PARITY 4u   /* byte */
#define ZUBO_UART_IOCTL_SET_STOP 5u     /* byte */
#define ZUBO_UART_IOCTL_SET_DATA 6u     /* byte */
#define ZUBO_UART_IOCTL_SET_LOOPBACK 7u /* byte */
#define ZUBO_UART_IOCTL_TX_BUSY 8u      /* byte result */
#define ZUBO_UART_IOCTL_GET_CTS 9u      /* 32-bit result */
#define ZUBO_UART_IOCTL_GET_DAL 10u     /* word result: the DAL UART context (an application's own handle) */

/* Kernel calls: hx_kernel_call(id, a1, a2, block). */
#define ZUBO_UART_ID_BASE 0x10385u
#define ZUBO_UART_ID_COUNT 9u
#define ZUBO_UART_OPEN 0x10385u        /* (handle*, port) {config*}; the flow-control byte is taken as 1 */
#define ZUBO_UART_TRANSMIT 0x10386u    /* (handle, buffer) {length, user data} */
#define ZUBO_UART_RECEIVE 0x10387u     /* (handle, buffer) {length, user data} */
#define ZUBO_UART_POWER_ON 0x10388u    /* (handle) */
#define ZUBO_UART_POWER_OFF 0x10389u   /* (handle) */
#define ZUBO_UART_IOCTL 0x1038Au       /* (handle, command) {parameter*} */
#define ZUBO_UART_CLOSE 0x1038Bu       /* (handle) */
#define ZUBO_UART_POWER_GET 0x1038Cu   /* (handle, byte*) */
#define ZUBO_UART_GET_OP_MODE 0x1038Du /* (handle, byte*) */

/* The firmware's side: the handle is the port's context. */
typedef struct zubo_uart_port zubo_uart_port;

int32_t zubo_UART_Open(zubo_uart_port **handle, uint8_t port, const zubo_UART_Config *config);
int32_t zubo_UART_Close(zubo_uart_port *handle);
int32_t zubo_UART_Transmit(zubo_uart_port *handle, const uint8_t *buffer, uint32_t length, uint32_t user);
int32_t zubo_UART_Receive(zubo_uart_port *handle, uint8_t *buffer, uint32_t length, uint32_t user);
int32_t zubo_UART_Power_On(zubo_uart_port *handle);
int32_t zubo_UART_Power_Off(zubo_uart_port *handle);
int32_t zubo_UART_Power_Get(zubo_uart_port *handle, uint8_t *on);
int32_t zubo_UART_Get_Op_Mode(zubo_uart_port *handle, uint8_t *mode);
int32_t zubo_UART_Ioctl(zubo_uart_port *handle, uint8_t command, void *parameter);
int32_t zubo_UART_Rx_Idle(zubo_uart_port *handle);

int32_t zubo_uart_dispatch(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2,
                           uint32_t w3, uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8,
                           uint32_t w9);

/* The family's tables back to their start (tests). */
void zubo_uart_reset(void);

#ifdef __cplusplus
}
#endif

#endif
