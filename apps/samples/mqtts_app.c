/* Sample application of MQTT over TLS: starts a data call on the APN of its
 * settings ("/datatx/mqtts_app.ini", hx_settings.h; without one 10.0.2.2,
 * the modem's gateway to the host's loopback, port 8883, APN "internet"),
 * stores the CA certificate a user put in "/datatx/mqtts_app_ca.pem" as the
 * store's CA list "root" (hx_castore.h), and once the call is up connects
 * to the broker over TLS 1.2, the broker checked against "root", the
 * name "localhost" (sent as its name indication) and its dates by the
 * module's clock. It subscribes "hx/in" with QoS 1, publishes "hello"
 * there with QoS 1, and once that message comes back through the broker
 * answers with a retained QoS 1 "hx/out" message "got 5" (the length it
 * received).
 *
 * Once the call is down again it prints "mqtts_app: done" and what it did,
 * or "mqtts_app: failed:", the call that failed and its result, and writes
 * its words to "/datatx/mqtts_app.out": 0 the CA store (0, or 1 when no PEM file
 * was there and the list stored earlier is used), 1 the call's start, 2 the
 * connect's result, 3 the SUBACK's success, 4 the message's topic length,
 * 5 its payload length, 6 the answer's publish result, 7 the last publish
 * event's packet type (4, PUBACK, once the answer is acknowledged). */
#include "hx_app.h"
#include "hx_io.h"
#include "hx_castore.h"
#include "hx_print.h"
#include "hx_settings.h"
#include "zubo_mqtt.h"
#include "zubo_ssl.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

_Static_assert(sizeof(zubo_mqtt_config) == 368, "the configuration the firmware reads");
_Static_assert(sizeof(SSL_config) == 96, "the TLS configuration the firmware reads");

static char settings_path[] = "/datatx/mqtts_app.ini";
static char ca_path[] = "/datatx/mqtts_app_ca.pem";
static char out_path[] = "/datatx/mqtts_app.out";
static char root[] = "root";
static char topic_in[] = "hx/in";
static char topic_out[] = "hx/out";
static char hello[] = "hello";
static char reply[16] = "got ";
static hx_settings settings = {.host = "10.0.2.2", .apn = "internet", .port = 8883};
static zubo_dss_payload region[8];
static zubo_mqtt_config cfg;
static SSL_config tls;
static uint32_t out[8];
static uint32_t handle, mqtt;
static uint8_t ca_list_kind = 2; /* the server checked against a CA list */
static int started, answered, finished;

static int32_t call(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6,
                    uint32_t a7) {
  uint32_t args[10] = {a3, a4, a5, a6, a7};
  return hx_kernel_call(id, a1, a2, args);
}

static uint16_t swap16(uint16_t v) { return (uint16_t)((v << 8) | (v >> 8)); }

static uint32_t parse_ip(const char *s) {
  uint32_t v = 0, part = 0;
  int dots = 0;
  for (; *s; s++) {
    if (*s == '.') {
      v = v << 8 | (part & 0xFF);
      part = 0;
      dots++;
    } else if (*s >= '0' && *s <= '9') {
      part = part * 10 + (uint32_t)(*s - '0');
    } else {
      return 0;
    }
  }
  if (dots != 3) return 0;
  v = v << 8 | (part & 0xFF);
  /* network order */
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

static void write_out(void) {
  hx_file_write(out_path, out, sizeof out);
}

/* What failed, in words, and its result: the console's line at the end. */
static const char *failed;
static int32_t failed_result;

static void fail(const char *what, int32_t result) {
  if (!failed) {
    failed = what;
    failed_result = result;
  }
}

static void finish(void) {
  if (finished) return;
  finished = 1;
  if (mqtt) {
    call(ZUBO_MQTT_ID_DISCONNECT, mqtt, 0, 0, 0, 0, 0, 0);
    call(ZUBO_MQTT_ID_DESTROY, mqtt, 0, 0, 0, 0, 0, 0);
  }
  write_out();
  call(ZUBO_DSS_ID_STOP, handle, 0, 0, 0, 0, 0, 0);
}

static void on_connect(uint32_t h, uint32_t code) {
  (void)h;
  (void)code;
}

static void on_subscribe(uint32_t h, uint32_t ok, uint32_t topic, uint32_t len, uint32_t qos, uint32_t value) {
  (void)topic;
  (void)len;
  (void)qos;
  (void)value;
  out[3] = ok;
  if (!ok) {
    fail("the broker refused the subscription to hx/in", 0);
    finish();
    return;
  }
  const int32_t rc = call(ZUBO_MQTT_ID_PUBLISH, h, (uint32_t)topic_in, (uint32_t)hello, sizeof hello - 1, 1, 0, 0);
  if (rc != 0) {
    fail("publishing hello on hx/in", rc);
    finish();
  }
}

static void on_message(uint32_t h, uint32_t event, uint32_t topic, uint32_t tlen, uint32_t payload, uint32_t plen) {
  (void)event;
  (void)topic;
  (void)payload;
  if (answered) return;
  answered = 1;
  out[4] = tlen;
  out[5] = plen;
  uint32_t at = 4;
  char digits[10];
  uint32_t k = 0, n = plen;
  do {
    digits[k++] = (char)('0' + n % 10);
    n /= 10;
  } while (n && k < sizeof digits);
  while (k && at < sizeof reply - 1) reply[at++] = digits[--k];
  reply[at] = 0;
  out[6] = (uint32_t)call(ZUBO_MQTT_ID_PUBLISH, h, (uint32_t)topic_out, (uint32_t)reply, at, 1, 1, 0);
  if (out[6]) {
    fail("publishing the answer on hx/out", (int32_t)out[6]);
    finish();
  }
}

static void on_publish(uint32_t h, uint32_t type, uint32_t qos, uint32_t id) {
  (void)h;
  (void)qos;
  (void)id;
  out[7] = type;
  /* The answer is the broker's once its PUBACK came. */
  if (answered && type == 4) finish();
}

static void connect(void) {
  if (call(ZUBO_MQTT_ID_NEW, (uint32_t)&mqtt, 0, 0, 0, 0, 0, 0) != 0 ||
      call(ZUBO_MQTT_ID_CONNECT_CB, mqtt, (uint32_t)on_connect, 0, 0, 0, 0, 0) != 0 ||
      call(ZUBO_MQTT_ID_SUBSCRIBE_CB, mqtt, (uint32_t)on_subscribe, 0, 0, 0, 0, 0) != 0 ||
      call(ZUBO_MQTT_ID_MESSAGE_CB, mqtt, (uint32_t)on_message, 0, 0, 0, 0, 0) != 0 ||
      call(ZUBO_MQTT_ID_PUBLISH_CB, mqtt, (uint32_t)on_publish, 0, 0, 0, 0, 0) != 0 ||
      call(ZUBO_MQTT_ID_TLS_OPTION, mqtt, 0, (uint32_t)&ca_list_kind, 0, 0, 0, 0) != 0) {
    out[2] = (uint32_t)-1;
    fail("setting the MQTT client up", -1);
    finish();
    return;
  }
  zubo_sockaddr_in local = {ZUBO_AF_INET, 0, 0, {0}};
  zubo_sockaddr_in broker = {ZUBO_AF_INET, swap16((uint16_t)settings.port), parse_ip(settings.host), {0}};
  __builtin_memcpy(cfg.local, &local, sizeof local);
  __builtin_memcpy(cfg.broker, &broker, sizeof broker);
  __builtin_memcpy(cfg.client_id, "hx-tls-app", 11);
  cfg.client_id_len = 10;
  cfg.keep_alive_s = 60;
  cfg.clean_session = 1;
  cfg.connack_wait_s = 30;
  /* The server's certificate is checked whole: its chain, its name and
   * its dates by the module's clock (the network's time must have come);
   * the name goes to the server as its name indication. */
  tls.domain_check = 1;
  tls.time_check = 1;
  static char name[] = "localhost";
  for (uint32_t i = 0; i < sizeof name; i++) tls.match_name[i] = name[i];
  tls.sni_name = name;
  tls.sni_name_len = sizeof name - 1;
  __builtin_memcpy(cfg.tls_config, &tls, sizeof tls);
  cfg.ca_list = (uint32_t)root;
  out[2] = (uint32_t)call(ZUBO_MQTT_ID_CONNECT, mqtt, (uint32_t)&cfg, 0, 0, 0, 0, 0);
  if (out[2]) {
    fail("the TLS connection to the broker (its address, its certificate against \"root\", its name \"localhost\")",
         (int32_t)out[2]);
    finish();
    return;
  }
  const int32_t rc = call(ZUBO_MQTT_ID_SUBSCRIBE, mqtt, (uint32_t)topic_in, 1, 0, 0, 0, 0);
  if (rc != 0) {
    fail("subscribing hx/in", rc);
    finish();
  }
}

static void on_event(unsigned long h, unsigned long user_data, unsigned long event, unsigned long payload,
                     unsigned long link) {
  (void)user_data;
  (void)payload;
  (void)link;
  if (event == ZUBO_DSS_EVT_NET_NEWADDR && !started) {
    started = 1;
    connect();
  } else if (event == ZUBO_DSS_EVT_NET_NO_NET) {
    call(ZUBO_DSS_ID_REL_HNDL, h, 0, 0, 0, 0, 0, 0);
    if (!started) write_out();
    if (!started)
      hx_print("mqtts_app: failed: the data call on APN %s did not come up", settings.apn);
    else if (failed)
      hx_print("mqtts_app: failed: %s, result %d", failed, (int)failed_result);
    else if (out[7] == 4)
      hx_print("mqtts_app: done: connected to %s:%u over TLS, got hello back on hx/in, answered \"%s\" on hx/out",
               settings.host, (unsigned)settings.port, reply);
    else
      hx_print("mqtts_app: failed: the call went down before the answer was acknowledged");
  }
}

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  hx_settings_read(settings_path, &settings);
  hx_print("mqtts_app: starting a data call on APN %s for the broker %s:%u", settings.apn, settings.host,
           (unsigned)settings.port);
  out[0] = (uint32_t)hx_ca_store(ca_path, root);
  call(ZUBO_DSS_ID_GET_HNDL, (uint32_t)on_event, 0x5A5Au, (uint32_t)&handle, 0, 0, 0, 0);
  call(NET_SHM_ID_REGISTER, handle, ZUBO_DSS_APP_TYPE, (uint32_t)region, 0, 0, 0, 0);
  uint32_t apn_length = 0;
  while (settings.apn[apn_length]) apn_length++;
  zubo_dss_param_value v_apn = {(uint32_t)settings.apn, (int32_t)apn_length},
                       v_family = {0, ZUBO_DSS_IP_FAMILY_V4V6};
  call(ZUBO_DSS_ID_SET_PARAM, handle, ZUBO_DSS_PARAM_APN, (uint32_t)&v_apn, 0, 0, 0, 0);
  call(ZUBO_DSS_ID_SET_PARAM, handle, ZUBO_DSS_PARAM_IP_FAMILY, (uint32_t)&v_family, 0, 0, 0, 0);
  out[1] = (uint32_t)call(ZUBO_DSS_ID_START, handle, 0, 0, 0, 0, 0, 0);
}
