// The SMS-triggered update: the agent's SMS manager has checked the message
// and hands over where the package lies; it is downloaded over FTP, checked
// (digest and signature) and started, the restart is announced on the AT
// ports and the module restarts into the update.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "fota_i.h"
#include "nimb_appmng.h"
#include "nimb_fota.h"
#include "nimb_nv.h"
#include "nimb_os.h"
#include "nimb_os_task.h"
#include "nimb_pdp.h"
#include "nimb_trace.h"

namespace {

constexpr uint32_t kSmsTraceClass = 11;
constexpr uint32_t kStack = 32768, kPriority = 231;

void sms_trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void sms_trace(const char *fmt, ...) {
  char line[160];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  nimb_trace_log_text(__FILE__, __LINE__, kSmsTraceClass, 2, line);
}

char g_carrier[4];
uint8_t g_cid = 1;
std::atomic<uint8_t> g_busy{0};
nimb_pdp_handle g_pdp;
nimb_fota_handle g_fota_handle;
fota_ftp_request *g_request;
sms_fota_info *g_info;
nimb_task_record *g_download_task;
nimb_task_record *g_update_task;
sms_fota_nv_reader g_nv_reader;

void info_free() {
  if (g_info) nimb_os_free(g_info);
  g_info = nullptr;
}

void download_task_delete() {
  if (g_download_task) nimb_os_task_delete(g_download_task);
  g_download_task = nullptr;
}

// Every failure ends the same way: the next SMS may start again.
void give_up() {
  download_task_delete();
  g_busy = 0;
  info_free();
}

nimb_os_ev_t g_nv_ev;
constexpr uint32_t kNvReadBit = 1;

// Every read answer raises the bit, a failed one too: the reader waits
// for it without a limit.
void nv_ind_cb(uint32_t, uint32_t event, uint32_t, const void *data, void *) {
  const auto *e = static_cast<const nimb_nv_event_data *>(data);
  if (event == NIMB_NV_EV_READ) {
    if (e && e->result == 1 && e->data && e->length) {
      const uint32_t n = e->length < 3 ? e->length : 3;
      memcpy(g_carrier, e->data, n);
      g_carrier[n] = 0;
      sms_trace("NV READ: value=%s", g_carrier);
    }
    if (g_nv_ev) nimb_os_ev_set(g_nv_ev, kNvReadBit, TX_OR);
  } else if (event == NIMB_NV_EV_WRITE) {
    sms_trace("NV write result %d", e ? static_cast<int>(e->result) : -1);
  } else {
    sms_trace("nv_ind_cb wrong nv event");
  }
}

// The carrier item through the NV API. A reader a test sets stands in
// for the API's open, size and read.
void sms_fota_carrier_read() {
  if (g_nv_reader) {
    char text[32] = {};
    if (g_nv_reader(SMS_FOTA_CARRIER_NV_ITEM, text, sizeof text - 1) == 1) {
      memcpy(g_carrier, text, 3);
      g_carrier[3] = 0;
      sms_trace("NV READ: value=%s", g_carrier);
    }
    return;
  }
  uint32_t nv = 0;
  if (nimb_nv_init(&nv, nv_ind_cb, nullptr) != 1) return;
  nimb_os_attr_t attr = nullptr;
  if (nimb_os_ev_setAttrItem(&attr, 2, NIMB_OS_ATTR_CREATE, NIMB_OS_ITEM_KERNEL_NAME, 0u,
                             reinterpret_cast<uint32_t>("smsFotaNv")) == 0 &&
      nimb_os_ev_init(&g_nv_ev, &attr) != 0)
    g_nv_ev = nullptr;
  if (attr) nimb_os_ev_setAttrItem(&attr, 1, NIMB_OS_ATTR_DELETE, 0u);
  if (g_nv_ev) {
    const uint32_t size = nimb_nv_get_size(nv, SMS_FOTA_CARRIER_NV_ITEM);
    void *buffer = size ? nimb_os_calloc(1, size) : nullptr;
    if (buffer && nimb_nv_read(nv, SMS_FOTA_CARRIER_NV_ITEM, size, buffer) == 1) {
      sms_trace("Wait for the NV callback...");
      uint32_t got = 0;
      nimb_os_ev_get(g_nv_ev, kNvReadBit, TX_OR_CLEAR, &got, TX_WAIT_FOREVER);
    }
    nimb_os_free(buffer);
    nimb_os_ev_deinit(g_nv_ev);
    g_nv_ev = nullptr;
  }
  sms_trace("nimb_nv_deinit returning %d", static_cast<int>(nimb_nv_deinit(nv)));
}

bool carrier_is(const char *name) { return strcmp(g_carrier, name) == 0; }

void request_init() {
  sms_trace("InitFirmwareDataObj");
  fota_ftp_request *r = g_request;
  memset(r, 0, sizeof *r);
  r->carried9 = 0;
  r->cid = g_cid;
  if (g_pdp) {
    uint8_t state = 0;
    if (nimb_pdp_get_status(g_pdp, g_cid, &state) != 1) state = 0;
    sms_trace("pdp_status for cid %d is: %d", (int)g_cid, (int)state);
    if (state == 0) sms_trace("pdpHandle %X", (unsigned)(uintptr_t)g_pdp);
    r->context_active = state ? 1 : 0;
  } else {
    sms_trace("pdpHandle NOT VALID");
  }
  if (strstr(g_info->host, "ftp://")) snprintf(r->url, sizeof r->url, "%s/%s", g_info->host, g_info->path);
  else snprintf(r->url, sizeof r->url, "ftp://%s/%s", g_info->host, g_info->path);
  snprintf(r->user, sizeof r->user, "%s", g_info->user);
  snprintf(r->password, sizeof r->password, "%s", g_info->password);
  r->passive = 1;
  r->carried1 = 100;
  r->private_ip_ignore = 0;
  r->carried2 = 0;
  r->carried3 = 1;
  r->carried4 = 1;
  r->carried5 = 300;
  r->carried6 = 90;
  r->carried7 = 600;
  r->carried8 = 50;
}

void download_task(ULONG) {
  sms_trace("Start FOTAProcess...");
  request_init();
  if (nimb_fota_get_delta(g_fota_handle, FOTA_DOWNLOAD_FTP, g_request) != 1)
    sms_trace("Fota get delta: Downloading ERROR");
}

void download_start() {
  download_task_delete();
  uint32_t r = nimb_os_task_create(&g_download_task, "smsFOTA_Task1", download_task, 0, kStack, kPriority, kPriority);
  if (r != 0) {
    g_download_task = nullptr;
    sms_trace("HW_ASC : Thread creation failed; error %d", (int)r);
    g_busy = 0;
    info_free();
  }
}

void update_task(ULONG arg) {
  auto h = reinterpret_cast<nimb_fota_handle>(arg);
  // The URC goes through the update routine's sender (the AT parser API's
  // broadcast, or a test's).
  if (!fota_urc_sender_set()) sms_trace("FotaUpdate: NO UNSOLICITED WILL BE SENT");
  sms_trace("FotaUpdate: check integrity...");
  if (nimb_fota_update_package_check(h, 0) != 1) {
    uint32_t code = 0;
    nimb_fota_last_result_get(h, &code);
    sms_trace("Fota check setup ERROR = %d", (int)code);
    give_up();
    return;
  }
  sms_trace("FotaUpdate: check integrity OK");
  sms_trace("FotaUpdate: apply delta...");
  if (nimb_fota_start(h) != 1) {
    uint32_t code = 0;
    nimb_fota_last_result_get(h, &code);
    sms_trace("nimb_fota_start ERROR = %d", (int)code);
    give_up();
    return;
  }
  sms_trace("FotaUpdate: nimb_fota_start SUCCESS");
  info_free();
  fota_urc_broadcast("#OTAEV: \"FOTA REBOOT\"");
  nimb_sys_reboot();
}

void update_start(nimb_fota_handle h) {
  // A task of an earlier run has ended (it restarts the module or gives
  // up); its record goes before the new one is made.
  if (g_update_task) {
    sms_trace("Deleted OLD FotaUpdate task %X!", (unsigned)(uintptr_t)g_update_task);
    if (nimb_os_task_delete(g_update_task) != 0) sms_trace("Error deleting task %X!", (unsigned)(uintptr_t)g_update_task);
    g_update_task = nullptr;
  }
  if (nimb_os_task_create(&g_update_task, "FotUpd_Task1", update_task, reinterpret_cast<ULONG>(h), kStack, kPriority,
                          kPriority) != 0) {
    g_update_task = nullptr;
    sms_trace("FOTA Update failed. Task not created. Free info");
    give_up();
  }
}

}  // namespace

extern "C" void PDPCallback(nimb_pdp_handle, uint32_t event, uint8_t cid, void *) {
  sms_trace("PDPCallback entry pdp event %d, cid %d", (int)event, (int)cid);
  if (event == 0) sms_trace("PDPCallback event PDP is UP cid %d ", (int)cid);
  else if (event == 1) sms_trace("PDPCallback event PDP is DOWN cid %d ", (int)cid);
  else sms_trace("PDPCallback unknown event %d cid %d ", (int)event, (int)cid);
}

extern "C" void sms_fota_getdelta_cb(nimb_fota_handle h, uint32_t event, uint32_t, void *response, void *) {
  if (event != FOTA_EVENT_FTP || !response) return;
  uint32_t result = static_cast<nimb_fota_download_response *>(response)->result;
  if (result == 0) {
    sms_trace("Fota get delta: SUCCESS");
    if (h == g_fota_handle) {
      update_start(h);
    } else {
      sms_trace("Fota get delta ERROR fotaHandle %d", (int)(uintptr_t)h);
      give_up();
    }
    return;
  }
  bool named = carrier_is("VZW") || carrier_is("ATT");
  if (result >= 1 && result <= 8 && !named && g_cid < 6) {
    g_cid++;
    sms_trace("Fota get delta ERROR = %d. Retry on cid %d...", (int)result, (int)g_cid);
    download_start();
    return;
  }
  if (named) sms_trace("Fota get delta ERROR = %d", (int)result);
  else sms_trace("Fota get delta ERROR = %d. Skip Retry", (int)result);
  give_up();
}

extern "C" void sms_fota_busy_set(uint8_t busy) { g_busy = busy; }
extern "C" uint8_t sms_fota_busy_get(void) { return g_busy; }
extern "C" void sms_fota_nv_reader_set(sms_fota_nv_reader reader) { g_nv_reader = reader; }
extern "C" uint8_t sms_fota_cid_get(void) { return g_cid; }

extern "C" uint32_t sms_fota_start(sms_fota_info info) {
  if (!g_pdp && nimb_pdp_init(&g_pdp, PDPCallback, nullptr) != 1) g_pdp = nullptr;
  sms_fota_carrier_read();
  g_carrier[3] = 0;
  g_cid = carrier_is("VZW") ? 3 : 1;
  if (!g_info) g_info = static_cast<sms_fota_info *>(nimb_os_malloc(sizeof(sms_fota_info)));
  if (!g_request) g_request = static_cast<fota_ftp_request *>(nimb_os_malloc(sizeof(fota_ftp_request)));
  if (!g_info || !g_request) {
    info_free();
    return 0;
  }
  memset(g_info, 0, sizeof *g_info);
  memcpy(g_info, &info, sizeof info);
  // Each text ends inside its field whatever the sender put there.
  g_info->host[sizeof g_info->host - 1] = g_info->user[sizeof g_info->user - 1] = 0;
  g_info->password[sizeof g_info->password - 1] = g_info->path[sizeof g_info->path - 1] = 0;
  g_info->version[sizeof g_info->version - 1] = 0;
  memset(g_request, 0, sizeof *g_request);
  if (!g_fota_handle) {
    uint32_t r = nimb_fota_init(&g_fota_handle, sms_fota_getdelta_cb, nullptr);
    if (r != 1) {
      g_fota_handle = nullptr;
      sms_trace("nimb_fota_init fails - HEAP ERROR");
      info_free();
      return r;
    }
  }
  download_start();
  return 1;
}

extern "C" int32_t sms_fota_start_slots(const char slots[6][96]) {
  sms_fota_info info;
  memcpy(&info, slots, sizeof info);
  return sms_fota_start(info) == 1 ? 0 : -1;
}

extern "C" void sms_fota_reset_state(void) {
  download_task_delete();
  if (g_update_task) nimb_os_task_delete(g_update_task);
  g_update_task = nullptr;
  info_free();
  if (g_request) nimb_os_free(g_request);
  g_request = nullptr;
  if (g_fota_handle) nimb_fota_deinit(g_fota_handle);
  g_fota_handle = nullptr;
  if (g_pdp) nimb_pdp_deinit(g_pdp);
  g_pdp = nullptr;
  g_busy = 0;
  g_cid = 1;
  g_carrier[0] = 0;
  g_nv_reader = nullptr;
}
