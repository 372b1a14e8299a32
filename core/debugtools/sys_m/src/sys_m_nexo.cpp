// The system monitor's subsystem control over NEXO (SSCTL): the task
// "sys_m_nexo" serves the modem's restart, shutdown, failure-reason and
// subsystem-event requests, and the system monitor's own requests go to
// the modem's subsystem-control service (instance 34).
#include <stdio.h>
#include <string.h>

#include "memheap.h"
#include "nexo_client.h"
#include "nexo_csi.h"
#include "rcinit.h"
#include "sfr_buffer.h"
#include "ssctl_v02.h"
#include "sys_m.h"
#include "sys_m_internal.h"
#include "ulog.h"
#include "vekt.h"

namespace {

constexpr uint32_t kNexoSig = 0x100000;
constexpr uint32_t kClientOpenMs = 5000;
constexpr uint32_t kRequestMs = 9000;
constexpr uint32_t kNotifyMs = SYS_M_SHUTDOWN_TIMEOUT_MS;
constexpr int32_t kErrNotSupported = 57;

vekt_signal_t g_sig;
nexo_csi_service_handle g_service;

// The modem asked for a restart or a shutdown: the indication it expects
// goes to it at the end.
struct pending {
  uint32_t cmd;
  nexo_csi_client_handle client;
} g_pending;
vekt_mutex_t g_mutex;
bool g_mutex_ready;

// The client of the modem's service: one request at a time.
nexo_client_type g_client;
bool g_busy;

uint32_t answer(nexo_csi_req_handle req, uint32_t msg_id, int32_t result, int32_t error) {
  const ssctl_result_resp_v02 r{{result, error}};
  return nexo_csi_send_resp(req, msg_id, &r, sizeof r) == 0 ? NEXO_CSI_CB_NO_ERR : NEXO_CSI_CB_INTERNAL_ERR;
}

uint32_t failure_reason(nexo_csi_req_handle req, uint32_t msg_id) {
  auto *r = static_cast<ssctl_get_failure_reason_resp_v02 *>(sys_calloc(1, sizeof(ssctl_get_failure_reason_resp_v02)));
  if (!r) return NEXO_CSI_CB_NO_MEM;
  const char *sfr = sys_m_sfr_get();
  r->error_msg_valid = 1;
  r->error_msg_len = (uint32_t)strnlen(sfr, ERR_SFR_BUFFER_SIZE);
  memcpy(r->error_msg, sfr, r->error_msg_len);
  const uint32_t rc = nexo_csi_send_resp(req, msg_id, r, sizeof *r);
  sys_free(r);
  return rc == 0 ? NEXO_CSI_CB_NO_ERR : NEXO_CSI_CB_INTERNAL_ERR;
}

// "ssr:" + the subsystem + ":" + the event, delivered to the local clients
// of that named event, who acknowledge with "ssr:ack".
uint32_t subsys_event(nexo_csi_req_handle req, uint32_t msg_id, const ssctl_subsys_event_req_v02 *in) {
  static const char *const kEvents[] = {"before_powerup", "after_powerup", "before_shutdown", "after_shutdown"};
  if (in->event < 0 || in->event > 3) return answer(req, msg_id, 1, kErrNotSupported);
  const uint32_t rc = answer(req, msg_id, 0, 0);
  char name[SSCTL_SUBSYS_NAME_LEN_V02 + 1] = {};
  memcpy(name, in->subsys_name, in->subsys_name_len < SSCTL_SUBSYS_NAME_LEN_V02 ? in->subsys_name_len
                                                                                : SSCTL_SUBSYS_NAME_LEN_V02);
  char event[64];
  snprintf(event, sizeof event, "ssr:%s:%s", name, kEvents[in->event]);
  (void)rcinit_notify_and_collect(event, "ssr:ack", kNotifyMs);
  return rc;
}

uint32_t on_request(void *conn, nexo_csi_req_handle req, uint32_t msg_id, void *st, uint32_t len, void *) {
  const nexo_csi_client_handle client = conn ? *static_cast<nexo_csi_client_handle *>(conn) : 0;
  switch (msg_id) {
  case SSCTL_RESTART_V02:
  case SSCTL_SHUTDOWN_V02: {
    bool taken;
    {
      vekt_pimutex_lock(&g_mutex);
      taken = g_pending.cmd == 0;
      if (taken) g_pending = pending{msg_id, client};
      vekt_pimutex_unlock(&g_mutex);
    }
    if (!taken) return answer(req, msg_id, 1, kErrNotSupported);
    const uint32_t rc = answer(req, msg_id, 0, 0);
    if (msg_id == SSCTL_RESTART_V02) sys_m_request_reset();
    else sys_m_request_poweroff();
    return rc;
  }
  case SSCTL_GET_FAILURE_REASON_V02: return failure_reason(req, msg_id);
  case SSCTL_SUBSYS_EVENT_V02:
    if (!st || len != sizeof(ssctl_subsys_event_req_v02)) return NEXO_CSI_CB_INTERNAL_ERR;
    return subsys_event(req, msg_id, static_cast<const ssctl_subsys_event_req_v02 *>(st));
  default: return answer(req, msg_id, 1, kErrNotSupported);
  }
}

uint32_t on_connect(nexo_csi_client_handle client, void *, void **conn) {
  if (!conn) return NEXO_CSI_CB_CONN_REFUSED;
  auto *rec = static_cast<nexo_csi_client_handle *>(sys_malloc(sizeof(nexo_csi_client_handle)));
  if (!rec) return NEXO_CSI_CB_NO_MEM;
  *rec = client;
  *conn = rec;
  return NEXO_CSI_CB_NO_ERR;
}

void on_disconnect(void *conn, void *) {
  if (conn) sys_free(conn);
}

// The modem's indications: hibernation done raises "hibernate now"; the
// others are only news.
void on_ind(nexo_client_type, uint32_t msg_id, const void *, uint32_t, void *) {
  switch (msg_id) {
  case SSCTL_HIBERNATION_V02: sys_m_hibernate_now(); break;
  case SSCTL_RESTART_V02:
  case SSCTL_SHUTDOWN_V02:
  case SSCTL_SUBSYS_EVENT_V02:
    sys_m_log("APSS:%s:%d:SSCTL client indication ssctl_cmd = %d", __LINE__, msg_id);
    break;
  default:
    sys_m_log("APSS:%s:%d:SSCTL client unhandled ssctl_cmd = %d to send indication", __LINE__, msg_id);
    break;
  }
}

}  // namespace

extern "C" const nexo_idl_service_object *ssctl_get_service_object_v02(uint32_t major, uint32_t minor,
                                                                       uint32_t library) {
  const nexo_idl_service_object &o = ssctl_v02::kObject;
  if (major != o.idl_version || minor != o.idl_minor_version || library != o.library_version) return nullptr;
  return &o;
}

extern "C" void sys_m_nexo_task(uint32_t) {
  vekt_signal_init(&g_sig);
  if (!g_mutex_ready) {
    vekt_pimutex_init(&g_mutex);
    g_mutex_ready = true;
  }
  const nexo_csi_os_params os{&g_sig, kNexoSig};
  if (nexo_csi_register(ssctl_get_service_object_v02(2, 4, 6), on_connect, on_disconnect, on_request, nullptr, &os,
                        nullptr, &g_service) != 0)
    g_service = 0;
  rcinit_handshake_startup();
  for (;;) {
    vekt_signal_wait(&g_sig, kNexoSig, VEKT_SIGNAL_ANY);
    vekt_signal_clear(&g_sig, kNexoSig);
    if (g_service) nexo_csi_handle_event(g_service, &os);
  }
}

// 0 accepted, 1 no client or a failed request, 2 another request is out.
int32_t sys_m_ssctl_request(uint32_t cmd, const void *payload, uint32_t length) {
  if (g_busy) return 2;
  g_busy = true;
  if (!g_client) {
    nexo_client_type h = 0;
    const int32_t rc = nexo_client_init_instance(ssctl_get_service_object_v02(2, 4, 6), SSCTL_MODEM_INSTANCE_V02,
                                                 on_ind, nullptr, nullptr, kClientOpenMs, &h);
    if (rc != 0) {
      g_busy = false;
      return 1;
    }
    g_client = h;
  }
  const ssctl_empty_req_v02 empty{};
  if (!payload) {
    payload = &empty;
    length = sizeof empty;
  }
  ssctl_result_resp_v02 resp{};
  const int32_t rc = nexo_client_send_msg_sync(g_client, cmd, payload, length, &resp, sizeof resp, kRequestMs);
  g_busy = false;
  return rc == 0 && resp.resp.result == 0 ? 0 : 1;
}

// At the end: the modem that asked for it hears that the restart or the
// shutdown is carried out.
bool sys_m_ssctl_finish() {
  if (!g_mutex_ready) return false;
  vekt_pimutex_lock(&g_mutex);
  const pending p = g_pending;
  vekt_pimutex_unlock(&g_mutex);
  if (!p.cmd) return false;
  const ssctl_empty_req_v02 ind{};
  nexo_csi_send_ind(p.client, p.cmd, &ind, sizeof ind);
  return true;
}

void sys_m_nexo_reset_state() {
  g_pending = pending{};
  g_busy = false;
  g_client = 0;
  g_service = 0;
}
