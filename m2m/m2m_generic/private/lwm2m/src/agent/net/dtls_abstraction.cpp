// DTLS sessions of the agent's tasks on mbed TLS's DTLS client. A session
// is byte-in/byte-out: the record handed to decrypt is the library's only
// input, and what the library writes goes either to the network (handshake
// flights) or, while encrypting, into the caller's buffer. Each task keeps
// its own eight sessions; the list of tasks is the only shared state.
#include "dtls_abstraction.h"

#include <string.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/timing.h>

#define LWM2M_SRC "dtls_abstraction_tinydtls"
#include "nimb_os.h"
#include "nimb_os_task.h"
#include "ostra_lwm2m_utils_debug.h"
#include "tx_api.h"

namespace {

const int k_ciphersuites[] = {MBEDTLS_TLS_PSK_WITH_AES_128_CCM_8, 0};

struct DtlsSession {
  net_address *peer;
  bool in_use;
  bool connected;
  bool force_reset;
  bool failed;
  int32_t alert_count;
  NetworkSocket *socket;
  // While encrypting, records go here instead of the network.
  uint8_t *capture;
  int capture_room;
  int captured;
  // The one record the library may read.
  const uint8_t *input;
  int input_len;
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_timing_delay_context timer;
};

struct DtlsTaskInfo {
  DtlsTaskInfo *next;
  void *task;
  DtlsSession sessions[DTLS_MAX_SESSIONS];
};

DtlsTaskInfo *g_tasks;
nimb_os_mtx_t g_mutex;
bool g_initialised;
dtls_raw_send_fn g_raw_send;
mbedtls_entropy_context g_entropy;
mbedtls_ctr_drbg_context g_drbg;

void *task_id() { return nimb_os_taskGetCurrent(); }

DtlsTaskInfo *task_info(bool create) {
  void *me = task_id();
  for (DtlsTaskInfo *t = g_tasks; t; t = t->next)
    if (t->task == me) return t;
  if (!create) return nullptr;
  if (g_mutex == nullptr || nimb_os_mtx_get(g_mutex, TX_WAIT_FOREVER) != 0) {
    LWM2M_ERR("DtlsLevel - Details: Error acquiring mutex.");
    return nullptr;
  }
  auto *t = static_cast<DtlsTaskInfo *>(nimb_os_malloc(sizeof(DtlsTaskInfo)));
  if (t != nullptr) {
    memset(t, 0, sizeof *t);
    t->task = me;
    t->next = g_tasks;
    g_tasks = t;
    LWM2M_LOG("Creating new DTLS info for TH: 0x%X", (unsigned)(uintptr_t)me);
  }
  nimb_os_mtx_put(g_mutex);
  return t;
}

int bio_send(void *ctx, const unsigned char *buf, size_t len) {
  auto *s = static_cast<DtlsSession *>(ctx);
  if (s->capture != nullptr) {
    int n = (int)len < s->capture_room - s->captured ? (int)len : s->capture_room - s->captured;
    memcpy(s->capture + s->captured, buf, (size_t)n);
    s->captured += n;
    LWM2M_DBG("EncryptCallBack!!! (result=%d)", n);
    return n;
  }
  int ok = g_raw_send ? g_raw_send(s->socket, s->peer, buf, (int)len) : 0;
  LWM2M_DBG("SSLSendCallBack!!! (result=%d)", ok ? (int)len : 0);
  // A datagram the network refused is lost like any other: the handshake's
  // own retransmission sends it again.
  return (int)len;
}

int bio_recv(void *ctx, unsigned char *buf, size_t len) {
  auto *s = static_cast<DtlsSession *>(ctx);
  if (s->input == nullptr || s->input_len == 0) return MBEDTLS_ERR_SSL_WANT_READ;
  if ((size_t)s->input_len > len) return MBEDTLS_ERR_SSL_BUFFER_TOO_SMALL;
  memcpy(buf, s->input, (size_t)s->input_len);
  int n = s->input_len;
  s->input = nullptr;
  s->input_len = 0;
  return n;
}

void session_free(DtlsSession *s) {
  if (!s->in_use) return;
  mbedtls_ssl_free(&s->ssl);
  mbedtls_ssl_config_free(&s->conf);
  NetworkAddress_Free(&s->peer);
  memset(s, 0, sizeof *s);
}

// The PSK comes from the peer's address record, set there by the bridge
// from the security object.
bool session_setup(DtlsSession *s, net_address *peer, NetworkSocket *socket, int32_t alerts) {
  memset(s, 0, sizeof *s);
  if (peer->psk_identity == nullptr || peer->psk_key == nullptr) {
    LWM2M_ERR("psk identity is not set\n");
    return false;
  }
  mbedtls_ssl_init(&s->ssl);
  mbedtls_ssl_config_init(&s->conf);
  s->in_use = true;
  ++peer->refs;
  s->peer = peer;
  s->socket = socket;
  s->alert_count = alerts;
  bool ok = mbedtls_ssl_config_defaults(&s->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_DATAGRAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT) == 0;
  if (ok) {
    mbedtls_ssl_conf_rng(&s->conf, mbedtls_ctr_drbg_random, &g_drbg);
    mbedtls_ssl_conf_ciphersuites(&s->conf, k_ciphersuites);
    mbedtls_ssl_conf_min_version(&s->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    // Flights go again after 1, 2, 4 and 8 s; a peer silent for 15 s
    // ends the handshake and the next send starts a fresh one.
    mbedtls_ssl_conf_handshake_timeout(&s->conf, 1000, 8000);
    ok = mbedtls_ssl_conf_psk(&s->conf, peer->psk_key, peer->psk_key_len,
                              reinterpret_cast<const unsigned char *>(peer->psk_identity),
                              strlen(peer->psk_identity)) == 0;
  }
  ok = ok && mbedtls_ssl_setup(&s->ssl, &s->conf) == 0;
  if (!ok) {
    session_free(s);
    return false;
  }
  mbedtls_ssl_set_bio(&s->ssl, s, bio_send, bio_recv, nullptr);
  mbedtls_ssl_set_timer_cb(&s->ssl, &s->timer, mbedtls_timing_set_delay, mbedtls_timing_get_delay);
  mbedtls_ssl_set_mtu(&s->ssl, DTLS_BUFFER_SIZE);
  return true;
}

DtlsSession *find_session(DtlsTaskInfo *t, const net_address *peer) {
  if (t == nullptr || peer == nullptr) return nullptr;
  for (DtlsSession &s : t->sessions)
    if (s.in_use && (s.peer == peer || NetworkAddress_Compare(s.peer, peer) == 0)) return &s;
  return nullptr;
}

DtlsSession *new_session(DtlsTaskInfo *t, net_address *peer, NetworkSocket *socket, int32_t alerts) {
  if (t == nullptr) return nullptr;
  for (DtlsSession &s : t->sessions)
    if (!s.in_use) return session_setup(&s, peer, socket, alerts) ? &s : nullptr;
  return nullptr;
}

bool handshake_over(const DtlsSession *s) { return s->ssl.state == MBEDTLS_SSL_HANDSHAKE_OVER; }

// A step of the handshake; a failure counts the peer's alert and leaves the
// session ready for a fresh handshake on the next send.
int handshake_step(DtlsSession *s) {
  int r = mbedtls_ssl_handshake(&s->ssl);
  if (r == 0 || r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) {
    s->connected = handshake_over(s);
    return 0;
  }
  if (r == MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE) LWM2M_ERR("Received DTLS Alert #%d.", (int)++s->alert_count);
  LWM2M_ERR("DTLS handshake failed: -0x%04X", (unsigned)-r);
  s->failed = true;
  return r;
}

}  // namespace

extern "C" {

void DTLS_Init(void) {
  if (g_initialised) return;
  g_initialised = true;
  nimb_os_attr_t attr = nullptr;
  if (nimb_os_mtx_setAttrItem(&attr, 3, NIMB_OS_ATTR_CREATE, NIMB_OS_ITEM_KERNEL_NAME, NIMB_OS_MTX_ITEM_INHERIT, 0u,
                              reinterpret_cast<uint32_t>("dtlsMutex"), 1u) == 0)
    nimb_os_mtx_init(&g_mutex, &attr);
  if (attr) nimb_os_mtx_setAttrItem(&attr, 1, NIMB_OS_ATTR_DELETE, 0u);
  mbedtls_entropy_init(&g_entropy);
  mbedtls_ctr_drbg_init(&g_drbg);
  static const unsigned char k_pers[] = "lwm2m-dtls";
  mbedtls_ctr_drbg_seed(&g_drbg, mbedtls_entropy_func, &g_entropy, k_pers, sizeof k_pers - 1);
  if (g_raw_send == nullptr) g_raw_send = sendUDP;
}

void DTLS_SetRawSend(dtls_raw_send_fn send) { g_raw_send = send; }

void dtls_reset_state(void) {
  while (g_tasks != nullptr) {
    DtlsTaskInfo *t = g_tasks;
    g_tasks = t->next;
    for (DtlsSession &s : t->sessions) session_free(&s);
    nimb_os_free(t);
  }
  if (g_initialised) {
    mbedtls_ctr_drbg_free(&g_drbg);
    mbedtls_entropy_free(&g_entropy);
  }
  g_mutex = nullptr;
  g_initialised = false;
}

void DTLS_SetCertificate(const uint8_t *, int) {}
void DTLS_SetPskHook(void *, void *, void *) {}

int DTLS_Encrypt(net_address *to, const uint8_t *plain, int length, uint8_t *out, int size, int *out_length,
                 NetworkSocket *socket) {
  if (out_length) *out_length = 0;
  if (to == nullptr || plain == nullptr || out == nullptr || out_length == nullptr) return 0;
  DtlsTaskInfo *t = task_info(true);
  DtlsSession *s = find_session(t, to);
  if (s == nullptr) {
    s = new_session(t, to, socket, 0);
    if (s != nullptr) handshake_step(s);
    return 0;
  }
  if (s->force_reset) {
    LWM2M_LOG("Forcing DTLS session reset.");
    session_free(s);
    return 0;
  }
  s->socket = socket;
  if (!s->connected) {
    if (s->failed) {
      // A refused handshake starts afresh; the library keeps no peer state.
      mbedtls_ssl_session_reset(&s->ssl);
      s->failed = false;
    }
    handshake_step(s);
    return 0;
  }
  s->capture = out;
  s->capture_room = size;
  s->captured = 0;
  int r = mbedtls_ssl_write(&s->ssl, plain, (size_t)length);
  s->capture = nullptr;
  if (r < 0) {
    LWM2M_ERR("DTLS_Encrypt warning: write succeded but args are invalid.");
    return 0;
  }
  *out_length = s->captured;
  return s->captured > 0;
}

int DTLS_Decrypt(net_address *from, const uint8_t *record, int length, uint8_t *plain, int size, int *plain_length,
                 NetworkSocket *socket) {
  if (plain_length) *plain_length = 0;
  if (from == nullptr || record == nullptr || plain == nullptr || plain_length == nullptr) return 0;
  DtlsTaskInfo *t = task_info(true);
  DtlsSession *s = find_session(t, from);
  if (s == nullptr) {
    // A client answers only peers it began a handshake with.
    LWM2M_LOG("DTLS record from a peer without session dropped");
    return 0;
  }
  s->socket = socket;
  s->input = record;
  s->input_len = length;
  if (!s->connected) {
    if (s->failed) return 0;
    handshake_step(s);
    s->input = nullptr;
    s->input_len = 0;
    return 0;
  }
  int r = mbedtls_ssl_read(&s->ssl, plain, (size_t)size);
  s->input = nullptr;
  s->input_len = 0;
  if (r > 0) {
    *plain_length = r;
    return 1;
  }
  if (r == MBEDTLS_ERR_SSL_WANT_READ || r == 0) return 0;
  if (r == MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE || r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
    LWM2M_ERR("Received DTLS Alert #%d.", (int)++s->alert_count);
    if (s->alert_count > DTLS_MAX_ALERTS) {
      // Too many alerts: the peer is closed and stays closed until reset.
      s->connected = false;
      s->failed = true;
      return 0;
    }
  }
  // The server lost the session: a fresh one with the same peer, its alert
  // count carried over, and a new handshake.
  net_address *peer = s->peer;
  ++peer->refs;
  int32_t alerts = s->alert_count;
  session_free(s);
  s = new_session(t, peer, socket, alerts);
  NetworkAddress_Free(&peer);
  if (s != nullptr) handshake_step(s);
  return 0;
}

int DTLS_IsConnected(const net_address *address) {
  DtlsSession *s = find_session(task_info(false), address);
  return s != nullptr && s->connected;
}

int32_t DTLS_ForceHSResume(net_address *address) {
  if (address == nullptr) {
    LWM2M_ERR("DTLS_ForceHSResume failed. BAD ARGS");
    return -2;
  }
  DtlsSession *s = find_session(task_info(false), address);
  if (s == nullptr) {
    LWM2M_ERR("DTLS_ForceHSResume failed. BAD SESSION");
    return -1;
  }
  s->force_reset = true;
  return 0;
}

void DTLS_CloseSession(net_address *address) {
  DtlsSession *s = find_session(task_info(false), address);
  if (s != nullptr) session_free(s);
}

void DTLS_FreeTaskSessions(void) {
  DtlsTaskInfo *t = task_info(false);
  if (t == nullptr) return;
  for (DtlsSession &s : t->sessions) session_free(&s);
  nimb_os_mtx_guard hold(g_mutex);
  for (DtlsTaskInfo **p = &g_tasks; *p; p = &(*p)->next) {
    if (*p == t) {
      *p = t->next;
      break;
    }
  }
  nimb_os_free(t);
}

int32_t DTLS_GetMaxAlertCount(const net_address *address) {
  DtlsTaskInfo *t = task_info(false);
  int32_t most = 0;
  if (t == nullptr) return 0;
  for (DtlsSession &s : t->sessions) {
    if (!s.in_use || (address && NetworkAddress_Compare(s.peer, address) != 0)) continue;
    if (s.alert_count > most) most = s.alert_count;
  }
  return most;
}

int32_t DTLS_ResetAlertCount(const net_address *address) {
  DtlsTaskInfo *t = task_info(false);
  int32_t r = -1;
  if (t == nullptr) return -1;
  for (DtlsSession &s : t->sessions) {
    if (!s.in_use || (address && NetworkAddress_Compare(s.peer, address) != 0)) continue;
    s.alert_count = 0;
    r = 0;
  }
  return r;
}

}  // extern "C"
