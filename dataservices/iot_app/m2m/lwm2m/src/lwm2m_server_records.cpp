// Server records from the security and server objects, their refresh after
// a server changed its own server instance, and the link-format payload of
// a registration.
#include <string.h>

#include "lwm2m_core.h"
#include "lwm2m_service.h"

#define RECORDS_FILE "lwm2mcore.c"

extern "C" {

uint16_t lwm2m_changed_server_id;
uint8_t lwm2m_changed_server_bits;

lwm2m_object_t *lwm2m_find_object(lwm2m_context_t *ctx, uint16_t objectId) {
  if (ctx == nullptr) return nullptr;
  return reinterpret_cast<lwm2m_object_t *>(lwm2m_list_find(reinterpret_cast<lwm2m_list_t *>(ctx->objectList), objectId));
}

// Reads the resources ids[] of one instance; yields the records (count n) or null.
static lwm2m_data_t *prv_read_resources(lwm2m_object_t *object, uint16_t instanceId, const uint16_t *ids, int n) {
  if (object == nullptr || object->readFunc == nullptr) return nullptr;
  lwm2m_data_t *data = lwm2m_data_new(n);
  if (data == nullptr) return nullptr;
  for (int i = 0; i < n; i++) data[i].id = ids[i];
  int count = n;
  if (object->readFunc(instanceId, &count, &data, object, LWM2M_NO_RES_INST, nullptr) != COAP_205_CONTENT ||
      count != n) {
    lwm2m_data_free(count, data);
    return nullptr;
  }
  return data;
}

static bool in_range(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

lwm2m_list_t *prv_findServerInstance(lwm2m_object_t *serverObject, uint16_t shortID) {
  if (serverObject == nullptr) return nullptr;
  for (lwm2m_list_t *inst = serverObject->instanceList; inst != nullptr; inst = inst->next) {
    const uint16_t ids[1] = {0};
    lwm2m_data_t *d = prv_read_resources(serverObject, inst->id, ids, 1);
    if (d == nullptr) continue;
    int64_t v = 0;
    bool match = lwm2m_data_decode_int(&d[0], &v) && v == shortID;
    lwm2m_data_free(1, d);
    if (match) return inst;
  }
  return nullptr;
}

int prv_getMandatoryInfo(lwm2m_object_t *serverObject, uint16_t instanceId, lwm2m_server_t *server) {
  const uint16_t ids[4] = {1, 7, 22, 10};
  lwm2m_data_t *d = prv_read_resources(serverObject, instanceId, ids, 4);
  if (d == nullptr) return -1;
  int result = -1;
  int64_t lifetime = 0;
  uint32_t link = 0;
  do {
    // A lifetime of 0 would have the client register again without pause:
    // such a server instance is refused like a lifetime out of range.
    if (!lwm2m_data_decode_int(&d[0], &lifetime) || !in_range(lifetime, 1, 0xFFFFFFFFll)) break;
    server->lifetime = static_cast<uint32_t>(lifetime);
    lwm2m_log(RECORDS_FILE, __LINE__, LWM2M_LOG_INFO, " Lifetime of SSID: %d is %d", server->shortID,
              static_cast<int>(server->lifetime));
    if (d[1].type != LWM2M_TYPE_STRING && d[1].type != LWM2M_TYPE_OPAQUE) break;
    server->binding = utils_stringToBinding(d[1].value.asBuffer.buffer, d[1].value.asBuffer.length);
    if (server->binding == 0) break;
    if ((d[2].type == LWM2M_TYPE_STRING || d[2].type == LWM2M_TYPE_OPAQUE) && d[2].value.asBuffer.length > 0)
      server->preferredTransport = utils_stringToBinding(d[2].value.asBuffer.buffer, d[2].value.asBuffer.length);
    if (d[3].type == LWM2M_TYPE_UNDEFINED) {
      link = 0;
    } else if (!lwm2m_data_decode_objlink(&d[3], &link)) {
      break;
    }
    server->apnLink = link == 0 ? 0xFFFFFFFFu : link;
    result = 0;
  } while (false);
  lwm2m_data_free(4, d);
  return result;
}

int prv_getDefMinMaxPeriod(lwm2m_object_t *serverObject, uint16_t instanceId, lwm2m_server_t *server) {
  const uint16_t ids[2] = {2, 3};
  lwm2m_data_t *d = prv_read_resources(serverObject, instanceId, ids, 2);
  if (d == nullptr) return -1;
  int64_t pmin = 0, pmax = 0;
  int result = -1;
  bool okMin = d[0].type == LWM2M_TYPE_UNDEFINED || (lwm2m_data_decode_int(&d[0], &pmin) && in_range(pmin, 0, 0xFFFFFFFFll));
  bool okMax = d[1].type == LWM2M_TYPE_UNDEFINED || (lwm2m_data_decode_int(&d[1], &pmax) && in_range(pmax, 0, 0xFFFFFFFFll));
  if (okMin && okMax) {
    server->defaultMinPeriod = static_cast<uint32_t>(pmin);
    server->defaultMaxPeriod = static_cast<uint32_t>(pmax);
    result = 0;
  }
  lwm2m_data_free(2, d);
  return result;
}

static bool has_record(lwm2m_context_t *ctx, uint16_t secInst) {
  for (lwm2m_server_t *s = ctx->bootstrapServerList; s != nullptr; s = s->next)
    if (s->secObjInstID == secInst) return true;
  for (lwm2m_server_t *s = ctx->serverList; s != nullptr; s = s->next)
    if (s->secObjInstID == secInst) return true;
  return false;
}

static lwm2m_server_t *insert_server(lwm2m_server_t *list, lwm2m_server_t *s) {
  return reinterpret_cast<lwm2m_server_t *>(
      lwm2m_list_add(reinterpret_cast<lwm2m_list_t *>(list), reinterpret_cast<lwm2m_list_t *>(s)));
}

// A security instance without a server URI names no server to reach.
static bool has_server_uri(lwm2m_object_t *securityObject, uint16_t instanceId) {
  const uint16_t ids[1] = {0};
  lwm2m_data_t *d = prv_read_resources(securityObject, instanceId, ids, 1);
  if (d == nullptr) return false;
  bool ok = (d[0].type == LWM2M_TYPE_STRING || d[0].type == LWM2M_TYPE_OPAQUE) && d[0].value.asBuffer.length > 0;
  lwm2m_data_free(1, d);
  return ok;
}

int object_getServers(lwm2m_context_t *ctx) {
  if (ctx == nullptr) {
    lwm2m_log(RECORDS_FILE, __LINE__, LWM2M_LOG_ERROR, "Invalid input parameters - contextP[0x%x]\n", 0u);
    return -1;
  }
  lwm2m_object_t *securityObject = lwm2m_find_object(ctx, 0);
  lwm2m_object_t *serverObject = lwm2m_find_object(ctx, 1);
  if (securityObject == nullptr || serverObject == nullptr) {
    lwm2m_log(RECORDS_FILE, __LINE__, LWM2M_LOG_ERROR,
              "Cannot find either server [0x%x] or security [0x%x] object information\n",
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(serverObject)),
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(securityObject)));
    return -1;
  }
  bool failed = false;
  for (lwm2m_list_t *inst = securityObject->instanceList; inst != nullptr; inst = inst->next) {
    if (has_record(ctx, inst->id)) continue;
    const uint16_t ids[3] = {1, 10, 11};
    lwm2m_data_t *d = prv_read_resources(securityObject, inst->id, ids, 3);
    if (d == nullptr) return -1;
    lwm2m_server_t *s = static_cast<lwm2m_server_t *>(lwm2m_calloc(1, sizeof(lwm2m_server_t)));
    if (s == nullptr) {
      lwm2m_data_free(3, d);
      return -1;
    }
    s->secObjInstID = inst->id;
    s->apnLink = 0xFFFFFFFFu;
    uint8_t isBootstrap = 0;
    int64_t ssid = 0;
    if (!lwm2m_data_decode_bool(&d[0], &isBootstrap) || !lwm2m_data_decode_int(&d[1], &ssid) ||
        !in_range(ssid, isBootstrap ? 0 : 1, 65535)) {
      lwm2m_free(s);
      lwm2m_data_free(3, d);
      return -1;
    }
    s->shortID = static_cast<uint16_t>(ssid);
    if (!has_server_uri(securityObject, inst->id)) {
      lwm2m_log(RECORDS_FILE, __LINE__, LWM2M_LOG_ERROR, "No server URI for security instance %d\n", inst->id);
      lwm2m_free(s);
      lwm2m_data_free(3, d);
      failed = true;
      continue;
    }
    if (!isBootstrap) {
      lwm2m_list_t *serverInst = prv_findServerInstance(serverObject, s->shortID);
      if (serverInst == nullptr || prv_getMandatoryInfo(serverObject, serverInst->id, s) != 0 ||
          prv_getDefMinMaxPeriod(serverObject, serverInst->id, s) != 0) {
        lwm2m_free(s);
        lwm2m_data_free(3, d);
        failed = true;
        continue;
      }
      s->version = lwm2m_config.VERSION;
      float persisted = 0.0f;
      if (lwm2m_services.read_persisted_version != nullptr) lwm2m_services.read_persisted_version(s->shortID, &persisted);
      if (persisted != 0.0f) s->version = persisted;
      ctx->serverList = insert_server(ctx->serverList, s);
      if (lwm2m_psm_feature) lwm2m_psm_add_node(ctx, s->shortID, nullptr, LWM2M_PSM_NODE_SERVER);
    } else {
      int64_t holdOff = 0;
      if (d[2].type != LWM2M_TYPE_UNDEFINED && (!lwm2m_data_decode_int(&d[2], &holdOff) || !in_range(holdOff, 0, 0xFFFFFFFFll))) {
        lwm2m_free(s);
        lwm2m_data_free(3, d);
        return -1;
      }
      s->lifetime = static_cast<uint32_t>(holdOff);
      lwm2m_log(RECORDS_FILE, __LINE__, LWM2M_LOG_INFO, "Lifetime of SSID[%d] is %d", s->shortID,
                static_cast<int>(s->lifetime));
      s->version = lwm2m_config.VERSION;
      ctx->bootstrapServerList = insert_server(ctx->bootstrapServerList, s);
    }
    s->status = STATE_DEREGISTERED;
    if (lwm2m_config.PER_BOOTSTRAP_FEAT && lwm2m_services.get_serverobj_isbootstrapped != nullptr)
      s->isBootstrapped = lwm2m_services.get_serverobj_isbootstrapped(securityObject, inst->id);
    lwm2m_data_free(3, d);
  }
  return failed ? -1 : 0;
}

int object_UpdateServerList(lwm2m_context_t *ctx) {
  if (ctx == nullptr) return -1;
  if (lwm2m_changed_server_id == 0) return 0;
  lwm2m_server_t *s = lwm2m_find_server(ctx->serverList, lwm2m_changed_server_id);
  if (s == nullptr) {
    lwm2m_log(RECORDS_FILE, __LINE__, LWM2M_LOG_ERROR, " ServerList not found in object_UpdateServerList\n");
    return -1;
  }
  lwm2m_object_t *serverObject = lwm2m_find_object(ctx, 1);
  if (serverObject == nullptr) {
    lwm2m_log(RECORDS_FILE, __LINE__, LWM2M_LOG_ERROR, " ServerObjP is NULL\n");
    return -1;
  }
  lwm2m_list_t *inst = prv_findServerInstance(serverObject, lwm2m_changed_server_id);
  if (inst == nullptr) return 0;
  const uint16_t ids[5] = {1, 5, 2, 3, 6};
  lwm2m_data_t *d = prv_read_resources(serverObject, inst->id, ids, 5);
  if (d == nullptr) return -1;
  int64_t v[4] = {};
  for (int i = 0; i < 4; i++) {
    if (d[i].type == LWM2M_TYPE_UNDEFINED) continue;
    if (!lwm2m_data_decode_int(&d[i], &v[i]) || !in_range(v[i], i == 0 ? 1 : 0, 0xFFFFFFFFll)) {
      lwm2m_data_free(5, d);
      return -1;
    }
  }
  if (d[0].type != LWM2M_TYPE_UNDEFINED) s->lifetime = static_cast<uint32_t>(v[0]);
  if (d[1].type != LWM2M_TYPE_UNDEFINED) s->disableTimeout = static_cast<uint32_t>(v[1]);
  if (d[2].type != LWM2M_TYPE_UNDEFINED) {
    s->defaultMinPeriod = static_cast<uint32_t>(v[2]);
    lwm2m_raise_signal(LWM2M_SIG_LOCATION_PERIODS);
  }
  if (d[3].type != LWM2M_TYPE_UNDEFINED) {
    s->defaultMaxPeriod = static_cast<uint32_t>(v[3]);
    lwm2m_raise_signal(LWM2M_SIG_LOCATION_PERIODS);
  }
  static const uint8_t kOrder[5] = {LWM2M_UPDATE_REGISTRATION, LWM2M_UPDATE_LIFETIME, LWM2M_UPDATE_BINDING,
                                    LWM2M_UPDATE_DISABLED, LWM2M_UPDATE_APN_PROFILE};
  for (uint8_t bit : kOrder) {
    if ((lwm2m_changed_server_bits & bit) == 0) continue;
    lwm2m_update_flags_raise(s, bit);
    lwm2m_changed_server_bits &= static_cast<uint8_t>(~bit);
    lwm2m_raise_signal(LWM2M_SIG_STEP);
  }
  if (d[4].type != LWM2M_TYPE_UNDEFINED) {
    uint8_t store = 0;
    if (!lwm2m_data_decode_bool(&d[4], &store)) {
      lwm2m_data_free(5, d);
      return -1;
    }
    s->storeNotifications = store;
  }
  lwm2m_data_free(5, d);
  if (lwm2m_psm_feature)
    lwm2m_log(RECORDS_FILE, __LINE__, LWM2M_LOG_INFO, " PSM result  %d",
              lwm2m_psm_report(lwm2m_client_context, s->shortID, nullptr, LWM2M_PSM_NODE_SERVER, LWM2M_PSM_CHANGED));
  if (lwm2m_config.PER_REGSTATUS_FEAT) lwm2m_carrier_update_regstatus(s);
  lwm2m_changed_server_id = 0;
  return 0;
}

int prv_writeObjectLinkPrefix(uint8_t *buffer, size_t length, uint16_t objectId) {
  if (buffer == nullptr || length < 5) return -1;
  char text[12];
  int n = snprintf(text, sizeof text, "</%u/", objectId);
  if (n < 0 || static_cast<size_t>(n) + 2 > length) return -1;
  memcpy(buffer, text, static_cast<size_t>(n));
  return n;
}

namespace {
struct payload_writer {
  uint8_t *buffer;
  size_t length;
  size_t used;
  bool failed;
  lwm2m_server_t *server;

  void text(const char *t) {
    size_t n = strlen(t);
    if (failed || used + n >= length) {
      failed = true;
      return;
    }
    memcpy(buffer + used, t, n);
    used += n;
  }
  void object_link(uint16_t objectId) {
    char t[16];
    snprintf(t, sizeof t, "</%u>,", objectId);
    text(t);
  }
  void instance_link(uint16_t objectId, uint16_t instanceId) {
    if (failed) return;
    int n = prv_writeObjectLinkPrefix(buffer + used, length - used, objectId);
    if (n < 0) {
      failed = true;
      return;
    }
    used += static_cast<size_t>(n);
    char t[12];
    snprintf(t, sizeof t, "%u>,", instanceId);
    text(t);
  }
};

void payload_app_object(void *arg, uint16_t objectId, const uint16_t *instances, uint16_t count) {
  auto *w = static_cast<payload_writer *>(arg);
  if (!lwm2m_is_extensible_object(objectId)) return;
  if (count == 0) {
    w->object_link(objectId);
    storeRegisteringExtObj(w->server, objectId, 0, 0);
    return;
  }
  for (uint16_t i = 0; i < count; i++) {
    w->instance_link(objectId, instances[i]);
    storeRegisteringExtObj(w->server, objectId, instances[i], 1);
  }
}
}  // namespace

int object_getRegisterPayload(lwm2m_context_t *ctx, lwm2m_server_t *server, uint8_t *buffer, size_t length) {
  if (ctx == nullptr || server == nullptr || buffer == nullptr || length == 0) return 0;
  payload_writer w{buffer, length, 0, false, server};
  w.text("<");
  w.text(ctx->altPath != nullptr && ctx->altPath[0] != '\0' ? ctx->altPath : "/");
  w.text(">;rt=\"oma.lwm2m\",");
  for (lwm2m_object_t *o = ctx->objectList; o != nullptr; o = o->next) {
    if (o->objID == 0) continue;
    if (o->instanceList == nullptr) {
      w.object_link(o->objID);
      continue;
    }
    for (lwm2m_list_t *i = o->instanceList; i != nullptr; i = i->next) w.instance_link(o->objID, i->id);
  }
  if (lwm2m_services.app_lock != nullptr) lwm2m_services.app_lock();
  storeRegisteredExtObj(server, 0);
  if (lwm2m_services.for_each_app_object != nullptr) lwm2m_services.for_each_app_object(payload_app_object, &w);
  if (lwm2m_services.app_unlock != nullptr) lwm2m_services.app_unlock();
  if (w.failed || w.used == 0) return 0;
  w.used--;  // the last comma
  buffer[w.used] = '\0';
  return static_cast<int>(w.used);
}

}  // extern "C"
