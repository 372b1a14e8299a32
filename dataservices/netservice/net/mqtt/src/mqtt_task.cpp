// The task "mqtt" and its initialiser: the task registers the family's
// kernel calls, sleeps until the first connect wakes it, and then runs one
// driver pass whenever a socket is ready, and at least every 500 ms, while
// any connection exists.
#include "f3_msg.h"
#include "mqttc.h"
#include "net_os.h"
#include "rcinit.h"
#include "zubo_mqtt_internal.h"

namespace {
uint32_t g_task_tid;
constexpr uint16_t kPriority = 50;
constexpr uint32_t kPassMs = 500;  // the longest wait between two passes
}  // namespace

extern "C" int mqtt_init(void) { return mqtt_client_init(); }

extern "C" void mqtt_rcinit(void) {
  if (mqtt_init() != 0) F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "mqtt: no wake signal or client lock");
}

volatile uint8_t mqtt_task_parked;

void mqtt_task_loop(void) {
  mqtt_task_parked = 1;
  mqtt_port_wait_wake(mqtt_wake_signal, MQTT_PORT_WAIT_FOREVER);
  mqtt_task_parked = 0;
  while (!net_state.stack_ready) net_sleep_ms(10);
  vekt_thread_set_priority(vekt_thread_get_id(), kPriority);
  for (;;) {
    mqtt_port_lock(mqtt_client_lock, "mqtt_mod", __LINE__);
    const bool idle = mqtt_conn_list == nullptr;
    mqtt_port_unlock(mqtt_client_lock, "mqtt_mod", __LINE__);
    if (idle) {
      mqtt_task_parked = 1;
      mqtt_port_wait_wake(mqtt_wake_signal, MQTT_PORT_WAIT_FOREVER);
      mqtt_task_parked = 0;
      continue;
    }
    mqtt_driver_loop();
    // The wait paces the resends and keep-alive pings the pass makes, and
    // ends as soon as a socket has packets or room: were it deferrable, an
    // idle processor would sleep through it with a packet queued, until
    // the broker gave the connection up.
    mqtt_driver_wait(kPassMs);
  }
}

extern "C" void mqtt_task(uint32_t) {
  rcinit_handshake_startup();
  zubo_mqtt_register();
  g_task_tid = mqtt_port_thread_id();
  mqtt_task_loop();
}
