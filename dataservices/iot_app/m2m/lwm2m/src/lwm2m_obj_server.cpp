// The server object (1): one instance per device-management account. Writes
// follow through to the core's server record and, where registration must
// act, to the core's pending server request; every instance is kept in
// "/datatx/lwm2m/server_obj_pr".
#include <string.h>

#include "lwm2m_client_cfg.h"
#include "lwm2m_formats.h"
#include "lwm2m_service.h"

#define SRV_FILE "lwm2m_obj_server.c"
#define SRV_LOG(level, ...) lwm2m_log(SRV_FILE, __LINE__, level, __VA_ARGS__)

namespace {

void *g_object_list;  // the client's object list for changes by path
constexpr uint32_t kRec = LWM2M_SERVER_RECORD_SIZE;
constexpr int kCarrierSlots = 10;
constexpr uint8_t kPendingReconnect = LWM2M_UPDATE_APN_PROFILE;

bool carrier_mode() { return lwm2m_client_settings.carrier_type != 0; }

server_instance *find(lwm2m_object_t *o, uint16_t id) {
  return reinterpret_cast<server_instance *>(lwm2m_list_find(o->instanceList, id));
}

lwm2m_server_t *account_of(const server_instance *s) {
  lwm2m_context_t *ctx = lwm2m_client_context;
  return ctx != nullptr ? lwm2m_find_server(ctx->serverList, s->shortServerId) : nullptr;
}

bool client_ready() { return lwm2m_client_context != nullptr && lwm2m_client_context->state == STATE_READY; }

void pending(uint16_t ssid, uint8_t bits) {
  lwm2m_changed_server_id = ssid;
  lwm2m_changed_server_bits |= bits;
}

void free_carrier(lwm2m_carrier_value *list) {
  while (list != nullptr) {
    lwm2m_carrier_value *n = list->next;
    lwm2m_free(list);
    list = n;
  }
}

void free_instance(server_instance *s) {
  free_carrier(s->carrierValues);
  lwm2m_free(s);
}

void lock() {
  if (lwm2m_cfg_hooks.client_lock != nullptr) lwm2m_cfg_hooks.client_lock();
}
void unlock() {
  if (lwm2m_cfg_hooks.client_unlock != nullptr) lwm2m_cfg_hooks.client_unlock();
}

bool writable_by_server(uint16_t id) {
  switch (id) {
    case 1: case 2: case 3: case 5: case 6: case 7: case 10: case 21: case 22: return true;
    case LWM2M_CARRIER_RES: return carrier_mode();
    default: return false;
  }
}

// The write comes from the client itself: the core's bootstrap flag, or the
// origin word of a local change.
bool from_client(uint32_t arg1, uint32_t arg2) { return arg1 == LWM2M_WRITE_BOOTSTRAP || arg2 == 1; }

uint8_t read_one(server_instance *s, lwm2m_data_t *d, uint16_t resInstId) {
  switch (d->id) {
    case 0: lwm2m_data_encode_int(s->shortServerId, d); break;
    case 1:
      lwm2m_data_encode_int(s->lifetime, d);
      SRV_LOG(LWM2M_LOG_INFO, " Lifetime of SSID: %d is %d", s->shortServerId, static_cast<int>(s->lifetime));
      break;
    case 2: lwm2m_data_encode_int(s->defaultMinPeriod, d); break;
    case 3: lwm2m_data_encode_int(s->defaultMaxPeriod, d); break;
    case 5: lwm2m_data_encode_int(s->disableTimeout, d); break;
    case 6: lwm2m_data_encode_bool(s->storing, d); break;
    case 7: lwm2m_data_encode_string(s->binding, d); break;
    case 10: lwm2m_data_encode_objlink(static_cast<uint32_t>(s->apnLink), d); break;
    case 21: lwm2m_data_encode_bool(s->trigger, d); break;
    case 22: lwm2m_data_encode_string(s->preferredTransport, d); break;
    case 4:
    case 8: return COAP_405_METHOD_NOT_ALLOWED;
    case LWM2M_CARRIER_RES: {
      if (!carrier_mode()) return COAP_404_NOT_FOUND;
      if (resInstId != LWM2M_NO_RES_INST) {
        lwm2m_carrier_value *c = reinterpret_cast<lwm2m_carrier_value *>(
            lwm2m_list_find(reinterpret_cast<lwm2m_list_t *>(s->carrierValues), resInstId));
        if (c == nullptr) return COAP_404_NOT_FOUND;
        lwm2m_data_encode_int(c->value, d);
        break;
      }
      int n = lwm2m_list_count(reinterpret_cast<lwm2m_list_t *>(s->carrierValues));
      lwm2m_data_t *kids = lwm2m_data_new(n);
      if (kids == nullptr && n > 0) return COAP_500_INTERNAL_SERVER_ERROR;
      int i = 0;
      for (lwm2m_carrier_value *c = s->carrierValues; c != nullptr; c = c->next, i++) {
        kids[i].id = c->id;
        lwm2m_data_encode_int(c->value, &kids[i]);
      }
      d->type = LWM2M_TYPE_MULTIPLE_RESOURCE;
      d->value.asChildren.count = static_cast<uint32_t>(n);
      d->value.asChildren.array = kids;
      break;
    }
    default: return COAP_404_NOT_FOUND;
  }
  if (d->type == LWM2M_TYPE_UNDEFINED) return COAP_500_INTERNAL_SERVER_ERROR;
  return COAP_205_CONTENT;
}

// prv_set_int_value
bool set_int(const lwm2m_data_t *d, uint32_t *out, bool isLifetime) {
  int64_t v;
  if (!lwm2m_data_decode_int(d, &v) || v < 0 || v > 0xFFFFFFFFll) return false;
  if (isLifetime && v == 0) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool text_of(const lwm2m_data_t *d, const uint8_t **p, size_t *len) {
  if (d->type != LWM2M_TYPE_STRING && d->type != LWM2M_TYPE_OPAQUE) return false;
  *p = d->value.asBuffer.buffer;
  *len = d->value.asBuffer.length;
  return true;
}

uint8_t write_lifetime(server_instance *s, const lwm2m_data_t *d) {
  lock();
  uint32_t v;
  if (!set_int(d, &v, true)) {
    unlock();
    SRV_LOG(LWM2M_LOG_ERROR, " Couldn't set Lifetime result - %d", COAP_400_BAD_REQUEST);
    return COAP_400_BAD_REQUEST;
  }
  s->lifetime = v;
  SRV_LOG(LWM2M_LOG_INFO, " Lifetime of SSID: %d is %d", s->shortServerId, static_cast<int>(v));
  lwm2m_server_t *a = account_of(s);
  if (a != nullptr && a->lifetime != v) {
    a->lifetime = v;
    if (client_ready()) pending(s->shortServerId, LWM2M_UPDATE_LIFETIME | LWM2M_UPDATE_REGISTRATION);
    unlock();
    lwm2m_notify_client_event(14);
    SRV_LOG(LWM2M_LOG_INFO, "disable signal set for lifetime\n");
    if (lwm2m_cfg_hooks.raise_reg_progress != nullptr) lwm2m_cfg_hooks.raise_reg_progress();
    return COAP_204_CHANGED;
  }
  if (a != nullptr && client_ready()) lwm2m_changed_server_id = s->shortServerId;
  unlock();
  SRV_LOG(LWM2M_LOG_INFO, " Lifetime of SSID: %d is %d is same as previous.", s->shortServerId, static_cast<int>(v));
  return COAP_204_CHANGED;
}

uint8_t write_binding(server_instance *s, const lwm2m_data_t *d) {
  const uint8_t *p;
  size_t len;
  if (!text_of(d, &p, &len) || len < 1 || len > 4) {
    SRV_LOG(LWM2M_LOG_ERROR, " Invalid binding 400 result-");
    return COAP_400_BAD_REQUEST;
  }
  uint8_t bits = utils_stringToBinding(p, len);
  lwm2m_server_t *a = account_of(s);
  if (a != nullptr) {
    bool v10 = a->version < 1.05f;
    uint8_t refused = v10 ? (LWM2M_BINDING_N | LWM2M_BINDING_T) : LWM2M_BINDING_Q;
    if (bits == 0 || (bits & refused) != 0) {
      SRV_LOG(LWM2M_LOG_ERROR, " Couldn't set server binding 400 result");
      return COAP_400_BAD_REQUEST;
    }
    if (bits == a->binding) {
      SRV_LOG(LWM2M_LOG_INFO, " Binding mode of SSID[%d] is %d - same as previous value", s->shortServerId, bits);
      return COAP_204_CHANGED;
    }
    if (v10 && client_ready()) pending(s->shortServerId, LWM2M_UPDATE_BINDING | LWM2M_UPDATE_REGISTRATION);
    a->binding = bits;
  }
  memset(s->binding, 0, sizeof s->binding);
  memcpy(s->binding, p, len);
  SRV_LOG(LWM2M_LOG_INFO, " Binding mode for SSID[%d] is configured successfully to [%d]", s->shortServerId, bits);
  return COAP_204_CHANGED;
}

uint8_t write_apn_link(server_instance *s, const lwm2m_data_t *d) {
  uint32_t link;
  if (!lwm2m_data_decode_objlink(d, &link)) {
    SRV_LOG(LWM2M_LOG_ERROR, "Decoding APN link for SSID[%d] failed", s->shortServerId);
    return COAP_400_BAD_REQUEST;
  }
  if (link == 0) link = 0xFFFFFFFFu;
  lwm2m_server_t *a = account_of(s);
  if (a != nullptr && link != 0xFFFFFFFFu) {
    uint16_t obj = static_cast<uint16_t>(link >> 16);
    if (obj != 11) {
      SRV_LOG(LWM2M_LOG_ERROR, " Invalid object ID - %d 400 result ", obj);
      return COAP_400_BAD_REQUEST;
    }
    lwm2m_object_t *apn = lwm2m_find_object(lwm2m_client_context, 11);
    if (apn == nullptr || lwm2m_list_find(apn->instanceList, static_cast<uint16_t>(link & 0xFFFF)) == nullptr)
      return COAP_400_BAD_REQUEST;
  }
  s->apnLink = static_cast<int32_t>(link);
  if (a != nullptr) a->apnLink = link;
  SRV_LOG(LWM2M_LOG_INFO, "APN link[0x%x] for SSID[%d] configured successfully", link, s->shortServerId);
  return COAP_204_CHANGED;
}

uint8_t write_carrier(lwm2m_carrier_value **list, const lwm2m_data_t *d, uint16_t resInstId) {
  int64_t v;
  if (resInstId != LWM2M_NO_RES_INST) {
    if (!lwm2m_data_decode_int(d, &v) || v < 0 || v > 65535) return COAP_400_BAD_REQUEST;
    return resinst_set_u16(list, resInstId, static_cast<uint16_t>(v)) ? COAP_204_CHANGED
                                                                           : COAP_500_INTERNAL_SERVER_ERROR;
  }
  if (d->type != LWM2M_TYPE_MULTIPLE_RESOURCE) return COAP_400_BAD_REQUEST;
  lwm2m_carrier_value *fresh = nullptr;
  for (uint32_t i = 0; i < d->value.asChildren.count; i++) {
    const lwm2m_data_t *c = &d->value.asChildren.array[i];
    if (!lwm2m_data_decode_int(c, &v) || v < 0 || v > 65535) {
      free_carrier(fresh);
      return COAP_400_BAD_REQUEST;
    }
    SRV_LOG(LWM2M_LOG_INFO, "Custom value is %d, iteration %d\n", static_cast<int>(v), static_cast<int>(i));
    if (!resinst_set_u16(&fresh, c->id, static_cast<uint16_t>(v))) {
      free_carrier(fresh);
      return COAP_500_INTERNAL_SERVER_ERROR;
    }
  }
  free_carrier(*list);
  *list = fresh;
  return COAP_204_CHANGED;
}

uint8_t prv_server_write_resources(server_instance *s, const lwm2m_data_t *d, uint16_t resInstId, int numData) {
  lwm2m_server_t *a = account_of(s);
  uint32_t v;
  switch (d->id) {
    case 0: {
      int64_t id;
      if (!lwm2m_data_decode_int(d, &id) || id < 1 || id > 65534) {
        SRV_LOG(LWM2M_LOG_ERROR, " Invalid SSID %d result - %d", static_cast<int>(id), COAP_400_BAD_REQUEST);
        return COAP_400_BAD_REQUEST;
      }
      s->shortServerId = static_cast<uint16_t>(id);
      return COAP_204_CHANGED;
    }
    case 1: return write_lifetime(s, d);
    case 2:
    case 3:
      if (!set_int(d, &v, false)) {
        if (d->id == 2) SRV_LOG(LWM2M_LOG_ERROR, " Couldn't set MIN period %d result - %d", 0, COAP_400_BAD_REQUEST);
        return COAP_400_BAD_REQUEST;
      }
      if (d->id == 2) {
        s->defaultMinPeriod = v;
        if (a != nullptr) a->defaultMinPeriod = v;
      } else {
        s->defaultMaxPeriod = v;
        if (a != nullptr) a->defaultMaxPeriod = v;
      }
      lwm2m_changed_server_id = s->shortServerId;
      if (lwm2m_cfg_hooks.raise_obs_timing != nullptr) lwm2m_cfg_hooks.raise_obs_timing();
      return COAP_204_CHANGED;
    case 5:
      if (!set_int(d, &v, false)) {
        SRV_LOG(LWM2M_LOG_ERROR, " Couldn't set server timeout result - %d", COAP_400_BAD_REQUEST);
        return COAP_400_BAD_REQUEST;
      }
      s->disableTimeout = v;
      if (a != nullptr) a->disableTimeout = v;
      return COAP_204_CHANGED;
    case 6: {
      uint8_t b;
      if (!lwm2m_data_decode_bool(d, &b)) {
        SRV_LOG(LWM2M_LOG_ERROR, " Couldn't set server storing id 400 result ");
        return COAP_400_BAD_REQUEST;
      }
      s->storing = b;
      if (a != nullptr) a->storeNotifications = b;
      return COAP_204_CHANGED;
    }
    case 7: return write_binding(s, d);
    case 10: return write_apn_link(s, d);
    case 21: {
      uint8_t b;
      if (!lwm2m_data_decode_bool(d, &b)) return COAP_400_BAD_REQUEST;
      s->trigger = b;
      return COAP_204_CHANGED;
    }
    case 22: {
      const uint8_t *p;
      size_t len;
      if (!text_of(d, &p, &len) || len != 1) return COAP_400_BAD_REQUEST;
      uint8_t bits = utils_stringToBinding(p, len);
      if (a != nullptr && (bits == 0 || bits == LWM2M_BINDING_Q)) return COAP_400_BAD_REQUEST;
      s->preferredTransport[0] = static_cast<char>(p[0]);
      s->preferredTransport[1] = '\0';
      if (a != nullptr) a->preferredTransport = bits;
      SRV_LOG(LWM2M_LOG_INFO, "Preferred transport for SSID[%d] configured successfully to [%d]", s->shortServerId,
              bits);
      return COAP_204_CHANGED;
    }
    case 4:
    case 8: return COAP_405_METHOD_NOT_ALLOWED;
    case LWM2M_CARRIER_RES:
      if (carrier_mode()) return write_carrier(&s->carrierValues, d, resInstId);
      return COAP_204_CHANGED;
    default: return numData > 1 ? COAP_204_CHANGED : COAP_404_NOT_FOUND;
  }
}

void build_record(const server_instance *s, uint8_t valid, uint8_t *r) {
  memset(r, 0, kRec);
  memcpy(r, s->binding, 4);
  lwm2m_pr_put32(r + 8, s->lifetime);
  lwm2m_pr_put32(r + 12, s->defaultMinPeriod);
  lwm2m_pr_put32(r + 16, s->defaultMaxPeriod);
  lwm2m_pr_put32(r + 20, s->disableTimeout);
  lwm2m_pr_put16(r + 24, s->instanceId);
  lwm2m_pr_put16(r + 26, s->shortServerId);
  r[28] = s->storing;
  r[29] = valid;
  lwm2m_pr_put32(r + 32, static_cast<uint32_t>(s->apnLink));
  r[36] = s->trigger;
  r[37] = static_cast<uint8_t>(s->preferredTransport[0]);
  if (carrier_mode()) {
    int slot = 0;
    for (const lwm2m_carrier_value *c = s->carrierValues; c != nullptr && slot < kCarrierSlots; c = c->next, slot++) {
      uint8_t *e = r + 40 + slot * 6;
      e[0] = 1;
      lwm2m_pr_put16(e + 2, c->id);
      lwm2m_pr_put16(e + 4, c->value);
    }
  }
}

server_instance *from_record(const uint8_t *r) {
  auto *s = static_cast<server_instance *>(lwm2m_calloc(1, sizeof(server_instance)));
  if (s == nullptr) return nullptr;
  memcpy(s->binding, r, 4);
  s->lifetime = lwm2m_pr_get32(r + 8);
  s->defaultMinPeriod = lwm2m_pr_get32(r + 12);
  s->defaultMaxPeriod = lwm2m_pr_get32(r + 16);
  s->disableTimeout = lwm2m_pr_get32(r + 20);
  s->instanceId = lwm2m_pr_get16(r + 24);
  s->shortServerId = lwm2m_pr_get16(r + 26);
  s->storing = r[28];
  s->apnLink = static_cast<int32_t>(lwm2m_pr_get32(r + 32));
  s->trigger = r[36];
  s->preferredTransport[0] = static_cast<char>(r[37]);
  SRV_LOG(LWM2M_LOG_INFO, " Lifetime of SSID: %d is %d", s->shortServerId, static_cast<int>(s->lifetime));
  if (carrier_mode()) {
    for (int slot = 0; slot < kCarrierSlots; slot++) {
      const uint8_t *e = r + 40 + slot * 6;
      if (e[0] == 0) continue;
      if (!resinst_set_u16(&s->carrierValues, lwm2m_pr_get16(e + 2), lwm2m_pr_get16(e + 4))) {
        free_instance(s);
        return nullptr;
      }
    }
  }
  return s;
}

}  // namespace

extern "C" {

lwm2m_object_t *object_server_new(void) {
  auto *o = static_cast<lwm2m_object_t *>(lwm2m_calloc(1, sizeof(lwm2m_object_t)));
  if (o == nullptr) return nullptr;
  o->objID = 1;
  o->readFunc = prv_server_read;
  o->writeFunc = prv_server_write;
  o->executeFunc = prv_server_execute;
  o->createFunc = prv_server_create;
  o->deleteFunc = prv_server_delete;
  o->discoverFunc = prv_server_discover;
  return o;
}

void clean_server_object(lwm2m_object_t *object) {
  if (object == nullptr) return;
  auto *s = reinterpret_cast<server_instance *>(object->instanceList);
  while (s != nullptr) {
    server_instance *n = s->next;
    free_instance(s);
    s = n;
  }
  object->instanceList = nullptr;
}

void free_object_server(lwm2m_object_t *object) {
  if (object == nullptr) return;
  clean_server_object(object);
  lwm2m_free(object);
}

uint8_t prv_server_read(uint16_t instanceId, int *numData, lwm2m_data_t **dataArray, lwm2m_object_t *object,
                        uint16_t resInstId, lwm2m_server_t *) {
  if (numData == nullptr || dataArray == nullptr || object == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  server_instance *s = find(object, instanceId);
  if (s == nullptr) return COAP_404_NOT_FOUND;
  if (*numData == 0) {
    static const uint16_t kList[] = {0, 1, 2, 3, 5, 6, 7, 10, 21, 22};
    int n = 10;
    bool withCarrier = carrier_mode() && s->carrierValues != nullptr;
    *dataArray = lwm2m_data_new(withCarrier ? n + 1 : n);
    if (*dataArray == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
    for (int i = 0; i < n; i++) (*dataArray)[i].id = kList[i];
    if (withCarrier) (*dataArray)[n++].id = LWM2M_CARRIER_RES;
    *numData = n;
  }
  for (int i = 0; i < *numData; i++) {
    uint8_t rc = read_one(s, &(*dataArray)[i], resInstId);
    if (rc != COAP_205_CONTENT) return rc;
  }
  return COAP_205_CONTENT;
}

uint8_t prv_server_discover(uint16_t instanceId, int *numData, lwm2m_data_t **dataArray, lwm2m_object_t *object) {
  if (numData == nullptr || dataArray == nullptr || object == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  server_instance *s = find(object, instanceId);
  if (s == nullptr) return COAP_404_NOT_FOUND;
  auto make_carrier = [&](lwm2m_data_t *d) -> bool {
    int n = lwm2m_list_count(reinterpret_cast<lwm2m_list_t *>(s->carrierValues));
    lwm2m_data_t *kids = lwm2m_data_new(n);
    if (kids == nullptr && n > 0) return false;
    int i = 0;
    for (lwm2m_carrier_value *c = s->carrierValues; c != nullptr; c = c->next) kids[i++].id = c->id;
    d->type = LWM2M_TYPE_MULTIPLE_RESOURCE;
    d->value.asChildren.count = static_cast<uint32_t>(n);
    d->value.asChildren.array = kids;
    return true;
  };
  if (*numData == 0) {
    static const uint16_t kList[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 21, 22};
    int n = 12;
    *dataArray = lwm2m_data_new(carrier_mode() ? n + 1 : n);
    if (*dataArray == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
    for (int i = 0; i < n; i++) (*dataArray)[i].id = kList[i];
    if (carrier_mode()) {
      (*dataArray)[n].id = LWM2M_CARRIER_RES;
      *numData = n + 1;
      if (!make_carrier(&(*dataArray)[n])) return COAP_500_INTERNAL_SERVER_ERROR;
    } else {
      *numData = n;
    }
    return COAP_205_CONTENT;
  }
  for (int i = 0; i < *numData; i++) {
    lwm2m_data_t *d = &(*dataArray)[i];
    switch (d->id) {
      case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 10: case 21: case 22: break;
      case LWM2M_CARRIER_RES:
        if (!carrier_mode()) return COAP_404_NOT_FOUND;
        if (!make_carrier(d)) return COAP_500_INTERNAL_SERVER_ERROR;
        break;
      default: return COAP_404_NOT_FOUND;
    }
  }
  return COAP_205_CONTENT;
}

uint8_t prv_server_write(uint16_t instanceId, int numData, lwm2m_data_t *dataArray, lwm2m_object_t *object,
                         uint16_t resInstId, uint32_t arg1, uint32_t arg2) {
  if (dataArray == nullptr || object == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  server_instance *s = find(object, instanceId);
  if (s == nullptr) return COAP_404_NOT_FOUND;
  if (!from_client(arg1, arg2)) {
    for (int i = 0; i < numData; i++) {
      if (!writable_by_server(dataArray[i].id)) {
        SRV_LOG(LWM2M_LOG_ERROR, "LWM2M_LOG: failed for resource id %d\n", dataArray[i].id);
        SRV_LOG(LWM2M_LOG_ERROR, "LWM2M_LOG :Write operation failed due to write on non-writable resource. \n");
        return COAP_405_METHOD_NOT_ALLOWED;
      }
    }
  }
  for (int i = 0; i < numData; i++) {
    uint8_t rc = prv_server_write_resources(s, &dataArray[i], resInstId, numData);
    if (rc != COAP_204_CHANGED) return rc;
  }
  store_server_persistent_info(s, 1);
  return COAP_204_CHANGED;
}

uint8_t prv_server_execute(uint16_t instanceId, uint16_t resourceId, uint8_t *buffer, int length,
                           lwm2m_object_t *object) {
  if (object == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  server_instance *s = find(object, instanceId);
  lwm2m_server_t *a = s != nullptr ? account_of(s) : nullptr;
  if (a == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  switch (resourceId) {
    case 4: pending(s->shortServerId, LWM2M_UPDATE_DISABLED); return COAP_204_CHANGED;
    case 8:
      if (a->status != STATE_REGISTERED) return COAP_400_BAD_REQUEST;
      if (a->version >= 1.05f && length > 0) {
        if (length > 1 || buffer == nullptr || utils_stringToBinding(buffer, 1) == 0) return COAP_400_BAD_REQUEST;
        s->updateTransport = buffer[0];
        s->updateTransportPending = 1;
        // the transport chosen may need another APN: the connection is made again
        pending(s->shortServerId, lwm2m_apn_profile_changed(s->shortServerId) ? kPendingReconnect
                                                                              : LWM2M_UPDATE_REGISTRATION);
        return COAP_204_CHANGED;
      }
      pending(s->shortServerId, LWM2M_UPDATE_REGISTRATION);
      s->updateTransport = 0;
      s->updateTransportPending = 0;
      return COAP_204_CHANGED;
    case 0: case 1: case 2: case 3: case 5: case 6: case 7: return COAP_405_METHOD_NOT_ALLOWED;
    default: return COAP_404_NOT_FOUND;
  }
}

uint8_t prv_server_create(uint16_t instanceId, int numData, lwm2m_data_t *dataArray, lwm2m_object_t *object,
                          uint32_t arg) {
  if (object == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  if (find(object, instanceId) != nullptr) return COAP_400_BAD_REQUEST;
  bool fromServer = arg == 0;
  if (fromServer) {
    static const uint16_t kMandatory[] = {0, 1, 6, 7};
    for (uint16_t id : kMandatory) {
      bool present = false;
      for (int i = 0; i < numData && !present; i++) present = dataArray[i].id == id;
      if (!present) {
        SRV_LOG(LWM2M_LOG_ERROR, "LWM2M_LOG: failed for mandatory resource id %d \n", id);
        return COAP_400_BAD_REQUEST;
      }
    }
  }
  auto *s = static_cast<server_instance *>(lwm2m_calloc(1, sizeof(server_instance)));
  if (s == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  s->instanceId = instanceId;
  s->apnLink = -1;
  s->trigger = 1;
  object->instanceList = lwm2m_list_add(object->instanceList, reinterpret_cast<lwm2m_list_t *>(s));
  // A server's create passes the writability check; resource 0 is the
  // instance's identity and is set by the create itself.
  uint8_t rc = COAP_204_CHANGED;
  if (fromServer) {
    for (int i = 0; i < numData && rc == COAP_204_CHANGED; i++) {
      if (dataArray[i].id != 0 && !writable_by_server(dataArray[i].id)) {
        SRV_LOG(LWM2M_LOG_ERROR, "LWM2M_LOG :Creating instance failed \n");
        rc = COAP_400_BAD_REQUEST;
      }
    }
  }
  if (rc == COAP_204_CHANGED)
    rc = prv_server_write(instanceId, numData, dataArray, object, LWM2M_NO_RES_INST, LWM2M_WRITE_BOOTSTRAP,
                          LWM2M_WRITE_REPLACE);
  if (rc == COAP_204_CHANGED) return COAP_201_CREATED;
  prv_server_delete(instanceId, object);
  return COAP_400_BAD_REQUEST;
}

uint8_t prv_server_delete(uint16_t instanceId, lwm2m_object_t *object) {
  if (object == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  lwm2m_list_t *gone = nullptr;
  object->instanceList = lwm2m_list_remove_id(object->instanceList, instanceId, &gone);
  if (gone == nullptr) return COAP_404_NOT_FOUND;
  auto *s = reinterpret_cast<server_instance *>(gone);
  store_server_persistent_info(s, 0);
  free_instance(s);
  return COAP_202_DELETED;
}

int store_server_persistent_info(server_instance *instance, uint8_t valid) {
  if (instance == nullptr) return -1;
  uint8_t r[kRec];
  build_record(instance, valid, r);
  if (lwm2m_pr_put_record(LWM2M_SERVER_PR_FILE, instance->instanceId * kRec, r, kRec) != 0) {
    SRV_LOG(LWM2M_LOG_ERROR, "failed to store persistent value of server instance %u\n", instance->instanceId);
    return -1;
  }
  return 0;
}

int server_load_persistent_info(lwm2m_object_t *object) {
  if (object == nullptr) return -1;
  uint8_t *data = nullptr;
  int32_t len = lwm2m_pr_read_file(LWM2M_SERVER_PR_FILE, &data);
  if (len < 0) return -1;
  lwm2m_list_t *built = nullptr;
  int rc = 0;
  for (uint32_t at = 0; at < static_cast<uint32_t>(len); at += kRec) {
    if (static_cast<uint32_t>(len) - at < kRec) {
      rc = -1;
      break;
    }
    const uint8_t *r = data + at;
    if (r[29] == 0) continue;
    server_instance *s = from_record(r);
    if (s == nullptr) {
      rc = -1;
      break;
    }
    built = lwm2m_list_add(built, reinterpret_cast<lwm2m_list_t *>(s));
  }
  lwm2m_free(data);
  for (lwm2m_list_t *p = built; p != nullptr;) {
    lwm2m_list_t *n = p->next;
    if (rc != 0) {
      free_instance(reinterpret_cast<server_instance *>(p));
    } else {
      p->next = nullptr;
      object->instanceList = lwm2m_list_add(object->instanceList, p);
    }
    p = n;
  }
  return rc;
}

void update_isRegistered_for_server(lwm2m_object_t *object, uint16_t shortID, uint16_t value) {
  if (object == nullptr) return;
  for (lwm2m_list_t *p = object->instanceList; p != nullptr; p = p->next) {
    auto *s = reinterpret_cast<server_instance *>(p);
    if (s->shortServerId != shortID) continue;
    if (resinst_set_u16(&s->carrierValues, 0, value)) store_server_persistent_info(s, 1);
    return;
  }
}

uint16_t get_serverobj_hold_off_time(lwm2m_object_t *object, uint16_t instanceId) {
  server_instance *s = object != nullptr ? find(object, instanceId) : nullptr;
  if (s == nullptr) return 0;
  auto *c = reinterpret_cast<lwm2m_carrier_value *>(
      lwm2m_list_find(reinterpret_cast<lwm2m_list_t *>(s->carrierValues), 1));
  return c != nullptr ? c->value : 0;
}

int lwm2m_change_value_by_path(const char *path, const char *value, size_t length) {
  if (g_object_list == nullptr || path == nullptr) return 0;
  lwm2m_uri_t uri{};
  if (uri_from_text(path, strlen(path), &uri) == 0) return 0;
  if (lwm2m_cfg_hooks.value_changed == nullptr) return 0;
  return lwm2m_cfg_hooks.value_changed(g_object_list, &uri, value, length);
}

void lwm2m_set_object_list(void *objectList) {
  if (objectList != nullptr) g_object_list = objectList;
}

void lwm2m_clear_object_list(void) { g_object_list = nullptr; }

void lwm2m_server_reg_trigger(uint16_t shortID, uint8_t *trigger, uint8_t *param, int clear) {
  if (trigger == nullptr || param == nullptr) return;
  *trigger = *param = 0;
  lwm2m_object_t *o = lwm2m_client_context != nullptr ? lwm2m_find_object(lwm2m_client_context, 1) : nullptr;
  if (o == nullptr) return;
  for (lwm2m_list_t *p = o->instanceList; p != nullptr; p = p->next) {
    auto *s = reinterpret_cast<server_instance *>(p);
    if (s->shortServerId != shortID) continue;
    *trigger = s->updateTransportPending;
    if (s->updateTransportPending) *param = utils_stringToBinding(&s->updateTransport, 1);
    if (clear) s->updateTransportPending = 0;
    return;
  }
}

}  // extern "C"
