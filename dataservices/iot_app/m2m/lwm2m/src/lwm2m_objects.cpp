// Between the request handlers and the objects' callbacks: finds the object
// and instance a path names, checks the serving server's rights in the
// access control object, calls the callback and turns its answer into a
// CoAP code.
#include <string.h>

#include "lwm2m_core.h"

#define OBJ_FILE "objects.c"
#define NULL_ARG(name) \
  lwm2m_log(OBJ_FILE, __LINE__, LWM2M_LOG_ERROR, " fun [%s] file [%s]  Passed  Argument is NULL\n", name, OBJ_FILE)

extern "C" {

int lwm2m_is_standard_object(uint16_t objectId) {
  return objectId < 8 || objectId == 9 || objectId == 10 || objectId == 11 || objectId == 15;
}

static void log_path(const char *what, const lwm2m_uri_t *uri) {
  char text[32] = "/";
  lwm2m_uri_toString(uri, text, sizeof text, nullptr);
  lwm2m_log(OBJ_FILE, __LINE__, LWM2M_LOG_INFO, "%s %s", what, text);
}

static bool instance_exists(const lwm2m_object_t *o, uint16_t id) { return lwm2m_list_find(o->instanceList, id) != nullptr; }

// ---- access control lookups ----

acc_ctrl_oi_t *get_acc_cl_objectinst(lwm2m_context_t *ctx, const lwm2m_uri_t *uri) {
  if (ctx == nullptr || uri == nullptr || uri->flag < LWM2M_URI_FLAG_INSTANCE_ID) return nullptr;
  for (acc_ctrl_oi_t *i = ctx->acObjInstFirst; i != nullptr; i = i->next)
    if (i->objectId == uri->objectId && i->objectInstId == uri->instanceId) return i;
  return nullptr;
}

acc_ctrl_oi_t *get_acc_cl_object(lwm2m_context_t *ctx, const lwm2m_uri_t *uri) {
  if (ctx == nullptr || uri == nullptr) return nullptr;
  for (acc_ctrl_oi_t *i = ctx->acObjInstList; i != nullptr; i = i->next)
    if (i->objectId == uri->objectId && i->objectInstId == LWM2M_MAX_ID) return i;
  return nullptr;
}

acc_ctrl_ri_t *get_acc_cl_resourceinst(lwm2m_context_t *ctx, acc_ctrl_oi_t *aclInstance) {
  if (ctx == nullptr || aclInstance == nullptr || ctx->currentServer == nullptr) return nullptr;
  acc_ctrl_ri_t *entry = reinterpret_cast<acc_ctrl_ri_t *>(
      lwm2m_list_find(reinterpret_cast<lwm2m_list_t *>(aclInstance->accCtrlValList), ctx->currentServer->shortID));
  if (entry != nullptr) return entry;
  // The default entry counts only where it leads the list.
  if (aclInstance->accCtrlValList != nullptr && aclInstance->accCtrlValList->id == 0) return aclInstance->accCtrlValList;
  return nullptr;
}

// Step 5 of the check: 0 allows, 0x81 denies.
static uint8_t acl_rule(lwm2m_context_t *ctx, acc_ctrl_oi_t *inst, uint16_t right) {
  acc_ctrl_ri_t *entry = get_acc_cl_resourceinst(ctx, inst);
  bool owner = inst->accCtrlOwner == ctx->currentServer->shortID;
  if (entry == nullptr) return owner ? COAP_NO_ERROR : COAP_401_UNAUTHORIZED;
  if ((entry->value & right) == 0 && !(entry->id == 0 && owner)) return COAP_401_UNAUTHORIZED;
  return COAP_NO_ERROR;
}

static bool check_applies(lwm2m_context_t *ctx, const lwm2m_uri_t *uri) {
  if (lwm2m_server_count(ctx) <= 1 || ctx->currentServer == nullptr) return false;
  return uri->objectId != 2 && uri->objectId != 10255;
}

// The create callback's bootstrap flag: the request comes from a bootstrap server.
static uint32_t from_bootstrap_server(lwm2m_context_t *ctx) {
  lwm2m_server_t *s = ctx->currentServer;
  return s != nullptr && lwm2m_find_server(ctx->bootstrapServerList, s->shortID) == s ? LWM2M_WRITE_BOOTSTRAP : 0;
}

static bool bootstrap_exempt(lwm2m_context_t *ctx, const lwm2m_uri_t *uri) {
  return ctx->currentServer != nullptr && ctx->currentServer->secObjInstID == 0 &&
         (uri->objectId == 0 || uri->objectId == 1);
}

static uint8_t access_check(lwm2m_context_t *ctx, const lwm2m_uri_t *uri, uint16_t right, const char *notFound) {
  if (!check_applies(ctx, uri)) return COAP_NO_ERROR;
  if ((right == ACL_RIGHT_WRITE || right == ACL_RIGHT_CREATE) && bootstrap_exempt(ctx, uri)) return COAP_NO_ERROR;
  acc_ctrl_oi_t *inst = right == ACL_RIGHT_CREATE ? get_acc_cl_object(ctx, uri) : get_acc_cl_objectinst(ctx, uri);
  if (inst == nullptr) {
    lwm2m_log(OBJ_FILE, __LINE__, LWM2M_LOG_INFO, "%s", notFound);
    return COAP_NO_ERROR;
  }
  return acl_rule(ctx, inst, right);
}

static const char kInstanceAclMissing[] =
    "Access Control Object Instance for this object instance is not found, hence allowing operation with full permission.\n";

uint8_t checkAuthForRead(lwm2m_context_t *ctx, lwm2m_uri_t *uri) {
  if (ctx == nullptr || uri == nullptr) {
    NULL_ARG("checkAuthForRead");
    return COAP_400_BAD_REQUEST;
  }
  return access_check(ctx, uri, ACL_RIGHT_READ, kInstanceAclMissing) == COAP_NO_ERROR ? COAP_204_CHANGED
                                                                                       : COAP_401_UNAUTHORIZED;
}

uint8_t validate_ex_object_permissions(lwm2m_context_t *ctx, lwm2m_uri_t *uri, uint8_t operation) {
  if (ctx == nullptr || uri == nullptr) {
    NULL_ARG("validate_ex_object_permissions");
    return COAP_400_BAD_REQUEST;
  }
  uint16_t right;
  switch (operation) {
    case LWM2M_APP_READ:
    case LWM2M_APP_OBSERVE:
    case LWM2M_APP_CANCEL_OBSERVE: right = ACL_RIGHT_READ; break;
    case LWM2M_APP_WRITE_REPLACE:
    case LWM2M_APP_WRITE_PARTIAL: right = ACL_RIGHT_WRITE; break;
    case LWM2M_APP_EXECUTE: right = ACL_RIGHT_EXECUTE; break;
    case LWM2M_APP_DELETE: right = ACL_RIGHT_DELETE; break;
    case LWM2M_APP_CREATE: right = ACL_RIGHT_CREATE; break;
    default: return COAP_400_BAD_REQUEST;
  }
  if (lwm2m_server_count(ctx) <= 1 || ctx->currentServer == nullptr) return COAP_NO_ERROR;
  acc_ctrl_oi_t *inst = right == ACL_RIGHT_CREATE ? get_acc_cl_object(ctx, uri) : get_acc_cl_objectinst(ctx, uri);
  if (inst == nullptr) {
    if (right == ACL_RIGHT_READ || right == ACL_RIGHT_WRITE || right == ACL_RIGHT_EXECUTE)
      lwm2m_log(OBJ_FILE, __LINE__, LWM2M_LOG_INFO,
                "Object instance[%d] ACL not found, allowing operation with full permission", uri->objectId);
    return COAP_NO_ERROR;
  }
  return acl_rule(ctx, inst, right);
}

// ---- read ----

uint8_t object_readData(lwm2m_context_t *ctx, lwm2m_uri_t *uri, int *count, lwm2m_data_t **records,
                        lwm2m_server_t *server) {
  if (ctx == nullptr || uri == nullptr || count == nullptr || records == nullptr) {
    NULL_ARG("object_readData");
    return COAP_400_BAD_REQUEST;
  }
  *count = 0;
  *records = nullptr;
  lwm2m_object_t *o = lwm2m_find_object(ctx, uri->objectId);
  if (o == nullptr) return COAP_404_NOT_FOUND;
  if (o->readFunc == nullptr) return COAP_405_METHOD_NOT_ALLOWED;
  if (o->instanceList == nullptr) return COAP_404_NOT_FOUND;
  uint16_t resInst = LWM2M_URI_IS_SET_RES_INST(uri) ? uri->resourceInstanceId : LWM2M_NO_RES_INST;
  if (LWM2M_URI_IS_SET_INSTANCE(uri)) {
    if (!instance_exists(o, uri->instanceId)) return COAP_404_NOT_FOUND;
    if (access_check(ctx, uri, ACL_RIGHT_READ, kInstanceAclMissing) != COAP_NO_ERROR) return COAP_401_UNAUTHORIZED;
    if (LWM2M_URI_IS_SET_RESOURCE(uri)) {
      *records = lwm2m_data_new(1);
      if (*records == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
      (*records)[0].id = uri->resourceId;
      *count = 1;
    }
    uint8_t r = o->readFunc(uri->instanceId, count, records, o, resInst, server);
    if (r != COAP_205_CONTENT) {
      lwm2m_data_free(*count, *records);
      *records = nullptr;
      *count = 0;
    }
    return r;
  }
  // The whole object: only the instances the serving server may read.
  bool check = lwm2m_server_count(ctx) > 1 && ctx->currentServer != nullptr && o->objID != 2;
  uint16_t allowed[256];
  int n = 0;
  bool truncated = false;
  for (lwm2m_list_t *i = o->instanceList; i != nullptr; i = i->next) {
    bool ok = true;
    if (check) {
      lwm2m_uri_t iu = *uri;
      iu.instanceId = i->id;
      iu.flag |= LWM2M_URI_FLAG_INSTANCE_ID;
      acc_ctrl_oi_t *acl = get_acc_cl_objectinst(ctx, &iu);
      if (acl == nullptr) {
        lwm2m_log(OBJ_FILE, __LINE__, LWM2M_LOG_INFO,
                  "ACL instance for this object instance is not found, hence allowing operation with full permission\n");
      } else {
        ok = acl_rule(ctx, acl, ACL_RIGHT_READ) == COAP_NO_ERROR;
      }
    }
    if (!ok) continue;
    if (n == static_cast<int>(sizeof allowed / sizeof allowed[0])) {
      truncated = true;
      break;
    }
    allowed[n++] = i->id;
  }
  if (truncated) return COAP_500_INTERNAL_SERVER_ERROR;
  if (n == 0) return COAP_401_UNAUTHORIZED;
  lwm2m_data_t *data = lwm2m_data_new(n);
  if (data == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  uint8_t result = COAP_205_CONTENT;
  for (int k = 0; k < n && result == COAP_205_CONTENT; k++) {
    data[k].type = LWM2M_TYPE_OBJECT_INSTANCE;
    data[k].id = allowed[k];
    int c = 0;
    lwm2m_data_t *children = nullptr;
    result = o->readFunc(allowed[k], &c, &children, o, LWM2M_NO_RES_INST, server);
    data[k].value.asChildren.count = static_cast<uint32_t>(c);
    data[k].value.asChildren.array = children;
  }
  if (result != COAP_205_CONTENT) {
    lwm2m_data_free(n, data);
    return result;
  }
  *records = data;
  *count = n;
  return result;
}

uint8_t object_read(lwm2m_context_t *ctx, lwm2m_uri_t *uri, uint16_t *format, uint8_t **buffer, size_t *length,
                    int *count, lwm2m_data_t **records, lwm2m_server_t *server) {
  if (ctx == nullptr || uri == nullptr || format == nullptr || buffer == nullptr || length == nullptr ||
      count == nullptr || records == nullptr) {
    NULL_ARG("object_read");
    return COAP_400_BAD_REQUEST;
  }
  log_path("  Read operation on", uri);
  *buffer = nullptr;
  *length = 0;
  uint8_t r = object_readData(ctx, uri, count, records, server);
  if (r == COAP_205_CONTENT) {
    *length = lwm2m_data_serialize(uri, *count, *records, format, buffer);
    if (*length == 0) {
      bool emptyText = *format == LWM2M_CONTENT_TEXT && *count == 1 && (*records)[0].type == LWM2M_TYPE_STRING &&
                       (*records)[0].value.asBuffer.length == 0;
      if (!emptyText) r = *format == LWM2M_CONTENT_OPAQUE ? COAP_406_NOT_ACCEPTABLE : COAP_400_BAD_REQUEST;
    }
  }
  lwm2m_log(OBJ_FILE, __LINE__, LWM2M_LOG_INFO, " Sending Response %u.%2u for read on", r >> 5, r & 0x1Fu);
  return r;
}

// ---- write, execute ----

uint8_t object_write(lwm2m_context_t *ctx, lwm2m_uri_t *uri, uint16_t format, uint8_t *buffer, size_t length,
                     const coap_packet *message, uint32_t arg1, uint32_t arg2) {
  if (ctx == nullptr || uri == nullptr) {
    NULL_ARG("object_write");
    return COAP_400_BAD_REQUEST;
  }
  log_path("  Write operation on", uri);
  uint8_t r = COAP_NO_ERROR;
  if (!bootstrap_exempt(ctx, uri)) {
    if (uri->objectId == 2) {
      acc_ctrl_oi_t *acl = reinterpret_cast<acc_ctrl_oi_t *>(
          lwm2m_list_find(reinterpret_cast<lwm2m_list_t *>(ctx->acObjInstList), uri->instanceId));
      if (acl == nullptr) return COAP_404_NOT_FOUND;
      bool bootstrapping = ctx->state == STATE_BOOTSTRAP_REQUIRED || ctx->state == STATE_BOOTSTRAPPING;
      if (!bootstrapping && (ctx->currentServer == nullptr || acl->accCtrlOwner != ctx->currentServer->shortID))
        return COAP_401_UNAUTHORIZED;
    } else if (access_check(ctx, uri, ACL_RIGHT_WRITE, kInstanceAclMissing) != COAP_NO_ERROR) {
      return COAP_401_UNAUTHORIZED;
    }
  }
  lwm2m_object_t *o = lwm2m_find_object(ctx, uri->objectId);
  if (o == nullptr) {
    r = COAP_404_NOT_FOUND;
  } else if (o->writeFunc == nullptr) {
    r = COAP_405_METHOD_NOT_ALLOWED;
  } else {
    lwm2m_data_t *data = nullptr;
    int n = lwm2m_data_parse(uri, buffer, length, format, &data);
    if (n <= 0) {
      r = COAP_400_BAD_REQUEST;
    } else {
      if (message != nullptr) {
        data[0].block1More = message->block1_more;
        data[0].block1Num = message->block1_num;
        data[0].block1Size = message->block1_size;
        data[0].block1Offset = message->block1_offset;
        data[0].block1Total = message->size1;
      }
      r = o->writeFunc(uri->instanceId, n, data, o,
                       LWM2M_URI_IS_SET_RES_INST(uri) ? uri->resourceInstanceId : LWM2M_NO_RES_INST, arg1, arg2);
      lwm2m_data_free(n, data);
    }
  }
  lwm2m_log(OBJ_FILE, __LINE__, LWM2M_LOG_INFO, " Sending Response %u.%2u for write on", r >> 5, r & 0x1Fu);
  return r;
}

uint8_t object_execute(lwm2m_context_t *ctx, lwm2m_uri_t *uri, uint8_t *buffer, size_t length) {
  if (ctx == nullptr || uri == nullptr) {
    NULL_ARG("object_execute");
    return COAP_400_BAD_REQUEST;
  }
  if (access_check(ctx, uri, ACL_RIGHT_EXECUTE, kInstanceAclMissing) != COAP_NO_ERROR) return COAP_401_UNAUTHORIZED;
  lwm2m_object_t *o = lwm2m_find_object(ctx, uri->objectId);
  if (o == nullptr) return COAP_404_NOT_FOUND;
  if (o->executeFunc == nullptr || !LWM2M_URI_IS_SET_INSTANCE(uri)) return COAP_405_METHOD_NOT_ALLOWED;
  if (o->instanceList == nullptr || !instance_exists(o, uri->instanceId)) return COAP_404_NOT_FOUND;
  if (!LWM2M_URI_IS_SET_RESOURCE(uri)) return COAP_405_METHOD_NOT_ALLOWED;
  return o->executeFunc(uri->instanceId, uri->resourceId, buffer, static_cast<int>(length), o);
}

// ---- create ----

uint8_t object_create(lwm2m_context_t *ctx, lwm2m_uri_t *uri, uint16_t format, uint8_t *buffer, size_t length,
                      const coap_packet *message) {
  (void)message;
  if (ctx == nullptr || uri == nullptr) {
    NULL_ARG("object_create");
    return COAP_400_BAD_REQUEST;
  }
  log_path("Create operation on", uri);
  if (buffer == nullptr || length == 0) return COAP_400_BAD_REQUEST;
  if (!bootstrap_exempt(ctx, uri) && lwm2m_server_count(ctx) > 1 && ctx->currentServer != nullptr &&
      uri->objectId != 2) {
    acc_ctrl_oi_t *acl = get_acc_cl_object(ctx, uri);
    if (acl == nullptr) {
      lwm2m_log(OBJ_FILE, __LINE__, LWM2M_LOG_INFO,
                "Access Control Object Instance on Object is not found, hence allowing operation with full permission.");
    } else {
      acc_ctrl_ri_t *entry = get_acc_cl_resourceinst(ctx, acl);
      if (entry == nullptr || entry->id == 0 || (entry->value & ACL_RIGHT_CREATE) == 0) {
        lwm2m_log(OBJ_FILE, __LINE__, LWM2M_LOG_INFO, "No ACL instance or not support Create");
        return COAP_401_UNAUTHORIZED;
      }
    }
  }
  lwm2m_object_t *o = lwm2m_find_object(ctx, uri->objectId);
  if (o == nullptr) return COAP_404_NOT_FOUND;
  if (o->createFunc == nullptr) return COAP_405_METHOD_NOT_ALLOWED;
  lwm2m_data_t *data = nullptr;
  int n = lwm2m_data_parse(uri, buffer, length, format, &data);
  if (n < 1) return COAP_400_BAD_REQUEST;
  uint8_t r;
  if (data[0].type == LWM2M_TYPE_OBJECT) {
    r = COAP_400_BAD_REQUEST;
  } else if (data[0].type == LWM2M_TYPE_OBJECT_INSTANCE) {
    if (n != 1 || data[0].id == LWM2M_MAX_ID || instance_exists(o, data[0].id)) {
      r = COAP_400_BAD_REQUEST;
    } else {
      uri->instanceId = data[0].id;
      uri->flag |= LWM2M_URI_FLAG_INSTANCE_ID;
      r = o->createFunc(data[0].id, static_cast<int>(data[0].value.asChildren.count), data[0].value.asChildren.array, o,
                        from_bootstrap_server(ctx));
    }
  } else {
    uint16_t id;
    if (ctx->currentServer != nullptr && ctx->currentServer->secObjInstID == 0 &&
        // The bootstrap server names the security instances it writes too:
        // a new /0/5 must be instance 5, or its later writes miss it.
        (uri->objectId == 0 || uri->objectId == 1 || uri->objectId == 11) && LWM2M_URI_IS_SET_INSTANCE(uri) &&
        !instance_exists(o, uri->instanceId)) {
      id = uri->instanceId;
    } else {
      id = lwm2m_list_newId(o->instanceList);
    }
    if (id == LWM2M_MAX_ID) {
      r = COAP_400_BAD_REQUEST;
    } else {
      uri->instanceId = id;
      uri->flag |= LWM2M_URI_FLAG_INSTANCE_ID;
      r = o->createFunc(id, n, data, o, from_bootstrap_server(ctx));
    }
  }
  lwm2m_data_free(n, data);
  return r;
}

// ---- delete ----

static void after_instance_deleted(lwm2m_context_t *ctx, uint16_t objectId, uint16_t instanceId) {
  lwm2m_log(OBJ_FILE, __LINE__, LWM2M_LOG_INFO, "Delete on %d / %d ", objectId, instanceId);
  lwm2m_uri_t u{LWM2M_URI_FLAG_OBJECT_ID | LWM2M_URI_FLAG_INSTANCE_ID, objectId, instanceId, 0, 0};
  if (lwm2m_services.observe_delete != nullptr) lwm2m_services.observe_delete(ctx, &u);
  lwm2m_info info{};
  info.msgType = LWM2M_MSG_DELETE_INSTANCE;
  info.uri = u;
  if (lwm2m_services.lwm2m_client_application_notification != nullptr) lwm2m_services.lwm2m_client_application_notification(&info);
}

uint8_t lwm2m_object_delete_instances(lwm2m_context_t *ctx, lwm2m_object_t *o, lwm2m_uri_t *uri) {
  if (o->deleteFunc == nullptr) return COAP_405_METHOD_NOT_ALLOWED;
  if (LWM2M_URI_IS_SET_INSTANCE(uri)) {
    uint8_t r = o->deleteFunc(uri->instanceId, o);
    if (r == COAP_202_DELETED) after_instance_deleted(ctx, o->objID, uri->instanceId);
    return r;
  }
  uint8_t r = COAP_202_DELETED;
  while (o->instanceList != nullptr && r == COAP_202_DELETED) {
    uint16_t id = o->instanceList->id;
    r = o->deleteFunc(id, o);
    if (r == COAP_202_DELETED) after_instance_deleted(ctx, o->objID, id);
    // A callback that answers 2.02 but keeps the instance would loop forever.
    if (o->instanceList != nullptr && o->instanceList->id == id) break;
  }
  return r;
}

uint8_t object_delete(lwm2m_context_t *ctx, lwm2m_uri_t *uri) {
  if (ctx == nullptr || uri == nullptr) {
    NULL_ARG("object_delete");
    return COAP_400_BAD_REQUEST;
  }
  log_path("Delete operation on", uri);
  acc_ctrl_oi_t *ownedAcl = nullptr;
  if (uri->objectId == 2) {
    if (ctx->acObjInstFirst == nullptr) return COAP_404_NOT_FOUND;
    acc_ctrl_oi_t *found = nullptr;
    for (acc_ctrl_oi_t *i = ctx->acObjInstFirst; i != nullptr && i->objInstId <= uri->instanceId; i = i->next)
      if (i->objInstId == uri->instanceId) found = i;
    if (found == nullptr) return COAP_404_NOT_FOUND;
    if (ctx->currentServer != nullptr && found->accCtrlOwner != ctx->currentServer->shortID) return COAP_401_UNAUTHORIZED;
    if (found == ctx->acObjInstFirst) ctx->acObjInstFirst = found->next;
  } else if (!bootstrap_exempt(ctx, uri)) {
    if (access_check(ctx, uri, ACL_RIGHT_DELETE, kInstanceAclMissing) != COAP_NO_ERROR) return COAP_401_UNAUTHORIZED;
    acc_ctrl_oi_t *acl = get_acc_cl_objectinst(ctx, uri);
    if (acl != nullptr && ctx->currentServer != nullptr && acl->accCtrlOwner == ctx->currentServer->shortID)
      ownedAcl = acl;
  }
  lwm2m_object_t *o = lwm2m_find_object(ctx, uri->objectId);
  if (o == nullptr) return COAP_404_NOT_FOUND;
  uint8_t r = lwm2m_object_delete_instances(ctx, o, uri);
  if (r == COAP_202_DELETED && ownedAcl != nullptr && LWM2M_URI_IS_SET_INSTANCE(uri)) {
    lwm2m_uri_t aclUri{LWM2M_URI_FLAG_OBJECT_ID | LWM2M_URI_FLAG_INSTANCE_ID, 2, ownedAcl->objInstId, 0, 0};
    object_delete(ctx, &aclUri);
  }
  return r;
}

// ---- discover ----

uint8_t object_discover(lwm2m_context_t *ctx, lwm2m_uri_t *uri, uint8_t **buffer, size_t *length,
                        lwm2m_server_t *server) {
  (void)server;
  if (ctx == nullptr || uri == nullptr || buffer == nullptr || length == nullptr) {
    NULL_ARG("object_discover");
    return COAP_400_BAD_REQUEST;
  }
  *buffer = nullptr;
  *length = 0;
  lwm2m_object_t *o = lwm2m_find_object(ctx, uri->objectId);
  if (o == nullptr) return COAP_404_NOT_FOUND;
  if (o->discoverFunc == nullptr) return COAP_405_METHOD_NOT_ALLOWED;
  if (lwm2m_services.discover_serialize == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  if (o->instanceList == nullptr && !LWM2M_URI_IS_SET_INSTANCE(uri)) {
    *length = lwm2m_services.discover_serialize(ctx, uri, 0, nullptr, buffer);
    return *length > 0 ? COAP_205_CONTENT : COAP_500_INTERNAL_SERVER_ERROR;
  }
  int n = 0;
  lwm2m_data_t *data = nullptr;
  uint8_t r;
  if (!LWM2M_URI_IS_SET_INSTANCE(uri)) {
    n = lwm2m_list_count(o->instanceList);
    data = lwm2m_data_new(n);
    if (data == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
    int k = 0;
    r = COAP_205_CONTENT;
    for (lwm2m_list_t *i = o->instanceList; i != nullptr && r == COAP_205_CONTENT; i = i->next, k++) {
      data[k].type = LWM2M_TYPE_OBJECT_INSTANCE;
      data[k].id = i->id;
      int c = 0;
      lwm2m_data_t *children = nullptr;
      r = o->discoverFunc(i->id, &c, &children, o);
      data[k].value.asChildren.count = static_cast<uint32_t>(c);
      data[k].value.asChildren.array = children;
    }
  } else {
    if (!instance_exists(o, uri->instanceId)) return COAP_404_NOT_FOUND;
    if (LWM2M_URI_IS_SET_RESOURCE(uri)) {
      data = lwm2m_data_new(1);
      if (data == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
      data[0].id = uri->resourceId;
      n = 1;
    }
    r = o->discoverFunc(uri->instanceId, &n, &data, o);
  }
  if (r == COAP_205_CONTENT) {
    *length = lwm2m_services.discover_serialize(ctx, uri, n, data, buffer);
    if (*length == 0) r = COAP_500_INTERNAL_SERVER_ERROR;
  }
  lwm2m_data_free(n, data);
  return r;
}

// ---- direct instance calls of bootstrap and observation ----

uint8_t object_createInstance(lwm2m_context_t *ctx, lwm2m_uri_t *uri, lwm2m_data_t *record) {
  if (ctx == nullptr || uri == nullptr || record == nullptr) {
    NULL_ARG("object_createInstance");
    return COAP_400_BAD_REQUEST;
  }
  lwm2m_object_t *o = lwm2m_find_object(ctx, uri->objectId);
  if (o == nullptr) return COAP_404_NOT_FOUND;
  if (o->createFunc == nullptr) return COAP_405_METHOD_NOT_ALLOWED;
  uint16_t id = lwm2m_list_newId(o->instanceList);
  if (id == LWM2M_MAX_ID) return COAP_400_BAD_REQUEST;
  // A record that names a free instance keeps its id: a bootstrap server's
  // write of /0/5 must make instance 5.
  if (record->id != LWM2M_MAX_ID && !instance_exists(o, record->id)) id = record->id;
  return o->createFunc(id, static_cast<int>(record->value.asChildren.count), record->value.asChildren.array, o,
                       LWM2M_WRITE_BOOTSTRAP);
}

uint8_t object_writeInstance(lwm2m_context_t *ctx, lwm2m_uri_t *uri, lwm2m_data_t *record) {
  if (ctx == nullptr || uri == nullptr || record == nullptr) {
    NULL_ARG("object_writeInstance");
    return COAP_400_BAD_REQUEST;
  }
  lwm2m_object_t *o = lwm2m_find_object(ctx, uri->objectId);
  if (o == nullptr) return COAP_404_NOT_FOUND;
  if (o->writeFunc == nullptr) return COAP_405_METHOD_NOT_ALLOWED;
  return o->writeFunc(record->id, static_cast<int>(record->value.asChildren.count), record->value.asChildren.array, o,
                      LWM2M_NO_RES_INST, LWM2M_WRITE_BOOTSTRAP, LWM2M_WRITE_REPLACE);
}

int object_isInstanceNew(lwm2m_context_t *ctx, uint16_t objectId, uint16_t instanceId) {
  lwm2m_object_t *o = lwm2m_find_object(ctx, objectId);
  if (o != nullptr && instance_exists(o, instanceId)) return 0;
  return 1;
}

static uint8_t read_single(lwm2m_context_t *ctx, lwm2m_object_t *o, lwm2m_uri_t *uri, lwm2m_server_t *server,
                           uint8_t *type) {
  lwm2m_data_t *d = lwm2m_data_new(1);
  if (d == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  d[0].id = uri->resourceId;
  int n = 1;
  (void)ctx;
  uint8_t r = o->readFunc(uri->instanceId, &n, &d, o, LWM2M_NO_RES_INST, server);
  if (type != nullptr) *type = n > 0 && d != nullptr ? d[0].type : static_cast<uint8_t>(LWM2M_TYPE_UNDEFINED);
  lwm2m_data_free(n, d);
  return r;
}

uint8_t object_checkReadable(lwm2m_context_t *ctx, lwm2m_uri_t *uri, lwm2m_server_t *server) {
  if (ctx == nullptr || uri == nullptr) return COAP_400_BAD_REQUEST;
  lwm2m_object_t *o = lwm2m_find_object(ctx, uri->objectId);
  if (o == nullptr) return COAP_404_NOT_FOUND;
  if (LWM2M_URI_IS_SET_INSTANCE(uri) && !instance_exists(o, uri->instanceId)) return COAP_404_NOT_FOUND;
  if (o->readFunc == nullptr) return COAP_405_METHOD_NOT_ALLOWED;
  if (!LWM2M_URI_IS_SET_RESOURCE(uri)) return COAP_205_CONTENT;
  return read_single(ctx, o, uri, server, nullptr);
}

uint8_t object_checkNumeric(lwm2m_context_t *ctx, lwm2m_uri_t *uri, lwm2m_server_t *server) {
  if (ctx == nullptr || uri == nullptr) return COAP_400_BAD_REQUEST;
  if (!LWM2M_URI_IS_SET_RESOURCE(uri)) return COAP_405_METHOD_NOT_ALLOWED;
  lwm2m_object_t *o = lwm2m_find_object(ctx, uri->objectId);
  if (o == nullptr) return COAP_404_NOT_FOUND;
  if (o->readFunc == nullptr) return COAP_405_METHOD_NOT_ALLOWED;
  uint8_t type = 0;
  uint8_t r = read_single(ctx, o, uri, server, &type);
  if (r == COAP_205_CONTENT && type != LWM2M_TYPE_INTEGER && type != LWM2M_TYPE_FLOAT) return COAP_405_METHOD_NOT_ALLOWED;
  return r;
}

}  // extern "C"
