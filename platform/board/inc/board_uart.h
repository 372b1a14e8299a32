/* The UART DM blocks of BLSP1 as the board models them: registers, the
 * transmit and receive FIFOs of one shared 512-byte store, the stale-
 * transfer event and the interrupt line, each block bound to a host pty that
 * the board makes at reset and paced at the programmed baud rate. */
#ifndef BOARD_UART_H
#define BOARD_UART_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BOARD_UART_PORTS 2u
#define BOARD_UART1_BASE 0x078AF000u
#define BOARD_UART2_BASE 0x078B0000u
#define BOARD_UART_SIZE 0x1000u
#define BOARD_UART1_IRQ 139u
#define BOARD_UART2_IRQ 140u
/* The FIFO store in words (GEN bits 0-3 hold its power of two). */
#define BOARD_UART_FIFO_WORDS 128u
/* The first UART's module-side V.24 outputs are GPIOs: the pad's level
 * (high = asserted) is the line the control socket shows the host. */
#define BOARD_UART1_DSR_PIN 36u
#define BOARD_UART1_DCD_PIN 37u
#define BOARD_UART1_RI_PIN 38u
/* The file under the state directory that names each port's pty. */
#define BOARD_UART_PORTS_FILE "ports"

/* Test hooks (they take the machine lock). The pty a port is bound to (its
 * slave's path; "" when the board is down), the baud rate the block runs
 * at now (the UART clock over the divisor its clock selection gives; 0
 * while the clock is off or the selection is not one of the block's), and
 * the bytes a port dropped because its pty's buffer was full while nobody
 * had the pty open, the times its line held because the pty's buffer was
 * full while a user had it open, and the bytes it received into a full
 * receive FIFO (lost, with the overrun status raised). */
const char *board_uart_pty(uint32_t port);
uint32_t board_uart_baud(uint32_t port);
uint32_t board_uart_dropped(uint32_t port);
uint32_t board_uart_tx_holds(uint32_t port);
uint32_t board_uart_overruns(uint32_t port);

#ifdef __cplusplus
}
#endif

#endif
