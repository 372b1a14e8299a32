// The static client: the agent's application-facing face of its client
// core. Configuration before initialisation, object and resource
// definitions, instances and values, registration entry points and the
// stored bootstrap data, each handed on to the core.
#include <stdio.h>
#include <string.h>

#include "lwm2m_client_core.h"
#include "lwm2m_core_objects.h"
#include "lwm2m_storage.h"
#include "lwm2m_util_skerry.h"
#include "nimb_os.h"
#include "ostra_lwm2m_core_port.h"
#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils.h"
#include "ostra_lwm2m_utils_debug.h"

#define LWM2M_SRC "STATIC"

namespace {

enum : int {
  kOk = 0,
  kMissing = 1,
  kNoPath = 2,
  kInternal = 3,
  kTooLong = 4,
  kNotDefined = 7,
  kConfigRefused = 9,
  kCreateFailed = 17,
  kDeleteFailed = 18,
  kBadDefinition = 19,
  kNoClient = 31,
  kNotConfigured = 32,
  kNotInitialised = 33,
  kBadLogLevel = 34,
};

constexpr int32_t kObjSecurity = 0;
constexpr int32_t kObjServer = 1;
constexpr int32_t kObjAclTest = 16;
constexpr uint32_t kAllRights = 15;

// A setter is refused once the client runs or is initialised.
int setter_check(const Lwm2mStaticClient *c) {
  if (!c) return kNoClient;
  return c->Running || c->Initialised ? kConfigRefused : kOk;
}

// The element of a resource's storage for one object instance.
uint8_t *element_of(const ResourceDefinition *d, int32_t instance) {
  if (d->StaticIsPointerArray) return static_cast<uint8_t **>(d->StaticData)[instance];
  return static_cast<uint8_t *>(d->StaticData) + (size_t)d->StaticStride * (size_t)instance;
}

// The default handler: a resource given storage by pointer is served from
// it (one element per object instance); any other value lives in the core's
// object store.
int default_handler(void *context, int32_t op, int32_t o, int32_t i, int32_t r, int32_t ri, void **data,
                    uint32_t *size, bool *changed) {
  auto *client = static_cast<Lwm2mStaticClient *>(context);
  if (!client || !client->Core) return 500;
  const DefinitionRegistry *reg = client->Core->Data.Definitions;
  ResourceDefinition *d = r >= 0 ? definition_lookup_resource(reg, o, r) : nullptr;
  if (d && d->StaticData) {
    if (!definition_lookup_object(reg, o) || i < 0 || op > 6) return 400;
    switch (op) {
    case 0:
    case 5: return 201;
    case 1:
    case 6: return 202;
    case 2: {
      uint8_t *e = element_of(d, i);
      if (!e) return 400;
      *data = e;
      *size = d->Type == ResourceTypeEnum_TypeString ? (uint32_t)strnlen(reinterpret_cast<const char *>(e),
                                                                            d->StaticElementSize)
                                                     : d->StaticElementSize;
      return 205;
    }
    case 3: {
      uint8_t *e = element_of(d, i);
      if (!e || *size > d->StaticElementSize) return 400;
      memset(e, 0, d->StaticElementSize);
      memcpy(e, *data, *size);
      *changed = true;
      return 204;
    }
    default: return 400;
    }
  }
  ObjectStore *st = client->Core->Data.Store;
  switch (op) {
  case 0:
    return 201;  // the core makes the store's instance
  case 1:
    store_delete(st, o, i, -1, -1);
    return 202;
  case 5: {
    // A mandatory single resource starts with its type's default value.
    ResourceDefinition *rd = definition_lookup_resource(client->Core->Data.Definitions, o, r);
    if (!rd || store_create_resource(st, o, i, r) < 0) return 500;
    const void *v = nullptr;
    int n = 0;
    if (rd->MinimumInstances > 0 && rd->MaximumInstances < 2 && !(rd->Operation & Operations_E) &&
        definition_default_value(rd, &v, &n) == 0 && n >= 0)
      store_set_value(st, o, i, r, 0, (uint32_t)n, v, 0, (uint32_t)n, changed);
    return 201;
  }
  case 6:
    store_delete(st, o, i, r, -1);
    return 202;
  case 2: {
    const void *v = nullptr;
    if (store_get_value(st, o, i, r, ri, &v, size) < 0) return 404;
    *data = const_cast<void *>(v);
    return 205;
  }
  case 3:
    store_create_resource(st, o, i, r);
    return store_set_value(st, o, i, r, ri, *size, *data, 0, *size, changed) >= 0 ? 204 : 400;
  default:
    return 405;
  }
}

ResourceDefinition *resource_of(Lwm2mStaticClient *c, int32_t o, int32_t r) {
  return c && c->Core ? definition_lookup_resource(Lwm2mCore_DataOf(c->Core, o)->Definitions, o, r) : nullptr;
}

int operations_of(Lwm2mStaticClient *c, int32_t o, int32_t r) {
  const ResourceDefinition *d = resource_of(c, o, r);
  return d ? (int)d->Operation : 0;
}

const lwm2m_client_config *config() {
  lwm2m_client_record *r = getTaskClientRecord(0, nullptr);
  return r ? r->values : nullptr;
}

}  // namespace

extern "C" {

Lwm2mStaticClient *StaticClient_New(void) {
  auto *c = static_cast<Lwm2mStaticClient *>(nimb_os_malloc(sizeof(Lwm2mStaticClient)));
  if (!c) return nullptr;
  memset(c, 0, sizeof *c);
  c->Core = Lwm2mCore_New();
  if (!c->Core) {
    nimb_os_free(c);
    return nullptr;
  }
  c->BootstrapSecurityInstance = -1;
  Lwm2mCore_SetStaticClient(c->Core, c);
  // The agent's client defines and fills its objects before its socket
  // exists (made once the agent's context is up), so the handlers are
  // given their client now rather than at initialisation.
  Lwm2mCore_SetHandlerClient(c->Core, c);
  return c;
}

void StaticClient_Free(Lwm2mStaticClient **client) {
  if (!client || !*client) return;
  Lwm2mStaticClient *c = *client;
  if (c->ApplicationContextFree) c->ApplicationContextFree(c->ApplicationContext);
  if (c->Coap) coap_Destroy(c->Coap);
  Lwm2mCore_Destroy(c->Core);
  nimb_os_free(c);
  *client = nullptr;
}

Lwm2mStaticClient *StaticClient_FromCoreOwner(Lwm2mCore *core) {
  return core ? static_cast<Lwm2mStaticClient *>(core->StaticClient) : nullptr;
}
Lwm2mStaticClient *StaticClient_FromCore(Lwm2mCore *core) {
  return core ? static_cast<Lwm2mStaticClient *>(core->HandlerClient) : nullptr;
}

Lwm2mCore *StaticClient_GetCore(Lwm2mStaticClient *client) { return client ? client->Core : nullptr; }

int StaticClient_SetBootstrapServerURI(Lwm2mStaticClient *client, const char *uri) {
  if (int e = setter_check(client)) return e;
  if (!uri) return kNoClient;
  client->BootstrapServerUri = uri;
  client->BootstrapUriSet = 1;
  return kOk;
}

int StaticClient_SetBootstrapServerInstance(Lwm2mStaticClient *client, int16_t instance) {
  if (int e = setter_check(client)) return e;
  client->BootstrapSecurityInstance = instance;
  return kOk;
}

int StaticClient_SetEndPointName(Lwm2mStaticClient *client, const char *name) {
  if (int e = setter_check(client)) return e;
  if (!name) return kNoClient;
  if (!*name || Lwm2mCore_SetEndpointName(client->Core, name) == 0) return kTooLong;
  client->EndpointNameSet = 1;
  return kOk;
}

int StaticClient_SetCoAPListenAddressPort(Lwm2mStaticClient *client, const char *address, uint32_t port) {
  if (int e = setter_check(client)) return e;
  if (!address) return kNoClient;
  size_t n = strlen(address);
  if (n >= sizeof client->ListenAddress) return kTooLong;
  memcpy(client->ListenAddress, address, n + 1);
  client->ListenPort = port;
  client->ListenAddressSet = 1;
  return kOk;
}

int StaticClient_SetLogLevel(int32_t level) {
  if (level < -1 || level > 3) return kBadLogLevel;
  lwm2m_core_set_log_level(level);
  return kOk;
}

int StaticClient_Init(Lwm2mStaticClient *client, uint16_t *shortServerId) {
  if (!client) return kNoClient;
  if (!client->BootstrapUriSet || !client->EndpointNameSet || !client->ListenAddressSet) return kNotConfigured;
  const lwm2m_client_config *cfg = config();
  client->Coap = coap_Create(client->ListenAddress, (uint16_t)client->ListenPort, cfg ? cfg->dtls_enabled : 0);
  if (!client->Coap) return kInternal;
  LWM2M_DBG("SetOstraApplicationContextResult %d", client->ApplicationContext ? 0 : -1);
  Lwm2mCore_SetCoapInfo(client->Core, client->Coap);
  // The security, server and access-control objects are the agent's
  // client's own records (its built-in objects), made with it; their
  // starting access-control entries are made here.
  if (Lwm2mCoreObjects *b = client->Core->BuiltIn) {
    if (b->Acl.AclTestEnabled && shortServerId) {
      acl_add_entry(&b->Acl, kObjAclTest, 0, kAllRights, *shortServerId);
      acl_add_entry(&b->Acl, kObjAclTest, 1, kAllRights, *shortServerId + 1);
    }
    // Before the customisation string is read, the carrier's servers share
    // the server instance 1.
    if (ostra_lwm2m_utils_get_agent_flag() == 0 && b->Bootstrap.CustomisationIndex != 1) {
      // Its own instance 0, where the servers' creates start at 1.
      bool zero_taken = false;
      LWM2M_LIST_FOR(AclInstance, e, &b->Acl.Instances) zero_taken = zero_taken || e->InstanceID == 0;
      if (!zero_taken && !acl_find_by_object_instance(&b->Acl, kObjServer, 1) &&
          Lwm2mACL_ObjectCreateHandler(&b->Acl, LWM2M_OBJ_ACL, 0) == 0) {
        LWM2M_LIST_FOR(AclInstance, e, &b->Acl.Instances) {
          if (e->InstanceID != 0) continue;
          e->ObjectID = kObjServer;
          e->ObjectInstanceID = 1;
          e->Owner = 102;
        }
      }
      acl_add_entry(&b->Acl, kObjServer, 1, kAllRights, 102);
      acl_add_entry(&b->Acl, kObjServer, 1, kAllRights, 101);
      acl_add_entry(&b->Acl, kObjServer, 1, kAllRights, 1000);
    }
  }
  Lwm2mCore_SetHandlerClient(client->Core, client);
  Lwm2mCore_SetLastBootstrapWriteTime(client->Core, 0);
  client->Initialised = 1;
  return kOk;
}

void StaticClient_PackFactoryBootstrapInfo(const StaticClientFactoryBootstrapInfo *info, BootstrapInfo *record) {
  memset(record, 0, sizeof *record);
  if (!info) return;
  // The record's URI and the flag after it stay terminated: a URI of 256
  // characters gives up its last one.
  memcpy(record->ServerURI, info->ServerURI, sizeof record->ServerURI - 1);
  record->SecurityMode = info->SecurityMode;
  memcpy(record->PublicKeyOrIdentity, info->PublicKeyOrIdentity, sizeof record->PublicKeyOrIdentity);
  memcpy(record->SecretKey, info->SecretKey, sizeof record->SecretKey);
  record->SecretKeyLength = (int32_t)info->SecretKeyLength;
  record->ServerID = info->ShortServerID;
  record->HoldOffTime = 30;
  record->ShortServerID = info->ShortServerID;
  record->Lifetime = (int32_t)info->Lifetime;
  record->DefaultMinimumPeriod = (int32_t)info->DefaultMinimumPeriod;
  record->DefaultMaximumPeriod = (int32_t)info->DefaultMaximumPeriod;
  record->DisableTimeout = (int32_t)info->DisableTimeout;
  record->NotificationStoring = info->NotificationStoring;
  memcpy(record->Binding, info->Binding, sizeof record->Binding - 1);
}

int StaticClient_SetFactoryBootstrapInformation(Lwm2mStaticClient *client,
                                                const StaticClientFactoryBootstrapInfo *info, void *clientRecord) {
  if (!client || !info) return kNoClient;
  if (client->Running || !client->Initialised) return kConfigRefused;
  if (!client->ListenAddressSet) return kNoClient;
  if (info->ShortServerID == 0 || info->ShortServerID == 0xFFFF) return kNoClient;
  BootstrapInfo record;
  StaticClient_PackFactoryBootstrapInfo(info, &record);
  int r = Lwm2mCore_ApplyBootstrapInformation(client->Core, &record, clientRecord);
  // The key's copy goes with this frame.
  memset(&record, 0, sizeof record);
  return r == 0 ? kOk : kInternal;
}

int StaticClient_CheckSrvBootstrapStatus(Lwm2mStaticClient *client) {
  if (!client) {
    LWM2M_ERR("StaticClient_CheckSrvBootstrapStatus called with invalid context!");
    return -2;
  }
  return Lwm2mCore_bootstrapFilesStep(client->Core);
}

void StaticClient_SetPskHook(Lwm2mStaticClient *, void *first, void *second, void *third) {
  coap_SetPskHook(first, second, third);
}

int StaticClient_CoapForward(uint8_t value) { return coap_SocketCheck(value); }

int StaticClient_SetSecurityKeys(Lwm2mStaticClient *client, const char *identity, const uint8_t *key,
                                 uint16_t length) {
  if (!client || !client->Initialised || !identity || !key || length < 1) return kMissing;
  int32_t i = client->BootstrapSecurityInstance;
  if (Lwm2mCore_SetResourceInstanceValue(client->Core, kObjSecurity, i, 3, 0, identity,
                                         (uint16_t)strlen(identity)) != 0 ||
      Lwm2mCore_SetResourceInstanceValue(client->Core, kObjSecurity, i, 5, 0, key, length) != 0)
    return kInternal;
  return kOk;
}

int StaticClient_SetSecurityServerURI(Lwm2mStaticClient *client, const char *uri) {
  if (!client || !uri) return kMissing;
  return Lwm2mCore_SetResourceInstanceValue(client->Core, kObjSecurity, client->BootstrapSecurityInstance, 0, 0, uri,
                                            (uint16_t)strlen(uri)) == 0
             ? kOk
             : kMissing;
}

int StaticClient_Process(Lwm2mStaticClient *client) {
  if (!client || !client->Core || !client->Core->Coap) return -1;
  client->Running = 1;
  Lwm2mCore_Process(client->Core);
  coap_Process(client->Core->Coap);
  return 1000;
}

// ---- registration ----

int StaticClient_Register(Lwm2mStaticClient *client) {
  if (!client) return kNoClient;
  LWM2M_LOG("StaticClient_Register");
  // No bootstrap server here: the configured servers are registered at once,
  // those that were deregistered or gave up included. Asking to register is
  // no bootstrap: the counts the run-out check weighs stay (each enable
  // would count as one, and a third unanswered one would stop the agent).
  client->Core->BootstrapState = 5;
  for (Lwm2mCoreServer &s : client->Core->Servers)
    if (s.Used && s.ShortServerID != 0xFFFF &&
        (s.State == Lwm2mRegState_NotRegistered || s.State == Lwm2mRegState_RegisterFailed)) {
      s.State = Lwm2mRegState_Register;
      s.Attempts = 0;
    }
  return kOk;
}

int StaticClient_Deregister(Lwm2mStaticClient *client) {
  LWM2M_LOG("StaticClient_Deregister");
  if (!client) {
    LWM2M_ERR("StaticClient_Deregister fails. ARG ERR");
    return kOk;
  }
  Lwm2mCore_StartDeregistration(client->Core);
  Lwm2mCore_SetBootstrapState(client->Core, 7);
  return kOk;
}

int StaticClient_RegistrationProcess(Lwm2mStaticClient *client) {
  if (!client) return kNoClient;
  if (Lwm2mCore_GetBootstrapState(client->Core) == 5) Lwm2m_RegistrationProcess(client->Core);
  return kOk;
}

int StaticClient_IsRegistered(Lwm2mStaticClient *client, uint8_t *flag) {
  if (!client || !flag) return -2;
  if (client->Core->BootstrapState == 5) return Lwm2m_IsAnyServerRegistered(client->Core, flag) == 0 ? 0 : -1;
  *flag = client->Core->BootstrapState != 7;
  return kOk;
}

int StaticClient_ClearTransactions(void) {
  // The calling agent's client, through the agent core's operations.
  const lwm2m_core_ops *ops = ostra_lwm2m_core_ops();
  void *client = getClientInstance();
  if (!client || !ops || !ops->clear_transactions || ops->clear_transactions(client) != 0) {
    LWM2M_ERR("StaticClient_ClearTransactions fails.");
    return -1;
  }
  return kOk;
}

int StaticClient_updateVZWRegistrationField(Lwm2mStaticClient *client, int32_t instance, uint8_t value) {
  LWM2M_LOG("StaticClient_updateVZWRegistrationField /1/%d/30000-0 to %d", (int)instance, (int)value);
  if (!client) return kNoClient;
  // The server object is the agent's client's own record when it has one.
  if (Lwm2mCoreObjects *b = client->Core->BuiltIn) {
    bool changed = false;
    return Lwm2mServer_WriteHandler(&b->Server, kObjServer, instance, LWM2M_SERVER_VZW_RESOURCE, 0, &value, 1,
                                    &changed) < 0
               ? kInternal
               : kOk;
  }
  return StaticClient_SetResourceInstanceValue(client, kObjServer, instance, LWM2M_SERVER_VZW_RESOURCE, 0, &value, 1);
}

// ---- definitions ----

int StaticClient_DefineObject(Lwm2mStaticClient *client, int32_t objectId, const char *name, uint16_t minimum,
                              uint16_t maximum) {
  if (!client) return kNoClient;
  if (!name || minimum > maximum) return kBadDefinition;
  if (definition_lookup_object(client->Core->Data.Definitions, objectId)) return kInternal;
  return Lwm2mCore_RegisterObjectType(client->Core, name, objectId, maximum, minimum, default_handler) == 0
             ? kOk
             : kTooLong;
}

int StaticClient_SetObjectOperationHandler(Lwm2mStaticClient *client, int32_t objectId,
                                           Lwm2mOperationCallback handler) {
  if (!client) return kNoClient;
  if (!handler) return kBadDefinition;
  if (!client->Core || !client->Core->Data.Definitions) return kInternal;
  ObjectDefinition *d = definition_lookup_object(client->Core->Data.Definitions, objectId);
  if (!d) return kNotDefined;
  return definition_set_object_callback(d, handler) == 0 ? kOk : kInternal;
}

int StaticClient_DefineResourceFull(Lwm2mStaticClient *client, const char *name, int32_t objectId, int32_t resourceId,
                                    ResourceType type, uint16_t minimum, uint16_t maximum,
                                    ResourceOperations operations, Lwm2mOperationCallback handler, void *storage,
                                    uint8_t pointerArray, uint16_t elementSize, uint16_t elementStep) {
  if (!client) return kNoClient;
  if (!name || minimum > maximum) {
    LWM2M_ERR("One or more Define parameters are invalid\n");
    return kBadDefinition;
  }
  if (!definition_lookup_object(client->Core->Data.Definitions, objectId)) {
    LWM2M_ERR("objFormat is NULL\n");
    return kBadDefinition;
  }
  if (Lwm2mCore_RegisterResourceType(client->Core, objectId, resourceId, name, type, maximum, minimum, operations,
                                     handler ? handler : default_handler) != 0) {
    LWM2M_ERR("resourceDefinition is NULL\n");
    return kBadDefinition;
  }
  ResourceDefinition *d = resource_of(client, objectId, resourceId);
  d->StaticData = storage;
  d->StaticIsPointerArray = pointerArray;
  d->StaticElementSize = elementSize;
  d->StaticStride = elementStep;
  return kOk;
}

int StaticClient_DefineResource(Lwm2mStaticClient *client, int32_t objectId, int32_t resourceId, const char *name,
                                ResourceType type, uint16_t minimum, uint16_t maximum, ResourceOperations operations,
                                Lwm2mOperationCallback handler) {
  return StaticClient_DefineResourceFull(client, name, objectId, resourceId, type, minimum, maximum, operations,
                                         handler, nullptr, 0, 0, 0);
}

int StaticClient_SetResourceHandlerAndStorage(Lwm2mStaticClient *client, int32_t objectId, int32_t resourceId,
                                              Lwm2mOperationCallback handler, void *storage, uint8_t pointerArray,
                                              uint16_t elementSize, uint16_t elementStep) {
  if (!client) {
    LWM2M_ERR("client is NULL\n");
    return kNoClient;
  }
  if (!definition_lookup_object(client->Core->Data.Definitions, objectId)) {
    LWM2M_ERR("objFormat is NULL\n");
    return kBadDefinition;
  }
  ResourceDefinition *d = resource_of(client, objectId, resourceId);
  if (!d) {
    LWM2M_ERR("resourceDefinition is NULL\n");
    return kBadDefinition;
  }
  d->Callback = handler;
  d->StaticData = storage;
  d->StaticIsPointerArray = pointerArray;
  d->StaticElementSize = elementSize;
  d->StaticStride = elementStep;
  return kOk;
}

int StaticClient_SetResourceOperationHandler(Lwm2mStaticClient *client, int32_t objectId, int32_t resourceId,
                                             Lwm2mOperationCallback handler) {
  if (!handler) return kBadDefinition;
  int r = StaticClient_SetResourceHandlerAndStorage(client, objectId, resourceId, handler, nullptr, 0, 0, 0);
  // The handler produces the value on every read: nothing of it is stored.
  if (r == kOk) resource_of(client, objectId, resourceId)->Live = 1;
  return r;
}

int StaticClient_SetResourceStorageWithPointer(Lwm2mStaticClient *client, int32_t objectId, int32_t resourceId,
                                               void *pointer, uint16_t elementSize, uint16_t elementStep) {
  if (!pointer || !elementSize) return kBadDefinition;
  return StaticClient_SetResourceHandlerAndStorage(client, objectId, resourceId, default_handler, pointer, 0,
                                                   elementSize, elementStep);
}

int StaticClient_SetResourceStorageWithPointerArray(Lwm2mStaticClient *client, int32_t objectId, int32_t resourceId,
                                                    void **array, uint16_t elementSize) {
  if (!array || !elementSize) return kBadDefinition;
  return StaticClient_SetResourceHandlerAndStorage(client, objectId, resourceId, default_handler, array, 1,
                                                   elementSize, 0);
}

int StaticClient_GetResourceType(Lwm2mStaticClient *client, int32_t objectId, int32_t, int32_t resourceId) {
  const ResourceDefinition *d = resource_of(client, objectId, resourceId);
  return d ? (int)d->Type : 0;
}
int StaticClient_IsResourceReadable(Lwm2mStaticClient *client, int32_t objectId, int32_t, int32_t resourceId) {
  return (operations_of(client, objectId, resourceId) & Operations_R) ? 1 : 0;
}
int StaticClient_IsResourceWritable(Lwm2mStaticClient *client, int32_t objectId, int32_t, int32_t resourceId) {
  return (operations_of(client, objectId, resourceId) & Operations_W) ? 1 : 0;
}
int StaticClient_IsResourceExecutable(Lwm2mStaticClient *client, int32_t objectId, int32_t, int32_t resourceId) {
  return (operations_of(client, objectId, resourceId) & Operations_E) ? 1 : 0;
}

// ---- instances and values ----

int StaticClient_CreateObjectInstance(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId) {
  if (!client) return kCreateFailed;
  if (Lwm2mCore_Exists(client->Core, objectId, instanceId, -1)) return kOk;
  return Lwm2mCore_CreateObjectInstance(client->Core, objectId, instanceId) == instanceId ? kOk : kCreateFailed;
}

int StaticClient_CreateResource(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId, int32_t resourceId) {
  return StaticClient_CreateResourceInstance(client, objectId, instanceId, resourceId, 0);
}

int StaticClient_CreateResourceInstance(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId,
                                        int32_t resourceId, int32_t resourceInstanceId) {
  Lwm2mCore *core = client ? client->Core : nullptr;
  ResourceDefinition *d = resource_of(client, objectId, resourceId);
  if (!d || !Lwm2mCore_Exists(core, objectId, instanceId, -1) || resourceInstanceId < 0) return kCreateFailed;
  ObjectTree *tree = Lwm2mCore_DataOf(core, objectId)->Objects;
  if (d->Operation & Operations_E)
    return object_tree_add_resource(tree, objectId, instanceId, resourceId) == 0 ? kOk : kCreateFailed;
  return object_tree_add_resource_instance(tree, objectId, instanceId, resourceId,
                                           resourceInstanceId) == 0
             ? kOk
             : kCreateFailed;
}

int StaticClient_DeleteObjectInstance(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId) {
  Lwm2mCore *core = client ? client->Core : nullptr;
  if (!core || !Lwm2mCore_Exists(core, objectId, instanceId, -1)) return kDeleteFailed;
  // A built-in object's record goes through its own handler.
  if (Lwm2mCore_HandlerContextOf(core, objectId) != core)
    return Lwm2mCore_Delete(core, 0, objectId, instanceId, -1, -1, false) == 202 ? kOk : kDeleteFailed;
  store_delete(core->Data.Store, objectId, instanceId, -1, -1);
  object_tree_remove(core->Data.Objects, objectId, instanceId, -1, -1);
  Lwm2m_MarkObserversChanged(&core->Observers, objectId, -1, -1, 0);
  return kOk;
}

int StaticClient_DeleteResource(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId, int32_t resourceId) {
  Lwm2mCore *core = client ? client->Core : nullptr;
  if (!core || !Lwm2mCore_Exists(core, objectId, instanceId, resourceId)) return kDeleteFailed;
  if (Lwm2mCore_HandlerContextOf(core, objectId) != core)
    return Lwm2mCore_Delete(core, 0, objectId, instanceId, resourceId, -1, false) == 202 ? kOk : kDeleteFailed;
  store_delete(core->Data.Store, objectId, instanceId, resourceId, -1);
  object_tree_remove(core->Data.Objects, objectId, instanceId, resourceId, -1);
  Lwm2m_MarkObserversChanged(&core->Observers, objectId, instanceId, -1, 0);
  return kOk;
}

int StaticClient_CheckExists(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId, int32_t resourceId) {
  return client && Lwm2mCore_Exists(client->Core, objectId, instanceId, resourceId) ? kOk : kNoPath;
}

int StaticClient_GetObjectInstanceIDs(Lwm2mStaticClient *client, int32_t objectId, int32_t *ids, int capacity,
                                      int *count) {
  if (!client || !ids || !count || capacity < 0) return kMissing;
  *count = 0;
  ObjectTreeIterator it = {objectId, -1, -1, -1};
  const ObjectTree *tree = Lwm2mCore_DataOf(client->Core, objectId)->Objects;
  for (int32_t i = object_tree_next_instance(tree, &it); i >= 0; i = object_tree_next_instance(tree, &it)) {
    // Every instance or nothing: a caller never takes a cut list for all.
    if (*count == capacity) return kMissing;
    ids[(*count)++] = i;
  }
  return kOk;
}

int StaticClient_GetResourceInstanceValue(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId,
                                          int32_t resourceId, int32_t resourceInstanceId, const void **value,
                                          uint16_t *length) {
  if (!client || !value || !length) return kMissing;
  return Lwm2mCore_GetResourceInstanceValue(client->Core, objectId, instanceId, resourceId, resourceInstanceId, value,
                                            length) < 0
             ? kInternal
             : kOk;
}

const void *StaticClient_GetResourceInstancePointer(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId,
                                                    int32_t resourceId, int32_t resourceInstanceId, uint16_t *length) {
  const void *v = nullptr;
  uint16_t n = 0;
  if (StaticClient_GetResourceInstanceValue(client, objectId, instanceId, resourceId, resourceInstanceId, &v, &n) !=
      kOk)
    return nullptr;
  if (length) *length = n;
  return v;
}

int StaticClient_SetResourceInstanceValue(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId,
                                          int32_t resourceId, int32_t resourceInstanceId, const void *value,
                                          uint16_t length) {
  if (!client || (!value && length)) return kMissing;
  return Lwm2mCore_SetResourceInstanceValue(client->Core, objectId, instanceId, resourceId, resourceInstanceId, value,
                                            length) == 0
             ? kOk
             : kInternal;
}

int StaticClient_SetServerResourceValue(Lwm2mStaticClient *client, int32_t instanceId, int32_t resourceId,
                                        int32_t value) {
  return StaticClient_SetResourceInstanceValue(client, kObjServer, instanceId, resourceId, 0, &value, 4);
}

int StaticClient_ExecuteResource(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId, int32_t resourceId,
                                 const uint8_t *arguments, int length) {
  if (!client) return kNoClient;
  return Lwm2mCore_Execute(client->Core, objectId, instanceId, resourceId, arguments, length) == 204 ? kOk
                                                                                                     : kInternal;
}

int StaticClient_NotifyIfObserved(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId,
                                  int32_t resourceId) {
  if (!client || !client->Core || objectId < 0) return kNoClient;
  return Lwm2m_MarkObserversChanged(&client->Core->Observers, objectId, instanceId, resourceId, 0) < 0 ? -1 : 0;
}

void *StaticClient_GetApplicationContext(Lwm2mStaticClient *client) {
  return client ? client->ApplicationContext : nullptr;
}

void StaticClient_SetApplicationContext(Lwm2mStaticClient *client, void *context, void (*release)(void *context)) {
  if (!client) return;
  if (client->ApplicationContextFree) client->ApplicationContextFree(client->ApplicationContext);
  client->ApplicationContext = context;
  client->ApplicationContextFree = release;
}

// ---- persistence and bootstrap data ----

int StaticClient_DetectBootstrap(Lwm2mStaticClient *client, char *uri) {
  if (!client || !client->Core || !uri) return -5;
  Lwm2mCore *core = client->Core;
  const char *path = Lwm2mCore_GetWorkingPath(core);
  // Agent files under "lwm2m" (the agent utilities' mode 1) are looked for
  // there only.
  const bool under_lwm2m = ostra_lwm2m_utils_get_agent_flag() == 1;
  if (!path || (under_lwm2m && !strstr(path, "lwm2m/"))) return -5;
  int dir = strstr(path, "lwm2m/") ? Lwm2mCore_GetStorageDirStatus(path) : Lwm2mStorage_None;
  LWM2M_DBG("-working dir found is %d\n", dir);
  core->BootstrapFound = core->BootstrapFromSts = 0;
  uri[0] = 0;
  if (dir == Lwm2mStorage_Bst || dir == Lwm2mStorage_Cur) {
    LWM2M_LOG("Bootstrap not necessary.");
    return 0;
  }
  uint8_t flag = 0;
  if (dir == Lwm2mStorage_None) {
    // No stage at all: the stored status alone says whether to bootstrap.
    if (under_lwm2m || Lwm2mCore_ReadBootstrapServerStatus(core, uri, &flag) != 0) {
      uri[0] = 0;
      return -5;
    }
    core->BootstrapFromSts = 1;
    core->BootstrapFound = flag;
    if (flag) Lwm2mCore_setBootstrapRequired(core, 1);
    return flag;
  }
  int r = Lwm2mCore_ReadBootstrapServerStatus(core, uri, &flag);
  if (r == 0 && flag) {
    core->BootstrapFound = core->BootstrapFromSts = 1;
  } else {
    LWM2M_DBG("lRet is (%d) and bootstrapDet.fromSTS is (%d)", r, 0);
    uri[0] = 0;
    uint8_t found = 0;
    r = Lwm2mCore_FindDefaultBootstrapServer(uri, &found, path);
    if (r == -3) {
      LWM2M_ERR("ERROR: More than one Bootstrap server is present. Client Shutdown");
      return -3;
    }
    if (r == 0 && found) {
      LWM2M_LOG("found bootstrap to be done and setting values...");
      core->BootstrapFound = 1;
    }
  }
  if (core->BootstrapFound) Lwm2mCore_setBootstrapRequired(core, 1);
  return core->BootstrapFound;
}


void StaticClient_setBootstrapRequired(Lwm2mStaticClient *client, uint8_t required) {
  if (!client) {
    LWM2M_ERR("StaticClient_setBootstrapRequired called with invalid context!");
    return;
  }
  Lwm2mCore_setBootstrapRequired(client->Core, required);
}

uint8_t StaticClient_isBootstrapRequired(Lwm2mStaticClient *client) {
  if (!client) {
    LWM2M_ERR("StaticClient_isBootstrapRequired called with invalid context!");
    return 0;
  }
  return Lwm2mCore_isBootstrapRequired(client->Core);
}

int StaticClient_SetWriteToFile(Lwm2mStaticClient *client, uint8_t enable) {
  return client ? Lwm2mCore_WriteToFileEnable(client->Core, enable) : -1;
}
uint8_t StaticClient_GetWriteToFile(Lwm2mStaticClient *client) {
  return client ? Lwm2mCore_IsWriteToFileEnabled(client->Core) : 0;
}

int StaticClient_SetWorkingPath(Lwm2mStaticClient *client, const char *path) {
  if (!client || !path) return kNoClient;
  // Cut, the path would name another folder.
  if (strlen(path) >= sizeof client->Core->WorkingPath) return kTooLong;
  return Lwm2mCore_SetWorkingPath(client->Core, path) == 0 ? kOk : kInternal;
}
const char *StaticClient_GetWorkingPath(Lwm2mStaticClient *client) {
  return client ? Lwm2mCore_GetWorkingPath(client->Core) : nullptr;
}

int StaticClient_GetWorkingDirectory(const char *path) { return Lwm2mCore_GetStorageDirStatus(path); }

int StaticClient_SelectWorkingDirectory(Lwm2mStaticClient *client, const char *path) {
  if (!client) return kInternal;
  return Lwm2mCore_ResolveWorkingDir(client->Core, path);
}

int StaticClient_LoadResourceValues(Lwm2mStaticClient *client, const char *path) {
  if (!client || !path) return kInternal;
  Lwm2mList failures = {&failures, &failures};
  int loaded = Lwm2mCore_loadObjectsFromFiles(client->Core, path, &failures);
  LWM2M_LIST_FOR(Lwm2mLoadFailure, f, &failures) LWM2M_ERR("Stored instance %s refused: defaults kept", f->Name);
  Lwm2mCore_FreeLoadFailures(&failures);
  return loaded ? kOk : kInternal;
}

int StaticClient_StoreObjectChange(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId) {
  if (!client) return -1;
  return Lwm2mCore_storeObjResourceChange(Lwm2mCore_GetWorkingPath(client->Core), client->Core, objectId, instanceId);
}

int StaticClient_UpdateObjectList(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId) {
  if (!client) return -1;
  return Lwm2mCore_updateObjectList(Lwm2mCore_GetWorkingPath(client->Core), objectId, instanceId);
}

int StaticClient_LoadBootstrapData(Lwm2mStaticClient *client, const char *data, int length) {
  if (!client) return 1;
  // Every refusal is one: no stage to take the security instance from (-2)
  // is no success either.
  return Lwm2mCore_storeBootstrapServerStatus(client->Core, data, length) < 0 ? 1 : 0;
}

int StaticClient_fileCopyToUltimateDirectory(Lwm2mStaticClient *client, const char *stage) {
  int r = client ? Lwm2mCore_fileCopyToUltimateDirectory(Lwm2mCore_GetWorkingPath(client->Core), stage) : -1;
  if (r != 0) LWM2M_ERR("Warning! StaticClient_fileCopyToUltimateDirectory fails! ");
  return r;
}

int StaticClient_ClientRunOutState(Lwm2mStaticClient *client) {
  const lwm2m_client_config *cfg = config();
  if (!client || !cfg) return 0;
  // The agent task's sessions: the DTLS layer keeps them per task.
  int32_t alerts = coap_GetDtlsAlertCount(nullptr);
  if (alerts < 0) alerts = 0;
  uint32_t bootstraps = Lwm2mCore_GetBootstrapCount(client->Core);
  bool out = (cfg->dtls_max_alerts != 0 && alerts >= (int32_t)cfg->dtls_max_alerts) ||
             bootstraps > cfg->boot_max_attempts;
  if (!out) return 0;
  LWM2M_LOG("***** StaticClient_ClientRunOutState DTLS alerts %d/%d - bootstrap attempts %d/%d *****", (int)alerts,
            (int)cfg->dtls_max_alerts, (int)bootstraps, (int)cfg->boot_max_attempts);
  return 1;
}

int StaticClient_ResetRunOutCounters(Lwm2mStaticClient *client) {
  if (!client) return -1;
  Lwm2mCore_ResetBootstrapCounts(client->Core);
  return coap_ResetDtlsAlertCounts(nullptr) == 0 ? 0 : -1;
}

}  // extern "C"
