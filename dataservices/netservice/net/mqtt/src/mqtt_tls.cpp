// The TLS branch of an MQTT connection: certificates loaded into the TLS
// object, then the TLS connection over the connection's socket.
#include "mqttc.h"

// Waits for the TLS objects (the SSL wrapper over platform/tls): until they
// land a secured connection cannot start, and says so (reason 20) rather
// than falling back to plain TCP.
extern "C" int mqtt_ssl_cert_load(mqtt_conn *conn) {
  (void)conn;
  return -1;
}

extern "C" int32_t mqtt_start_ssl_connection(mqtt_conn *conn) {
  (void)conn;
  return -1;
}

extern "C" void mqtt_ssl_release(mqtt_conn *conn) {
  conn->tls_conn = nullptr;
  conn->tls_obj = nullptr;
}
