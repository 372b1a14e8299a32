// Registration with the LwM2M servers: Register, Update and De-register
// over the CoAP engine, their replies, and the per-server decisions of each
// core step (register, update before the lifetime runs out, retry, come
// back after a disable or a failed cycle). The LwM2M version a server took
// is kept in an append-only file.
#include "lwm2m_registration.h"

#include <stdio.h>
#include <string.h>

#include "efs.h"
#include "lwm2m_service.h"
#include "zubo_coap.h"

#define REG_FILE "registration.c"
#define REG_INFO(...) lwm2m_log(REG_FILE, __LINE__, LWM2M_LOG_INFO, __VA_ARGS__)
#define REG_ERROR(...) lwm2m_log(REG_FILE, __LINE__, LWM2M_LOG_ERROR, __VA_ARGS__)

extern "C" {
lwm2m_registration_config lwm2m_reg_cfg;
}

// Kept out of the C block: a helper there takes C linkage and its bare name
// (send) would stand in for the C library's in the whole image.
namespace {

constexpr float kVersions[] = {1.1f, 1.0f};
constexpr size_t kPayloadSize = 1024;
constexpr size_t kQuerySize = 200;
constexpr size_t kUpdateQuerySize = 30;

uint32_t session_id(const lwm2m_server_t *s) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s->coapSession));
}

void persist(lwm2m_server_t *s) {
  if (lwm2m_config.PER_REGSTATUS_FEAT) lwm2m_carrier_update_regstatus(s);
}

int psm_report(lwm2m_server_t *s, uint8_t mode) {
  if (!lwm2m_psm_feature) return 0;
  return lwm2m_psm_report(lwm2m_client_context, s->shortID, nullptr, LWM2M_PSM_NODE_SERVER, mode);
}

void lower_timeout(uint32_t *timeout, uint32_t seconds) {
  if (timeout != nullptr && seconds < *timeout) *timeout = seconds;
}

// Seconds since start, 0 while the clock stands before it (set back).
// Spans are compared with this, never added to start: a server may give
// the largest lifetime or disable timeout there is, and the sum wraps.
uint32_t since(uint32_t start, uint32_t now) { return now >= start ? now - start : 0; }
bool span_over(uint32_t start, uint32_t span, uint32_t now) { return since(start, now) >= span; }
uint32_t span_left(uint32_t start, uint32_t span, uint32_t now) { return span - since(start, now); }

void mark_exchange() { lwm2m_last_active_time = lwm2m_gettime(); }

bool has_address(lwm2m_context_t *ctx, lwm2m_server_t *s) {
  char address[48];
  return lwm2m_get_server_address(ctx->apnConfigList, s, address) == COAP_NO_ERROR;
}

int connect_session(lwm2m_context_t *ctx, lwm2m_server_t *s) {
  return lwm2m_services.connect_server != nullptr ? lwm2m_services.connect_server(s, ctx) : 0;
}

bool well_formed(const coap_packet *m) {
  const uint8_t c = m->code;
  const bool known = c == 0 || (c >= 1 && c <= 4) || (c >= COAP_CODE(2, 1) && c <= COAP_CODE(2, 5)) ||
                     c == COAP_CODE(2, 31) || (c >= COAP_CODE(4, 0) && c <= COAP_CODE(4, 6)) ||
                     c == COAP_CODE(4, 8) || c == COAP_CODE(4, 12) || c == COAP_CODE(4, 13) ||
                     c == COAP_CODE(4, 15) || (c >= COAP_CODE(5, 0) && c <= COAP_CODE(5, 5));
  if (!known) return false;
  const bool method = c >= 1 && c <= 4;
  if (method && (m->type == COAP_TYPE_ACK || m->type == COAP_TYPE_RST)) return false;
  if (c >= COAP_CODE(2, 0) && m->type == COAP_TYPE_RST) return false;
  if (c == 0 && m->type == COAP_TYPE_NON) return false;
  return true;
}

// A reply names its server by the record's address: a record deleted (the
// server list rebuilt) while its request was out must not be written.
lwm2m_server_t *live_server(uint32_t userData) {
  auto *s = reinterpret_cast<lwm2m_server_t *>(static_cast<uintptr_t>(userData));
  lwm2m_context_t *ctx = lwm2m_client_context;
  if (s == nullptr || ctx == nullptr) return s;
  for (lwm2m_server_t *p = ctx->serverList; p != nullptr; p = p->next)
    if (p == s) return s;
  return nullptr;
}

void free_exchange(uint32_t clientId, coap_transaction_report *r, void *response) {
  void *request = reinterpret_cast<void *>(static_cast<uintptr_t>(r->message));
  if (request != nullptr) zubo_Coap_Free_Message(clientId, request);
  if (response != nullptr) zubo_Coap_Free_Message(clientId, response);
}

// Appends text while it fits with its NUL.
bool append(char *buffer, size_t size, size_t *used, const char *text) {
  const size_t n = strlen(text);
  if (*used + n + 1 > size) return false;
  memcpy(buffer + *used, text, n + 1);
  *used += n;
  return true;
}

void registration_failed(lwm2m_server_t *s, uint32_t now) {
  s->status = STATE_REG_FAILED;
  s->retryStart = 0;
  s->retryTimeout = 0;
  s->nextRegCycle = now + lwm2m_config.WAIT_TIME_TO_TRIGGER_NEXT_REG_CYCLE;
  REG_INFO("Next registration cycle will start after %d sec\n",
           static_cast<int>(lwm2m_config.WAIT_TIME_TO_TRIGGER_NEXT_REG_CYCLE));
}

void default_version(lwm2m_server_t *s) {
  if (s->version != 0.0f) return;
  s->version = lwm2m_config.VERSION != 0.0f ? lwm2m_config.VERSION : 1.0f;
  float persisted = 0.0f;
  registration_read_version(s->shortID, &persisted);
  if (persisted == 1.1f || persisted == 1.0f) s->version = persisted;
}

// A CON POST to path with the query, content format and payload given (each
// optional); null and the log line of the failing step when it cannot be
// built.
void *build_post(uint32_t id, const char *path, const char *query, const uint32_t *format, const uint8_t *payload,
                 size_t length, const char *payloadFailure) {
  void *m = nullptr;
  if (zubo_Coap_Init_Message(id, &m, COAP_TYPE_CON, COAP_POST) != 0 || m == nullptr) {
    REG_ERROR("CoAP message initialization failed\n");
    return nullptr;
  }
  const char *failure = nullptr;
  if (zubo_Coap_Set_Header(id, m, ZUBO_COAP_HDR_URI_PATH, path, 0) != 0)
    failure = "Setting the URI path in the CoAP header failed\n";
  else if (query != nullptr && zubo_Coap_Set_Header(id, m, ZUBO_COAP_HDR_URI_QUERY, query, 0) != 0)
    failure = "Setting the URI query in the CoAP header failed\n";
  else if (format != nullptr && zubo_Coap_Set_Header(id, m, ZUBO_COAP_HDR_CONTENT_FORMAT, format, 0) != 0)
    failure = "Setting the content type in the CoAP header failed\n";
  else if (payload != nullptr && length > 0 &&
           zubo_Coap_Set_Payload(id, m, payload, static_cast<uint32_t>(length)) != 0)
    failure = payloadFailure;
  if (failure == nullptr) return m;
  REG_ERROR("%s", failure);
  zubo_Coap_Free_Message(id, m);
  return nullptr;
}

int32_t send_request(uint32_t id, void *m, void (*cb)(uint32_t, void *, void *), lwm2m_server_t *s) {
  coap_send_params p{};
  p.transaction_cb = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cb));
  p.user_data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s));
  return zubo_Coap_Send_Message(id, m, &p);
}

}  // namespace

extern "C" {

void registration_binding_text(uint8_t binding, char out[8]) {
  size_t n = 0;
  const bool u = binding & LWM2M_BINDING_U, q = binding & LWM2M_BINDING_Q, sms = binding & LWM2M_BINDING_S;
  if (u) {
    out[n++] = 'U';
    if (q) out[n++] = 'Q';
    if (sms) out[n++] = 'S';
  } else {
    if (sms) out[n++] = 'S';
    if (q) out[n++] = 'Q';
  }
  out[n] = '\0';
}

uint8_t registration_build_query(lwm2m_context_t *ctx, const lwm2m_server_t *server, char *buffer, size_t size) {
  if (ctx == nullptr || server == nullptr || buffer == nullptr || size == 0 || ctx->endpointName == nullptr)
    return COAP_500_INTERNAL_SERVER_ERROR;
  size_t used = 0;
  buffer[0] = '\0';
  char number[16];
  char binding[8];
  const bool v11 = server->version == 1.1f;
  bool ok = append(buffer, size, &used, "?ep=") && append(buffer, size, &used, ctx->endpointName) &&
            append(buffer, size, &used, "&lwm2m=") && append(buffer, size, &used, v11 ? "1.1" : "1.0");
  if (ok && ctx->msisdn != nullptr && ctx->msisdn[0] != '\0')
    ok = append(buffer, size, &used, "&sms=") && append(buffer, size, &used, ctx->msisdn);
  if (ok) {
    if (server->version == 1.0f)
      registration_binding_text(server->binding, binding);
    else
      snprintf(binding, sizeof binding, "UN");
    ok = append(buffer, size, &used, "&b=") && append(buffer, size, &used, binding);
  }
  if (ok && server->version >= 1.1f) ok = append(buffer, size, &used, "&q=true");
  if (ok && server->lifetime != 0) {
    snprintf(number, sizeof number, "%u", static_cast<unsigned>(server->lifetime));
    ok = append(buffer, size, &used, "&lt=") && append(buffer, size, &used, number);
  }
  return ok ? COAP_NO_ERROR : COAP_500_INTERNAL_SERVER_ERROR;
}

uint8_t registration_build_update_query(const lwm2m_server_t *server, uint8_t flags, char *buffer, size_t size) {
  if (server == nullptr || buffer == nullptr || size == 0) return COAP_500_INTERNAL_SERVER_ERROR;
  REG_INFO("Set Flag %d", flags);
  size_t used = 0;
  buffer[0] = '\0';
  bool ok = append(buffer, size, &used, "?");
  bool first = true;
  if (ok && (flags & LWM2M_UPDATE_LIFETIME)) {
    REG_INFO("Include Life Time");
    char number[16];
    snprintf(number, sizeof number, "%u", static_cast<unsigned>(server->lifetime));
    ok = append(buffer, size, &used, "lt=") && append(buffer, size, &used, number);
    first = false;
  }
  if (ok && (flags & LWM2M_UPDATE_BINDING) && server->version == 1.0f) {
    REG_INFO("Include Binding mode");
    char binding[8];
    registration_binding_text(server->binding, binding);
    ok = (first || append(buffer, size, &used, "&")) && append(buffer, size, &used, "b=") &&
         append(buffer, size, &used, binding);
  }
  return ok ? COAP_NO_ERROR : COAP_500_INTERNAL_SERVER_ERROR;
}

int registration_send_register(lwm2m_context_t *ctx, lwm2m_server_t *server) {
  if (ctx == nullptr || server == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  default_version(server);
  uint8_t payload[kPayloadSize];
  const int length = object_getRegisterPayload(ctx, server, payload, sizeof payload);
  if (length <= 0) return COAP_500_INTERNAL_SERVER_ERROR;
  char query[kQuerySize];
  if (registration_build_query(ctx, server, query, sizeof query) != COAP_NO_ERROR)
    return COAP_500_INTERNAL_SERVER_ERROR;
  if (server->sessionH == 0) {
    server->sessionH = static_cast<uint32_t>(connect_session(ctx, server));
    REG_INFO("PRV REGISTER server session[0x%x]", static_cast<unsigned>(server->sessionH));
  }
  if (server->sessionH == 0 || server->coapSession == nullptr) {
    server->sessionH = 0;
    lwm2m_schedule_registration_retry(server);
    return COAP_503_SERVICE_UNAVAILABLE;
  }
  const uint32_t id = session_id(server);
  const uint32_t format = LWM2M_CONTENT_LINK;
  void *m = build_post(id, "/rd", query, &format, payload, static_cast<size_t>(length),
                       "Setting the registration request payload in the CoAP message failed\n");
  if (m == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  mark_exchange();
  lwm2m_sleep_state = 0;
  // The reply may come back on the engine's task before the send returns.
  const uint8_t before = server->status;
  server->status = STATE_REG_PENDING;
  if (send_request(id, m, prv_handleRegistrationReply, server) != 0) {
    server->status = before;
    REG_ERROR("Sending the \"register request\" failed for SSID[%d]\n", server->shortID);
    zubo_Coap_Free_Message(id, m);
    lwm2m_close_server_session(server);
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  REG_INFO("Sent the \"registration request\" for SSID[%d]\n", server->shortID);
  psm_report(server, LWM2M_PSM_ALL_CHANGED);
  return COAP_NO_ERROR;
}

void prv_handleRegistrationReply(uint32_t clientId, void *report, void *response) {
  REG_INFO("Inside prv_handleRegistrationReply...\n");
  auto *r = static_cast<coap_transaction_report *>(report);
  if (r == nullptr || clientId == 0) {
    REG_ERROR("Invalid input params - transacP[0x%x], hdl[0x%x]",
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(report)), static_cast<unsigned>(clientId));
    return;
  }
  auto *reply = static_cast<coap_packet *>(response);
  lwm2m_server_t *s = live_server(r->user_data);
  lwm2m_context_t *ctx = lwm2m_client_context;
  const uint32_t now = lwm2m_gettime();
  if (s != nullptr && s->status == STATE_REG_PENDING) {
    s->registration = now;
    if (reply != nullptr && !well_formed(reply)) {
      REG_ERROR(" Registration Reply:  recevied invalid packet\n");
      registration_failed(s, now);
    } else if (reply == nullptr) {
      REG_ERROR("Received NULL response for \"registration request\" for SSID[%d]\n", s->shortID);
      lwm2m_schedule_registration_retry(s);
    } else if (reply->code == COAP_201_CREATED) {
      REG_INFO("Registration successful for SSID[%d] with version[%f]\n", s->shortID, static_cast<double>(s->version));
      registration_persist_version(s->shortID, s->version);
      // The server took the registration: an instance that is not there to
      // clear its link in does not leave the account pending for good.
      if (s->version == 1.0f && s->apnLink != 0xFFFFFFFFu && ctx != nullptr) {
        lwm2m_object_t *serverObject = lwm2m_find_object(ctx, 1);
        s->apnLink = 0xFFFFFFFFu;
        if (serverObject == nullptr)
          REG_ERROR("Server object is not found in the device");
        else if (prv_findServerInstance(serverObject, s->shortID) == nullptr)
          REG_ERROR("Server instance associated with the SSID[%d] is not found on the device", s->shortID);
        else if (lwm2m_neighbours.clear_server_apn_link != nullptr)
          lwm2m_neighbours.clear_server_apn_link(s->shortID);
      }
      char *location = nullptr;
      coap_packet_get_location_path(reply, &location, nullptr);
      lwm2m_free(s->location);
      s->location = location != nullptr ? lwm2m_strdup(location) : nullptr;
      if (location != nullptr) coap_mem_free(nullptr, location);
      s->updateSent = 0;
      s->progressReport = 0;
      s->status = STATE_REGISTERED;
      s->retryTimeout = 0;
      lwm2m_raise_signal(LWM2M_SIG_STEP);
    } else if (reply->code == COAP_CODE(4, 12)) {
      REG_INFO("Received error 4.12 (pre-condition failure) for SSID[%d] with version[%f]\n", s->shortID,
               static_cast<double>(s->version));
      size_t i = 0;
      while (i < sizeof kVersions / sizeof kVersions[0] && kVersions[i] != s->version) i++;
      if (i + 1 < sizeof kVersions / sizeof kVersions[0]) {
        s->version = kVersions[i + 1];
        s->status = STATE_REG_RETRY_SCHEDULED;
        s->retryStart = now;
        s->registration = now;
        s->retryTimeout = 0;
        // The retry is due at once; the engine's task must not send it.
        lwm2m_raise_signal(LWM2M_SIG_STEP);
      } else {
        registration_failed(s, now);
      }
    } else {
      REG_ERROR("Received error response [0x%x] for \"registration request\" for SSID[%d]\n", reply->code,
                s->shortID);
      registration_failed(s, now);
    }
    persist(s);
    if (s->status == STATE_REGISTERED) {
      storeRegisteredExtObj(s, 1);
      extObjRegUpdateCheck(s);
    } else {
      storeRegisteredExtObj(s, 0);
    }
    const int psm = psm_report(s, LWM2M_PSM_ALL_CHANGED);
    if (lwm2m_psm_feature) REG_INFO("PSM result  %d", psm);
  }
  free_exchange(clientId, r, response);
  mark_exchange();
}

int registration_send_update(lwm2m_context_t *ctx, lwm2m_server_t *server, int withObjects) {
  if (ctx == nullptr || server == nullptr || server->location == nullptr || server->coapSession == nullptr)
    return COAP_500_INTERNAL_SERVER_ERROR;
  uint8_t payload[kPayloadSize];
  int length = 0;
  if (withObjects) {
    length = object_getRegisterPayload(ctx, server, payload, sizeof payload);
    if (length <= 0) return COAP_500_INTERNAL_SERVER_ERROR;
  }
  const uint32_t id = session_id(server);
  void *m = build_post(id, server->location, nullptr, nullptr, withObjects ? payload : nullptr,
                       static_cast<size_t>(length),
                       "Setting the registration update payload in the CoAP message failed\n");
  if (m == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  mark_exchange();
  const uint8_t before = server->status;
  server->status = STATE_REG_UPDATE_PENDING;
  if (send_request(id, m, registration_update_reply, server) != 0) {
    zubo_Coap_Free_Message(id, m);
    server->status = before;
    lwm2m_close_server_session(server);
    REG_ERROR("Sending \"registration update\" for SSID[%d] failed\n", server->shortID);
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  REG_INFO("Sent \"registration update\" for SSID[%d]\n", server->shortID);
  psm_report(server, LWM2M_PSM_ALL_CHANGED);
  return COAP_NO_ERROR;
}

int registration_send_update_params(lwm2m_context_t *ctx, uint16_t shortID, uint8_t flags) {
  if (ctx == nullptr) return COAP_404_NOT_FOUND;
  if (ctx->serverList == nullptr) object_getServers(ctx);
  if (ctx->serverList == nullptr) {
    REG_ERROR("Retrieving the updated server information failed from the server object");
    return COAP_404_NOT_FOUND;
  }
  lwm2m_server_t *s = lwm2m_find_server(ctx->serverList, shortID);
  if (s == nullptr) {
    REG_ERROR("Server instance associated with the SSID[%d] not found in the server list", shortID);
    return COAP_404_NOT_FOUND;
  }
  if (s->status != STATE_REGISTERED) return COAP_NO_ERROR;
  if (s->location == nullptr || s->coapSession == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  char query[kUpdateQuerySize];
  if (registration_build_update_query(s, flags, query, sizeof query) != COAP_NO_ERROR)
    return COAP_500_INTERNAL_SERVER_ERROR;
  const uint32_t id = session_id(s);
  void *m = nullptr;
  if (zubo_Coap_Init_Message(id, &m, COAP_TYPE_CON, COAP_POST) != 0 || m == nullptr) {
    REG_ERROR("zubo_Coap_Init_Message failed\n");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  if (zubo_Coap_Set_Header(id, m, ZUBO_COAP_HDR_URI_PATH, s->location, 0) != 0 ||
      (query[1] != '\0' && zubo_Coap_Set_Header(id, m, ZUBO_COAP_HDR_URI_QUERY, query, 0) != 0)) {
    REG_ERROR("Setting the URI path in the CoAP header failed\n");
    zubo_Coap_Free_Message(id, m);
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  mark_exchange();
  const uint8_t before = s->status;
  s->status = STATE_REG_UPDATE_PENDING;
  if (send_request(id, m, registration_update_reply, s) != 0) {
    zubo_Coap_Free_Message(id, m);
    s->status = before;
    lwm2m_close_server_session(s);
    REG_ERROR("Sending \"registration update\" for SSID[%d] failed\n", s->shortID);
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  REG_INFO("Registration Updating for server id: %d\n", s->shortID);
  psm_report(s, LWM2M_PSM_ALL_CHANGED);
  return COAP_NO_ERROR;
}

void registration_update_reply(uint32_t clientId, void *report, void *response) {
  auto *r = static_cast<coap_transaction_report *>(report);
  if (r == nullptr || clientId == 0) {
    REG_ERROR("Invalid input params - transacP[0x%x], hdl[0x%x]",
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(report)), static_cast<unsigned>(clientId));
    return;
  }
  auto *reply = static_cast<coap_packet *>(response);
  lwm2m_server_t *s = live_server(r->user_data);
  if (s != nullptr && s->status == STATE_REG_UPDATE_PENDING) {
    if (reply != nullptr && well_formed(reply) && reply->code == COAP_204_CHANGED) {
      s->status = STATE_REGISTERED;
      s->directUpdate = 0;
      s->registration = lwm2m_gettime();
      REG_INFO("Registration update successful for SSID[%d]\n", s->shortID);
      lwm2m_sleep_state = 0;
      if (s->progressReport) {
        s->progressReport = 0;
        lwm2m_raise_signal(LWM2M_SIG_STEP);
      }
      s->updateSent = 0;
      storeRegisteredExtObj(s, 1);
      lwm2m_notify_client_event(12);
      lwm2m_notify_client_event(15);
      extObjRegUpdateCheck(s);
    } else {
      if (reply != nullptr && well_formed(reply) && reply->code == COAP_404_NOT_FOUND) {
        s->status = STATE_DEREGISTERED;
        REG_ERROR("Received the 404 NOT FOUND response code for registration update\n");
        // The next step registers it again, and must not wait for the engine.
        lwm2m_raise_signal(LWM2M_SIG_STEP);
      } else {
        s->status = STATE_REGISTERED;
        if (reply == nullptr)
          REG_ERROR("Received Null response for registration update\n");
        else if (!well_formed(reply))
          REG_ERROR(" Registration Update Reply:  recevied invalid packet\n");
      }
      s->progressReport = 0;
      REG_ERROR("Registration update failed for SSID[%d]\n", s->shortID);
      storeRegisteredExtObj(s, 0);
    }
    persist(s);
    psm_report(s, LWM2M_PSM_ALL_CHANGED);
  }
  free_exchange(clientId, r, response);
  mark_exchange();
}

int registration_send_deregister(lwm2m_context_t *ctx, lwm2m_server_t *server) {
  if (ctx == nullptr || server == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  switch (server->status) {
    case STATE_DEREGISTERED:
    case STATE_REG_PENDING:
    case STATE_DEREG_PENDING:
    case STATE_REG_FAILED: return COAP_NO_ERROR;
    default: break;
  }
  if (server->location == nullptr || server->coapSession == nullptr) return COAP_NO_ERROR;
  const uint32_t id = session_id(server);
  void *m = nullptr;
  if (zubo_Coap_Init_Message(id, &m, COAP_TYPE_CON, COAP_DELETE) != 0 || m == nullptr) {
    REG_ERROR("zubo_Coap_Init_Message failed \n");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  if (zubo_Coap_Set_Header(id, m, ZUBO_COAP_HDR_URI_PATH, server->location, 0) != 0) {
    REG_ERROR("Setting the URI path in the CoAP header failed\n");
    zubo_Coap_Free_Message(id, m);
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  mark_exchange();
  const uint8_t before = server->status;
  server->status = STATE_DEREG_PENDING;
  int rc = COAP_NO_ERROR;
  if (send_request(id, m, registration_deregister_reply, server) != 0) {
    zubo_Coap_Free_Message(id, m);
    server->status = before;
    rc = COAP_500_INTERNAL_SERVER_ERROR;
  }
  psm_report(server, LWM2M_PSM_ALL_CHANGED);
  REG_INFO("Deregistration for server id: %d\n", server->shortID);
  return rc;
}

void registration_deregister_reply(uint32_t clientId, void *report, void *response) {
  auto *r = static_cast<coap_transaction_report *>(report);
  if (r == nullptr || clientId == 0) {
    REG_ERROR("Invalid input params - transacP[0x%x], hdl[0x%x]",
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(report)), static_cast<unsigned>(clientId));
    return;
  }
  lwm2m_server_t *s = live_server(r->user_data);
  if (s != nullptr && s->status == STATE_DEREG_PENDING) {
    s->status = STATE_DEREGISTERED;
    REG_INFO("Deregistration successful for server id: %d\n", s->shortID);
  }
  free_exchange(clientId, r, response);
  mark_exchange();
}

void registration_deregister(lwm2m_context_t *ctx, lwm2m_server_t *server) {
  registration_send_deregister(ctx, server);
}

void registration_deregister_all(lwm2m_context_t *ctx) {
  if (ctx == nullptr) return;
  StopExtObjCreateWindow();
  for (lwm2m_server_t *s = ctx->serverList; s != nullptr; s = s->next) registration_send_deregister(ctx, s);
}

int registration_start(lwm2m_context_t *ctx, lwm2m_server_t *server, uint32_t *timeout) {
  if (ctx == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  int result = 1;
  const uint32_t now = lwm2m_gettime();
  for (lwm2m_server_t *s = server != nullptr ? server : ctx->serverList; s != nullptr;
       s = server != nullptr ? nullptr : s->next) {
    const bool due = (s->status == STATE_DEREGISTERED && s->disabledAt == 0) ||
                     (s->status == STATE_REG_CONN_RETRYING && s->connRetry &&
                      span_over(s->retryStart, s->retryTimeout, now));
    if (!due) continue;
    if (s->holdOffEnd > now) {
      lower_timeout(timeout, s->holdOffEnd - now);
      REG_INFO("Initial hold off time didn't expire for short server id %d Waiting \n", s->shortID);
      continue;
    }
    if (!has_address(ctx, s)) {
      REG_INFO("No IP found yet for short id %d\n", s->shortID);
      continue;
    }
    REG_INFO("Triggering the connection establishment request for SSID[%d] and server[%p]\n", s->shortID,
             static_cast<void *>(s));
    result = registration_send_register(ctx, s);
    if (result == COAP_NO_ERROR) {
      s->connRetry = 0;
      s->retryTimeout = 0;
      REG_INFO("Established connection successfully for SSID[%d]\n", s->shortID);
      persist(s);
    }
  }
  return result;
}

// The registered account's reconnect request: its CoAP connection and its
// data connection are made again. False when the data connection does not
// come back.
static bool reconnect(lwm2m_context_t *ctx, lwm2m_server_t *s) {
  lwm2m_close_server_session(s);
  if (lwm2m_services.start_data_calls != nullptr) {
    if (lwm2m_services.stop_data_calls != nullptr) lwm2m_services.stop_data_calls(ctx, 3, &s->shortID, 0);
    if (lwm2m_services.start_data_calls(ctx, 1) != 0) return false;
  }
  if (has_address(ctx, s)) s->sessionH = static_cast<uint32_t>(connect_session(ctx, s));
  return true;
}

static int step_registered(lwm2m_context_t *ctx, lwm2m_server_t *s, uint32_t now, uint32_t *timeout) {
  REG_INFO("registration_step() STATE_REGISTERED ShortID %d\n", s->shortID);
  if (lwm2m_reg_cfg.CARRIER_TYPE && !s->registeredMarker) {
    if (lwm2m_neighbours.set_registered_marker != nullptr) lwm2m_neighbours.set_registered_marker(s->shortID, 1);
    s->registeredMarker = 1;
  }
  if (s->updateFlags & LWM2M_UPDATE_APN_PROFILE) {
    if (!reconnect(ctx, s)) return COAP_503_SERVICE_UNAVAILABLE;
    lwm2m_update_flags_take(s, LWM2M_UPDATE_APN_PROFILE);
  }
  const bool address = has_address(ctx, s);
  if (s->updateFlags & LWM2M_UPDATE_REGISTRATION) {
    if (!address) return COAP_NO_ERROR;
    REG_INFO("Sending a registration update for SSID %d\n", s->shortID);
    // The flags this update serves are taken before it goes: a request
    // raised while it is out stays for the next step.
    lwm2m_update_flags_take(s, LWM2M_UPDATE_REGISTRATION);
    const uint8_t params = lwm2m_update_flags_take(s, LWM2M_UPDATE_LIFETIME | LWM2M_UPDATE_BINDING);
    if (params != 0)
      registration_send_update_params(ctx, s->shortID, params);
    else if (lwm2m_update_flags_take(s, LWM2M_UPDATE_WITH_OBJECTS) != 0)
      registration_send_update(ctx, s, 1);
    else
      registration_send_update(ctx, s, 0);
  } else if (s->updateFlags & LWM2M_UPDATE_DISABLED) {
    registration_send_deregister(ctx, s);
    s->disabledAt = now;
    const uint32_t away = s->disableTimeout != 0 ? s->disableTimeout : 86400u;
    lwm2m_retry_timer_start(s, away);
    psm_report(s, LWM2M_PSM_RECOMPUTE);
  } else if (s->reRegister) {
    if (lwm2m_reg_cfg.CARRIER_TYPE) s->registeredMarker = 0;
    s->reRegister = 0;
    REG_INFO("Trigger registration for %d\n", s->shortID);
    registration_send_register(ctx, s);
  } else {
    if (s->sessionH == 0 && address) {
      s->sessionH = static_cast<uint32_t>(connect_session(ctx, s));
      if (s->sessionH != 0) {
        REG_INFO("Registration step server session %p\n", s->coapSession);
        if (lwm2m_config.REG_UPDATE_ON_RECONNECT) lwm2m_update_registration(ctx, s->shortID, 0);
      } else {
        REG_ERROR("Connect for %d Server id failed \n", s->shortID);
      }
    } else if (!address) {
      REG_ERROR("No IP address for Server id so not connecting %d\n", s->shortID);
    }
    const uint32_t lifetime = s->lifetime;
    if (lifetime == 0) return COAP_NO_ERROR;
    if (span_over(s->registration, lifetime, now)) {
      if (!address) return COAP_NO_ERROR;
      REG_INFO("Re-registration flag is true so registration triggered\n");
      s->updateSent = 0;
      registration_send_register(ctx, s);
    } else {
      const uint32_t left = span_left(s->registration, lifetime, now);
      REG_INFO("In reg step interval : %d : last registration %d timeout %d\n", static_cast<int>(left),
               static_cast<int>(s->registration), static_cast<int>(lifetime));
      const uint32_t tenth = static_cast<uint32_t>(static_cast<float>(lifetime) * 0.1f);
      if (tenth >= left || left <= 5) {
        if (!address || s->updateSent) {
          if (!address) REG_INFO("Not able to fetch IP for SSID : %d\n", s->shortID);
        } else {
          REG_INFO("Updating registration\n");
          // Marked before it goes: the answer may be taken on the engine's
          // task before the send returns, and it clears the mark.
          s->updateSent = 1;
          if (registration_send_update(ctx, s, 0) != COAP_NO_ERROR) s->updateSent = 0;
        }
      }
      if (timeout != nullptr && *timeout + 5 > left) {
        *timeout = left > 5 ? left - 5 : left;
        REG_INFO("timeout changed to :%d\n", static_cast<int>(*timeout));
      }
    }
  }
  psm_report(s, LWM2M_PSM_RECOMPUTE);
  return COAP_NO_ERROR;
}

static void step_unregistered(lwm2m_context_t *ctx, lwm2m_server_t *s, uint32_t now, uint32_t *timeout) {
  REG_ERROR("STATE_REG_FAILED/STATE_DEREGISTERED ShortID %d\n", s->shortID);
  if (s->registeredExtObjs != nullptr) cleanExtObjInfoList(s);
  if (IsInExtObjCreateWindow()) {
    REG_ERROR("Timer is running to wait ExtObj create, no register action now");
    return;
  }
  if (lwm2m_reg_cfg.CARRIER_TYPE) s->registeredMarker = 0;
  if (s->sessionH != 0 || s->coapSession != nullptr) {
    lwm2m_close_server_session(s);
    persist(s);
  }
  if (s->updateFlags & LWM2M_UPDATE_DISABLED) {
    const uint32_t away = s->disableTimeout != 0 ? s->disableTimeout : 86400u;
    if (span_over(s->disabledAt, away, now)) {
      lwm2m_retry_timer_stop(s);
      s->disabledAt = 0;
      lwm2m_update_flags_take(s, LWM2M_UPDATE_DISABLED);
      registration_send_register(ctx, s);
      lwm2m_sleep_state = 0;
    } else {
      lower_timeout(timeout, span_left(s->disabledAt, away, now));
    }
    psm_report(s, LWM2M_PSM_RECOMPUTE);
    return;
  }
  if (ctx->state <= STATE_BOOTSTRAPPING) return;
  if (s->status == STATE_DEREGISTERED) {
    registration_start(ctx, s, timeout);
  } else if (s->nextRegCycle != 0) {
    if (s->nextRegCycle <= now) {
      s->status = STATE_DEREGISTERED;
      // Cleared before the attempt: one that fails at once, or is answered
      // with an error before its send returns, sets the next cycle.
      s->nextRegCycle = 0;
      registration_start(ctx, s, timeout);
      persist(s);
    } else {
      lower_timeout(timeout, s->nextRegCycle - now);
    }
  }
  psm_report(s, LWM2M_PSM_RECOMPUTE);
}

int registration_step(lwm2m_context_t *ctx, uint32_t now, uint32_t *timeout) {
  if (ctx == nullptr) return COAP_NO_ERROR;
  for (lwm2m_server_t *s = ctx->serverList; s != nullptr; s = s->next) {
    switch (s->status) {
      case STATE_REGISTERED: {
        int r = step_registered(ctx, s, now, timeout);
        if (r != COAP_NO_ERROR) return r;
        break;
      }
      case STATE_DEREGISTERED:
      case STATE_REG_FAILED: step_unregistered(ctx, s, now, timeout); break;
      case STATE_REG_RETRY_SCHEDULED:
        REG_INFO("LWM2M_LOG; registration_step() STATE_REG_RETRYING ShortID %d\n", s->shortID);
        if (span_over(s->retryStart, s->retryTimeout, now)) {
          if (has_address(ctx, s)) registration_send_register(ctx, s);
        } else {
          lower_timeout(timeout, span_left(s->retryStart, s->retryTimeout, now));
        }
        psm_report(s, LWM2M_PSM_RECOMPUTE);
        break;
      default: break;
    }
  }
  return COAP_NO_ERROR;
}

int lwm2m_update_registration(lwm2m_context_t *ctx, uint16_t shortID, int withObjects) {
  if (IsInExtObjCreateWindow()) {
    REG_ERROR("Timer is running to wait ExtObj create");
    return COAP_NO_ERROR;
  }
  if (ctx == nullptr) return COAP_404_NOT_FOUND;
  if (ctx->serverList == nullptr) object_getServers(ctx);
  if (ctx->serverList == nullptr) {
    REG_ERROR("Retrieving the updated server information failed from the server object");
    return COAP_404_NOT_FOUND;
  }
  const uint8_t bits =
      static_cast<uint8_t>(LWM2M_UPDATE_REGISTRATION | (withObjects ? LWM2M_UPDATE_WITH_OBJECTS : 0u));
  if (shortID == 0) {
    for (lwm2m_server_t *s = ctx->serverList; s != nullptr; s = s->next)
      if (s->status == STATE_REGISTERED) lwm2m_update_flags_raise(s, bits);
  } else {
    lwm2m_server_t *s = lwm2m_find_server(ctx->serverList, shortID);
    if (s == nullptr) {
      REG_ERROR("Server instance associated with the SSID[%d] not found in the server list", shortID);
      return COAP_404_NOT_FOUND;
    }
    if (s->status != STATE_REGISTERED) {
      REG_ERROR("Register update request failed due to invalid server id[%d] -> state[%s]\n", shortID,
                lwm2m_status_name(s->status));
      return COAP_400_BAD_REQUEST;
    }
    lwm2m_update_flags_raise(s, bits);
  }
  lwm2m_raise_signal(LWM2M_SIG_STEP);
  return COAP_NO_ERROR;
}

int lwm2m_update_registration_for_server(lwm2m_context_t *ctx, lwm2m_server_t *server, int withObjects) {
  if (server == nullptr) {
    REG_ERROR("In fun [%s] targetP is NULL\n", "lwm2m_update_registration_for_server");
    return COAP_404_NOT_FOUND;
  }
  server->directUpdate = 1;
  if (server->status != STATE_REGISTERED) return COAP_400_BAD_REQUEST;
  return registration_send_update(ctx, server, withObjects);
}

uint8_t get_current_regstatus(lwm2m_context_t *ctx) {
  if (ctx != nullptr)
    for (lwm2m_server_t *s = ctx->serverList; s != nullptr; s = s->next)
      if (s->status == STATE_REGISTERED || s->status == STATE_REG_UPDATE_PENDING) return s->status;
  return STATE_REG_FAILED;
}

int registration_get_status(lwm2m_context_t *ctx) {
  if (ctx == nullptr) return 0;
  int result = 0;
  for (lwm2m_server_t *s = ctx->serverList; s != nullptr; s = s->next) {
    switch (s->status) {
      case STATE_REGISTERED:
      case STATE_REG_UPDATE_PENDING: result = 2; break;
      case STATE_REG_PENDING:
      case STATE_REG_CONN_RETRYING:
      case STATE_REG_RETRY_SCHEDULED:
        if (s->bootstrapOnRegFailure) result = 1;
        break;
      case STATE_DEREGISTERED:
      case STATE_DEREG_PENDING:
        if (s->bootstrapOnRegFailure) result = 0;
        break;
      case STATE_REG_FAILED:
        if (s->bootstrapOnRegFailure) {
          REG_ERROR("Registration failed for server id %d\n", s->shortID);
          return 3;
        }
        break;
      default: break;
    }
  }
  return result;
}

int registration_persist_version(uint16_t shortID, float version) {
  if (shortID == 0 || version == 0.0f) {
    REG_ERROR("Invalid parameters - short_id[%d], version[%f]", shortID, static_cast<double>(version));
    return 1;
  }
  int fd = efs_open(LWM2M_VERSION_FILE, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_APPEND, 0644);
  if (fd < 0) {
    REG_ERROR("Opening LwM2M version file to persist the version[%f] failed for SSID[%d]\n",
              static_cast<double>(version), shortID);
    return 1;
  }
  uint32_t bits = 0;
  memcpy(&bits, &version, sizeof bits);
  const uint8_t record[LWM2M_VERSION_RECORD_SIZE] = {
      static_cast<uint8_t>(shortID),      static_cast<uint8_t>(shortID >> 8), 0, 0, static_cast<uint8_t>(bits),
      static_cast<uint8_t>(bits >> 8),    static_cast<uint8_t>(bits >> 16),   static_cast<uint8_t>(bits >> 24)};
  const bool ok = efs_write(fd, record, sizeof record) == static_cast<int>(sizeof record);
  efs_close(fd);
  if (!ok) {
    REG_ERROR("Persisting version in the LwM2M version[%f] failed for SSID[%d]\n", static_cast<double>(version),
              shortID);
    return 1;
  }
  return 0;
}

int registration_read_version(uint16_t shortID, float *version) {
  if (version == nullptr || shortID == 0) {
    REG_ERROR("Invalid parameters - short_id[%d], version[0x%x]", shortID,
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(version)));
    return 1;
  }
  int fd = efs_open(LWM2M_VERSION_FILE, EFS_O_RDONLY);
  if (fd < 0) {
    REG_ERROR("Opening LwM2M version file to get the persisted failed for SSID[%d]\n", shortID);
    return 1;
  }
  uint8_t r[LWM2M_VERSION_RECORD_SIZE];
  while (efs_read(fd, r, sizeof r) == static_cast<int>(sizeof r)) {
    if ((r[0] | r[1] << 8) != shortID) continue;
    const uint32_t bits = r[4] | r[5] << 8 | r[6] << 16 | static_cast<uint32_t>(r[7]) << 24;
    memcpy(version, &bits, sizeof *version);
  }
  efs_close(fd);
  return 0;
}

static void read_version_slot(uint16_t shortID, float *version) { registration_read_version(shortID, version); }

void lwm2m_registration_install(void) {
  lwm2m_services.registration_start = registration_start;
  lwm2m_services.registration_step = registration_step;
  lwm2m_services.registration_getStatus = registration_get_status;
  lwm2m_services.registration_deregister = registration_deregister;
  lwm2m_services.update_registration = lwm2m_update_registration;
  lwm2m_services.read_persisted_version = read_version_slot;
  lwm2m_services.queue_location_request = lwm2m_location_queue_request;
  lwm2m_neighbours.object15_query = prv_devicecap_getValue;
  lwm2m_neighbours.location_tracking_session = [] { return lwm2m_loc_client.session ? lwm2m_loc_client.session() : 0u; };
}

}  // extern "C"
