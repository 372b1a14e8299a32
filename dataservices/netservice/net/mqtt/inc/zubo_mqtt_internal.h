// The MQTT application layer's internals that the task and the tests see.
#ifndef ZUBO_MQTT_INTERNAL_H
#define ZUBO_MQTT_INTERNAL_H

#include <stdint.h>

#include "mqttc.h"
#include "zubo_mqtt.h"
#include "zubo_registry.h"

// The callbacks of a handle: 0 connect event, 1 subscription result,
// 2 message, 3 publish event (what the kernel calls bind from an
// application's function; tests bind kernel functions).
void zubo_mqtt_set_callback(uint32_t handle, uint32_t which, zubo_callback_fn fn);
mqtt_conn *zubo_mqtt_conn_of(uint32_t handle);
// The task's loop after its start-up handshake (tests run it on a thread).
void mqtt_task_loop(void);
/* Set while the task is parked until a connect, with no connection left (in
 * none of its socket calls). */
extern volatile uint8_t mqtt_task_parked;
// The kernel-call ranges of the family.
int zubo_mqtt_register(void);

#endif
