// The data-port mapping module: the network manager's start-up waits for
// the modem's DPM service, then opens the data port until the modem takes
// it.
#include <string.h>

#include "ds_log.h"
#include "ds_util.h"
#include "memheap.h"
#include "netmgr_clients.h"

namespace {

// The one bit that notify_cb raises and that start-up waits for, so both sides must name the same
// one.
constexpr uint32_t kUpSignal = 0x1u;

// The start-up task's wait for "service up".
struct dpm_wait {
  // The wait loop ends on this flag and not on the signal, so a wake-up that finds it still 0 just
  // waits again.
  volatile uint8_t service_up;
  vekt_thread_t waiter;
  vekt_signal_t cond;
};

// Set once the modem has accepted an open, and kept across calls of netmgr_dpm_init until
// netmgr_dpm_reset clears it.
bool g_ports_open;

void notify_cb(nexo_client_type, const nexo_idl_service_object *, uint32_t event, void *data) {
  auto *w = static_cast<dpm_wait *>(data);
  if (event != NEXO_CLIENT_SERVICE_NEW) {
    DS_LOG("DPM service event[%d] is not currently supported", (int)event);
    return;
  }
  if (w->service_up) {
    DS_LOG("DPM service is already up!");
    return;
  }
  if (vekt_thread_get_id() == w->waiter) {
    // On the waiting thread itself: it looks at the flag before it waits.
    DS_LOG("DPM service is UP prior to setting the status in the notification callback");
    w->service_up = 1;
    return;
  }
  // The flag goes first: the waiter clears the signal as it wakes, and if it then still read 0 it
  // would wait again with nothing left to wake it.
  w->service_up = 1;
  vekt_signal_set(&w->cond, kUpSignal);
}

int open_port(nexo_client_type h) {
  // Ports that are already open do not stop the request: this logs and goes on to send a new open.
  if (g_ports_open) DS_LOG("Handling of DPM port close operation is not supported");
  auto *req = static_cast<nm_dpm_open_req *>(sys_malloc(sizeof(nm_dpm_open_req)));
  if (!req) return -1;
  memset(req, 0, sizeof *req);
  req->ports_valid = 1;
  req->ports_len = 1;
  req->ports[0] = {DS_EP_TYPE_BAM_DMUX, 0};
  nm_std_resp resp{};
  const int32_t rc = nexo_client_send_msg_sync(h, NM_DPM_OPEN_PORT, req, sizeof *req, &resp, sizeof resp,
                                               NETMGR_NEXO_TIMEOUT_MS);
  // The send is synchronous, so the request is freed here once for both outcomes, before either is
  // looked at.
  sys_free(req);
  // A non-zero rc means the exchange itself failed and is what gets logged; with rc 0, a non-zero
  // result is the modem's refusal and resp.error is logged instead.
  if (rc != 0 || resp.result != 0) {
    DS_LOG("DPM port open request message failed with error[%d]", (int)(rc ? rc : resp.error));
    return -1;
  }
  g_ports_open = true;
  return 0;
}

}  // namespace

namespace {
const nexo_idl_service_object *versioned(const nexo_idl_service_object &o, uint32_t major, uint32_t minor,
                                         uint32_t library) {
  // All three numbers must match exactly, with no allowance for an older minor: if the object
  // holds 1, 5, 6, asking for 1, 4, 6 gives null.
  return major == o.idl_version && minor == o.idl_minor_version && library == o.library_version ? &o : nullptr;
}
}  // namespace

extern "C" const nexo_idl_service_object *dpm_service_object_v01(uint32_t major, uint32_t minor, uint32_t library) {
  return versioned(nm_msgs::kDpm, major, minor, library);
}
extern "C" const nexo_idl_service_object *wds_service_object_v01(uint32_t major, uint32_t minor, uint32_t library) {
  return versioned(nm_msgs::kWds, major, minor, library);
}
extern "C" const nexo_idl_service_object *nipd_service_object_v01(uint32_t major, uint32_t minor, uint32_t library) {
  return versioned(nm_msgs::kNipd, major, minor, library);
}
extern "C" const nexo_idl_service_object *dfs_service_object_v01(uint32_t major, uint32_t minor, uint32_t library) {
  return versioned(nm_msgs::kDfs, major, minor, library);
}
extern "C" const nexo_idl_service_object *wda_service_object_v01(uint32_t major, uint32_t minor, uint32_t library) {
  return versioned(nm_msgs::kWda, major, minor, library);
}

extern "C" void netmgr_dpm_reset(void) { g_ports_open = false; }

extern "C" int netmgr_dpm_init(void) {
  const nexo_idl_service_object *svc = dpm_service_object_v01(1, 5, 6);
  if (!svc) {
    DS_LOG("Failed to get the DPM service object[%p]", (const void *)svc);
    return -1;
  }
  dpm_wait w{};
  w.waiter = vekt_thread_get_id();
  if (vekt_signal_init(&w.cond) != VEKT_OK) return -1;
  nexo_client_os_params os{};
  os.sig = 0x4u;
  nexo_client_type notifier = 0;
  if (nexo_client_notifier_init(svc, &os, &notifier) != 0 ||
      nexo_client_register_notify_cb(notifier, notify_cb, &w) != 0) {
    // Registration can fail after the notifier was made, so a handle that is no longer 0 has to be
    // released here.
    if (notifier) nexo_client_release(notifier);
    vekt_signal_destroy(&w.cond);
    return -1;
  }
  // The service may be there already: the notifier then reports it at once,
  // perhaps on this very thread (the flag alone is set then).
  while (!w.service_up) {
    vekt_signal_wait(&w.cond, kUpSignal, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR);
  }
  // Each try makes a client of its own, and the function returns 0 only after an open succeeds.
  // With two refusals, the third pass leaves the loop.
  for (;;) {
    nexo_client_os_params cos{};
    cos.sig = 1;
    cos.timer_sig = 2;
    nexo_client_type h = 0;
    const int32_t rc = nexo_client_init_instance(svc, NEXO_ANY_INSTANCE, nullptr, nullptr, &cos,
                                                 NETMGR_NEXO_TIMEOUT_MS, &h);
    if (rc != 0) {
      DS_LOG("NEXO DPM client initialization failed with error[%d]", (int)rc);
      DS_LOG("DPM client initialization failed!");
      continue;
    }
    const int opened = open_port(h);
    // Released before the result is looked at, so a refused open does not leave its client behind
    // when the loop goes round.
    nexo_client_release(h);
    if (opened == 0) break;
    DS_LOG("DPM port open failed!");
  }
  // The notifier goes before the signal, because its callback holds a pointer to w, which lives in
  // this stack frame.
  nexo_client_release(notifier);
  vekt_signal_destroy(&w.cond);
  DS_LOG("Net manager DPM module successfully initialized!");
  return 0;
}
