/* The USB adaptation task's command ring: work that must not run in the
 * controller's interrupt or event context (timer expiries, VBUS changes,
 * low-power steps) is queued here and run in order on "hsu_al_task",
 * optionally under the giant mutex. The received-data queues and the
 * remote wake-up signal wait for the serial and ECM adaptation layers. */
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
/* Creates the task's thread (tests, and the stack start until the start-up
 * table lists the task); stop ends its loop and waits for it. */
int hsu_al_task_start(void);
void hsu_al_task_stop(void);
/* Commands run since start. */
uint32_t hsu_al_task_commands_run(void);

#ifdef __cplusplus
}
#endif

#endif
