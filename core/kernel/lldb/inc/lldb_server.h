/* The module debug server: a host debugger (LLDB, GDB remote serial
 * protocol over rspcom) stops a loaded application module at breakpoints
 * (SVC #5 written into its code), reads and writes its registers and its
 * memory, steps and continues it. The server is rspcom's only client. */
#ifndef LLDB_SERVER_H
#define LLDB_SERVER_H

#include <stdint.h>

#include "txm_module.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Debug states: a module thread stopped at a breakpoint. */
#define LLDB_DEBUG_STATE_STOPPED 2u
/* The server's signal words: a module stopped, resume it. */
#define LLDB_CMD_STOPPED 4571u
#define LLDB_CMD_RESUME 4827u
#define LLDB_OUT_MAX 1000u
/* The most bytes one memory read or write moves. */
#define LLDB_MEM_MAX 445u
#define LLDB_SVC_BREAKPOINT 0xEF000005u

/* The server's enable flag: clear, rspcom and the server stay off. */
extern uint32_t lldb_server_enable;

/* The start-up initialiser `lldb_driver`: the server's signal, pipe and
 * mutexes, rspcom client "kernel_module", the threads "LLDB_Server" and
 * "LLDB Brkpt Handler", and the module manager's breakpoint hook. Does
 * nothing while the enable flag is clear. */
void lldb_driver(void);
/* Sends text (at most 1000 characters) as one reply packet. */
void lldb_send_reply(const char *text);
/* A module whose preamble asks for debugging stops at its first
 * instruction: a breakpoint at its entry, the module selected. 0, or the
 * reply code text's number (1 "E01", 4 "E04", -1 not a module). */
int lldb_module_stop_at_entry(TXM_MODULE_INSTANCE *module_instance);

/* Forget the server (tests). */
void lldb_server_reset_state(void);

#ifdef __cplusplus
}
#endif

#endif
