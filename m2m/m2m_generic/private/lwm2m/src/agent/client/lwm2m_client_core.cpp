// The client core: its context and the observation store's operations.
// Request routing is in lwm2m_core_requests.cpp (discover and attributes in
// lwm2m_core_discover.cpp), registration in lwm2m_registration.cpp, the
// static client's API in lwm2m_static.cpp.
#include "lwm2m_client_core.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lwm2m_core_objects.h"
#include "lwm2m_mgmt_data.h"
#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_utils.h"
#include "ostra_lwm2m_primitive.h"
#include "ostra_lwm2m_state_machine.h"
#include "lwm2m_serdes.h"
#include "lwm2m_storage.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_obj_if_monitor.h"
#include "lwm2m_util_skerry.h"
#include "nimb_os.h"
#include "ostra_lwm2m_utils_debug.h"

#define LWM2M_SRC "CORE"

namespace {

constexpr int kFallbackContentType = ContentType_Tlv;


bool same_peer(const PeerAddress *a, const PeerAddress *b) { return Lwm2mCore_SamePeer(a, b); }

Lwm2mCoreServer *server_of(Lwm2mCore *core, const PeerAddress *peer) {
  for (Lwm2mCoreServer &s : core->Servers)
    if (s.Used && same_peer(&s.Peer, peer)) return &s;
  return nullptr;
}


// ---- the observation store's side of the core ----
Lwm2mCore *as_core(void *c) { return static_cast<Lwm2mCore *>(c); }
int32_t ob_shsid(void *c, const PeerAddress *peer) {
  Lwm2mCoreServer *s = server_of(as_core(c), peer);
  return s ? s->ShortServerID : -1;
}
int ob_object_defined(void *c, int32_t o) {
  return definition_lookup_object(as_core(c)->Data.Definitions, o) ? 0 : -1;
}
int ob_resource_info(void *c, int32_t o, int32_t r, int *type, int *maxi, int *readable, int *exec) {
  ResourceDefinition *d = definition_lookup_resource(as_core(c)->Data.Definitions, o, r);
  if (!d) return -1;
  *type = d->Type;
  *maxi = d->MaximumInstances;
  *readable = (d->Operation & Operations_R) != 0;
  *exec = (d->Operation & Operations_E) != 0;
  return 0;
}
int32_t ob_next_instance(void *c, int32_t o, int32_t after) {
  ObjectTreeIterator it = {o, after, -1, -1};
  return object_tree_next_instance(as_core(c)->Data.Objects, &it);
}
int32_t ob_next_resource(void *c, int32_t o, int32_t i, int32_t after) {
  ObjectTreeIterator it = {o, i, after, -1};
  return object_tree_next_resource(as_core(c)->Data.Objects, &it);
}
int32_t ob_next_resource_instance(void *c, int32_t o, int32_t i, int32_t r, int32_t after) {
  ObjectTreeIterator it = {o, i, r, after};
  return object_tree_next_resource_instance(as_core(c)->Data.Objects, &it);
}
int ob_read(void *c, int32_t o, int32_t i, int32_t r, int32_t ri, const uint8_t **value, uint32_t *length) {
  const void *v = nullptr;
  uint16_t n = 0;
  if (!definition_lookup_resource(as_core(c)->Data.Definitions, o, r)) return LWM2M_OBS_NO_DEFINITION;
  // A white-listed custom value is what the server reads, so it is also
  // what the observation compares; the copy stays until the next read.
  const Lwm2mCustomValues *cv = lwm2m_custom_values();
  int32_t at = ri < 0 ? 0 : ri;
  if (cv && cv->Check && cv->Copy && cv->Check(o, i, r, at) == 0) {
    Lwm2mCore *core = as_core(c);
    nimb_os_free(core->ObserveCopy);
    core->ObserveCopy = nullptr;
    uint32_t size = 0;
    int got = cv->Copy(o, i, r, at, &core->ObserveCopy, &size);
    if (got != 0 && got != -100) return 404;
    *value = core->ObserveCopy;
    *length = size;
    return 205;
  }
  // A single-instance resource is asked for as "no instance": it is instance 0.
  if (Lwm2mCore_GetResourceInstanceValue(as_core(c), o, i, r, ri < 0 ? 0 : ri, &v, &n) < 0) return 404;
  *value = static_cast<const uint8_t *>(v);
  *length = n;
  return 205;
}
int ob_attribute(void *c, int32_t shsid, int32_t o, int32_t i, int32_t r, int id, float *value) {
  AttributeRecord *a = attribute_store_get(as_core(c)->Attributes, shsid, o, i, r, false);
  if (!a || id < 0 || id >= AttributeTypeEnum_Cancel || !a->Valid[id]) return 0;
  switch (id) {
  case AttributeTypeEnum_MinimumPeriod: *value = (float)a->MinimumPeriod; break;
  case AttributeTypeEnum_MaximumPeriod: *value = (float)a->MaximumPeriod; break;
  case AttributeTypeEnum_GreaterThan: *value = a->GreaterThan; break;
  case AttributeTypeEnum_LessThan: *value = a->LessThan; break;
  default: *value = a->Step; break;
  }
  return 1;
}
// The server object's Default Minimum and Maximum Period (0 and 60 for a
// short id it does not know); a core without built-in objects has none.
int ob_server_periods(void *c, int32_t shsid, int32_t *pmin, int32_t *pmax) {
  Lwm2mCore *core = as_core(c);
  if (!core->BuiltIn) return -1;
  *pmin = server_default_minimum_period(&core->BuiltIn->Server, shsid);
  *pmax = server_default_maximum_period(&core->BuiltIn->Server, shsid);
  return 0;
}
int ob_server_disabled(void *c, int32_t shsid) {
  Lwm2mCore *core = as_core(c);
  return core->BuiltIn && server_is_disabled(&core->BuiltIn->Server, shsid) ? 1 : 0;
}
int ob_registered(void *c) {
  uint8_t f = 0;
  return Lwm2m_IsAnyServerRegistered(as_core(c), &f) == 0 && f ? 1 : 0;
}
// The agent state machine's side: how early an idle agent must be woken for
// a notification (its acknowledgement mode's expiration), the wake-up
// itself, and whether its session and link let a notification go now.
int ob_lead_time(void *, uint32_t *seconds) { return lwm2m_sm_get_ack_info(1, seconds) == 0 ? 0 : -1; }
int ob_post_notify_ind(void *) {
  uint8_t agent = getTaskIdentifier(0);
  if (!lwm2m_primitive_ready(agent) || !lwm2m_sm_record()) return -1;
  return ostra_lwm2m_primitive_send(agent, OSTRA_NOTIFY_IND, nullptr) == 0 ? 0 : -1;
}
int ob_can_send(void *) { return lwm2m_sm_session_allowed() ? 1 : 0; }
uint64_t ob_tick_ms(void *) { return Lwm2mCore_GetTickCountMs(); }

const lwm2m_observe_ops k_observe_ops = {ob_shsid,        ob_object_defined, ob_resource_info, ob_next_instance,
                                         ob_next_resource, ob_next_resource_instance, ob_read, ob_attribute,
                                         ob_server_periods, ob_server_disabled, ob_registered, ob_lead_time,
                                         ob_post_notify_ind, ob_can_send, ob_tick_ms};

// The server behind a server-object instance, for requests carried by SMS.
int server_uri(void *c, int32_t instance, char *uri, int size) {
  Lwm2mCoreObjects *b = as_core(c) ? as_core(c)->BuiltIn : nullptr;
  ServerInstance *s = b ? server_find_instance(&b->Server, instance) : nullptr;
  if (!s) return -1;
  return Lwm2m_GetServerURI(&b->Security, (int32_t)s->ShortServerID, uri, size) > 0 ? 0 : -1;
}
int sms_wakeup(void *c, int32_t instance, int64_t time_ms) {
  Lwm2mCoreObjects *b = as_core(c) ? as_core(c)->BuiltIn : nullptr;
  return b && server_wakeup_sms_received(&b->Server, instance, time_ms) >= 0 ? 0 : -1;
}
int32_t reset_by_mid(void *c, const PeerAddress *peer, uint16_t mid) {
  return Lwm2mCore_ResetObserveByMID(as_core(c), peer, mid);
}
const coap_core_ops k_core_ops = {Lwm2mCore_NotificationAck, nullptr, reset_by_mid, server_uri, sms_wakeup};

int execute(Lwm2mCore *core, const int32_t *oir, const uint8_t *args, int length) {
  ResourceDefinition *d = definition_lookup_resource(Lwm2mCore_DataOf(core, oir[0])->Definitions, oir[0], oir[2]);
  if (!d || !Lwm2mCore_Exists(core, oir[0], oir[1], -1)) return 404;
  if (!(d->Operation & Operations_E)) return 405;
  if (d->Handlers.Execute)
    return d->Handlers.Execute(Lwm2mCore_HandlerContextOf(core, oir[0]), oir[0], oir[1], oir[2], args,
                               (uint16_t)length) >= 0
               ? 204
               : 500;
  if (!d->Callback) return 405;
  void *data = const_cast<uint8_t *>(args);
  uint32_t size = (uint32_t)length;
  bool changed = false;
  int c = d->Callback(Lwm2mCore_DataOf(core, oir[0])->HandlerClient, 4, oir[0], oir[1], oir[2], -1, &data, &size,
                      &changed);
  return c == 200 || c == 204 ? 204 : c;
}

}  // namespace

extern "C" {

Lwm2mCore *Lwm2mCore_New(void) {
  auto *c = static_cast<Lwm2mCore *>(nimb_os_malloc(sizeof(Lwm2mCore)));
  if (!c) {
    LWM2M_ERR("Lwm2mCore_New fails - HEAP ERR");
    return nullptr;
  }
  memset(c, 0, sizeof *c);
  c->Data.Definitions = definition_registry_create();
  c->Data.Objects = object_tree_create();
  c->Data.Store = store_create();
  c->Attributes = attribute_store_create();
  c->DefaultContentType = kFallbackContentType;
  Lwm2m_ObserveStoreInit(&c->Observers, c, &k_observe_ops);
  if (!c->Data.Definitions || !c->Data.Objects || !c->Data.Store || !c->Attributes) {
    LWM2M_ERR("Lwm2mCore_New fails - HEAP ERR");
    Lwm2mCore_Destroy(c);
    return nullptr;
  }
  return c;
}

Lwm2mCore *Lwm2mCore_Init(CoapInfo *coap, const char *endpointName) {
  Lwm2mCore *c = Lwm2mCore_New();
  if (!c) {
    LWM2M_ERR("Lwm2mCore_New fails");
    return nullptr;
  }
  if (endpointName) Lwm2mCore_SetEndpointName(c, endpointName);
  c->NoBootstrapServer = 0;
  Lwm2mCore_SetCoapInfo(c, coap);
  return c;
}

void Lwm2mCore_SetCoapInfo(Lwm2mCore *core, CoapInfo *coap) {
  if (!core || !coap) return;
  core->Coap = coap;
  coap_SetCoreContext(coap, core);
  coap_SetCoreOps(coap, &k_core_ops);
  coap_SetRequestHandler(coap, Lwm2mCore_CoapRequestCallback);
}

void Lwm2mCore_Destroy(Lwm2mCore *core) {
  if (!core) return;
  Lwm2m_RemoveAllObservers(&core->Observers);
  nimb_os_free(core->ObserveCopy);
  attribute_store_destroy(core->Attributes);
  object_tree_destroy(core->Data.Objects);
  store_destroy(core->Data.Store);
  definition_registry_destroy(core->Data.Definitions);
  nimb_os_free(core);
}

int Lwm2mCore_Process(Lwm2mCore *core) {
  if (!core) return 1000;
  if (core->BootstrapState == 5 || core->BootstrapState == 2 || core->BootstrapState == 7)
    Lwm2m_RegistrationProcess(core);
  Lwm2m_ProcessObservers(&core->Observers);
  return 1000;
}

void Lwm2mCore_SetBootstrapState(Lwm2mCore *core, uint8_t state) {
  if (!core) return;
  // A deregistration in progress never replaces a finished bootstrap's 5 in the counts.
  if (state == 5) {
    core->BootstrapCompleteCount++;
    core->BootstrapRetryCount = 0;
  } else if (state == 6) {
    core->BootstrapRetryCount++;
  }
  core->BootstrapState = state;
}
uint8_t Lwm2mCore_GetBootstrapState(const Lwm2mCore *core) { return core ? core->BootstrapState : 0; }
uint32_t Lwm2mCore_GetBootstrapCount(const Lwm2mCore *core) {
  if (!core) return 0;
  return core->BootstrapCompleteCount > core->BootstrapRetryCount ? core->BootstrapCompleteCount
                                                                  : core->BootstrapRetryCount;
}

int Lwm2mCore_SetEndpointName(Lwm2mCore *core, const char *name) {
  if (!core || !name) return 0;
  size_t n = strlen(name);
  if (n >= sizeof core->EndpointName) return 0;
  memcpy(core->EndpointName, name, n + 1);
  return (int)n;
}
int Lwm2mCore_GetEndpointName(const Lwm2mCore *core, char *buffer, int size) {
  if (!core || !buffer || size <= 0) return 0;
  int n = snprintf(buffer, (size_t)size, "%s", core->EndpointName);
  return n < size ? n : size - 1;
}
int Lwm2mCore_SetWorkingPath(Lwm2mCore *core, const char *path) {
  if (!core || !path) return -1;
  snprintf(core->WorkingPath, sizeof core->WorkingPath, "%s", path);
  return 0;
}
int Lwm2mCore_WriteToFileEnable(Lwm2mCore *core, uint8_t enable) {
  if (!core) return -1;
  LWM2M_LOG("Lwm2mCore_WriteToFileEnable %s", enable ? "TRUE" : "FALSE");
  core->WriteToFileEnable = enable;
  return 0;
}
void Lwm2mCore_SetHandlerClient(Lwm2mCore *core, void *client) {
  if (core) core->HandlerClient = core->Data.HandlerClient = client;
}
void Lwm2mCore_SetStaticClient(Lwm2mCore *core, void *client) {
  if (core) core->StaticClient = client;
}
int Lwm2mCore_SetDefaultContentType(Lwm2mCore *core, int contentType) {
  if (!core) return -1;
  if (!serdes_lookup(contentType)) {
    LWM2M_ERR("Invalid default content type\n");
    core->DefaultContentType = kFallbackContentType;
    return -1;
  }
  core->DefaultContentType = contentType;
  return 0;
}

void Lwm2mCore_ResetBootstrapCounts(Lwm2mCore *core) {
  if (core) core->BootstrapCompleteCount = core->BootstrapRetryCount = 0;
}
void Lwm2mCore_SetLastBootstrapWriteTime(Lwm2mCore *core, uint32_t ms) {
  if (core) core->LastBootstrapWriteTime = ms;
}
uint32_t Lwm2mCore_GetLastBootstrapWriteTime(const Lwm2mCore *core) { return core ? core->LastBootstrapWriteTime : 0; }
const char *Lwm2mCore_GetWorkingPath(const Lwm2mCore *core) { return core ? core->WorkingPath : nullptr; }
uint8_t Lwm2mCore_IsWriteToFileEnabled(const Lwm2mCore *core) { return core ? core->WriteToFileEnable : 0; }
void Lwm2mCore_setBootstrapRequired(Lwm2mCore *core, uint8_t required) {
  if (!core) {
    LWM2M_ERR("Lwm2mCore_setBootstrapRequired called with invalid context!");
    return;
  }
  LWM2M_LOG("New BS Required Status %s", required ? "TRUE" : " FALSE");
  core->BootstrapRequired = required;
}
uint8_t Lwm2mCore_isBootstrapRequired(const Lwm2mCore *core) {
  if (!core) {
    LWM2M_LOG("Get default value (FALSE) for BS Required Status. Invalid Context.");
    return 0;
  }
  return core->BootstrapRequired;
}
int Lwm2mCore_setBootstrapFinished(Lwm2mCore *core) {
  if (!core) return -2;
  core->PostBootstrapStep = 2;
  return 0;
}
int Lwm2mCore_isBootstrapProcessingIdle(const Lwm2mCore *core, uint8_t *idle) {
  if (!core || !idle) return -2;
  *idle = core->PostBootstrapStep == 0;
  return 0;
}
void Lwm2mCore_SetBootstrapServerConfigured(Lwm2mCore *core, uint32_t configured) {
  if (core) core->BootstrapServerConfigured = configured;
}
int Lwm2mCore_IsBootstrapServerConfigured(const Lwm2mCore *core) {
  return core && core->BootstrapServerConfigured != 0 ? 1 : 0;
}
Lwm2mCoreData *Lwm2mCore_DataOf(const Lwm2mCore *core, int32_t o) {
  if (core->BuiltIn && o >= LWM2M_OBJ_SECURITY && o <= LWM2M_OBJ_ACL) return &core->BuiltIn->Data;
  // The maker's dynamic objects are defined beside the built-in ones.
  if (core->BuiltIn && o > LWM2M_OBJ_ACL && mgmt_is_dynamic_object(core->BuiltIn, o) == 0)
    return &core->BuiltIn->Data;
  return const_cast<Lwm2mCoreData *>(&core->Data);
}
void *Lwm2mCore_HandlerContextOf(Lwm2mCore *core, int32_t o) {
  Lwm2mCoreObjects *b = core ? core->BuiltIn : nullptr;
  if (!b || o < LWM2M_OBJ_SECURITY || o > LWM2M_OBJ_ACL) return core;
  if (o == LWM2M_OBJ_SECURITY) return &b->Security;
  if (o == LWM2M_OBJ_SERVER) return &b->Server;
  return &b->Acl;
}
uint8_t Lwm2mCore_IsNoBootstrapServer(const Lwm2mCore *core) { return core ? core->NoBootstrapServer : 0; }
int Lwm2mCore_ApplyBootstrapInformation(Lwm2mCore *core, const BootstrapInfo *info, void *) {
  if (!core || !info) return -1;
  core->FactoryBootstrap = *info;
  core->FactoryBootstrapSet = 1;
  // The bootstrap configuration takes the agent's client record from the
  // built-in objects, which were made with it.
  Lwm2mCoreObjects *b = core->BuiltIn;
  if (!b) return -1;
  BootstrapInformation_Apply(&b->Bootstrap, info);
  b->Bootstrap.FactoryBootstrapped = true;
  core->NoBootstrapServer = Lwm2mCore_IsBootstrapServerConfigured(core) ? 0 : 1;
  return 0;
}
int Lwm2mCore_IsResourceReadable(const Lwm2mCore *core, int32_t o, int32_t r) {
  return core ? definition_is_readable(core->Data.Definitions, o, r) : -1;
}
int Lwm2mCore_IsResourceWritable(const Lwm2mCore *core, int32_t o, int32_t r) {
  return core ? definition_is_writable(core->Data.Definitions, o, r) : -1;
}
int Lwm2mCore_IsResourceExecutable(const Lwm2mCore *core, int32_t o, int32_t r) {
  return core ? definition_is_executable(core->Data.Definitions, o, r) : -1;
}
int Lwm2mCore_IsResourceOptional(const Lwm2mCore *core, int32_t o, int32_t r) {
  return core ? definition_is_optional(core->Data.Definitions, o, r) : -1;
}
int Lwm2mCore_GetObjectNumInstances(const Lwm2mCore *core, int32_t o) {
  if (!core) {
    LWM2M_ERR("Lwm2mCore_GetObjectNumInstances called with invalid context");
    return 0;
  }
  return object_tree_count_instances(core->Data.Objects, o);
}

int Lwm2mCore_AddObjectEndpoint(Lwm2mCore *core, int32_t objectId) {
  if (!core) return -1;
  for (auto &e : core->Endpoints) {
    if (e[0] != 0) continue;
    snprintf(e, sizeof e, "/%d", (int)objectId);
    object_tree_add_object(core->Data.Objects, objectId);
    Lwm2m_MarkObserversChanged(&core->Observers, objectId, -1, -1, 0);
    Lwm2m_SetUpdateRegistration(core);
    return 0;
  }
  return -1;
}

int Lwm2mCore_RegisterObjectType(Lwm2mCore *core, const char *name, int32_t objectId, uint16_t maximum,
                                 uint16_t minimum, Lwm2mOperationCallback handler) {
  if (!core) return -1;
  if (!definition_lookup_object(core->Data.Definitions, objectId) && Lwm2mCore_AddObjectEndpoint(core, objectId) != 0)
    return -1;
  return definition_define_object_with_callback(core->Data.Definitions, name, objectId, minimum, maximum, handler) == 0
             ? 0
             : -1;
}

int Lwm2mCore_RegisterResourceType(Lwm2mCore *core, int32_t objectId, int32_t resourceId, const char *name,
                                   ResourceType type, uint16_t maximum, uint16_t minimum,
                                   ResourceOperations operations, Lwm2mOperationCallback handler) {
  if (!core) return -1;
  ObjectDefinition *o = definition_lookup_object(core->Data.Definitions, objectId);
  if (!o) return -1;
  return definition_define_resource_with_callback(o, name, resourceId, type, minimum, maximum, operations, handler) ==
                 0
             ? 0
             : -1;
}

int Lwm2mCore_Execute(Lwm2mCore *core, int32_t o, int32_t i, int32_t r, const uint8_t *args, int length) {
  if (!core || length < 0 || (length && !args)) return 400;
  const int32_t oir[3] = {o, i, r};
  return execute(core, oir, args, length);
}

int Lwm2mCore_Exists(const Lwm2mCore *core, int32_t o, int32_t i, int32_t r) {
  return core && object_tree_exists(Lwm2mCore_DataOf(core, o)->Objects, o, i, r, -1) ? 1 : 0;
}


}  // extern "C"
