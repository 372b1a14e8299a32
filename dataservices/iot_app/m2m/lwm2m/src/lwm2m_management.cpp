// Requests of a server on the device-management interface: the CoAP method
// and the shape of the path choose the object operation; the operation's
// code is the response. Requests on an application's object go to that
// application, which answers itself.
#include <string.h>

#include "lwm2m_core.h"
#include "lwm2m_service.h"

#define MGMT_FILE "management.c"

extern "C" {

static void log_path(const char *what, const lwm2m_uri_t *uri) {
  char text[32] = "/";
  lwm2m_uri_toString(uri, text, sizeof text, nullptr);
  lwm2m_log(MGMT_FILE, __LINE__, LWM2M_LOG_INFO, "%s %s", what, text);
}

// The response is a kernel session's message: its payload lives on the heap
// and goes with the message.
static void set_response_payload(coap_packet *response, uint16_t format, const uint8_t *buffer, size_t length) {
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

static bool has_option(const coap_packet *m, uint32_t option) { return coap_option_is_set(m, option) != 0; }

static void update_registration_all(lwm2m_context_t *ctx) {
  if (lwm2m_services.update_registration != nullptr) lwm2m_services.update_registration(ctx, 0, 1);
}

int prv_readAttributes(const coap_multi_option *query, lwm2m_attributes_t *attributes) {
  if (attributes == nullptr) return -1;
  memset(attributes, 0, sizeof *attributes);
  static const struct {
    const char *name;
    uint8_t bit;
  } kAttrs[] = {{"pmin", LWM2M_ATTR_FLAG_MIN_PERIOD},
                {"pmax", LWM2M_ATTR_FLAG_MAX_PERIOD},
                {"gt", LWM2M_ATTR_FLAG_GREATER_THAN},
                {"lt", LWM2M_ATTR_FLAG_LESS_THAN},
                {"st", LWM2M_ATTR_FLAG_STEP}};
  for (const coap_multi_option *s = query; s != nullptr; s = s->next) {
    if (s->data == nullptr) return -1;
    bool matched = false;
    for (const auto &a : kAttrs) {
      size_t n = strlen(a.name);
      if (s->len < n || memcmp(s->data, a.name, n) != 0) continue;
      if (s->len != n && s->data[n] != '=') continue;
      matched = true;
      if ((attributes->toSet | attributes->toClear) & a.bit) return -1;
      if (s->len == n) {
        attributes->toClear |= a.bit;
        break;
      }
      const uint8_t *v = s->data + n + 1;
      size_t vl = s->len - n - 1;
      if (vl == 0) return -1;
      if (a.bit == LWM2M_ATTR_FLAG_MIN_PERIOD || a.bit == LWM2M_ATTR_FLAG_MAX_PERIOD) {
        int64_t period = 0;
        if (!utils_textToInt(v, vl, &period) || period < 0 || period > 0xFFFFFFFFll) return -1;
        if (a.bit == LWM2M_ATTR_FLAG_MIN_PERIOD)
          attributes->minPeriod = static_cast<uint32_t>(period);
        else
          attributes->maxPeriod = static_cast<uint32_t>(period);
      } else {
        double d = 0;
        if (!utils_textToFloat(v, vl, &d)) return -1;
        if (a.bit == LWM2M_ATTR_FLAG_STEP && d < 0) return -1;
        if (a.bit == LWM2M_ATTR_FLAG_GREATER_THAN) attributes->greaterThan = d;
        if (a.bit == LWM2M_ATTR_FLAG_LESS_THAN) attributes->lessThan = d;
        if (a.bit == LWM2M_ATTR_FLAG_STEP) attributes->step = d;
      }
      attributes->toSet |= a.bit;
      break;
    }
    if (!matched) return -1;
  }
  return 0;
}

// The request's format as given by its Accept option, or its own
// Content-Format (plain text when it has none).
static uint16_t request_format(const coap_packet *m, bool *unsupported) {
  *unsupported = false;
  if (has_option(m, COAP_OPT_ACCEPT) && m->accept_num > 0) {
    uint16_t f = utils_convertMediaType(m->accept[0]);
    *unsupported = f == LWM2M_CONTENT_UNSUPPORTED;
    return f;
  }
  return has_option(m, COAP_OPT_CONTENT_FORMAT) ? utils_convertMediaType(m->content_format) : LWM2M_CONTENT_TEXT;
}

static bool single_resource(const lwm2m_uri_t *uri, int count, const lwm2m_data_t *data) {
  return count == 1 && LWM2M_URI_IS_SET_RESOURCE(uri) && data[0].type != LWM2M_TYPE_OBJECT &&
         data[0].type != LWM2M_TYPE_OBJECT_INSTANCE && data[0].type != LWM2M_TYPE_MULTIPLE_RESOURCE;
}

static uint8_t queue_location(lwm2m_uri_t *uri, lwm2m_server_t *server, coap_packet *m, uint16_t format, uint8_t observe) {
  lwm2m_location_request *req = static_cast<lwm2m_location_request *>(lwm2m_calloc(1, sizeof *req));
  if (req == nullptr) {
    lwm2m_log(MGMT_FILE, __LINE__, LWM2M_LOG_ERROR, " Couldn't allocate memory to queue read request\n ");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  req->observe = observe;
  req->uri = *uri;
  req->responseFormat = format;
  req->acceptFormat = has_option(m, COAP_OPT_ACCEPT) && m->accept_num > 0 ? m->accept[0] : LWM2M_CONTENT_UNSUPPORTED;
  req->shortID = server->shortID;
  req->tokenLen = m->token_len > COAP_TOKEN_MAX ? COAP_TOKEN_MAX : m->token_len;
  memcpy(req->token, m->token, req->tokenLen);
  if (lwm2m_services.queue_location_request == nullptr || lwm2m_services.queue_location_request(req) != 0) {
    lwm2m_free(req);
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  lwm2m_raise_signal(LWM2M_SIG_LOCATION_FETCH);
  return COAP_NO_ERROR;
}

static uint8_t handle_get(lwm2m_context_t *ctx, lwm2m_uri_t *uri, lwm2m_server_t *server, coap_packet *m,
                          coap_packet *response) {
  bool unsupported = false;
  if (has_option(m, COAP_OPT_OBSERVE)) {
    uint32_t obs = 0;
    coap_packet_get_observe(m, &obs);
    lwm2m_log(MGMT_FILE, __LINE__, LWM2M_LOG_INFO, "dm_handleRequest: Observation request: obs_type %d\n ",
              static_cast<int>(obs));
    int count = 0;
    lwm2m_data_t *data = nullptr;
    uint8_t r = object_readData(ctx, uri, &count, &data, server);
    if (r == COAP_205_CONTENT) {
      log_path(" Observation for", uri);
      r = lwm2m_services.observe_handleRequest != nullptr
              ? lwm2m_services.observe_handleRequest(ctx, uri, server, count, data, m, response)
              : COAP_500_INTERNAL_SERVER_ERROR;
      lwm2m_log(MGMT_FILE, __LINE__, LWM2M_LOG_INFO, " Response %u.%02u recieved for observation on", r >> 5, r & 0x1Fu);
    }
    if (r == COAP_205_CONTENT) {
      uint16_t format = request_format(m, &unsupported);
      if (unsupported) {
        r = COAP_406_NOT_ACCEPTABLE;
      } else if (uri->objectId == 6 && obs == 0 && !has_option(m, COAP_OPT_ACCEPT)) {
        r = queue_location(uri, server, m, format, 1);
        if (r == COAP_NO_ERROR) {
          lwm2m_log(MGMT_FILE, __LINE__, LWM2M_LOG_INFO, " result = LWM2M_NO_ERROR\n ");
          if (lwm2m_config.PER_REGSTATUS_FEAT && lwm2m_services.persist_observations != nullptr)
            lwm2m_services.persist_observations(ctx);
        }
      } else if ((format == LWM2M_CONTENT_TEXT || format == LWM2M_CONTENT_OPAQUE) && has_option(m, COAP_OPT_ACCEPT) &&
                 !single_resource(uri, count, data)) {
        r = COAP_406_NOT_ACCEPTABLE;
      } else {
        uint8_t *buffer = nullptr;
        size_t length = lwm2m_data_serialize(uri, count, data, &format, &buffer);
        if (length == 0) {
          r = format == LWM2M_CONTENT_OPAQUE ? COAP_406_NOT_ACCEPTABLE : COAP_500_INTERNAL_SERVER_ERROR;
        } else {
          set_response_payload(response, format, buffer, length);
        }
        lwm2m_free(buffer);
      }
    }
    lwm2m_data_free(count, data);
    return r;
  }
  if (has_option(m, COAP_OPT_ACCEPT) && m->accept_num == 1 && m->accept[0] == LWM2M_CONTENT_LINK) {
    log_path(" Discover for", uri);
    uint8_t *buffer = nullptr;
    size_t length = 0;
    uint8_t r = object_discover(ctx, uri, &buffer, &length, server);
    lwm2m_log(MGMT_FILE, __LINE__, LWM2M_LOG_INFO, " Response %u.%02u recieved for discover on", r >> 5, r & 0x1Fu);
    if (r == COAP_205_CONTENT) set_response_payload(response, LWM2M_CONTENT_LINK, buffer, length);
    lwm2m_free(buffer);
    return r;
  }
  uint16_t format = request_format(m, &unsupported);
  if (unsupported) return COAP_406_NOT_ACCEPTABLE;
  if (uri->objectId == 6) {
    if (checkAuthForRead(ctx, uri) == COAP_401_UNAUTHORIZED) return COAP_401_UNAUTHORIZED;
    lwm2m_log(MGMT_FILE, __LINE__, LWM2M_LOG_INFO, "Queuing read request\n ");
    uint8_t r = queue_location(uri, server, m, format, 0);
    if (r == COAP_NO_ERROR) lwm2m_log(MGMT_FILE, __LINE__, LWM2M_LOG_INFO, "result = LWM2M_NO_ERROR\n ");
    return r;
  }
  uint8_t *buffer = nullptr;
  size_t length = 0;
  int count = 0;
  lwm2m_data_t *data = nullptr;
  uint8_t r = object_read(ctx, uri, &format, &buffer, &length, &count, &data, server);
  if (data == nullptr) {
    lwm2m_log(MGMT_FILE, __LINE__, LWM2M_LOG_ERROR, "Object_read failed ");
  } else if (has_option(m, COAP_OPT_ACCEPT) && (m->accept[0] == LWM2M_CONTENT_TEXT || m->accept[0] == LWM2M_CONTENT_OPAQUE) &&
             !single_resource(uri, count, data)) {
    r = COAP_406_NOT_ACCEPTABLE;
  }
  if (r == COAP_205_CONTENT) set_response_payload(response, format, buffer, length);
  lwm2m_free(buffer);
  lwm2m_data_free(count, data);
  return r;
}

static void value_changed(lwm2m_context_t *ctx, const lwm2m_uri_t *uri) {
  if (lwm2m_services.resource_value_changed != nullptr) lwm2m_services.resource_value_changed(ctx, uri);
}

static uint8_t after_create(lwm2m_context_t *ctx, lwm2m_uri_t *uri, lwm2m_server_t *server, coap_packet *response) {
  if (!LWM2M_URI_IS_SET_INSTANCE(uri)) return COAP_500_INTERNAL_SERVER_ERROR;
  char location[13];
  snprintf(location, sizeof location, "/%d/%d", uri->objectId, uri->instanceId);
  if (uri->objectId != 2 && lwm2m_server_count(ctx) > 1 && lwm2m_find_object(ctx, 2) != nullptr) {
    if (lwm2m_services.acc_ctrl_create_instance != nullptr) {
      lwm2m_services.acc_ctrl_create_instance(ctx, uri->objectId, uri->instanceId, server->shortID);
      if (lwm2m_services.acc_ctrl_refresh_cursors != nullptr)
        lwm2m_services.acc_ctrl_refresh_cursors(ctx, lwm2m_find_object(ctx, 2));
    }
  }
  coap_packet_set_location_path(response, location, nullptr);
  update_registration_all(ctx);
  return COAP_201_CREATED;
}

// Execute arguments: digits, each with an optional ='value' (printable
// characters but space and quotes), separated by commas; an empty list is
// none.
static bool execute_arguments_valid(const uint8_t *p, size_t n) {
  size_t i = 0;
  while (i < n) {
    if (p[i] < '0' || p[i] > '9') return false;
    i++;
    if (i < n && p[i] == '=') {
      if (++i >= n || p[i] != '\'') return false;
      for (i++; i < n && p[i] != '\''; i++)
        if (p[i] < 0x21 || p[i] > 0x7E || p[i] == '"') return false;
      if (i >= n) return false;
      i++;
    }
    if (i == n) return true;
    if (p[i] != ',' || ++i == n) return false;
  }
  return true;
}

static uint8_t handle_post(lwm2m_context_t *ctx, lwm2m_uri_t *uri, lwm2m_server_t *server, coap_packet *m,
                           coap_packet *response) {
  bool noFormat = !has_option(m, COAP_OPT_CONTENT_FORMAT);
  uint16_t format = noFormat ? LWM2M_CONTENT_TEXT : utils_convertMediaType(m->content_format);
  uint8_t r;
  if (LWM2M_URI_IS_SET_INSTANCE(uri) || noFormat) {
    if (LWM2M_URI_IS_SET_RESOURCE(uri) || noFormat) {
      log_path(" Execute operation on", uri);
      // Arguments come as text: a payload in another format is the
      // object's to read.
      if (format == LWM2M_CONTENT_TEXT && !execute_arguments_valid(m->payload, m->payload_len))
        return COAP_400_BAD_REQUEST;
      r = object_execute(ctx, uri, m->payload, m->payload_len);
      lwm2m_log(MGMT_FILE, __LINE__, LWM2M_LOG_INFO, " Response %u.%2u recieved for execute on", r >> 5, r & 0x1Fu);
    } else {
      if (format == LWM2M_CONTENT_UNSUPPORTED) return COAP_415_UNSUPPORTED_CONTENT_FORMAT;
      r = object_write(ctx, uri, format, m->payload, m->payload_len, m, 0, LWM2M_WRITE_PARTIAL);
      if (r == COAP_204_CHANGED || (uri->objectId == 11 && r == COAP_NO_ERROR)) value_changed(ctx, uri);
    }
    object_UpdateServerList(ctx);
    return r;
  }
  if (format == LWM2M_CONTENT_UNSUPPORTED) return COAP_415_UNSUPPORTED_CONTENT_FORMAT;
  r = object_create(ctx, uri, format, m->payload, m->payload_len, m);
  if (r == COAP_201_CREATED || (uri->objectId == 11 && r == COAP_NO_ERROR)) {
    uint8_t a = after_create(ctx, uri, server, response);
    if (a != COAP_201_CREATED) return a;
  }
  return r;
}

void lwm2m_info_for_request(lwm2m_info *info, const lwm2m_uri_t *uri, const coap_packet *message,
                            const lwm2m_server_t *server) {
  info->msgType = LWM2M_MSG_SERVER_REQUEST;
  info->uri = *uri;
  uint8_t tl = message->token_len > COAP_TOKEN_MAX ? COAP_TOKEN_MAX : message->token_len;
  memcpy(info->token, message->token, tl);
  info->token[tl] = static_cast<uint8_t>(server->shortID >> 8);
  info->token[tl + 1] = static_cast<uint8_t>(server->shortID);
  info->tokenLen = static_cast<uint8_t>(tl + 2);
  info->shortID = server->shortID;
  info->contentFormat = message->content_format;
  info->payload = message->payload;
  info->payloadLen = message->payload_len;
}

uint8_t dm_handleRequest(lwm2m_context_t *ctx, lwm2m_uri_t *uri, lwm2m_server_t *server, coap_packet *message,
                         coap_packet *response) {
  if (ctx == nullptr || uri == nullptr || server == nullptr || message == nullptr || response == nullptr) {
    lwm2m_log(MGMT_FILE, __LINE__, LWM2M_LOG_ERROR, " fun [%s] file [%s] Passed  Argument is NULL", "dm_handleRequest",
              MGMT_FILE);
    return COAP_400_BAD_REQUEST;
  }
  // The root, "bs" and "rd" name no object here: read as object 0 they
  // would hand the security object to a device-management server.
  if ((uri->flag & LWM2M_URI_FLAG_OBJECT_ID) == 0) return COAP_400_BAD_REQUEST;
  if (uri->objectId == 0) return COAP_401_UNAUTHORIZED;
  if (server->status != STATE_REGISTERED && server->status != STATE_REG_UPDATE_PENDING) return COAP_IGNORE;
  ctx->currentServer = server;
  // Object 11 answers a profile write later, to this server and token.
  lwm2m_current_request_ssid = server->shortID;
  lwm2m_current_request_token_len = message->token_len > COAP_TOKEN_MAX ? COAP_TOKEN_MAX : message->token_len;
  memcpy(lwm2m_current_request_token, message->token, lwm2m_current_request_token_len);
  uint8_t r;
  switch (message->code) {
    case COAP_GET: r = handle_get(ctx, uri, server, message, response); break;
    case COAP_POST: r = handle_post(ctx, uri, server, message, response); break;
    case COAP_PUT:
      if (has_option(message, COAP_OPT_URI_QUERY)) {
        lwm2m_attributes_t attr;
        if (prv_readAttributes(message->uri_query, &attr) != 0) {
          r = COAP_400_BAD_REQUEST;
        } else if (LWM2M_URI_IS_SET_INSTANCE(uri) && checkAuthForRead(ctx, uri) == COAP_401_UNAUTHORIZED) {
          r = COAP_401_UNAUTHORIZED;
        } else {
          r = lwm2m_services.observe_setParameters != nullptr
                  ? lwm2m_services.observe_setParameters(ctx, uri, server, &attr)
                  : COAP_500_INTERNAL_SERVER_ERROR;
        }
        break;
      }
      if (!LWM2M_URI_IS_SET_INSTANCE(uri) || !has_option(message, COAP_OPT_CONTENT_FORMAT)) {
        r = COAP_400_BAD_REQUEST;
        break;
      }
      {
        uint16_t format = utils_convertMediaType(message->content_format);
        if (format == LWM2M_CONTENT_UNSUPPORTED) {
          r = COAP_415_UNSUPPORTED_CONTENT_FORMAT;
          break;
        }
        if ((uri->objectId == 5 || uri->objectId == 9) && !message->block1_more &&
            lwm2m_services.mark_package_complete != nullptr)
          lwm2m_services.mark_package_complete(uri->objectId);
        r = object_write(ctx, uri, format, message->payload, message->payload_len, message, 0, LWM2M_WRITE_REPLACE);
        if (r == COAP_204_CHANGED || (uri->objectId == 11 && r == COAP_NO_ERROR)) value_changed(ctx, uri);
        object_UpdateServerList(ctx);
      }
      break;
    case COAP_DELETE:
      if (!LWM2M_URI_IS_SET_INSTANCE(uri) || LWM2M_URI_IS_SET_RESOURCE(uri)) {
        r = COAP_400_BAD_REQUEST;
        break;
      }
      // Server instances are the bootstrap server's to delete.
      if (uri->objectId == 1) {
        r = COAP_405_METHOD_NOT_ALLOWED;
        break;
      }
      r = object_delete(ctx, uri);
      if (r == COAP_202_DELETED) update_registration_all(ctx);
      break;
    default: r = COAP_400_BAD_REQUEST; break;
  }
  ctx->currentServer = nullptr;
  return r;
}

uint8_t dm_handleExtObjRequest(lwm2m_context_t *ctx, lwm2m_uri_t *uri, lwm2m_server_t *server,
                               coap_packet *message, coap_packet *response) {
  (void)response;
  if (ctx == nullptr || uri == nullptr || server == nullptr || message == nullptr) {
    lwm2m_log(MGMT_FILE, __LINE__, LWM2M_LOG_ERROR, " fun [%s] file [%s] Passed  Argument is NULL",
              "dm_handleExtObjRequest", MGMT_FILE);
    return COAP_400_BAD_REQUEST;
  }
  if ((uri->flag & LWM2M_URI_FLAG_OBJECT_ID) == 0) return COAP_400_BAD_REQUEST;
  if (server->status != STATE_REGISTERED && server->status != STATE_REG_UPDATE_PENDING) return COAP_IGNORE;
  ctx->currentServer = server;
  lwm2m_info info{};
  lwm2m_attributes_t attr{};
  lwm2m_info_for_request(&info, uri, message, server);
  bool check = true;
  uint8_t r = COAP_NO_ERROR;
  switch (message->code) {
    case COAP_GET:
      if (message->code == COAP_GET && has_option(message, COAP_OPT_ACCEPT) && message->accept_num > 0)
        info.contentFormat = message->accept[0];
      if (has_option(message, COAP_OPT_OBSERVE)) {
        uint32_t obs = 0;
        coap_packet_get_observe(message, &obs);
        info.operation = obs == 0 ? LWM2M_APP_OBSERVE : LWM2M_APP_CANCEL_OBSERVE;
        info.mid = message->mid;
        log_path(" Observation operation on ", uri);
      } else if (has_option(message, COAP_OPT_ACCEPT) && message->accept_num == 1 &&
                 message->accept[0] == LWM2M_CONTENT_LINK) {
        info.operation = LWM2M_APP_DISCOVER;
        check = false;
        log_path(" Discover operation on ", uri);
      } else {
        info.operation = LWM2M_APP_READ;
        log_path(" Read operation on ", uri);
      }
      break;
    case COAP_POST:
      if (LWM2M_URI_IS_SET_INSTANCE(uri) || !has_option(message, COAP_OPT_CONTENT_FORMAT)) {
        if (LWM2M_URI_IS_SET_RESOURCE(uri) || !has_option(message, COAP_OPT_CONTENT_FORMAT)) {
          info.operation = LWM2M_APP_EXECUTE;
          log_path(" Execute operation on", uri);
        } else {
          info.operation = LWM2M_APP_WRITE_PARTIAL;
          log_path(" Write (partial update) operation on ", uri);
        }
        object_UpdateServerList(ctx);
      } else {
        info.operation = LWM2M_APP_CREATE;
        log_path(" Create operation on ", uri);
      }
      break;
    case COAP_PUT:
      if (has_option(message, COAP_OPT_URI_QUERY)) {
        info.operation = LWM2M_APP_WRITE_ATTR;
        log_path(" Write attributes operation on", uri);
        if (prv_readAttributes(message->uri_query, &attr) != 0) {
          r = COAP_400_BAD_REQUEST;
          break;
        }
        info.attributes = &attr;
      } else if (!LWM2M_URI_IS_SET_INSTANCE(uri) || !has_option(message, COAP_OPT_CONTENT_FORMAT)) {
        r = COAP_400_BAD_REQUEST;
      } else {
        info.operation = LWM2M_APP_WRITE_REPLACE;
        log_path(" Write (replace) operation on", uri);
        object_UpdateServerList(ctx);
      }
      break;
    case COAP_DELETE:
      if (!LWM2M_URI_IS_SET_INSTANCE(uri) || LWM2M_URI_IS_SET_RESOURCE(uri)) {
        r = COAP_400_BAD_REQUEST;
        break;
      }
      // Server instances are the bootstrap server's to delete.
      if (uri->objectId == 1) {
        r = COAP_405_METHOD_NOT_ALLOWED;
        break;
      }
      info.operation = LWM2M_APP_DELETE;
      log_path(" Delete operation on", uri);
      break;
    default: r = COAP_400_BAD_REQUEST; break;
  }
  if (r == COAP_NO_ERROR && check && info.operation != LWM2M_APP_WRITE_ATTR)
    r = validate_ex_object_permissions(ctx, uri, info.operation);
  ctx->currentServer = nullptr;
  if (r == COAP_NO_ERROR) {
    // the application interface fills the slot at its start
    if (lwm2m_services.lwm2m_client_application_notification == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
    int delivered = lwm2m_services.lwm2m_client_application_notification(&info);
    if (delivered == 0) return COAP_NO_ERROR;
    // No application owns the object (-7): the server asked for nothing there.
    return delivered == -7 || delivered == COAP_404_NOT_FOUND ? COAP_404_NOT_FOUND : COAP_500_INTERNAL_SERVER_ERROR;
  }
  if (r != COAP_401_UNAUTHORIZED) lwm2m_notify_client_event(LWM2M_EVENT_RECEIVE_FAILURE);
  return r;
}

}  // extern "C"
