// The HTTP package download: a session of the IP stack's HTTP client whose
// responses are queued to the task "ChFotaHttp_Task", which alone writes
// the package area.
#include <stdio.h>
#include <string.h>

#include "fota_api_i.h"
#include "fota_i.h"
#include "nimb_fota.h"
#include "nimb_os.h"
#include "nimb_socket.h"
#include "tx_api.h"
#include "zubo_httpc.h"

namespace {

constexpr int32_t kStart = -1000;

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

void post(http_msg *m, ULONG wait) {
  ULONG word = reinterpret_cast<ULONG>(m);
  UINT r = tx_queue_send(&g_queue, &word, wait);
  if (r != TX_SUCCESS) {
    fota_trace("Send message to FotaHttpTask queue failed; error %d. MSG Len %d", (int)r, (int)m->length);
    if (m->data) nimb_os_free(m->data);
    nimb_os_free(m);
  }
}

void nimb_fota_http_client_cb(void *arg, int32_t state, void *response) {
  auto *resp = static_cast<httpc_response *>(response);
  if (!resp) {
    fota_trace("FotaHttpTask : http_resp is NULL");
    return;
  }
  auto *m = static_cast<http_msg *>(nimb_os_malloc(sizeof(http_msg)));
  if (!m) {
    fota_trace("FotaHttpTask : Error SENDING MESSAGE (http resp %ld, size %ld)", (long)resp->resp_code,
               (long)resp->length);
    return;
  }
  *m = http_msg{static_cast<fota_download_params *>(arg), state, 0, nullptr};
  if (resp->resp_code >= 200 && resp->resp_code <= 206 && resp->length && resp->data) {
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
  post(m, TX_NO_WAIT);
}

void nimb_fota_http_free_session();
void nimb_fota_http_disconnect() { nimb_fota_http_free_session(); }

void nimb_fota_http_free_session() {
  http_session *s = g_session;
  if (!s) return;
  g_session = nullptr;
  if (s->session) zubo_httpc_free_session(s->session);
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
    // The TLS session (its object, configuration and the built-in root)
    // is not made yet: a TLS download is refused, never sent in the clear.
    fota_trace("http configure SSL %d", -1);
    return 7;
  }
  g_session->session = zubo_httpc_new_session(r->timeout, 0, nimb_fota_http_client_cb, p, 2048, 350);
  if (!g_session->session) {
    nimb_os_free(g_session);
    g_session = nullptr;
    return 7;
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

void nimb_fota_http_task(ULONG) {
  fota_sleep(5000);
  for (;;) {
    ULONG word = 0;
    if (tx_queue_receive(&g_queue, &word, TX_WAIT_FOREVER) != TX_SUCCESS) continue;
    auto *m = reinterpret_cast<http_msg *>(word);
    int32_t end = -1;
    if (m->state == kStart) {
      int32_t r = nimb_fota_http_connection(m->params);
      if (r != 0) end = r;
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
      nimb_fota_http_close_session(end, p);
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
  uint32_t size = 0;
  if (!nimb_fota_base_partition_info_get_extended(FOTA_PART_PACKAGE, &g_block, &size, &g_unit))
    fota_trace("Error %d in nimb_fota_base_partition_info_get_extended", 0);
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
  if (nimb_os_task_create(&p->slots[slot], "ChFotaHttp_Task", nimb_fota_http_task, 0, 32768, 230, 230) != 0) {
    p->slots[slot] = nullptr;
    return 0;
  }
  auto *m = static_cast<http_msg *>(nimb_os_malloc(sizeof(http_msg)));
  if (!m) return 0;
  *m = http_msg{p, kStart, 0, nullptr};
  post(m, TX_WAIT_FOREVER);
  fota_trace("FotaHttpTask : creation OK");
  return 1;
}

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
