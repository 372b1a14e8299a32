// Engine objects and connections on mbed TLS. mbed TLS reads and writes
// through the connection's own buffers (custom BIO callbacks), never a socket:
// the caller moves bytes between those buffers and the network. DTLS time-outs
// come from the caller too, so the engine keeps no clock of its own.
#include "shark_ssl.h"
#include "shark_ssl_form.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/oid.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_cache.h>
#include <mbedtls/ssl_cookie.h>
// The handshake record tells whether the server took the offered session.
#include <mbedtls/ssl_internal.h>
#include <mbedtls/ssl_ciphersuites.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

using namespace sharkssl;

extern "C" const uint16_t sharkssl_cipher_suites[55] = {
    0x00A9, 0x00AF, 0x008D, 0x00A8, 0x00AE, 0x008C, 0xC0A8, 0xC02C, 0xC024, 0xC02B, 0xC023, 0xC00A, 0xC009, 0xC02E,
    0xC026, 0xC02D, 0xC025, 0xC005, 0xC004, 0xC030, 0xC028, 0xC02F, 0xC027, 0xC014, 0xC013, 0xC032, 0xC02A, 0xC031,
    0xC029, 0xC00F, 0xC00E, 0x009F, 0xC09F, 0xC0A3, 0x006B, 0x0039, 0x009E, 0xC09E, 0xC0A2, 0x0067, 0x0033, 0x009D,
    0xC09D, 0xC0A1, 0x003D, 0x0035, 0x009C, 0xC09C, 0xC0A0, 0x003C, 0x002F, 0xCC14, 0xCC13, 0xCC15, 0xC0AE};

namespace {

constexpr uint16_t default_input_size = 5000;
constexpr unsigned max_chosen_suites = 8;
constexpr size_t max_verdicts = 4;

// The DER certificates of a chain, each after its length, and the flags its
// verification against the object's CA list gave.
struct chain_verdict {
  std::vector<uint8_t> chain;
  uint32_t flags;
};

// The three ChaCha20-Poly1305 suites of the table carry their pre-standard
// numbers; mbed TLS has only the standard ones, which take their place.
int mbed_suite_id(uint16_t iana) {
  switch (iana) {
  case 0xCC13: return 0xCCA8;
  case 0xCC14: return 0xCCA9;
  case 0xCC15: return 0xCCAA;
  default: return iana;
  }
}

// Every curve mbed TLS offers, with the cheapest of this processor's first:
// a peer that takes the client's order (openssl does) would otherwise key
// each handshake on P-521, the library's first, at nearly four times
// P-256's cost. P-256 stays ahead of X25519, whose ladder costs mbed TLS a fifth more.
constexpr mbedtls_ecp_group_id preferred_curves[] = {MBEDTLS_ECP_DP_SECP256R1, MBEDTLS_ECP_DP_CURVE25519,
                                                     MBEDTLS_ECP_DP_SECP384R1, MBEDTLS_ECP_DP_SECP521R1};

const mbedtls_ecp_group_id *curve_order() {
  static const std::vector<mbedtls_ecp_group_id> order = [] {
    std::vector<mbedtls_ecp_group_id> v;
    const mbedtls_ecp_group_id *all = mbedtls_ecp_grp_id_list();
    auto offered = [all](mbedtls_ecp_group_id id) {
      for (const mbedtls_ecp_group_id *g = all; *g != MBEDTLS_ECP_DP_NONE; g++)
        if (*g == id) return true;
      return false;
    };
    for (mbedtls_ecp_group_id id : preferred_curves)
      if (offered(id)) v.push_back(id);
    for (const mbedtls_ecp_group_id *g = all; *g != MBEDTLS_ECP_DP_NONE; g++)
      if (std::find(v.begin(), v.end(), *g) == v.end()) v.push_back(*g);
    v.push_back(MBEDTLS_ECP_DP_NONE);
    return v;
  }();
  return order.data();
}

bool suite_in_table(uint16_t iana) {
  return std::find(std::begin(sharkssl_cipher_suites), std::end(sharkssl_cipher_suites), iana) !=
         std::end(sharkssl_cipher_suites);
}

}  // namespace

struct SharkSsl {
  uint8_t role = 0;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_ssl_cache_context server_cache;
  mbedtls_ssl_cookie_ctx cookies;  // DTLS servers: a client proves its address before any work is done
  // Certificates with their keys: one chain and key per added form.
  std::vector<std::unique_ptr<mbedtls_x509_crt>> chains;
  std::vector<std::unique_ptr<mbedtls_pk_context>> keys;
  std::vector<std::unique_ptr<held_key>> held;  // beside keys: a held key's context
  std::unique_ptr<mbedtls_x509_crt> ca;
  std::vector<psk_entry> psk;
  std::mutex sessions_lock;  // connections of one object may run on different tasks
  std::vector<SharkSslSession> sessions;  // newest first, at most cache_size
  uint16_t cache_size = 0;
  unsigned connections = 0;  // their configurations point at the credentials
  int default_suites[56] = {};
  // Servers' chains already checked against `ca`, with the verdict's flags:
  // a client that meets the same server again skips the chain's signature
  // checks. Emptied with the CA list.
  std::mutex verdicts_lock;
  std::deque<chain_verdict> verdicts;  // newest first, at most max_verdicts
};

struct SharkSslCon {
  SharkSsl *object = nullptr;
  bool dtls = false;
  mbedtls_ssl_config conf;
  mbedtls_ssl_context ssl;
  int suites[max_chosen_suites + 1] = {};
  unsigned suite_count = 0;
  std::vector<uint8_t> in;  // capacity is the input buffer size
  size_t in_start = 0, in_end = 0;
  std::deque<size_t> datagrams;  // DTLS: lengths of the datagrams waiting in `in`
  std::deque<std::vector<uint8_t>> out_q;
  std::vector<uint8_t> out;  // what the last result handed out
  std::vector<uint8_t> plain;
  size_t plain_len = 0;
  uint8_t alert_level = 0, alert_desc = 0;
  bool closed = false;
  bool resumed = false;
  bool session_saved = false;
  bool counted = false;
  uint32_t timer_fin_ms = 0;
  std::vector<uint8_t> client_id;
  bool timer_expired = false;
  int held_failure = 0;  // a step's failure, reported after the flight it ended was handed out
  const mbedtls_x509_crt *ca = nullptr;  // the object's CA list when the connection was made
  mutable bool chain_judged = false;
  mutable uint32_t chain_flags = 0;
};

namespace {

int bio_send(void *ctx, const unsigned char *buf, size_t len) {
  auto *con = static_cast<SharkSslCon *>(ctx);
  // A TLS flight goes out as one piece; DTLS keeps each datagram apart.
  if (con->dtls || con->out_q.empty()) con->out_q.emplace_back();
  con->out_q.back().insert(con->out_q.back().end(), buf, buf + len);
  return static_cast<int>(len);
}

int bio_recv(void *ctx, unsigned char *buf, size_t len) {
  auto *con = static_cast<SharkSslCon *>(ctx);
  size_t avail = con->in_end - con->in_start;
  if (avail == 0) return MBEDTLS_ERR_SSL_WANT_READ;
  size_t n;
  size_t consumed;
  if (con->dtls) {
    if (con->datagrams.empty()) return MBEDTLS_ERR_SSL_WANT_READ;
    consumed = std::min(con->datagrams.front(), avail);
    con->datagrams.pop_front();
    n = std::min(consumed, len);  // a datagram longer than mbed TLS asks for is cut, as a socket would
  } else {
    n = consumed = std::min(avail, len);
  }
  std::memcpy(buf, con->in.data() + con->in_start, n);
  con->in_start += consumed;
  if (con->in_start == con->in_end) con->in_start = con->in_end = 0;
  return static_cast<int>(n);
}

void timer_set(void *ctx, uint32_t int_ms, uint32_t fin_ms) {
  (void)int_ms;
  auto *con = static_cast<SharkSslCon *>(ctx);
  con->timer_fin_ms = fin_ms;
  con->timer_expired = false;
}

int timer_get(void *ctx) {
  auto *con = static_cast<SharkSslCon *>(ctx);
  if (con->timer_fin_ms == 0) return -1;
  return con->timer_expired ? 2 : 0;
}

int psk_lookup(void *ctx, mbedtls_ssl_context *ssl, const unsigned char *id, size_t id_len) {
  auto *object = static_cast<SharkSsl *>(ctx);
  for (const auto &e : object->psk)
    if (e.identity.size() == id_len && std::memcmp(e.identity.data(), id, id_len) == 0)
      return mbedtls_ssl_set_hs_psk(ssl, e.key.data(), e.key.size());
  return -1;
}

bool handshake_over(const SharkSslCon *con) { return con->ssl.state == MBEDTLS_SSL_HANDSHAKE_OVER; }

// Moves the next queued output into `out`; true when there was any.
bool take_output(SharkSslCon *con) {
  con->out.clear();
  if (con->out_q.empty()) return false;
  con->out = std::move(con->out_q.front());
  con->out_q.pop_front();
  return true;
}

void save_client_session(SharkSslCon *con) {
  SharkSsl *o = con->object;
  if (con->session_saved || o->role != SharkSsl_Client || o->cache_size == 0 || con->resumed) return;
  con->session_saved = true;
  mbedtls_ssl_session s;
  mbedtls_ssl_session_init(&s);
  if (mbedtls_ssl_get_session(&con->ssl, &s) == 0 && s.id_len != 0 && s.id_len <= 32) {
    SharkSslSession rec{};
    std::memcpy(rec.id, s.id, s.id_len);
    rec.id_len = static_cast<uint8_t>(s.id_len);
    rec.cipher_suite = static_cast<uint16_t>(s.ciphersuite);
    std::memcpy(rec.master, s.master, sizeof rec.master);
    rec.created = static_cast<uint32_t>(s.start);
    rec.flags = static_cast<uint16_t>((s.encrypt_then_mac ? 1 : 0) | (s.mfl_code & 7) << 4);
    std::lock_guard<std::mutex> g(o->sessions_lock);
    o->sessions.insert(o->sessions.begin(), rec);
    if (o->sessions.size() > o->cache_size) o->sessions.resize(o->cache_size);
    mbedtls_platform_zeroize(&rec, sizeof rec);
  }
  mbedtls_ssl_session_free(&s);
}

uint8_t alert_for(int ret) {
  switch (ret) {
  case MBEDTLS_ERR_SSL_INVALID_MAC: return MBEDTLS_SSL_ALERT_MSG_BAD_RECORD_MAC;
  case MBEDTLS_ERR_SSL_NO_CIPHER_CHOSEN:
  case MBEDTLS_ERR_SSL_NO_USABLE_CIPHERSUITE: return MBEDTLS_SSL_ALERT_MSG_HANDSHAKE_FAILURE;
  case MBEDTLS_ERR_SSL_UNKNOWN_IDENTITY: return MBEDTLS_SSL_ALERT_MSG_UNKNOWN_PSK_IDENTITY;
  default: return MBEDTLS_SSL_ALERT_MSG_INTERNAL_ERROR;
  }
}

// The result of a failed mbed TLS call: an alert the peer sent, one mbed TLS
// already wrote for the peer (after the first `from` bytes of output, which
// its flight had made before it failed), or a failure the caller answers
// itself.
int failure(SharkSslCon *con, int ret, size_t from = 0) {
  if (ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
    con->alert_level = SharkSsl_AlertWarning;
    con->alert_desc = MBEDTLS_SSL_ALERT_MSG_CLOSE_NOTIFY;
    con->closed = true;
    con->out_q.clear();
    con->out.clear();
    return SharkSslCon_AlertRecv;
  }
  if (ret == MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE) {
    con->alert_level = SharkSsl_AlertFatal;
    con->alert_desc = con->ssl.in_msg != nullptr ? con->ssl.in_msg[1] : 0;
    con->closed = true;
    con->out_q.clear();
    con->out.clear();
    return SharkSslCon_AlertRecv;
  }
  if (ret == MBEDTLS_ERR_SSL_ALLOC_FAILED) return SharkSslCon_AllocationError;
  if (ret == MBEDTLS_ERR_SSL_TIMEOUT) return SharkSslCon_HandshakeNotComplete;
  if (!con->out_q.empty()) {
    // The alert mbed TLS sent last; its bytes are readable while records are still in the clear.
    std::vector<uint8_t> all;
    for (auto &b : con->out_q) all.insert(all.end(), b.begin(), b.end());
    con->out_q.clear();
    con->out = std::move(all);
    const size_t hdr = con->dtls ? 13 : 5;
    const std::vector<uint8_t> &o = con->out;
    con->alert_level = SharkSsl_AlertFatal;
    con->alert_desc = alert_for(ret);
    if (o.size() == from + hdr + 2 && o[from] == MBEDTLS_SSL_MSG_ALERT) {
      con->alert_level = o[from + hdr];
      con->alert_desc = o[from + hdr + 1];
    }
    if (con->alert_level == SharkSsl_AlertFatal) con->closed = true;
    return SharkSslCon_AlertSend;
  }
  if (ret == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED || ret == MBEDTLS_ERR_SSL_BAD_HS_CERTIFICATE ||
      ret == MBEDTLS_ERR_SSL_PEER_VERIFY_FAILED)
    return SharkSslCon_CertificateError;
  return SharkSslCon_Error;
}

SharkSslCon *create(SharkSsl *o, bool dtls) {
  if (o == nullptr) return nullptr;
  auto *con = new (std::nothrow) SharkSslCon;
  if (con == nullptr) return nullptr;
  con->object = o;
  con->dtls = dtls;
  mbedtls_ssl_config_init(&con->conf);
  mbedtls_ssl_init(&con->ssl);
  bool client = o->role == SharkSsl_Client;
  int rc = mbedtls_ssl_config_defaults(&con->conf, client ? MBEDTLS_SSL_IS_CLIENT : MBEDTLS_SSL_IS_SERVER,
                                       dtls ? MBEDTLS_SSL_TRANSPORT_DATAGRAM : MBEDTLS_SSL_TRANSPORT_STREAM,
                                       MBEDTLS_SSL_PRESET_DEFAULT);
  if (rc == 0) {
    mbedtls_ssl_conf_rng(&con->conf, mbedtls_ctr_drbg_random, &o->drbg);
    mbedtls_ssl_conf_ciphersuites(&con->conf, o->default_suites);
    mbedtls_ssl_conf_curves(&con->conf, curve_order());
    // TLS 1.0 and 1.1 are in the engine's table; the caller narrows the range.
    mbedtls_ssl_conf_min_version(&con->conf, MBEDTLS_SSL_MAJOR_VERSION_3,
                                 dtls ? MBEDTLS_SSL_MINOR_VERSION_2 : MBEDTLS_SSL_MINOR_VERSION_1);
    // The caller checks the server's chain and name after the handshake and
    // decides; the chain is verified then (trustedCA), once for each server
    // chain the object meets, not inside every handshake.
    mbedtls_ssl_conf_authmode(&con->conf, MBEDTLS_SSL_VERIFY_NONE);
    con->ca = o->ca.get();
    for (size_t i = 0; rc == 0 && i < o->chains.size(); i++)
      rc = mbedtls_ssl_conf_own_cert(&con->conf, o->chains[i].get(), o->keys[i].get());
    // Sessions resume by id only: the wrapper's saved session holds an id, not a ticket.
    mbedtls_ssl_conf_session_tickets(&con->conf, MBEDTLS_SSL_SESSION_TICKETS_DISABLED);
    if (!o->psk.empty()) {
      if (client)
        rc = mbedtls_ssl_conf_psk(&con->conf, o->psk[0].key.data(), o->psk[0].key.size(), o->psk[0].identity.data(),
                                  o->psk[0].identity.size());
      else
        mbedtls_ssl_conf_psk_cb(&con->conf, psk_lookup, o);
    }
    if (!client && o->cache_size != 0)
      mbedtls_ssl_conf_session_cache(&con->conf, &o->server_cache, mbedtls_ssl_cache_get, mbedtls_ssl_cache_set);
    if (dtls && !client)
      mbedtls_ssl_conf_dtls_cookies(&con->conf, mbedtls_ssl_cookie_write, mbedtls_ssl_cookie_check, &o->cookies);
  }
  if (rc == 0) rc = mbedtls_ssl_setup(&con->ssl, &con->conf);
  if (rc != 0) {
    SharkSsl_terminateCon(o, con);
    return nullptr;
  }
  o->connections++;
  con->counted = true;
  mbedtls_ssl_set_bio(&con->ssl, con, bio_send, bio_recv, nullptr);
  if (dtls) mbedtls_ssl_set_timer_cb(&con->ssl, con, timer_set, timer_get);
  con->in.resize(default_input_size);
  con->plain.resize(MBEDTLS_SSL_IN_CONTENT_LEN);
  return con;
}

}  // namespace

extern "C" int sharkssl_isSupportedSuite(uint16_t iana) {
  return suite_in_table(iana) && mbedtls_ssl_ciphersuite_from_id(mbed_suite_id(iana)) != nullptr;
}

extern "C" int SharkSsl_constructor(SharkSsl **object, uint8_t role, uint16_t cache_size) {
  if (object == nullptr) return -1;
  *object = nullptr;
  if (role != SharkSsl_Server && role != SharkSsl_Client) return -1;
  auto *o = new (std::nothrow) SharkSsl;
  if (o == nullptr) return -1;
  o->role = role;
  o->cache_size = cache_size;
  mbedtls_entropy_init(&o->entropy);
  mbedtls_ctr_drbg_init(&o->drbg);
  mbedtls_ssl_cache_init(&o->server_cache);
  mbedtls_ssl_cache_set_max_entries(&o->server_cache, cache_size);
  mbedtls_ssl_cookie_init(&o->cookies);
  static const unsigned char personal[] = "sharkssl";
  if (mbedtls_ctr_drbg_seed(&o->drbg, mbedtls_entropy_func, &o->entropy, personal, sizeof personal) != 0 ||
      (role == SharkSsl_Server && mbedtls_ssl_cookie_setup(&o->cookies, mbedtls_ctr_drbg_random, &o->drbg) != 0)) {
    SharkSsl_destructor(o);
    return -1;
  }
  size_t n = 0;
  for (uint16_t id : sharkssl_cipher_suites)
    if (sharkssl_isSupportedSuite(id)) o->default_suites[n++] = mbed_suite_id(id);
  *object = o;
  return 0;
}

extern "C" void SharkSsl_destructor(SharkSsl *o) {
  if (o == nullptr) return;
  for (auto &c : o->chains) mbedtls_x509_crt_free(c.get());
  for (auto &k : o->keys) mbedtls_pk_free(k.get());
  if (o->ca) mbedtls_x509_crt_free(o->ca.get());
  for (auto &e : o->psk) mbedtls_platform_zeroize(e.key.data(), e.key.size());
  if (!o->sessions.empty()) mbedtls_platform_zeroize(o->sessions.data(), o->sessions.size() * sizeof(SharkSslSession));
  mbedtls_ssl_cache_free(&o->server_cache);
  mbedtls_ssl_cookie_free(&o->cookies);
  mbedtls_ctr_drbg_free(&o->drbg);
  mbedtls_entropy_free(&o->entropy);
  delete o;
}

extern "C" uint8_t SharkSsl_role(const SharkSsl *o) { return o ? o->role : 0; }

extern "C" int SharkSsl_addCertificate(SharkSsl *o, const uint8_t *form, size_t length) {
  if (o == nullptr || form == nullptr) return 0;
  auto chain = std::make_unique<mbedtls_x509_crt>();
  auto key = std::make_unique<mbedtls_pk_context>();
  auto held = std::make_unique<held_key>();
  mbedtls_x509_crt_init(chain.get());
  mbedtls_pk_init(key.get());
  if (!form_parse_cert_key(form, length, chain.get(), key.get(), held.get())) {
    mbedtls_x509_crt_free(chain.get());
    mbedtls_pk_free(key.get());
    return 0;
  }
  o->chains.push_back(std::move(chain));
  o->keys.push_back(std::move(key));
  o->held.push_back(std::move(held));
  return 1;
}

extern "C" int SharkSsl_setCAList(SharkSsl *o, const uint8_t *form, size_t length) {
  // Live connections verify against the list they were made with; it cannot go under them.
  if (o == nullptr || form == nullptr || (o->ca && o->connections != 0)) return 0;
  auto ca = std::make_unique<mbedtls_x509_crt>();
  mbedtls_x509_crt_init(ca.get());
  if (!form_parse_ca_list(form, length, ca.get())) {
    mbedtls_x509_crt_free(ca.get());
    return 0;
  }
  if (o->ca) mbedtls_x509_crt_free(o->ca.get());
  o->ca = std::move(ca);
  std::lock_guard<std::mutex> g(o->verdicts_lock);
  o->verdicts.clear();
  return 1;
}

extern "C" int SharkSsl_setPSKTable(SharkSsl *o, const uint8_t *form, size_t length) {
  if (o == nullptr || form == nullptr) return 0;
  std::vector<psk_entry> table;
  if (!form_parse_psk_table(form, length, &table)) return 0;
  for (auto &e : o->psk) mbedtls_platform_zeroize(e.key.data(), e.key.size());
  o->psk = std::move(table);
  return 1;
}

extern "C" int SharkSsl_cachedSession(SharkSsl *o, uint16_t index, SharkSslSession *session) {
  if (o == nullptr || session == nullptr) return 0;
  std::lock_guard<std::mutex> g(o->sessions_lock);
  if (index >= o->sessions.size()) return 0;
  *session = o->sessions[index];
  return 1;
}

extern "C" SharkSslCon *SharkSsl_createCon(SharkSsl *o) { return create(o, false); }
extern "C" SharkSslCon *SharkSsl_createDtlsCon(SharkSsl *o) { return create(o, true); }

extern "C" void SharkSsl_terminateCon(SharkSsl *o, SharkSslCon *con) {
  (void)o;
  if (con == nullptr) return;
  // A connection whose set-up failed was never counted.
  if (con->counted) con->object->connections--;
  mbedtls_ssl_free(&con->ssl);
  mbedtls_ssl_config_free(&con->conf);
  mbedtls_platform_zeroize(con->plain.data(), con->plain.size());
  mbedtls_platform_zeroize(con->in.data(), con->in.size());
  delete con;
}

extern "C" uint8_t *SharkSslCon_getBuf(SharkSslCon *con) {
  if (con == nullptr) return nullptr;
  if (con->in_start != 0) {
    std::memmove(con->in.data(), con->in.data() + con->in_start, con->in_end - con->in_start);
    con->in_end -= con->in_start;
    con->in_start = 0;
  }
  return con->in.data() + con->in_end;
}

extern "C" uint16_t SharkSslCon_getBufLen(const SharkSslCon *con) {
  if (con == nullptr) return 0;
  return static_cast<uint16_t>(con->in.size() - (con->in_end - con->in_start));
}

extern "C" int SharkSslCon_decrypt(SharkSslCon *con, uint16_t received) {
  if (con == nullptr) return SharkSslCon_Error;
  con->plain_len = 0;
  if (received != 0) {
    // The bytes were copied at getBuf, which left the pending ones at the front.
    if (con->in_start != 0 || received > con->in.size() - con->in_end) return SharkSslCon_BufferFull;
    con->in_end += received;
    if (con->dtls) con->datagrams.push_back(received);
  }
  if (con->closed) return SharkSslCon_Error;
  // DTLS datagrams of one flight are handed out one per result.
  if (take_output(con)) return SharkSslCon_Handshake;
  if (con->held_failure != 0) {
    const int ret = con->held_failure;
    con->held_failure = 0;
    return failure(con, ret);
  }
  while (!handshake_over(con)) {
    if (con->ssl.handshake != nullptr && con->ssl.handshake->resume) con->resumed = true;
    const size_t pending = con->dtls || con->out_q.empty() ? 0 : con->out_q.back().size();
    int ret = mbedtls_ssl_handshake_step(&con->ssl);
    if (con->ssl.handshake != nullptr && con->ssl.handshake->resume) con->resumed = true;
    if (ret == 0) {
      if (handshake_over(con)) save_client_session(con);
      // A TLS flight is handed out whole, once mbed TLS turns to reading or
      // the handshake is over: its messages then leave in one send, not one
      // small segment each, which the peer's delayed acknowledgement and the
      // sender's Nagle rule would hold.
      if ((con->dtls || handshake_over(con)) && take_output(con)) return SharkSslCon_Handshake;
      continue;
    }
    if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) {
      if (take_output(con)) return SharkSslCon_Handshake;
      return SharkSslCon_NeedMoreData;
    }
    if (ret == MBEDTLS_ERR_SSL_HELLO_VERIFY_REQUIRED) {
      // The HelloVerifyRequest is out; the client's next hello starts afresh.
      if (mbedtls_ssl_session_reset(&con->ssl) != 0 ||
          mbedtls_ssl_set_client_transport_id(&con->ssl, con->client_id.data(), con->client_id.size()) != 0)
        return SharkSslCon_Error;
      if (take_output(con)) return SharkSslCon_Handshake;
      continue;
    }
    if (pending != 0 && con->out_q.back().size() == pending) {
      // The step wrote nothing: what the flight made so far goes out first,
      // and the failure is the next result, as when each message went alone.
      con->held_failure = ret;
      take_output(con);
      return SharkSslCon_Handshake;
    }
    return failure(con, ret, pending);
  }
  int ret = mbedtls_ssl_read(&con->ssl, con->plain.data(), con->plain.size());
  if (ret > 0) {
    con->plain_len = static_cast<size_t>(ret);
    return SharkSslCon_Decrypted;
  }
  if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) {
    if (take_output(con)) return SharkSslCon_Handshake;
    return SharkSslCon_NeedMoreData;
  }
  if (ret == 0) ret = MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY;
  return failure(con, ret);
}

extern "C" uint16_t SharkSslCon_getDecData(SharkSslCon *con, const uint8_t **data) {
  if (con == nullptr || data == nullptr) return 0;
  *data = con->plain.data();
  return static_cast<uint16_t>(con->plain_len);
}

extern "C" uint16_t SharkSslCon_getHandshakeData(SharkSslCon *con, const uint8_t **data) {
  if (con == nullptr || data == nullptr) return 0;
  *data = con->out.data();
  return static_cast<uint16_t>(con->out.size());
}

extern "C" uint16_t SharkSslCon_getEncData(SharkSslCon *con, const uint8_t **data) {
  return SharkSslCon_getHandshakeData(con, data);
}

extern "C" uint8_t SharkSslCon_getAlertLevel(const SharkSslCon *con) { return con ? con->alert_level : 0; }
extern "C" uint8_t SharkSslCon_getAlertDescription(const SharkSslCon *con) { return con ? con->alert_desc : 0; }

extern "C" int SharkSslCon_encrypt(SharkSslCon *con, const uint8_t *data, uint16_t length) {
  if (con == nullptr || (data == nullptr && length != 0)) return SharkSslCon_Error;
  if (con->closed) return SharkSslCon_Error;
  if (!handshake_over(con)) return SharkSslCon_HandshakeNotComplete;
  con->out_q.clear();
  con->out.clear();
  size_t done = 0;
  while (done < length) {
    int ret = mbedtls_ssl_write(&con->ssl, data + done, length - done);
    if (ret <= 0) {
      con->out_q.clear();
      return ret == MBEDTLS_ERR_SSL_ALLOC_FAILED ? SharkSslCon_AllocationError : SharkSslCon_Error;
    }
    done += static_cast<size_t>(ret);
  }
  for (auto &b : con->out_q) con->out.insert(con->out.end(), b.begin(), b.end());
  con->out_q.clear();
  return SharkSslCon_Encrypted;
}

extern "C" int SharkSslCon_writeAlert(SharkSslCon *con, uint8_t level, uint8_t description) {
  if (con == nullptr || (level != SharkSsl_AlertWarning && level != SharkSsl_AlertFatal)) return SharkSslCon_Error;
  con->out_q.clear();
  con->out.clear();
  if (mbedtls_ssl_send_alert_message(&con->ssl, level, description) != 0 || con->out_q.empty()) {
    con->out_q.clear();
    return SharkSslCon_Error;
  }
  for (auto &b : con->out_q) con->out.insert(con->out.end(), b.begin(), b.end());
  con->out_q.clear();
  con->alert_level = level;
  con->alert_desc = description;
  if (level == SharkSsl_AlertFatal || description == MBEDTLS_SSL_ALERT_MSG_CLOSE_NOTIFY) con->closed = true;
  return SharkSslCon_AlertSend;
}

extern "C" int SharkSslCon_isHandshakeComplete(const SharkSslCon *con) { return con && handshake_over(con) ? 1 : 0; }
extern "C" int SharkSslCon_isClosed(const SharkSslCon *con) { return con == nullptr || con->closed ? 1 : 0; }
extern "C" int SharkSslCon_isResumed(const SharkSslCon *con) { return con && con->resumed ? 1 : 0; }

extern "C" int SharkSslCon_resumeSession(SharkSslCon *con, const SharkSslSession *rec) {
  if (con == nullptr || rec == nullptr || con->object->role != SharkSsl_Client || rec->id_len == 0 ||
      rec->id_len > 32 || con->ssl.state != MBEDTLS_SSL_HELLO_REQUEST)
    return 0;
  int id = mbed_suite_id(rec->cipher_suite);
  if (!sharkssl_isSupportedSuite(rec->cipher_suite) && mbedtls_ssl_ciphersuite_from_id(id) == nullptr) return 0;
  mbedtls_ssl_session s;
  mbedtls_ssl_session_init(&s);
  s.start = static_cast<mbedtls_time_t>(rec->created);
  s.ciphersuite = id;
  s.compression = 0;
  s.id_len = rec->id_len;
  std::memcpy(s.id, rec->id, rec->id_len);
  std::memcpy(s.master, rec->master, sizeof s.master);
  s.encrypt_then_mac = rec->flags & 1;
  s.mfl_code = static_cast<unsigned char>(rec->flags >> 4 & 7);
  int ret = mbedtls_ssl_set_session(&con->ssl, &s);
  mbedtls_platform_zeroize(s.master, sizeof s.master);
  mbedtls_ssl_session_free(&s);
  return ret == 0 ? 1 : 0;
}

extern "C" uint8_t SharkSslCon_getProtocol(const SharkSslCon *con) {
  if (con == nullptr) return 0;
  int minor = con->ssl.minor_ver != 0 && con->ssl.state > MBEDTLS_SSL_SERVER_HELLO ? con->ssl.minor_ver
                                                                                   : con->conf.max_minor_ver;
  if (con->dtls) return minor == MBEDTLS_SSL_MINOR_VERSION_2 ? SharkSsl_DTLS_1_0 : SharkSsl_DTLS_1_2;
  return static_cast<uint8_t>(0x30 | minor);
}

extern "C" int SharkSslCon_setProtocolVersion(SharkSslCon *con, uint8_t version) {
  if (con == nullptr || con->ssl.state != MBEDTLS_SSL_HELLO_REQUEST) return 0;
  int minor;
  if (con->dtls) {
    if (version == SharkSsl_DTLS_1_0) minor = MBEDTLS_SSL_MINOR_VERSION_2;
    else if (version == SharkSsl_DTLS_1_2) minor = MBEDTLS_SSL_MINOR_VERSION_3;
    else return 0;
  } else {
    if (version < SharkSsl_TLS_1_0 || version > SharkSsl_TLS_1_2) return 0;
    minor = version & 0x0F;
  }
  mbedtls_ssl_conf_min_version(&con->conf, MBEDTLS_SSL_MAJOR_VERSION_3, minor);
  mbedtls_ssl_conf_max_version(&con->conf, MBEDTLS_SSL_MAJOR_VERSION_3, minor);
  return 1;
}

extern "C" int SharkSslCon_selectCiphersuite(SharkSslCon *con, uint16_t iana) {
  if (con == nullptr) return -2;
  if (!sharkssl_isSupportedSuite(iana)) return -1;
  if (con->ssl.state != MBEDTLS_SSL_HELLO_REQUEST || con->suite_count >= max_chosen_suites) return -2;
  con->suites[con->suite_count++] = mbed_suite_id(iana);
  con->suites[con->suite_count] = 0;
  mbedtls_ssl_conf_ciphersuites(&con->conf, con->suites);
  return 0;
}

extern "C" uint16_t SharkSslCon_getCiphersuite(const SharkSslCon *con) {
  if (con == nullptr || con->ssl.session == nullptr) return 0;
  int id = con->ssl.session->ciphersuite;
  for (uint16_t t : sharkssl_cipher_suites)
    if (mbed_suite_id(t) == id) return t;
  return static_cast<uint16_t>(id);
}

extern "C" int SharkSslCon_setSNI(SharkSslCon *con, const char *name, uint16_t length) {
  if (con == nullptr || name == nullptr || length == 0 || con->object->role != SharkSsl_Client) return 0;
  std::string copy(name, length);
  if (copy.find('\0') != std::string::npos) return 0;
  return mbedtls_ssl_set_hostname(&con->ssl, copy.c_str()) == 0 ? 1 : 0;
}

extern "C" int SharkSslCon_resizeInputBuf(SharkSslCon *con, uint16_t size) {
  if (con == nullptr || size == 0) return 0;
  SharkSslCon_getBuf(con);
  if (size < con->in_end) return 0;
  con->in.resize(size);
  con->in.shrink_to_fit();
  return 1;
}

extern "C" uint16_t SharkSslCon_getInputBufSize(const SharkSslCon *con) {
  return con ? static_cast<uint16_t>(con->in.size()) : 0;
}

extern "C" uint16_t SharkSslCon_getRecordOverhead(const SharkSslCon *con) {
  if (con == nullptr) return 0;
  int n = mbedtls_ssl_get_record_expansion(&con->ssl);
  // Before keys are in use the largest overhead of the table's suites stands in.
  if (n <= 0) return con->dtls ? 13 + 16 + 48 : 5 + 16 + 48;
  return static_cast<uint16_t>(n);
}

extern "C" uint32_t SharkSslCon_getDtlsTimeout(const SharkSslCon *con) {
  if (con == nullptr || !con->dtls || con->timer_fin_ms == 0) return 0;
  return std::max<uint32_t>(1, (con->timer_fin_ms + 999) / 1000);
}

extern "C" void SharkSslCon_dtlsTimerExpired(SharkSslCon *con) {
  if (con != nullptr && con->timer_fin_ms != 0) con->timer_expired = true;
}

extern "C" int SharkSslCon_setClientId(SharkSslCon *con, const uint8_t *id, uint16_t length) {
  if (con == nullptr || id == nullptr || length == 0 || !con->dtls || con->object->role != SharkSsl_Server) return 0;
  con->client_id.assign(id, id + length);
  return mbedtls_ssl_set_client_transport_id(&con->ssl, id, length) == 0 ? 1 : 0;
}

extern "C" int SharkSslCon_getPeerChainLength(const SharkSslCon *con) {
  if (con == nullptr) return 0;
  const mbedtls_x509_crt *c = mbedtls_ssl_get_peer_cert(&con->ssl);
  int n = 0;
  for (; c != nullptr && c->raw.len != 0; c = c->next) n++;
  return n;
}

namespace {

void copy_text(char *dst, const unsigned char *src, size_t len) {
  size_t n = std::min<size_t>(len, SharkSslCert_NameLen - 1);
  std::memcpy(dst, src, n);
  dst[n] = 0;
}

void copy_time(SharkSslTime *t, const mbedtls_x509_time &x) {
  t->year = static_cast<uint16_t>(x.year);
  t->month = static_cast<uint8_t>(x.mon);
  t->day = static_cast<uint8_t>(x.day);
  t->hour = static_cast<uint8_t>(x.hour);
  t->minute = static_cast<uint8_t>(x.min);
  t->second = static_cast<uint8_t>(x.sec);
}

}  // namespace

namespace {

void fill_info(const mbedtls_x509_crt *c, SharkSslCertInfo *info);

}  // namespace

extern "C" int SharkSslCon_getPeerCert(const SharkSslCon *con, int index, SharkSslCertInfo *info) {
  if (con == nullptr || info == nullptr || index < 0) return 0;
  const mbedtls_x509_crt *c = mbedtls_ssl_get_peer_cert(&con->ssl);
  for (int i = 0; c != nullptr && i < index; i++) c = c->next;
  if (c == nullptr || c->raw.len == 0) return 0;
  fill_info(c, info);
  return 1;
}

extern "C" int SharkSsl_parseCert(const uint8_t *cert, size_t length, SharkSslCertInfo *info, char *subject,
                                  size_t subject_size) {
  if (cert == nullptr || length == 0 || info == nullptr) return 0;
  mbedtls_x509_crt c;
  mbedtls_x509_crt_init(&c);
  int rc;
  if (cert[length - 1] != 0 && length > 10 && std::memcmp(cert, "-----", 5) == 0) {
    // PEM text is parsed with its terminator.
    std::vector<uint8_t> text(cert, cert + length);
    text.push_back(0);
    rc = mbedtls_x509_crt_parse(&c, text.data(), text.size());
  } else {
    rc = mbedtls_x509_crt_parse(&c, cert, length);
  }
  if (rc == 0) {
    fill_info(&c, info);
    if (subject != nullptr && subject_size > 0 && mbedtls_x509_dn_gets(subject, subject_size, &c.subject) < 0)
      subject[0] = 0;
  }
  mbedtls_x509_crt_free(&c);
  return rc == 0 ? 1 : 0;
}

namespace {

void fill_info(const mbedtls_x509_crt *c, SharkSslCertInfo *info) {
  std::memset(info, 0, sizeof *info);
  info->serial_len = static_cast<uint8_t>(std::min<size_t>(c->serial.len, sizeof info->serial));
  std::memcpy(info->serial, c->serial.p, info->serial_len);
  for (const mbedtls_x509_name *n = &c->subject; n != nullptr; n = n->next)
    if (n->oid.p != nullptr && MBEDTLS_OID_CMP(MBEDTLS_OID_AT_CN, &n->oid) == 0)
      copy_text(info->common_name, n->val.p, n->val.len);
  for (const mbedtls_x509_sequence *s = &c->subject_alt_names; s != nullptr && s->buf.p != nullptr; s = s->next) {
    if (s->buf.tag == (MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_X509_SAN_DNS_NAME) && info->dns_count < SharkSslCert_MaxNames)
      copy_text(info->dns[info->dns_count++], s->buf.p, s->buf.len);
    else if (s->buf.tag == (MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_X509_SAN_UNIFORM_RESOURCE_IDENTIFIER) &&
             info->uri_count < SharkSslCert_MaxNames)
      copy_text(info->uri[info->uri_count++], s->buf.p, s->buf.len);
  }
  copy_time(&info->valid_from, c->valid_from);
  copy_time(&info->valid_to, c->valid_to);
}

}  // namespace

namespace {

// The flags of the peer's chain verified against the object's CA list, as
// mbed TLS's handshake would have set them, from the object's verdicts
// when it checked the same chain before.
uint32_t chain_flags(const SharkSslCon *con, const mbedtls_x509_crt *peer) {
  SharkSsl *o = con->object;
  std::vector<uint8_t> chain;
  for (const mbedtls_x509_crt *c = peer; c != nullptr && c->raw.len != 0; c = c->next) {
    const size_t n = c->raw.len;
    const uint8_t length[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    chain.insert(chain.end(), length, length + 4);
    chain.insert(chain.end(), c->raw.p, c->raw.p + n);
  }
  {
    std::lock_guard<std::mutex> g(o->verdicts_lock);
    for (const chain_verdict &v : o->verdicts)
      if (v.chain == chain) return v.flags;
  }
  uint32_t flags = 0;
  const int ret = mbedtls_x509_crt_verify_with_profile(const_cast<mbedtls_x509_crt *>(peer),
                                                       const_cast<mbedtls_x509_crt *>(con->ca), nullptr,
                                                       con->conf.cert_profile, nullptr, &flags, nullptr, nullptr);
  // A verification that could not finish (no memory, a chain too long) is
  // no verdict to keep.
  if (ret != 0 && ret != MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) return flags | MBEDTLS_X509_BADCERT_OTHER;
  // Dates are the caller's to judge and change with the clock: they are
  // not kept in a verdict.
  flags &= ~static_cast<uint32_t>(MBEDTLS_X509_BADCERT_EXPIRED | MBEDTLS_X509_BADCERT_FUTURE);
  std::lock_guard<std::mutex> g(o->verdicts_lock);
  o->verdicts.push_front(chain_verdict{std::move(chain), flags});
  if (o->verdicts.size() > max_verdicts) o->verdicts.pop_back();
  return flags;
}

}  // namespace

extern "C" int SharkSslCon_trustedCA(const SharkSslCon *con) {
  // A list loaded after the connection was made is not its list.
  if (con == nullptr || con->ca == nullptr) return 0;
  const mbedtls_x509_crt *peer = mbedtls_ssl_get_peer_cert(&con->ssl);
  if (peer == nullptr || peer->raw.len == 0) return 0;
  if (!con->chain_judged) {
    uint32_t flags = chain_flags(con, peer);
    // What the handshake's own check adds for the suite: the key's usage
    // and its curve.
    const mbedtls_ssl_ciphersuite_t *suite = mbedtls_ssl_ciphersuite_from_id(con->ssl.session->ciphersuite);
    if (suite != nullptr && mbedtls_ssl_check_cert_usage(peer, suite, MBEDTLS_SSL_IS_SERVER, &flags) != 0)
      flags |= MBEDTLS_X509_BADCERT_KEY_USAGE;
    if (mbedtls_pk_can_do(&peer->pk, MBEDTLS_PK_ECKEY) &&
        mbedtls_ssl_check_curve(&con->ssl, mbedtls_pk_ec(peer->pk)->grp.id) != 0)
      flags |= MBEDTLS_X509_BADCERT_BAD_KEY;
    con->chain_flags = flags;
    con->chain_judged = true;
  }
  // Dates and names are the caller's checks; only the chain of trust counts here.
  return con->chain_flags == 0 ? 1 : 0;
}
