/* The trace service of the application layer: trace lines of classes 0 to
 * 26, each class enabled or not, and the outputs an application prints its
 * own lines to (1 and 2 the USB serial ports, 3 the UART port), each open
 * while it has a user. Results are bytes: 1 done, 0 refused. */
#ifndef NIMB_TRACE_H
#define NIMB_TRACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NIMB_TRACE_CLASSES 27u
#define NIMB_TRACE_OUTPUT_USB1 1u
#define NIMB_TRACE_OUTPUT_USB2 2u
#define NIMB_TRACE_OUTPUT_UART 3u

uint8_t nimb_trace_enable_all(void);
uint8_t nimb_trace_enable_class(uint32_t cls);
uint8_t nimb_trace_disable_class(uint32_t cls);
/* 1 when the class is enabled. */
uint8_t nimb_trace_class_enabled(uint32_t cls);
/* A user more of the output; the first opens its device. */
uint8_t nimb_trace_set_output(uint32_t output);
/* A user less; the last closes the device. */
uint8_t nimb_trace_release_output(uint32_t output);
/* The text written to the output, which must be open. */
uint8_t nimb_trace_app_print(uint32_t output, const char *text);
/* One trace line (the text as it stands) of the file and line, when its
 * class is enabled: 1 written, 0 not. */
uint8_t nimb_trace_log_text(const char *file, uint32_t line, uint32_t cls, uint32_t level, const char *text);

/* Family 22 of the request dispatcher. */
struct nimb_rm_context;
uint32_t nimb_trace_dispatcher_req_priv(uint16_t subfamily, void *request, void *response,
                                        struct nimb_rm_context *context);

/* Tests: every class disabled, every output closed. */
void nimb_trace_reset_state(void);

#ifdef __cplusplus
}
#endif

#endif
