// TLS credentials of the servers' connections. They live in the TLS store,
// which keeps every item encrypted under the key-management application's
// key; what a bootstrap server sent is turned into the store's form here
// and the clear copy is wiped at once. Keys are never logged.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "efs.h"
#include "lwm2m_client_conn.h"
#include "ssl_cert_store.h"

#define CRED_FILE "lwm2m_credentials.c"
#define CRED_INFO(...) lwm2m_log(CRED_FILE, __LINE__, LWM2M_LOG_INFO, __VA_ARGS__)
#define CRED_ERR(...) lwm2m_log(CRED_FILE, __LINE__, LWM2M_LOG_ERROR, __VA_ARGS__)

// The root-CA mode of certificate connections (0: the server certificate
// alone; 1 and 2: a CA list for bootstrap or for device-management
// servers; 3: always a CA list).
extern "C" {
uint8_t lwm2m_ssl_rootca_mode = 0;
uint8_t lwm2m_dtls_close_notify = 0;
}

namespace {

char g_folder[128] = "/datatx/ssl/";
lwm2m_security_persist_fn g_persist;

// The instance takes the names the credentials were just stored under, so
// that the next start finds them there.
void persist_instance(const lwm2m_security_credentials *in) {
  if (g_persist != nullptr && g_persist(in) != 0) CRED_ERR("Failed to persist the security instance\n");
}

void wipe(void *p, size_t n) {
  volatile uint8_t *b = static_cast<volatile uint8_t *>(p);
  while (n--) *b++ = 0;
}

bool exists(const char *name, uint32_t kind) { return Is_SSL_cert_file_exist(name, kind) == 0; }

bool use_ca_list(const lwm2m_security_credentials *in) {
  const uint8_t m = lwm2m_ssl_rootca_mode;
  const bool b = in->isBootstrap != 0;
  return (m == 1 && b) || (m == 2 && !b) || m == 3;
}

int convert_and_store(const char *name, const ssl_cert_info *info) {
  CRED_INFO("lwm2m_ssl_convert_and_store %s", name);
  if (info->kind < SSL_CERT_KIND_CERT || info->kind > SSL_CERT_KIND_DI_CERT) {
    CRED_ERR("lwm2m_ssl_convert_and_store failied ret=%d", -1);
    return -1;
  }
  return SSL_cert_convert_and_store(info, name) == 0 ? 0 : -1;
}

int store_data(uint32_t kind, const char *name, const uint8_t *first, uint32_t firstLen, const uint8_t *second,
               uint32_t secondLen) {
  ssl_cert_info info{};
  info.kind = static_cast<uint8_t>(kind);
  ssl_cert_buf one{first, firstLen};
  switch (kind) {
    case SSL_CERT_KIND_CERT:
      info.info.cert.cert_buf = first;
      info.info.cert.cert_size = firstLen;
      info.info.cert.key_buf = second;
      info.info.cert.key_size = secondLen;
      break;
    case SSL_CERT_KIND_CA_LIST:
      info.info.ca_list.count = 1;
      info.info.ca_list.certs[0] = &one;
      break;
    case SSL_CERT_KIND_PSK_TABLE:
      info.info.psk.size = firstLen;
      info.info.psk.text = reinterpret_cast<const char *>(first);
      break;
    case SSL_CERT_KIND_DI_CERT:
      info.info.di.size = firstLen;
      info.info.di.buf = first;
      break;
    default:
      break;
  }
  return convert_and_store(name, &info);
}

// From the folder's "<base>.der" (and "<base>_key.der"), else the ".pem"
// pair; the sources go once stored. An item already in the store is kept.
int lwm2m_ssl_store_named(uint32_t kind, const char *base) {
  static const char *const kForms[2][2] = {{"%s%s.der", "%s%s_key.der"}, {"%s%s.pem", "%s%s_key.pem"}};
  for (const auto &form : kForms) {
    char cred[256], key[256];
    snprintf(cred, sizeof cred, form[0], g_folder, base);
    snprintf(key, sizeof key, form[1], g_folder, base);
    if (lwm2m_ssl_store_from_files(kind, cred, kind == SSL_CERT_KIND_CERT ? key : nullptr, base) == 0) return 0;
  }
  if (exists(base, kind)) {
    CRED_INFO("use existing cert %s (since no Cert in AFS)", base);
    return 0;
  }
  CRED_ERR("Cert %s not found in both AFS and Security", base);
  return -1;
}

int lwm2m_ssl_store_ca_list(uint16_t shortID) {
  char name[LWM2M_CRED_NAME_MAX - 8];
  snprintf(name, sizeof name, "%hu_ca_list", shortID);
  if (lwm2m_ssl_store_named(SSL_CERT_KIND_CA_LIST, name) == 0) return 0;
  return lwm2m_ssl_store_named(SSL_CERT_KIND_CA_LIST, "lwm2m_ca_list");
}

int lwm2m_ssl_store_server_cert(lwm2m_security_credentials *in, uint16_t shortID) {
  char name[LWM2M_CRED_NAME_MAX - 8];
  snprintf(name, sizeof name, "%hu_server_cert", shortID);
  int rc;
  if (in->serverCert != nullptr && in->serverCertLen > 0) {
    CRED_INFO("Server Certificate Mode client Initiated bootstrapping");
    rc = store_data(SSL_CERT_KIND_DI_CERT, name, in->serverCert, static_cast<uint32_t>(in->serverCertLen), nullptr, 0);
  } else {
    rc = lwm2m_ssl_store_named(SSL_CERT_KIND_DI_CERT, name);
  }
  if (rc != 0) {
    CRED_ERR("DI Cert(%s.bin) store failed", name);
    return -1;
  }
  CRED_INFO("DI Cert(%s.bin) available", name);
  snprintf(in->serverCertName, sizeof in->serverCertName, "%s.bin", name);
  return 0;
}

int lwm2m_ssl_store_client_cert(lwm2m_security_credentials *in, uint16_t shortID) {
  char name[LWM2M_CRED_NAME_MAX - 8];
  snprintf(name, sizeof name, "%hu_cert", shortID);
  int rc;
  if (in->identity != nullptr && in->identityLen > 0 && in->secretKey != nullptr && in->secretKeyLen > 0) {
    CRED_INFO("Client Certificate Mode on client Initiated bootstrapping \n");
    rc = store_data(SSL_CERT_KIND_CERT, name, in->identity, static_cast<uint32_t>(in->identityLen), in->secretKey,
                    static_cast<uint32_t>(in->secretKeyLen));
  } else {
    rc = lwm2m_ssl_store_named(SSL_CERT_KIND_CERT, name);
  }
  if (rc != 0) {
    CRED_ERR("Client Cert(%s.bin) store failed", name);
    return -1;
  }
  CRED_INFO("Client Cert(%s.bin) available", name);
  snprintf(in->clientCredName, sizeof in->clientCredName, "%s.bin", name);
  return 0;
}

// "|identity|:hexkey": the identity between bars so that it may hold ':'.
int store_psk(const lwm2m_security_credentials *in, const char *name) {
  if (in->identityLen == 0 || in->identityLen > LWM2M_PSK_IDENTITY_MAX || in->secretKeyLen == 0 ||
      in->secretKeyLen > LWM2M_PSK_KEY_MAX) {
    CRED_ERR("PSK identity length %u or key length %u is not valid for %s\n", static_cast<unsigned>(in->identityLen),
             static_cast<unsigned>(in->secretKeyLen), name);
    return -1;
  }
  // A bar or a line end in the identity would end its field or its line
  // of the table early.
  for (size_t i = 0; i < in->identityLen; i++) {
    const uint8_t c = in->identity[i];
    if (c == '|' || c == '\n' || c == '\r' || c == '\0') {
      CRED_ERR("PSK identity holds a character the table cannot carry for %s\n", name);
      return -1;
    }
  }
  char table[1 + LWM2M_PSK_IDENTITY_MAX + 2 + 2 * LWM2M_PSK_KEY_MAX + 2];
  size_t n = 0;
  table[n++] = '|';
  memcpy(table + n, in->identity, in->identityLen);
  n += in->identityLen;
  table[n++] = '|';
  table[n++] = ':';
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < in->secretKeyLen; i++) {
    table[n++] = kHex[in->secretKey[i] >> 4];
    table[n++] = kHex[in->secretKey[i] & 15];
  }
  table[n++] = '\n';
  const int rc = store_data(SSL_CERT_KIND_PSK_TABLE, name, reinterpret_cast<const uint8_t *>(table),
                            static_cast<uint32_t>(n), nullptr, 0);
  wipe(table, sizeof table);
  return rc;
}

}  // namespace

extern "C" {

void lwm2m_client_conn_set_security_persist(lwm2m_security_persist_fn fn) { g_persist = fn; }

void lwm2m_ssl_set_folder(const char *folder) {
  snprintf(g_folder, sizeof g_folder, "%s", folder != nullptr ? folder : "/datatx/ssl/");
}

int lwm2m_ssl_read_file(const char *path, uint8_t **buffer, uint32_t *length) {
  if (path == nullptr || buffer == nullptr || length == nullptr) return -1;
  *buffer = nullptr;
  *length = 0;
  int fd = efs_open(path, EFS_O_RDONLY, 0);
  if (fd < 0) {
    CRED_ERR("Opening EFS file %s failed", path);
    return -1;
  }
  CRED_INFO("Opening EFS file %s successfly", path);
  efs_stat_type st{};
  if (efs_fstat(fd, &st) != 0 || st.st_size == 0) {
    CRED_ERR("Reading EFS file %s failed", path);
    efs_close(fd);
    return -1;
  }
  auto *b = static_cast<uint8_t *>(calloc(1, st.st_size + 1));
  if (b == nullptr) {
    CRED_ERR("calloc failed");
    efs_close(fd);
    return -1;
  }
  const int32_t got = efs_read(fd, b, st.st_size);
  efs_close(fd);
  if (got != static_cast<int32_t>(st.st_size)) {
    CRED_ERR("Reading EFS file error");
    wipe(b, st.st_size);
    free(b);
    return -1;
  }
  *buffer = b;
  *length = st.st_size;
  return 0;
}

int lwm2m_ssl_store_from_files(uint32_t kind, const char *credPath, const char *keyPath, const char *name) {
  uint8_t *cred = nullptr, *key = nullptr;
  uint32_t credLen = 0, keyLen = 0;
  CRED_INFO("Read Cert/PSK from %s", credPath);
  if (lwm2m_ssl_read_file(credPath, &cred, &credLen) != 0) return -1;
  if (kind == SSL_CERT_KIND_CERT) {
    CRED_INFO("Read Key from %s", keyPath != nullptr ? keyPath : "");
    if (keyPath == nullptr || lwm2m_ssl_read_file(keyPath, &key, &keyLen) != 0) {
      wipe(cred, credLen);
      free(cred);
      return -1;
    }
  }
  const int rc = store_data(kind, name, cred, credLen, key, keyLen);
  wipe(cred, credLen);
  free(cred);
  if (key != nullptr) {
    wipe(key, keyLen);
    free(key);
  }
  if (rc != 0) return -1;
  efs_unlink(credPath);
  if (key != nullptr) efs_unlink(keyPath);
  return 0;
}

int lwm2m_ssl_security_store(lwm2m_security_credentials *in, uint16_t shortID) {
  if (in == nullptr) return -1;
  char name[LWM2M_CRED_NAME_MAX - 8];
  if (in->securityMode == LWM2M_SEC_MODE_PSK) {
    snprintf(name, sizeof name, "%hu_psk", shortID);
    int rc;
    if (in->identity == nullptr || in->identityLen == 0 || in->secretKey == nullptr || in->secretKeyLen == 0) {
      CRED_INFO("PSK Factory Bootstrapping for ServerID: %d", shortID);
      char path[256];
      snprintf(path, sizeof path, "%s%hu_server.psk", g_folder, shortID);
      rc = lwm2m_ssl_store_from_files(SSL_CERT_KIND_PSK_TABLE, path, nullptr, name);
      if (rc != 0) {
        CRED_INFO("Reading PSK File %s from the sec location", name);
        rc = exists(name, SSL_CERT_KIND_PSK_TABLE) ? 0 : -1;
      }
    } else {
      CRED_INFO("PSK Client initiated bootstrapping for ServerID: %d", shortID);
      rc = store_psk(in, name);
    }
    if (rc != 0) {
      CRED_ERR("Client PSK(%s.bin) not available", name);
      return -1;
    }
    CRED_INFO("Client PSK(%s.bin) available", name);
    snprintf(in->clientCredName, sizeof in->clientCredName, "%s.bin", name);
    return 0;
  }
  if (in->securityMode == LWM2M_SEC_MODE_CERT) {
    const int rc = use_ca_list(in) ? lwm2m_ssl_store_ca_list(shortID) : lwm2m_ssl_store_server_cert(in, shortID);
    if (rc != 0) {
      CRED_ERR("RootCA or DI Cert store failed Mode:%d ShortID:%d \n", lwm2m_ssl_rootca_mode, shortID);
      return -1;
    }
    return lwm2m_ssl_store_client_cert(in, shortID);
  }
  CRED_ERR("Security Mode: %d is not supported\n", in->securityMode);
  return -1;
}

int lwm2m_ssl_configure(lwm2m_security_credentials *in, SSL_config *settings, lwm2m_cred_names *names,
                        uint16_t shortID) {
  if (in == nullptr || settings == nullptr || names == nullptr) return -1;
  memset(settings, 0, sizeof *settings);
  memset(names, 0, sizeof *names);
  settings->protocol = 0x00ED;
  settings->time_check = 1;
  settings->send_alert = 1;
  if (in->securityMode == LWM2M_SEC_MODE_PSK) {
    settings->cipher[0] = 0xC0A8;
    char stored[LWM2M_CRED_NAME_MAX];
    snprintf(names->psk, sizeof names->psk, "%hu_psk", shortID);
    snprintf(stored, sizeof stored, "%hu_psk.bin", shortID);
    if (strcmp(in->clientCredName, stored) != 0 || !exists(names->psk, SSL_CERT_KIND_PSK_TABLE)) {
      CRED_INFO("PSK mode: PSK files not exist in sec location and reading from default AFS\n");
      if (lwm2m_ssl_security_store(in, shortID) != 0) {
        memset(names, 0, sizeof *names);
        return -1;
      }
      CRED_INFO("PSK mode: storing PSK info to persistence file\n");
      persist_instance(in);
    }
    return 0;
  }
  if (in->securityMode == LWM2M_SEC_MODE_CERT) {
    settings->cipher[0] = 0xC0AE;
    bool missing = false;
    auto select = [&] {
      missing = false;
      if (use_ca_list(in)) {
        snprintf(names->caList, sizeof names->caList, "%hu_ca_list", shortID);
        if (!exists(names->caList, SSL_CERT_KIND_CA_LIST)) snprintf(names->caList, sizeof names->caList, "lwm2m_ca_list");
        const int rc = Is_SSL_cert_file_exist(names->caList, SSL_CERT_KIND_CA_LIST);
        CRED_INFO("Certificate with RootCA Mode: Ca_list:%s;return %d", names->caList, rc);
        if (rc != 0) missing = true;
      } else {
        snprintf(names->serverCert, sizeof names->serverCert, "%hu_server_cert", shortID);
        CRED_INFO("Certificate with DI Cert Mode, serverCertFName:%s di_cert:%s", in->serverCertName,
                  names->serverCert);
        if (!exists(names->serverCert, SSL_CERT_KIND_DI_CERT)) {
          if (in->serverCertName[0] != '\0') CRED_ERR("Server Certificate is not exist in sec location\n");
          missing = true;
        }
      }
      snprintf(names->cert, sizeof names->cert, "%hu_cert", shortID);
      CRED_INFO("Client Certificate: clientCertFName:%s cert:%s", in->clientCredName, names->cert);
      if (!exists(names->cert, SSL_CERT_KIND_CERT)) {
        CRED_ERR("Client Certificate is not exist in sec location\n");
        missing = true;
      }
    };
    select();
    if (missing) {
      CRED_INFO("Certificate mode: Cert files not exist in sec location and reading from default AFS\n");
      if (lwm2m_ssl_security_store(in, shortID) != 0) {
        memset(names, 0, sizeof *names);
        return -1;
      }
      CRED_INFO("Certificate mode: storing cert info to persistence file\n");
      persist_instance(in);
      select();
      if (missing) {
        memset(names, 0, sizeof *names);
        return -1;
      }
    }
    return 0;
  }
  CRED_ERR("LWM2M_ERROR : Security Mode is not supported %d\n", in->securityMode);
  return -1;
}

void lwm2m_purge_credentials(lwm2m_context_t *ctx) {
  if (ctx == nullptr) {
    CRED_ERR(" NO SERVER INSTANCE NOT FOUND \n");
    return;
  }
  auto purge = [](const char *name, uint32_t kind) {
    if (!exists(name, kind)) return;
    CRED_INFO("purging cert: %s file\n", name);
    if (SSL_cert_delete(name, kind) != 0) CRED_ERR("Failed to delete cert: %s file\n", name);
  };
  for (lwm2m_server_t *s = ctx->serverList; s != nullptr; s = s->next) {
    lwm2m_security_credentials *in = lwm2m_security_of(s->secObjInstID);
    if (in == nullptr) continue;
    if (in->origin == LWM2M_CRED_PRELOADED) {
      CRED_INFO("cert is from local preloaded, don't delete\n");
      continue;
    }
    char name[LWM2M_CRED_NAME_MAX - 8];
    if (in->securityMode == LWM2M_SEC_MODE_PSK) {
      snprintf(name, sizeof name, "%hu_psk", s->shortID);
      purge(name, SSL_CERT_KIND_PSK_TABLE);
    } else if (in->securityMode == LWM2M_SEC_MODE_CERT) {
      snprintf(name, sizeof name, "%hu_server_cert", s->shortID);
      purge(name, SSL_CERT_KIND_DI_CERT);
      snprintf(name, sizeof name, "%hu_cert", s->shortID);
      purge(name, SSL_CERT_KIND_CERT);
    }
  }
}

}  // extern "C"
