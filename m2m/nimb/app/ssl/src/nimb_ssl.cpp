// The SSL API over the IP stack's TLS wrapper: a context is a block with
// one client SSL object, a configuration a block that names itself (its
// handle checked against that), a secure connection the wrapper's own
// connection handle.
#include "nimb_ssl.h"

#include <stdio.h>
#include <string.h>

#include "f3_msg.h"
#include "nimb_os.h"
#include "ssl_cert_store.h"
#include "zubo_socket.h"
#include "zubo_ssl.h"

// The suffix is the number of arguments the format takes; all three log at the same low level.
#define SSL_TRACE(fmt) F3_MSG(F3_SSID_DFLT, F3_LVL_LOW, fmt)
#define SSL_TRACE_1(fmt, a) F3_MSG_1(F3_SSID_DFLT, F3_LVL_LOW, fmt, a)
#define SSL_TRACE_2(fmt, a, b) F3_MSG_2(F3_SSID_DFLT, F3_LVL_LOW, fmt, a, b)

namespace {

struct ssl_ctxt_box {
  uint32_t obj;
};

// `protVers` and `cipher` hold indexes into the two tables below, not protocol codes; they are
// translated only when a connection is made.
struct ssl_config_record {
  uint8_t protVers;
  uint8_t authType;
  uint8_t cipher[NIMB_SSL_CIPHERS_MAX];
  uint8_t count;
  uint32_t connection;
  // Equal to the block's own address while the configuration is live. A byte copy of the record
  // fails the check, since its `self` still names the original.
  const ssl_config_record *self;
};

// A position here is the index callers pass as `protVers`, so entries must not be reordered. No
// entry is 0, which leaves 0 free to mean "no such version".
constexpr uint16_t kVersions[NIMB_SSL_PROTOCOLS] = {0x31, 0x32, 0x33, 0xEF, 0xED};
// Indexed like the versions, by the caller's cipher numbers: index 0 gives 0x008A and index 8
// gives 0x002F.
constexpr uint16_t kSuites[NIMB_SSL_CIPHER_SUITES] = {
    0x008A, 0x008B, 0x008C, 0x008D, 0x00A8, 0x00A9, 0x00AE, 0x00AF, 0x002F, 0x0033, 0x0035, 0x0039, 0x003C, 0x003D,
    0x0067, 0x006B, 0x009C, 0x009D, 0x009E, 0x009F, 0xC004, 0xC005, 0xC009, 0xC00A, 0xC00E, 0xC00F, 0xC013, 0xC014,
    0xC023, 0xC024, 0xC025, 0xC026, 0xC027, 0xC028, 0xC029, 0xC02A, 0xC02B, 0xC02C, 0xC02D, 0xC02E, 0xC02F, 0xC030,
    0xC031, 0xC032, 0xC09C, 0xC09D, 0xC09E, 0xC09F, 0xC0A0, 0xC0A1, 0xC0A2, 0xC0A3, 0xCC13, 0xCC14, 0xCC15};

// The store's kinds of this API's file types.
bool kind_of(uint32_t type, uint32_t *kind) {
  // The file type is the array index, so the order must follow the API's type values, with the PSK
  // table last as the bound below assumes.
  static const uint32_t kKinds[] = {SSL_CERT_KIND_CA_LIST, SSL_CERT_KIND_CERT, SSL_CERT_KIND_PSK_TABLE};
  if (type > NIMB_SSL_PSK_TABLE) return false;
  *kind = kKinds[type];
  return true;
}

const ssl_config_record *config_of(nimb_ssl_config config) {
  auto *c = static_cast<const ssl_config_record *>(config);
  return c && c->self == c ? c : nullptr;
}

// Callers may pass a null `result` when they only look at the returned handle.
void set(int32_t *result, int32_t value) {
  if (result) *result = value;
}

// An address in text form (IPv4 dotted, or IPv6 with its colons): no host
// name, so no server name indication.
bool ip_literal(const char *name) {
  // One colon settles it as IPv6. Another character only clears the flag and the scan goes on,
  // because hexadecimal letters may come before the first colon. An empty text would count as an
  // address, but the caller has refused it already.
  bool digits_and_dots = true;
  for (const char *p = name; *p; p++) {
    if (*p == ':') return true;
    if (*p != '.' && (*p < '0' || *p > '9')) digits_and_dots = false;
  }
  return digits_and_dots;
}

// The name the server's certificate must carry: the host name the caller
// connected to, else the address the socket is connected to (IPv4).
bool server_name_of(int32_t socket, const char *host, char (&out)[SSL_MATCH_NAME_LEN]) {
  if (host) {
    // Fits only because nimb_ssl_secure_socket_host has already refused a host of
    // SSL_MATCH_NAME_LEN characters or more; a new caller must make the same check.
    memcpy(out, host, strlen(host) + 1);
    return true;
  }
  zubo_sockaddr_in peer{};
  uint32_t length = sizeof peer;
  if (zubo_getpeername(socket, &peer, &length) != 0 || peer.sin_family != ZUBO_AF_INET) return false;
  // The address is kept in network byte order, so reading it byte by byte gives the dotted numbers
  // in their written order on any processor.
  const auto *a = reinterpret_cast<const uint8_t *>(&peer.sin_addr);
  snprintf(out, sizeof out, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  return true;
}

void trace_head(const uint8_t *buf, uint32_t size) {
  char hex[24 * 2 + 1] = {0};
  // Each step writes two digits and a terminator, which the next step overwrites. Byte 23 lands at
  // offsets 46 and 47 with its terminator at 48, the last place in the array.
  for (uint32_t i = 0; i < size && i < 24; i++) snprintf(hex + 2 * i, 3, "%02x", buf[i]);
  SSL_TRACE_1("nimb_ssl_cert_store: CA %s", hex);
}

}  // namespace

extern "C" uint16_t _nimb_SSL_Get_Version(uint32_t index) { return index < NIMB_SSL_PROTOCOLS ? kVersions[index] : 0; }

extern "C" uint16_t _nimb_SSL_Get_CipherSuite(uint32_t index) {
  return index < NIMB_SSL_CIPHER_SUITES ? kSuites[index] : 0;
}

extern "C" nimb_ssl_ctxt nimb_ssl_create_ctxt(void) {
  auto *box = static_cast<ssl_ctxt_box *>(nimb_os_calloc(1, sizeof(ssl_ctxt_box)));
  if (box) box->obj = SSL_obj_new(SSL_ROLE_CLIENT);
  // Both failures leave by one exit: a block without its SSL object is of no use, so it is
  // released and the caller sees only null.
  if (!box || !box->obj) {
    SSL_TRACE("nimb_ssl_create_context: no alloc SSL ctxt");
    nimb_os_free(box);
    return nullptr;
  }
  return box;
}

extern "C" void nimb_ssl_delete_ctxt(nimb_ssl_ctxt ctxt) {
  auto *box = static_cast<ssl_ctxt_box *>(ctxt);
  if (!box) return;
  // The object goes first, since the block holds the handle needed to free it.
  if (box->obj) SSL_obj_free(box->obj);
  memset(box, 0, sizeof *box);
  nimb_os_free(box);
}

// Every argument is checked before anything is allocated, so no refusal has memory to release.
// NIMB_SSL_INVALID means a bad argument, NIMB_SSL_FAILURE that memory ran out. A null cipher list
// is accepted when its count is 0.
extern "C" nimb_ssl_config nimb_ssl_create_config(nimb_ssl_config_req req, int32_t *result) {
  if (req.protVers >= NIMB_SSL_PROTOCOLS || req.count > NIMB_SSL_CIPHERS_MAX || (req.count && !req.cipher)) {
    set(result, NIMB_SSL_INVALID);
    return nullptr;
  }
  for (uint8_t i = 0; i < req.count; i++) {
    if (req.cipher[i] >= NIMB_SSL_CIPHER_SUITES) {
      set(result, NIMB_SSL_INVALID);
      return nullptr;
    }
  }
  if (req.authType > NIMB_SSL_AUTH_MAX) {
    set(result, NIMB_SSL_INVALID);
    return nullptr;
  }
  auto *c = static_cast<ssl_config_record *>(nimb_os_calloc(1, sizeof(ssl_config_record)));
  if (!c) {
    set(result, NIMB_SSL_FAILURE);
    return nullptr;
  }
  c->protVers = req.protVers;
  c->authType = req.authType;
  // The indexes are copied, so the caller's array need not outlive this call.
  if (req.count) memcpy(c->cipher, req.cipher, req.count);
  c->count = req.count;
  c->self = c;
  set(result, NIMB_SSL_OK);
  return c;
}

extern "C" int32_t nimb_ssl_delete_config(nimb_ssl_config config) {
  if (!config) {
    SSL_TRACE("nimb_ssl_delete_context: sslContextHndl NULL");
    return NIMB_SSL_FAILURE;
  }
  auto *c = static_cast<ssl_config_record *>(config);
  if (c->self != c) {
    SSL_TRACE("nimb_ssl_delete_context: internal check failed");
    return NIMB_SSL_FAILURE;
  }
  // Cleared before the block is released, so that its old contents no longer name themselves as a
  // live configuration.
  c->self = nullptr;
  nimb_os_free(c);
  return NIMB_SSL_OK;
}

extern "C" int32_t nimb_ssl_cert_store(uint32_t type, nimb_ssl_cert_info info, const char *name) {
  uint32_t kind = 0;
  if (!kind_of(type, &kind)) {
    SSL_TRACE("certInfo type check fail");
    return NIMB_SSL_FAILURE;
  }
  ssl_cert_info in{};
  in.kind = static_cast<uint8_t>(kind);
  // `in` points into this array and into the caller's buffers, so all of them must stay in place
  // until the store call at the end returns.
  ssl_cert_buf copies[NIMB_SSL_CA_MAX] = {};
  if (type == NIMB_SSL_CA_LIST) {
    const uint32_t n = info.ca_List.count;
    // The upper limit keeps the loop inside `copies`. One bad entry refuses the whole list, and
    // nothing has been stored by then.
    if (n < 1 || n > NIMB_SSL_CA_MAX) {
      SSL_TRACE_1("CA count check fail %d", n);
      return NIMB_SSL_FAILURE;
    }
    for (uint32_t i = 0; i < n; i++) {
      const nimb_ssl_ca_info *e = info.ca_List.ca_Info[i];
      if (!e) {
        SSL_TRACE_1("CA list info pointer check failed at %d", i);
        return NIMB_SSL_FAILURE;
      }
      if (!e->ca_Buf) {
        SSL_TRACE_1("CA list CA buf check failed at %d", i);
        return NIMB_SSL_FAILURE;
      }
      if (!e->ca_Size) {
        SSL_TRACE_1("CA list CA size check failed at %d", i);
        return NIMB_SSL_FAILURE;
      }
      copies[i] = {e->ca_Buf, e->ca_Size};
      in.info.ca_list.certs[i] = &copies[i];
      trace_head(e->ca_Buf, e->ca_Size);
    }
    in.info.ca_list.count = n;
  } else if (type == NIMB_SSL_CERTIFICATE) {
    in.info.cert.cert_buf = info.cert.cert_Buf;
    in.info.cert.cert_size = info.cert.cert_Size;
    in.info.cert.key_buf = info.cert.key_Buf;
    in.info.cert.key_size = info.cert.key_Size;
    in.info.cert.pass_key = info.cert.pass_Key;
  } else {
    // Only the PSK table is left here, as kind_of has turned away every type beyond it.
    in.info.psk.text = reinterpret_cast<const char *>(info.psk_Tbl.psk_Buf);
    in.info.psk.size = info.psk_Tbl.psk_Size;
  }
  return SSL_cert_convert_and_store(&in, name) != 0 ? NIMB_SSL_FAILURE : NIMB_SSL_OK;
}

extern "C" int32_t nimb_ssl_cert_load(nimb_ssl_ctxt ctxt, uint32_t type, const char *name) {
  auto *box = static_cast<ssl_ctxt_box *>(ctxt);
  uint32_t kind = 0;
  if (!box || !box->obj || !kind_of(type, &kind)) return NIMB_SSL_FAILURE;
  // Only a negative result is a failure here, whereas nimb_ssl_cert_store treats anything but 0 as
  // one.
  if (SSL_cert_load(box->obj, kind, name) < 0) {
    SSL_TRACE("nimb_ssl_cert_load zubo_Net_SSL_Cert_Load failed");
    return NIMB_SSL_FAILURE;
  }
  return NIMB_SSL_OK;
}

extern "C" int32_t nimb_ssl_cert_delete(uint32_t type, const char *name) {
  uint32_t kind = 0;
  if (!kind_of(type, &kind)) return NIMB_SSL_FAILURE;
  // The store's own result is passed on as it is, not mapped to NIMB_SSL_OK or NIMB_SSL_FAILURE.
  return SSL_cert_delete(name, kind);
}

extern "C" nimb_ssl_connection nimb_ssl_secure_socket(nimb_ssl_config config, nimb_ssl_ctxt ctxt, int32_t socket,
                                                      int32_t *result) {
  // Without a host name the certificate is matched against the peer's IPv4 address, and no server
  // name is sent.
  return nimb_ssl_secure_socket_host(config, ctxt, socket, nullptr, result);
}

extern "C" nimb_ssl_connection nimb_ssl_secure_socket_host(nimb_ssl_config config, nimb_ssl_ctxt ctxt, int32_t socket,
                                                           const char *host, int32_t *result) {
  auto *box = static_cast<ssl_ctxt_box *>(ctxt);
  // The const is cast away because the connection is noted in the record at the end.
  auto *c = const_cast<ssl_config_record *>(config_of(config));
  if (!c || !box) {
    set(result, NIMB_SSL_FAILURE);
    return nullptr;
  }
  const uint16_t version = _nimb_SSL_Get_Version(c->protVers);
  if (!version) {
    SSL_TRACE("nimb_ssl_create_context: no TLS ver");
    set(result, NIMB_SSL_INVALID);
    return nullptr;
  }
  // A name of exactly SSL_MATCH_NAME_LEN characters is refused too, since its terminator would not
  // fit in `match_name`.
  if (host && (!host[0] || strnlen(host, SSL_MATCH_NAME_LEN) >= SSL_MATCH_NAME_LEN)) {
    SSL_TRACE("nimb_ssl_secure_socket: host name empty or too long");
    set(result, NIMB_SSL_INVALID);
    return nullptr;
  }
  SSL_config cfg{};
  cfg.protocol = version;
  // Indexes become suite codes here, in the caller's order; places past the count stay 0 from the
  // initialiser.
  for (uint8_t i = 0; i < c->count && i < SSL_MAX_CIPHERS; i++) cfg.cipher[i] = _nimb_SSL_Get_CipherSuite(c->cipher[i]);
  // Authentication checks the server's certificate whole: its chain
  // against the context's CA list, its name against the server's and its
  // dates against the module's clock, and tells the server with an alert
  // when a check fails. A chain of trust alone would take any certificate
  // the CA ever signed for anyone, expired or not. Without authentication
  // nothing is checked.
  const uint8_t verify = c->authType != 0 ? 1 : 0;
  // A socket not connected (yet) gives no name: the name check then
  // refuses every certificate at the handshake.
  if (verify && !server_name_of(socket, host, cfg.match_name))
    SSL_TRACE("nimb_ssl_secure_socket: no server name to check the certificate against");
  cfg.domain_check = verify;
  cfg.time_check = verify;
  cfg.send_alert = verify;
  cfg.max_frag_len = 0x4800;
  cfg.max_frag_len_neg_disable = 1;
  // The server learns which name was asked for (its certificate may
  // depend on it); an address is no name to send.
  if (host && !ip_literal(host)) {
    // This is the caller's pointer, not a copy, so `host` must stay valid while the connection is
    // configured.
    cfg.sni_name = host;
    cfg.sni_name_len = static_cast<uint16_t>(strlen(host));
  }
  const bool dtls = c->protVers == NIMB_SSL_DTLS_1_0 || c->protVers == NIMB_SSL_DTLS_1_2;
  // The connection is made only after all argument checks, so the exits above have nothing to
  // undo; each failure from here on must shut it down.
  const uint32_t con = SSL_con_new(box->obj, dtls ? SSL_PROTOCOL_DTLS : SSL_PROTOCOL_TLS);
  if (!con) {
    set(result, NIMB_SSL_FAILURE);
    return nullptr;
  }
  // The option is passed by address and size, so the one-byte flag is widened to a 32-bit variable
  // first.
  const uint32_t chain = verify;
  if (SSL_configure(con, &cfg) < 0 || SSL_Set_Extended_Option(con, SSL_OPT_VERIFY_PEER, &chain, sizeof chain) < 0) {
    SSL_TRACE("SSL configure failed");
    SSL_shutdown(con);
    set(result, NIMB_SSL_FAILURE);
    return nullptr;
  }
  // The socket is attached last, once the checks are configured. On failure the connection is shut
  // down and null returned.
  if (SSL_fd_set(con, socket) < 0) {
    SSL_shutdown(con);
    set(result, NIMB_SSL_FAILURE);
    return nullptr;
  }
  c->connection = con;
  set(result, NIMB_SSL_OK);
  // The handle is the connection's number carried in a pointer type and must never be
  // dereferenced. The number is not 0 here, so null stays free to mean failure.
  return reinterpret_cast<nimb_ssl_connection>(static_cast<uintptr_t>(con));
}

extern "C" int32_t nimb_ssl_connect(nimb_ssl_connection connection) {
  const uint32_t con = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(connection));
  const int32_t r = SSL_connect(con);
  // SSL_OK_HS is tested by name so that it counts as success whatever its sign.
  if (r >= 0 || r == SSL_OK_HS) {
    SSL_TRACE("The certificate is trusted");
    return NIMB_SSL_OK;
  }
  // The cases differ only in the message traced; the caller gets NIMB_SSL_FAILURE for each of
  // them.
  switch (r) {
  case SSL_ERR_BAD_DATES: SSL_TRACE("The certificate is expired"); break;
  case SSL_ERR_BAD_NAME: SSL_TRACE("The certificate is trusted, but the host name is not valid"); break;
  case SSL_ERR_NOT_VERIFIED: SSL_TRACE("The certificate is not trusted"); break;
  case SSL_ERR_TIME_UNKNOWN:
    SSL_TRACE("The certificate dates cannot be checked: the time of day is not known yet");
    break;
  default: SSL_TRACE_1("SSL connect failed (%d)", r); break;
  }
  // A failed handshake also ends the connection, so the caller must make a new one with
  // nimb_ssl_secure_socket before trying again.
  SSL_shutdown(con);
  return NIMB_SSL_FAILURE;
}

extern "C" int32_t nimb_ssl_write(nimb_ssl_connection connection, const void *buffer, int32_t length) {
  // The wrapper's result comes back unchanged, as it does from read and shutdown below, so callers
  // must not expect NIMB_SSL codes here.
  return SSL_write(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(connection)), buffer, length);
}

extern "C" int32_t nimb_ssl_read(nimb_ssl_connection connection, void *buffer, int32_t length) {
  return SSL_read(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(connection)), buffer, length);
}

extern "C" int32_t nimb_ssl_shutdown(nimb_ssl_connection connection) {
  return SSL_shutdown(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(connection)));
}
