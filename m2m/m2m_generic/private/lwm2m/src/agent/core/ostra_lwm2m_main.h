/* The agent's service task and agent tasks: which agents start, each agent
 * task's start-up and 500 ms loop over its requests, its PDP context and
 * its client, and the locks, waits and clocks they share. */
#ifndef OSTRA_LWM2M_MAIN_H
#define OSTRA_LWM2M_MAIN_H

#include <stdint.h>

#include "nimb_os.h"

#ifdef __cplusplus
extern "C" {
#endif

enum lwm2m_agent_action {
  LWM2M_ACTION_NONE = 0, LWM2M_ACTION_STARTING, LWM2M_ACTION_RUNNING, LWM2M_ACTION_STOP, LWM2M_ACTION_FINISHED
};

#define LWM2M_AGENT_STACK 65536u
#define LWM2M_AGENT_PRIORITY 220u
#define LWM2M_MAIN_STACK 32768u
#define LWM2M_CARRIER_NV_ITEM 50107u
#define LWM2M_CFG_PATH_SIZE 65u
#define LWM2M_SKIP_FILE "lwm2m_skip"
#define LWM2M_ATT_FLAG_FILE "att_ag_flag"
#define LWM2M_CONTEXT_FAILURES_MAX 20u

typedef struct lwm2m_agent_time_record {
  uint32_t seconds;
  uint32_t fraction;
} lwm2m_agent_time_record;

/* The NV API as the service task uses it (1 answers success, as the API
 * does); a read answer comes to the callback. */
#define LWM2M_NV_EV_READ 0u
#define LWM2M_NV_EV_WRITE 1u
typedef void (*lwm2m_nv_cb)(uint32_t handle, uint32_t event, int32_t result, const void *data, uint32_t length);
typedef struct lwm2m_nv_ops {
  int32_t (*init)(uint32_t *handle, lwm2m_nv_cb cb);
  int32_t (*get_size)(uint32_t handle, uint32_t item);
  int32_t (*read)(uint32_t handle, uint32_t item, void *buffer, uint32_t size);
  int32_t (*deinit)(uint32_t handle);
} lwm2m_nv_ops;
void lwm2m_agent_nv_ops_set(const lwm2m_nv_ops *ops);
void nv_ind_cb(uint32_t handle, uint32_t event, int32_t result, const void *data, uint32_t length);
/* The carrier name read at service start ("" when none). */
const char *lwm2m_agent_carrier_name(void);

/* How an agent task is made; the kernel by default, a test's own. */
typedef int32_t (*lwm2m_task_create_fn)(const char *name, const char *path, uint32_t *task);
void lwm2m_agent_task_create_set(lwm2m_task_create_fn fn);

void lwm2m_agent_main(void);
int32_t lwm2m_create_agent_task(const char *path, const char *name, uint32_t *task);
int32_t lwm2m_agent_run(const char *path);
int32_t lwm2m_check_skip_file(const char *path);
int32_t lwm2m_manage_primitives(uint32_t budget);
/* The families an agent task opens at its start, and those of its
 * customisation it opens while enabled and closes while not (0 when every
 * one answered). */
void lwm2m_agent_start_handles(uint32_t task);
int32_t lwm2m_agent_handles_update(uint32_t task, uint8_t enabled);
int32_t lwm2m_agent_force_deregister(void);
int32_t lwm2m_agent_deactivate(uint32_t task);
/* One pass of the context supervision; failures counts context failures
 * outside the own configuration. 0, or -1. */
int32_t checkClientSetup(uint32_t task, uint8_t enabled, uint8_t check, uint32_t *failures);
/* The SMS push handle's messages become an SMS-push indication. */
int32_t lwm2m_agent_check_sms_push(void);

int32_t m2m_get_timeofday(lwm2m_agent_time_record *out);
/* The same with the fraction in microseconds (the C library's name is
 * left to the C library). */
int32_t lwm2m_gettimeofday(lwm2m_agent_time_record *out);
uint32_t lwm2m_time(uint32_t *out);

int32_t lwm2m_agent_mutexes_init(void);
int32_t lwm2m_lock(const char *file, uint32_t line, nimb_os_mtx_t mtx);
int32_t lwm2m_unlock(const char *file, uint32_t line, nimb_os_mtx_t mtx);
nimb_os_mtx_t lwm2m_mtx_coap_init(void);
nimb_os_mtx_t lwm2m_mtx_dtls(void);
nimb_os_mtx_t lwm2m_mtx_conn_stat(void);
int32_t ostra_lwm2m_utils_wait_resource_ready(nimb_os_ev_t ev, uint32_t mask, uint32_t *bits);
int32_t lwm2m_signal_bits(nimb_os_ev_t ev, uint32_t bits);
int32_t lwm2m_clear_bits(nimb_os_ev_t ev, uint32_t bits);
/* Tests: the carrier name, the NV and task hooks and the mutexes forgotten. */
void lwm2m_agent_main_reset_state(void);

#ifdef __cplusplus
}
#endif

#endif
