/* Sample application of the MQTT calls: connects to the broker whose IPv4
 * address the host puts in param (network order) and port in words[0],
 * subscribes "hx/in" with QoS 1, and answers every message there with a
 * retained QoS 1 "hx/out" message "got N". Its callbacks run on the
 * module's callback thread; without a registered region a message's topic
 * and payload stay in the firmware, so it counts their lengths only.
 *
 * Mailbox: state 1 subscribed, 2 SUBACK granted, 9 a call failed (result
 * its value); counter connect events; callbacks messages; words[1] the
 * SUBACK's success, words[2] its QoS, words[3] and words[4] the last
 * message's topic and payload lengths, words[5] the echo's publish result
 * (all ones before the first),
 * words[6] the last publish event's packet type, words[7] the last connect
 * event's code.
 *
 * The console says where it connects, when the subscription is granted,
 * and which call failed with its result ("mqtt_app: failed: the connect,
 * result -20043"). */
#include "hx_app.h"
#include "hx_print.h"
#include "zubo_mqtt.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

_Static_assert(sizeof(zubo_mqtt_config) == 368, "the configuration the firmware reads");

static uint32_t handle;
/* Texts the firmware reads are in the module's data, not its code. */
static char reply[16] = "got ";
static char topic_in[] = "hx/in";
static char topic_out[] = "hx/out";

static int32_t call(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6,
                    uint32_t a7) {
  uint32_t args[10] = {a3, a4, a5, a6, a7};
  return hx_kernel_call(id, a1, a2, args);
}

static uint16_t swap16(uint16_t v) { return (uint16_t)((v << 8) | (v >> 8)); }

static void on_connect(uint32_t h, uint32_t code) {
  (void)h;
  hx_mb.counter++;
  hx_mb.words[7] = code;
}

static void on_subscribe(uint32_t h, uint32_t ok, uint32_t topic, uint32_t len, uint32_t qos, uint32_t value) {
  (void)h;
  (void)topic;
  (void)len;
  (void)value;
  hx_mb.words[1] = ok;
  hx_mb.words[2] = qos;
  if (ok) hx_mb.state = 2;
  if (ok)
    hx_print("mqtt_app: subscribed hx/in with QoS %u; answering its messages on hx/out", (unsigned)qos);
  else
    hx_print("mqtt_app: failed: the broker refused the subscription to hx/in");
}

static void on_message(uint32_t h, uint32_t event, uint32_t topic, uint32_t tlen, uint32_t payload, uint32_t plen) {
  (void)event;
  (void)topic;
  (void)payload;
  hx_mb.callbacks++;
  hx_mb.words[3] = tlen;
  hx_mb.words[4] = plen;
  uint32_t n = hx_mb.callbacks, at = 4;
  char digits[10];
  uint32_t k = 0;
  do {
    digits[k++] = (char)('0' + n % 10);
    n /= 10;
  } while (n && k < sizeof digits);
  while (k && at < sizeof reply - 1) reply[at++] = digits[--k];
  reply[at] = 0;
  hx_mb.words[5] =
      (uint32_t)call(ZUBO_MQTT_ID_PUBLISH, h, (uint32_t)topic_out, (uint32_t)reply, at, 1, 1, 0);
  /* Once: a broker that keeps sending is not to fill the console. */
  static int said;
  if (hx_mb.words[5] && !said) {
    said = 1;
    hx_print("mqtt_app: failed: publishing the answer on hx/out, result %d", (int)hx_mb.words[5]);
  }
}

static void on_publish(uint32_t h, uint32_t type, uint32_t qos, uint32_t id) {
  (void)h;
  (void)qos;
  (void)id;
  hx_mb.words[6] = type;
}

static int failed(int32_t rc, const char *what) {
  if (rc == 0) return 0;
  hx_mb.result = (uint32_t)rc;
  hx_mb.state = 9;
  hx_print("mqtt_app: failed: %s, result %d", what, (int)rc);
  return 1;
}

static zubo_mqtt_config cfg;

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  hx_mb.words[5] = 0xFFFFFFFFu; /* no echo yet */
  const uint32_t ip = hx_mb.param;
  hx_print("mqtt_app: connecting to the broker %u.%u.%u.%u:%u", (unsigned)(ip & 0xFF), (unsigned)(ip >> 8 & 0xFF),
           (unsigned)(ip >> 16 & 0xFF), (unsigned)(ip >> 24), (unsigned)hx_mb.words[0]);
  if (failed(call(ZUBO_MQTT_ID_NEW, (uint32_t)&handle, 0, 0, 0, 0, 0, 0), "the client's creation") ||
      failed(call(ZUBO_MQTT_ID_CONNECT_CB, handle, (uint32_t)on_connect, 0, 0, 0, 0, 0), "the connect callback") ||
      failed(call(ZUBO_MQTT_ID_SUBSCRIBE_CB, handle, (uint32_t)on_subscribe, 0, 0, 0, 0, 0),
             "the subscribe callback") ||
      failed(call(ZUBO_MQTT_ID_MESSAGE_CB, handle, (uint32_t)on_message, 0, 0, 0, 0, 0), "the message callback") ||
      failed(call(ZUBO_MQTT_ID_PUBLISH_CB, handle, (uint32_t)on_publish, 0, 0, 0, 0, 0), "the publish callback"))
    return;
  zubo_sockaddr_in local = {ZUBO_AF_INET, 0, 0, {0}};
  zubo_sockaddr_in broker = {ZUBO_AF_INET, swap16((uint16_t)hx_mb.words[0]), hx_mb.param, {0}};
  __builtin_memcpy(cfg.local, &local, sizeof local);
  __builtin_memcpy(cfg.broker, &broker, sizeof broker);
  __builtin_memcpy(cfg.client_id, "hx-app", 7);
  cfg.client_id_len = 6;
  cfg.keep_alive_s = 60;
  cfg.clean_session = 1;
  cfg.connack_wait_s = 30;
  if (failed(call(ZUBO_MQTT_ID_CONNECT, handle, (uint32_t)&cfg, 0, 0, 0, 0, 0), "the connect") ||
      failed(call(ZUBO_MQTT_ID_SUBSCRIBE, handle, (uint32_t)topic_in, 1, 0, 0, 0, 0), "subscribing hx/in"))
    return;
  if (hx_mb.state == 0) hx_mb.state = 1;
}
