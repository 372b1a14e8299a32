/* The MQTT client's port layer: the few RTOS services the client and its
 * task use (priority-inheritance mutexes with trace lines, wake signals,
 * copies), so that the client itself names no RTOS call. */
#ifndef MQTT_PORT_H
#define MQTT_PORT_H

#include <stdint.h>

#include "vekt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef vekt_mutex_t mqtt_port_mutex;
typedef vekt_signal_t mqtt_port_signal;

/* Time-outs of the timed lock are in ticks of the 19.2 MHz timetick. */
#define MQTT_PORT_WAIT_FOREVER 0xFFFFFFFFu
#define MQTT_PORT_TRY 0u

mqtt_port_mutex *mqtt_port_mutex_new(void);
void mqtt_port_mutex_free(mqtt_port_mutex *mutex);
void mqtt_port_lock(mqtt_port_mutex *mutex, const char *file, int line);
void mqtt_port_unlock(mqtt_port_mutex *mutex, const char *file, int line);
/* 0 when held, -2 when not within the time-out, -1 for a null mutex. */
int mqtt_port_mutex_timed_lock(mqtt_port_mutex *mutex, uint32_t timeout);
int mqtt_port_mutex_unlock(mqtt_port_mutex *mutex);

mqtt_port_signal *mqtt_port_signal_new(void);
void mqtt_port_signal_free(mqtt_port_signal *signal);
int mqtt_port_signal_set(mqtt_port_signal *signal, uint32_t bits);
void mqtt_port_wake(mqtt_port_signal *signal);
/* The bits seen, or 0 on a time-out (in timeticks; MQTT_PORT_WAIT_FOREVER). */
uint32_t mqtt_port_signal_wait(mqtt_port_signal *signal, uint32_t bits, int all, int clear, uint32_t timeout);
uint32_t mqtt_port_wait_wake(mqtt_port_signal *signal, uint32_t timeout);

uint32_t mqtt_port_thread_id(void);
void mqtt_port_free(void *block);
void mqtt_port_memcpy(void *dst, const void *src, uint32_t n);

#define MQTT_LOCK(m) mqtt_port_lock((m), __FILE_NAME__, __LINE__)
#define MQTT_UNLOCK(m) mqtt_port_unlock((m), __FILE_NAME__, __LINE__)

#ifdef __cplusplus
}
#endif

#endif
