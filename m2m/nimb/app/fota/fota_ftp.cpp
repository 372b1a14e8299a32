// Package downloads: the start through a task slot and the FTP download
// task, which writes the file into the package area page by page.
#include <stddef.h>
#include <string.h>

#include <new>

#include "fota_api_i.h"
#include "fota_i.h"
#include "nimb_fota.h"
#include "nimb_ftpc.h"
#include "nimb_os.h"
#include "nimb_pdp.h"
#include "tx_api.h"

namespace {

bool slot_done(nimb_task_record *t) {
  return t->thread.tx_thread_state == TX_COMPLETED || t->thread.tx_thread_state == TX_TERMINATED;
}

void fota_task_slots_clean(fota_download_params *p) {
  for (auto &s : p->slots)
    if (s && slot_done(s)) {
      nimb_os_task_delete(s);
      s = nullptr;
    }
}

char *dup_range(const char *b, size_t n) {
  char *s = static_cast<char *>(nimb_os_malloc((uint32_t)n + 1));
  if (!s) return nullptr;
  memcpy(s, b, n);
  s[n] = 0;
  return s;
}

// The task's own copy of the request and what it made.
struct ftp_job {
  fota_download_params *params;
  fota_ftp_request req;
  char *host = nullptr, *dir = nullptr, *file = nullptr;
  nimb_pdp_handle pdp = nullptr;
  bool activated = false;
  fota_write_ctx *wctx = nullptr;
  nimb_ftpc_handle ftp = nullptr;
  bool connected = false;
  nimb_ftpc_xfer_info *out = nullptr;
};

void ftp_event_cb(nimb_ftpc_handle, int32_t event, uint16_t length, void *buffer, void *argument) {
  auto *c = static_cast<fota_write_ctx *>(argument);
  switch (event) {
    // A page that could not be stored fails the download when the
    // transfer ends, rather than leave a hole in a "successful" one.
    case NIMB_FTPC_RX_START_EVT:
      g_fota.ftp_bytes = 0;
      g_fota.ftp_write_failed = false;
      if (length) {
        g_fota.ftp_bytes += length;
        if (nimb_fota_ftp_write_partition(c, buffer, length) != 0) g_fota.ftp_write_failed = true;
      }
      break;
    case NIMB_FTPC_RX_EVT:
      g_fota.ftp_bytes += length;
      if (nimb_fota_ftp_write_partition(c, buffer, length) != 0) g_fota.ftp_write_failed = true;
      break;
    case NIMB_FTPC_RX_END_EVT:
      if (nimb_fota_ftp_write_last_block(c) != 0) g_fota.ftp_write_failed = true;
      break;
    default: fota_trace("fota_ftp_event_cb event %d", (int)event); break;
  }
}

// nimb_pdp_get_status reports the cid's state (1 active, 0 not), not the
// UP and DOWN events of its callback: an inactive cid reads 0, which is the
// value of NIMB_PDP_UP.
constexpr uint8_t kPdpActive = 1;

bool fota_ftp_pdp_activate(ftp_job &j) {
  if (!nimb_pdp_init(&j.pdp, nullptr, nullptr)) return false;
  char apn[151] = {0};
  if (nimb_pdp_APN_get(j.pdp, j.req.cid, apn, sizeof apn) != 1) {
    fota_trace("nimb_pdp_APN_get did not return NIMB_RESULT_SUCCESS\r\n");
    return false;
  }
  uint8_t state = 0, type = 0;
  nimb_pdp_get_status(j.pdp, j.req.cid, &state);
  uint8_t ipv = NIMB_PDP_IPV4V6;
  if (nimb_pdp_type_get(j.pdp, j.req.cid, &type) != 1) {
    fota_trace("Failed to get PDP type, using IPV4V6 type as default\r\n");
  } else if (type == 0) {
    ipv = NIMB_PDP_IPV4;
  } else if (type == 2) {
    ipv = NIMB_PDP_IPV6;
  } else {
    fota_trace("Could not get IP version, using IPV4V6 as default");
  }
  for (int i = 0; i < 5 && state != kPdpActive; i++) {
    nimb_pdp_activate(j.pdp, j.req.cid, apn, nullptr, nullptr, ipv);
    j.activated = true;
    fota_sleep(5000);
    nimb_pdp_get_status(j.pdp, j.req.cid, &state);
  }
  if (state != kPdpActive) {
    fota_trace("Impossible to activate PDP\r\n");
    return false;
  }
  return true;
}

uint32_t ftp_run(ftp_job &j) {
  int32_t pr = fota_ftp_url_parse(j.req.url, &j.host, &j.dir, &j.file);
  if (pr != 0) return (uint32_t)pr;
  if (j.req.context_active != 1 && !fota_ftp_pdp_activate(j)) return 1;
  uint32_t size = 0;
  if (!nimb_fota_base_partition_info_get_extended(FOTA_PART_PACKAGE, &nimb_fota_package_block_size, &size,
                                                  &nimb_fota_package_write_unit))
    return 1;
  j.wctx = static_cast<fota_write_ctx *>(nimb_os_malloc(sizeof(fota_write_ctx)));
  if (!j.wctx) return 1;
  memset(j.wctx, 0, sizeof *j.wctx);
  if (nimb_ftpc_init(&j.ftp, ftp_event_cb, j.wctx) != 1) return 1;
  if (nimb_ftpc_conf(j.ftp, 2, NIMB_FTPC_CFG_CID, (uint32_t)j.req.cid) != 1 ||
      nimb_ftpc_conf(j.ftp, 2, NIMB_FTPC_CFG_PRIVATE_IP_IGNORE, (uint32_t)j.req.private_ip_ignore) != 1 ||
      nimb_ftpc_conf(j.ftp, 2, NIMB_FTPC_CFG_MODE,
                     (uint32_t)(j.req.passive ? NIMB_FTPC_MODE_PASSIVE : NIMB_FTPC_MODE_ACTIVE)) != 1)
    return 1;
  fota_sleep(500);
  int32_t r = 0;
  for (int i = 0; i < 5; i++) {
    r = nimb_ftpc_connect(j.ftp, j.host);
    if (r == 1) break;
    fota_sleep(5000);
  }
  if (r != 1) {
    fota_trace("nimb_ftpc_connect returns %d", (int)r);
    return 5;
  }
  j.connected = true;
  r = nimb_ftpc_login(j.ftp, j.req.user, j.req.password);
  if (r != 1) {
    fota_trace("nimb_ftpc_login returns %d", (int)r);
    return 5;
  }
  if (j.dir && (r = nimb_ftpc_chdir(j.ftp, j.dir)) != 1) {
    fota_trace("nimb_ftpc_chdir returns %d", (int)r);
    return 6;
  }
  j.out = static_cast<nimb_ftpc_xfer_info *>(nimb_os_malloc(sizeof(nimb_ftpc_xfer_info)));
  if (!j.out) {
    fota_trace("output NULL");
    return 1;
  }
  memset(j.out, 0, sizeof *j.out);
  j.out->kind = 1;
  j.out->payload.buffInfo.buffer = nimb_os_malloc(8192);
  if (!j.out->payload.buffInfo.buffer) {
    fota_trace("output.payload.buffInfo.buffer NULL");
    return 1;
  }
  memset(j.out->payload.buffInfo.buffer, 0, 8192);
  j.out->payload.buffInfo.size = 8192;
  uint32_t file_size = 0;
  if ((r = nimb_ftpc_size(j.ftp, j.file, &file_size, 'I')) != 1) {
    fota_trace("nimb_ftpc_size returns %d", (int)r);
    return 1;
  }
  j.out->payload.buffInfo.expected_total = file_size;
  g_fota.ftp_write_failed = false;
  if ((r = nimb_ftpc_get(j.ftp, j.out, j.file, 'I')) != 1) {
    fota_trace("nimb_ftpc_get returns %d", (int)r);
    return 7;
  }
  if (g_fota.ftp_write_failed) {
    fota_trace("nimb_ftpc_get returns %d", -1);
    return 7;
  }
  fota_trace("DOWNLOAD SUCCESS");
  return 0;
}

void ftp_task(ULONG arg) {
  auto *p = reinterpret_cast<fota_download_params *>(arg);
  void *mem = nimb_os_malloc(sizeof(ftp_job));
  if (!mem) {
    fota_download_end(p, FOTA_EVENT_FTP, 1);
    return;
  }
  auto *j = new (mem) ftp_job{};
  j->params = p;
  // The last carried value is the caller's; the task takes every other.
  memcpy(&j->req, p->request, offsetof(fota_ftp_request, carried9));
  fota_sleep(5000);
  uint32_t status = ftp_run(*j);
  fota_trace("_nimb_ftpgetota status: %d", (int)status);
  if (j->host) nimb_os_free(j->host);
  if (j->dir) nimb_os_free(j->dir);
  if (j->file) nimb_os_free(j->file);
  if (j->connected) nimb_ftpc_quit(j->ftp);
  if (j->out) {
    if (j->out->payload.buffInfo.buffer) nimb_os_free(j->out->payload.buffInfo.buffer);
    nimb_os_free(j->out);
  }
  if (j->wctx) {
    if (j->wctx->page) nimb_os_free(j->wctx->page);
    nimb_os_free(j->wctx);
  }
  if (j->ftp) nimb_ftpc_deinit(j->ftp);
  if (j->pdp) {
    if (j->activated) nimb_pdp_deactivate(j->pdp, j->req.cid);
    nimb_pdp_release(j->pdp);
  }
  j->~ftp_job();
  nimb_os_free(j);
  fota_download_end(p, FOTA_EVENT_FTP, status);
}

}  // namespace

extern "C" int32_t fota_ftp_url_parse(const char *url, char **host, char **dir, char **file) {
  *host = *dir = *file = nullptr;
  if (!url) return 1;
  if (strncmp(url, "ftp://", 6) == 0) url += 6;
  const char *first = strchr(url, '/');
  if (!*url || !first) return 1;
  const char *last = strrchr(url, '/');
  if (!last[1]) return 1;
  if (first == url) return 2;
  *host = dup_range(url, (size_t)(first - url));
  *file = dup_range(last + 1, strlen(last + 1));
  if (last - first > 1) *dir = dup_range(first + 1, (size_t)(last - first - 1));
  if (!*host || !*file || (last - first > 1 && !*dir)) {
    if (*host) nimb_os_free(*host);
    if (*file) nimb_os_free(*file);
    if (*dir) nimb_os_free(*dir);
    *host = *dir = *file = nullptr;
    return 1;
  }
  return 0;
}

void fota_task_slots_force_empty(fota_download_params *p) {
  for (auto &s : p->slots)
    if (s) {
      nimb_os_task_delete(s);
      s = nullptr;
    }
}

void fota_download_end(fota_download_params *p, uint32_t event, uint32_t result) {
  // Busy goes before the callback, which may start the next download or
  // check; the end phase keeps a deinit from ending this task inside it.
  fota_link *link = nullptr;
  fota_shared_state *s = fota_end_begin(p, &link);
  nimb_fota_download_response resp{(uint8_t)result, 0};
  if (link && p->callback) p->callback(link->handle, event, 8, &resp, link->user);
  if (link) nimb_os_free(link);
  fota_end_finish(s);
}

extern "C" uint32_t nimb_fota_get_delta(nimb_fota_handle h, uint8_t type, void *request) {
  // Busy is tested and set in one step: of two callers at once (the
  // family's request thread and the agent) one starts and one is told 22.
  if (!fota_api_enter(h, true)) return 0;
  fota_shared_state *s = h->shared;
  auto *link = static_cast<fota_link *>(nimb_os_malloc(sizeof(fota_link)));
  if (!link) {
    fota_api_release(s);
    return fota_api_done(h, FOTA_RES_NO_MEMORY);
  }
  link->handle = h;
  link->user = h->user;
  if (!request || (type != FOTA_DOWNLOAD_HTTP && type != FOTA_DOWNLOAD_FTP)) {
    nimb_os_free(link);
    fota_api_release(s);
    return fota_api_done(h, FOTA_RES_TASK);
  }
  if (!s->download) {
    s->download = static_cast<fota_download_params *>(nimb_os_malloc(sizeof(fota_download_params)));
    if (!s->download) {
      fota_api_release(s);
      nimb_os_free(link);
      return fota_api_done(h, FOTA_RES_NO_MEMORY);
    }
    memset(s->download, 0, sizeof *s->download);
  }
  fota_download_params *p = s->download;
  p->request = request;
  p->callback = h->callback;
  p->link = link;
  fota_task_slots_clean(p);
  int slot = -1;
  for (int i = 0; i < 5 && slot < 0; i++)
    if (!p->slots[i]) slot = i;
  bool started = false;
  if (slot >= 0) {
    if (type == FOTA_DOWNLOAD_HTTP) {
      started = fota_http_task_create(p, (uint32_t)slot) == 1;
    } else {
      started = nimb_os_task_create(&p->slots[slot], "nimbFotaFtpTask", ftp_task, reinterpret_cast<ULONG>(p), 16384,
                                    230, 230) == 0;
      if (!started) {
        p->slots[slot] = nullptr;
        fota_trace("Failed creating FTP task ");
      }
    }
  }
  if (started) return fota_api_done(h, FOTA_RES_OK);
  p->link = nullptr;
  nimb_os_free(link);
  fota_api_release(s);
  return fota_api_done(h, FOTA_RES_TASK);
}
