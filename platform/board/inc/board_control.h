// The board's control socket <state>/board.sock: one command a line, one
// answer line ("OK ..." or "ERROR ..."), for what a real module gets from
// its surroundings: the power key, GPIO levels, and the V.24 lines of each
// UART, which a pty cannot carry.
#ifndef BOARD_CONTROL_H
#define BOARD_CONTROL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BOARD_CONTROL_SOCKET "board.sock"
#define BOARD_CONTROL_MAX_CLIENTS 8u
/* Control commands the board applies at its start, beside the socket. */
#define BOARD_SCENARIO_FILE "scenario"

/* The board listens on its state's socket only when the image asks (the
 * image's main does, before board_init); tests of the board alone do not. */
void board_control_use_socket(int use);

/* The V.24 lines of the UARTs, named as the host (the terminal, DTE) sees
 * them: the host drives DTR, RTS and break; the module drives CTS, DSR, DCD
 * and RI. The host's RTS arrives at the UART's CTS input, and the UART's
 * RFR output is what the host reads as CTS. */
#define BOARD_V24_UARTS 2u
typedef enum {
  BOARD_V24_DTR = 0,
  BOARD_V24_RTS,
  BOARD_V24_BREAK,
  BOARD_V24_CTS,
  BOARD_V24_DSR,
  BOARD_V24_DCD,
  BOARD_V24_RI,
  BOARD_V24_LINES
} board_v24_line;
#define BOARD_V24_HOST_LINES 3u /* DTR, RTS and break: set from outside */

/* A line's level (0 or 1) of UART uart (1-based); 0 for one out of range.
 * No lock needed: each takes the machine lock when the caller does not
 * hold it. */
int board_v24_get(uint32_t uart, board_v24_line line);
/* The module's side (the UART model, lock held or not): CTS, DSR, DCD, RI.
 * A host line is refused (-1); 0 on success. */
int board_v24_module_set(uint32_t uart, board_v24_line line, int level);
/* The host's side (the socket): DTR, RTS, break; a module line is refused
 * (-1). The listener of the UART, if any, is called with the lock held. */
int board_v24_host_set(uint32_t uart, board_v24_line line, int level);
/* The UART model hears each change of a host line (lock held); null stops. */
typedef void (*board_v24_listener)(void *ctx, uint32_t uart, board_v24_line line, int level);
void board_v24_listen(uint32_t uart, board_v24_listener fn, void *ctx);

#ifdef __cplusplus
}

#include <string>
/* One command line (without its newline) and its answer; the socket's
 * clients and tests go through it. Takes the machine lock as it needs. */
std::string board_control_command(const std::string &line);
#endif

#endif
