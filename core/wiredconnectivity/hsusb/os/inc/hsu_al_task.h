/* The USB adaptation task's command ring: work that must not run in the
 * controller's interrupt or event context (timer expiries, VBUS changes,
 * low-power steps) is queued here and run in order on "hsu_al_task",
 * optionally under the giant mutex; the received-data queues delivered to
 * the serial and ECM adaptation layers, and the host wake-up request. */
#ifndef HSU_AL_TASK_H
#define HSU_AL_TASK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HSU_AL_TASK_RING 192u
#define HSU_AL_TASK_PRIORITY 0x2Cu
#define HSU_AL_TASK_STACK 0x1000u

typedef void (*hsu_al_task_cmd_fn)(uint32_t arg);

/* Fatal on a null function, a full ring or a slot still taken. */
void hsu_al_task_enqueue_cmd(hsu_al_task_cmd_fn fn, uint32_t arg, uint8_t giant);
void hsu_al_task_enqueue_cmd_with_lock(hsu_al_task_cmd_fn fn, uint32_t arg);

/* The task's body; returns only after hsu_al_task_stop. */
void hsu_al_task_main(uint32_t unused);
/* Creates the task's thread where the start-up table does not run it (the
 * image's table starts hsu_al_task_main itself): the tests and benchmarks.
 * Stop ends its loop and waits for it. */
int hsu_al_task_start(void);
void hsu_al_task_stop(void);
/* Commands run since start. */
uint32_t hsu_al_task_commands_run(void);

/* Received items (each begins with a queue_link_type) for the layers
 * above; a null item only sets the signal. Fatal when taken as null. */
void hsu_al_task_put_ecm_control(void *item);
void hsu_al_task_put_ecm_rx(void *item);
void hsu_al_task_put_serial_rx(void *item);
void hsu_al_task_put_serial_rx_flow(void *item);
/* The host wake-up request, run on the task under the giant mutex. */
void hsu_al_task_signal_remote_wakeup(void);

/* Where the items and the wake-up go (set by the layers above; a queue
 * without its forwarder keeps its items). port_rx_enabled answers whether
 * the port of a flow-controlled item takes it now; ecm_open whether the
 * standard ECM function is open. */
typedef struct hsu_al_task_forwarders {
  void (*ecm_control)(void *item);
  void (*ecm_rx)(void *item);
  void (*serial_rx)(void *item);
  int (*port_rx_enabled)(void *item);
  int (*ecm_open)(void);
  int (*wakeup_host)(uint8_t core);
} hsu_al_task_forwarders;
void hsu_al_task_forwarders_set(const hsu_al_task_forwarders *f);
/* The serial layer's forwarders, kept apart from the set above (which then
 * only stands in for them while these are unset): rx takes an item of
 * either serial queue, rx_enabled answers for a flow-controlled one. */
typedef struct hsu_al_task_serial_forwarders {
  void (*rx)(void *item);
  int (*rx_enabled)(void *item);
} hsu_al_task_serial_forwarders;
void hsu_al_task_serial_forwarders_set(const hsu_al_task_serial_forwarders *f);
/* Takes every item still on the serial queues and hands it to each (the
 * serial layer's stop); no forwarder runs meanwhile. */
void hsu_al_task_serial_drain(void (*each)(void *item));
/* The host wake-up alone, for the configuration selector. */
void hsu_al_task_wakeup_host_set(int (*wakeup_host)(uint8_t core));
/* 1 while the flow-controlled queue is being drained. */
uint32_t hsu_al_task_forwarding(void);

#ifdef __cplusplus
}
#endif

#endif
