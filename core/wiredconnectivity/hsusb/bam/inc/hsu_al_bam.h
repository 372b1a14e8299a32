/* The USB core's BAM pipes as the adaptation layers see them: the table of
 * BAM connections functions register (513, or 532 for the KELP trace
 * connection), enabling, disabling and resetting all their pipes, and the
 * no-ECM BAM state machine that turns bus modes into those pipe actions. */
#ifndef HSU_AL_BAM_H
#define HSU_AL_BAM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HSU_AL_BAM_CONN_GENERIC 513u
#define HSU_AL_BAM_CONN_KELP 532u
#define HSU_AL_BAM_MAX_CONNECTIONS 4u
#define HSU_AL_BAM_NO_EP 255u

typedef struct hsu_al_bam_connection hsu_al_bam_connection;

/* What this layer asks of the function that owns a connection, whose layer
 * sits above it: the endless transfers on the connection's endpoints and
 * its DBM endpoints (0 or the function layer's negative code). */
typedef struct {
  int (*read_write_infinite)(hsu_al_bam_connection *conn);
  int (*dbm_ep_init)(hsu_al_bam_connection *conn, uint8_t dbm_ep);
  int (*dbm_ep_reset)(hsu_al_bam_connection *conn, uint8_t dbm_ep);
} hsu_al_bam_function_ops;

/* The function's flag that keeps its producer endpoint out of the DBM. */
#define HSU_AL_BAM_FN_NO_OUT_XFER 0x800u

struct hsu_al_bam_connection {
  uint16_t kind;
  uint8_t producer_ep; /* DBM endpoint of the producer side, or HSU_AL_BAM_NO_EP */
  void *producer_pipe;
  uint8_t consumer_ep; /* DBM endpoint of the consumer side, or HSU_AL_BAM_NO_EP */
  void *consumer_pipe;
  void *pipe_template;
  void *core_ctx; /* the function's context: the operations' concern */
  uint32_t pipe_index;
  /* The function's side. */
  const hsu_al_bam_function_ops *ops;
  uint32_t fn_flags;
  uint8_t bam_mode;         /* the function runs its BAM path */
  uint8_t instance_enabled; /* the host has the function enabled */
  uint8_t infinite_running; /* its endless transfers run */
  void (*event_cb)(uint32_t event, void *ctx);
  void *event_ctx;
  uint32_t peer_word; /* the second word the trace subsystem answered */
};

/* Set by the configuration selector: whether the composition has BAM. */
void hsu_al_bam_set_composition_uses_bam(uint32_t uses);
void hsu_al_bam_init(void);
uint32_t hsu_al_bam_fifo_address(uint32_t connection, uint32_t index);
void hsu_al_bam_pipe_enable(hsu_al_bam_connection *conn, uint32_t ul, uint32_t dl);
void hsu_al_bam_pipe_disable(hsu_al_bam_connection *conn, uint32_t ul, uint32_t dl);
void hsu_al_bam_pipe_disable_and_deinit(hsu_al_bam_connection *conn);
void hsu_al_bam_register_wakeup_event(hsu_al_bam_connection *conn);
void hsu_al_bam_unregister_wakeup_event(hsu_al_bam_connection *conn);
int hsu_al_bam_utils_are_DL_pipes_empty(void);
void hsu_al_bam_utils_print_all_pipe(void);
void hsu_al_bam_utils_reset_and_enable(uint32_t ul, uint32_t dl);
int hsu_al_bam_allocate_pipes(hsu_al_bam_connection *conn);
void hsu_al_bam_register_connection(hsu_al_bam_connection *conn);
void hsu_al_bam_reset(void);
void hsu_al_bam_utils_disable_all_pipe(uint32_t ul, uint32_t dl);
void hsu_al_bam_utils_enable_all_pipes(uint32_t ul, uint32_t dl);
void hsu_al_bam_utils_peer_all_pipe_disable(void);
void hsu_al_bam_utils_peer_all_pipe_enable(void);
void hsu_al_bam_enable_read_write_infinite_kelp_bam_ep(void);
/* Creates the BAM-to-BAM pipes of a KELP connection (the trace BAM's
 * producer through the trace subsystem, then the USB BAM's consumer) and
 * sets both pipe-enabled flags; a refused pipe is fatal. */
void hsu_al_bam_init_pipes_for_ipa_and_bam(hsu_al_bam_connection *conn);
void hsu_al_bam_utils_dbm_ep_init_all(uint32_t ul, uint32_t dl);
void hsu_al_bam_utils_dbm_ep_reset_all(uint32_t ul, uint32_t dl);
/* The shared FIFOs of connection 0 (data, then descriptors) in pipe memory. */
void hsu_al_bam_kelp_fifos(uint32_t *data_pa, uint32_t *data_size, uint32_t *desc_pa, uint32_t *desc_size);
int hsu_al_bam_is_used(void);
/* What the state machine's actions did, in order (tests). */
uint32_t hsu_al_bam_action_count(uint32_t action);
enum {
  HSU_AL_BAM_ACT_RESET,
  HSU_AL_BAM_ACT_ENABLE_ALL,
  HSU_AL_BAM_ACT_DISABLE_ALL,
  HSU_AL_BAM_ACT_PEER_ENABLE,
  HSU_AL_BAM_ACT_PEER_DISABLE,
  HSU_AL_BAM_ACT_INFINITE,
  HSU_AL_BAM_ACTS
};

/* ---- the no-ECM BAM state machine ------------------------------------ */
#define HSU_BAM_SM_FLOW_ENABLED 1u
#define HSU_BAM_SM_FLOW_DISABLED_FROM_FORCE_SHUTDOWN 3u
#define HSU_BAM_SM_ENUMERATION_WITH_AP 5u
#define HSU_BAM_SM_FLOW_DISABLED_FROM_SUSPEND 7u
#define HSU_BAM_SM_BOOTUP_FLOW_DISABLED 9u
#define HSU_HOST_READY_RISE_EVT 0x10001u
#define HSU_HOST_READY_FALL_EVT 0x10002u
#define HSU_BUS_SUSPEND_EVT 0x20003u
#define HSU_BUS_RESUME_EVT 0x20004u
#define HSU_BUS_RESET_EVT 0x20005u
#define HSU_BUS_CONFIGURED_EVT 0x20006u

/* Starts in state 3 and follows the bus modes of core 0. */
void hsu_no_ecm_bam_sm_init(void (*device_ready)(uint32_t level));
void hsu_no_ecm_bam_sm_post_event(uint32_t event);
void hsu_bam_sm_transition(uint32_t event);
void hsu_no_ecm_bam_sm_notify_host_ready(uint32_t ready);
void hsu_bam_sm_set_device_ready(uint32_t level);
void hsu_no_ecm_bam_sm_set_bam_enabled(void);
int hsu_no_ecm_bam_sm_is_used(void);
uint32_t hsu_no_ecm_bam_sm_get_state(void);
uint32_t hsu_no_ecm_bam_sm_previous_state(void);
void hsu_al_bam_reset_state(void);

#ifdef __cplusplus
}
#endif

#endif
