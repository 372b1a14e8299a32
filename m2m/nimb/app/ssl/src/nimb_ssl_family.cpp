// Family 6 of the request dispatcher: the SSL API on handles of the
// application's own. Each pair's firmware side is a small record of the
// family's that says which kind of handle it holds, so that a stopped
// module's contexts, configurations and connections each go the right way.
#include <string.h>

#include "nimb_os.h"
#include "nimb_rm_internal.h"
#include "nimb_ssl.h"
#include "ssl_cert_store.h"
#include "zubo_ssl.h"

using namespace nimb_rm;

namespace {

enum kind : uint32_t { kCtxt = 1, kConfig, kConnection };

struct held {
  uint32_t kind;
  void *handle;
};

void put_word(void *response, uint32_t value) { memcpy(static_cast<uint8_t *>(response) + 4, &value, sizeof value); }

bool room(nimb_rm_context *c, uint32_t address, uint32_t length) {
  return address && in_context(c, address, length ? length : 1);
}

held *lookup(nimb_rm_context *c, uint32_t application, uint32_t want) {
  auto *h = reinterpret_cast<held *>(nimb_rm_handle_firmware(c, NIMB_FAMILY_SSL, application));
  return h && h->kind == want ? h : nullptr;
}

// A new pair for a handle the application has not used yet; false (and
// nothing kept) otherwise.
bool keep(nimb_rm_context *c, uint32_t application, uint32_t kind, void *handle) {
  if (!application || nimb_rm_handle_firmware(c, NIMB_FAMILY_SSL, application)) return false;
  auto *h = static_cast<held *>(nimb_os_calloc(1, sizeof(held)));
  if (!h) return false;
  *h = {kind, handle};
  if (nimb_rm_handle_add(c, NIMB_FAMILY_SSL, reinterpret_cast<uint32_t>(h), application)) return true;
  nimb_os_free(h);
  return false;
}

void forget(nimb_rm_context *c, uint32_t application, held *h) {
  nimb_rm_handle_remove(c, NIMB_FAMILY_SSL, application);
  nimb_os_free(h);
}

// A terminated name in the application's memory, copied.
bool name_of(nimb_rm_context *c, uint32_t address, char (&out)[SSL_CERT_NAME_MAX]) {
  for (uint32_t i = 0; i < sizeof out; i++) {
    if (!room(c, address + i, 1)) return false;
    out[i] = *reinterpret_cast<const char *>(address + i);
    if (!out[i]) return i > 0;
  }
  return false;
}

// The server's host name in the application's memory, copied.
bool host_of(nimb_rm_context *c, uint32_t address, char (&out)[SSL_MATCH_NAME_LEN]) {
  for (uint32_t i = 0; i < sizeof out; i++) {
    if (!room(c, address + i, 1)) return false;
    out[i] = *reinterpret_cast<const char *>(address + i);
    if (!out[i]) return i > 0;
  }
  return false;
}

// The application's security file as the API's, every buffer it names in
// the application's memory; false when one is not.
bool cert_of(nimb_rm_context *c, uint32_t type, uint32_t address, nimb_ssl_cert_info *info,
             nimb_ssl_ca_info (&entries)[NIMB_SSL_CA_MAX], char (&pass)[128]) {
  if (!room(c, address, sizeof(nimb_ssl_app_cert))) return false;
  nimb_ssl_app_cert in;
  memcpy(&in, reinterpret_cast<const void *>(address), sizeof in);
  memset(info, 0, sizeof *info);
  if (type == NIMB_SSL_CA_LIST) {
    // A count out of range or an empty entry is the API's to refuse.
    info->ca_List.count = in.word[0];
    const uint32_t n = in.word[0] <= NIMB_SSL_CA_MAX ? in.word[0] : 0;
    for (uint32_t i = 0; i < n; i++) {
      if (!in.word[1 + i]) continue;
      if (!room(c, in.word[1 + i], sizeof(uint32_t) * 2)) return false;
      uint32_t e[2];
      memcpy(e, reinterpret_cast<const void *>(in.word[1 + i]), sizeof e);
      if (e[0] && !room(c, e[0], e[1])) return false;
      entries[i] = {reinterpret_cast<const uint8_t *>(e[0]), e[1]};
      info->ca_List.ca_Info[i] = &entries[i];
    }
    return true;
  }
  if (type == NIMB_SSL_CERTIFICATE) {
    if (!room(c, in.word[0], in.word[1]) || !room(c, in.word[2], in.word[3])) return false;
    info->cert.cert_Buf = reinterpret_cast<const uint8_t *>(in.word[0]);
    info->cert.cert_Size = in.word[1];
    info->cert.key_Buf = reinterpret_cast<const uint8_t *>(in.word[2]);
    info->cert.key_Size = in.word[3];
    if (in.word[4]) {
      uint32_t i = 0;
      for (; i < sizeof pass; i++) {
        if (!room(c, in.word[4] + i, 1)) return false;
        pass[i] = *reinterpret_cast<const char *>(in.word[4] + i);
        if (!pass[i]) break;
      }
      if (i == sizeof pass) return false;
      info->cert.pass_Key = pass;
    }
    return true;
  }
  if (!room(c, in.word[0], in.word[1])) return false;
  info->psk_Tbl.psk_Buf = reinterpret_cast<const uint8_t *>(in.word[0]);
  info->psk_Tbl.psk_Size = in.word[1];
  return true;
}

void release(held *h) {
  switch (h->kind) {
  case kConnection: nimb_ssl_shutdown(h->handle); break;
  case kConfig: nimb_ssl_delete_config(h->handle); break;
  case kCtxt: nimb_ssl_delete_ctxt(h->handle); break;
  }
  nimb_os_free(h);
}

}  // namespace

extern "C" uint32_t nimb_ssl_dispatcher_req_priv(uint16_t subfamily, void *request, void *response,
                                                 nimb_rm_context *c) {
  if (!request || !response) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
  if (subfamily > NIMB_SSL_SUB_CERT_DELETE) return NIMB_REQIND_ERROR_SUBFAMILY;
  nimb_ssl_req req;
  memcpy(&req, request, sizeof req);
  const uint32_t *a = req.arg;
  int32_t r = NIMB_SSL_FAILURE;
  switch (subfamily) {
  case NIMB_SSL_SUB_CREATE_CTXT: {
    if (!req.handle || nimb_rm_handle_firmware(c, NIMB_FAMILY_SSL, req.handle)) break;
    nimb_ssl_ctxt ctxt = nimb_ssl_create_ctxt();
    if (!ctxt) break;
    if (!keep(c, req.handle, kCtxt, ctxt)) {
      nimb_ssl_delete_ctxt(ctxt);
      break;
    }
    r = NIMB_SSL_OK;
    break;
  }
  case NIMB_SSL_SUB_CREATE_CONFIG: {
    if (!req.handle || nimb_rm_handle_firmware(c, NIMB_FAMILY_SSL, req.handle)) break;
    uint8_t suites[NIMB_SSL_CIPHERS_MAX] = {};
    const uint32_t count = a[3];
    if (count <= NIMB_SSL_CIPHERS_MAX && count) {
      if (!room(c, a[2], count)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
      memcpy(suites, reinterpret_cast<const void *>(a[2]), count);
    }
    nimb_ssl_config_req cr{static_cast<uint8_t>(a[0] > 0xFF ? 0xFF : a[0]),
                           static_cast<uint8_t>(a[1] > 0xFF ? 0xFF : a[1]), suites,
                           static_cast<uint8_t>(count > 0xFF ? 0xFF : count)};
    nimb_ssl_config config = nimb_ssl_create_config(cr, &r);
    if (config && !keep(c, req.handle, kConfig, config)) {
      nimb_ssl_delete_config(config);
      r = NIMB_SSL_FAILURE;
    }
    break;
  }
  case NIMB_SSL_SUB_SECURE_SOCKET: {
    if (!req.handle || nimb_rm_handle_firmware(c, NIMB_FAMILY_SSL, req.handle)) break;
    held *config = lookup(c, a[0], kConfig), *ctxt = lookup(c, a[1], kCtxt);
    // A socket the application never made finds no descriptor; the socket
    // family keeps each one as its descriptor + 1.
    const uint32_t socket = nimb_rm_handle_firmware(c, NIMB_FAMILY_SOCKET, a[2]);
    char host[SSL_MATCH_NAME_LEN];
    if (a[3] && !host_of(c, a[3], host)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    nimb_ssl_connection con =
        nimb_ssl_secure_socket_host(config ? config->handle : nullptr, ctxt ? ctxt->handle : nullptr,
                                    socket ? static_cast<int32_t>(socket - 1) : -1, a[3] ? host : nullptr, &r);
    if (con && !keep(c, req.handle, kConnection, con)) {
      nimb_ssl_shutdown(con);
      r = NIMB_SSL_FAILURE;
    }
    break;
  }
  case NIMB_SSL_SUB_CONNECT: {
    held *con = lookup(c, req.handle, kConnection);
    if (!con) break;
    r = nimb_ssl_connect(con->handle);
    // A failed handshake has shut the connection down.
    if (r != NIMB_SSL_OK) forget(c, req.handle, con);
    break;
  }
  case NIMB_SSL_SUB_WRITE:
  case NIMB_SSL_SUB_READ: {
    held *con = lookup(c, req.handle, kConnection);
    const int32_t length = static_cast<int32_t>(a[1]);
    if (!con) break;
    if (length < 0 || !room(c, a[0], static_cast<uint32_t>(length))) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    r = subfamily == NIMB_SSL_SUB_WRITE ? nimb_ssl_write(con->handle, reinterpret_cast<const void *>(a[0]), length)
                                        : nimb_ssl_read(con->handle, reinterpret_cast<void *>(a[0]), length);
    break;
  }
  case NIMB_SSL_SUB_SHUTDOWN: {
    held *con = lookup(c, req.handle, kConnection);
    if (!con) break;
    r = nimb_ssl_shutdown(con->handle);
    forget(c, req.handle, con);
    break;
  }
  case NIMB_SSL_SUB_DELETE_CONFIG: {
    held *config = lookup(c, req.handle, kConfig);
    if (!config) break;
    void *handle = config->handle;
    forget(c, req.handle, config);
    r = nimb_ssl_delete_config(handle);
    break;
  }
  case NIMB_SSL_SUB_DELETE_CTXT: {
    held *ctxt = lookup(c, req.handle, kCtxt);
    if (!ctxt) break;
    nimb_ssl_delete_ctxt(ctxt->handle);
    forget(c, req.handle, ctxt);
    r = NIMB_SSL_OK;
    break;
  }
  case NIMB_SSL_SUB_CERT_STORE:
  case NIMB_SSL_SUB_CERT_LOAD:
  case NIMB_SSL_SUB_CERT_DELETE: {
    char name[SSL_CERT_NAME_MAX];
    if (!name_of(c, a[1], name)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    if (subfamily == NIMB_SSL_SUB_CERT_LOAD) {
      held *ctxt = lookup(c, req.handle, kCtxt);
      r = nimb_ssl_cert_load(ctxt ? ctxt->handle : nullptr, a[0], name);
    } else if (subfamily == NIMB_SSL_SUB_CERT_DELETE) {
      r = nimb_ssl_cert_delete(a[0], name);
    } else if (a[0] <= NIMB_SSL_PSK_TABLE) {
      nimb_ssl_cert_info info;
      nimb_ssl_ca_info entries[NIMB_SSL_CA_MAX] = {};
      char pass[128];
      if (!cert_of(c, a[0], a[2], &info, entries, pass)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
      r = nimb_ssl_cert_store(a[0], info, name);
    }
    break;
  }
  default: return NIMB_REQIND_ERROR_SUBFAMILY;
  }
  put_word(response, static_cast<uint32_t>(r));
  return 0;
}

// A stopped module's connections, configurations and contexts.
void nimb_ssl_release_context(nimb_rm_context *context) {
  uint32_t app = 0, firmware = 0;
  while (nimb_rm_handle_take_first(context, NIMB_FAMILY_SSL, &app, &firmware)) release(reinterpret_cast<held *>(firmware));
}
