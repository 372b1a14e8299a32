// Family 23 of the request dispatcher: loaded applications reach the FOTA
// API through handles of their own; a download's end reaches them through
// the request-support tasks as an event (FOTA_EVENT_HTTP or _FTP) whose
// value is the download's result.
#include <string.h>

#include "nimb_fota.h"
#include "nimb_os.h"
#include "nimb_rm_internal.h"

using namespace nimb_rm;

namespace {

// The firmware object behind an application's handle. The download task
// reads its request long after the call returned, so the request lives
// here, not in the application's memory, which it may reuse meanwhile.
struct app_fota {
  nimb_fota_handle h;
  nimb_rm_context *context;
  union {
    fota_ftp_request ftp;
    fota_http_request http;
  } request;
};

// Each text of a request record ends inside its field: the download reads
// them as strings, and one without its NUL would run on into the next
// field (the user name into the URL's file name, the resource into the
// host) or past the record.
bool ends_inside(const char *field, size_t size) { return memchr(field, 0, size) != nullptr; }
bool texts_end_inside(uint32_t type, const void *record) {
  if (type == FOTA_DOWNLOAD_FTP) {
    const auto *f = static_cast<const fota_ftp_request *>(record);
    return ends_inside(f->url, sizeof f->url) && ends_inside(f->user, sizeof f->user) &&
           ends_inside(f->password, sizeof f->password);
  }
  const auto *h = static_cast<const fota_http_request *>(record);
  return ends_inside(h->host, sizeof h->host) && ends_inside(h->resource, sizeof h->resource);
}

void put_word(void *response, uint32_t value) { memcpy(static_cast<uint8_t *>(response) + 4, &value, sizeof value); }

// On the download task: only posts.
void trampoline(nimb_fota_handle, uint32_t event, uint32_t, void *response, void *user) {
  auto *o = static_cast<app_fota *>(user);
  nimb_rm_callback_record r{};
  r.words[0] = reinterpret_cast<uint32_t>(o);
  r.words[1] = event;
  r.words[3] = response ? static_cast<nimb_fota_download_response *>(response)->result : 0xFFu;
  r.context = o->context;
  r.worker = nimb_fota_callback_priv;
  nimb_rm_post_callback(&r);
}

bool words_ok(nimb_rm_context *context, uint32_t pointer, uint32_t count) {
  return pointer && !(pointer & 3u) && in_context(context, pointer, 4 * count);
}
uint32_t *words(uint32_t pointer) { return reinterpret_cast<uint32_t *>(pointer); }

// A handle is refused while a download or check runs (busy): its object
// then stays, as the download still reads the request in it and posts its
// end with it.
bool release(app_fota *o) {
  if (nimb_fota_deinit(o->h) != 1) return false;
  nimb_os_free(o);
  return true;
}

}  // namespace

// On a support task: the download's end as the application's indication.
extern "C" void nimb_fota_callback_priv(uint32_t handle, uint32_t event, uint16_t, uint32_t value,
                                        nimb_rm_context *context) {
  nimb_event20 ev{};
  ev.size = sizeof ev;
  ev.handle = handle;
  ev.event = static_cast<uint16_t>(event);
  ev.event_size = 0;
  ev.value = value;
  nimb_rm_ind_event(NIMB_FAMILY_FOTA, &ev, sizeof ev, context);
}

extern "C" uint32_t nimb_fota_dispatcher_req_priv(uint16_t subfamily, void *request, void *response,
                                                  nimb_rm_context *context) {
  if (!request || !response) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
  nimb_dev_req req;
  memcpy(&req, request, sizeof req);
  auto *o = reinterpret_cast<app_fota *>(nimb_rm_handle_firmware(context, NIMB_FAMILY_FOTA, req.handle));
  nimb_fota_handle h = o ? o->h : nullptr;
  uint32_t r = 0;
  switch (subfamily) {
  case NIMB_FOTA_SUB_INIT: {
    if (!req.handle || o) break;
    auto *made = static_cast<app_fota *>(nimb_os_malloc(sizeof(app_fota)));
    if (!made) break;
    memset(made, 0, sizeof *made);
    made->context = context;
    if (nimb_fota_init(&made->h, trampoline, made) != 1) {
      nimb_os_free(made);
      break;
    }
    // A second object under a handle already paired could never be reached.
    if (!nimb_rm_handle_add(context, NIMB_FAMILY_FOTA, reinterpret_cast<uint32_t>(made), req.handle)) {
      if (!release(made)) nimb_os_free(made);
      break;
    }
    r = 1;
    break;
  }
  case NIMB_FOTA_SUB_DEINIT:
    if (!o || !release(o)) break;
    nimb_rm_handle_remove(context, NIMB_FAMILY_FOTA, req.handle);
    r = 1;
    break;
  case NIMB_FOTA_SUB_GET_DELTA: {
    // The request record of the type, whole, from the application's data.
    uint32_t need = req.command == FOTA_DOWNLOAD_FTP    ? sizeof(fota_ftp_request)
                    : req.command == FOTA_DOWNLOAD_HTTP ? sizeof(fota_http_request)
                                                        : 0;
    if (need && (req.length != need || !req.pointer || !in_context(context, req.pointer, need) ||
                 !texts_end_inside(req.command, reinterpret_cast<const void *>(req.pointer))))
      return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    if (!o) {
      r = nimb_fota_get_delta(h, static_cast<uint8_t>(req.command), nullptr);
      break;
    }
    if (need) {
      memcpy(&o->request, reinterpret_cast<const void *>(req.pointer), need);
      // Its TLS parameters would point into the application's memory.
      if (req.command == FOTA_DOWNLOAD_HTTP) o->request.http.tls_request = nullptr;
    }
    r = nimb_fota_get_delta(h, static_cast<uint8_t>(req.command), need ? &o->request : nullptr);
    break;
  }
  case NIMB_FOTA_SUB_RESET: r = nimb_fota_reset(h); break;
  case NIMB_FOTA_SUB_LAST_RESULT_GET:
    if (!words_ok(context, req.pointer, 1)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    r = nimb_fota_last_result_get(h, words(req.pointer));
    break;
  case NIMB_FOTA_SUB_CONFIG_SET: r = nimb_fota_config_set(h, req.command, req.value); break;
  case NIMB_FOTA_SUB_CONFIG_GET:
    if (!words_ok(context, req.pointer, 2)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    r = nimb_fota_config_get(h, words(req.pointer), words(req.pointer) + 1);
    break;
  case NIMB_FOTA_SUB_PACKAGE_INFO_GET:
    if (!words_ok(context, req.pointer, 2)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    r = nimb_fota_package_info_get(h, words(req.pointer), words(req.pointer) + 1);
    break;
  case NIMB_FOTA_SUB_PACKAGE_BLOCK_WRITE: {
    // One erase block of the package area is read from `pointer`.
    uint32_t block = 0, size = 0;
    if (!nimb_fota_base_partition_info_get(FOTA_PART_PACKAGE, &block, &size) || !req.pointer ||
        !in_context(context, req.pointer, block))
      return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    r = nimb_fota_package_block_write(h, req.command, reinterpret_cast<const void *>(req.pointer));
    break;
  }
  case NIMB_FOTA_SUB_PACKAGE_CHECK: r = nimb_fota_update_package_check(h, static_cast<uint8_t>(req.command)); break;
  case NIMB_FOTA_SUB_START: r = nimb_fota_start(h); break;
  case NIMB_FOTA_SUB_STATE_RESET: r = nimb_fota_state_reset(h); break;
  case NIMB_FOTA_SUB_STATE_GET:
    if (!words_ok(context, req.pointer, 1)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    r = nimb_fota_state_get(h, words(req.pointer));
    break;
  default: return NIMB_REQIND_ERROR_SUBFAMILY;
  }
  put_word(response, static_cast<uint8_t>(r));
  return 0;
}

// A stopped module's handles are released (a running download ends into
// nobody: its event finds no pair, and its object is not freed under it).
extern "C" void nimb_fota_release_context(nimb_rm_context *context) {
  uint32_t app = 0, firmware = 0;
  while (nimb_rm_handle_take_first(context, NIMB_FAMILY_FOTA, &app, &firmware))
    release(reinterpret_cast<app_fota *>(firmware));
}
