// The NEXO time client: the offsets the modem reports set the bases, and a
// base changed here is sent to the modem. The notifier's bit 0x2000 on the
// time IPC task's signal makes the one connection when the service comes.
#include "time_nexo.h"

#include "board.h"
#include "f3_msg.h"
#include "nexo_client.h"
#include "time_genoff.h"
#include "vekt.h"

namespace {
constexpr uint32_t kSigService = 0x2000;
constexpr uint32_t kTimeoutMs = 1000;

// client means something only while connected is true, and both are written together under the
// lock. os_params lives here because the notifier is given its address.
struct time_nexo_state {
  nexo_client_os_params os_params;
  nexo_client_type notifier;
  nexo_client_type client;
  bool connected;
  vekt_mutex_t lock;
  bool lock_ready;
};
time_nexo_state g;

void lock() {
  if (!g.lock_ready) {
    vekt_pimutex_init(&g.lock);
    g.lock_ready = true;
  }
  vekt_pimutex_lock(&g.lock);
}
void unlock() { vekt_pimutex_unlock(&g.lock); }

void on_ind(nexo_client_type handle, uint32_t msg_id, const void *payload, uint32_t len, void *) {
  // The four known indications share one structure, so the id is checked first and a single decode
  // serves them all.
  if (msg_id != TIME_NEXO_IND_BASE_A && msg_id != TIME_NEXO_IND_BASE_B && msg_id != TIME_NEXO_IND_BASE_C &&
      msg_id != TIME_NEXO_IND_BASE_D) {
    F3_MSG_1(F3_SSID_TIME, F3_LVL_MED, "time: indication 0x%x not known", msg_id);
    return;
  }
  time_nexo_base_offset o{};
  if (nexo_client_message_decode(handle, NEXO_IDL_INDICATION, msg_id, payload, len, &o, sizeof o) != 0) {
    F3_MSG(F3_SSID_TIME, F3_LVL_ERROR, "time: an indication could not be decoded");
    return;
  }
  // The base number comes from the modem, so it is held to 0 up to TIME_GENOFF_BASES - 1 before it
  // is passed on.
  if (o.base_id >= TIME_GENOFF_BASES) {
    F3_MSG_1(F3_SSID_TIME, F3_LVL_ERROR, "time: the modem named base %d", o.base_id);
    return;
  }
  time_genoff_remote_set(o.base_id, o.offset_ms);
  if (o.base_id == 1)
    board_trace("time: the modem set the time of day (base 1 offset %lld ms)", (long long)o.offset_ms);
}
}  // namespace

extern "C" const nexo_idl_service_object *time_service_object_v01(uint32_t major, uint32_t minor, uint32_t library) {
  const nexo_idl_service_object &o = time_nexo::kService;
  // The three numbers must match exactly; a newer minor is refused just as an older one is.
  if (major != o.idl_version || minor != o.idl_minor_version || library != o.library_version) return nullptr;
  return &o;
}

extern "C" void nexo_time_client_connect(void) {
  // Held across the lookup and the client's init, so that the service hook and the call from init
  // cannot both make a connection.
  lock();
  if (g.connected) {
    unlock();
    return;
  }
  nexo_service_info info{};
  nexo_client_type c = 0;
  const nexo_idl_service_object *object = time_service_object_v01(1, 7, 6);
  int32_t rc = nexo_client_get_any_service(object, NEXO_ANY_INSTANCE, &info);
  if (rc == 0) rc = nexo_client_init(&info, object, on_ind, nullptr, nullptr, &c);
  if (rc == 0) {
    g.client = c;
    g.connected = true;
  }
  // Released before the start request, which may wait up to kTimeoutMs; nexo_time_send_base would
  // otherwise be held up for as long.
  unlock();
  if (rc != 0) return;  // the notifier's next news brings the service
  time_nexo_start_req req{1};
  time_nexo_start_resp resp{};
  if (nexo_client_send_msg_sync(c, TIME_NEXO_START, &req, sizeof req, &resp, sizeof resp, kTimeoutMs) != 0)
    F3_MSG(F3_SSID_TIME, F3_LVL_ERROR, "time: the modem's time service did not answer the start");
}

extern "C" void nexo_time_client_init(void) {
  // The time services reach this client only through what it registers.
  time_genoff_set_remote(nexo_time_send_base);
  // Set before the notifier is made, so that a signal raised while it is being made already finds
  // its hook.
  time_ipc_service_hook_set(nexo_time_client_connect);
  g.os_params = nexo_client_os_params{};
  g.os_params.ext_signal = time_ipc_signal();
  g.os_params.sig = kSigService;
  if (nexo_client_notifier_init(time_service_object_v01(1, 7, 6), &g.os_params, &g.notifier) != 0) {
    F3_MSG(F3_SSID_TIME, F3_LVL_ERROR, "time: no notifier for the modem's time service");
    return;
  }
  // The service may be up already. If the hook has connected in the meantime, connected makes this
  // call return at once.
  nexo_time_client_connect();
}

extern "C" void nexo_time_send_base(uint32_t base_id, int64_t offset_ms) {
  lock();
  // The handle is copied under the lock and used after it, so the wait for the modem does not
  // block other callers. Without a connection the handle is 0 and the change is not sent.
  nexo_client_type c = g.connected ? g.client : 0;
  unlock();
  if (!c) return;
  time_nexo_base_offset req{base_id, 0, offset_ms};
  time_nexo_std_resp resp{};
  // Two things can fail: the exchange itself, and the modem's own result in a response that did
  // arrive.
  if (nexo_client_send_msg_sync(c, TIME_NEXO_SET_BASE, &req, sizeof req, &resp, sizeof resp, kTimeoutMs) != 0 ||
      resp.result != 0)
    F3_MSG_1(F3_SSID_TIME, F3_LVL_ERROR, "time: base %d not sent to the modem", base_id);
}

// lock_ready is cleared too, so the next lock() makes the mutex again.
extern "C" void nexo_time_reset_state(void) { g = time_nexo_state{}; }
