// The HTTP package download: a session of the IP stack's HTTP client whose
// responses are queued to the task "ChFotaHttp_Task", which alone writes
// the package area. Over TLS the server is authenticated against the
// trusted root of "/nv/item_files/ostra/ssl_cert/" (fota_http_root.cpp),
// its name against the request's host and its dates against the module's
// clock.
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "efs.h"
#include "fota_api_i.h"
#include "fota_http_root.h"
#include "fota_i.h"
#include "nimb_fota.h"
#include "net_services.h"
#include "nimb_os.h"
#include "nimb_pdp.h"
#include "nimb_socket.h"
#include "nimb_ssl.h"
#include "tx_api.h"
#include "vekt.h"
#include "zubo_httpc.h"
#include "zubo_ssl.h"

fota_http_iface_fn g_fota_http_iface = nimb_pdp_get_device_name;

namespace {

constexpr int32_t kStart = -1000;
// The server announced more than the package area holds.
constexpr int32_t kTooLarge = -1001;
constexpr ULONG ticks_of_ms(uint32_t ms) {
  return static_cast<ULONG>(ms * VEKT_COUNTS_PER_MS / TX_PORT_COUNTS_PER_TICK);
}
// How long the HTTP client's task waits for room in the queue: the task
// writing the flash is slower than the network, and a piece dropped would
// leave a hole in the package that only the check after the download finds.
constexpr ULONG kPostWaitTicks = ticks_of_ms(30000);

struct http_session {
  uint32_t session;
  uint32_t bytes;
  uint32_t tls_object;
  void *tls_config;
  fota_write_ctx writer;
  uint16_t cid;
};

struct http_msg {
  fota_download_params *params;
  int32_t state;
  uint32_t length;
  uint8_t *data;
};

TX_QUEUE g_queue;
ULONG g_queue_area[50];
bool g_ready;
uint32_t g_block = 131072, g_unit = 2048;
// The download's session record, kept with the download parameters.
http_session *g_session;
// The task takes the client's pieces (set at its creation, cleared at its
// end, after which pieces are dropped at once); a piece that could not be
// queued fails the download.
std::atomic<bool> g_receiving{false}, g_lost{false};
// The running download's parameters (its start message's).
fota_download_params *g_params;
// Bytes the package area holds (its partition behind the apps backup
// copy), 0 when its geometry could not be read.
uint32_t g_area;

// The body length the header announces, or false without one.
bool content_length(const char *header, uint32_t length, uint32_t *value) {
  static const char kName[] = "content-length:";
  const uint32_t n = sizeof kName - 1;
  for (uint32_t at = 0; at + n <= length; at++) {
    if (at && header[at - 1] != '\n') continue;
    uint32_t k = 0;
    while (k < n && (header[at + k] | 0x20) == kName[k]) k++;
    if (k < n) continue;
    uint32_t i = at + n;
    while (i < length && (header[i] == ' ' || header[i] == '\t')) i++;
    uint64_t v = 0;
    uint32_t digits = 0;
    for (; i < length && header[i] >= '0' && header[i] <= '9' && v <= 0xFFFFFFFFu; i++, digits++)
      v = v * 10 + static_cast<uint32_t>(header[i] - '0');
    if (!digits) return false;
    *value = v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
    return true;
  }
  return false;
}

// Times the client found the queue full and waited (for the tests).
std::atomic<uint32_t> g_waits{0};

bool post(http_msg *m, ULONG wait) {
  ULONG word = reinterpret_cast<ULONG>(m);
  UINT r = tx_queue_send(&g_queue, &word, TX_NO_WAIT);
  if (r == TX_QUEUE_FULL && wait != TX_NO_WAIT) {
    g_waits++;
    r = tx_queue_send(&g_queue, &word, wait);
  }
  if (r != TX_SUCCESS) {
    fota_trace("Send message to FotaHttpTask queue failed; error %d. MSG Len %d", (int)r, (int)m->length);
    if (m->data) nimb_os_free(m->data);
    nimb_os_free(m);
    return false;
  }
  return true;
}

void nimb_fota_http_client_cb(void *arg, int32_t state, void *response) {
  auto *resp = static_cast<httpc_response *>(response);
  if (!resp) {
    fota_trace("FotaHttpTask : http_resp is NULL");
    return;
  }
  if (!g_receiving.load()) return;
  auto *m = static_cast<http_msg *>(nimb_os_malloc(sizeof(http_msg)));
  if (!m) {
    fota_trace("FotaHttpTask : Error SENDING MESSAGE (http resp %ld, size %ld)", (long)resp->resp_code,
               (long)resp->length);
    g_lost = true;
    return;
  }
  *m = http_msg{static_cast<fota_download_params *>(arg), state, 0, nullptr};
  uint32_t announced = 0;
  const bool ok_code = resp->resp_code >= 200 && resp->resp_code <= 206;
  if (ok_code && resp->header && content_length(static_cast<const char *>(resp->header), resp->header_length,
                                                 &announced) && g_area && announced > g_area) {
    // Refused before its first byte is written: the package cannot fit.
    fota_trace("FotaHttpTask : package of %lu bytes, the package area holds %lu", (unsigned long)announced,
               (unsigned long)g_area);
    m->state = kTooLarge;
    if (!post(m, kPostWaitTicks)) g_lost = true;
    g_receiving = false;
    return;
  }
  if (ok_code && resp->length && resp->data) {
    m->data = static_cast<uint8_t *>(nimb_os_malloc(resp->length));
    if (!m->data) {
      fota_trace("FotaHttpTask : Error SENDING MESSAGE (http resp %ld, size %ld)", (long)resp->resp_code,
                 (long)resp->length);
      // A lost piece would leave a hole in the package: end the download.
      m->state = HTTPC_RX_ERROR_NO_MEMORY;
    } else {
      memcpy(m->data, resp->data, resp->length);
      m->length = resp->length;
    }
  }
  if (!post(m, kPostWaitTicks)) g_lost = true;
}

void nimb_fota_http_free_session();
void nimb_fota_http_disconnect() { nimb_fota_http_free_session(); }

void nimb_fota_http_free_session() {
  http_session *s = g_session;
  if (!s) return;
  g_session = nullptr;
  if (s->session) zubo_httpc_free_session(s->session);
  if (s->tls_object) SSL_obj_free(s->tls_object);
  if (s->tls_config) nimb_os_free(s->tls_config);
  if (s->writer.page) nimb_os_free(s->writer.page);
  if (s->cid != 0xFFFF) {
    fota_trace(nimb_socket_cid_dns_clean((uint8_t)s->cid) == 1 ? "http DNS clean ok" : "http DNS clean failed");
  } else {
    fota_trace("http cid not initialized, do not remove DNS");
  }
  nimb_os_free(s);
}

int32_t nimb_fota_http_resolve_addr(const fota_http_request *r, char *text, uint32_t size) {
  nimb_hostent host{}, *result = nullptr;
  char work[128];
  int32_t err = 0;
  if (nimb_socket_bsd_get_host_by_name_2_r_cid(r->host, 2, &host, work, sizeof work, &result, &err, r->cid) != 0 ||
      !result) {
    fota_trace("Can't resolve address");
    return err ? err : 7;
  }
  if (result->h_addrtype != 2 || result->h_length != 4 || !result->h_addr_list || !result->h_addr_list[0]) {
    fota_trace("IPV4 Address Error");
    return 7;
  }
  const uint8_t *a = reinterpret_cast<const uint8_t *>(result->h_addr_list[0]);
  int n = snprintf(text, size, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
  if (n < 0 || n > 63) {
    fota_trace("Maximum 64 bytes supported as Connect URL");
    return 2;
  }
  return 0;
}

constexpr char kCertFolder[] = "/nv/item_files/ostra/ssl_cert/";
constexpr char kCertFile[] = "DigiCertGlobalRootCA.crt";
constexpr uint16_t kTls12 = 0x33;
constexpr uint16_t kDefaultSuites[] = {0x003D, 0xC023, 0x003C, 0x0035};
// The longest trusted-root file read back: a CA certificate, PEM or DER.
constexpr int32_t kCertMax = 8192;

// The folder and each one above it (the file system makes one level a call).
void make_cert_folder() {
  char path[sizeof kCertFolder];
  memcpy(path, kCertFolder, sizeof kCertFolder);
  bool made = false;
  for (char *at = path + 1; *at; at++) {
    if (*at != '/') continue;
    *at = 0;
    if (efs_mkdir(path, 0x1B0) == 0) made = true;
    *at = '/';
  }
  fota_trace(made ? "folder was created" : "folder already exists");
}

// The trusted root into the TLS object: the file written from the built-in
// certificate unless it is there, read back, stored as a one-entry CA list
// under the file's name and loaded.
bool fota_http_cert_prepare(uint32_t tls_object) {
  make_cert_folder();
  char path[sizeof kCertFolder + sizeof kCertFile];
  snprintf(path, sizeof path, "%s%s", kCertFolder, kCertFile);
  efs_stat_type st;
  if (efs_stat(path, &st) == 0) {
    fota_trace("File already exists");
  } else {
    const int fd = efs_open(path, EFS_O_CREAT | EFS_O_WRONLY | EFS_O_TRUNC, 0600);
    const bool written = fd >= 0 && efs_write(fd, kFotaHttpRoot, sizeof kFotaHttpRoot) == (int32_t)sizeof kFotaHttpRoot;
    if (fd >= 0 && efs_close(fd) != 0) fota_trace("ERROR: Unable to write %s%s", kCertFolder, kCertFile);
    if (!written) {
      efs_unlink(path);
      fota_trace("ERROR: Unable to write %s%s", kCertFolder, kCertFile);
      return false;
    }
  }
  if (efs_stat(path, &st) != 0 || st.st_size <= 0 || (int32_t)st.st_size > kCertMax) {
    fota_trace("ERROR: Unable to read %s%s", kCertFolder, kCertFile);
    return false;
  }
  auto *cert = static_cast<uint8_t *>(nimb_os_malloc((uint32_t)st.st_size));
  const int fd = cert ? efs_open(path, EFS_O_RDONLY) : -1;
  const int32_t got = fd >= 0 ? efs_read(fd, cert, (uint32_t)st.st_size) : -1;
  if (fd >= 0) efs_close(fd);
  if (got != (int32_t)st.st_size) {
    nimb_os_free(cert);
    fota_trace("ERROR: Unable to read %s%s", kCertFolder, kCertFile);
    return false;
  }
  nimb_ssl_ca_info ca{cert, (uint32_t)got};
  nimb_ssl_cert_info info{};
  info.ca_List.count = 1;
  info.ca_List.ca_Info[0] = &ca;
  const int32_t stored = nimb_ssl_cert_store(NIMB_SSL_CA_LIST, info, kCertFile);
  nimb_os_free(cert);
  if (stored != NIMB_SSL_OK) {
    fota_trace("ERROR: Unable to store %s%s", kCertFolder, kCertFile);
    return false;
  }
  if (SSL_cert_load(tls_object, 2, kCertFile) < 0) {
    fota_trace("ERROR: Unable to load %s%s", kCertFolder, kCertFile);
    return false;
  }
  fota_trace("OK: %s loaded", kCertFile);
  return true;
}

// An address in text form (IPv4 dotted, or IPv6 with its colons).
bool fota_http_ip_literal(const char *name) {
  bool digits_and_dots = true;
  for (const char *p = name; *p; p++) {
    if (*p == ':') return true;
    if (*p != '.' && (*p < '0' || *p > '9')) digits_and_dots = false;
  }
  return digits_and_dots;
}

// TLS 1.2 with the request's suites (each code byte a suite) or the
// default four. The HTTP client's connections check the server's chain
// against the object's CA list, its name against the host asked for, and
// its dates against the module's clock: an update is never taken from a
// server whose certificate has expired or not begun (before the network's
// time has come the download is refused, to be asked again). A host name,
// not an address, goes to the server as its name indication.
SSL_config *nimb_fota_http_set_ssl_config(const fota_http_request *r) {
  auto *c = static_cast<SSL_config *>(nimb_os_malloc(sizeof(SSL_config)));
  if (!c) return nullptr;
  memset(c, 0, sizeof *c);
  c->protocol = kTls12;
  const fota_http_tls_request *t = r->tls_request;
  if (t && t->suites && t->suite_count) {
    for (uint8_t i = 0; i < t->suite_count && i < SSL_MAX_CIPHERS; i++) c->cipher[i] = t->suites[i];
  } else {
    memcpy(c->cipher, kDefaultSuites, sizeof kDefaultSuites);
  }
  c->domain_check = 1;
  c->time_check = 1;
  c->send_alert = 1;
  snprintf(c->match_name, sizeof c->match_name, "%s", r->host);
  if (r->host[0] && !fota_http_ip_literal(r->host)) {
    c->sni_name = r->host;
    c->sni_name_len = static_cast<uint16_t>(strnlen(r->host, sizeof r->host));
  }
  c->max_frag_len = 65000;
  c->max_frag_len_neg_disable = 1;
  return c;
}


// The server is reached through the interface of the request's cid, not
// through whichever interface holds the default route. The route is the
// server's alone: a wider one would take other hosts' traffic onto the cid.
bool nimb_fota_http_set_route(uint8_t cid, const char *address) {
  static uint8_t listing[NET_SVC_ROUTE_LISTING_SIZE];
  uint32_t mine = 0;
  int32_t got = nimb_pdp_get_my_ip(nullptr, cid, NIMB_PDP_IPV4, &mine);
  fota_trace("nimb_fota_http_set_route IPV4 address:%ld for cid:%d ret: %d ", (long)mine, (int)cid, (int)got);
  char name[32] = {};
  uint32_t server = 0, addr = 0, mask = 0, gateway = 0;
  bool ok = g_fota_http_iface(cid, name, sizeof name) == 0 && name[0] &&
            nimb_socket_bsd_inet_pton(2, address, &server) == 1 &&
            zubo_Net_IPv4_Config(name, 0, &addr, &mask, &gateway) == 0;
  if (ok) {
    // A server on the interface's own network, or on a link without a
    // gateway, is its own next hop, as the stack's host routes take it.
    const bool on_link = !gateway || (mask && (server & mask) == (addr & mask));
    const uint32_t host = 0xFFFFFFFFu, hop = on_link ? server : gateway;
    ok = zubo_Net_IPv4_Route(name, 0, &server, &host, &hop, listing) == 0;
  }
  if (!ok) {
    fota_trace("Set Route Command UnSuccessful");
    return false;
  }
  fota_trace("zubo_Net_IPv4_Route OK");
  if (zubo_Net_IPv4_Route(nullptr, 2, &server, &mask, &gateway, listing) == 0) {
    uint32_t n = 0;
    memcpy(&n, listing, 4);
    for (uint32_t i = 0; i < n && i < 16; i++) {
      const uint8_t *e = listing + 8 + 44 * i;
      fota_trace("route %u.%u.%u.%u/%u.%u.%u.%u via %u.%u.%u.%u %.19s", e[0], e[1], e[2], e[3], e[4], e[5], e[6],
                 e[7], e[8], e[9], e[10], e[11], reinterpret_cast<const char *>(e + 24));
    }
  }
  return true;
}

int32_t nimb_fota_http_request(uint32_t session, uint8_t command, const char *resource) {
  if (!resource || !resource[0]) {
    fota_trace("Missing <url>");
    return 2;
  }
  return zubo_httpc_request(session, command, resource) == HTTPC_OK ? 0 : 7;
}

int32_t nimb_fota_http_connection(fota_download_params *p) {
  auto *r = static_cast<const fota_http_request *>(p->request);
  if (!r || !r->host[0]) {
    fota_trace("nimb_fota_http_connect - no data.");
    return 7;
  }
  if (r->cid == 0) {
    fota_trace("WRONG CID %d", (int)r->cid);
    return 7;
  }
  char address[64];
  if (int32_t e = nimb_fota_http_resolve_addr(r, address, sizeof address)) return e;
  if (!g_session) {
    g_session = static_cast<http_session *>(nimb_os_malloc(sizeof(http_session)));
    if (!g_session) return 7;
    memset(g_session, 0, sizeof *g_session);
  }
  memset(&g_session->writer, 0, sizeof g_session->writer);
  g_session->cid = 0xFFFF;
  uint16_t port = r->port ? r->port : 80;
  if (r->tls) {
    // A name the TLS check could not hold whole would be checked cut.
    if (strlen(r->host) >= SSL_MATCH_NAME_LEN) {
      fota_trace("http configure SSL %d", -2);
      return 7;
    }
    g_session->tls_object = SSL_obj_new(SSL_ROLE_CLIENT);
    if (!g_session->tls_object) {
      fota_trace("http TLS object not made");
      nimb_fota_http_free_session();
      return 7;
    }
    g_session->tls_config = nimb_fota_http_set_ssl_config(r);
    // Whether or not the request asks for authentication: a package
    // server that is not the one asked for is never talked to.
    if (!g_session->tls_config || !fota_http_cert_prepare(g_session->tls_object)) {
      fota_trace("ERROR: Unable to load %s", kCertFile);
      nimb_fota_http_free_session();
      return 7;
    }
  }
  g_session->session =
      zubo_httpc_new_session(r->timeout, g_session->tls_object, nimb_fota_http_client_cb, p, 2048, 350);
  if (!g_session->session) {
    nimb_fota_http_free_session();
    return 7;
  }
  if (!nimb_fota_http_set_route(r->cid, address)) {
    nimb_fota_http_free_session();
    return 7;
  }
  if (r->tls) {
    const int32_t c = zubo_httpc_configure_ssl(g_session->session, g_session->tls_config);
    if (c != HTTPC_OK) {
      fota_trace("http configure SSL %d", (int)c);
      return 7;
    }
  }
  // A server given by its address needs no name servers.
  uint8_t literal[4];
  if (nimb_socket_bsd_inet_pton(2, r->host, literal) != 1) {
    if (nimb_socket_cid_dns_add(r->cid) != 1) {
      fota_trace("http DNS add failed");
      return 10;
    }
    g_session->cid = r->cid;
  }
  int32_t c = zubo_httpc_connect(g_session->session, address, port);
  if (c != HTTPC_OK) {
    fota_trace("http client connect failed %d", (int)c);
    return 7;
  }
  fota_trace("http client connect success");
  return nimb_fota_http_request(g_session->session, HTTPC_GET, r->resource);
}

void nimb_fota_http_close_session(int32_t result, fota_download_params *p) {
  // The session goes before the caller hears of the end: a download it
  // starts from the callback gets a record of its own.
  nimb_fota_http_disconnect();
  fota_download_end(p, FOTA_EVENT_HTTP, (uint32_t)result);
}

// The end of a download: the client's later pieces are dropped at once,
// and one it was waiting to queue finds room (the next download drops it
// as stale), so that freeing its session never waits on it.
void fota_http_end(int32_t result, fota_download_params *p) {
  g_receiving = false;
  for (ULONG word = 0; tx_queue_receive(&g_queue, &word, TX_NO_WAIT) == TX_SUCCESS;) {
    auto *m = reinterpret_cast<http_msg *>(word);
    if (m->data) nimb_os_free(m->data);
    nimb_os_free(m);
  }
  nimb_fota_http_close_session(result, p);
}

void nimb_fota_http_task(ULONG) {
  fota_sleep(5000);
  bool started = false;
  for (;;) {
    ULONG word = 0;
    // Once the request is out, a piece the client could not queue (the
    // last one too) ends the download even when nothing more comes.
    if (tx_queue_receive(&g_queue, &word, started ? ticks_of_ms(1000) : TX_WAIT_FOREVER) != TX_SUCCESS) {
      if (started && g_lost.load()) {
        fota_trace("FotaHttpTask : a piece of the package was lost");
        fota_http_end(8, g_params);
        return;
      }
      continue;
    }
    auto *m = reinterpret_cast<http_msg *>(word);
    int32_t end = -1;
    if (m->state == kStart) {
      started = true;
      g_params = m->params;
      int32_t r = nimb_fota_http_connection(m->params);
      if (r != 0) end = r;
    } else if (m->state == kTooLarge) {
      end = FOTA_HTTP_RES_TOO_LARGE;
    } else if (g_lost.load()) {
      fota_trace("FotaHttpTask : a piece of the package was lost");
      end = 8;
    } else if (m->state < 0) {
      end = m->state == -1 || m->state == -2 || m->state == -4 || m->state == -8 ? 4 : m->state == -3 ? 8 : 1;
      fota_trace("HTTP Client Receive error: %lX,%ld", (unsigned long)m->state, (long)m->state);
    } else if (g_session) {
      if (m->data) {
        if (nimb_fota_http_write_partition(&g_session->writer, m->data, m->length) != 0) end = 8;
        g_session->bytes += m->length;
        fota_trace("STATE: %ld, CURR LEN: %ld, TOTAL LEN: %ld\n\n", (long)m->state, (long)m->length,
                   (long)g_session->bytes);
      }
      if (end < 0 && m->state == HTTPC_RX_FINISHED) {
        if (g_session->bytes == 0) {
          end = 7;
        } else if (nimb_fota_http_write_last_block(&g_session->writer) != 1) {
          end = 8;
        } else {
          fota_trace("=> end of http GET: total size %d\n", (int)g_session->bytes);
          end = 0;
        }
      }
    }
    fota_download_params *p = m->params;
    if (m->data) nimb_os_free(m->data);
    nimb_os_free(m);
    if (end >= 0) {
      fota_http_end(end, p);
      return;
    }
  }
}

uint32_t fota_http_init() {
  if (!g_ready) {
    if (tx_queue_create(&g_queue, const_cast<char *>("FotaHttpTaskQueue"), 1, g_queue_area, sizeof g_queue_area) !=
        TX_SUCCESS)
      return 0;
    g_ready = true;
    int32_t r = zubo_httpc_start();
    if (r != 0) fota_trace("HTTP Client already started, error %d\r\n", (int)r);
  }
  uint32_t size = 0, shift = 0;
  if (!nimb_fota_base_partition_info_get_extended(FOTA_PART_PACKAGE, &g_block, &size, &g_unit))
    fota_trace("Error %d in nimb_fota_base_partition_info_get_extended", 0);
  g_area = nimb_fota_base_offset_adjust(FOTA_PART_PACKAGE, &shift) && shift < size ? size - shift : 0;
  return 1;
}

}  // namespace

extern "C" uint32_t fota_http_task_create(void *params, uint32_t slot) {
  auto *p = static_cast<fota_download_params *>(params);
  if (!p || slot >= 5 || !fota_http_init()) return 0;
  // Messages of an earlier download that ended early are stale.
  for (ULONG word = 0; tx_queue_receive(&g_queue, &word, TX_NO_WAIT) == TX_SUCCESS;) {
    auto *m = reinterpret_cast<http_msg *>(word);
    if (m->data) nimb_os_free(m->data);
    nimb_os_free(m);
  }
  g_lost = false;
  g_receiving = true;
  if (nimb_os_task_create(&p->slots[slot], "ChFotaHttp_Task", nimb_fota_http_task, 0, 32768, 230, 230) != 0) {
    p->slots[slot] = nullptr;
    g_receiving = false;
    return 0;
  }
  auto *m = static_cast<http_msg *>(nimb_os_malloc(sizeof(http_msg)));
  if (!m) {
    g_receiving = false;
    return 0;
  }
  *m = http_msg{p, kStart, 0, nullptr};
  post(m, TX_WAIT_FOREVER);
  fota_trace("FotaHttpTask : creation OK");
  return 1;
}

uint32_t fota_http_waits_for_room(void) { return g_waits.load(); }

extern "C" void nimb_fota_http_stop(void) {
  int32_t r = zubo_httpc_stop();
  if (r != 0) fota_trace("HTTP Client stop failed %d\r\n", (int)r);
}

extern "C" int32_t nimb_fota_http_write_partition(fota_write_ctx *c, const void *data, uint32_t length) {
  if (length == 0) return 0;
  // Bytes given without a place to go are lost bytes, not a success.
  if (!c || !data) return -1;
  if (!c->page) fota_trace("Fota Sub-Block Size is %lX", (unsigned long)g_unit);
  static const fota_writer_codes codes = {-18, -19, -20, "Error in block write %d"};
  return fota_page_write(c, data, length, g_block, g_unit, codes);
}

extern "C" int32_t nimb_fota_http_write_last_block(fota_write_ctx *c) {
  if (!c) return -1;
  return fota_page_flush(c, g_block, g_unit, -21, -22, 1);
}
