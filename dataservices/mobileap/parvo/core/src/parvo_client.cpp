// The request side: clients register a callback, their requests reach the
// handlers below on "parvo_task", and every answer goes back through the
// client's callback as a message id and a heap record.
#include <string.h>

#include "ds_log.h"
#include "err.h"
#include "memheap.h"
#include "parvo.h"
#include "parvo_cfg.h"
#include "parvo_ecm.h"

// Indexed by the client index that parvo_client_reg_cb hands out, the same index as
// parvo_mgr->client_cbs. Each slot notes whether that client has enabled the access point and
// which WWAN indication it still waits for.
parvo_client_info_t parvo_client_info[PARVO_MAX_CLIENTS];
// One state shared by all clients. Its instance is the connection manager's handle, not the
// PARVO_INSTANCE_HANDLE that clients are given.
parvo_client_state_t parvo_client_state;
// Set only after both the settings and the DHCP range are in place, so a registration that failed
// earlier tries the whole sequence again.
uint8_t parvo_cfg_loaded;

namespace {

// Running out of memory ends in ERR_FATAL, so callers use the result without a check. The zeroed
// record already reads as result 0, error 0 and no optional field valid, and handlers fill in only
// what differs.
template <typename T>
T *new_msg(const char *why) {
  auto *m = static_cast<T *>(sys_malloc(sizeof(T)));
  if (!m) {
    DS_LOG("%s", why);
    ERR_FATAL(0, 0, 0);
  }
  memset(m, 0, sizeof(T));
  return m;
}

// The record is freed as soon as the callback returns, so a client must copy whatever it wants to
// keep. It is freed as well when no callback took it.
void respond(uint32_t msg_id, void *record, uint8_t client) {
  parvo_send_msg(msg_id, record, client);
  sys_free(record);
}

void send_resp(uint32_t msg_id, uint32_t result, uint32_t error, uint8_t client) {
  auto *r = new_msg<parvo_resp_msg>("Out of mem for resp msg");
  r->result = result;
  r->error = error;
  respond(msg_id, r, client);
}

// Reads every request type through parvo_inst_req. This works because each of them begins with the
// 32-bit instance, and a new request type must do the same. A null request is refused here, before
// a handler reads its other fields.
bool instance_ok(const void *request) {
  return request && static_cast<const parvo_inst_req *>(request)->instance == PARVO_INSTANCE_HANDLE;
}

// A call type whose valid flag is 0 is ignored, and the request counts as IPv4.
bool is_v6(const parvo_wwan_req *req) { return req->call_type_valid && req->call_type == PARVO_CALL_V6; }

// The bound check lets callers pass an index that has no slot.
void slot_off(uint8_t client) {
  if (client < PARVO_MAX_CLIENTS) parvo_client_info[client].enabled = 0;
}

}  // namespace

// ---- client plumbing ----

extern "C" void parvo_client_reg_cb(parvo_client_cb callback, uint8_t *client_index) {
  if (!parvo_cfg_loaded) {
    // A missing file makes the read fail. The defaults are then written and read back by
    // parvo_write_default_config, so parvo_cfg is filled whichever of the two succeeds.
    if (parvo_read_config_file() != 0 && parvo_write_default_config() != 0) {
      DS_LOG("Unable to update default config file ");
      return;
    }
    // Must follow the file read, since the settings have to be loaded before the range is set.
    if (parvo_set_dhcp_address_range() != 0) {
      DS_LOG("PARVO_DHCP_ASSIGN_FAIL ");
      return;
    }
    parvo_cfg_loaded = 1;
  }
  // Taken from memory at every registration that gets this far, even when the file was loaded long
  // before or the callback turns out to be null.
  parvo_mgr->autoconnect = static_cast<uint8_t>(parvo_cfg.autoconnect);
  *parvo_roaming_allowed = static_cast<uint8_t>(parvo_cfg.roaming);
  if (!callback) {
    DS_LOG("Invalid callback function from client. Please check");
    return;
  }
  // The first free slot is taken, without looking for the same callback elsewhere: registering
  // twice uses two slots. With all five taken, the sixth registration is only logged and
  // *client_index keeps its old value.
  for (uint8_t i = 0; i < PARVO_MAX_CLIENTS; i++) {
    if (parvo_mgr->client_cbs[i]) continue;
    parvo_mgr->client_cbs[i] = callback;
    if (client_index) *client_index = i;
    return;
  }
  DS_LOG("MAX PARVO CLIENTS REACHED ");
}

// Calls the client directly on the current thread. A null record is fatal, an index outside the
// table is logged, and a slot without a callback is passed over silently. The record is not freed
// here; that is left to respond.
extern "C" void parvo_send_msg(uint32_t msg_id, void *record, uint8_t client_index) {
  if (!record) ERR_FATAL(msg_id, client_index, 0);
  if (client_index >= PARVO_MAX_CLIENTS) {
    DS_LOG("Unable to find Client Call back!! Please check!!");
    return;
  }
  if (parvo_client_cb cb = parvo_mgr->client_cbs[client_index]) cb(msg_id, record, client_index);
}

// Goes only to the client named in the record, and rec must not be null. The record is not
// released through respond, unlike the other messages.
extern "C" void parvo_mobile_ap_status_ind(parvo_wwan_cb_rec *rec, uint32_t status) {
  auto *m = new_msg<parvo_status_ind_msg>("ind_msg == NULL ");
  m->status = status;
  // The record passes to the client with the call.
  parvo_send_msg(PARVO_MSG_STATUS_IND, m, rec->client_index);
}

extern "C" void parvo_wwan_status_ind(parvo_wwan_cb_rec *rec, uint32_t status, uint32_t reason_type,
                                      uint32_t reason_code) {
  // Tells every client that has a request under way, whichever client started the call. Each gets
  // one indication per request, because the pending flag is cleared afterwards.
  for (uint8_t i = 0; i < PARVO_MAX_CLIENTS; i++) {
    parvo_client_info_t &slot = parvo_client_info[i];
    if (!slot.pending) continue;
    uint32_t msg = 0;
    uint8_t reason_valid = 0;
    if (slot.pending_msg == PARVO_PENDING_BRING_UP) {
      msg = PARVO_MSG_BRING_UP_IND;
      // A reason accompanies only a failed bring-up or, below, a completed tear-down. Status 2
      // after a bring-up request thus gives message 9 with reason_valid 1, and status 3 gives the
      // same message with 0.
      reason_valid = status == PARVO_WWAN_CONNECTING_FAIL || status == PARVO_WWAN_V6_CONNECTING_FAIL;
    } else if (slot.pending_msg == PARVO_PENDING_TEAR_DOWN) {
      msg = PARVO_MSG_TEAR_DOWN_IND;
      reason_valid = status == PARVO_WWAN_DISCONNECTED || status == PARVO_WWAN_V6_DISCONNECTED;
    }
    if (msg) {
      auto *m = new_msg<parvo_wwan_ind_msg>("Out of mem for WWAN Ind msg");
      // Events may come without a record; the fixed instance is then reported.
      m->instance = rec ? rec->instance : PARVO_INSTANCE_HANDLE;
      m->status = status;
      m->reason_valid = reason_valid;
      m->reason_type = reason_type;
      m->reason_code = reason_code;
      respond(msg, m, i);
    }
    slot.pending = 0;
  }
}

// ---- manager level ----

extern "C" int Enable(uint32_t *handle, parvo_client_state_t *client, int *error) {
  // The client state is passed on as the callback's user data, so it must outlive the connection.
  // The enable handler passes the global one.
  int parvo_errno = 0;
  const uint32_t h = parvo_enable(parvo_cm_event_cb, client, &parvo_errno, error);
  parvo_mgr->cm_handle = h;
  *handle = h;
  // The signed comparison refuses both 0 and -1, which arrives as 0xffffffff in the unsigned
  // handle.
  if ((int32_t)h > 0) {
    parvo_mgr->client_rec = client->cb_rec;
    DS_LOG("PARVO Enabled this->parvo_cm_handle=%x", (unsigned)h);
    parvo_mgr->enabled = 1;
    return 1;
  }
  // A refused enable leaves no handle behind (-1 is not one).
  parvo_mgr->cm_handle = 0;
  DS_LOG("PARVO Connection failed ");
  return 0;
}

// Returns 1 when the disable was accepted, which may still be in progress; *parvo_errno is set
// only then and tells the caller which case it is.
extern "C" int Disable(int *parvo_errno, int *error) {
  if (!parvo_mgr->enabled) {
    DS_LOG("PARVO not enabled");
    *error = PARVO_CE_INVALID_HANDLE;
    return 0;
  }
  vekt_pimutex_lock(&parvo_mgr->lock);
  // Set under the lock and before parvo_disable, so whatever that call sets off already finds the
  // flag up.
  parvo_mgr->teardown = 1;
  vekt_pimutex_unlock(&parvo_mgr->lock);
  int e = 0;
  const int rc = parvo_disable(parvo_mgr->cm_handle, &e, error);
  // Cleared before the result is examined, so wwan_request refuses bring-up and tear-down from
  // here on either way.
  parvo_mgr->enabled = 0;
  if (rc != 0) {
    DS_LOG("PARVO Disable fails: %d", *error);
    return 0;
  }
  DS_LOG("PARVO Disable in progress");
  *parvo_errno = e;
  return 1;
}

extern "C" int ConnectBackHaul(uint32_t call_type, int *parvo_errno, int *error) {
  const int rc = parvo_connect_backhaul(parvo_mgr->cm_handle, call_type, parvo_errno, error);
  // A call that has merely started reports failure with PARVO_ERR_IN_PROGRESS, which counts as
  // success here. The caller reads *parvo_errno to tell "already connected" from "started".
  if (rc == 0 || *parvo_errno == PARVO_ERR_IN_PROGRESS) return 1;
  DS_LOG("PARVO WAN Connecting Fail, ret_val %d parvo_errno %d", rc, *parvo_errno);
  return 0;
}

extern "C" int DisconnectBackHaul(uint32_t call_type, int *parvo_errno, int *error) {
  const int rc = parvo_disconnect_backhaul(parvo_mgr->cm_handle, call_type, parvo_errno, error);
  // The same rule as in ConnectBackHaul: in progress is success, and the final state arrives later
  // through parvo_wwan_status_ind.
  if (rc == 0 || *parvo_errno == PARVO_ERR_IN_PROGRESS) return 1;
  DS_LOG("PARVO WAN Disconnecting Fail, ret_val %d parvo_errno %d", rc, *parvo_errno);
  return 0;
}

// Answers from parvo_cfg in memory, not from the file. The log line appears whenever the switch is
// off, and the manager's copy is refreshed only when it is on.
extern "C" int Getautoconnect(void) {
  if (parvo_cfg.autoconnect) parvo_mgr->autoconnect = static_cast<uint8_t>(parvo_cfg.autoconnect);
  else DS_LOG("Could not read value from EFS file: Getautoconnect()");
  return parvo_cfg.autoconnect != 0;
}

// Works like Getautoconnect, with the shared roaming flag as the copy that is refreshed.
extern "C" int GetRoaming(void) {
  if (parvo_cfg.roaming) *parvo_roaming_allowed = static_cast<uint8_t>(parvo_cfg.roaming);
  else DS_LOG("Could not read value from EFS file: GetRoaming()");
  return parvo_cfg.roaming != 0;
}

// The connection manager is asked first. If it refuses, the manager's copy, parvo_cfg and the file
// all keep the old value. parvo_cfg must change before the write, because the file is produced
// from it.
extern "C" int SetAutoConnect(uint8_t value, int *error) {
  if (!parvo_mgr || !parvo_mgr->cm_handle) return 0;
  int parvo_errno = 0;
  if (parvo_cm_set_auto_connect(parvo_mgr->cm_handle, &parvo_errno, value, error) != 0) return 0;
  parvo_mgr->autoconnect = value;
  parvo_cfg.autoconnect = value;
  parvo_write_config_file();
  return 1;
}

extern "C" int SetRoaming(uint8_t value, int *error) {
  // Without a handle there is no connection manager to ask, and the value goes only into the
  // settings and the file.
  if (parvo_mgr->cm_handle) {
    if (parvo_cm_set_roaming(parvo_mgr->cm_handle, error, value) != 0) return 0;
    *parvo_roaming_allowed = value;
  }
  parvo_cfg.roaming = value;
  parvo_write_config_file();
  // With autoconnect on, it is sent to the connection manager once more after the roaming change.
  // The new roaming value is already in memory by then, so a refusal here does not undo it.
  if (parvo_mgr->autoconnect) {
    int parvo_errno = 0;
    if (parvo_cm_set_auto_connect(parvo_mgr->cm_handle, &parvo_errno, 1, error) != 0) return 0;
  }
  return 1;
}

// ---- request handlers ----

extern "C" void parvo_mobile_ap_enable(void *, uint8_t client) {
  auto *r = new_msg<parvo_enable_resp_msg>("Out of mem for resp msg");
  // Made once and kept across later disables. It therefore holds the index of the client whose
  // request came first, and mobile AP status indications go to that client.
  if (!parvo_client_state.cb_rec) {
    auto *rec = static_cast<parvo_wwan_cb_rec *>(sys_malloc(sizeof(parvo_wwan_cb_rec)));
    if (!rec) {
      DS_LOG("Out of mem for WWAN cb data");
      ERR_FATAL(0, 0, 0);
    }
    *rec = parvo_wwan_cb_rec{client, PARVO_INSTANCE_HANDLE, parvo_wwan_status_ind, parvo_mobile_ap_status_ind};
    parvo_client_state.cb_rec = rec;
  }
  if (client >= PARVO_MAX_CLIENTS) {
    // No slot to mark: an index from outside the table is refused.
    r->result = 1;
    r->error = PARVO_CE_INVALID_HANDLE;
  } else if (parvo_client_info[client].enabled) {
    DS_LOG("The client has already enabled MobileAP");
    r->result = 1;
    r->error = PARVO_CE_NO_EFFECT;
  } else if (parvo_mgr->enable_count != 0) {
    // The access point is already up for another client, so this one only adds to the count.
    // Enable runs for the first client alone.
    parvo_client_info[client].enabled = 1;
    parvo_mgr->enable_count++;
    r->handle_valid = 1;
    r->instance = PARVO_INSTANCE_HANDLE;
  } else {
    uint32_t handle = 0;
    int error = 0;
    if (Enable(&handle, &parvo_client_state, &error)) {
      parvo_client_info[client].enabled = 1;
      parvo_mgr->enable_count++;
      DS_LOG("MobileAP Enable succeeds.\n");
      // The real handle stays here and marks the access point as enabled for the disable handler.
      // The client receives the fixed PARVO_INSTANCE_HANDLE, which instance_ok later compares.
      parvo_client_state.instance = handle;
      r->handle_valid = 1;
      r->instance = PARVO_INSTANCE_HANDLE;
    } else {
      DS_LOG("MobileAP Enable fails.\n");
      r->result = 1;
      r->error = (uint32_t)error;
    }
  }
  respond(PARVO_MSG_ENABLE_RESP, r, client);
}

extern "C" void parvo_mobile_ap_disable(void *request, uint8_t client) {
  uint32_t result = 0, error = 0;
  // Looked up before the checks with a bound test, so an index outside the table counts as not
  // enabled.
  const bool slot_enabled = client < PARVO_MAX_CLIENTS && parvo_client_info[client].enabled;
  if (!instance_ok(request)) {
    DS_LOG("Incorrect handle passed %d", request ? (int)static_cast<parvo_inst_req *>(request)->instance : 0);
    result = 1;
    error = PARVO_CE_INVALID_HANDLE;
  } else if (!parvo_client_state.instance) {
    DS_LOG("MobileAP inst %d already disabled", (int)PARVO_INSTANCE_HANDLE);
    result = 1;
    error = PARVO_CE_NO_EFFECT;
  } else if (!slot_enabled) {
    DS_LOG("MobileAP not enabled by client, but trying to disable!!");
    result = 1;
    error = PARVO_CE_INVALID_HANDLE;
  } else if (parvo_mgr->enable_count == 0) {
    // Nothing is left to take down, so only the client's mark is cleared and the answer is
    // success.
    slot_off(client);
  } else if (parvo_mgr->enable_count > 1) {
    // Other clients still use the access point. With two enabled, the first disable drops the
    // count to 1 and answers result 0 with PARVO_CE_NO_EFFECT; the second one reaches Disable.
    parvo_mgr->enable_count--;
    slot_off(client);
    error = PARVO_CE_NO_EFFECT;
  } else {
    int parvo_errno = 0, e = 0;
    if (!Disable(&parvo_errno, &e)) {
      DS_LOG("MobileAP Disable request fails.");
      result = 1;
      error = (uint32_t)e;
    } else {
      // PARVO_ERR_NOT_CONNECTED means there was no call to take down, so the answer carries no
      // error. PARVO_ERR_DISABLED still counts as success but is reported as having no effect.
      if (parvo_errno != PARVO_ERR_NOT_CONNECTED) {
        DS_LOG("MobileAP Disable in progress.");
        if (parvo_errno == PARVO_ERR_DISABLED) error = PARVO_CE_NO_EFFECT;
      }
      // Count, mark and instance change only after Disable accepted the request. A refused disable
      // leaves the client enabled.
      parvo_mgr->enable_count--;
      slot_off(client);
      parvo_client_state.instance = 0;
    }
  }
  // The handler owns the request, and every read of it, including the logged instance, lies before
  // this point.
  sys_free(request);
  send_resp(PARVO_MSG_DISABLE_RESP, result, error, client);
}

namespace {

// Bring-up and tear-down share their shape; the statuses and the pending
// id are what differ.
struct wwan_op {
  int (*run)(uint32_t call_type, int *parvo_errno, int *error);
  uint32_t resp_msg;
  uint32_t pending;
  // The parvo_errno value that says the wanted state already holds, so no indication will follow.
  int done_errno;
  // Index 0 is IPv4 and index 1 is IPv6, as chosen by is_v6.
  uint32_t started[2], done[2], failed[2];
  const char *done_text;
  // Used as a format string with three int arguments, so a new text needs the same three
  // conversions.
  const char *fail_text;
};

// The values are matched to the fields by position, so a field added to wwan_op must be added at
// the same place in both tables.
constexpr wwan_op kBringUp = {ConnectBackHaul,
                              PARVO_MSG_BRING_UP_RESP,
                              PARVO_PENDING_BRING_UP,
                              PARVO_ERR_CONNECTED,
                              {PARVO_WWAN_CONNECTING, PARVO_WWAN_V6_CONNECTING},
                              {PARVO_WWAN_CONNECTED, PARVO_WWAN_V6_CONNECTED},
                              {PARVO_WWAN_CONNECTING_FAIL, PARVO_WWAN_V6_CONNECTING_FAIL},
                              "WWAN Already connected!!",
                              "WWAN bringup failed calltype %d ret %d nexoerr %d"};
constexpr wwan_op kTearDown = {DisconnectBackHaul,
                               PARVO_MSG_TEAR_DOWN_RESP,
                               PARVO_PENDING_TEAR_DOWN,
                               PARVO_ERR_NOT_CONNECTED,
                               {PARVO_WWAN_DISCONNECTING, PARVO_WWAN_V6_DISCONNECTING},
                               {PARVO_WWAN_DISCONNECTED, PARVO_WWAN_V6_DISCONNECTED},
                               {PARVO_WWAN_DISCONNECTING_FAIL, PARVO_WWAN_V6_DISCONNECTING_FAIL},
                               "WWAN Already disconnected!!",
                               "WWAN teardown failed calltype %d ret %d nexoerr %d"};

// Answers at once and leaves the final outcome to a later indication. An IPv4 bring-up that starts
// is answered with status 1, and its slot is marked so that parvo_wwan_status_ind sends message 9.
// A tear-down of an IPv6 call already down is answered with status 12 and nothing is left pending.
void wwan_request(const wwan_op &op, void *request, uint8_t client) {
  auto *r = new_msg<parvo_wwan_resp_msg>("Out of mem for resp msg");
  auto *req = static_cast<parvo_wwan_req *>(request);
  // The null test in instance_ok comes first, so the other branch may read the request. The index
  // test protects the slot that is marked below.
  if (!instance_ok(request) || !parvo_mgr->enabled || client >= PARVO_MAX_CLIENTS) {
    DS_LOG("Incorrect handle %d passed", req ? (int)req->instance : 0);
    r->result = 1;
    r->error = PARVO_CE_INVALID_HANDLE;
  } else {
    const int v6 = is_v6(req) ? 1 : 0;
    // A call type present but neither family goes to the connection
    // manager as it is, which refuses it (error 64).
    const uint32_t type = req->call_type_valid ? req->call_type : PARVO_CALL_V4;
    int parvo_errno = 0, error = 0;
    const int ok = op.run(type, &parvo_errno, &error);
    if (ok && parvo_errno == op.done_errno) {
      DS_LOG("%s", op.done_text);
      r->status_valid = 1;
      r->status = op.done[v6];
    } else if (ok) {
      r->status = op.started[v6];
      // pending_msg decides which indication the client gets, 9 or 12. A newer request by the same
      // client replaces the one noted before.
      parvo_client_info[client].pending_msg = op.pending;
      parvo_client_info[client].pending = 1;
    } else {
      DS_LOG(op.fail_text, (int)type, ok, parvo_errno);
      r->result = 1;
      r->error = (uint32_t)error;
      r->status = op.failed[v6];
    }
  }
  sys_free(request);
  respond(op.resp_msg, r, client);
}

}  // namespace

extern "C" void parvo_bring_up_wwan(void *request, uint8_t client) { wwan_request(kBringUp, request, client); }
extern "C" void parvo_tear_down_wwan(void *request, uint8_t client) { wwan_request(kTearDown, request, client); }

// Checks no instance, so a client can ask before the access point is enabled. The answer is 0 or
// 1, whatever non-zero number the settings hold.
extern "C" void parvo_get_auto_connect(void *, uint8_t client) {
  auto *r = new_msg<parvo_get_resp_msg>("Out of mem for resp msg");
  r->value_valid = 1;
  r->value = static_cast<uint8_t>(Getautoconnect());
  respond(PARVO_MSG_GET_AUTOCONNECT_RESP, r, client);
}

extern "C" void parvo_get_roaming(void *, uint8_t client) {
  auto *r = new_msg<parvo_get_resp_msg>("Out of mem for resp msg");
  r->value_valid = 1;
  r->value = static_cast<uint8_t>(GetRoaming());
  respond(PARVO_MSG_GET_ROAMING_RESP, r, client);
}

namespace {

// Shared by both switches; only the setter, the response id and the texts differ. The request is
// freed here after its value was used, and a response goes out on every path.
void set_switch(void *request, uint8_t client, int (*set)(uint8_t, int *), uint32_t msg, const char *ok_text,
                const char *fail_text) {
  uint32_t result = 0, error = 0;
  auto *req = static_cast<parvo_set_req *>(request);
  if (!instance_ok(request)) {
    result = 1;
    error = PARVO_CE_INVALID_HANDLE;
  } else if (req->value > 1) {
    // A switch is 0 or 1; anything else would be written to the file and
    // read back as "on".
    DS_LOG("%s", fail_text);
    result = 1;
    error = PARVO_CE_INTERNAL;
  } else {
    int e = 0;
    // The setter's error is passed on only when it fails; on success the response carries 0 for
    // both fields.
    if (set(req->value, &e)) {
      DS_LOG("%s", ok_text);
    } else {
      DS_LOG("%s", fail_text);
      result = 1;
      error = (uint32_t)e;
    }
  }
  sys_free(request);
  send_resp(msg, result, error, client);
}

}  // namespace

// SetAutoConnect needs a connection manager handle, so this request fails while the access point
// is not enabled.
extern "C" void parvo_set_auto_connect(void *request, uint8_t client) {
  set_switch(request, client, SetAutoConnect, PARVO_MSG_SET_AUTOCONNECT_RESP, "Set Auto connect flag successfully.\n",
             "Set Auto connect failed!!");
}

// SetRoaming can also store the value without a handle, so the client need not have enabled the
// access point; the request must still carry PARVO_INSTANCE_HANDLE.
extern "C" void parvo_set_roaming(void *request, uint8_t client) {
  set_switch(request, client, SetRoaming, PARVO_MSG_SET_ROAMING_RESP, "Set Roaming flag successfully.\n",
             "Set Roaming flag failed!!");
}
