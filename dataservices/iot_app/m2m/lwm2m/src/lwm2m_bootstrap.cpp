// Client-initiated bootstrap: hold-off, the request to each bootstrap
// server, the wait for its commands, retries and the long wait after a
// failure; and the commands themselves (discover, write, delete, delete-all,
// finish) from a bootstrap server's session.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "lwm2m_core.h"
#include "lwm2m_service.h"
#include "zubo_coap.h"

#define BS_FILE "bootstrap.c"

extern "C" {

static uint32_t session_id(const lwm2m_server_t *s) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s->coapSession));
}

static void persist(lwm2m_server_t *s) {
  if (lwm2m_config.PER_REGSTATUS_FEAT) lwm2m_carrier_update_regstatus(s);
}

// A bootstrap server's state changed: the power-saving coordination hears
// of it, and its status is logged.
static void psm_report(lwm2m_context_t *ctx, uint16_t shortID, uint8_t event) {
  if (lwm2m_psm_feature)
    lwm2m_log(BS_FILE, __LINE__, LWM2M_LOG_INFO, " PSM result  %d",
              lwm2m_psm_report(ctx, shortID, nullptr, LWM2M_PSM_NODE_SERVER, event));
}

static void lower_timeout(uint32_t *timeout, uint32_t seconds) {
  if (timeout != nullptr && seconds < *timeout) *timeout = seconds;
}

static uint32_t exchange_lifetime(const lwm2m_server_t *s) {
  uint32_t lifetime = 0;
  if (s->coapSession == nullptr || zubo_Coap_Get_Exchange_Lifetime(session_id(s), &lifetime) != 0) lifetime = 247;
  return lifetime;
}

void bootstrap_start(lwm2m_context_t *ctx) {
  if (ctx == nullptr) return;
  for (lwm2m_server_t *s = ctx->bootstrapServerList; s != nullptr; s = s->next) {
    s->status = STATE_DEREGISTERED;
    if (s->sessionH != 0) {
      lwm2m_log(BS_FILE, __LINE__, LWM2M_LOG_INFO, " Bootstrap server consists already session  \n");
      if (s->coapSession != nullptr) zubo_Coap_Close_Connection(session_id(s));
      s->sessionH = 0;
    }
  }
}

uint8_t bootstrap_getStatus(lwm2m_context_t *ctx) {
  if (ctx == nullptr || ctx->bootstrapServerList == nullptr) return STATE_BS_FAILED;
  bool pending = false, finished = false;
  for (lwm2m_server_t *s = ctx->bootstrapServerList; s != nullptr; s = s->next) {
    lwm2m_log(BS_FILE, __LINE__, LWM2M_LOG_INFO, "[BOOTSTRAP] Bootstrap Server id %d status: %s\n", s->shortID,
              lwm2m_status_name(s->status));
    switch (s->status) {
      case STATE_DEREGISTERED:
      case STATE_BS_HOLD_OFF:
      case STATE_BS_INITIATED:
      case STATE_BS_PENDING:
      case STATE_BS_CONN_RETRYING:
      case STATE_BS_RETRY_SCHEDULED: pending = true; break;
      case STATE_BS_FINISHED: finished = true; break;
      default: break;
    }
  }
  if (pending) return STATE_BS_PENDING;
  return finished ? STATE_BS_FINISHED : STATE_BS_FAILED;
}

void bootstrap_fail(lwm2m_server_t *server) {
  if (server == nullptr) return;
  server->status = STATE_BS_FAILED;
  server->retryTimeout = 0;
  server->retryStart = 0;
  server->nextRegCycle = lwm2m_gettime() + lwm2m_config.WAIT_TIME_TO_TRIGGER_NEXT_REG_CYCLE;
  psm_report(lwm2m_client_context, server->shortID, LWM2M_PSM_CHANGED);
}

void bootstrap_schedule_retry(lwm2m_server_t *server) {
  if (server == nullptr) return;
  uint32_t now = lwm2m_gettime();
  if (server->retryTimeout < lwm2m_config.REG_RETRY_MAXTIMEOUT) {
    server->status = STATE_BS_RETRY_SCHEDULED;
    server->retryStart = now;
    server->retryTimeout = server->retryTimeout == 0 ? lwm2m_config.REG_RETRY_TIMEOUT
                                                     : server->retryTimeout * lwm2m_config.REG_RETRY_EXPONENT;
    lwm2m_retry_timer_start(server, server->retryTimeout);
    lwm2m_log(BS_FILE, __LINE__, LWM2M_LOG_INFO, " BOOTSTRAP retry timeout gRegRetrytimeoutExponent %d \n",
              static_cast<int>(server->retryTimeout));
  } else {
    lwm2m_log(BS_FILE, __LINE__, LWM2M_LOG_INFO,
              " BootStrap Connection retry count exceded, state changing to STATE_BS_FAILED\n");
    server->status = STATE_BS_FAILED;
    server->retryTimeout = 0;
    server->retryStart = 0;
    server->nextRegCycle = now + lwm2m_config.WAIT_TIME_TO_TRIGGER_NEXT_REG_CYCLE;
  }
  persist(server);
  psm_report(lwm2m_client_context, server->shortID, LWM2M_PSM_CHANGED);
}

void prv_requestBootstrap(lwm2m_context_t *ctx, lwm2m_server_t *server) {
  if (ctx == nullptr || server == nullptr) return;
  if (ctx->bootstrapEndpointName == nullptr) {
    lwm2m_log(BS_FILE, __LINE__, LWM2M_LOG_ERROR, " Bootstrap EP name is NULL\n");
    return;
  }
  char query[200];
  int n = snprintf(query, sizeof query, "?ep=%s", ctx->bootstrapEndpointName);
  if (n < 0 || static_cast<size_t>(n) >= sizeof query) {
    server->status = STATE_BS_FAILED;
    return;
  }
  if (server->sessionH == 0) {
    // the client's connections fill the slot (lwm2m_client_conn_install)
    server->sessionH = lwm2m_services.connect_server != nullptr ? lwm2m_services.connect_server(server, ctx) : 0;
    lwm2m_log(BS_FILE, __LINE__, LWM2M_LOG_INFO, " Creating the new session with server for bootstrap server \n");
  }
  lwm2m_log(BS_FILE, __LINE__, LWM2M_LOG_INFO, "prv_requestBootstrap   ******** sessionH value %p\n",
            reinterpret_cast<void *>(static_cast<uintptr_t>(server->sessionH)));
  if (server->sessionH != 1) {
    lwm2m_log(BS_FILE, __LINE__, LWM2M_LOG_ERROR, " Connecting bootstrap server failed\n");
    server->sessionH = 0;
    bootstrap_schedule_retry(server);
    return;
  }
  lwm2m_log(BS_FILE, __LINE__, LWM2M_LOG_INFO, "Bootstrap server connection opened");
  uint32_t id = session_id(server);
  void *message = nullptr;
  if (zubo_Coap_Init_Message(id, &message, COAP_TYPE_CON, COAP_POST) != 0) {
    lwm2m_log(BS_FILE, __LINE__, LWM2M_LOG_ERROR, "zubo_Coap_Init_Message Error\n");
    bootstrap_schedule_retry(server);
    return;
  }
  if (zubo_Coap_Set_Header(id, message, ZUBO_COAP_HDR_URI_PATH, "/bs", 3) != 0 ||
      zubo_Coap_Set_Header(id, message, ZUBO_COAP_HDR_URI_QUERY, query, static_cast<uint32_t>(n)) != 0) {
    lwm2m_log(BS_FILE, __LINE__, LWM2M_LOG_ERROR, "zubo_Coap_Set_Header failed Error\n");
    zubo_Coap_Free_Message(id, message);
    bootstrap_schedule_retry(server);
    return;
  }
  lwm2m_last_active_time = lwm2m_gettime();
  lwm2m_sleep_state = 0;
  lwm2m_log(BS_FILE, __LINE__, LWM2M_LOG_INFO, " Sending Bootstrap request\n");
  coap_send_params params{};
  params.transaction_cb = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&prv_handleBootstrapReply));
  params.user_data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(server));
  // Status and retry start are set before the send: the reply may come back
  // on the task "coap" before the send call returns.
  uint8_t before = server->status;
  server->status = STATE_BS_INITIATED;
  server->retryStart = lwm2m_gettime();
  if (zubo_Coap_Send_Message(id, message, &params) == 0) {
    lwm2m_log(BS_FILE, __LINE__, LWM2M_LOG_INFO, " Sending Bootstrap request  got success\n");
    persist(server);
    return;
  }
  server->status = before;
  zubo_Coap_Free_Message(id, message);
  lwm2m_close_server_session(server);
  lwm2m_log(BS_FILE, __LINE__, LWM2M_LOG_ERROR, "Sending Bootstrap request got failed\n");
  bootstrap_schedule_retry(server);
}

void prv_processBootstrapReply(lwm2m_server_t *server, uint8_t code) {
  if (server == nullptr) return;
  if (code == COAP_204_CHANGED) {
    server->status = STATE_BS_PENDING;
  } else {
    bootstrap_fail(server);
  }
}

static bool valid_reply(const coap_packet *m) {
  uint8_t c = m->code;
  bool known = c == 0 || (c >= 1 && c <= 4) || (c >= COAP_CODE(2, 0) && c <= COAP_CODE(2, 5)) || c == COAP_CODE(2, 31) ||
               (c >= COAP_CODE(4, 0) && c <= COAP_CODE(4, 6)) || c == COAP_CODE(4, 8) || c == COAP_CODE(4, 12) ||
               c == COAP_CODE(4, 13) || c == COAP_CODE(4, 15) || (c >= COAP_CODE(5, 0) && c <= COAP_CODE(5, 5));
  if (!known) return false;
  bool method = c >= 1 && c <= 4;
  if (method && (m->type == COAP_TYPE_ACK || m->type == COAP_TYPE_RST)) return false;
  if (c >= COAP_CODE(2, 0) && m->type == COAP_TYPE_RST) return false;
  if (c == 0 && m->type == COAP_TYPE_NON) return false;
  return true;
}

void prv_handleBootstrapReply(uint32_t clientId, void *report, void *response) {
  auto *r = static_cast<coap_transaction_report *>(report);
  if (r == nullptr) return;
  auto *server = reinterpret_cast<lwm2m_server_t *>(static_cast<uintptr_t>(r->user_data));
  auto *reply = static_cast<coap_packet *>(response);
  void *request = reinterpret_cast<void *>(static_cast<uintptr_t>(r->message));
  if (reply != nullptr && !valid_reply(reply)) {
    lwm2m_log(BS_FILE, __LINE__, LWM2M_LOG_ERROR, " Bootstrap reply:  recevied invalid packet\n");
    bootstrap_fail(server);
  } else {
    lwm2m_log(BS_FILE, __LINE__, LWM2M_LOG_INFO, " Bootstrap reply recevied from Server\n");
    lwm2m_log(BS_FILE, __LINE__, LWM2M_LOG_INFO, " Bootstrap reply Server Address %p\n", static_cast<void *>(server));
    if (server != nullptr && server->status == STATE_BS_INITIATED) {
      uint8_t code = reply != nullptr ? reply->code : 0;
      bool retryable = reply == nullptr || code == COAP_400_BAD_REQUEST || code == COAP_403_FORBIDDEN;
      if (retryable && server->retryTimeout < lwm2m_config.REG_RETRY_MAXTIMEOUT) {
        lwm2m_log(BS_FILE, __LINE__, LWM2M_LOG_INFO,
                  reply == nullptr ? " Received NUll reponse for Bootstrap request \n"
                                   : " Received 403 forbidden reponse for Bootstrap request \n ");
        lwm2m_log(BS_FILE, __LINE__, LWM2M_LOG_INFO, " BOOTSTRAP RETRY SET : BootstrapReply\n");
        bootstrap_schedule_retry(server);
      } else if (reply == nullptr || reply->type == COAP_TYPE_RST) {
        lwm2m_log(BS_FILE, __LINE__, LWM2M_LOG_ERROR, " Bootstrap failed \n");
        bootstrap_fail(server);
        server->bsPendingStart = lwm2m_gettime();
      } else {
        if (code == COAP_204_CHANGED)
          lwm2m_log(BS_FILE, __LINE__, LWM2M_LOG_INFO,
                    "Received ACK/2.04, Bootstrap pending, waiting for DEL/PUT from BS server...");
        prv_processBootstrapReply(server, code);
        server->bsPendingStart = lwm2m_gettime();
      }
      persist(server);
    }
  }
  if (request != nullptr) zubo_Coap_Free_Message(clientId, request);
  if (reply != nullptr) zubo_Coap_Free_Message(clientId, reply);
  lwm2m_raise_signal(LWM2M_SIG_STEP);
}

void bootstrap_step(lwm2m_context_t *ctx, uint32_t now, uint32_t *timeout) {
  if (ctx == nullptr) return;
  if (ctx->bootstrapServerList == nullptr) {
    lwm2m_log(BS_FILE, __LINE__, LWM2M_LOG_ERROR, "[BOOTSTRAP] In bootstrap_step , bootstrap server list is  NULL\n");
    return;
  }
  for (lwm2m_server_t *s = ctx->bootstrapServerList; s != nullptr; s = s->next) {
    switch (s->status) {
      case STATE_DEREGISTERED: {
        uint32_t holdOff = s->lifetime < lwm2m_config.MAX_BOOTSTRAP_WAIT_TIME ? lwm2m_config.MAX_BOOTSTRAP_WAIT_TIME
                                                                             : s->lifetime;
        s->registration = now + holdOff;
        lower_timeout(timeout, holdOff);
        s->status = STATE_BS_HOLD_OFF;
        break;
      }
      case STATE_BS_HOLD_OFF:
        if (now < s->registration) {
          lower_timeout(timeout, s->registration - now);
          break;
        }
        if (lwm2m_services.app_lock != nullptr) lwm2m_services.app_lock();
        if (lwm2m_services.set_creation_window != nullptr) lwm2m_services.set_creation_window(1);
        if (lwm2m_services.set_client_state_copy != nullptr) lwm2m_services.set_client_state_copy(2);
        if (lwm2m_services.app_unlock != nullptr) lwm2m_services.app_unlock();
        lwm2m_notify_client_event(LWM2M_EVENT_BOOTSTRAP_START);
        prv_requestBootstrap(ctx, s);
        break;
      case STATE_BS_INITIATED: {
        uint32_t lifetime = exchange_lifetime(s);
        lwm2m_log(BS_FILE, __LINE__, LWM2M_LOG_INFO, "STATE BS INITIATED Exchange Lifetime : %d\n", static_cast<int>(lifetime));
        if (now < s->retryStart + lifetime) {
          lower_timeout(timeout, s->retryStart + lifetime - now);
        } else {
          bootstrap_schedule_retry(s);
        }
        break;
      }
      case STATE_BS_PENDING: {
        uint32_t lifetime = exchange_lifetime(s);
        lwm2m_log(BS_FILE, __LINE__, LWM2M_LOG_INFO, "STATE_BS_PENDING Exchange Lifetime : %d\n", static_cast<int>(lifetime));
        if (s->bsPendingStart == 0) {
          lower_timeout(timeout, lifetime);
        } else if (now < s->bsPendingStart + lifetime) {
          lower_timeout(timeout, s->bsPendingStart + lifetime - now);
        } else {
          bootstrap_schedule_retry(s);
        }
        break;
      }
      case STATE_BS_FINISHED: break;
      case STATE_BS_FAILED:
        if (s->sessionH != 0 && s->coapSession != nullptr) zubo_Coap_Close_Connection(session_id(s));
        s->sessionH = 0;
        if (s->nextRegCycle != 0 && now >= s->nextRegCycle) {
          s->status = STATE_DEREGISTERED;
          prv_requestBootstrap(ctx, s);
          s->nextRegCycle = 0;
          persist(s);
        } else if (s->nextRegCycle != 0) {
          lower_timeout(timeout, s->nextRegCycle - now);
        }
        break;
      case STATE_BS_RETRY_SCHEDULED:
        psm_report(ctx, s->shortID, LWM2M_PSM_RECOMPUTE);
        if (now < s->retryStart + s->retryTimeout) {
          lower_timeout(timeout, s->retryStart + s->retryTimeout - now);
        } else {
          lwm2m_log(BS_FILE, __LINE__, LWM2M_LOG_INFO, " STATE_BS_REG_RETRING :: prv_requestBootstrap  \n");
          prv_requestBootstrap(ctx, s);
        }
        break;
      default: break;
    }
  }
}

uint8_t prv_checkServerStatus(lwm2m_server_t *server) {
  if (server == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  switch (server->status) {
    case STATE_DEREGISTERED:
    case STATE_BS_PENDING: return COAP_NO_ERROR;
    case STATE_BS_HOLD_OFF:
    case STATE_BS_INITIATED: server->status = STATE_BS_PENDING; return COAP_NO_ERROR;
    default: return COAP_IGNORE;
  }
}

void bootstrap_mark_server(lwm2m_context_t *ctx, uint16_t shortID) {
  if (ctx == nullptr) return;
  lwm2m_server_t *s = lwm2m_find_server(ctx->bootstrapServerList, shortID);
  if (s == nullptr) s = lwm2m_find_server(ctx->serverList, shortID);
  if (s != nullptr) s->toDelete = 1;
}

void bootstrap_mark_other_servers(lwm2m_context_t *ctx, lwm2m_server_t *bootstrapServer) {
  if (ctx == nullptr) return;
  for (lwm2m_server_t *s = ctx->bootstrapServerList; s != nullptr; s = s->next)
    if (s != bootstrapServer) s->toDelete = 1;
  for (lwm2m_server_t *s = ctx->serverList; s != nullptr; s = s->next) s->toDelete = 1;
}

static uint16_t security_short_id(lwm2m_context_t *ctx, uint16_t instanceId) {
  lwm2m_object_t *o = lwm2m_find_object(ctx, 0);
  if (o == nullptr || o->readFunc == nullptr) return 0;
  lwm2m_data_t *d = lwm2m_data_new(1);
  if (d == nullptr) return 0;
  d[0].id = 10;
  int n = 1;
  int64_t v = 0;
  if (o->readFunc(instanceId, &n, &d, o, LWM2M_NO_RES_INST, nullptr) != COAP_205_CONTENT ||
      !lwm2m_data_decode_int(&d[0], &v) || v < 0 || v > 65535)
    v = 0;
  lwm2m_data_free(n, d);
  return static_cast<uint16_t>(v);
}

static bool security_is_bootstrap(lwm2m_context_t *ctx, uint16_t instanceId) {
  lwm2m_object_t *o = lwm2m_find_object(ctx, 0);
  if (o == nullptr || o->readFunc == nullptr) return false;
  lwm2m_data_t *d = lwm2m_data_new(1);
  if (d == nullptr) return false;
  d[0].id = 1;
  int n = 1;
  uint8_t b = 0;
  if (o->readFunc(instanceId, &n, &d, o, LWM2M_NO_RES_INST, nullptr) != COAP_205_CONTENT ||
      !lwm2m_data_decode_bool(&d[0], &b))
    b = 0;
  lwm2m_data_free(n, d);
  return b != 0;
}

uint8_t object_delete_bootstrap(lwm2m_context_t *ctx, lwm2m_uri_t *uri) {
  if (ctx == nullptr || uri == nullptr) {
    lwm2m_log(BS_FILE, __LINE__, LWM2M_LOG_ERROR, " fun [%s] file [%s]  Passed  Argument is NULL\n",
              "object_delete_bootstrap", "objects.c");
    return COAP_400_BAD_REQUEST;
  }
  lwm2m_object_t *o = lwm2m_find_object(ctx, uri->objectId);
  if (o == nullptr) return COAP_404_NOT_FOUND;
  if (uri->objectId != 0) return lwm2m_object_delete_instances(ctx, o, uri);
  // A security instance takes the server instance of its short server id
  // with it: a server left without its security instance could never be
  // reached again.
  // The ids are taken before the first delete: each delete frees list nodes.
  uint16_t one_id = uri->instanceId;
  uint16_t *ids = &one_id;
  size_t count = 1;
  if (!LWM2M_URI_IS_SET_INSTANCE(uri)) {
    count = 0;
    for (lwm2m_list_t *i = o->instanceList; i != nullptr; i = i->next) count++;
    if (count == 0) return COAP_202_DELETED;
    ids = static_cast<uint16_t *>(lwm2m_malloc(count * sizeof *ids));
    if (ids == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
    size_t k = 0;
    for (lwm2m_list_t *i = o->instanceList; i != nullptr; i = i->next) ids[k++] = i->id;
  }
  uint8_t r = COAP_202_DELETED;
  for (size_t k = 0; k < count; k++) {
    const uint16_t id = ids[k];
    bool bootstrap = security_is_bootstrap(ctx, id);
    uint16_t ssid = security_short_id(ctx, id);
    lwm2m_uri_t one{LWM2M_URI_FLAG_OBJECT_ID | LWM2M_URI_FLAG_INSTANCE_ID, 0, id, 0, 0};
    r = lwm2m_object_delete_instances(ctx, o, &one);
    if (r != COAP_202_DELETED) break;
    lwm2m_object_t *serverObject = lwm2m_find_object(ctx, 1);
    lwm2m_list_t *serverInst = bootstrap ? nullptr : prv_findServerInstance(serverObject, ssid);
    if (serverInst != nullptr) {
      lwm2m_log(BS_FILE, __LINE__, LWM2M_LOG_INFO, " Delete on %d / %d ", 1, serverInst->id);
      lwm2m_uri_t su{LWM2M_URI_FLAG_OBJECT_ID | LWM2M_URI_FLAG_INSTANCE_ID, 1, serverInst->id, 0, 0};
      lwm2m_object_delete_instances(ctx, serverObject, &su);
    }
  }
  if (ids != &one_id) lwm2m_free(ids);
  return r;
}

// Deletes every security instance but the bootstrap server's own, while each
// answers 2.02; yields the last answer.
static uint8_t delete_other_security(lwm2m_context_t *ctx, lwm2m_server_t *server) {
  lwm2m_object_t *o = lwm2m_find_object(ctx, 0);
  if (o == nullptr) return COAP_404_NOT_FOUND;
  uint8_t r = COAP_202_DELETED;
  lwm2m_list_t *i = o->instanceList;
  while (i != nullptr && r == COAP_202_DELETED) {
    lwm2m_list_t *next = i->next;
    if (i->id != server->secObjInstID) {
      lwm2m_uri_t u{LWM2M_URI_FLAG_OBJECT_ID | LWM2M_URI_FLAG_INSTANCE_ID, 0, i->id, 0, 0};
      r = object_delete_bootstrap(ctx, &u);
    }
    i = next;
  }
  return r;
}

static void bs_set_payload(coap_packet *response, uint16_t format, const uint8_t *buffer, size_t length) {
  coap_packet_set_content_format(response, format);
  coap_mem_free(nullptr, response->payload);
  response->payload = nullptr;
  response->payload_len = 0;
  if (buffer == nullptr || length == 0 || length > 0xFFFF) return;
  uint8_t *copy = static_cast<uint8_t *>(coap_mem_alloc(nullptr, static_cast<uint32_t>(length)));
  if (copy == nullptr) return;
  memcpy(copy, buffer, length);
  coap_packet_set_payload(response, copy, static_cast<uint32_t>(length));
}

uint8_t bootstrap_handleCommand(lwm2m_context_t *ctx, lwm2m_uri_t *uri, lwm2m_server_t *server,
                                coap_packet *message, coap_packet *response) {
  if (ctx == nullptr || uri == nullptr || server == nullptr || message == nullptr || response == nullptr) {
    lwm2m_log(BS_FILE, __LINE__, LWM2M_LOG_ERROR, "   Passed  Argument  for bootstrap_handleCommand is NULL");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  uint16_t format = coap_option_is_set(message, COAP_OPT_CONTENT_FORMAT) ? utils_convertMediaType(message->content_format)
                                                                          : LWM2M_CONTENT_TEXT;
  uint8_t r = prv_checkServerStatus(server);
  if (r != COAP_NO_ERROR) return r;
  ctx->currentServer = server;
  server->bsPendingStart = lwm2m_gettime();
  persist(server);
  switch (message->code) {
    case COAP_GET: {
      if (LWM2M_URI_IS_SET_INSTANCE(uri) || LWM2M_URI_IS_SET_RESOURCE(uri) ||
          !coap_option_is_set(message, COAP_OPT_ACCEPT) || message->accept_num != 1 ||
          message->accept[0] != LWM2M_CONTENT_LINK) {
        r = COAP_400_BAD_REQUEST;
        break;
      }
      lwm2m_log(BS_FILE, __LINE__, LWM2M_LOG_INFO, " Discover for");
      uint8_t *buffer = nullptr;
      size_t length = 0;
      r = object_bs_discover(ctx, (uri->flag & LWM2M_URI_FLAG_OBJECT_ID) ? uri->objectId : LWM2M_MAX_ID, &buffer, &length);
      lwm2m_log(BS_FILE, __LINE__, LWM2M_LOG_INFO, " Response %u.%02u recieved for discover", r >> 5, r & 0x1Fu);
      if (r == COAP_205_CONTENT) bs_set_payload(response, LWM2M_CONTENT_LINK, buffer, length);
      lwm2m_free(buffer);
      break;
    }
    case COAP_PUT:
      if (format == LWM2M_CONTENT_UNSUPPORTED) {
        r = COAP_415_UNSUPPORTED_CONTENT_FORMAT;
        break;
      }
      if (!LWM2M_URI_IS_SET_INSTANCE(uri)) {
        if (message->payload_len == 0) {
          r = COAP_400_BAD_REQUEST;
          break;
        }
        lwm2m_data_t *data = nullptr;
        int n = lwm2m_data_parse(uri, message->payload, message->payload_len, format, &data);
        if (n <= 0) {
          r = COAP_500_INTERNAL_SERVER_ERROR;
          break;
        }
        r = COAP_204_CHANGED;
        for (int i = 0; i < n; i++) {
          if (data[i].type != LWM2M_TYPE_OBJECT_INSTANCE) {
            r = COAP_400_BAD_REQUEST;
            break;
          }
        }
        for (int i = 0; i < n && (r == COAP_204_CHANGED || r == COAP_NO_ERROR); i++) {
          lwm2m_uri_t u = *uri;
          u.instanceId = data[i].id;
          u.flag |= LWM2M_URI_FLAG_INSTANCE_ID;
          r = object_isInstanceNew(ctx, uri->objectId, data[i].id) ? object_createInstance(ctx, &u, &data[i])
                                                                    : object_writeInstance(ctx, &u, &data[i]);
          if (r == COAP_201_CREATED) r = COAP_204_CHANGED;
        }
        lwm2m_data_free(n, data);
      } else if (!object_isInstanceNew(ctx, uri->objectId, uri->instanceId)) {
        r = object_write(ctx, uri, format, message->payload, message->payload_len, message, LWM2M_WRITE_BOOTSTRAP,
                         LWM2M_WRITE_REPLACE);
      } else {
        r = object_create(ctx, uri, format, message->payload, message->payload_len, message);
        if (r == COAP_201_CREATED) r = COAP_204_CHANGED;
      }
      break;
    case COAP_DELETE: {
      if (LWM2M_URI_IS_SET_RESOURCE(uri)) {
        r = COAP_400_BAD_REQUEST;
        break;
      }
      uint16_t removedShortID = 0;
      if (uri->objectId == 0 && !LWM2M_URI_IS_SET_INSTANCE(uri)) {
        r = delete_other_security(ctx, server);
      } else if (uri->objectId == 0) {
        if (uri->instanceId == server->secObjInstID) {
          r = COAP_405_METHOD_NOT_ALLOWED;
        } else if (object_isInstanceNew(ctx, 0, uri->instanceId)) {
          r = COAP_404_NOT_FOUND;
        } else {
          removedShortID = security_short_id(ctx, uri->instanceId);
          r = object_delete_bootstrap(ctx, uri);
        }
      } else if (lwm2m_is_standard_object(uri->objectId)) {
        r = object_delete_bootstrap(ctx, uri);
      } else {
        lwm2m_info info{};
        lwm2m_info_for_request(&info, uri, message, server);
        info.operation = LWM2M_APP_DELETE;
        r = lwm2m_services.lwm2m_client_application_notification != nullptr &&
                    lwm2m_services.lwm2m_client_application_notification(&info) == 0
                ? COAP_NO_ERROR
                : COAP_500_INTERNAL_SERVER_ERROR;
      }
      if (uri->objectId == 0 && r == COAP_202_DELETED) {
        if (!LWM2M_URI_IS_SET_INSTANCE(uri))
          bootstrap_mark_other_servers(ctx, server);
        else
          bootstrap_mark_server(ctx, removedShortID);
      }
      lwm2m_refresh_server_lists(ctx);
      break;
    }
    default: r = COAP_400_BAD_REQUEST; break;
  }
  if (r == COAP_202_DELETED || r == COAP_204_CHANGED) {
    psm_report(ctx, server->shortID, LWM2M_PSM_CHANGED);
    if (server->status != STATE_BS_PENDING) {
      server->status = STATE_BS_PENDING;
      ctx->state = STATE_BOOTSTRAPPING;
    }
  }
  ctx->currentServer = nullptr;
  return r;
}

uint8_t bootstrap_handleDeleteAll(lwm2m_context_t *ctx, void *session) {
  if (ctx == nullptr || session == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  lwm2m_server_t *server = utils_findBootstrapServer(ctx, session);
  if (server == nullptr) return COAP_IGNORE;
  uint8_t r = prv_checkServerStatus(server);
  if (r != COAP_NO_ERROR) return r;
  lwm2m_info info{};
  info.msgType = LWM2M_MSG_DELETE_ALL;
  if (lwm2m_services.lwm2m_client_application_notification != nullptr &&
      lwm2m_services.lwm2m_client_application_notification(&info) != 0)
    return COAP_500_INTERNAL_SERVER_ERROR;
  ctx->currentServer = server;
  server->bsPendingStart = lwm2m_gettime();
  persist(server);
  uint16_t ownShortID = 0;
  r = COAP_202_DELETED;
  for (lwm2m_object_t *o = ctx->objectList; o != nullptr && r == COAP_202_DELETED; o = o->next) {
    lwm2m_uri_t u{LWM2M_URI_FLAG_OBJECT_ID, o->objID, 0, 0, 0};
    if (o->objID == 2) {
      ctx->acObjInstList = nullptr;
      ctx->acObjInstFirst = nullptr;
    } else if (o->objID == 0) {
      ownShortID = security_short_id(ctx, server->secObjInstID);
      r = delete_other_security(ctx, server);
      if (r == COAP_202_DELETED) bootstrap_mark_other_servers(ctx, server);
    } else if (o->objID == 1) {
      lwm2m_list_t *i = o->instanceList;
      while (i != nullptr && r == COAP_202_DELETED) {
        lwm2m_list_t *next = i->next;
        lwm2m_uri_t iu{LWM2M_URI_FLAG_OBJECT_ID | LWM2M_URI_FLAG_INSTANCE_ID, 1, i->id, 0, 0};
        // A server instance of the bootstrap server's own short id stays.
        lwm2m_data_t *d = lwm2m_data_new(1);
        int64_t ssid = -1;
        if (d != nullptr) {
          d[0].id = 0;
          int n = 1;
          if (o->readFunc != nullptr && o->readFunc(i->id, &n, &d, o, LWM2M_NO_RES_INST, nullptr) == COAP_205_CONTENT)
            lwm2m_data_decode_int(&d[0], &ssid);
          lwm2m_data_free(n, d);
        }
        if (ssid != ownShortID) r = object_delete_bootstrap(ctx, &iu);
        i = next;
      }
    } else {
      r = object_delete_bootstrap(ctx, &u);
      if (r == COAP_405_METHOD_NOT_ALLOWED) r = COAP_202_DELETED;
    }
  }
  if (ctx->currentServer != nullptr) psm_report(ctx, ctx->currentServer->shortID, LWM2M_PSM_CHANGED);
  lwm2m_refresh_server_lists(ctx);
  ctx->currentServer = nullptr;
  return r;
}

uint8_t bootstrap_handleFinish(lwm2m_context_t *ctx, void *session) {
  lwm2m_log(BS_FILE, __LINE__, LWM2M_LOG_INFO, " Bootstrap FINISH");
  if (ctx == nullptr || session == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  lwm2m_server_t *server = utils_findBootstrapServer(ctx, session);
  if (server == nullptr || server->status != STATE_BS_PENDING) return COAP_IGNORE;
  lwm2m_object_t *security = lwm2m_find_object(ctx, 0);
  if (security == nullptr)
    lwm2m_log(BS_FILE, __LINE__, LWM2M_LOG_ERROR, "[BOOTSTRAP] Security object in state bs finished  list is NULL\n");
  server->bsPendingStart = lwm2m_gettime();
  psm_report(ctx, server->shortID, LWM2M_PSM_CHANGED);
  if (lwm2m_services.update_isbootstrap_feild_for_security_instance != nullptr)
    lwm2m_services.update_isbootstrap_feild_for_security_instance(security, server->secObjInstID);
  server->isBootstrapped = lwm2m_services.get_serverobj_isbootstrapped != nullptr
                               ? lwm2m_services.get_serverobj_isbootstrapped(security, server->secObjInstID)
                               : 1;
  void *keep = server->coapSession;
  uint32_t keepH = server->sessionH;
  lwm2m_refresh_server_lists(ctx);
  lwm2m_server_t *first = ctx->bootstrapServerList;
  if (first != nullptr) {
    first->coapSession = keep;
    first->sessionH = keepH;
    first->status = STATE_BS_FINISHED;
    if (lwm2m_config.PER_REGSTATUS_FEAT) {
      persist(first);
      for (lwm2m_server_t *s = ctx->serverList; s != nullptr; s = s->next) {
        if (lwm2m_services.get_serverobj_isbootstrapped != nullptr)
          s->isBootstrapped = lwm2m_services.get_serverobj_isbootstrapped(security, s->secObjInstID);
        persist(s);
      }
    }
  }
  lwm2m_raise_signal(LWM2M_SIG_STEP);
  return COAP_204_CHANGED;
}

namespace {
struct bs_writer {
  char *text;
  size_t size;
  size_t used;
  bool failed;
  bool matched;
  void put(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (failed) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text + used, size - used, fmt, ap);
    va_end(ap);
    if (n < 0 || used + static_cast<size_t>(n) >= size) {
      failed = true;
      return;
    }
    used += static_cast<size_t>(n);
  }
};

struct bs_app_arg {
  bs_writer *w;
  uint16_t objectId;
};

void bs_app_object(void *arg, uint16_t objectId, const uint16_t *instances, uint16_t count) {
  auto *a = static_cast<bs_app_arg *>(arg);
  if (lwm2m_is_standard_object(objectId)) return;
  if (a->objectId != LWM2M_MAX_ID && a->objectId != objectId) return;
  a->w->matched = true;
  if (count == 0) a->w->put("</%u>,", objectId);
  for (uint16_t i = 0; i < count; i++) a->w->put("</%u/%u>,", objectId, instances[i]);
}
}  // namespace

uint8_t object_bs_discover(lwm2m_context_t *ctx, uint16_t objectId, uint8_t **buffer, size_t *length) {
  if (ctx == nullptr || buffer == nullptr || length == nullptr) return COAP_400_BAD_REQUEST;
  *buffer = nullptr;
  *length = 0;
  char text[1024];
  bs_writer w{text, sizeof text, 0, false, false};
  bool v11 = lwm2m_config.VERSION > 1.05f;
  w.put("lwm2m=\"%s\",", v11 ? "1.1" : "1.0");
  for (lwm2m_object_t *o = ctx->objectList; o != nullptr; o = o->next) {
    if (objectId != LWM2M_MAX_ID && o->objID != objectId) continue;
    w.matched = true;
    if (o->instanceList == nullptr) {
      w.put("</%u>,", o->objID);
      continue;
    }
    for (lwm2m_list_t *i = o->instanceList; i != nullptr; i = i->next) {
      w.put("</%u/%u>", o->objID, i->id);
      if (o->objID == 0 && !security_is_bootstrap(ctx, i->id)) {
        w.put(";ssid=%u", security_short_id(ctx, i->id));
        if (v11 && lwm2m_services.get_server_uri != nullptr) {
          char *uriText = lwm2m_services.get_server_uri(o, i->id);
          w.put(";uri=\"%s\"", uriText != nullptr ? uriText : "");
          lwm2m_free(uriText);
        }
      } else if (o->objID == 1) {
        lwm2m_data_t *d = lwm2m_data_new(1);
        int64_t ssid = 0;
        if (d != nullptr) {
          d[0].id = 0;
          int n = 1;
          if (o->readFunc != nullptr && o->readFunc(i->id, &n, &d, o, LWM2M_NO_RES_INST, nullptr) == COAP_205_CONTENT)
            lwm2m_data_decode_int(&d[0], &ssid);
          lwm2m_data_free(n, d);
        }
        w.put(";ssid=%u", static_cast<unsigned>(ssid));
      }
      w.put(",");
    }
  }
  bs_app_arg arg{&w, objectId};
  if (lwm2m_services.app_lock != nullptr) lwm2m_services.app_lock();
  if (lwm2m_services.for_each_app_object != nullptr) lwm2m_services.for_each_app_object(bs_app_object, &arg);
  if (lwm2m_services.app_unlock != nullptr) lwm2m_services.app_unlock();
  if (w.failed) return COAP_NO_ERROR;
  if (!w.matched) return COAP_404_NOT_FOUND;
  w.used--;  // the final comma
  *buffer = static_cast<uint8_t *>(lwm2m_malloc(w.used));
  if (*buffer == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  memcpy(*buffer, text, w.used);
  *length = w.used;
  return COAP_205_CONTENT;
}

}  // extern "C"
