// Traffic of the applications: observations of standard objects and their
// delivery, an application's answers and notifications to a server on the
// server's CoAP session, and the server's acknowledgements coming back.
#include <stdio.h>
#include <string.h>

#include "coap_packet.h"
#include "lwm2m_app.h"
#include "lwm2m_service.h"
#include "net_os.h"
#include "tx_api.h"
#include "zubo_coap.h"
#include "zubo_registry.h"
#include "zubo_socket.h"
#include "zubo_ssl.h"

namespace {

unsigned word(const void *p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// One URI entry of either generation.
struct uri_entry {
  uint8_t id_set;
  uint16_t object_id, instance_id, resource_id;
};

bool same_uri(const lwm2m_app_observe *o, const uri_entry &u) {
  if (o->id_set != u.id_set || o->object_id != u.object_id) return false;
  if ((u.id_set & ZUBO_LWM2M_MASK_INSTANCE) && o->instance_id != u.instance_id) return false;
  if ((u.id_set & ZUBO_LWM2M_MASK_RESOURCE) && o->resource_id != u.resource_id) return false;
  return true;
}

int lock_handle(uint32_t handle, lwm2m_app_handle **h) {
  lwm2m_app_cancel_psm_vote();
  return lwm2m_app_lock_handle(handle, h);
}

// The checks an observe and its cancel share, up to the handle's lock; a
// cancel names no callback, so only an observe's is checked and logged.
template <typename Request>
int check_observe_request(uint32_t handle, const Request *request, const void *cb, bool needs_cb,
                          lwm2m_app_handle **h) {
  if (!lwm2m_app_state.initialised) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "LWM2M application interface module is not initialized yet");
    return ZUBO_LWM2M_NOT_READY;
  }
  if (needs_cb && (handle == 0 || request == nullptr || cb == nullptr)) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Invalid parameters - handle[0x%x], observe_info[[0x%x], observe_cb_fn[0x%x]",
                  static_cast<unsigned>(handle), word(request), word(cb));
    return ZUBO_LWM2M_INVALID_PARAM;
  }
  if (!needs_cb && (handle == 0 || request == nullptr)) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Invalid parameters - handle[0x%x], observe_info[[0x%x]",
                  static_cast<unsigned>(handle), word(request));
    return ZUBO_LWM2M_INVALID_PARAM;
  }
  if (request->no_obj_info == 0 || request->id_info == nullptr) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Invalid parameters - observe_info[[id_info[0x%x]/no_obj_info[%d]]]",
                  word(request->id_info), request->no_obj_info);
    return ZUBO_LWM2M_INVALID_PARAM;
  }
  return lock_handle(handle, h);
}

template <typename Request>
int observe(uint32_t handle, void *cb, const Request *request, bool v2) {
  lwm2m_app_handle *h = nullptr;
  int rc = check_observe_request(handle, request, cb, true, &h);
  if (rc != 0) return rc;
  lwm2m_app_observe **list = v2 ? &h->observe_v2 : &h->observe_v1;
  unsigned n = 0;
  for (auto *e = request->id_info; e != nullptr && n < request->no_obj_info; e = e->next, n++) {
    const uri_entry u{e->id_set, e->object_ID, e->instance_ID, e->resource_ID};
    if (!lwm2m_is_standard_object(u.object_id)) {
      lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Observe request for object[%d] on handle[0x%x] not supported",
                    u.object_id, static_cast<unsigned>(handle));
      continue;
    }
    bool found = false;
    for (lwm2m_app_observe *o = *list; o != nullptr && !found; o = o->next) found = same_uri(o, u);
    if (found) continue;
    auto *o = static_cast<lwm2m_app_observe *>(lwm2m_calloc(1, sizeof(lwm2m_app_observe)));
    if (o == nullptr) {
      lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Resource allocation failure for observation information for handle[0x%x]\n",
                    static_cast<unsigned>(handle));
      rc = ZUBO_LWM2M_NO_MEMORY;
      break;
    }
    o->id_set = u.id_set;
    o->object_id = u.object_id;
    o->instance_id = u.instance_id;
    o->resource_id = u.resource_id;
    o->callback = cb;
    o->next = *list;
    *list = o;
    h->observe_gen = v2 ? 1 : 0;
    lwm2m_app_log(__LINE__, LWM2M_LOG_INFO, " Observe information added successfully [%d/%d/%d] for handle[0x%x]\n",
                  u.object_id, u.instance_id, u.resource_id, static_cast<unsigned>(handle));
  }
  lwm2m_app_unlock();
  return rc;
}

template <typename Request>
int cancel(uint32_t handle, const Request *request, bool v2) {
  lwm2m_app_handle *h = nullptr;
  int rc = check_observe_request(handle, request, nullptr, false, &h);
  if (rc != 0) return rc;
  lwm2m_app_observe **list = v2 ? &h->observe_v2 : &h->observe_v1;
  unsigned n = 0;
  for (auto *e = request->id_info; e != nullptr && n < request->no_obj_info; e = e->next, n++) {
    const uri_entry u{e->id_set, e->object_ID, e->instance_ID, e->resource_ID};
    lwm2m_app_observe **at = list;
    while (*at != nullptr && !same_uri(*at, u)) at = &(*at)->next;
    if (*at == nullptr) {
      lwm2m_app_log(__LINE__, LWM2M_LOG_INFO, "Observe[%d/%d/%d] to be cancelled not found for handle[0x%x]\n",
                    u.object_id, u.instance_id, u.resource_id, static_cast<unsigned>(handle));
      continue;
    }
    lwm2m_app_observe *o = *at;
    *at = o->next;
    lwm2m_free(o);
    lwm2m_app_log(__LINE__, LWM2M_LOG_INFO, " Observe[%d/%d/%d] cancelled successfully for handle[0x%x]\n", u.object_id,
                  u.instance_id, u.resource_id, static_cast<unsigned>(handle));
  }
  lwm2m_app_unlock();
  return 0;
}

// The server's session, its socket and TLS objects are the firmware's,
// whichever thread sends: a loaded application's callback thread too.
struct firmware_scope {
  firmware_scope() {
    zubo_socket_firmware_scope(1);
    ssl_firmware_scope(1);
  }
  ~firmware_scope() {
    ssl_firmware_scope(0);
    zubo_socket_firmware_scope(0);
  }
  firmware_scope(const firmware_scope &) = delete;
  firmware_scope &operator=(const firmware_scope &) = delete;
};

// What the send keeps with a confirmable message until its answer: the
// server and the ids of the application's message.
struct send_record {
  lwm2m_server_t *server;
  uint8_t ids[10];
};

}  // namespace

extern "C" {

int32_t zubo_Net_LWM2M_Observe(uint32_t handle, zubo_lwm2m_observe_cb cb, lwm2m_object_req *request) {
  return observe(handle, reinterpret_cast<void *>(cb), request, false);
}
int32_t zubo_Net_LWM2M_Observe_v2(uint32_t handle, zubo_lwm2m_observe_v2_cb cb, lwm2m_object_req_v2 *request) {
  return observe(handle, reinterpret_cast<void *>(cb), request, true);
}
int32_t zubo_Net_LWM2M_Cancel_Observe(uint32_t handle, lwm2m_object_req *request) {
  return cancel(handle, request, false);
}
int32_t zubo_Net_LWM2M_Cancel_Observe_v2(uint32_t handle, lwm2m_object_req_v2 *request) {
  return cancel(handle, request, true);
}

int lwm2m_app_observe_notify(uint8_t idSet, uint16_t objectId, uint16_t instanceId, uint16_t resourceId,
                             lwm2m_object_info_v2 *data) {
  if (!lwm2m_app_state.initialised) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "LWM2M application interface module is not initialized yet");
    return 0;
  }
  if (data == nullptr) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Invalid input parameters - obj_data[0x%x]\n", 0u);
    return 0;
  }
  int last = -1;
  lwm2m_app_lock();
  const uri_entry u{idSet, objectId, instanceId, resourceId};
  for (lwm2m_app_handle *h = lwm2m_app_state.handles; h != nullptr; h = h->next) {
    const bool v2 = h->observe_gen == 1;
    // An 8-bit entry never matches an id above 255.
    if (!v2 && (instanceId > 255 || resourceId > 255)) continue;
    lwm2m_app_observe *o = v2 ? h->observe_v2 : h->observe_v1;
    while (o != nullptr && !(o->id_set == u.id_set && o->object_id == objectId && o->instance_id == instanceId &&
                             o->resource_id == resourceId))
      o = o->next;
    if (o == nullptr) continue;
    int status = 0;
    if (!v2) {
      lwm2m_object_info *copy = nullptr;
      uint8_t pool = 0;
      int rc = lwm2m_object_data_copy_to_app(h, data, &copy, &pool);
      if (rc != 0) {
        lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Copying from kernel space to user space failed[%d] for handle[0x%x]\n",
                      rc, static_cast<unsigned>(h->value));
        break;
      }
      if (h->module != nullptr) {
        reinterpret_cast<zubo_callback_fn>(o->callback)(h->value, reinterpret_cast<uintptr_t>(copy), 0, 0, 0, 0, 0, 0);
      } else {
        status = reinterpret_cast<zubo_lwm2m_observe_cb>(o->callback)(h->value, copy);
      }
    } else {
      int32_t *word = nullptr;
      if (lwm2m_app_alloc(h, sizeof(int32_t), reinterpret_cast<void **>(&word)) != 0) break;
      lwm2m_object_info_v2 *copy = nullptr;
      if (lwm2m_object_data_copy_to_app_v2(h, data, &copy, 0) != 0) {
        lwm2m_app_release(h, word);
        break;
      }
      if (h->module != nullptr) {
        // The module's callback thread runs it later: its status word and
        // copy stay in its pool for it, and its result counts as 0.
        reinterpret_cast<zubo_callback_fn>(o->callback)(h->value, reinterpret_cast<uintptr_t>(copy),
                                                        reinterpret_cast<uintptr_t>(word), 0, 0, 0, 0, 0);
      } else {
        reinterpret_cast<zubo_lwm2m_observe_v2_cb>(o->callback)(h->value, copy, word);
        status = *word;
        lwm2m_app_release(h, word);
      }
    }
    last = status;
    lwm2m_app_log(__LINE__, LWM2M_LOG_INFO, " Observe callback status[%d] for object ID[%d] and handle[0x%x]\n", status,
                  objectId, static_cast<unsigned>(h->value));
    // Not deferrable: the interface's mutex is held through the rest.
    if (lwm2m_app_callback_rest_ms) net_sleep_ms_nondeferrable(lwm2m_app_callback_rest_ms);
  }
  lwm2m_app_unlock();
  return last == 0 ? 1 : 0;
}

// ---- messages to servers ----

static void free_send_record(send_record *r) { lwm2m_free(r); }

static void close_session(lwm2m_server_t *s) {
  if (s->coapSession == nullptr) return;
  const auto cid = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s->coapSession));
  zubo_Coap_Close_Connection(cid);
  zubo_Coap_Destroy_Session(cid);
  s->sessionH = 0;
  s->coapSession = nullptr;
}

int32_t zubo_Net_LWM2M_Send_Message(uint32_t handle, lwm2m_app_data *m) {
  if (!lwm2m_app_state.initialised) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "LWM2M application interface module is not initialized yet");
    return ZUBO_LWM2M_NOT_READY;
  }
  if (handle == 0 || m == nullptr || m->obj_mask == 0 || m->msg_id_len < 2 || m->msg_id_len > ZUBO_LWM2M_MSG_ID_MAX) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Invalid input parameters - handle [0x%x], lwm2m_app_data[0x%x]\n",
                  static_cast<unsigned>(handle), word(m));
    return ZUBO_LWM2M_INVALID_PARAM;
  }
  if (lwm2m_is_standard_object(m->obj_id) || m->msg_type < ZUBO_LWM2M_SEND_RESPONSE ||
      m->msg_type > ZUBO_LWM2M_SEND_CREATE_RESPONSE) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Sending message[%d] for standard object ID[%d] not supported for handle [0x%x]",
                  m->msg_type, m->obj_id, static_cast<unsigned>(handle));
    return ZUBO_LWM2M_NOT_SUPPORTED;
  }
  lwm2m_app_handle *h = nullptr;
  int rc = lock_handle(handle, &h);
  if (rc != 0) return rc;
  if (!lwm2m_app_state.device_active) {
    lwm2m_app_unlock();
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Device state needs to be active prior to sending the message to server\n");
    return ZUBO_LWM2M_NOT_READY;
  }
  const uint8_t tokenLen = static_cast<uint8_t>(m->msg_id_len - 2);
  const uint16_t ssid = static_cast<uint16_t>(m->msg_id[tokenLen] | m->msg_id[tokenLen + 1] << 8);
  lwm2m_context_t *ctx = lwm2m_client_context;
  lwm2m_server_t *server = nullptr;
  if (ctx != nullptr) {
    server = lwm2m_find_server(ctx->serverList, ssid);
    if (server == nullptr) server = lwm2m_find_server(ctx->bootstrapServerList, ssid);
  }
  if (server == nullptr || server->coapSession == nullptr) {
    lwm2m_app_unlock();
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR,
                  "Server[0x%x] invalid - failed to send LWM2M message status[0x%x] for handle [0x%x]", ssid, m->status,
                  static_cast<unsigned>(handle));
    return ZUBO_LWM2M_NOT_FOUND;
  }
  firmware_scope scope;
  auto *record = static_cast<send_record *>(lwm2m_calloc(1, sizeof(send_record)));
  if (record == nullptr) {
    lwm2m_app_unlock();
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Failed to allocate memory for the usrPrivData");
    return ZUBO_LWM2M_NO_MEMORY;
  }
  record->server = server;
  memcpy(record->ids, reinterpret_cast<const uint8_t *>(m) + 2, sizeof record->ids);
  const auto cid = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(server->coapSession));
  const bool con = m->confirmable != 0;
  void *msg = nullptr;
  if (zubo_Coap_Init_Message(cid, &msg, con ? COAP_TYPE_CON : COAP_TYPE_NON, m->status) != 0 || msg == nullptr) {
    lwm2m_app_unlock();
    free_send_record(record);
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Creating LWM2M message/status[0x%x/0x%x] to server[0x%x] failed for handle [0x%x]",
                  m->msg_type, m->status, ssid, static_cast<unsigned>(handle));
    return ZUBO_LWM2M_NO_MEMORY;
  }
  m->message_id = 0;
  int set = 0;
  uint16_t mid = 0;
  coap_send_params p{};
  uint8_t token[8] = {};
  const uint8_t tl = tokenLen > 8 ? 8 : tokenLen;
  memcpy(token, m->msg_id, tl);
  if (m->msg_type == ZUBO_LWM2M_SEND_NOTIFY) {
    uint32_t seq = m->observe_seq;
    set |= zubo_Coap_Set_Header(cid, msg, ZUBO_COAP_HDR_OBSERVE, &seq, 0);
  }
  if (m->status == COAP_205_CONTENT) {
    uint32_t cf = m->content_type;
    set |= zubo_Coap_Set_Header(cid, msg, ZUBO_COAP_HDR_CONTENT_FORMAT, &cf, 0);
    if (m->payload != nullptr && m->payload_len > 0) set |= zubo_Coap_Set_Payload(cid, msg, m->payload, m->payload_len);
  }
  if (m->msg_type == ZUBO_LWM2M_SEND_CREATE_RESPONSE) {
    char loc[13];
    int n = snprintf(loc, sizeof loc, "/%d/%d", m->obj_id, m->inst_id);
    if (n < 0 || n >= static_cast<int>(sizeof loc)) set = -3;
    else set |= zubo_Coap_Set_Header(cid, msg, ZUBO_COAP_HDR_LOCATION_PATH, loc, 0);
  }
  p.token = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(token));
  p.token_len = tl;
  if (con) {
    p.transaction_cb = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&lwm2m_application_response_handler));
    p.user_data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record));
  } else {
    p.mid_out = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&mid));
  }
  if (set != 0) {
    zubo_Coap_Free_Message(cid, msg);
    free_send_record(record);
    lwm2m_app_unlock();
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Creating LWM2M message/status[0x%x/0x%x] to server[0x%x] failed for handle [0x%x]",
                  m->msg_type, m->status, ssid, static_cast<unsigned>(handle));
    return ZUBO_LWM2M_NO_MEMORY;
  }
  // A notification may be delivered while the message goes out.
  lwm2m_app_unlock();
  const int32_t sent = zubo_Coap_Send_Message(cid, msg, &p);
  lwm2m_app_lock();
  if (sent != 0) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Failed to send the LWM2M message for handle [0x%x]", static_cast<unsigned>(handle));
    // A confirmable message the transaction did not take is still ours.
    zubo_Coap_Free_Message(cid, msg);
    free_send_record(record);
    // The server may have gone with the tear-down meanwhile.
    if (ctx == lwm2m_client_context && ctx != nullptr &&
        (lwm2m_find_server(ctx->serverList, ssid) == server || lwm2m_find_server(ctx->bootstrapServerList, ssid) == server))
      close_session(server);
    lwm2m_app_unlock();
    return -1;
  }
  lwm2m_last_active_time = lwm2m_gettime();
  if (lwm2m_psm_feature && ctx != nullptr)
    for (lwm2m_server_t *s = ctx->serverList; s != nullptr; s = s->next)
      lwm2m_psm_update_node(ctx, s->shortID, nullptr, LWM2M_PSM_NODE_SERVER, LWM2M_PSM_ALL_CHANGED);
  lwm2m_app_log(__LINE__, LWM2M_LOG_INFO, "Last active time - %u\n", static_cast<unsigned>(lwm2m_last_active_time));
  if (!con) {
    if (m->msg_type == ZUBO_LWM2M_SEND_NOTIFY) m->message_id = mid;
    zubo_Coap_Free_Message(cid, msg);
    free_send_record(record);
  }
  lwm2m_app_unlock();
  return 0;
}

static bool corrupt(uint8_t code, uint8_t type) {
  if ((code >= 5 && code <= 64) || (code >= 70 && code <= 94) || (code >= 96 && code <= 127) || code == 135 ||
      (code >= 137 && code <= 139) || code == 142 || (code >= 144 && code <= 159) || code > 165)
    return true;
  if (code >= 1 && code <= 4 && (type == COAP_TYPE_ACK || type == COAP_TYPE_RST)) return true;
  if (code >= 65 && code <= 165 && type == COAP_TYPE_RST) return true;
  return code == 0 && type == COAP_TYPE_NON;
}

void lwm2m_application_response_handler(uint32_t clientId, void *reportPtr, void *response) {
  auto *report = static_cast<coap_transaction_report *>(reportPtr);
  if (!lwm2m_app_state.initialised || report == nullptr) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Invalid input parameters - transaction[0x%x]\n", word(report));
    if (report != nullptr) {
      lwm2m_free(reinterpret_cast<send_record *>(static_cast<uintptr_t>(report->user_data)));
      zubo_Coap_Free_Message(clientId, reinterpret_cast<void *>(static_cast<uintptr_t>(report->message)));
    }
    if (response != nullptr) zubo_Coap_Free_Message(clientId, response);
    return;
  }
  auto *record = reinterpret_cast<send_record *>(static_cast<uintptr_t>(report->user_data));
  auto *rsp = static_cast<coap_packet *>(response);
  lwm2m_info info{};
  bool deliver = false;
  if (rsp != nullptr && corrupt(rsp->code, rsp->type)) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, " LWM2M: lwm2m_application_response_handler Received Corrupt Packet\n");
  } else if (rsp == nullptr && report->ack_received) {
    // The engine reports an empty acknowledgement of a confirmable message
    // that expects no separate response this way: the notification arrived.
    auto *sent = reinterpret_cast<coap_packet *>(static_cast<uintptr_t>(report->message));
    if (record == nullptr || record->server == nullptr || sent == nullptr) {
      lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Server information invalid in the coap_msg[0x%x], transaction[0x%x]\n",
                    word(sent), word(report));
    } else {
      info.msgType = ZUBO_LWM2M_MSG_ACK;
      const uint8_t tl = sent->token_len > COAP_TOKEN_MAX ? COAP_TOKEN_MAX : sent->token_len;
      memcpy(info.token, sent->token, tl);
      info.tokenLen = static_cast<uint8_t>(tl + 2);
      info.shortID = record->server->shortID;
      info.mid = report->mid;
      lwm2m_app_log(__LINE__, LWM2M_LOG_INFO, " ACK message with mid[%d]\n", report->mid);
      deliver = true;
    }
  } else if (rsp == nullptr) {
    info.msgType = LWM2M_MSG_CLIENT_EVENT;
    info.eventCode = ZUBO_LWM2M_EV_SEND_FAILED;
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR,
                  " Maximum retry failure for application response/notification meesage to the server[%d]",
                  record != nullptr && record->server != nullptr ? record->server->shortID : 0);
    deliver = record != nullptr;
  } else if (rsp->type == COAP_TYPE_RST) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_INFO,
                  " Reset message received from the server - handled in lwm2m_client_application_notification");
  } else if (report->ack_received) {
    if (record == nullptr || record->server == nullptr) {
      lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Server information invalid in the coap_msg[0x%x], transaction[0x%x]\n",
                    word(rsp), word(report));
    } else {
      info.msgType = ZUBO_LWM2M_MSG_ACK;
      const uint8_t tl = rsp->token_len > COAP_TOKEN_MAX ? COAP_TOKEN_MAX : rsp->token_len;
      memcpy(info.token, rsp->token, tl);
      info.tokenLen = static_cast<uint8_t>(tl + 2);
      info.shortID = record->server->shortID;
      info.mid = rsp->mid;
      lwm2m_app_log(__LINE__, LWM2M_LOG_INFO, " ACK message received from the server for coap_msg[0x%x], transaction[0x%x]\n",
                    word(rsp), word(report));
      lwm2m_app_log(__LINE__, LWM2M_LOG_INFO, " ACK message with mid[%d]\n", rsp->mid);
      deliver = true;
    }
  } else {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, " Scenario not supported - coap_msg[0x%x/0x%x], transaction[0x%x]\n",
                  word(rsp), rsp->code, word(report));
  }
  if (deliver) {
    const uint8_t mask = record->ids[0];
    uint16_t ids[4];
    memcpy(ids, record->ids + 2, sizeof ids);
    info.uri.flag = mask & 0x0Fu;
    info.uri.objectId = ids[0];
    info.uri.instanceId = ids[1];
    info.uri.resourceId = ids[2];
    info.uri.resourceInstanceId = ids[3];
    lwm2m_app_log(__LINE__, LWM2M_LOG_INFO, " Object information[%d/%d/%d/%d] - mask[0x%x]\n", ids[0], ids[1], ids[2],
                  ids[3], mask);
    lwm2m_client_application_notification(&info);
  }
  lwm2m_free(record);
  zubo_Coap_Free_Message(clientId, reinterpret_cast<void *>(static_cast<uintptr_t>(report->message)));
  if (response != nullptr) zubo_Coap_Free_Message(clientId, response);
}

}  // extern "C"

// ---- payload conversions ----

namespace {

lwm2m_uri_t core_uri(const lwm2m_obj_uri *u) {
  lwm2m_uri_t c{static_cast<uint32_t>(u->id_set & 0x0Fu), u->obj_id, u->inst_id, u->res_id, u->res_inst_id};
  return c;
}

}  // namespace

extern "C" {

void lwm2m_extobj_attr_free(void) {
  while (lwm2m_app_state.attributes != nullptr) {
    lwm2m_app_attr *a = lwm2m_app_state.attributes;
    lwm2m_app_state.attributes = a->next;
    lwm2m_free(a);
  }
}

int lwm2m_set_extobj_write_attr(const lwm2m_write_attr_info *list) {
  lwm2m_extobj_attr_free();
  lwm2m_app_attr **tail = &lwm2m_app_state.attributes;
  // A list that loops would never end: at most 256 records are taken.
  for (unsigned n = 0; list != nullptr && n < 256; list = list->next, n++) {
    auto *a = static_cast<lwm2m_app_attr *>(lwm2m_calloc(1, sizeof(lwm2m_app_attr)));
    if (a == nullptr) {
      lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "discover_set_extobj_write_attr:memory allocate failure");
      lwm2m_extobj_attr_free();
      return ZUBO_LWM2M_NO_MEMORY;
    }
    a->uri = {static_cast<uint32_t>(list->id_set & 0x0Fu), list->obj_id, list->inst_id, list->res_id, list->res_inst_id};
    a->attributes.toSet = list->set_attr;
    a->attributes.toClear = list->clear_attr;
    a->attributes.minPeriod = list->min_period;
    a->attributes.maxPeriod = list->max_period;
    a->attributes.greaterThan = list->greater_than;
    a->attributes.lessThan = list->less_than;
    a->attributes.step = list->step;
    *tail = a;
    tail = &a->next;
  }
  return 0;
}

lwm2m_attributes_t *lwm2m_findByUri_extobj_attr(const lwm2m_uri_t *uri) {
  if (uri == nullptr) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "fun [%s] file [%s]  Passed  Argument is NULL\n",
                  "lwm2m_findByUri_extobj_attr", "lwm2m_app_messages");
    return nullptr;
  }
  for (lwm2m_app_attr *a = lwm2m_app_state.attributes; a != nullptr; a = a->next) {
    if (a->uri.objectId != uri->objectId) continue;
    if (LWM2M_URI_IS_SET_INSTANCE(&a->uri) != LWM2M_URI_IS_SET_INSTANCE(uri)) continue;
    if (LWM2M_URI_IS_SET_INSTANCE(uri) && a->uri.instanceId != uri->instanceId) continue;
    if (LWM2M_URI_IS_SET_RESOURCE(&a->uri) != LWM2M_URI_IS_SET_RESOURCE(uri)) continue;
    if (LWM2M_URI_IS_SET_RESOURCE(uri) && a->uri.resourceId != uri->resourceId) continue;
    lwm2m_app_log(__LINE__, LWM2M_LOG_INFO, " Attributes set[0x%x] clear[0x%x] pmin[%u] pmax[%u] gt[%d] lt[%d] st[%d]\n",
                  a->attributes.toSet, a->attributes.toClear, static_cast<unsigned>(a->attributes.minPeriod),
                  static_cast<unsigned>(a->attributes.maxPeriod), static_cast<int>(a->attributes.greaterThan),
                  static_cast<int>(a->attributes.lessThan), static_cast<int>(a->attributes.step));
    return &a->attributes;
  }
  return nullptr;
}

int lwm2m_extobj_encode(const lwm2m_obj_uri *uri, lwm2m_data_t *records, int count, uint16_t format,
                        uint8_t **payload, uint32_t *length) {
  if (uri == nullptr || records == nullptr || count <= 0 || payload == nullptr || length == nullptr) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR,
                  "Invalid parameters - obj_info[0x%x], in_dec_data/size[0x%x/0x%x], out_enc_data/len[0x%x/0x%x]",
                  word(uri), word(records), static_cast<unsigned>(count), word(payload), word(length));
    return ZUBO_LWM2M_INVALID_PARAM;
  }
  if (format != LWM2M_CONTENT_TEXT && format != LWM2M_CONTENT_LINK && format != LWM2M_CONTENT_OPAQUE &&
      format != LWM2M_CONTENT_TLV && format != 11543u) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Encoding type[0x%x] not supported currently", format);
    return ZUBO_LWM2M_NOT_SUPPORTED;
  }
  lwm2m_uri_t u = core_uri(uri);
  uint16_t f = format;
  uint8_t *buffer = nullptr;
  size_t n = lwm2m_data_serialize(&u, count, records, &f, &buffer);
  if (n == 0) {
    lwm2m_free(buffer);
    return -1;
  }
  *payload = buffer;
  *length = static_cast<uint32_t>(n);
  return 0;
}

int lwm2m_extobj_decode(const lwm2m_obj_uri *uri, const uint8_t *payload, uint32_t length, uint16_t format,
                        lwm2m_data_t **records, int *count) {
  if (uri == nullptr || payload == nullptr || length == 0 || records == nullptr || count == nullptr) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR,
                  "Invalid parameters - obj_info[0x%x], in_dec_data/len[0x%x/0x%x], out_enc_data/size[0x%x/0x%x]",
                  word(uri), word(payload), static_cast<unsigned>(length), word(records), word(count));
    return ZUBO_LWM2M_INVALID_PARAM;
  }
  if (format != LWM2M_CONTENT_TEXT && format != LWM2M_CONTENT_OPAQUE && format != LWM2M_CONTENT_TLV && format != 11543u) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Decoding type[0x%x] not supported currently", format);
    return ZUBO_LWM2M_NOT_SUPPORTED;
  }
  lwm2m_uri_t u = core_uri(uri);
  int n = lwm2m_data_parse(&u, payload, length, format, records);
  if (n <= 0) return -1;
  *count = n;
  return 0;
}

int32_t lwm2m_common_data_copy_to_uspace(const lwm2m_app_handle *h, uint8_t *buffer, uint8_t **payload, uint32_t length,
                                         uint8_t release) {
  if (payload == nullptr) return ZUBO_LWM2M_INVALID_PARAM;
  if (h == nullptr || h->module == nullptr) {
    *payload = buffer;
    return 0;
  }
  void *copy = nullptr;
  const int rc = lwm2m_app_alloc(h, length, &copy);
  if (rc == 0) {
    if (length > 0) memcpy(copy, buffer, length);
    *payload = static_cast<uint8_t *>(copy);
  }
  // The kernel's buffer goes whether or not the module got its copy: the
  // caller holds nothing it could free.
  if (release) lwm2m_free(buffer);
  return rc;
}

void lwm2m_flat_data_free(int count, void *records, uint8_t pool) {
  if (!pool) {
    lwm2m_data_free(count, static_cast<lwm2m_data_t *>(records));
    return;
  }
  auto *r = static_cast<lwm2m_flat_data *>(records);
  if (r == nullptr) return;
  for (int i = 0; i < count; i++) {
    if (r[i].type == LWM2M_TYPE_STRING || r[i].type == LWM2M_TYPE_OPAQUE) {
      if (r[i].value.as_buffer.buffer != nullptr) tx_byte_release(r[i].value.as_buffer.buffer);
    } else if (r[i].type >= LWM2M_TYPE_OBJECT && r[i].type <= LWM2M_TYPE_MULTIPLE_RESOURCE)
      lwm2m_flat_data_free(static_cast<int>(r[i].value.as_children.count), r[i].value.as_children.array, pool);
  }
  tx_byte_release(r);
}

}  // extern "C"

namespace {

// The module's layout of count kernel records, placed in its pool; children
// below the depth the data layer builds are not followed.
int flat_copy(const lwm2m_app_handle *h, const lwm2m_data_t *src, int count, int depth, lwm2m_flat_data **out) {
  *out = nullptr;
  if (count <= 0) return 0;
  if (depth > LWM2M_APP_VALUE_DEPTH) return ZUBO_LWM2M_INVALID_PARAM;
  void *block = nullptr;
  int rc = lwm2m_app_alloc(h, static_cast<uint32_t>(count) * sizeof(lwm2m_flat_data), &block);
  if (rc != 0) return rc;
  auto *dst = static_cast<lwm2m_flat_data *>(block);
  for (int i = 0; i < count && rc == 0; i++) {
    const lwm2m_data_t &s = src[i];
    lwm2m_flat_data &d = dst[i];
    d.id = s.id;
    d.block1_more = s.block1More;
    d.block1_num = s.block1Num;
    d.block1_size = s.block1Size;
    d.block1_offset = s.block1Offset;
    d.block1_total = s.block1Total;
    switch (s.type) {
      case LWM2M_TYPE_STRING:
      case LWM2M_TYPE_OPAQUE: {
        d.type = s.type;
        d.value.as_buffer.length = s.value.asBuffer.length;
        if (s.value.asBuffer.length == 0 || s.value.asBuffer.buffer == nullptr) break;
        void *b = nullptr;
        rc = lwm2m_app_alloc(h, s.value.asBuffer.length, &b);
        if (rc == 0) {
          memcpy(b, s.value.asBuffer.buffer, s.value.asBuffer.length);
          d.value.as_buffer.buffer = static_cast<uint8_t *>(b);
        }
        break;
      }
      case LWM2M_TYPE_OBJECT:
      case LWM2M_TYPE_OBJECT_INSTANCE:
      case LWM2M_TYPE_MULTIPLE_RESOURCE:
        d.type = s.type;
        d.value.as_children.count = s.value.asChildren.count;
        rc = flat_copy(h, s.value.asChildren.array, static_cast<int>(s.value.asChildren.count), depth + 1,
                       &d.value.as_children.array);
        break;
      default:
        d.type = s.type;
        memcpy(&d.value, &s.value, sizeof d.value);
        break;
    }
  }
  if (rc != 0) lwm2m_flat_data_free(count, dst, 1);
  else *out = dst;
  return rc;
}

}  // namespace

extern "C" {

int32_t lwm2m_flat_data_copy_to_uspace(const lwm2m_app_handle *h, int count, lwm2m_data_t *records, void **out,
                                       uint8_t release) {
  if (h == nullptr || records == nullptr || out == nullptr || count <= 0) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "lwm2m_flat_data_copy_to_uspace wrong param, size=%d", count);
    return ZUBO_LWM2M_INVALID_PARAM;
  }
  if (h->module == nullptr) {
    *out = records;
    return 0;
  }
  lwm2m_flat_data *copy = nullptr;
  const int rc = flat_copy(h, records, count, 1, &copy);
  if (rc == 0) *out = copy;
  if (release) lwm2m_data_free(count, records);
  return rc;
}

int32_t zubo_Net_LWM2M_Encode_Data(uint32_t handle, const lwm2m_obj_uri *uri, lwm2m_data_t *records, int count,
                                   const lwm2m_write_attr_info *attributes, uint16_t format, uint8_t **payload,
                                   uint32_t *length) {
  if (handle == 0) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Invalid parameters - handle[0x%x]", 0u);
    return ZUBO_LWM2M_INVALID_PARAM;
  }
  lwm2m_app_log(__LINE__, LWM2M_LOG_INFO, " Encode LWM2M data for handle[0x%x]", static_cast<unsigned>(handle));
  lwm2m_app_handle *h = nullptr;
  int rc = lock_handle(handle, &h);
  if (rc != 0) return rc;
  const bool link = format == LWM2M_CONTENT_LINK;
  if (link) rc = lwm2m_set_extobj_write_attr(attributes);
  if (rc == 0 && link && uri != nullptr && (uri->id_set & ZUBO_LWM2M_MASK_INSTANCE) == 0 && count == 0 &&
      payload != nullptr && length != nullptr) {
    // The object's own link format, with the attributes just listed.
    lwm2m_uri_t u = core_uri(uri);
    uint8_t *buffer = nullptr;
    size_t n = lwm2m_services.discover_serialize != nullptr
                   ? lwm2m_services.discover_serialize(lwm2m_client_context, &u, 0, nullptr, &buffer)
                   : 0;
    rc = n != 0 ? 0 : -1;
    if (rc == 0) {
      *length = static_cast<uint32_t>(n);
      rc = lwm2m_common_data_copy_to_uspace(h, buffer, payload, *length, 1);
    } else {
      lwm2m_free(buffer);
    }
  } else if (rc == 0) {
    uint8_t *buffer = nullptr;
    rc = lwm2m_extobj_encode(uri, records, count, format, payload != nullptr ? &buffer : nullptr, length);
    if (rc == 0) rc = lwm2m_common_data_copy_to_uspace(h, buffer, payload, *length, 1);
  }
  if (link) lwm2m_extobj_attr_free();
  lwm2m_app_unlock();
  return rc;
}

int32_t zubo_Net_LWM2M_Decode_Data(uint32_t handle, const lwm2m_obj_uri *uri, const uint8_t *payload, uint32_t length,
                                   uint16_t format, lwm2m_data_t **records, int *count) {
  if (handle == 0) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Invalid parameters - handle[0x%x]", 0u);
    return ZUBO_LWM2M_INVALID_PARAM;
  }
  lwm2m_app_log(__LINE__, LWM2M_LOG_INFO, " Decode LWM2M data for handle[0x%x]", static_cast<unsigned>(handle));
  lwm2m_app_handle *h = nullptr;
  int rc = lock_handle(handle, &h);
  if (rc != 0) return rc;
  lwm2m_data_t *decoded = nullptr;
  rc = lwm2m_extobj_decode(uri, payload, length, format, records != nullptr ? &decoded : nullptr, count);
  if (rc == 0) rc = lwm2m_flat_data_copy_to_uspace(h, *count, decoded, reinterpret_cast<void **>(records), 1);
  lwm2m_app_unlock();
  return rc;
}

}  // extern "C"
