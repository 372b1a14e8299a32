// Services on the running client for the objects, the core and the
// application interface: local value changes written as if a server had
// written them, change notification, instances created, deleted, set and
// read for applications, and the re-bootstrap request of an application.
#include <string.h>

#include "efs.h"
#include "lwm2m_app.h"
#include "lwm2m_client.h"
#include "lwm2m_connectivity_objects.h"
#include "lwm2m_device_objects.h"
#include "lwm2m_service.h"

#define SVC_FILE "lwm2m_client_services.c"
#define LOG_E(...) lwm2m_log(SVC_FILE, __LINE__, LWM2M_LOG_ERROR, __VA_ARGS__)
#define LOG_I(...) lwm2m_log(SVC_FILE, __LINE__, LWM2M_LOG_INFO, __VA_ARGS__)

namespace {

// The general failure result. Functions that can say more return other codes beside it, so callers
// should test for 0 or the specific code and not just for -1.
constexpr int kFail = -1;

// Null means there is no client context at the moment. The functions below turn that into kFail
// before touching an object.
lwm2m_context_t *context_or_log() {
  lwm2m_context_t *ctx = lwm2m_client.context;
  if (ctx == nullptr) LOG_E("LwM2M context is NULL.\n");
  return ctx;
}

// Instances and everything below them leave the observations with them.
void forget_observations(lwm2m_context_t *ctx, uint16_t objectId, uint16_t instanceId) {
  lwm2m_uri_t uri{};
  // Only object and instance are flagged, with no resource, so the deletion addresses the instance
  // as a whole.
  uri.flag = LWM2M_URI_FLAG_OBJECT_ID | LWM2M_URI_FLAG_INSTANCE_ID;
  uri.objectId = objectId;
  uri.instanceId = instanceId;
  observe_delete(ctx, &uri);
}

void update_all_servers(lwm2m_context_t *ctx) {
  if (lwm2m_services.update_registration != nullptr) lwm2m_services.update_registration(ctx, 0, 1);
}

// The observers of the resource, through the core's observation slot.
void notify(lwm2m_context_t *ctx, const lwm2m_uri_t *uri) {
  if (lwm2m_services.resource_value_changed != nullptr) lwm2m_services.resource_value_changed(ctx, uri);
}

// Objects whose read-only resources the client itself changes (a server's
// write of them answers 4.05) through a routine of their own.
struct local_change {
  uint16_t objectId;
  uint8_t (*change)(lwm2m_data_t *value, lwm2m_object_t *object);
};
// The lambdas capture nothing, so they convert to the plain function pointer that the table
// stores. An object added here must have a routine that returns COAP_204_CHANGED on success, or
// its observers are not notified.
constexpr local_change kLocalChanges[] = {
    {3, device_change},
    {4, [](lwm2m_data_t *v, lwm2m_object_t *o) { return conn_m_change(v, o); }},
    {5, firmware_change},
    {7, [](lwm2m_data_t *v, lwm2m_object_t *o) { return conn_s_change(v, o); }},
    {10, [](lwm2m_data_t *v, lwm2m_object_t *o) { return cell_nw_change(v, o); }},
};

// An object without an entry yields 4.05 again, the very code that led here, so the caller sees
// the refusal unchanged.
uint8_t change_locally(lwm2m_data_t *record, lwm2m_object_t *object) {
  for (const local_change &c : kLocalChanges)
    if (c.objectId == object->objID) return c.change(record, object);
  return COAP_405_METHOD_NOT_ALLOWED;
}

}  // namespace

extern "C" {

lwm2m_context_t *lwm2m_client_context_get(void) { return lwm2m_client.context; }

// 0 is also the answer when there is no context.
uint8_t lwm2m_client_state_get(void) {
  return lwm2m_client.context == nullptr ? 0 : lwm2m_client.context->state;
}

// Wraps the text in a single record, offers it to the object's write handler, falls back to the
// local routine for read-only resources and notifies observers on success. Nothing is returned: a
// failure shows only in the log.
void handle_value_changed(lwm2m_context_t *ctx, const lwm2m_uri_t *uri, const char *value, size_t length) {
  if (ctx == nullptr || uri == nullptr || value == nullptr) {
    LOG_E("Passed argument is NULL\n");
    return;
  }
  lwm2m_object_t *object = lwm2m_object_list_find(ctx->objectList, uri->objectId);
  LOG_I("handle_value_changed!\n");
  // An object keeps its state in its user data or in its instance list (the
  // device object has only the list): either way it is there to change.
  if (object == nullptr || (object->userData == nullptr && object->instanceList == nullptr)) {
    LOG_E("Object not found !\n");
    return;
  }
  if (object->writeFunc == nullptr) {
    LOG_E("handle_value_changed--NotExecute!\n");
    return;
  }
  lwm2m_data_t *record = lwm2m_data_new(1);
  if (record == nullptr) {
    LOG_E("Internal allocation failure !\n");
    return;
  }
  record->id = uri->resourceId;
  // The value is stored as text whatever the resource's type, so a number arrives at the write
  // handler as digits.
  lwm2m_data_encode_nstring(value, length, record);
  uint8_t result = object->writeFunc(uri->instanceId, 1, record, object, LWM2M_NO_RES_INST, 2, 1);
  // Only 4.05 leads to the second attempt. A read-only resource of object 4 goes on to
  // conn_m_change, while one of object 6, which has no entry in the table, stays refused. Any
  // other error is final.
  if (result == COAP_405_METHOD_NOT_ALLOWED) result = change_locally(record, object);
  // Observers hear of a change only after it has been stored, so a refused value never causes a
  // notification.
  if (result == COAP_204_CHANGED) {
    LOG_I("value changed!\n");
    notify(ctx, uri);
  } else {
    LOG_E("Failed to change value!\n");
  }
  lwm2m_data_free(1, record);
}

// Only notifies: the new value must already be in the object when this is called.
void lwm2m_client_resource_changed(const lwm2m_uri_t *uri) { notify(lwm2m_client.context, uri); }

void lwm2m_client_path_changed(const char *path) {
  if (path == nullptr) return;
  // A path the parser cannot read has no instance and matches no
  // observation.
  lwm2m_uri_t uri{};
  if (lwm2m_client_neighbours.uri_from_text == nullptr ||
      lwm2m_client_neighbours.uri_from_text(path, strlen(path), &uri) != 0)
    uri.flag &= ~static_cast<uint32_t>(LWM2M_URI_FLAG_INSTANCE_ID | LWM2M_URI_FLAG_RESOURCE_ID);
  lwm2m_client_resource_changed(&uri);
}

// Maps a kind from 1 to 10 to the resources it feeds and writes the text to each. Kind 6 writes
// the same value to /7/0/2 and then /7/0/5; kind 1 writes only /4/0/2. Row 0 is a filler that lets
// kind serve directly as the index.
void lwm2m_device_info_to_resource(uint8_t kind, const char *value) {
  if (lwm2m_client.context == nullptr || kind == 0 || kind > 10 || value == nullptr) return;
  static const char *const kPaths[11][2] = {
      {nullptr, nullptr}, {"/4/0/2", nullptr}, {"/4/0/3", nullptr}, {"/4/0/8", nullptr},
      {"/4/0/9", nullptr}, {"/4/0/10", nullptr}, {"/7/0/2", "/7/0/5"}, {"/7/0/3", "/7/0/5"},
      {"/4/0/0", nullptr}, {"/10/0/4", nullptr}, {"/10/0/5", nullptr}};
  if (lwm2m_client_neighbours.change_value_by_path == nullptr) return;
  for (const char *p : kPaths[kind])
    if (p != nullptr) lwm2m_client_neighbours.change_value_by_path(p, value, strlen(value));
}

// Creates an instance on behalf of an application and then has the servers updated. Null values
// are accepted for standard objects only. An id already in use gets its own result, so the caller
// can tell it from a failure.
int lwm2m_client_create_instance(lwm2m_data_t *values, int count, uint16_t objectId, uint16_t instanceId) {
  lwm2m_context_t *ctx = context_or_log();
  if (ctx == nullptr) return kFail;
  if (values == nullptr && !lwm2m_is_standard_object(objectId)) {
    LOG_E("PASSED ARGUMENTS ARE NULL\n");
    return kFail;
  }
  lwm2m_object_t *object = lwm2m_object_list_find(ctx->objectList, objectId);
  if (object == nullptr || object->createFunc == nullptr) {
    LOG_E("Create function for object ID[%d] is not registered", objectId);
    return kFail;
  }
  if (lwm2m_instance_list_find(object->instanceList, instanceId) != nullptr) {
    LOG_E("Object instance ID[%d] already exists for object ID[%d]", instanceId, objectId);
    return ZUBO_LWM2M_INSTANCE_EXISTS;
  }
  const uint8_t rc = object->createFunc(instanceId, count, values, object, 1);
  if (objectId == 11 && rc != COAP_201_CREATED && rc != COAP_NO_ERROR) {
    LOG_E("CREATE INSTANCE GOT FAILED \n");
    return kFail;
  }
  // A registration lists the client's object instances, so what the servers hold is out of date
  // once one is added or removed.
  update_all_servers(ctx);
  return 0;
}

// Returns 0 only after the object confirmed the deletion. An unknown instance has its own result,
// ZUBO_LWM2M_NOT_FOUND; other refusals become kFail.
int lwm2m_client_delete_instance(uint16_t objectId, uint16_t instanceId) {
  lwm2m_context_t *ctx = context_or_log();
  if (ctx == nullptr) return kFail;
  lwm2m_object_t *object = lwm2m_object_list_find(ctx->objectList, objectId);
  if (object == nullptr || object->deleteFunc == nullptr) {
    LOG_E("Function to delete the not registered\n");
    return kFail;
  }
  const uint8_t rc = object->deleteFunc(instanceId, object);
  if (rc == COAP_404_NOT_FOUND) return ZUBO_LWM2M_NOT_FOUND;
  if (rc != COAP_202_DELETED) return kFail;
  // Done after the deletion succeeded, so a refused one leaves its observations running.
  forget_observations(ctx, objectId, instanceId);
  update_all_servers(ctx);
  return 0;
}

// Differs from lwm2m_client_delete_instance in two ways. An instance of a non-standard object is
// not deleted here: the application is told to do it. For a standard object success is
// COAP_202_DELETED and not 0, and no registration update is requested.
int lwm2m_object_instance_remove(uint16_t objectId, uint16_t instanceId) {
  lwm2m_context_t *ctx = context_or_log();
  if (ctx == nullptr) return kFail;
  if (!lwm2m_is_standard_object(objectId)) {
    lwm2m_info info{};
    info.msgType = LWM2M_MSG_DELETE_INSTANCE;
    info.operation = LWM2M_APP_DELETE;
    info.uri.flag = LWM2M_URI_FLAG_OBJECT_ID | LWM2M_URI_FLAG_INSTANCE_ID;
    info.uri.objectId = objectId;
    info.uri.instanceId = instanceId;
    // Without a registered callback the request counts as undelivered, just as when the callback
    // returns nonzero; both give 5.00.
    const bool delivered = lwm2m_services.lwm2m_client_application_notification != nullptr &&
                           lwm2m_services.lwm2m_client_application_notification(&info) == 0;
    return delivered ? 0 : COAP_500_INTERNAL_SERVER_ERROR;
  }
  lwm2m_object_t *object = lwm2m_object_list_find(ctx->objectList, objectId);
  if (object == nullptr || object->deleteFunc == nullptr) {
    LOG_E("Function to delete the not registered\n");
    return kFail;
  }
  const uint8_t rc = object->deleteFunc(instanceId, object);
  if (rc != COAP_202_DELETED) return kFail;
  forget_observations(ctx, objectId, instanceId);
  return rc;
}

int lwm2m_client_set_value(lwm2m_app_value_object *data, uint16_t objectId) {
  if (data == nullptr) {
    LOG_E("passed arguments are null \n");
    return kFail;
  }
  lwm2m_context_t *ctx = context_or_log();
  if (ctx == nullptr) return kFail;
  lwm2m_object_t *object = lwm2m_object_list_find(ctx->objectList, objectId);
  if (object == nullptr || object->setValueFunc == nullptr) {
    LOG_E("Function to get the value is not registered\n");
    return kFail;
  }
  // The object stores the handler under a different function type. The cast must name the type the
  // handler was really defined with, because calling it through another is undefined behaviour.
  auto set = reinterpret_cast<lwm2m_set_value_callback_t>(object->setValueFunc);
  // The handler reports success as 1, unlike the get handler below, which reports it as 0.
  return set(data, object) == 1 ? 0 : kFail;
}

// Builds an empty tree in the shape of the path (object, then instance, then resource) and lets
// the object's handler fill it. Once *out is set the caller must release the tree with
// lwm2m_app_value_object_free, even after a failure. If it fails before that, *out is left
// untouched.
int lwm2m_client_get_value(const lwm2m_uri_t *path, lwm2m_app_value_object **out) {
  lwm2m_context_t *ctx = context_or_log();
  if (ctx == nullptr || out == nullptr) return kFail;
  auto *tree = static_cast<lwm2m_app_value_object *>(lwm2m_calloc(1, sizeof(lwm2m_app_value_object)));
  if (tree == nullptr) {
    LOG_E("memory allocation failed\n");
    return kFail;
  }
  // From here on the tree is the caller's, whatever the result.
  *out = tree;
  if (path == nullptr) return kFail;
  LOG_I("lwm2m get object id set enum  value %d\n", static_cast<int>(path->flag));
  if (!(path->flag & LWM2M_URI_FLAG_OBJECT_ID)) return kFail;
  lwm2m_object_t *object = lwm2m_object_list_find(ctx->objectList, path->objectId);
  if (object == nullptr) {
    LOG_E("OBJECT ID IS NOT EXISTS\n");
    return kFail;
  }
  LOG_I("object id set , object id is %d\n", path->objectId);
  tree->id = path->objectId;
  // These two words tell the handler how deep the path goes. For /3 alone flags stays 1 and ids 0,
  // which makes the selector 0x00030001.
  uint32_t flags = 1;
  uint32_t ids = 0;
  if (path->flag & LWM2M_URI_FLAG_INSTANCE_ID) {
    auto *inst = static_cast<lwm2m_app_value_instance *>(lwm2m_calloc(1, sizeof(lwm2m_app_value_instance)));
    if (inst == nullptr) {
      LOG_E("Malloc failed\n");
      // The tree is not freed here, since the caller already holds it through *out.
      return kFail;
    }
    tree->instances = inst;
    inst->id = path->instanceId;
    tree->instanceCount++;
    flags = path->flag | 2;
    ids = path->instanceId;
    if (path->flag & LWM2M_URI_FLAG_RESOURCE_ID) {
      LOG_I("Resource id, Resource id is %d\n", path->resourceId);
      inst->resourceCount = 1;
      flags |= 4;
      // The instance id sits in the low 16 bits and the resource id in the high 16: /3/0/9 gives
      // 0x00090000, and /3/1/9 gives 0x00090001.
      ids |= static_cast<uint32_t>(path->resourceId) << 16;
      auto *res = static_cast<lwm2m_app_value_resource *>(lwm2m_calloc(1, sizeof(lwm2m_app_value_resource)));
      if (res == nullptr) {
        LOG_E("MALLOC FAILURE \n");
        return kFail;
      }
      inst->resources = res;
      res->id = path->resourceId;
    }
  }
  if (object->getValueFunc == nullptr) {
    LOG_E("Function to get the value is not registered\n");
    return kFail;
  }
  auto get = reinterpret_cast<lwm2m_get_value_callback_t>(object->getValueFunc);
  // Only the low eight flag bits are kept, so no flag can run into the object id in the upper
  // half.
  const uint32_t selector = (flags & 0xFFu) | (static_cast<uint32_t>(path->objectId) << 16);
  return get(0, selector, ids, tree, object) == 0 ? 0 : kFail;
}

void lwm2m_app_resource_list_free(lwm2m_app_value_resource *first) {
  while (first != nullptr) {
    // Read before the node is freed, because the link is part of the memory being released.
    lwm2m_app_value_resource *next = first->next;
    const uint8_t t = first->type;
    // Only these types keep a pointer in value. For the others the same storage holds the value
    // itself, and freeing it as a pointer would corrupt the heap.
    if ((t == LWM2M_TYPE_STRING || t == LWM2M_TYPE_OPAQUE || t == LWM2M_TYPE_MULTIPLE_RESOURCE) &&
        first->value.asBuffer.buffer != nullptr)
      lwm2m_free(first->value.asBuffer.buffer);
    lwm2m_free(first);
    first = next;
  }
}

void lwm2m_app_value_instance_free(lwm2m_app_value_instance *instance) {
  if (instance == nullptr) return;
  lwm2m_app_resource_list_free(instance->resources);
  lwm2m_free(instance);
}

// Releases what lwm2m_client_get_value handed out. A tree that a failure left without an instance
// or resources works too, as a null pointer is accepted at each level below.
void lwm2m_app_value_object_free(lwm2m_app_value_object *object) {
  if (object == nullptr) return;
  lwm2m_app_value_instance_free(object->instances);
  lwm2m_free(object);
}

void lwm2m_app_rebootstrap_check(int requested) {
  lwm2m_context_t *ctx = lwm2m_client.context;
  // Reset before the checks, so without a context or a bootstrap server the flag ends as 0. It
  // becomes 1 again only if no re-bootstrap was requested and the first bootstrap server is
  // already marked as done.
  bootstrapDone = 0;
  if (ctx == nullptr || ctx->bootstrapServerList == nullptr) return;
  lwm2m_server_t *bs = ctx->bootstrapServerList;
  if (requested) {
    bs->isBootstrapped = 0;
    LOG_I("Application requested re-bootstrap needs to be performed\n");
    // A file that cannot be removed is only logged; the server stays marked as not bootstrapped,
    // and the second removal is still tried.
    if (efs_unlink(LWM2M_APP_REBOOTSTRAP_FILE) != 0)
      LOG_E("ZUBO_Removing the application re-bootstrap persistence file failed");
    if (efs_unlink(LWM2M_APP_OBJ_FILE) != 0) LOG_E("ZUBO_Removing the application object persistence file failed");
  } else if (bs->isBootstrapped) {
    bootstrapDone = 1;
  }
}

}  // extern "C"
