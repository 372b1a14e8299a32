// Stored credentials into TLS objects: the store's shared decrypted copy
// is handed to the engine and kept, counted, until the object goes.
#include <string.h>

#include "f3_msg.h"
#include "ssl_internal.h"

namespace {

#define LERR(fmt, ...) F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_ERROR, fmt, ##__VA_ARGS__)
#define LLOG(fmt, ...) F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_HIGH, fmt, ##__VA_ARGS__)

}  // namespace

// Works in three steps: the object is checked under the TLS lock, the credential is fetched with
// the lock let go, then the object is looked up again and the copy installed. Once ssl_store_get
// succeeds, each way out either releases the copy or leaves it in a slot.
extern "C" int32_t SSL_cert_load(uint32_t obj, uint32_t kind, const char *name) {
  if (kind < SSL_CERT_KIND_CERT || kind > SSL_CERT_KIND_PSK_TABLE) {
    LERR("Invalid Cert Type: %d", kind);
    return -2;
  }
  if (!name) {
    LERR("Invalid EFS file name");
    return -2;
  }
  char path[SSL_CERT_PATH_MAX];
  if (ssl_cert_abs_path(name, kind, path, SSL_CERT_NAME_MAX) != 0) {
    LERR("SSL_cert_load:Invalid abs path for the file name:%s type:%d", name, kind);
    return -1;
  }
  ssl_obj_rec *o;
  {
    net_lock_guard l(NET_LOCK_TLS);
    o = ssl_obj_of(obj);
    if (!o) return -2;
    // Certificates fill from slot 0 and are released only with the whole object, so an empty
    // certs[0] means there are none.
    const bool has_psk = o->psk.data != nullptr;
    const bool has_cert = o->ca.data != nullptr || o->certs[0].data != nullptr;
    if ((kind != SSL_CERT_KIND_PSK_TABLE && has_psk) || (kind == SSL_CERT_KIND_PSK_TABLE && has_cert)) return -8;
    // A new certificate is refused as soon as one connection exists; a first CA list or PSK table
    // still goes in, as it replaces nothing.
    if (kind == SSL_CERT_KIND_CERT && o->connections) return -4;
    // A CA list or PSK table is replaced only while no connection uses it.
    if (kind != SSL_CERT_KIND_CERT && o->connections &&
        (kind == SSL_CERT_KIND_CA_LIST ? o->ca.data : o->psk.data))
      return -4;
  }
  const uint8_t *data = nullptr;
  uint32_t length = 0;
  int rc = ssl_store_get(kind, path, &data, &length);
  if (rc != 0) return rc;
  net_lock_guard l(NET_LOCK_TLS);
  // The object may have been freed while the lock was let go, so its handle must still lead to the
  // same record before o is touched.
  if (ssl_obj_of(obj) != o) {
    ssl_store_release(kind, data);
    return -2;
  }
  ssl_item *slot = nullptr;
  switch (kind) {
  case SSL_CERT_KIND_CERT:
    for (ssl_item &it : o->certs)
      if (!it.data) {
        slot = &it;
        break;
      }
    if (!slot) {
      ssl_store_release(kind, data);
      return -1;
    }
    if (SharkSsl_addCertificate(o->engine, data, length) != 1) {
      ssl_store_release(kind, data);
      return -3;
    }
    break;
  case SSL_CERT_KIND_CA_LIST:
    if (SharkSsl_setCAList(o->engine, data, length) != 1) {
      ssl_store_release(kind, data);
      return -1;
    }
    // The old list's count is dropped only after the engine has taken the new one; on a refusal
    // above, the slot keeps the old copy.
    if (o->ca.data) ssl_store_release(kind, o->ca.data);
    slot = &o->ca;
    break;
  default:
    if (SharkSsl_setPSKTable(o->engine, data, length) != 1) {
      ssl_store_release(kind, data);
      return -1;
    }
    if (o->psk.data) ssl_store_release(kind, o->psk.data);
    slot = &o->psk;
    break;
  }
  slot->data = data;
  slot->length = length;
  // The path is kept as well because session_path names a saved session after it.
  memcpy(slot->path, path, sizeof path);
  return 0;
}

// A device-identity certificate into the object's list, with its
// identifier: its first DNS alternative name (type 2), else its first URI
// alternative name (type 4), else its subject as text with the terminator
// (type 1).
extern "C" int32_t SSL_cert_load_get_identifier(uint32_t obj, uint8_t identifier[SSL_DI_IDENTIFIER_LEN],
                                                const char *name) {
  if (!identifier || !name) {
    LERR("Invalid EFS file name");
    return -2;
  }
  // Cleared before the first step that can fail, so a failure further on hands back zeros.
  memset(identifier, 0, SSL_DI_IDENTIFIER_LEN);
  char path[SSL_CERT_PATH_MAX];
  if (ssl_cert_abs_path(name, SSL_CERT_KIND_DI_CERT, path, SSL_CERT_NAME_MAX) != 0) {
    LERR("SSL_cert_load:Invalid abs path for the file name:%s type:%d", name, SSL_CERT_KIND_DI_CERT);
    return -1;
  }
  ssl_obj_rec *o;
  {
    net_lock_guard l(NET_LOCK_TLS);
    o = ssl_obj_of(obj);
    if (!o) {
      LERR("SSL_cert_load_get_identifier: SSL handle is null");
      return -2;
    }
  }
  const uint8_t *data = nullptr;
  uint32_t length = 0;
  int rc = ssl_store_get(SSL_CERT_KIND_DI_CERT, path, &data, &length);
  if (rc != 0) {
    LERR("SSL_cert_load_get_identifier: Unable to retrive DI Cert from secure location");
    return rc;
  }
  SharkSslCertInfo info;
  char subject[SharkSslCert_NameLen] = {};
  if (SharkSsl_parseCert(data, length, &info, subject, sizeof subject) != 1) {
    LERR("SSL_cert_load_get_identifier: DI cert parsing error ");
    ssl_store_release(SSL_CERT_KIND_DI_CERT, data);
    return -1;
  }
  uint8_t type = 0;
  const char *id = nullptr;
  size_t n = 0;
  // A DNS name such as dev1 counts 4 bytes, without its terminator; a four-character subject
  // counts 5, with it. An empty first DNS name does not fall through to the URI: n stays 0 and the
  // call fails below.
  if (info.dns_count) {
    type = 2;
    id = info.dns[0];
    n = strlen(id);
  } else if (info.uri_count) {
    type = 4;
    id = info.uri[0];
    n = strlen(id);
  } else if (subject[0]) {
    type = 1;
    id = subject;
    n = strlen(id) + 1;
  }
  if (!id || !n) {
    LERR("SSL_cert_load_get_identifier: There is no idenitfier in the DI cert");
    ssl_store_release(SSL_CERT_KIND_DI_CERT, data);
    return -1;
  }
  // The type takes one of the 68 bytes, so a 100-character name is cut to 67 and then has no zero
  // after it.
  if (n > SSL_DI_IDENTIFIER_LEN - 1) n = SSL_DI_IDENTIFIER_LEN - 1;
  net_lock_guard l(NET_LOCK_TLS);
  ssl_item *slot = nullptr;
  if (ssl_obj_of(obj) == o)
    for (ssl_item &it : o->di)
      if (!it.data) {
        slot = &it;
        break;
      }
  if (!slot) {
    ssl_store_release(SSL_CERT_KIND_DI_CERT, data);
    // No slot means either a full list (-1) or an object that went away during the fetch (-2).
    return ssl_obj_of(obj) == o ? -1 : -2;
  }
  slot->data = data;
  slot->length = length;
  memcpy(slot->path, path, sizeof path);
  identifier[0] = type;
  memcpy(identifier + 1, id, n);
  LLOG("SSL_cert_load_get_identifier: Cert load and Got the Identifier");
  LLOG("SSL: Get Idenitifer - Type:%d, size:%d, status: %d", type, static_cast<int>(n), 0);
  return 0;
}
