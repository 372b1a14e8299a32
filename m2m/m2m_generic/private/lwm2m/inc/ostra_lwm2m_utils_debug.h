/* The agent's trace and debug output: every line of every agent part goes
 * through ostra_lwm2m_utils_debug_trace in class TC_LWM2M, marked with the
 * name of the agent whose task wrote it; debug URCs on the AT ports; the
 * client core's numeric log level. */
#ifndef OSTRA_LWM2M_UTILS_DEBUG_H
#define OSTRA_LWM2M_UTILS_DEBUG_H

#include <stdint.h>

#include "nimb_os.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Trace classes of the application trace facility. */
enum lwm2m_trace_class {
  TC_GENERIC = 0, TC_SOCKET, TC_CLOCK, TC_PDP, TC_GNSS, TC_M2M_USER, TC_FOTA, TC_FS, TC_NEXO, TC_SMS, TC_INFO,
  TC_LWM2M, TC_NET, TC_SIM, TC_SPI, TC_USB, TC_NV, TC_RTC, TC_UART, TC_POWER, TC_FTPC, TC_ATI, TC_BACKUP
};

#define LWM2M_LVL_FATAL 1u
#define LWM2M_LVL_ERROR 2u
#define LWM2M_LVL_WARNING 3u
#define LWM2M_LVL_LOG 4u
#define LWM2M_LVL_DEBUG 5u

#define LWM2M_DEBUG_BUF_SIZE 4096u
#define LWM2M_DEBUG_PREFIX 6u

int32_t ostra_lwm2m_utils_debug_trace(const char *file, uint32_t line, uint32_t cls, uint32_t level,
                                      const char *format, ...) __attribute__((format(printf, 5, 6)));
/* 1 when a line of the class would go anywhere (its class enabled, or a
 * test tapping the lines): a path run for every datagram asks this before
 * it formats a line. */
uint8_t ostra_lwm2m_utils_debug_wanted(uint32_t cls);
nimb_os_sem_t lwm2m_debug_sem(void);
int32_t ostra_lwm2m_utils_debug_urc(const char *text, uint8_t force);
/* Open or close the calling task's AT parser handle (handle slot 18), the
 * one its debug URCs go through: 0, or -1 when no handle could be had or
 * kept. */
int32_t ostra_lwm2m_utils_atp_init(void);
int32_t ostra_lwm2m_utils_atp_deinit(void);
char *ostra_lwm2m_utils_strdup(const char *text);

void lwm2m_core_log(uint8_t level, const char *format, const void *argument);
void lwm2m_core_log_level_set(uint8_t level);
uint8_t lwm2m_core_log_level_get(void);
void lwm2m_core_set_log_level(int32_t level);

/* Where a finished line goes: the application trace facility
 * (nimb_trace_log_text) unless a test taps it. */
typedef uint8_t (*lwm2m_trace_emit_fn)(const char *file, uint32_t line, uint32_t cls, uint32_t level,
                                       const char *text);
void ostra_lwm2m_utils_debug_emit_set(lwm2m_trace_emit_fn emit);
/* Tests: a fresh kernel makes the semaphore again. */
void lwm2m_debug_reset_state(void);

#ifdef __cplusplus
}
#endif

/* Each source file names itself in LWM2M_SRC before it includes this. */
#define LWM2M_TRACE(level, ...) ostra_lwm2m_utils_debug_trace(LWM2M_SRC, __LINE__, TC_LWM2M, (level), __VA_ARGS__)
#define LWM2M_ERR(...) LWM2M_TRACE(LWM2M_LVL_ERROR, __VA_ARGS__)
#define LWM2M_LOG(...) LWM2M_TRACE(LWM2M_LVL_LOG, __VA_ARGS__)
#define LWM2M_DBG(...) LWM2M_TRACE(LWM2M_LVL_DEBUG, __VA_ARGS__)

#endif
