// The applications' hold on the client's servers: a wake-up that has the
// client update its registrations, the client configuration, a server's
// default observation periods, and its registration lifetime read or
// changed through the server object, by URL or for the one server.
#include <string.h>

#include "lwm2m_app.h"
#include "lwm2m_client_cfg.h"
#include "lwm2m_service.h"

namespace {

unsigned word(const void *p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

bool not_initialised() {
  if (lwm2m_app_state.initialised) return false;
  lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "LWM2M application interface module is not initialized yet");
  return true;
}

// One resource of an instance through the object's read callback: 0 with
// the record (the caller frees it), -1 when the object cannot give it.
int read_resource(lwm2m_object_t *o, uint16_t instanceId, uint16_t resourceId, lwm2m_data_t **out) {
  *out = nullptr;
  if (o == nullptr || o->readFunc == nullptr) return -1;
  int n = 1;
  lwm2m_data_t *d = lwm2m_data_new(1);
  if (d == nullptr) return -1;
  d[0].id = resourceId;
  if (o->readFunc(instanceId, &n, &d, o, LWM2M_NO_RES_INST, nullptr) != COAP_205_CONTENT || n != 1) {
    lwm2m_data_free(n, d);
    return -1;
  }
  *out = d;
  return 0;
}

int read_int(lwm2m_object_t *o, uint16_t instanceId, uint16_t resourceId, int64_t *value) {
  lwm2m_data_t *d = nullptr;
  if (read_resource(o, instanceId, resourceId, &d) != 0) return -1;
  int ok = lwm2m_data_decode_int(d, value);
  lwm2m_data_free(1, d);
  return ok ? 0 : -1;
}

// The server object's instance of a short server id, or none.
lwm2m_list_t *server_instance_of(lwm2m_context_t *ctx, uint16_t shortID) {
  lwm2m_object_t *o = lwm2m_find_object(ctx, 1);
  if (o == nullptr) return nullptr;
  for (lwm2m_list_t *i = o->instanceList; i != nullptr; i = i->next) {
    int64_t v = 0;
    if (read_int(o, i->id, 0, &v) == 0 && v == shortID) return i;
  }
  return nullptr;
}

}  // namespace

extern "C" {

int32_t zubo_Net_LWM2M_Wakeup(uint32_t handle, const uint8_t *msg_id, uint8_t msg_id_len) {
  if (not_initialised()) return ZUBO_LWM2M_NOT_READY;
  if (handle == 0 || msg_id == nullptr || msg_id_len == 0) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Invalid input parameters - handle [0x%x], msg_id[0x%x], msg_id_len[%d]\n",
                  static_cast<unsigned>(handle), word(msg_id), msg_id_len);
    return ZUBO_LWM2M_INVALID_PARAM;
  }
  lwm2m_app_cancel_psm_vote();
  lwm2m_app_handle *h = nullptr;
  int rc = lwm2m_app_lock_handle(handle, &h);
  if (rc != 0) return rc;
  if (lwm2m_app_state.device_active) {
    lwm2m_app_unlock();
    lwm2m_app_log(__LINE__, LWM2M_LOG_INFO, "Device state is already active and no need to wake-up\n");
    return 0;
  }
  // The device active flag follows with the wake-up or registration event.
  int u = lwm2m_services.update_registration != nullptr && lwm2m_client_context != nullptr
              ? lwm2m_services.update_registration(lwm2m_client_context, 0, 0)
              : -1;
  lwm2m_app_unlock();
  if (u != 0) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Sending registration update to all the servers failed[0x%x] for handle [0x%x]",
                  static_cast<unsigned>(u), static_cast<unsigned>(handle));
    return -1;
  }
  return 0;
}

int32_t zubo_Net_LWM2M_Config_Client(uint32_t handle, lwm2m_client_config_data *config) {
  if (not_initialised()) return ZUBO_LWM2M_NOT_READY;
  if (handle == 0 || config == nullptr) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Invalid input parameters - handle [0x%x], config-data [0x%0x]\n",
                  static_cast<unsigned>(handle), word(config));
    return ZUBO_LWM2M_INVALID_PARAM;
  }
  lwm2m_app_cancel_psm_vote();
  if (config->config_type == 3 && config->bootstrap_info == nullptr) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "LWM2M_LOG: No BootStrap Info provided in ZUBO!");
    return ZUBO_LWM2M_INVALID_PARAM;
  }
  lwm2m_app_handle *h = nullptr;
  int rc = lwm2m_app_lock_handle(handle, &h);
  if (rc != 0) return rc;
  lwm2m_app_unlock();
  lwm2m_client_config_req request{};
  request.kind = config->config_type;
  request.objects = static_cast<lwm2m_object_info_v2 *>(config->bootstrap_info);
  return lwm2m_client_config_request(&request);
}

int32_t zubo_Net_LWM2M_Get_Server_Periods(uint32_t handle, uint16_t short_server_id, uint32_t *pmin, uint32_t *pmax) {
  if (not_initialised()) return ZUBO_LWM2M_NOT_READY;
  if (handle == 0 || short_server_id == 0 || pmin == nullptr || pmax == nullptr) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR,
                  "Invalid input parameters - handle[0x%x], server_id[0x%x], p_min[0x%x], p_max[0x%x]\n",
                  static_cast<unsigned>(handle), short_server_id, word(pmin), word(pmax));
    return ZUBO_LWM2M_INVALID_PARAM;
  }
  lwm2m_app_cancel_psm_vote();
  lwm2m_app_handle *h = nullptr;
  int rc = lwm2m_app_lock_handle(handle, &h);
  if (rc != 0) return rc;
  lwm2m_server_t *s = lwm2m_client_context ? lwm2m_find_server(lwm2m_client_context->serverList, short_server_id) : nullptr;
  if (s == nullptr) {
    lwm2m_app_unlock();
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Server[0x%x] passed is invalid for handle [0x%x]", short_server_id,
                  static_cast<unsigned>(handle));
    return ZUBO_LWM2M_NOT_FOUND;
  }
  *pmin = s->defaultMinPeriod;
  *pmax = s->defaultMaxPeriod;
  lwm2m_app_unlock();
  return 0;
}

int lwm2m_app_find_server_by_url(const lwm2m_app_handle *h, const char *url, lwm2m_server_t **out) {
  *out = nullptr;
  lwm2m_context_t *ctx = lwm2m_client_context;
  if (ctx == nullptr) return ZUBO_LWM2M_NOT_FOUND;
  const uint16_t servers = lwm2m_server_count(ctx);
  if (servers > 1 && url == nullptr) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR,
                  "URL info is needed to retrieve the server life time, as there are multiple servers\n");
    return ZUBO_LWM2M_INVALID_PARAM;
  }
  uint16_t ssid = 0;
  if (url != nullptr || servers > 1) {
    lwm2m_object_t *sec = lwm2m_find_object(ctx, 0);
    for (lwm2m_list_t *i = sec ? sec->instanceList : nullptr; i != nullptr && ssid == 0; i = i->next) {
      lwm2m_data_t *d = nullptr;
      if (read_resource(sec, i->id, 0, &d) != 0) continue;
      const bool text = d->type == LWM2M_TYPE_STRING || d->type == LWM2M_TYPE_OPAQUE;
      const size_t len = text ? d->value.asBuffer.length : 0;
      // An empty URL in the security instance would match every URL.
      if (len > 0 && strlen(url) >= len && memcmp(url, d->value.asBuffer.buffer, len) == 0) {
        int64_t v = 0;
        if (read_int(sec, i->id, 10, &v) == 0 && v > 0 && v < 0xFFFF) ssid = static_cast<uint16_t>(v);
      }
      lwm2m_data_free(1, d);
    }
    lwm2m_app_log(__LINE__, LWM2M_LOG_INFO,
                  " Multiple servers are present and URL info[%s] is mapped to short server ID[%d]\n", url, ssid);
  } else if (ctx->serverList != nullptr) {
    ssid = ctx->serverList->shortID;
  }
  lwm2m_server_t *s = ssid != 0 ? lwm2m_find_server(ctx->serverList, ssid) : nullptr;
  if (s == nullptr) {
    if (url != nullptr)
      lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Unable to find server ID mapping for URL info[%s] associated with handle[0x%x]",
                    url, h ? static_cast<unsigned>(h->value) : 0u);
    else
      lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Unable to find server ID mapping associated with handle[0x%x]",
                    h ? static_cast<unsigned>(h->value) : 0u);
    return ZUBO_LWM2M_NOT_FOUND;
  }
  *out = s;
  return 0;
}

int32_t zubo_Net_LWM2M_Set_ServerLifeTime(uint32_t handle, const char *url, uint32_t lifetime) {
  if (not_initialised()) return ZUBO_LWM2M_NOT_READY;
  lwm2m_app_cancel_psm_vote();
  lwm2m_app_handle *h = nullptr;
  int rc = lwm2m_app_lock_handle(handle, &h);
  if (rc != 0) return rc;
  lwm2m_server_t *s = nullptr;
  rc = lwm2m_app_find_server_by_url(h, url, &s);
  if (rc != 0) {
    lwm2m_app_unlock();
    return rc;
  }
  lwm2m_context_t *ctx = lwm2m_client_context;
  lwm2m_object_t *o = lwm2m_find_object(ctx, 1);
  lwm2m_list_t *inst = server_instance_of(ctx, s->shortID);
  if (inst == nullptr || o->writeFunc == nullptr) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Setting lifetime failed for handle[0x%x] with error[%d]\n",
                  static_cast<unsigned>(handle), ZUBO_LWM2M_NOT_FOUND);
    lwm2m_app_unlock();
    return ZUBO_LWM2M_NOT_FOUND;
  }
  // A lifetime of 0 would have the client register again without pause.
  if (lifetime == 0) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Setting lifetime failed for handle[0x%x] with error[%d]\n",
                  static_cast<unsigned>(handle), ZUBO_LWM2M_INVALID_PARAM);
    lwm2m_app_unlock();
    return ZUBO_LWM2M_INVALID_PARAM;
  }
  if (s->lifetime == lifetime) {
    lwm2m_info info{};
    info.msgType = LWM2M_MSG_CLIENT_EVENT;
    info.eventCode = ZUBO_LWM2M_EV_LIFETIME_UPDATE;
    if (lwm2m_client_application_notification(&info) != 0)
      lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR,
                    "LWM2M_LOG: Indicating the applications of the life time update from server failed.\n");
  } else {
    lwm2m_data_t rec{};
    rec.id = 1;
    lwm2m_data_encode_int(lifetime, &rec);
    uint8_t code = o->writeFunc(inst->id, 1, &rec, o, LWM2M_NO_RES_INST, 0, LWM2M_WRITE_PARTIAL);
    if (code != COAP_204_CHANGED) {
      lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Setting lifetime failed for handle[0x%x] with error[%d]\n",
                    static_cast<unsigned>(handle), code);
      lwm2m_app_unlock();
      return code;
    }
    // The record is re-read from the instance just written, whether or not
    // the server object noted the change itself.
    lwm2m_changed_server_id = s->shortID;
    object_UpdateServerList(ctx);
  }
  if (url != nullptr) lwm2m_app_log(__LINE__, LWM2M_LOG_INFO, " URL[%s]\n", url);
  lwm2m_app_log(__LINE__, LWM2M_LOG_INFO, " Mapped to server ID[%d] and set lifetime[%d]\n", s->shortID,
                static_cast<int>(lifetime));
  lwm2m_app_unlock();
  return 0;
}

int32_t zubo_Net_LWM2M_Get_ServerLifeTime(uint32_t handle, const char *url, uint32_t *lifetime) {
  if (not_initialised()) return ZUBO_LWM2M_NOT_READY;
  if (handle == 0 || lifetime == nullptr) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Invalid input parameters - handle[0x%x], life_time[0x%x]\n",
                  static_cast<unsigned>(handle), word(lifetime));
    return ZUBO_LWM2M_INVALID_PARAM;
  }
  lwm2m_app_cancel_psm_vote();
  lwm2m_app_handle *h = nullptr;
  int rc = lwm2m_app_lock_handle(handle, &h);
  if (rc != 0) return rc;
  lwm2m_context_t *ctx = lwm2m_client_context;
  if (ctx == nullptr) {
    lwm2m_app_unlock();
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "LWM2M_LOG : LwM2M context is NULL.\n");
    return ZUBO_LWM2M_NOT_READY;
  }
  lwm2m_server_t *s = nullptr;
  rc = lwm2m_app_find_server_by_url(h, url, &s);
  if (rc != 0) {
    lwm2m_app_unlock();
    return rc;
  }
  lwm2m_list_t *inst = server_instance_of(ctx, s->shortID);
  int64_t v = 0;
  if (inst == nullptr || read_int(lwm2m_find_object(ctx, 1), inst->id, 1, &v) != 0 || v < 0 || v > 0xFFFFFFFFll) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Retrieving lifetime failed for handle[0x%x] with error[%d]\n",
                  static_cast<unsigned>(handle), ZUBO_LWM2M_NOT_FOUND);
    lwm2m_app_unlock();
    return ZUBO_LWM2M_NOT_FOUND;
  }
  *lifetime = static_cast<uint32_t>(v);
  if (url != nullptr) lwm2m_app_log(__LINE__, LWM2M_LOG_INFO, " URL[%s]\n", url);
  lwm2m_app_log(__LINE__, LWM2M_LOG_INFO, " Mapped to server ID[%d] with queried lifetime[%d]\n", s->shortID,
                static_cast<int>(v));
  lwm2m_app_unlock();
  return 0;
}

}  // extern "C"
