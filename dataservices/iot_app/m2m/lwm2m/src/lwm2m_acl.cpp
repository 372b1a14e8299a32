// The access control object (2): one instance per protected object or
// object instance, its owner and the rights of each server. The dispatch
// decides with these instances through the context's two references, which
// this file keeps pointing into the instance list. Instances live in
// "/datatx/lwm2m/acl_obj_pr" as fixed records at instanceId x 34.
#include <string.h>

#include <initializer_list>

#include "efs.h"
#include "lwm2m_service.h"

#define ACL_SRC "lwm2m_acl.c"
#define NULL_ARG(name) \
  lwm2m_log(ACL_SRC, __LINE__, LWM2M_LOG_ERROR, "fun [%s] file [%s]  Passed  Argument is NULL\n", name, ACL_SRC)

namespace {

enum : uint16_t { kResObject = 0, kResInstance = 1, kResAcl = 2, kResOwner = 3 };
constexpr uint32_t kWriteReplace = 3;

acc_ctrl_oi_t *find_instance(lwm2m_object_t *object, uint16_t id) {
  return reinterpret_cast<acc_ctrl_oi_t *>(lwm2m_list_find(object->instanceList, id));
}

bool client_bootstrapping() {
  lwm2m_context_t *ctx = lwm2m_client_context;
  return ctx != nullptr && (ctx->state == STATE_BOOTSTRAP_REQUIRED || ctx->state == STATE_BOOTSTRAPPING);
}

bool owner_may_be_unset() {
  lwm2m_context_t *ctx = lwm2m_client_context;
  return ctx == nullptr || ctx->state == STATE_INITIAL || client_bootstrapping();
}

void free_acl(acc_ctrl_ri_t *list) { lwm2m_list_free(reinterpret_cast<lwm2m_list_t *>(list)); }

void free_instance(acc_ctrl_oi_t *inst) {
  free_acl(inst->accCtrlValList);
  lwm2m_free(inst);
}

// The context's references follow the instance list.
void refresh(lwm2m_object_t *object) {
  if (lwm2m_client_context != nullptr) acc_ctrl_refresh_cursors(lwm2m_client_context, object);
}

uint8_t set_tlv(lwm2m_data_t *d, const acc_ctrl_oi_t *inst, uint16_t resInstId) {
  switch (d->id) {
    case kResObject: lwm2m_data_encode_int(inst->objectId, d); return COAP_205_CONTENT;
    case kResInstance: lwm2m_data_encode_int(inst->objectInstId, d); return COAP_205_CONTENT;
    case kResOwner: lwm2m_data_encode_int(inst->accCtrlOwner, d); return COAP_205_CONTENT;
    case kResAcl: {
      if (resInstId != LWM2M_NO_RES_INST) {
        auto *e = reinterpret_cast<acc_ctrl_ri_t *>(
            lwm2m_list_find(reinterpret_cast<lwm2m_list_t *>(inst->accCtrlValList), resInstId));
        if (e == nullptr) return COAP_404_NOT_FOUND;
        lwm2m_data_encode_int(e->value, d);
        return COAP_205_CONTENT;
      }
      uint16_t n = lwm2m_list_count(reinterpret_cast<lwm2m_list_t *>(inst->accCtrlValList));
      if (n == 0) return COAP_404_NOT_FOUND;
      lwm2m_data_t *children = lwm2m_data_new(n);
      if (children == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
      int k = 0;
      for (acc_ctrl_ri_t *e = inst->accCtrlValList; e != nullptr; e = e->next, k++) {
        children[k].id = e->id;
        lwm2m_data_encode_int(e->value, &children[k]);
      }
      lwm2m_data_encode_instances(children, n, d);
      d->type = LWM2M_TYPE_MULTIPLE_RESOURCE;
      return COAP_205_CONTENT;
    }
    default: return COAP_404_NOT_FOUND;
  }
}

uint8_t check_writable(int numData, const lwm2m_data_t *data, bool bootstrap) {
  for (int i = 0; i < numData; i++) {
    if (data[i].id == kResAcl || data[i].id == kResOwner || bootstrap) continue;
    lwm2m_log(ACL_SRC, __LINE__, LWM2M_LOG_ERROR, "failed for resource id %d\n", data[i].id);
    return COAP_405_METHOD_NOT_ALLOWED;
  }
  return COAP_204_CHANGED;
}

bool decode_in_range(const lwm2m_data_t *d, int64_t low, int64_t high, int64_t *out) {
  return lwm2m_data_decode_int(d, out) == 1 && *out >= low && *out <= high;
}

// A copy of the list, so that a failed write leaves the ACL as it was.
bool copy_acl(const acc_ctrl_ri_t *from, acc_ctrl_ri_t **to) {
  *to = nullptr;
  for (const acc_ctrl_ri_t *e = from; e != nullptr; e = e->next)
    if (!resinst_set_u16(to, e->id, e->value)) {
      free_acl(*to);
      *to = nullptr;
      return false;
    }
  return true;
}

uint8_t write_acl(acc_ctrl_oi_t *inst, const lwm2m_data_t *d, uint16_t resInstId, uint32_t writeType) {
  int64_t v = 0;
  if (resInstId != LWM2M_NO_RES_INST) {
    if (!decode_in_range(d, 0, 255, &v)) return COAP_400_BAD_REQUEST;
    return prv_add_ac_val(inst, resInstId, static_cast<uint16_t>(v)) ? COAP_204_CHANGED
                                                                     : COAP_500_INTERNAL_SERVER_ERROR;
  }
  if (d->type != LWM2M_TYPE_MULTIPLE_RESOURCE) return COAP_400_BAD_REQUEST;
  if (d->value.asChildren.count == 0) return COAP_204_CHANGED;
  acc_ctrl_oi_t work = *inst;
  work.accCtrlValList = nullptr;
  if (writeType != kWriteReplace && !copy_acl(inst->accCtrlValList, &work.accCtrlValList))
    return COAP_500_INTERNAL_SERVER_ERROR;
  for (uint32_t k = 0; k < d->value.asChildren.count; k++) {
    const lwm2m_data_t *c = &d->value.asChildren.array[k];
    uint8_t r = COAP_204_CHANGED;
    if (!decode_in_range(c, 0, 255, &v))
      r = COAP_400_BAD_REQUEST;
    else if (!prv_add_ac_val(&work, c->id, static_cast<uint16_t>(v)))
      r = COAP_500_INTERNAL_SERVER_ERROR;
    if (r != COAP_204_CHANGED) {
      free_acl(work.accCtrlValList);
      return r;
    }
  }
  free_acl(inst->accCtrlValList);
  inst->accCtrlValList = work.accCtrlValList;
  return COAP_204_CHANGED;
}

uint8_t write_resources(acc_ctrl_oi_t *inst, int numData, const lwm2m_data_t *data, bool bootstrap,
                        uint16_t resInstId, uint32_t writeType) {
  uint8_t r = COAP_204_CHANGED;
  int64_t v = 0;
  for (int i = 0; i < numData && r == COAP_204_CHANGED; i++) {
    const lwm2m_data_t *d = &data[i];
    switch (d->id) {
      case kResObject:
        if (!bootstrap) r = COAP_405_METHOD_NOT_ALLOWED;
        else if (!decode_in_range(d, 1, 65534, &v)) r = COAP_400_BAD_REQUEST;
        else inst->objectId = static_cast<uint16_t>(v);
        break;
      case kResInstance:
        if (!bootstrap) r = COAP_405_METHOD_NOT_ALLOWED;
        else if (!decode_in_range(d, 0, 65535, &v)) r = COAP_400_BAD_REQUEST;
        else inst->objectInstId = static_cast<uint16_t>(v);
        break;
      case kResAcl: r = write_acl(inst, d, resInstId, writeType); break;
      case kResOwner:
        if (lwm2m_data_decode_int(d, &v) != 1 || v < 0 || v > 65535 || (v == 65535 && !owner_may_be_unset()))
          r = COAP_400_BAD_REQUEST;
        else
          inst->accCtrlOwner = static_cast<uint16_t>(v);
        break;
      default:
        if (numData == 1) r = COAP_404_NOT_FOUND;
        break;
    }
  }
  return r;
}

uint8_t prv_read(uint16_t instanceId, int *numData, lwm2m_data_t **data, lwm2m_object_t *object, uint16_t resInstId,
                 lwm2m_server_t *) {
  if (numData == nullptr || data == nullptr || object == nullptr) {
    NULL_ARG("prv_read");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  acc_ctrl_oi_t *inst = find_instance(object, instanceId);
  if (inst == nullptr) return COAP_404_NOT_FOUND;
  if (*numData == 0) {
    *data = lwm2m_data_new(4);
    if (*data == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
    *numData = 4;
    for (int i = 0; i < 4; i++) (*data)[i].id = static_cast<uint16_t>(i);
  }
  int asked = *numData;
  int kept = 0;
  for (int i = 0; i < asked; i++) {
    lwm2m_data_t *d = &(*data)[i];
    uint8_t r = set_tlv(d, inst, resInstId);
    if (r == COAP_404_NOT_FOUND && asked > 1) continue;
    if (r != COAP_205_CONTENT) return r;
    if (kept != i) {
      (*data)[kept] = *d;
      *d = lwm2m_data_t{};
    }
    kept++;
  }
  if (kept == 0) return COAP_404_NOT_FOUND;
  *numData = kept;
  return COAP_205_CONTENT;
}

uint8_t prv_write(uint16_t instanceId, int numData, lwm2m_data_t *data, lwm2m_object_t *object, uint16_t resInstId,
                  uint32_t bootstrap, uint32_t writeType) {
  if (data == nullptr || object == nullptr) {
    NULL_ARG("prv_write");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  acc_ctrl_oi_t *inst = find_instance(object, instanceId);
  if (inst == nullptr) return COAP_404_NOT_FOUND;
  uint8_t r = check_writable(numData, data, bootstrap != 0);
  if (r != COAP_204_CHANGED) {
    lwm2m_log(ACL_SRC, __LINE__, LWM2M_LOG_ERROR, "Write operation failed due to write on non-writable resource. \n");
    return r;
  }
  r = write_resources(inst, numData, data, client_bootstrapping() || bootstrap != 0, resInstId, writeType);
  if (r == COAP_204_CHANGED) acc_ctrl_store_instance(inst, 1);
  return r;
}

uint8_t prv_create(uint16_t instanceId, int numData, lwm2m_data_t *data, lwm2m_object_t *object, uint32_t bootstrap) {
  if (object == nullptr || (numData > 0 && data == nullptr)) {
    NULL_ARG("prv_create");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  if (!bootstrap) {
    for (uint16_t must : {kResObject, kResInstance, kResOwner}) {
      bool found = false;
      for (int i = 0; i < numData; i++) found = found || data[i].id == must;
      if (!found) {
        lwm2m_log(ACL_SRC, __LINE__, LWM2M_LOG_ERROR, "failed for mandatory resource id %d \n", must);
        return COAP_400_BAD_REQUEST;
      }
    }
    uint8_t r = check_writable(numData, data, false);
    if (r != COAP_204_CHANGED) {
      lwm2m_log(ACL_SRC, __LINE__, LWM2M_LOG_ERROR, "LWM2M_LOG :Creating instance failed \n");
      return r;
    }
  }
  auto *inst = static_cast<acc_ctrl_oi_t *>(lwm2m_calloc(1, sizeof(acc_ctrl_oi_t)));
  if (inst == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  inst->objInstId = instanceId;
  object->instanceList = lwm2m_list_add(object->instanceList, reinterpret_cast<lwm2m_list_t *>(inst));
  uint8_t r = write_resources(inst, numData, data, bootstrap != 0 || client_bootstrapping(), LWM2M_NO_RES_INST,
                              kWriteReplace);
  if (r != COAP_204_CHANGED) {
    lwm2m_list_t *removed = nullptr;
    object->instanceList = lwm2m_list_remove_id(object->instanceList, instanceId, &removed);
    free_instance(inst);
    refresh(object);
    return COAP_400_BAD_REQUEST;
  }
  acc_ctrl_store_instance(inst, 1);
  refresh(object);
  return COAP_201_CREATED;
}

uint8_t prv_delete(uint16_t instanceId, lwm2m_object_t *object) {
  if (object == nullptr) {
    NULL_ARG("prv_delete");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  lwm2m_list_t *removed = nullptr;
  object->instanceList = lwm2m_list_remove_id(object->instanceList, instanceId, &removed);
  if (removed == nullptr) return COAP_404_NOT_FOUND;
  auto *inst = reinterpret_cast<acc_ctrl_oi_t *>(removed);
  acc_ctrl_store_instance(inst, 0);
  refresh(object);
  free_instance(inst);
  return COAP_202_DELETED;
}

uint8_t prv_discover(uint16_t instanceId, int *numData, lwm2m_data_t **data, lwm2m_object_t *object) {
  if (numData == nullptr || data == nullptr || object == nullptr) {
    NULL_ARG("prv_discover");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  acc_ctrl_oi_t *inst = find_instance(object, instanceId);
  uint16_t count = inst != nullptr ? lwm2m_list_count(reinterpret_cast<lwm2m_list_t *>(inst->accCtrlValList)) : 0;
  if (*numData == 0) {
    *data = lwm2m_data_new(4);
    if (*data == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
    *numData = 4;
    for (int i = 0; i < 4; i++) (*data)[i].id = static_cast<uint16_t>(i);
  }
  for (int i = 0; i < *numData; i++) {
    lwm2m_data_t *d = &(*data)[i];
    if (d->id == kResAcl) {
      d->type = LWM2M_TYPE_MULTIPLE_RESOURCE;
      d->value.asChildren.count = count;
    } else if (d->id != kResObject && d->id != kResInstance && d->id != kResOwner) {
      return COAP_404_NOT_FOUND;
    }
  }
  return COAP_205_CONTENT;
}

void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

extern "C" {

int prv_add_ac_val(acc_ctrl_oi_t *instance, uint16_t resInstId, uint16_t accessValue) {
  if (instance == nullptr) return 0;
  return resinst_set_u16(&instance->accCtrlValList, resInstId, accessValue) ? 1 : 0;
}

int prv_remove_ac_val(acc_ctrl_oi_t *instance, uint16_t resInstId) {
  if (instance == nullptr) return 0;
  return resinst_remove_u16(&instance->accCtrlValList, resInstId) ? 1 : 0;
}

lwm2m_object_t *acc_ctrl_create_object(void) {
  auto *o = static_cast<lwm2m_object_t *>(lwm2m_calloc(1, sizeof(lwm2m_object_t)));
  if (o == nullptr) return nullptr;
  o->objID = 2;
  o->readFunc = prv_read;
  o->writeFunc = prv_write;
  o->createFunc = prv_create;
  o->deleteFunc = prv_delete;
  o->discoverFunc = prv_discover;
  return o;
}

int acc_ctrl_oi_add_ac_val(lwm2m_object_t *object, uint16_t instanceId, uint16_t resInstId, uint16_t accessValue) {
  if (object == nullptr) return 0;
  acc_ctrl_oi_t *inst = find_instance(object, instanceId);
  return inst != nullptr ? prv_add_ac_val(inst, resInstId, accessValue) : 0;
}

acc_ctrl_oi_t *acc_ctrl_add_instance(lwm2m_object_t *object, uint16_t instanceId, uint16_t objectId,
                                     uint16_t objectInstanceId, uint16_t owner, int withAcl, uint16_t accessValue) {
  if (object == nullptr) {
    NULL_ARG("acc_ctrl_add_instance");
    return nullptr;
  }
  // An id already in use would leave two instances behind one id.
  if (find_instance(object, instanceId) != nullptr) return nullptr;
  auto *inst = static_cast<acc_ctrl_oi_t *>(lwm2m_calloc(1, sizeof(acc_ctrl_oi_t)));
  if (inst == nullptr) return nullptr;
  inst->objInstId = instanceId;
  inst->objectId = objectId;
  inst->objectInstId = objectInstanceId;
  inst->accCtrlOwner = owner;
  if (withAcl && !prv_add_ac_val(inst, owner, accessValue)) {
    lwm2m_free(inst);
    return nullptr;
  }
  object->instanceList = lwm2m_list_add(object->instanceList, reinterpret_cast<lwm2m_list_t *>(inst));
  acc_ctrl_store_instance(inst, 1);
  return inst;
}

void acc_ctrl_free_instances(lwm2m_object_t *object) {
  if (object == nullptr) return;
  while (object->instanceList != nullptr) {
    auto *inst = reinterpret_cast<acc_ctrl_oi_t *>(object->instanceList);
    object->instanceList = object->instanceList->next;
    free_instance(inst);
  }
  if (lwm2m_client_context != nullptr && lwm2m_find_object(lwm2m_client_context, 2) == object) refresh(object);
}

int acc_ctrl_store_instance(const acc_ctrl_oi_t *instance, uint8_t valid) {
  if (instance == nullptr) {
    lwm2m_log(ACL_SRC, __LINE__, LWM2M_LOG_ERROR, "args are null\n");
    return -1;
  }
  uint8_t rec[ACL_RECORD_SIZE] = {};
  put16(rec, instance->objInstId);
  put16(rec + 2, instance->objectId);
  put16(rec + 4, instance->objectInstId);
  put16(rec + 6, instance->accCtrlOwner);
  rec[8] = valid;
  unsigned n = 0;
  for (const acc_ctrl_ri_t *e = instance->accCtrlValList; e != nullptr && n < ACL_FILE_SLOTS; e = e->next, n++) {
    rec[10 + 6 * n] = 1;
    put16(rec + 12 + 6 * n, e->id);
    put16(rec + 14 + 6 * n, e->value);
  }
  int fd = efs_open(ACL_FILE, EFS_O_WRONLY | EFS_O_CREAT, 0644);
  if (fd < 0) {
    lwm2m_log(ACL_SRC, __LINE__, LWM2M_LOG_ERROR, "failed to open server persistence file\n");
    return -1;
  }
  int r = 0;
  if (efs_lseek(fd, static_cast<int32_t>(instance->objInstId * ACL_RECORD_SIZE), 0) < 0 ||
      efs_write(fd, rec, sizeof rec) != static_cast<int32_t>(sizeof rec)) {
    lwm2m_log(ACL_SRC, __LINE__, LWM2M_LOG_ERROR, "failed to store persistent value of server instance %u\n",
              instance->objInstId);
    r = -1;
  }
  efs_close(fd);
  return r;
}

int acc_ctrl_store_all(lwm2m_object_t *object) {
  if (object == nullptr) {
    lwm2m_log(ACL_SRC, __LINE__, LWM2M_LOG_ERROR, "null args passed\n");
    return -1;
  }
  int r = 0;
  for (auto *i = reinterpret_cast<acc_ctrl_oi_t *>(object->instanceList); i != nullptr; i = i->next)
    if (acc_ctrl_store_instance(i, 1) != 0) r = -1;
  if (r != 0) lwm2m_log(ACL_SRC, __LINE__, LWM2M_LOG_ERROR, "Failed to dump acl instance list to persistence\n");
  return r;
}

int acc_ctrl_load(lwm2m_object_t *object) {
  if (object == nullptr) {
    lwm2m_log(ACL_SRC, __LINE__, LWM2M_LOG_ERROR, "null args passed\n");
    return -1;
  }
  int fd = efs_open(ACL_FILE, EFS_O_RDONLY);
  if (fd < 0) {
    lwm2m_log(ACL_SRC, __LINE__, LWM2M_LOG_ERROR, "failed to open server persistence file\n");
    return -1;
  }
  uint8_t rec[ACL_RECORD_SIZE];
  int r = 0;
  for (;;) {
    int32_t n = efs_read(fd, rec, sizeof rec);
    if (n == 0) break;
    if (n != static_cast<int32_t>(sizeof rec)) {
      r = -1;
      break;
    }
    if (rec[8] != 1) continue;
    auto *inst = static_cast<acc_ctrl_oi_t *>(lwm2m_calloc(1, sizeof(acc_ctrl_oi_t)));
    if (inst == nullptr) {
      r = -1;
      break;
    }
    inst->objInstId = get16(rec);
    inst->objectId = get16(rec + 2);
    inst->objectInstId = get16(rec + 4);
    inst->accCtrlOwner = get16(rec + 6);
    bool ok = true;
    for (unsigned s = 0; s < ACL_FILE_SLOTS && ok; s++)
      if (rec[10 + 6 * s] == 1) ok = prv_add_ac_val(inst, get16(rec + 12 + 6 * s), get16(rec + 14 + 6 * s)) != 0;
    // A damaged file may name one id twice: the first record stands.
    if (!ok || find_instance(object, inst->objInstId) != nullptr) {
      free_instance(inst);
      if (!ok) {
        r = -1;
        break;
      }
      continue;
    }
    object->instanceList = lwm2m_list_add(object->instanceList, reinterpret_cast<lwm2m_list_t *>(inst));
  }
  efs_close(fd);
  if (r != 0) acc_ctrl_free_instances(object);
  else refresh(object);
  return r;
}

int acc_ctrl_count_rights(uint16_t accessValue) {
  int n = 0;
  for (unsigned b = 0; b < 4; b++) n += (accessValue >> b) & 1u;
  return n;
}

void acc_ctrl_refresh_cursors(lwm2m_context_t *ctx, lwm2m_object_t *object) {
  if (ctx == nullptr) return;
  if (object == nullptr) {
    ctx->acObjInstList = ctx->acObjInstFirst = nullptr;
    return;
  }
  ctx->acObjInstList = reinterpret_cast<acc_ctrl_oi_t *>(object->instanceList);
  ctx->acObjInstFirst = nullptr;
  for (acc_ctrl_oi_t *i = ctx->acObjInstList; i != nullptr; i = i->next)
    if (i->objectInstId != LWM2M_MAX_ID) {
      ctx->acObjInstFirst = i;
      break;
    }
}

}  // extern "C"
