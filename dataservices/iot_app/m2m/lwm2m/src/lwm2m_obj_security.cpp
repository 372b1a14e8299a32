// The security object (0): one instance per server account. Keys and
// certificates go to the credential store once an instance is stored; the
// instance's file "/datatx/lwm2m/security_obj_pr" never holds key material.
#include <string.h>

#include "lwm2m_client_cfg.h"

#define SEC_FILE "lwm2m_obj_security.c"
#define SEC_LOG(level, ...) lwm2m_log(SEC_FILE, __LINE__, level, __VA_ARGS__)

extern "C" {
int (*lwm2m_security_store_hook)(security_instance *instance, uint16_t shortID);
}

namespace {

constexpr uint32_t kRec = LWM2M_SECURITY_RECORD_SIZE;
constexpr int kCarrierSlots = 10;

bool carrier_mode() { return lwm2m_client_settings.carrier_type != 0; }

security_instance *find(lwm2m_object_t *o, uint16_t id) {
  return reinterpret_cast<security_instance *>(lwm2m_list_find(o->instanceList, id));
}

uint16_t carrier_get(const security_instance *s, uint16_t id, bool *present) {
  for (const lwm2m_carrier_value *c = s->carrierValues; c != nullptr; c = c->next) {
    if (c->id == id) {
      *present = true;
      return c->value;
    }
  }
  *present = false;
  return 0;
}

void free_carrier(lwm2m_carrier_value *list) {
  while (list != nullptr) {
    lwm2m_carrier_value *n = list->next;
    lwm2m_free(list);
    list = n;
  }
}

void free_bytes(uint8_t **p, uint16_t *len) {
  lwm2m_free(*p);
  *p = nullptr;
  *len = 0;
}

void free_instance(security_instance *s) {
  lwm2m_free(s->uri);
  lwm2m_free(s->smsNumber);
  free_bytes(&s->publicIdentity, &s->publicIdLen);
  free_bytes(&s->serverPublicKey, &s->serverPublicKeyLen);
  free_bytes(&s->secretKey, &s->secretKeyLen);
  free_carrier(s->carrierValues);
  lwm2m_free(s);
}

uint8_t read_one(security_instance *s, lwm2m_data_t *d, uint16_t resInstId) {
  switch (d->id) {
    case 0: lwm2m_data_encode_string(s->uri != nullptr ? s->uri : "", d); break;
    case 1: lwm2m_data_encode_bool(s->isBootstrap, d); break;
    case 2: lwm2m_data_encode_int(s->securityMode, d); break;
    case 3: lwm2m_data_encode_opaque(s->publicIdentity, s->publicIdLen, d); break;
    case 4: lwm2m_data_encode_opaque(s->serverPublicKey, s->serverPublicKeyLen, d); break;
    case 5: lwm2m_data_encode_opaque(s->secretKey, s->secretKeyLen, d); break;
    case 6: lwm2m_data_encode_int(s->smsSecurityMode, d); break;
    case 7:
    case 8: lwm2m_data_encode_opaque(nullptr, 0, d); break;
    case 9: lwm2m_data_encode_string(s->smsNumber != nullptr ? s->smsNumber : "", d); break;
    case 10: lwm2m_data_encode_int(s->shortID, d); break;
    case 11: lwm2m_data_encode_int(s->clientHoldOffTime, d); break;
    case LWM2M_CARRIER_RES: {
      if (!carrier_mode()) return COAP_404_NOT_FOUND;
      if (resInstId != LWM2M_NO_RES_INST) {
        bool present;
        uint16_t v = carrier_get(s, resInstId, &present);
        if (!present) return COAP_404_NOT_FOUND;
        lwm2m_data_encode_int(v, d);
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

bool int_in(const lwm2m_data_t *d, int64_t lo, int64_t hi, int64_t *v) {
  return lwm2m_data_decode_int(d, v) && *v >= lo && *v <= hi;
}

uint8_t set_bytes(const lwm2m_data_t *d, uint8_t **p, uint16_t *len) {
  if (d->type != LWM2M_TYPE_OPAQUE && d->type != LWM2M_TYPE_STRING) return COAP_400_BAD_REQUEST;
  if (d->value.asBuffer.length > 0xFFFF) return COAP_400_BAD_REQUEST;
  uint8_t *copy = nullptr;
  if (d->value.asBuffer.length > 0) {
    copy = static_cast<uint8_t *>(lwm2m_malloc(d->value.asBuffer.length));
    if (copy == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
    memcpy(copy, d->value.asBuffer.buffer, d->value.asBuffer.length);
  }
  lwm2m_free(*p);
  *p = copy;
  *len = static_cast<uint16_t>(d->value.asBuffer.length);
  return COAP_204_CHANGED;
}

uint8_t set_text(const lwm2m_data_t *d, char **field) {
  if (d->type != LWM2M_TYPE_OPAQUE && d->type != LWM2M_TYPE_STRING) return COAP_400_BAD_REQUEST;
  auto *copy = static_cast<char *>(lwm2m_malloc(d->value.asBuffer.length + 1));
  if (copy == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  if (d->value.asBuffer.length > 0) memcpy(copy, d->value.asBuffer.buffer, d->value.asBuffer.length);
  copy[d->value.asBuffer.length] = '\0';
  lwm2m_free(*field);
  *field = copy;
  return COAP_204_CHANGED;
}

uint8_t write_carrier(lwm2m_carrier_value **list, const lwm2m_data_t *d, uint16_t resInstId) {
  int64_t v;
  if (resInstId != LWM2M_NO_RES_INST) {
    if (!int_in(d, 0, 65535, &v)) return COAP_400_BAD_REQUEST;
    return resinst_set_u16(list, resInstId, static_cast<uint16_t>(v)) ? COAP_204_CHANGED
                                                                           : COAP_500_INTERNAL_SERVER_ERROR;
  }
  if (d->type != LWM2M_TYPE_MULTIPLE_RESOURCE) return COAP_400_BAD_REQUEST;
  lwm2m_carrier_value *fresh = nullptr;
  for (uint32_t i = 0; i < d->value.asChildren.count; i++) {
    const lwm2m_data_t *c = &d->value.asChildren.array[i];
    if (!int_in(c, 0, 65535, &v)) {
      free_carrier(fresh);
      return COAP_400_BAD_REQUEST;  // the previous values stay
    }
    if (!resinst_set_u16(&fresh, c->id, static_cast<uint16_t>(v))) {
      free_carrier(fresh);
      return COAP_500_INTERNAL_SERVER_ERROR;
    }
  }
  free_carrier(*list);
  *list = fresh;
  return COAP_204_CHANGED;
}

uint8_t write_one(security_instance *s, const lwm2m_data_t *d, uint16_t resInstId, int numData) {
  int64_t v;
  switch (d->id) {
    case 0: return set_text(d, &s->uri);
    case 1: {
      uint8_t b;
      if (!lwm2m_data_decode_bool(d, &b)) return COAP_400_BAD_REQUEST;
      s->isBootstrap = b;
      if (b && !resinst_set_u16(&s->carrierValues, 0, 10)) return COAP_500_INTERNAL_SERVER_ERROR;
      return COAP_204_CHANGED;
    }
    case 2:
      if (!int_in(d, 0, 3, &v)) return COAP_400_BAD_REQUEST;
      s->securityMode = static_cast<uint8_t>(v);
      return COAP_204_CHANGED;
    case 3: return set_bytes(d, &s->publicIdentity, &s->publicIdLen);
    case 4: return set_bytes(d, &s->serverPublicKey, &s->serverPublicKeyLen);
    case 5: return set_bytes(d, &s->secretKey, &s->secretKeyLen);
    case 6:
    case 7:
    case 8: return COAP_204_CHANGED;
    case 9: {
      uint8_t rc = set_text(d, &s->smsNumber);
      if (rc == COAP_204_CHANGED) SEC_LOG(LWM2M_LOG_INFO, "SMS Number : %s\n", s->smsNumber);
      return rc;
    }
    case 10:
      if (!int_in(d, 0, 65535, &v)) return COAP_400_BAD_REQUEST;
      s->shortID = static_cast<uint16_t>(v);
      SEC_LOG(LWM2M_LOG_INFO, "fun [%s]  short server id is %d\n", __func__, s->shortID);
      return COAP_204_CHANGED;
    case 11:
      if (!int_in(d, 0, 65535, &v)) return COAP_400_BAD_REQUEST;
      s->clientHoldOffTime = static_cast<uint32_t>(v);
      return COAP_204_CHANGED;
    case LWM2M_CARRIER_RES:
      if (carrier_mode()) return write_carrier(&s->carrierValues, d, resInstId);
      [[fallthrough]];
    default: return numData > 1 ? COAP_204_CHANGED : COAP_404_NOT_FOUND;
  }
}

bool covered_by_rootca(const security_instance *s) {
  uint8_t m = lwm2m_client_settings.lwm2m_rootca_support_mode;
  return m == 3 || (m == 1 && s->isBootstrap) || (m == 2 && !s->isBootstrap);
}

void hand_over_credentials(security_instance *s) {
  if (s->securityMode != 0 && s->securityMode != 2) return;
  bool keysInMemory = (s->publicIdentity != nullptr && s->secretKey != nullptr) || s->serverPublicKey != nullptr;
  if (s->clientCertName[0] != '\0' && (s->serverCertName[0] != '\0' || covered_by_rootca(s)) && !keysInMemory)
    return;
  if (lwm2m_client_context == nullptr) return;
  if (lwm2m_security_store_hook == nullptr) return;
  if (lwm2m_security_store_hook(s, s->shortID) != 0) {
    SEC_LOG(LWM2M_LOG_ERROR, "lwm2m_ssl_security_store failed \n");
    return;
  }
  bool clientKeys = s->publicIdentity != nullptr && s->secretKey != nullptr;
  if (s->credentialOrigin != LWM2M_SEC_ORIGIN_NETWORK) {
    s->credentialOrigin = clientKeys ? LWM2M_SEC_ORIGIN_NETWORK : LWM2M_SEC_ORIGIN_LOCAL;
    SEC_LOG(LWM2M_LOG_INFO, "%s",
            clientKeys ? "cert stored from network(client initiated bootstrap)" : "cert stored from local preloaded");
  }
  if (clientKeys) {
    SEC_LOG(LWM2M_LOG_INFO, "Freeing client security credentials after succesfully stored in secure location");
    free_bytes(&s->publicIdentity, &s->publicIdLen);
    free_bytes(&s->secretKey, &s->secretKeyLen);
  }
  if (s->serverPublicKey != nullptr) {
    SEC_LOG(LWM2M_LOG_INFO, "Freeing server security credentials after succesfully stored in secure location");
    free_bytes(&s->serverPublicKey, &s->serverPublicKeyLen);
  }
}

void build_record(const security_instance *s, uint8_t valid, uint8_t *r) {
  memset(r, 0, kRec);
  memcpy(r, LWM2M_SECURITY_MAGIC, sizeof LWM2M_SECURITY_MAGIC);
  memcpy(r + 16, s->clientCertName, 63);
  memcpy(r + 80, s->serverCertName, 63);
  size_t uriLen = s->uri != nullptr ? strnlen(s->uri, 127) : 0;
  if (uriLen > 0) memcpy(r + 144, s->uri, uriLen);
  lwm2m_pr_put16(r + 272, s->instanceId);
  lwm2m_pr_put16(r + 274, s->shortID);
  lwm2m_pr_put16(r + 282, static_cast<uint16_t>(uriLen));
  r[284] = s->isBootstrap;
  r[285] = valid;
  r[286] = s->securityMode;
  lwm2m_pr_put16(r + 288, static_cast<uint16_t>(s->clientHoldOffTime));
  size_t smsLen = s->smsNumber != nullptr ? strnlen(s->smsNumber, 31) : 0;
  if (smsLen > 0) memcpy(r + 290, s->smsNumber, smsLen);
  r[322] = static_cast<uint8_t>(smsLen);
  if (lwm2m_config.PER_BOOTSTRAP_FEAT) {
    int slot = 0;
    for (const lwm2m_carrier_value *c = s->carrierValues; c != nullptr && slot < kCarrierSlots; c = c->next, slot++) {
      uint8_t *e = r + 324 + slot * 6;
      e[0] = 1;
      lwm2m_pr_put16(e + 2, c->id);
      lwm2m_pr_put16(e + 4, c->value);
    }
  }
  r[384] = s->credentialOrigin;
}

security_instance *from_record(const uint8_t *r) {
  auto *s = static_cast<security_instance *>(lwm2m_calloc(1, sizeof(security_instance)));
  if (s == nullptr) return nullptr;
  memcpy(s->clientCertName, r + 16, 63);
  memcpy(s->serverCertName, r + 80, 63);
  uint16_t uriLen = lwm2m_pr_get16(r + 282);
  if (uriLen > 127) uriLen = 127;
  s->uri = static_cast<char *>(lwm2m_calloc(1, uriLen + 1u));
  uint8_t smsLen = r[322] > 31 ? 31 : r[322];
  s->smsNumber = static_cast<char *>(lwm2m_calloc(1, smsLen + 1u));
  if (s->uri == nullptr || s->smsNumber == nullptr) {
    free_instance(s);
    return nullptr;
  }
  memcpy(s->uri, r + 144, uriLen);
  memcpy(s->smsNumber, r + 290, smsLen);
  s->instanceId = lwm2m_pr_get16(r + 272);
  s->shortID = lwm2m_pr_get16(r + 274);
  s->isBootstrap = r[284];
  s->securityMode = r[286];
  s->clientHoldOffTime = lwm2m_pr_get16(r + 288);
  s->credentialOrigin = r[384];
  if (lwm2m_config.PER_BOOTSTRAP_FEAT) {
    for (int slot = 0; slot < kCarrierSlots; slot++) {
      const uint8_t *e = r + 324 + slot * 6;
      if (e[0] == 0) continue;
      if (!resinst_set_u16(&s->carrierValues, lwm2m_pr_get16(e + 2), lwm2m_pr_get16(e + 4))) {
        free_instance(s);
        return nullptr;
      }
    }
  }
  return s;
}

void set_bootstrapped(security_instance *s) {
  if (resinst_set_u16(&s->carrierValues, 1, 1)) store_security_persistent_info(s, 1);
}

}  // namespace

extern "C" {

lwm2m_object_t *object_security_new(void) {
  auto *o = static_cast<lwm2m_object_t *>(lwm2m_calloc(1, sizeof(lwm2m_object_t)));
  if (o == nullptr) return nullptr;
  o->objID = 0;
  o->readFunc = prv_security_read;
  o->writeFunc = prv_security_write;
  o->createFunc = prv_security_create;
  o->deleteFunc = prv_security_delete;
  return o;
}

void clean_security_object(lwm2m_object_t *object) {
  if (object == nullptr) return;
  auto *s = reinterpret_cast<security_instance *>(object->instanceList);
  while (s != nullptr) {
    security_instance *n = s->next;
    free_instance(s);
    s = n;
  }
  object->instanceList = nullptr;
}

void free_object_security(lwm2m_object_t *object) {
  if (object == nullptr) return;
  clean_security_object(object);
  lwm2m_free(object);
}

uint8_t prv_security_read(uint16_t instanceId, int *numData, lwm2m_data_t **dataArray, lwm2m_object_t *object,
                          uint16_t resInstId, lwm2m_server_t *) {
  if (numData == nullptr || dataArray == nullptr || object == nullptr) {
    SEC_LOG(LWM2M_LOG_ERROR, "fun [%s] file [%s]  Passed  Argument is NULL\n", __func__, SEC_FILE);
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  security_instance *s = find(object, instanceId);
  if (s == nullptr) return COAP_404_NOT_FOUND;
  if (*numData == 0) {
    bool withCarrier = carrier_mode() && s->carrierValues != nullptr;
    int n = withCarrier ? 13 : 12;
    *dataArray = lwm2m_data_new(n);
    if (*dataArray == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
    *numData = n;
    for (int i = 0; i < 12; i++) (*dataArray)[i].id = static_cast<uint16_t>(i);
    if (withCarrier) (*dataArray)[12].id = LWM2M_CARRIER_RES;
  }
  for (int i = 0; i < *numData; i++) {
    uint8_t rc = read_one(s, &(*dataArray)[i], resInstId);
    if (rc != COAP_205_CONTENT) return rc;
  }
  return COAP_205_CONTENT;
}

uint8_t prv_security_write(uint16_t instanceId, int numData, lwm2m_data_t *dataArray, lwm2m_object_t *object,
                           uint16_t resInstId, uint32_t, uint32_t) {
  if (dataArray == nullptr || object == nullptr) {
    SEC_LOG(LWM2M_LOG_ERROR, "fun [%s] file [%s]  Passed  Argument is NULL\n", __func__, SEC_FILE);
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  security_instance *s = find(object, instanceId);
  if (s == nullptr) return COAP_404_NOT_FOUND;
  for (int i = 0; i < numData; i++) {
    uint8_t rc = write_one(s, &dataArray[i], resInstId, numData);
    if (rc != COAP_204_CHANGED) {
      SEC_LOG(LWM2M_LOG_ERROR, "failed to write on resource id %d\n", dataArray[i].id);
      return rc;
    }
  }
  store_security_persistent_info(s, 1);
  return COAP_204_CHANGED;
}

uint8_t prv_security_create(uint16_t instanceId, int numData, lwm2m_data_t *dataArray, lwm2m_object_t *object,
                            uint32_t) {
  if (object == nullptr) {
    SEC_LOG(LWM2M_LOG_ERROR, "fun [%s] file [%s]  Passed  Argument is NULL\n", __func__, SEC_FILE);
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  if (find(object, instanceId) != nullptr) return COAP_400_BAD_REQUEST;
  auto *s = static_cast<security_instance *>(lwm2m_calloc(1, sizeof(security_instance)));
  if (s == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  s->instanceId = instanceId;
  object->instanceList = lwm2m_list_add(object->instanceList, reinterpret_cast<lwm2m_list_t *>(s));
  uint8_t rc = prv_security_write(instanceId, numData, dataArray, object, LWM2M_NO_RES_INST, LWM2M_WRITE_BOOTSTRAP,
                                  LWM2M_WRITE_REPLACE);
  if (rc == COAP_204_CHANGED) return COAP_201_CREATED;
  SEC_LOG(LWM2M_LOG_ERROR, "failed to create security  instance for id %d  so deleting instance \n", instanceId);
  prv_security_delete(instanceId, object);
  return COAP_400_BAD_REQUEST;
}

uint8_t prv_security_delete(uint16_t instanceId, lwm2m_object_t *object) {
  if (object == nullptr) {
    SEC_LOG(LWM2M_LOG_ERROR, "fun [%s] file [%s]  Passed  Argument is NULL\n", __func__, SEC_FILE);
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  lwm2m_list_t *gone = nullptr;
  object->instanceList = lwm2m_list_remove_id(object->instanceList, instanceId, &gone);
  if (gone == nullptr) return COAP_404_NOT_FOUND;
  auto *s = reinterpret_cast<security_instance *>(gone);
  store_security_persistent_info(s, 0);
  free_instance(s);
  return COAP_202_DELETED;
}

int store_security_persistent_info(security_instance *instance, uint8_t valid) {
  if (instance == nullptr) {
    SEC_LOG(LWM2M_LOG_ERROR, "passed null params\n");
    return -1;
  }
  SEC_LOG(LWM2M_LOG_INFO, "In store_security_persistent_info\n");
  if (valid) hand_over_credentials(instance);
  uint8_t r[kRec];
  build_record(instance, valid, r);
  SEC_LOG(LWM2M_LOG_INFO, "Certificate/psk file name:%s Server_cert Name:%s\n", instance->clientCertName,
          instance->serverCertName);
  int rc = lwm2m_pr_put_record(LWM2M_SECURITY_PR_FILE, instance->instanceId * kRec, r, kRec);
  if (rc == -2) {
    SEC_LOG(LWM2M_LOG_ERROR, "failed to open security persistence file\n");
    return -1;
  }
  if (rc != 0) {
    SEC_LOG(LWM2M_LOG_ERROR, "failed to store persistent value of security instance %u\n", instance->instanceId);
    return -1;
  }
  return 0;
}

int security_load_persistent_info(lwm2m_object_t *object) {
  if (object == nullptr) {
    SEC_LOG(LWM2M_LOG_ERROR, "null args passed\n");
    return -1;
  }
  uint8_t *data = nullptr;
  int32_t len = lwm2m_pr_read_file(LWM2M_SECURITY_PR_FILE, &data);
  if (len < 0) {
    SEC_LOG(LWM2M_LOG_ERROR, "failed to open security persistence file \n");
    return -1;
  }
  lwm2m_list_t *built = nullptr;
  int rc = 0;
  for (uint32_t at = 0; at < static_cast<uint32_t>(len); at += kRec) {
    if (static_cast<uint32_t>(len) - at < kRec) {
      rc = -1;  // a record cut short
      break;
    }
    const uint8_t *r = data + at;
    if (r[285] == 0) continue;
    if (memcmp(r, LWM2M_SECURITY_MAGIC, sizeof LWM2M_SECURITY_MAGIC) != 0) {
      SEC_LOG(LWM2M_LOG_ERROR, "Security persistence doesn't match. So resetting persistence files\n");
      lwm2m_free(data);
      data = nullptr;
      lwm2m_purge_persistence();
      rc = -1;
      break;
    }
    security_instance *s = from_record(r);
    if (s == nullptr) {
      rc = -1;
      break;
    }
    built = lwm2m_list_add(built, reinterpret_cast<lwm2m_list_t *>(s));
  }
  lwm2m_free(data);
  if (rc != 0) {
    for (lwm2m_list_t *p = built; p != nullptr;) {
      lwm2m_list_t *n = p->next;
      free_instance(reinterpret_cast<security_instance *>(p));
      p = n;
    }
    return -1;
  }
  for (lwm2m_list_t *p = built; p != nullptr;) {
    lwm2m_list_t *n = p->next;
    p->next = nullptr;
    object->instanceList = lwm2m_list_add(object->instanceList, p);
    p = n;
  }
  return 0;
}

char *get_server_uri(lwm2m_object_t *object, uint16_t instanceId) {
  if (object == nullptr) return nullptr;
  security_instance *s = find(object, instanceId);
  if (s == nullptr || s->uri == nullptr) return nullptr;
  return lwm2m_strdup(s->uri);
}

uint8_t get_serverobj_isbootstrapped(lwm2m_object_t *object, uint16_t instanceId) {
  security_instance *s = object != nullptr ? find(object, instanceId) : nullptr;
  if (s == nullptr) {
    SEC_LOG(LWM2M_LOG_INFO, "NO INSTANCE FOUND FOR secObjInstID -> %d \n", instanceId);
    return 0;
  }
  bool present;
  return carrier_get(s, 1, &present) != 0 ? 1 : 0;
}

void update_security_credential(lwm2m_context_t *ctx) {
  if (ctx == nullptr) {
    SEC_LOG(LWM2M_LOG_ERROR, "LWM2M Context is null\n");
    return;
  }
  lwm2m_object_t *o = lwm2m_find_object(ctx, 0);
  if (o == nullptr) {
    SEC_LOG(LWM2M_LOG_ERROR, "NO Sec object found from the context\n");
    return;
  }
  SEC_LOG(LWM2M_LOG_INFO, "update_security_credential \n");
  for (lwm2m_list_t *p = o->instanceList; p != nullptr; p = p->next)
    store_security_persistent_info(reinterpret_cast<security_instance *>(p), 1);
}

void update_security_isbootstrap_flag(lwm2m_object_t *object) {
  if (object == nullptr) return;
  for (lwm2m_list_t *p = object->instanceList; p != nullptr; p = p->next) {
    auto *s = reinterpret_cast<security_instance *>(p);
    if (s->uri != nullptr && !s->isBootstrap) set_bootstrapped(s);
  }
}

void update_isbootstrap_feild_for_security_instance(lwm2m_object_t *object, uint16_t instanceId) {
  security_instance *s = object != nullptr ? find(object, instanceId) : nullptr;
  if (s == nullptr) {
    SEC_LOG(LWM2M_LOG_ERROR, "In fun [%s] instance list is NULL\n", __func__);
    return;
  }
  set_bootstrapped(s);
}

}  // extern "C"
