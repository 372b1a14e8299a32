// Family 25 of the request dispatcher: loaded applications reach the
// device-management agent's application API through handles of their own.
// The agent answers on its own task; each answer and indication is copied
// there and reaches the application through the request-support tasks.
#include <string.h>

#include <atomic>

#include "nimb_os.h"
#include "nimb_rm_internal.h"
#include "nimb_rm_lwm2m.h"

using namespace nimb_rm;

namespace {

std::atomic<const nimb_rm_lwm2m_ops *> g_ops{nullptr};

void put_word(void *response, uint32_t value) { memcpy(static_cast<uint8_t *>(response) + 4, &value, sizeof value); }

// On the agent's task. The pair list maps the agent's handle to the
// application's, and the context is the user data: nothing here belongs to
// a handle, so an event that races a deinit finds no pair and is dropped.
// The payload is the agent's only during the call, so it is copied whole.
void trampoline(void *handle, uint32_t event, uint32_t size, void *payload, void *user) {
  const nimb_rm_lwm2m_ops *ops = g_ops.load();
  auto *ev = static_cast<nimb_lwm2m_app_event *>(nimb_os_malloc(sizeof(nimb_lwm2m_app_event)));
  if (!ev) return;
  memset(ev, 0, sizeof *ev);
  ev->head.size = sizeof *ev;
  ev->head.handle = reinterpret_cast<uint32_t>(handle);
  ev->head.event = static_cast<uint16_t>(event);
  uint32_t n = payload && size <= NIMB_LWM2M_EVENT_PAYLOAD ? size : 0;
  if (n) memcpy(ev->payload, payload, n);
  ev->head.event_size = static_cast<uint16_t>(n);
  if (ops && ops->event_data && n) ev->head.value = ops->event_data(event, payload, n, ev->data, sizeof ev->data);
  nimb_rm_callback_record r{};
  r.words[0] = reinterpret_cast<uint32_t>(ev);
  r.context = static_cast<nimb_rm_context *>(user);
  r.worker = nimb_lwm2m_callback_priv;
  if (nimb_rm_post_callback(&r) != 0) nimb_os_free(ev);
}

bool app_bytes(nimb_rm_context *context, uint32_t address, uint32_t length) {
  return address && length && in_context(context, address, length);
}
const void *at(uint32_t address) { return reinterpret_cast<const void *>(address); }
void *at_rw(uint32_t address) { return reinterpret_cast<void *>(address); }

}  // namespace

extern "C" void nimb_rm_lwm2m_ops_set(const nimb_rm_lwm2m_ops *ops) { g_ops.store(ops); }

// On a support task: the event as the application's indication; the
// copy goes with it whether or not the handle is still there.
extern "C" void nimb_lwm2m_callback_priv(uint32_t record, uint32_t, uint16_t, uint32_t, nimb_rm_context *context) {
  auto *ev = reinterpret_cast<nimb_lwm2m_app_event *>(record);
  nimb_rm_ind_event(NIMB_FAMILY_LWM2M, &ev->head, sizeof *ev, context);
  nimb_os_free(ev);
}

extern "C" uint32_t nimb_lwm2m_dispatcher_req_priv(uint16_t subfamily, void *request, void *response,
                                                   nimb_rm_context *context) {
  if (!request || !response) {
    NIMB_TRACE_2("nimb_lwm2m_dispatcher_req_priv invalid parameter(s): nimb_req %p, nimb_resp %p", request, response);
    return NIMB_REQIND_ERROR_INVALID_PARAMETER;
  }
  if (subfamily > NIMB_LWM2M_SUB_NFYACK_LIST) return NIMB_REQIND_ERROR_SUBFAMILY;
  const nimb_rm_lwm2m_ops *ops = g_ops.load();
  if (!ops) return NIMB_REQIND_ERROR_NOT_AVAILABLE;
  nimb_lwm2m_req req;
  memcpy(&req, request, sizeof req);
  void *h = req.handle ? reinterpret_cast<void *>(nimb_rm_handle_firmware(context, NIMB_FAMILY_LWM2M, req.handle))
                       : nullptr;
  // Every operation but init needs the handle; the agent's checks then
  // answer for the arguments.
  if (subfamily != NIMB_LWM2M_SUB_INIT && !h) {
    put_word(response, static_cast<uint8_t>(-1));
    return 0;
  }
  const uint32_t uri = ops->uri_size;
  int32_t r = -1;
  switch (subfamily) {
  case NIMB_LWM2M_SUB_INIT: {
    if (!req.handle || h) break;
    void *made = nullptr;
    r = ops->init(&made, trampoline, context);
    if (r != 1) break;
    // A second handle under an application handle already paired could
    // never be reached: it goes again.
    if (!nimb_rm_handle_add(context, NIMB_FAMILY_LWM2M, reinterpret_cast<uint32_t>(made), req.handle)) {
      ops->deinit(made);
      r = 0;
    }
    break;
  }
  case NIMB_LWM2M_SUB_DEINIT:
    r = ops->deinit(h);
    nimb_rm_handle_remove(context, NIMB_FAMILY_LWM2M, req.handle);
    break;
  case NIMB_LWM2M_SUB_ENABLE:
    if (!app_bytes(context, req.pointer, ops->enable_size)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    r = ops->enable(h, at(req.pointer));
    break;
  case NIMB_LWM2M_SUB_DISABLE: r = ops->disable(h); break;
  case NIMB_LWM2M_SUB_ACK:
    if (!app_bytes(context, req.pointer, 1)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    r = ops->ack(h, static_cast<const uint8_t *>(at(req.pointer)));
    break;
  case NIMB_LWM2M_SUB_READ:
  case NIMB_LWM2M_SUB_GET:
  case NIMB_LWM2M_SUB_WRITE:
  case NIMB_LWM2M_SUB_SET:
    if (!app_bytes(context, req.pointer, uri) || !app_bytes(context, req.buffer, req.length))
      return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    if (subfamily == NIMB_LWM2M_SUB_READ) r = ops->read(h, at(req.pointer), at_rw(req.buffer), req.length);
    if (subfamily == NIMB_LWM2M_SUB_GET) r = ops->get(h, at(req.pointer), at_rw(req.buffer), req.length);
    if (subfamily == NIMB_LWM2M_SUB_WRITE) r = ops->write(h, at(req.pointer), at(req.buffer), req.length);
    if (subfamily == NIMB_LWM2M_SUB_SET) r = ops->set(h, at(req.pointer), at(req.buffer), req.length);
    break;
  case NIMB_LWM2M_SUB_EXEC:
    if (!app_bytes(context, req.pointer, uri)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    r = ops->exec(h, at(req.pointer));
    break;
  case NIMB_LWM2M_SUB_GET_STAT: r = ops->get_stat(h); break;
  case NIMB_LWM2M_SUB_STS: {
    if (!app_bytes(context, req.pointer, ops->sts_size)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    // The URI the request names is the application's too.
    uint32_t u = 0, n = 0;
    memcpy(&u, static_cast<const uint8_t *>(at(req.pointer)) + ops->sts_uri_offset, sizeof u);
    memcpy(&n, static_cast<const uint8_t *>(at(req.pointer)) + ops->sts_length_offset, sizeof n);
    if (u && !app_bytes(context, u, n)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    r = ops->sts(h, at(req.pointer));
    break;
  }
  case NIMB_LWM2M_SUB_MON:
  case NIMB_LWM2M_SUB_NEWINST:
    if (!app_bytes(context, req.pointer, uri) || !app_bytes(context, req.buffer, 2))
      return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    r = subfamily == NIMB_LWM2M_SUB_MON
            ? ops->mon(h, at(req.pointer), static_cast<const uint8_t *>(at(req.buffer)))
            : ops->newinst(h, at(req.pointer), static_cast<const uint8_t *>(at(req.buffer)));
    break;
  case NIMB_LWM2M_SUB_NFYACK_STATUS:
    r = ops->nfy_ack_status(h, static_cast<uint8_t>(req.value), static_cast<uint8_t>(req.length));
    break;
  case NIMB_LWM2M_SUB_NFYACK_URI:
    if (!app_bytes(context, req.pointer, uri)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    r = ops->nfy_ack_uri(h, static_cast<uint8_t>(req.value), at(req.pointer));
    break;
  case NIMB_LWM2M_SUB_NFYACK_LIST:
    if (req.length > 0xFFFF || !app_bytes(context, req.buffer, req.length * uri))
      return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    r = ops->nfy_ack_list(h, at_rw(req.buffer), static_cast<uint16_t>(req.length));
    break;
  }
  put_word(response, static_cast<uint8_t>(r));
  return 0;
}

// A stopped module's handles go from the agent's list.
extern "C" void nimb_lwm2m_release_context(nimb_rm_context *context) {
  const nimb_rm_lwm2m_ops *ops = g_ops.load();
  uint32_t app = 0, firmware = 0;
  while (nimb_rm_handle_take_first(context, NIMB_FAMILY_LWM2M, &app, &firmware))
    if (ops) ops->deinit(reinterpret_cast<void *>(firmware));
}
