/* KELP control: the owner of the application processor's trace hardware
 * (STM, funnel, trace memory controller and sink). It checks that debug
 * tracing is allowed, keeps the KELP clock voted while tracing runs,
 * attaches the drivers on first use and answers the KELP diagnostic
 * commands of subsystem 90. */
#ifndef KELP_H
#define KELP_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KELP_SINK_ETB 0u
#define KELP_SINK_DDR 1u
#define KELP_SINK_TPIU 2u
#define KELP_SINK_USB 3u
#define KELP_SINK_USB_BUFFERED 4u
#define KELP_SINK_SD 6u
#define KELP_SINK_NONE 255u

/* Answers of the control operations. */
#define KELP_OK 0
#define KELP_ERR_DEVICE 1
#define KELP_ERR_NOT_READY 2
#define KELP_ERR_UNKNOWN_SINK 3
#define KELP_ERR_PARAM 4
#define KELP_ERR_NO_FUSE 5
#define KELP_ERR_STM 6

/* The clock votes go to the power layer through operations the image
 * registers: create a required client of a resource, and request a level. */
typedef struct {
  void *(*create_client)(const char *resource, const char *client);
  void (*request)(void *client, uint32_t level);
} kelp_clock_ops;
void kelp_clock_ops_set(const kelp_clock_ops *ops);

/* Start-up entries: "kelp" (group 0), "kelp_err" and "kelp_control" (group 1). */
int kelp(void);
void kelp_err(void);
void kelp_control(void);
/* A board booted again in the same process starts KELP as from power-on:
   nothing held from the last boot's kernel, heap, devices or BAMs. */
void kelp_reset_state(void);

bool kelp_fuse_check(void);
int kelp_clock_on(void);
int kelp_clock_off(void);
bool kelp_clock_is_on(void);
void kelp_crash_marker(void);
/* The control word in shared IMEM, or null on a chip without one. */
volatile uint32_t *kelp_control_word_find(void);

int kelp_devices_attach(void);
/* The trace memory region and its crash records (once): 0 or the error. */
int kelp_mem_init(void);
/* The crash callback that saves the trace and the TMC registers. */
void kelp_crash_save(void);
int kelp_sink_set(uint8_t sink);
int kelp_sink_get(uint8_t *sink);
int kelp_stm_set(uint8_t on);
int kelp_stm_state_get(bool *on);
int kelp_etm_set(uint8_t on);
int kelp_funnel_port_set(const char *port, uint8_t on);
int kelp_funnel_port_state(const char *port, bool *on);
int kelp_funnel_disable_all(void);
int kelp_trace_pin_config(uint32_t entry);
/* Hardware events: on/off (0, 1, 6), state (0, 6), a register write (0, 5
 * debug fused off, 4 address not allowed, 1), the enable and trigger masks. */
int kelp_hwevent_set(uint8_t on);
int kelp_hwevent_state_get(bool *on);
int kelp_hwevent_reg_set(uint32_t addr, uint32_t value);
int kelp_hwevent_enable_mask_set(uint32_t mask);
int kelp_hwevent_trigger_mask_set(uint32_t mask);
/* Trace packet aggregators and generators by number: the driver's code, or
 * -1 for a number without a name. */
int kelp_tpda_param_set(uint8_t tpda, uint8_t param, uint32_t value);
/* The TPDM command's subcommands 1 to 9 (see the KELP command 0x146). */
int kelp_tpdm_op(uint8_t sub, uint8_t tpdm, uint16_t kind, const uint8_t *data, uint32_t *value);
/* Cross-triggers: type 0 trigger in, 1 trigger out; operation 1 set, 2
 * clear, 3 pulse. 0, or 1 when the driver refuses. */
int kelp_cti_map(const char *block, uint8_t type, uint8_t trigger, uint8_t channel);
int kelp_cti_unmap(const char *block, uint8_t type, uint8_t trigger, uint8_t channel);
int kelp_cti_reset(const char *block);
/* Up to max values, each with its bytes reversed. */
int kelp_cti_query(const char *block, uint8_t type, uint8_t max, uint8_t *count, uint32_t *values);
int kelp_cti_trigger(const char *block, uint8_t channel, uint8_t operation);
void kelp_trace_sink_enable(void);
void kelp_trace_sink_disable(void);

#ifdef __cplusplus
}
#endif

#endif
