/* The debug agent: runs a configuration text of trace set-up commands (sink,
 * STM, software tracing, ETM) line by line, nesting up to four levels. */
#ifndef DEBUG_AGENT_H
#define DEBUG_AGENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Command results. */
#define DA_OK 0u
#define DA_ERR_NO_DATA 1u
#define DA_ERR_FORMAT 2u
#define DA_ERR_MISSING 3u
#define DA_ERR_UNSUPPORTED 4u
#define DA_ERR_FAILED 5u

#define DA_MAX_LEVELS 4u
#define DA_MAX_TOKENS 12u
#define DA_TOKEN_MAX 80u
#define DA_LINE_MAX 128u
#define DA_TEXT_MAX 8192u

/* Start-up entry "debugagentconfiginit" (group 2): runs configuration 1. */
void debugagentconfiginit(void);
/* Start-up entry "kelp_nexo_ctrl_client" (group 1): forgets the remote
 * trace-control clients; they connect on first use. */
void kelp_nexo_ctrl_client(void);
/* Runs configuration 1 (the built-in buffer), 2 or 3: the reader status in
 * bits 0-7 and the parser result in bits 8-15; *position is (level << 12) |
 * the last line number; *spare is 0. */
uint32_t debug_agent_run(uint8_t config, uint32_t *position, uint32_t *spare);
/* The built-in configuration buffer (8192 writable bytes). */
char *debug_agent_cfg_buffer(void);
uint32_t debug_agent_version(void);
const char *debug_agent_subsystem_name(uint32_t number);
/* Where the agent's messages go (level, text); none by default. */
void debug_agent_msg_sink_set(void (*sink)(uint32_t level, const char *text));
void debug_agent_msg(uint32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif
