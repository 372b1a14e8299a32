// The TLS branch of an MQTT connection: certificates loaded into the TLS
// object, then the TLS connection over the connection's socket. The object
// and the connection are the firmware's even when a module's kernel call
// makes them: the task "mqtt" drives them afterwards.
#include <string.h>

#include "mqttc.h"
#include "zubo_socket.h"
#include "ssl_cert_store.h"
#include "zubo_ssl.h"

namespace {

struct firmware_scope {
  firmware_scope() {
    zubo_socket_firmware_scope(1);
    ssl_firmware_scope(1);
  }
  ~firmware_scope() {
    ssl_firmware_scope(0);
    zubo_socket_firmware_scope(0);
  }
};

constexpr uint8_t kSingleCert = 1;
constexpr uint8_t kCaListWithClientCert = 2;

}  // namespace

extern "C" int mqtt_ssl_cert_load(mqtt_conn *c) {
  if (c->tls_obj) return 0;
  firmware_scope s;
  c->tls_obj = SSL_obj_new(SSL_ROLE_CLIENT);
  if (!c->tls_obj) return -1;
  int32_t rc = 0;
  if (c->cert_kind == kSingleCert) {
    if ((c->tls_flags & 2u) && c->cert) rc = SSL_cert_load(c->tls_obj, SSL_CERT_KIND_PSK_TABLE, c->cert);
  } else if (c->cert_kind == kCaListWithClientCert) {
    // Without its CA list the server could not be checked: the connect
    // fails rather than going on unverified.
    rc = c->ca_list ? SSL_cert_load(c->tls_obj, SSL_CERT_KIND_CA_LIST, c->ca_list) : -1;
    if (rc == 0 && c->client_cert) rc = SSL_cert_load(c->tls_obj, SSL_CERT_KIND_CERT, c->client_cert);
  }
  if (rc != 0) {
    SSL_obj_free(c->tls_obj);
    c->tls_obj = 0;
    return -1;
  }
  return 0;
}

extern "C" int32_t mqtt_start_ssl_connection(mqtt_conn *c) {
  if (!c->tls_obj) return -1;
  firmware_scope s;
  if (!c->tls_conn) {
    c->tls_conn = SSL_con_new(c->tls_obj, SSL_PROTOCOL_TLS);
    if (!c->tls_conn) return -1;
    SSL_config cfg;
    static_assert(sizeof cfg == sizeof c->tls_config, "the TLS configuration is the wrapper's record");
    memcpy(&cfg, c->tls_config, sizeof cfg);
    int32_t rc = SSL_configure(c->tls_conn, &cfg);
    if (rc == 0) rc = SSL_fd_set(c->tls_conn, c->sock);
    if (rc != 0) return rc;
  }
  return SSL_connect(c->tls_conn);
}

extern "C" int32_t mqtt_ssl_read(mqtt_conn *c, void *buf, uint32_t len) {
  firmware_scope s;
  return SSL_read(c->tls_conn, buf, static_cast<int32_t>(len));
}

extern "C" int32_t mqtt_ssl_write(mqtt_conn *c, const void *buf, uint32_t len) {
  firmware_scope s;
  return SSL_write(c->tls_conn, buf, static_cast<int32_t>(len));
}

extern "C" void mqtt_ssl_release(mqtt_conn *c) {
  firmware_scope s;
  if (c->tls_conn) SSL_shutdown(c->tls_conn);
  if (c->tls_obj) SSL_obj_free(c->tls_obj);
  c->tls_conn = 0;
  c->tls_obj = 0;
}
