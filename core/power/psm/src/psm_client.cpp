// The PSM client library: each call checks its arguments and the client
// table and sends one request into the daemon's request pipe; the task
// "psm_client_cb" hands the daemon's status messages to each client's
// call-back and serves loaded applications' module calls.
#include <string.h>

#include <initializer_list>

#include "efs.h"
#include "psm_internal.h"
#include "rcinit.h"
#include "zubo_handles.h"
#include "zubo_registry.h"

namespace {
// Keeps one slot for each registered client, and the client id is simply the slot's index. Calls
// made by clients run on the caller's own task: they check the id, build a psm_request and queue
// it without waiting, so a success code means only that the request was queued. Answers come back
// through the status pipe to psm_client_callback_entry, which finds the slot by the id in the
// message and runs its call-back. The slot lock covers taking and freeing a slot as well as
// reading it for delivery. A client has to register before it makes any other call here.
struct psm_client_slot {
  uint32_t in_use;
  timer_type healthcheck_timer;
  void *callback;
  uint8_t kind;  // 0 firmware task, 1 loaded application
  psm_status_msg *status_buffer;
  const void *owner;  // the module that registered it, null for a firmware task
};
psm_client_slot g_slots[PSM_MAX_CLIENTS];
int g_log_fd = -1;
// Registration scans for a free slot: two tasks registering at once must
// not both take it.
vekt_mutex_t g_slot_lock;
bool g_slot_lock_ready;
constexpr uint32_t kHealthcheckMs = 5000;

// The range is tested before the index is used, so ids taken straight from a caller or a pipe
// message can be passed in.
bool valid(int32_t id) { return id >= 0 && id < PSM_MAX_CLIENTS && g_slots[id].in_use; }

// Fields a request type does not use stay 0, so only the ready requests pass more than the id and
// the type.
int send(int32_t id, uint8_t type, uint32_t wakeup = 0, uint32_t active = 0, uint32_t start = 0, uint32_t end = 0) {
  psm_request r{};
  r.client_id = id;
  r.request_type = type;
  r.wakeup_type = wakeup;
  r.active_time = active;
  r.start_psm_time = start;
  r.end_psm_time = end;
  return psm_client_send_msg(&r);
}

// The test for a defined timer lets this run on a slot whose timer was never started, as when
// finish_register gives a slot back after a failed send.
void stop_timer(psm_client_slot &s) {
  if (!psm_os_timer_defined(&s.healthcheck_timer)) return;
  psm_os_timer_stop(&s.healthcheck_timer);
  psm_os_timer_delete(&s.healthcheck_timer);
}

void lock() {
  if (!g_slot_lock_ready) {
    vekt_pimutex_init(&g_slot_lock);
    g_slot_lock_ready = true;
  }
  vekt_pimutex_lock(&g_slot_lock);
}
void unlock() { vekt_pimutex_unlock(&g_slot_lock); }

// Returns the lowest free index, or -1 when the table is full: with slots 0 and 1 taken, the next
// client gets 2. The owner is looked up only for a loaded application, so a firmware task's slot
// has a null owner.
int32_t take_slot(void *callback, uint8_t kind, psm_status_msg *buffer) {
  lock();
  int32_t id = -1;
  for (int32_t i = 0; i < PSM_MAX_CLIENTS; i++) {
    if (!g_slots[i].in_use) {
      g_slots[i].in_use = 1;
      g_slots[i].callback = callback;
      g_slots[i].kind = kind;
      g_slots[i].status_buffer = buffer;
      g_slots[i].owner = kind ? zubo_handles::caller_module() : nullptr;
      id = i;
      break;
    }
  }
  unlock();
  return id;
}

void free_slot(int32_t id) {
  lock();
  stop_timer(g_slots[id]);
  g_slots[id].in_use = 0;
  g_slots[id].callback = nullptr;
  g_slots[id].status_buffer = nullptr;
  g_slots[id].owner = nullptr;
  unlock();
}

// The daemon learns of the client from the request; one that cannot be sent
// leaves a slot the daemon never heard of, so the slot goes back and the
// caller is told.
int finish_register(int32_t id) {
  // The timer starts only after the request is queued, so the failure path has no timer to undo.
  int rc = send(id, PSM_REQ_REGISTER);
  if (rc != PSM_ERR_NONE) {
    free_slot(id);
    PSM_LOG_ERR("PSM registration not sent. client_id - %d", (int)id);
    return rc;
  }
  psm_os_timer_start(&g_slots[id].healthcheck_timer, psm_healthcheck_timer_cb, (timer_cb_data_type)id, kHealthcheckMs);
  PSM_LOG_MED("PSM Registered successfully. client_id - %d", (int)id);
  return PSM_ERR_NONE;
}

// Turns a record into seconds from now; one already in seconds is taken as relative. A calendar
// time already past wraps: with a clock of 1000, a moment at 990 gives 0xFFFFFFF6, which the
// daemon reads as -10 and rejects as too short.
uint32_t seconds_from_now(const psm_time_record &t) {
  if (t.in_seconds) return t.seconds;
  uint32_t now = 0;
  psm_rtc_get_time(&now);
  return pm_rtc_app_julian_to_secs(&t.julian) - now;
}
}  // namespace

// Asks the client's call-back for an acknowledgement; on the timer task.
void psm_healthcheck_timer_cb(timer_cb_data_type data) {
  PSM_LOG_LOW("Health Check timer expired");
  vekt_pipe_t pipe = psm_state().status_pipe;
  if (!pipe) return;
  psm_status_msg m{(int32_t)data, PSM_STATUS_HEALTH_CHECK, 0};
  psm_os_pipe_try_send(pipe, &m);
  psm_os_timer_restart(&g_slots[data].healthcheck_timer, kHealthcheckMs);
}

// Null means either a firmware client or an id that is not registered; psm_client_is_valid tells
// the two apart.
const void *psm_client_owner(int32_t id) { return valid(id) ? g_slots[id].owner : nullptr; }
int psm_client_is_valid(int32_t id) { return valid(id) ? 1 : 0; }

void psm_client_reset_state(void) {
  for (psm_client_slot &s : g_slots) s = psm_client_slot{};
  g_log_fd = -1;
  g_slot_lock_ready = false;
}

// A missing pipe, as before psm_core_server_init has run, and a full one give the same error; the
// caller is never blocked.
int psm_client_send_msg(const psm_request *request) {
  vekt_pipe_t pipe = psm_state().request_pipe;
  if (!pipe || psm_os_pipe_try_send(pipe, request) != 0) return PSM_ERR_GENERIC_FAILURE;
  return PSM_ERR_NONE;
}

extern "C" int psm_client_register(int32_t *client_id, psm_client_cb_type callback) {
  if (!client_id || !callback) return PSM_ERR_WRONG_ARGUMENTS;
  if (g_log_fd < 0) g_log_fd = efs_open(PSM_LOG_FILE, EFS_O_WRONLY | EFS_O_CREAT, 0666);
  int32_t id = take_slot(reinterpret_cast<void *>(callback), 0, nullptr);
  if (id < 0) return PSM_ERR_GENERIC_FAILURE;
  *client_id = id;
  // The id is stored before the request goes out, because the first status can reach the call-back
  // before this returns. After an error the stored id is not a registration, so callers must go by
  // the return code.
  return finish_register(id);
}

extern "C" int psm_client_register_with_msg(int32_t *client_id, void *callback, psm_status_msg *status_buffer) {
  if (!client_id || !callback) return PSM_ERR_WRONG_ARGUMENTS;
  // The address of client_id decides the kind of caller. A loaded application must bring a status
  // buffer, since its call-back is handed that buffer's address; a firmware task may leave it out.
  const bool firmware = vekt_mem_addr_valid(reinterpret_cast<uintptr_t>(client_id));
  if (!firmware && !status_buffer) return PSM_ERR_WRONG_ARGUMENTS;
  if (firmware && status_buffer) memset(status_buffer, 0, sizeof *status_buffer);
  int32_t id = take_slot(callback, firmware ? 0 : 1, status_buffer);
  if (id < 0) return PSM_ERR_GENERIC_FAILURE;
  if (firmware) {
    *client_id = id;
  } else {
    // An application's memory is written through vekt_user_copy, and if that fails the slot is
    // released before the daemon has heard of the client.
    int rc = vekt_user_copy(client_id, sizeof *client_id, &id, sizeof id);
    PSM_LOG_LOW("Copy return: %d", rc);
    if (rc != 0) {
      free_slot(id);
      return PSM_ERR_WRONG_ARGUMENTS;
    }
  }
  return finish_register(id);
}

extern "C" int psm_client_unregister(int32_t client_id) {
  if (!valid(client_id)) {
    PSM_LOG_ERR("invalid client_id - %d", (int)client_id);
    return PSM_ERR_APP_NOT_REGISTERED;
  }
  free_slot(client_id);
  send(client_id, PSM_REQ_UNREGISTER);
  PSM_LOG_MED("PSM Unregistered successfully..");
  if (g_log_fd >= 0) {
    efs_close(g_log_fd);
    g_log_fd = -1;
  }
  return PSM_ERR_NONE;
}

extern "C" int psm_client_enter_power_save(int32_t client_id, psm_info *info) {
  if (!valid(client_id)) {
    PSM_LOG_ERR("application not registered");
    return PSM_ERR_APP_NOT_REGISTERED;
  }
  // A negative active time is refused before the casts below, which would turn it into a huge
  // unsigned one.
  if (!info || info->active_time < 0) {
    PSM_LOG_ERR("wrong arguments");
    return PSM_ERR_WRONG_ARGUMENTS;
  }
  if (psm_client_is_active_time_compliant((uint32_t)info->active_time) != 0) {
    PSM_LOG_ERR("Rejecting enter request. Unsupported Active time passed");
    return PSM_ERR_INVALID_ACTIVE_TIME;
  }
  uint32_t t = seconds_from_now(info->psm_time);
  PSM_LOG_MED("active time - %d psm time - %d wake up type - %d", (int)info->active_time, (int)t,
              (int)info->wakeup_type);
  // A single time is sent as a range whose start and end are equal.
  return send(client_id, PSM_REQ_READY, info->wakeup_type, (uint32_t)info->active_time, t, t);
}

extern "C" int psm_client_enter_psm_with_range(int32_t client_id, psm_info_with_range *info) {
  if (!valid(client_id)) return PSM_ERR_APP_NOT_REGISTERED;
  if (!info || info->active_time < 0) {
    PSM_LOG_ERR("wrong arguments");
    return PSM_ERR_WRONG_ARGUMENTS;
  }
  if (psm_client_is_active_time_compliant((uint32_t)info->active_time) != 0) {
    PSM_LOG_ERR("Rejecting enter request. Unsupported Active time passed");
    return PSM_ERR_INVALID_ACTIVE_TIME;
  }
  PSM_LOG_MED("Start time - %d End time - %d  Active Time - %d", (int)info->start_time.seconds,
              (int)info->end_time.seconds, (int)info->active_time);
  if (info->end_time.seconds < info->start_time.seconds) return PSM_ERR_INVALID_INTERVAL;
  PSM_LOG_MED("Start time format  %u end time format %u ", (unsigned)info->start_time.in_seconds,
              (unsigned)info->end_time.in_seconds);
  if (!info->start_time.in_seconds && !info->end_time.in_seconds) PSM_LOG_MED("Start/END time format in TM");
  else if (!info->start_time.in_seconds) PSM_LOG_MED("Start time format in TM");
  else if (!info->end_time.in_seconds) PSM_LOG_MED("End time format in TM");
  // The converted times are written back into the caller's structure and marked as seconds, so a
  // later call with the same structure sends these relative values and does not convert again.
  for (psm_time_record *t : {&info->start_time, &info->end_time}) {
    if (t->in_seconds) continue;
    t->seconds = seconds_from_now(*t);
    t->in_seconds = 1;
  }
  PSM_LOG_MED("Req msg active time - %u start psm time - %u  end psm time %u wake up type - %u",
              (unsigned)info->active_time, (unsigned)info->start_time.seconds, (unsigned)info->end_time.seconds,
              (unsigned)info->wakeup_type);
  return send(client_id, PSM_REQ_READY, info->wakeup_type, (uint32_t)info->active_time, info->start_time.seconds,
              info->end_time.seconds);
}

extern "C" int psm_cancel_power_save(int32_t client_id) {
  if (!valid(client_id)) {
    PSM_LOG_ERR("application not registered");
    return PSM_ERR_APP_NOT_REGISTERED;
  }
  return send(client_id, PSM_REQ_NOT_READY);
}

extern "C" int psm_client_enter_backoff(int32_t client_id) {
  if (!valid(client_id)) {
    PSM_LOG_ERR("application not registered");
    return PSM_ERR_WRONG_ARGUMENTS;
  }
  // No times are sent: the daemon votes for this client with its own out-of-service duration and
  // an active time of 0.
  return send(client_id, PSM_REQ_BACKOFF);
}

extern "C" int psm_client_load_modem(int32_t client_id) {
  if (!valid(client_id)) {
    PSM_LOG_ERR("application not registered");
    return PSM_ERR_APP_NOT_REGISTERED;
  }
  return send(client_id, PSM_REQ_LOAD_MODEM);
}

extern "C" int psm_client_health_check_ack(int32_t client_id) {
  if (!valid(client_id)) {
    PSM_LOG_ERR("application not registered");
    return PSM_ERR_APP_NOT_REGISTERED;
  }
  return send(client_id, PSM_REQ_HEALTH_CHECK_ACK);
}

void psm_client_handle_recv_msg(psm_status_msg *m) {
  // With PSM disabled the daemon answers with this reject, and the client's periodic health check
  // is ended.
  if (m->status == PSM_STATUS_REJECT && m->reason == PSM_REJECT_REASON_NOT_ENABLED && m->client_id >= 0 &&
      m->client_id < PSM_MAX_CLIENTS)
    stop_timer(g_slots[m->client_id]);
  // The slot is read and an application's buffer written under the slot
  // lock: a module that stops meanwhile frees its slots under it first, so
  // nothing is written into memory it has given back. The buffer was checked
  // to lie in the application's memory when it registered.
  lock();
  if (!valid(m->client_id) || !g_slots[m->client_id].callback) {
    unlock();
    return;
  }
  psm_client_slot &s = g_slots[m->client_id];
  void *callback = s.callback;
  uint8_t kind = s.kind;
  psm_status_msg *buffer = s.status_buffer;
  if (buffer) *buffer = *m;
  unlock();
  // The call-back runs with the lock released, so it may itself call psm_client_unregister, which
  // takes that lock. Without a buffer it gets a pointer to the task's own message, valid only
  // until it returns.
  PSM_LOG_LOW("Client CB - %x", (unsigned)reinterpret_cast<uintptr_t>(callback));
  if (kind == 0) {
    reinterpret_cast<psm_client_cb_type>(callback)(buffer ? buffer : m);
  } else {
    reinterpret_cast<zubo_callback_fn>(callback)(reinterpret_cast<uintptr_t>(buffer), 0, 0, 0, 0, 0, 0, 0);
  }
}

// A stopped application's clients go, and the daemon is told, so its votes
// do not hold the module awake (or asleep) after it.
extern "C" void psm_client_module_stopped(const void *module) {
  // Firmware slots have a null owner, so a null module would match and remove all of them.
  if (!module) return;
  int32_t gone[PSM_MAX_CLIENTS];
  int n = 0;
  lock();
  for (int32_t i = 0; i < PSM_MAX_CLIENTS; i++) {
    psm_client_slot &s = g_slots[i];
    if (!s.in_use || s.owner != module) continue;
    // The timer has to go before the slot is cleared, because clearing wipes the timer record that
    // stopping needs.
    stop_timer(s);
    s = psm_client_slot{};
    gone[n++] = i;
  }
  unlock();
  // The requests go out after the lock is released, from the ids gathered under it.
  for (int i = 0; i < n; i++) send(gone[i], PSM_REQ_UNREGISTER);
}

extern "C" void psm_client_callback_entry(uint32_t) {
  zubo_register_handler_range(ZUBO_PSM_ID_BASE, ZUBO_PSM_ID_COUNT, zubo_PSM_Handler);
  rcinit_handshake_startup();
  for (;;) {
    vekt_pipe_t pipe = psm_state().status_pipe;
    psm_status_msg m{};
    // This task can run before psmd has created the pipe, so it fetches the handle again on each
    // turn and sleeps between tries.
    if (!pipe || psm_os_pipe_receive(pipe, &m) != 0) {
      psm_os_sleep(100);
      continue;
    }
    psm_client_handle_recv_msg(&m);
  }
}
