// A CoAP session's connection to its peer: a UDP socket (IPv4 or IPv6) or a
// non-IP data socket, optionally under DTLS; made from the connection
// configuration, made again on a new local address or after a long idle
// spell, and closed.
#include <stdio.h>
#include <string.h>

#include "coap_engine.h"
#include "net_os.h"
#include "net_resolv.h"
#include "netmgr_service.h"
#include "zubo_dnsc.h"
#include "zubo_dss.h"
#include "zubo_socket.h"

// Opens, uses, re-makes and closes the connection a session holds. connection_create turns a
// configuration into a socket, a connection record and, when credentials are given, a DTLS
// handshake, then stores socket and record in the session. coap_buffer_send checks the idle time,
// goes through coap_session_resumption when it has run out, and hands the bytes to
// coap_connection_send. Resumption and coap_reconnect both close first, rebuild a configuration
// from what the session kept and call connection_create again. The session's sock, conn and
// ssl_obj are the shared state, and a sock of -1 marks a closed connection.
#define FILE_NAME "coap_connection"

namespace {

constexpr int32_t kSockLevel = -1;
constexpr int32_t kOptNonIpHandle = 0x10000;
constexpr uint32_t kCertKind = 1, kCaKind = 2, kPskKind = 3;

// Configurations carry addresses as 32-bit words, so this assumes pointers fit in 32 bits; a zero
// word becomes a null pointer, which the callers test as "not given".
void *ptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

uint16_t family_of(const uint8_t *sa) {
  uint16_t f;
  memcpy(&f, sa, 2);
  return f;
}

uint32_t sockaddr_len(uint16_t family) { return family == ZUBO_AF_INET6 ? 28u : 16u; }

// A socket address of family, port (host order) and address text; false
// when the text is not an address of the family.
bool build_addr(uint8_t out[COAP_SOCKADDR_LEN], uint16_t family, uint16_t port, const char *text) {
  // Clearing first matters: with no text the address bytes stay zero, which is what
  // coap_session_resumption later looks for in the session's local address.
  memset(out, 0, COAP_SOCKADDR_LEN);
  memcpy(out, &family, 2);
  // Swaps the two bytes for network order: port 5683 is 0x1633 and becomes 0x3316, which a
  // little-endian core stores as 16 33.
  const uint16_t nport = static_cast<uint16_t>(port << 8 | port >> 8);
  memcpy(out + 2, &nport, 2);
  if (!text || family == ZUBO_AF_NONIP) return true;
  // The address follows family and port at byte 4 for IPv4, and the flow field as well at byte 8
  // for IPv6. net_inet_pton gives 0 for success here.
  if (family == ZUBO_AF_INET) return net_inet_pton(ZUBO_AF_INET, text, out + 4) == 0;
  return net_inet_pton(ZUBO_AF_INET6, text, out + 8) == 0;
}

void addr_text(const uint8_t *sa, char *text, uint32_t size) {
  text[0] = '\0';
  const uint16_t f = family_of(sa);
  if (f == ZUBO_AF_INET)
    net_inet_ntop(ZUBO_AF_INET, sa + 4, text, size);
  else if (f == ZUBO_AF_INET6)
    net_inet_ntop(ZUBO_AF_INET6, sa + 8, text, size);
}

uint16_t port_of(const uint8_t *sa) {
  uint16_t p;
  memcpy(&p, sa + 2, 2);
  return static_cast<uint16_t>(p << 8 | p >> 8);
}

// An empty result stands for no name: rebuilt_config turns it back into a zero word. The old name
// is wiped even when src is null.
void copy_name(char dst[COAP_NAME_LEN], const char *src) {
  memset(dst, 0, COAP_NAME_LEN);
  if (src) snprintf(dst, COAP_NAME_LEN, "%s", src);
}

// Reads one entry of the credential table, an array of 32-bit addresses: 0 is the certificate, 1
// the CA, 2 the PSK and 3 the DI certificate. Null comes back both for a missing table and for a
// zero entry.
const char *name_word(const coap_connection_config *c, uint32_t index) {
  if (!c->credential_names) return nullptr;
  uint32_t w = 0;
  memcpy(&w, static_cast<const uint8_t *>(ptr(c->credential_names)) + 4 * index, 4);
  return static_cast<const char *>(ptr(w));
}

// The configuration that re-makes the session's connection (resumption and
// reconnection): what the session kept of the first one.
struct rebuilt_config {
  // cfg holds the addresses of the buffers below it, so the object must neither be copied nor go
  // out of scope before connection_create returns.
  coap_connection_config cfg{};
  char local[48]{}, peer[48]{};
  uint32_t names[4]{};
  SSL_config ssl{};

  rebuilt_config(coap_session *s, uint32_t handle, uint8_t resumption, const char *local_ip, uint16_t local_port,
                 const uint8_t *peer_addr, int32_t idle) {
    cfg.sec_mode = s->sec_mode;
    cfg.resumption_enabled = resumption;
    cfg.data_call_handle = handle;
    if (local_ip) snprintf(local, sizeof local, "%s", local_ip);
    cfg.local_ip = local[0] ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(local)) : 0;
    cfg.local_port = local_port;
    addr_text(peer_addr, peer, sizeof peer);
    cfg.peer_ip = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(peer));
    cfg.peer_port = port_of(peer_addr);
    cfg.family = family_of(peer_addr);
    cfg.resumed = s->resumed;
    cfg.resumption_idle_time = idle;
    cfg.disable_close_notify = s->disable_close_notify;
    if (s->sec_mode != ZUBO_COAP_SEC_NONE) {
      // A private copy is handed over because connection_create writes the configuration it is
      // given back into s->ssl_config with memcpy, whose source and destination must not overlap.
      ssl = s->ssl_config;
      cfg.ssl_config = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&ssl));
      auto word = [](const char *t) { return t[0] ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(t)) : 0u; };
      // Entry 3, the DI certificate, stays zero. The host name taken from it is already part of
      // the saved ssl_config, and both users of this type close with keep_tls set, which keeps the
      // ssl_obj it was loaded into.
      if (s->sec_mode == ZUBO_COAP_SEC_PSK) {
        names[2] = word(s->psk_name);
      } else {
        names[0] = word(s->cert_name);
        names[1] = word(s->ca_name);
      }
      cfg.credential_names = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(names));
    }
  }
};

// Common exit for failures once TLS set-up has begun. It also frees the session's ssl_obj, kept or
// new, so the next attempt starts with a fresh one. s->sock and s->conn need no repair, as
// connection_create has not stored the new values yet.
int32_t tls_fail(coap_session *s, coap_connection *conn, int32_t sock) {
  if (conn && conn->ssl) SSL_shutdown(conn->ssl);
  // Cleared so that coap_connection_free does not shut the same TLS connection down twice.
  if (conn) conn->ssl = 0;
  if (s->ssl_obj) SSL_obj_free(s->ssl_obj);
  s->ssl_obj = 0;
  zubo_socketclose(sock);
  coap_connection_free(conn);
  return COAP_CONN_TLS;
}

}  // namespace

extern "C" {

// Returns a descriptor the caller owns, or -1 with nothing left open. For a non-IP socket the data
// call handle takes the place of binding, and bind_flag is not looked at.
int32_t create_socket(const uint8_t *local, int bind_flag, uint32_t data_call_handle) {
  const uint16_t family = family_of(local);
  int32_t sock;
  if (family == ZUBO_AF_NONIP) {
    coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP: Binding to NON-IP Socket with Call Handle: %d\n ",
             static_cast<int>(data_call_handle));
    sock = zubo_socket(ZUBO_AF_NONIP, ZUBO_SOCK_NONIP, 0);
  } else {
    char text[48];
    addr_text(local, text, sizeof text);
    coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP: Binding to IP :%s \n ", text);
    sock = zubo_socket(family, ZUBO_SOCK_DGRAM, 0);
  }
  if (sock < 0) {
    coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP: Create Socket failed\n");
    return -1;
  }
  // Seconds and microseconds: a read gives up after one second. Failing to set a time-out is
  // logged and the socket is still used, whereas a refused call handle or a failed bind below is
  // final.
  const uint32_t tv[2] = {1, 0};
  if (zubo_setsockopt(sock, kSockLevel, ZUBO_SO_RCVTIMEO, tv, sizeof tv) != 0)
    coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP: Set sock failed\n");
  // A sender holds its session's mutex, which the task "coap" takes before
  // it reads: a wait for packet buffers that only those reads give back
  // must end (a DTLS record goes through the TLS layer, which takes no
  // flags, so this bounds its sends too).
  const uint32_t send_tv[2] = {0, COAP_SEND_WAIT_MS * 1000u};
  if (family != ZUBO_AF_NONIP && zubo_setsockopt(sock, kSockLevel, ZUBO_SO_SNDTIMEO, send_tv, sizeof send_tv) != 0)
    coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP: Set sock failed\n");
  if (family == ZUBO_AF_NONIP) {
    if (zubo_setsockopt(sock, kSockLevel, kOptNonIpHandle, &data_call_handle, 4) != 0) {
      coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP: Set sock failed for NON IP DataCall Handle\n");
      zubo_socketclose(sock);
      return -1;
    }
  } else if (bind_flag && zubo_bind(sock, local, sockaddr_len(family)) != 0) {
    coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP: Bind failed in create_socket\n");
    if (family == ZUBO_AF_INET6) {
      int32_t err = 0;
      uint32_t len = sizeof err;
      const int32_t r = zubo_getsockopt(sock, kSockLevel, ZUBO_SO_ERROR, &err, &len);
      coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP: zubo_getsockopt(SOL_SOCKET:SO_ERROR) returned %d \n",
               static_cast<int>(r));
      coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP: errno for failed bind: %d \n", static_cast<int>(err));
    }
    zubo_socketclose(sock);
    return -1;
  }
  return sock;
}

coap_connection *coap_connection_new(int32_t sock, const uint8_t *peer, uint32_t peer_len) {
  auto *c = static_cast<coap_connection *>(coap_mem_alloc(nullptr, sizeof(coap_connection)));
  if (!c) return nullptr;
  memset(c, 0, sizeof *c);
  c->sock = sock;
  memcpy(c->peer, peer, peer_len > COAP_SOCKADDR_LEN ? COAP_SOCKADDR_LEN : peer_len);
  c->peer_len = peer_len;
  c->last_packet_time = coap_now_secs();
  coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP : Updated last packet time\n");
  return c;
}

// Releases the record and its TLS connection but not the socket, which is closed separately. After
// coap_close_connection or tls_fail ssl is already 0, and just the memory is given back.
void coap_connection_free(coap_connection *conn) {
  if (!conn) return;
  if (conn->ssl) SSL_shutdown(conn->ssl);
  coap_mem_free(nullptr, conn);
}

// The result points into buffer, so it is valid as long as the caller keeps that; null means the
// text was refused. The scheme is skipped and a port is cut off: a host followed by ":5684" comes
// back as the host alone.
const char *coap_uri_get_host(const char *uri, char buffer[64]) {
  memset(buffer, 0, 64);
  if (!uri) return nullptr;
  const size_t len = strlen(uri);
  // A URI that does not fit is refused rather than cut.
  if (len > 63 || len <= 7 || (strncmp(uri, "coaps://", 8) != 0 && strncmp(uri, "coap://", 7) != 0)) {
    coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP: host parsing from identifier is failed");
    return nullptr;
  }
  memcpy(buffer, uri, len);
  char *host = buffer + (uri[4] == 's' ? 8 : 7);
  // An IPv6 literal stands in brackets because it contains colons itself: the text is cut at the
  // closing bracket, which drops a port after it too. Without brackets the last colon starts the
  // port.
  if (*host == '[') {
    host++;
    char *end = strchr(host, ']');
    if (!end) {
      coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP: host parsing from identifier is failed");
      return nullptr;
    }
    *end = '\0';
  } else if (char *colon = strrchr(host, ':')) {
    *colon = '\0';
  }
  coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP_LOG_INFO: Identifier %s\r\n", host);
  return host;
}

// Answers 0 when the host in the identifier is a literal address of the family or resolves through
// the data call's DNS servers, and -1 otherwise. The resolved address stays in a local: the caller
// learns that the name resolves, not where to.
int coap_resolve_identifier(const uint8_t *identifier, uint32_t data_call_handle, uint16_t family) {
  if (!data_call_handle || !identifier) {
    coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP: identifier or ifname is null");
    return -1;
  }
  char buffer[64];
  char text[SSL_DI_IDENTIFIER_LEN];
  memcpy(text, identifier + 1, sizeof text - 1);
  text[sizeof text - 1] = '\0';
  const char *host = coap_uri_get_host(text, buffer);
  if (!host) return -1;
  if (family != ZUBO_AF_INET && family != ZUBO_AF_INET6) {
    coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "Incorrect IP type %d \n", family);
    return -1;
  }
  uint8_t literal[16];
  if (net_inet_pton(family, host, literal) == 0) {
    coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP: identifier is IPv4 literal and no need to resolve further %s\n",
             host);
    return 0;
  }
  auto h = reinterpret_cast<zubo_DSS_Hndl>(static_cast<uintptr_t>(data_call_handle));
  uint32_t count = 0;
  netmgr_addr_record records[4];
  // The record array has four places, so a larger count is capped: 6 addresses ask for 4. Of these
  // the first one alone supplies the DNS servers.
  if (zubo_DSS_Get_IP_Addr_Count(h, &count) != 0 || count == 0 ||
      zubo_DSS_Get_IP_Addr(h, records, count > 4 ? 4 : count) != 0) {
    coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "LWM2M_LOG : Failed to get primary and secondary DNS IP Address %d\n",
             -1);
    return -1;
  }
  char iface[20] = {};
  if (zubo_DSS_Get_Device_Name(h, iface, sizeof iface) != 0) {
    coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "LWM2M_LOG : Fetching iface name failed \n");
    return -1;
  }
  // Once the DNS client has started, the code below has no early return until command 2 is issued
  // after the lookup. A new error exit in between would leave the client as command 1 put it.
  int r = zubo_dnsc_command(1);
  if (r != 0) {
    coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP : DNS client start failed %d\n", r);
    return -1;
  }
  static const uint8_t zero[16] = {};
  // The record names its family in the call manager's codes, not the stack's.
  const bool v6 = records[0].family == NETMGR_FAMILY_V6;
  // The length follows the record's own family: 4 bytes for IPv4, 16 for IPv6. A server address
  // that is zero over that length counts as not given and is not added.
  const uint32_t alen = v6 ? 16u : 4u;
  char dns[48];
  if (memcmp(records[0].dns_primary, zero, alen) != 0) {
    net_inet_ntop(v6 ? ZUBO_AF_INET6 : ZUBO_AF_INET, records[0].dns_primary, dns, sizeof dns);
    if ((r = zubo_dnsc_add_server(dns, 0, iface)) != 0)
      coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "LWM2M_LOG : Addding Primary DNS Server failed %d\n", r);
  }
  if (memcmp(records[0].dns_secondary, zero, alen) != 0) {
    net_inet_ntop(v6 ? ZUBO_AF_INET6 : ZUBO_AF_INET, records[0].dns_secondary, dns, sizeof dns);
    if ((r = zubo_dnsc_add_server(dns, 1, iface)) != 0)
      coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "LWM2M_LOG : Addding Secondary DNS Server failed %d\n", r);
  }
  coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP : Trying DNS resolve for %s on %s\n", host, iface);
  zubo_dnsc_server_entry addr{};
  addr.family = family;
  r = zubo_dnsc_reshost(host, &addr, iface);
  // Issued before r is tested, so that success and failure both pass through it.
  zubo_dnsc_command(2);
  if (r != 0) {
    coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP: DNS Server not resolved %d\n", r);
    return -1;
  }
  coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP: Intentifer is resolved to %s\n", host);
  return 0;
}

// Returns COAP_CONN_OK or an error code; on an error after the socket was opened, socket and
// record are released here. An earlier connection is not closed by this method:
// coap_session_resumption and coap_reconnect close and free theirs before they call it.
int32_t connection_create(coap_session *s, const coap_connection_config *c) {
  if (!s || !c) return COAP_CONN_MISSING;
  if (c->family == ZUBO_AF_NONIP && !c->data_call_handle) return COAP_CONN_MISSING;
  const char *peer_text = static_cast<const char *>(ptr(c->peer_ip));
  if (c->family != ZUBO_AF_NONIP)
    coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP : connection_create() to host %s port %d\n",
             peer_text ? peer_text : "", c->peer_port);
  uint8_t local[COAP_SOCKADDR_LEN];
  const char *local_text = static_cast<const char *>(ptr(c->local_ip));
  const int bind_flag = local_text != nullptr || c->local_port != 0;
  if (!build_addr(local, c->family, c->local_port, local_text)) return COAP_CONN_SOCKET;
  s->next_mid = static_cast<uint16_t>(secure_random_u32());
  // Until the new socket is stored at the end, a send finds -1 and is refused by coap_buffer_send.
  s->sock = -1;
  memcpy(s->local, local, sizeof local);
  s->idle_time = c->resumption_idle_time;
  s->resumed = c->resumed ? 1 : 0;
  const int32_t sock = create_socket(local, bind_flag, c->data_call_handle);
  if (sock < 0) {
    coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP : Socket creation failed\n");
    return COAP_CONN_SOCKET;
  }
  s->invalid = 0;
  uint8_t peer[COAP_SOCKADDR_LEN];
  // build_addr accepts a null text, so the second test is what refuses an IP connection without a
  // peer address. A non-IP peer carries family and port alone.
  if (!build_addr(peer, c->family, c->peer_port, c->family == ZUBO_AF_NONIP ? nullptr : peer_text) ||
      (c->family != ZUBO_AF_NONIP && !peer_text)) {
    zubo_socketclose(sock);
    return COAP_CONN_SOCKET;
  }
  coap_connection *conn = coap_connection_new(sock, peer, sockaddr_len(c->family));
  coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP: Created the socket with fd %d\n", static_cast<int>(sock));
  if (!conn) {
    coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP : Connection creation failed.\r\n");
    zubo_socketclose(sock);
    return COAP_CONN_SOCKET;
  }
  // Both parts are needed for DTLS; with one of them missing the connection is plain and
  // s->sec_mode is set to match, whatever c->sec_mode says.
  const bool tls = c->ssl_config && c->credential_names;
  // Connecting a UDP socket sends nothing: it fixes the peer, which the TLS layer relies on since
  // it is given just the descriptor.
  if (c->family != ZUBO_AF_NONIP && zubo_connect(sock, peer, sockaddr_len(c->family)) < 0) {
    coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP: zubo_connect failed closing socket %d\n",
             static_cast<int>(sock));
    zubo_socketclose(sock);
    coap_connection_free(conn);
    return COAP_CONN_SOCKET;
  }
  if (!tls) {
    s->sec_mode = ZUBO_COAP_SEC_NONE;
  } else {
    // An ssl_obj left from the connection before is used again, which is what closing with
    // keep_tls is for.
    if (!s->ssl_obj) {
      s->ssl_obj = SSL_obj_new(SSL_ROLE_CLIENT);
      if (!s->ssl_obj) {
        coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP:Error: Unable to create SSL contextclosing socket %d\n",
                 static_cast<int>(sock));
        return tls_fail(s, conn, sock);
      }
    }
    s->idle_time = c->resumption_idle_time;
    s->sec_mode = c->sec_mode;
    s->disable_close_notify = c->disable_close_notify;
    auto *cfg = static_cast<SSL_config *>(ptr(c->ssl_config));
    const char *cert = name_word(c, 0), *ca = name_word(c, 1), *psk = name_word(c, 2), *di = name_word(c, 3);
    if (c->sec_mode == ZUBO_COAP_SEC_PSK) {
      coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP: ssl_cfg->sec_mode is : %d\n", c->sec_mode);
      coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP: Loading PSK certificate: %s\n", psk ? psk : "");
      copy_name(s->psk_name, psk);
      if (!psk || SSL_cert_load(s->ssl_obj, kPskKind, psk) < 0) {
        coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP: Unable to load %s from FLASH\n", psk ? psk : "");
        return tls_fail(s, conn, sock);
      }
    } else if (c->sec_mode == ZUBO_COAP_SEC_CERT) {
      // A CA name takes precedence, and the DI entry is then not looked at. The CA's name is kept
      // after a successful load, so a re-made connection asks for a CA that was there; after a
      // failed load the handshake result decides.
      if (ca) {
        if (SSL_cert_load(s->ssl_obj, kCaKind, ca) < 0)
          coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP: Unable to load %s from FLASH\n", ca);
        else
          copy_name(s->ca_name, ca);
      } else if (di) {
        // The DI certificate names its own server: the identifier read from it must resolve, and
        // its host becomes the name set for the handshake to check.
        uint8_t identifier[SSL_DI_IDENTIFIER_LEN] = {};
        if (SSL_cert_load_get_identifier(s->ssl_obj, identifier, di) < 0) {
          coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR,
                   "COAP: Unable to load DI Certificate %s from FLASH and get Identifier\n", di);
          return tls_fail(s, conn, sock);
        }
        coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP: zubo_Net_SSL_Cert_Load_Get_Identifier \n");
        copy_name(s->di_name, di);
        if (coap_resolve_identifier(identifier, c->data_call_handle, c->family) != 0) {
          coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR,
                   "COAP: Unable to find and resolve Ref Indentifier from DI Cert %d\n", -1);
          return tls_fail(s, conn, sock);
        }
        char buffer[64];
        char text[SSL_DI_IDENTIFIER_LEN];
        memcpy(text, identifier + 1, sizeof text - 1);
        text[sizeof text - 1] = '\0';
        cfg->domain_check = 1;
        memset(cfg->match_name, 0, sizeof cfg->match_name);
        if (const char *host = coap_uri_get_host(text, buffer))
          snprintf(cfg->match_name, sizeof cfg->match_name, "%s", host);
        coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP: cfg->verify.match_Name(IP non-literal case) : %s\n",
                 cfg->match_name);
      }
      if (cert) {
        coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP: ssl_cfg->sec_mode is : %d\n", c->sec_mode);
        copy_name(s->cert_name, cert);
        if (SSL_cert_load(s->ssl_obj, kCertKind, cert) < 0) {
          coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP: Unable to load from FLASH CERT,closing socket %d\n",
                   static_cast<int>(sock));
          return tls_fail(s, conn, sock);
        }
      }
    }
    // Saved after the DI branch has filled in the host name, so that a re-made connection uses the
    // same name without reading the DI certificate again.
    memcpy(&s->ssl_config, cfg, sizeof(SSL_config));
    conn->ssl = SSL_con_new(s->ssl_obj, SSL_PROTOCOL_DTLS);
    if (!conn->ssl) {
      coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR,
               "COAP:SSL configure failed (Unable to create SSL context),closing socket %d\n", static_cast<int>(sock));
      return tls_fail(s, conn, sock);
    }
    if (c->disable_close_notify == 1) {
      coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP: disable Close-Notify in SSL");
      const uint32_t one = 1;
      SSL_Set_Extended_Option(conn->ssl, SSL_OPT_NO_CLOSE_NOTIFY, &one, sizeof one);
    }
    int32_t r = SSL_configure(conn->ssl, cfg);
    if (r < 0) {
      coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP: SSL configure failed (%d)\r\n", static_cast<int>(r));
      return tls_fail(s, conn, sock);
    }
    if (SSL_fd_set(conn->ssl, sock) != 0) {
      coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP: zubo_Net_SSL_Fd_Set Failedclosing socket %d\n",
               static_cast<int>(sock));
      return tls_fail(s, conn, sock);
    }
    r = SSL_connect(conn->ssl);
    switch (r) {
    case SSL_OK_HS: coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP: The certificate is trusted\n"); break;
    case SSL_ERR_BAD_DATES:
      coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP: The certificate is expired,closing socket %d\n",
               static_cast<int>(sock));
      return tls_fail(s, conn, sock);
    case SSL_ERR_BAD_NAME:
      coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR,
               "COAP: The certificate is trusted, but the host name is not valid,closing socket %d\n",
               static_cast<int>(sock));
      return tls_fail(s, conn, sock);
    case SSL_ERR_NOT_VERIFIED:
      coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR,
               "COAP: The SSL certificate of the peer is not trusted, closing socket %d\n", static_cast<int>(sock));
      return tls_fail(s, conn, sock);
    default:
      // Only a completed, trusted handshake connects: any other result,
      // negative or not, leaves the peer unchecked.
      coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP: SSL connect failed (%d),closing socket %d\n",
               static_cast<int>(r), static_cast<int>(sock));
      return tls_fail(s, conn, sock);
    }
  }
  // Stored once everything has succeeded, so the session does not see a half-made connection.
  s->sock = sock;
  s->conn = conn;
  // Transactions created before there was a connection have no handle yet and get this one; those
  // that have a handle keep it.
  for (coap_transaction *t = s->transactions; t; t = t->next)
    if (!t->session_handle) t->session_handle = conn;
  conn->data_call_handle = c->data_call_handle;
  conn->resumption_enabled = c->resumption_enabled ? 1 : 0;
  conn->last_packet_time = coap_now_secs();
  // Raised last, so that whoever wakes on the signal finds sock and conn in place.
  vekt_signal_set(&coap_signal, COAP_SIGNAL_CONNECTED);
  return COAP_CONN_OK;
}

// Returns 0 once all bytes are handed over and -1 on the first failure. A zero conn->ssl selects
// plain datagrams; a length of 0 sends nothing and succeeds.
int32_t coap_connection_send(coap_connection *conn, const uint8_t *buffer, uint32_t length) {
  coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP: Sedning info to port [%d], ip [%u]\n", port_of(conn->peer),
           0u);
  uint32_t sent = 0;
  while (sent < length) {
    int32_t n;
    if (!conn->ssl) {
      coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP: zubo_sendto()\n");
      // Under the engine mutex a send short of buffers fails at once (the
      // datagram is lost, as on the way); others wait at most the socket's
      // send time-out.
      const int32_t flags = coap_engine_held() ? ZUBO_MSG_DONTWAIT : 0;
      n = zubo_sendto(conn->sock, buffer + sent, static_cast<int32_t>(length - sent), flags, conn->peer,
                      conn->peer_len);
    } else {
      n = SSL_write(conn->ssl, buffer + sent, static_cast<int32_t>(length - sent));
      coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP: zubo_Net_SSL_Write returns: %d\n", static_cast<int>(n));
    }
    if (n < 0) {
      coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP: : Failed to send [%d]\n",
               static_cast<int>(zubo_errno(conn->sock)));
      return -1;
    }
    // A datagram goes whole or not at all: nothing sent is a failure too.
    if (n == 0) return -1;
    sent += static_cast<uint32_t>(n);
  }
  coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP: Sent %d bytes to server\n", static_cast<int>(sent));
  return 0;
}

// Returns 0, COAP_INTERNAL_5_00, or COAP_SEND_RESUMPTION_FAILED when the idle connection could not
// be made again. s->conn may be a different record afterwards, so callers must not hold on to the
// old pointer.
int32_t coap_buffer_send(coap_session *s, const uint8_t *buffer, uint32_t length, uint32_t app_data,
                         coap_transaction *t) {
  (void)app_data;
  if (!s) {
    coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP: failed sending %lu bytes, missing Context\r\n",
             static_cast<unsigned long>(length));
    return COAP_INTERNAL_5_00;
  }
  // A closed connection (its socket closed, its TLS shut down) may still be
  // the session's record until it is made again: what went through it now
  // would go in the clear, through a descriptor another socket may hold.
  if (!s->conn || s->sock < 0) {
    coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP: failed sending %lu bytes, missing connection\r\n",
             static_cast<unsigned long>(length));
    return COAP_INTERNAL_5_00;
  }
  coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP: Is Resumption Enabled for Client %d ",
           static_cast<int>(s->conn->resumption_enabled));
  const uint32_t now = coap_now_secs();
  // Idle means strictly longer than idle_time: with 30 seconds and a last packet at 100, time 130
  // still sends directly and 131 re-makes the connection. An idle_time of zero or less turns this
  // off. Of a transaction's sends the first (send_count 1) can trigger it, so a retransmission
  // does not replace the connection.
  if (s->conn->last_packet_time && s->idle_time > 0 &&
      now - s->conn->last_packet_time > static_cast<uint32_t>(s->idle_time) && (!t || t->send_count == 1)) {
    // Set before the call because rebuilt_config copies it into the new configuration.
    s->resumed = 1;
    if (t)
      coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO,
               "coap_buffer_send: calling coap_session_resumption: contextP:%x conn:%x transactionList:%x",
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(s)),
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(s->conn)),
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(t)));
    else
      coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "coap_buffer_send: calling coap_session_resumption: contextP:%x conn:%x",
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(s)),
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(s->conn)));
    if (coap_session_resumption(s, s->conn, s->idle_time) != 0) {
      coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "coap_resumption failed !!");
      return COAP_SEND_RESUMPTION_FAILED;
    }
    // The old handle named the record that resumption has freed.
    if (t) t->session_handle = s->conn;
    coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "Coap_resumption successful: new_targetSessionH: %x",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(s->conn)));
  }
  s->conn->last_packet_time = now;
  if (coap_connection_send(s->conn, buffer, length) != 0) {
    coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP: failed sending %lu bytes\r\n",
             static_cast<unsigned long>(length));
    return COAP_INTERNAL_5_00;
  }
  return 0;
}

// Replaces the session's connection by one to the same peer, keeping the ssl_obj for it. Returns
// the result of connection_create, or 0 without doing anything when s or conn is null. On failure
// the session is left with no connection record.
int32_t coap_session_resumption(coap_session *s, coap_connection *conn, int32_t idle_time) {
  if (!s || !conn) return 0;
  coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "coap_session_resumption: hndl->sslctx %d : conn->ssl%d",
           static_cast<int>(s->ssl_obj), static_cast<int>(conn->ssl));
  coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "coap_session_resumption: Session Resumption Timeout %d ",
           static_cast<int>(idle_time));
  // What is needed from conn is copied out now, since the record is freed below, before
  // connection_create runs.
  const uint32_t handle = conn->data_call_handle;
  const uint8_t resumption = static_cast<uint8_t>(conn->resumption_enabled);
  uint8_t peer[COAP_SOCKADDR_LEN];
  memcpy(peer, conn->peer, sizeof peer);
  char local_text[48];
  addr_text(s->local, local_text, sizeof local_text);
  char port_text[8];
  snprintf(port_text, sizeof port_text, "%hd", static_cast<short>(port_of(peer)));
  char peer_text[48];
  addr_text(peer, peer_text, sizeof peer_text);
  coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "coap_session_resumption: Desitnation host:%s Port:%s", peer_text,
           port_text);
  coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "coap_session_resumption: Calling close connection");
  coap_close_connection(conn, s, 1);
  coap_connection_free(s->conn);
  s->conn = nullptr;
  static const uint8_t zero[16] = {};
  // An all-zero local address means none was given, so none is passed on: with port 0 as well, the
  // new socket is left unbound just like the first. The address is 16 bytes from offset 8 for
  // IPv6, and 4 from offset 4 otherwise.
  const bool any = memcmp(s->local + (family_of(s->local) == ZUBO_AF_INET6 ? 8 : 4), zero,
                          family_of(s->local) == ZUBO_AF_INET6 ? 16 : 4) == 0;
  rebuilt_config rc(s, handle, resumption, any ? nullptr : local_text, port_of(s->local), peer, idle_time);
  if (s->sec_mode == ZUBO_COAP_SEC_NONE) return connection_create(s, &rc.cfg);
  coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "coap_session_resumption: Resuming session with Desitnation host:%s Port:%s",
           peer_text, port_text);
  const int32_t r = connection_create(s, &rc.cfg);
  coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "coap_session_resumption: Resumption successful New Session:%d",
           static_cast<int>(r));
  return r;
}

// Moves the session to a new local address. Transactions under way are ended, whereas
// coap_session_resumption leaves them in the list. The local port is not kept: port 0 lets the
// stack choose one.
int32_t coap_reconnect(coap_session *s, coap_connection *conn, const char *local_ip, int32_t idle_time) {
  if (!s || !conn || !local_ip) return COAP_CONN_MISSING;
  coap_pool *pool = coap_session_pool(s, nullptr);
  if (pool) coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP:coap_reconnect USPACE POOL\n");
  s->resumed = 1;
  uint8_t peer[COAP_SOCKADDR_LEN];
  memcpy(peer, conn->peer, sizeof peer);
  const uint32_t handle = conn->data_call_handle;
  const uint8_t resumption = static_cast<uint8_t>(conn->resumption_enabled);
  coap_close_connection(conn, s, 1);
  // Every transaction under way is told it ended without an answer before
  // the new connection exists.
  while (coap_transaction *t = s->transactions) {
    // The report is allocated before the transaction is unlinked, so running out of memory leaves
    // it in the list, with the socket closed and the old record still in s->conn.
    coap_transaction_report *r = coap_transaction_report_new(t, pool);
    if (!r) {
      if (pool) coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "USPACE Memory Allocation Failed \n");
      coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP: RECONNECT Memory Allocation Failed \n");
      return COAP_CONN_MISSING;
    }
    coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO,
             pool ? "COAP: RECONNECTTransaction callback Called in Module Mode\n"
                  : "COAP:RECONNECT Transaction callback Called in Kernel Mode\n");
    coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP: RECONNECT Calling callbacks before flushing the packets\n");
    // Unlinked before delivery and freed after it: the list no longer holds t while the report
    // goes out, yet t itself is still valid.
    coap_transaction_remove(s, t);
    coap_transaction_report_deliver(s, t, r, nullptr, pool);
    coap_transaction_free(t, pool);
  }
  coap_connection_free(s->conn);
  s->conn = nullptr;
  const uint16_t family = family_of(peer);
  if (!build_addr(s->local, family, 0, local_ip)) return COAP_CONN_SOCKET;
  char port_text[8];
  snprintf(port_text, sizeof port_text, "%hd", static_cast<short>(port_of(peer)));
  char peer_text[48];
  addr_text(peer, peer_text, sizeof peer_text);
  coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP : Reconnecting to %s : %s mode %d", peer_text, port_text,
           s->sec_mode);
  rebuilt_config rc(s, handle, resumption, local_ip, 0, peer, idle_time);
  return connection_create(s, &rc.cfg);
}

// Closes the socket and ends TLS but does not free conn, which stays with the caller. keep_tls
// leaves the ssl_obj for a connection about to be re-made; without it the next DTLS connection
// builds a new one. A null conn skips the TLS part and still closes the socket.
void coap_close_connection(coap_connection *conn, coap_session *s, int keep_tls) {
  coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "coap : coap_close_connection()");
  if (conn && s) {
    if (conn->ssl) SSL_shutdown(conn->ssl);
    conn->ssl = 0;
    if (!keep_tls && s->ssl_obj) {
      SSL_obj_free(s->ssl_obj);
      s->ssl_obj = 0;
    }
    coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "coap_close_connection : session to delete %x\n",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(s)));
  }
  if (!s) {
    coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "coap: CoAP APP data NULL\n");
    return;
  }
  coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "coap: Closing the socket with fd %d\n", static_cast<int>(s->sock));
  // A second call ends here, so closing twice does not close a descriptor that may by now belong
  // to another socket.
  if (s->sock == -1) return;
  zubo_socketclose(s->sock);
  s->sock = -1;
  s->invalid = 0;
  coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "coap: Marked the socket as Invalid \n");
}

// Compares identity, not peer addresses: two records for the same peer count as different.
int coap_session_is_same(const void *a, const void *b) { return a == b ? 1 : 0; }

}  // extern "C"
