// The client core: context, request routing onto the objects, the
// observation store's operations, registration and the static client.
#include "lwm2m_client_core.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lwm2m_core_objects.h"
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


bool same_peer(const PeerAddress *a, const PeerAddress *b) {
  return a->sa.port == b->sa.port && memcmp(&a->sa.u.v4.address, &b->sa.u.v4.address, 4) == 0;
}

Lwm2mCoreServer *server_of(Lwm2mCore *core, const PeerAddress *peer) {
  for (Lwm2mCoreServer &s : core->Servers)
    if (s.Used && same_peer(&s.Peer, peer)) return &s;
  return nullptr;
}

Lwm2mCoreServer *server_by_id(Lwm2mCore *core, int32_t shsid) {
  for (Lwm2mCoreServer &s : core->Servers)
    if (s.Used && s.ShortServerID == shsid) return &s;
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
int ob_server_periods(void *c, int32_t shsid, int32_t *pmin, int32_t *pmax) {
  if (!server_by_id(as_core(c), shsid)) return -1;
  *pmin = 0;
  *pmax = 0;
  return 0;
}
int ob_server_disabled(void *, int32_t) { return 0; }
int ob_registered(void *c) {
  uint8_t f = 0;
  return Lwm2m_IsAnyServerRegistered(as_core(c), &f) == 0 && f ? 1 : 0;
}
int ob_lead_time(void *, uint32_t *) { return -1; }
int ob_post_notify_ind(void *) { return -1; }
int ob_can_send(void *) { return 1; }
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
  ResourceDefinition *d = definition_lookup_resource(core->Data.Definitions, oir[0], oir[2]);
  if (!d || !Lwm2mCore_Exists(core, oir[0], oir[1], -1)) return 404;
  if (!(d->Operation & Operations_E)) return 405;
  if (d->Handlers.Execute) return d->Handlers.Execute(core, oir[0], oir[1], oir[2], args, (uint16_t)length) >= 0 ? 204 : 500;
  if (!d->Callback) return 405;
  void *data = const_cast<uint8_t *>(args);
  uint32_t size = (uint32_t)length;
  bool changed = false;
  int c = d->Callback(core->HandlerClient, 4, oir[0], oir[1], oir[2], -1, &data, &size, &changed);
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
uint8_t Lwm2mCore_IsNoBootstrapServer(const Lwm2mCore *core) { return core ? core->NoBootstrapServer : 0; }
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
  return core && object_tree_exists(core->Data.Objects, o, i, r, -1) ? 1 : 0;
}

// ---- registration ----
namespace {
int links_of(Lwm2mCore *core, char *out, int size) { return Lwm2mCore_BuildObjectLinks(core, nullptr, out, size, true); }

// The agent's state machine learns that a server is deregistered (65) or
// suspended (68), when there is one.
void post_deregistered(const Lwm2mCoreServer *s, bool suspended) {
  if (!lwm2m_sm_exists()) return;
  auto *r = static_cast<lwm2m_srv_info *>(nimb_os_calloc(1, sizeof(lwm2m_srv_info)));
  if (!r) return;
  r->server_event = suspended ? 8 : 6;
  r->short_server_id = s->ShortServerID;
  if (ostra_lwm2m_primitive_send(getTaskIdentifier(0), suspended ? OSTRA_SRV_INFO_IND : OSTRA_DEREGISTERED_IND, r) !=
      0)
    nimb_os_free(r);
}

// A request may go out: the agent's state machine allows a session (no
// machine: always).
bool permitted() { return lwm2m_sm_session_allowed() != 0; }
// The agents' network flag: the module is registered on the network.
bool network_ready() { return getNetRegisteredStatus() == 1; }

void failed_retry(Lwm2mCoreServer *s) {
  LWM2M_LOG("******* Change status to RegisterFailedRetry. Attempts %d *******", (int)s->Attempts);
  s->State = Lwm2mRegState_RegisterFailedRetry;
}

void on_register(void *context, void *, const char *path, int code, int, const uint8_t *, int) {
  auto *s = static_cast<Lwm2mCoreServer *>(context);
  LWM2M_LOG("Register Response %s %d", path ? path : "", code);
  if (s->State == Lwm2mRegState_Deregister || s->State == Lwm2mRegState_Deregistering) return;
  if (code == 201 && path) {
    LWM2M_LOG("Registered with %s\n", s->Uri);
    snprintf(s->Location, sizeof s->Location, "%s", path);
    s->LastRegistrationMs = s->LastAttemptMs = Lwm2mCore_GetTickCountMs();
    s->UpdateRequested = 0;
    s->EventSent = 0;
    s->State = Lwm2mRegState_Registered;
    if (lwm2m_sm_exists() && lwm2m_sm_send_srv_info(4, s->ShortServerID) != 0)
      LWM2M_ERR("Error Sending registered SRV-Info");
  } else {
    s->EventSent = 0;
    failed_retry(s);
  }
}
void on_update(void *context, void *, const char *, int code, int, const uint8_t *, int) {
  auto *s = static_cast<Lwm2mCoreServer *>(context);
  LWM2M_LOG("Registration Update Response %s %d", s->Location, code);
  if (s->State == Lwm2mRegState_Deregister || s->State == Lwm2mRegState_Deregistering ||
      s->State == Lwm2mRegState_Suspend || s->State == Lwm2mRegState_Suspending ||
      s->State == Lwm2mRegState_Suspended)
    return;
  if (code == 204) {
    s->State = Lwm2mRegState_Registered;
    s->LastRegistrationMs = Lwm2mCore_GetTickCountMs();
    s->RestoreAttempt = 0;
    s->EventSent = 0;
    return;
  }
  LWM2M_ERR("Registration Update Failed!");
  if (s->RestoreAttempt) {
    LWM2M_LOG("******* Try to restore connection with the server fails. Forcing now full registration. ");
    s->State = Lwm2mRegState_Register;
    s->RestoreAttempt = 0;
  } else if (s->Uri[0] == 0) {
    failed_retry(s);
    LWM2M_LOG("******* Try to restore connection with the server fails.");
  } else {
    LWM2M_LOG("******* Try to restore connection with the server.");
    if (Lwm2mCore_ForceHSResume(s->Uri) != 0)
      LWM2M_ERR("Lwm2mCore_ForceHSResume for SHSID %d failed.", (int)s->ShortServerID);
    s->State = Lwm2mRegState_RestoreConnection;
    s->RestoreAttempt = 1;
    s->RestoreMs = Lwm2mCore_GetTickCountMs();
  }
}
void on_deregister(void *context, void *, const char *, int code, int, const uint8_t *, int) {
  auto *s = static_cast<Lwm2mCoreServer *>(context);
  LWM2M_LOG("Deregister Response %s %d", s->Location, code);
  if (code == 202)
    LWM2M_LOG(s->State == Lwm2mRegState_Suspending ? "Suspended" : "Deregistered");
  else
    LWM2M_ERR("Deregister error %d. \n", code);
  s->EventSent = 0;
  if (s->State == Lwm2mRegState_NotRegistered || s->State == Lwm2mRegState_Suspended) return;
  bool suspended = s->State == Lwm2mRegState_Suspending;
  s->State = suspended ? Lwm2mRegState_Suspended : Lwm2mRegState_NotRegistered;
  s->Location[0] = 0;
  post_deregistered(s, suspended);
}

// The registration limits of the client's configuration: the attempts and
// the time a request may take (below 1000 it is seconds).
void registration_limits(uint32_t *attempts, uint32_t *timeout_ms) {
  // Read without the getters: a core without a configuration (tests) would
  // trace its absence on every tick. No configuration: no retries.
  lwm2m_client_record *r = getTaskClientRecord(0, nullptr);
  const lwm2m_client_config *cfg = r ? r->values : nullptr;
  *attempts = cfg ? cfg->dm_max_attempts : 0;
  uint32_t t = cfg ? cfg->dm_attempt_timeout : 0;
  *timeout_ms = t == 0 ? 30000u : t < 1000 ? t * 1000u : t;
}

// One part of a query, or false when it does not fit.
bool add(char *out, int size, int *at, const char *fmt, const char *text) {
  int n = snprintf(out + *at, (size_t)(size - *at), fmt, text);
  if (n < 0 || n >= size - *at) return false;
  *at += n;
  return true;
}

void send_register(Lwm2mCore *core, Lwm2mCoreServer &s) {
  char query[COAP_URI_QUERY_SIZE];
  char uri[COAP_URI_QUERY_SIZE + COAP_URI_PATH_SIZE];
  char links[1024];
  int n = links_of(core, links, sizeof links);
  // A request that does not fit is never cut: the attempt times out.
  s.State = Lwm2mRegState_Registering;
  int q = Lwm2m_BuildRegistrationQuery(core, &s, query, sizeof query);
  int w = q < 0 ? -1 : snprintf(uri, sizeof uri, "%s%s%s", s.Uri, "/rd", query);
  if (n < 0 || w < 0 || w >= (int)sizeof uri) {
    LWM2M_ERR("Registration: request for server %d does not fit", (int)s.ShortServerID);
    return;
  }
  LWM2M_LOG("Register: POST %s\n", uri);
  LWM2M_DBG("Registration: POST[%d] %s %s.", (int)s.ShortServerID, s.Uri, query);
  coap_createCoapRequest(DM_COAP_POST, uri, 40, 0, reinterpret_cast<const uint8_t *>(links), n, on_register, &s);
}

void send_update(Lwm2mCore *core, Lwm2mCoreServer &s) {
  char query[64] = "";
  char uri[COAP_URI_QUERY_SIZE + COAP_URI_PATH_SIZE];
  char links[1024];
  int at = 0;
  if (s.UpdateContents & 1u) {
    char lt[16];
    snprintf(lt, sizeof lt, "%u", (unsigned)(s.Lifetime > 0 ? s.Lifetime : 60));
    add(query, sizeof query, &at, "?lt=%s", lt);
  }
  if (s.UpdateContents & 2u) add(query, sizeof query, &at, at ? "&b=%s" : "?b=%s", s.Binding);
  bool full = (s.UpdateContents & 4u) != 0;
  LWM2M_DBG("Server %d will%s send full update.\n", (int)s.ShortServerID, full ? "" : " not");
  int n = full ? links_of(core, links, sizeof links) : 0;
  if (n < 0) n = 0;
  snprintf(uri, sizeof uri, "%s%s%s", s.Uri, s.Location, query);
  LWM2M_LOG("Registration Update: PUT %s %s\n", s.Uri, s.Location);
  coap_createCoapRequest(DM_COAP_POST, uri, n > 0 ? 40 : -1, 0, reinterpret_cast<const uint8_t *>(links), n, on_update,
                         &s);
  s.UpdateContents = 0;
}

bool counts(const Lwm2mCoreServer &s) { return s.Used && s.ShortServerID != 0xFFFF; }
}  // namespace

int Lwm2mCore_AddServer(Lwm2mCore *core, uint16_t shortServerId, const char *uri, uint32_t lifetime,
                        const char *binding) {
  if (!core || !uri || shortServerId == 0 || shortServerId == 0xFFFF || strlen(uri) >= COAP_URI_PATH_SIZE)
    return -1;
  for (Lwm2mCoreServer &s : core->Servers) {
    if (s.Used) continue;
    memset(&s, 0, sizeof s);
    net_address *a = NetworkAddress_Resolve(uri, (int)strlen(uri));
    if (!a) return -1;
    NetworkAddress_ToPeer(a, &s.Peer);
    NetworkAddress_Free(&a);
    s.Used = 1;
    s.Core = core;
    s.ShortServerID = shortServerId;
    s.State = Lwm2mRegState_Register;
    snprintf(s.Uri, sizeof s.Uri, "%s", uri);
    s.Lifetime = lifetime < 12 ? 12 : lifetime;
    snprintf(s.Binding, sizeof s.Binding, "%s", binding && *binding ? binding : "U");
    return 0;
  }
  return -1;
}

int Lwm2m_PrepareToSendEvent(Lwm2mCoreServer *s, uint64_t since, uint64_t due) {
  if (!s) return -2;
  if (!lwm2m_sm_exists()) {
    LWM2M_ERR("Lwm2m_PrepareToSendEvent failed for SSHID %d with RegStatus %d. SM-ERR", (int)s->ShortServerID,
              s->State);
    return -1;
  }
  uint32_t guard = 0;
  if (lwm2m_sm_get_ack_info(1, &guard) != 0) {
    LWM2M_ERR("Lwm2m_PrepareToSendEvent failed for SSHID %d with RegStatus %d. SM-GET-ERR", (int)s->ShortServerID,
              s->State);
    return -1;
  }
  uint8_t event;
  switch (s->State) {
  case Lwm2mRegState_Register: event = 3; break;
  case Lwm2mRegState_Registered:
  case Lwm2mRegState_UpdateRetry:
  case Lwm2mRegState_RestoreConnection: event = 10; break;
  case Lwm2mRegState_Deregister: event = 5; break;
  case Lwm2mRegState_Suspend: event = 7; break;
  case Lwm2mRegState_Suspended: event = 9; break;
  default:
    LWM2M_ERR("Lwm2m_PrepareToSendEvent failed for SSHID %d with RegStatus %d. UNK-EVT", (int)s->ShortServerID,
              s->State);
    return -1;
  }
  if (since + (uint64_t)guard * 1000u < due || s->EventSent) return 0;
  if (lwm2m_sm_send_srv_info(event, s->ShortServerID) != 0) {
    LWM2M_ERR("Lwm2m_PrepareToSendEvent for SSHID %d with RegStatus %d. SRVINFO-EVT", (int)s->ShortServerID, s->State);
    return -1;
  }
  s->EventSent = 1;
  if (event == 10) s->UpdateRequested = 1;
  return 0;
}

int Lwm2m_BuildRegistrationQuery(const Lwm2mCore *core, const Lwm2mCoreServer *s, char *query, int size) {
  if (!core || !s || !query || size <= 0) return -1;
  int at = 0;
  char lt[16];
  snprintf(lt, sizeof lt, "%u", (unsigned)s->Lifetime);
  if (!add(query, size, &at, "?ep=%s", core->EndpointName)) return -1;
  if (s->Lifetime > 0 && !add(query, size, &at, "&lt=%s", lt)) return -1;
  if (!s->Binding[0])
    LWM2M_ERR("binding mode not specified\n");
  else if (!add(query, size, &at, "&b=%s", s->Binding))
    return -1;
  if (!add(query, size, &at, "&lwm2m=%s", "1.0")) return -1;
  lwm2m_client_record *r = getTaskClientRecord(0, nullptr);
  if (r && r->values && r->values->sms_in_reg) {
    char msisdn[51] = "";
    if (ostra_lwm2m_utils_get_msisdn(msisdn, sizeof msisdn, 0) == 0 && msisdn[0] &&
        !add(query, size, &at, "&sms=%s", msisdn))
      return -1;
  }
  return at;
}

uint64_t Lwm2m_UpdateInterval(uint32_t lt) {
  if (lt < 61) return (uint64_t)lt * 500u;
  if (lt < 251) return (uint64_t)(lt - 30) * 1000u;
  if (lt < 3601) return (uint64_t)lt * 920u;
  return (uint64_t)(lt - 300) * 1000u;
}

int Lwm2m_RegistrationProcess(Lwm2mCore *core) {
  if (!core) return 0;
  uint32_t limit = 0, timeout = 0;
  registration_limits(&limit, &timeout);
  uint64_t now = Lwm2mCore_GetTickCountMs();
  // A stopped client sends nothing new, but still deregisters.
  bool stopped = core->BootstrapState == 7;
  for (Lwm2mCoreServer &s : core->Servers) {
    if (!counts(s)) continue;
    uint64_t since = now - s.LastAttemptMs;
    bool net = network_ready();
    // The advance event goes first (a core without an agent's state machine
    // has nobody to tell); the request once the machine permits.
    auto advance = [&](uint64_t due) {
      if (net && lwm2m_sm_exists()) Lwm2m_PrepareToSendEvent(&s, since, due);
    };
    auto start_register = [&] {
      if (stopped) return;
      advance(0);
      if (!permitted()) return;
      s.EventSent = 0;
      s.Attempts++;
      s.LastAttemptMs = now;
      s.RetryWaitMs += timeout * s.Attempts * s.Attempts;
      send_register(core, s);
    };
    auto start_update = [&](int next) {
      s.EventSent = 0;
      s.LastAttemptMs = now;
      s.UpdateRequested = 0;
      s.State = next;
      send_update(core, s);
    };
    switch (s.State) {
    case Lwm2mRegState_Register:
      start_register();
      break;
    case Lwm2mRegState_Registering:
      if (since >= timeout) {
        LWM2M_LOG("Registration attempt to SSHID %d timed out.", (int)s.ShortServerID);
        failed_retry(&s);
      }
      break;
    case Lwm2mRegState_Registered:
      s.Attempts = 0;
      s.RetryWaitMs = timeout;
      if (stopped) break;
      advance(Lwm2m_UpdateInterval(s.Lifetime));
      if ((s.UpdateRequested || since >= Lwm2m_UpdateInterval(s.Lifetime)) && permitted())
        start_update(Lwm2mRegState_UpdatingRegistration);
      break;
    case Lwm2mRegState_Deregister:
    case Lwm2mRegState_Suspend:
      if (s.Location[0] == 0) {
        LWM2M_LOG("Status NotRegistered. SSID %d", (int)s.ShortServerID);
        s.State = Lwm2mRegState_NotRegistered;
        break;
      } else {
        if (lwm2m_sm_exists()) Lwm2m_PrepareToSendEvent(&s, since, 0);
        if (!permitted()) break;
        bool suspend = s.State == Lwm2mRegState_Suspend;
        LWM2M_LOG("%s server. SSID %d", suspend ? "Suspend" : "Deregister", (int)s.ShortServerID);
        s.EventSent = 0;
        char uri[COAP_URI_QUERY_SIZE + COAP_URI_PATH_SIZE];
        snprintf(uri, sizeof uri, "%s%s", s.Uri, s.Location);
        LWM2M_LOG("Deregister from %s\n", s.Uri);
        LWM2M_LOG("Deregister: DELETE %s\n", uri);
        s.State = s.State == Lwm2mRegState_Suspend ? Lwm2mRegState_Suspending : Lwm2mRegState_Deregistering;
        s.LastAttemptMs = now;
        s.UpdateRequested = 0;
        coap_createCoapRequest(DM_COAP_DELETE, uri, -1, 0, nullptr, 0, on_deregister, &s);
      }
      break;
    case Lwm2mRegState_Deregistering:
    case Lwm2mRegState_Suspending:
      if (since >= 10000) {
        bool suspend = s.State == Lwm2mRegState_Suspending;
        LWM2M_LOG(suspend ? "Suspend attempt timed out. Forcing status to Suspended"
                          : "Deregister attempt timed out. Forcing status to NotRegistered");
        s.State = suspend ? Lwm2mRegState_Suspended : Lwm2mRegState_NotRegistered;
        s.EventSent = 0;
        if (!suspend) s.Location[0] = 0;
      }
      break;
    case Lwm2mRegState_RegisterFailedRetry: {
      uint64_t wait = s.RetryWaitMs > 60000u ? s.RetryWaitMs : 60000u;
      if (s.Attempts < limit) {
        // The wait is over: the attempt goes out on this tick.
        if (since >= wait) {
          s.State = Lwm2mRegState_Register;
          start_register();
        }
      } else {
        s.State = Lwm2mRegState_RegisterFailed;
        s.Attempts = 0;
      }
      break;
    }
    case Lwm2mRegState_UpdatingRegistration:
      if (since >= 60000) {
        LWM2M_LOG("RegUpdate attempt of SSID %d timed out.", (int)s.ShortServerID);
        s.State = Lwm2mRegState_UpdateRetry;
      }
      break;
    case Lwm2mRegState_UpdateRetry:
    case Lwm2mRegState_RestoreUpdate:
      if (since >= 60000) {
        LWM2M_LOG("******* UpdatingRegistration timed out at %lld. Last Reg on %lld *******", (long long)now,
                  (long long)s.LastRegistrationMs);
        if (now - s.LastRegistrationMs >= (uint64_t)s.Lifetime * 1000u) {
          LWM2M_LOG("******* Lifetime expired: go to re-register *******");
          s.State = Lwm2mRegState_Register;
        } else if (!stopped && net) {
          advance(0);
          if (permitted()) start_update(s.State);
        }
      }
      break;
    case Lwm2mRegState_Suspended:
      // waits for the server object's disable timeout (Disable of object 1)
      break;
    case Lwm2mRegState_RestoreConnection:
      if (!stopped && net && now - s.RestoreMs >= 10000) {
        advance(0);
        if (permitted()) start_update(Lwm2mRegState_RestoreUpdate);
      }
      break;
    case Lwm2mRegState_NotRegistered:
    case Lwm2mRegState_RegisterFailed:
      break;
    default:
      LWM2M_ERR("WARNING: Lwm2mRegistrationState UNKNOWN (%d) for server %d", s.State, (int)s.ShortServerID);
      break;
    }
  }
  return 0;
}

int Lwm2m_GetRegistrationStatus(const Lwm2mCore *core) {
  if (!core) return -1;
  bool any = false, reg = false, failed = false, registering = false, idle = false;
  for (const Lwm2mCoreServer &s : core->Servers) {
    if (!counts(s)) continue;
    any = true;
    reg = reg || s.State == Lwm2mRegState_Registered || s.State == Lwm2mRegState_UpdatingRegistration;
    failed = failed || s.State == Lwm2mRegState_RegisterFailed || s.State == Lwm2mRegState_RegisterFailedRetry;
    registering = registering || s.State == Lwm2mRegState_Register || s.State == Lwm2mRegState_Registering;
    idle = idle || s.State == Lwm2mRegState_NotRegistered || s.State == Lwm2mRegState_Deregister ||
           s.State == Lwm2mRegState_Deregistering;
  }
  if (!any) return -1;
  return reg ? 4 : failed ? 5 : registering ? 3 : idle ? 2 : -1;
}

int Lwm2m_SetUpdateRegistration(Lwm2mCore *core) {
  if (!core) {
    LWM2M_ERR("Lwm2m_SetUpdateRegistration fails. INVALID CONTEXT!");
    return -1;
  }
  for (Lwm2mCoreServer &s : core->Servers)
    if (s.Used && s.State == Lwm2mRegState_Registered) {
      // Called when the objects change: the update carries the links.
      s.UpdateRequested = 1;
      s.UpdateContents |= 4u;
      LWM2M_LOG("Registration update for ServerID %d scheduled\n", s.ShortServerID);
    }
  return 0;
}

int Lwm2m_IsAnyServerRegistered(const Lwm2mCore *core, uint8_t *flag) {
  if (!core || !flag) return -2;
  *flag = 0;
  bool any = false;
  for (const Lwm2mCoreServer &s : core->Servers) {
    if (!s.Used) continue;
    any = true;
    // An update under way or being retried keeps the registration the
    // server holds.
    if (s.State == Lwm2mRegState_Registered || s.State == Lwm2mRegState_UpdatingRegistration ||
        s.State == Lwm2mRegState_UpdateRetry || s.State == Lwm2mRegState_RestoreConnection ||
        s.State == Lwm2mRegState_RestoreUpdate)
      *flag = 1;
  }
  return any ? 0 : -1;
}

int Lwm2mCore_StartDeregistration(Lwm2mCore *core) {
  if (!core) return -1;
  LWM2M_LOG("Lwm2mCore_DeregisterAllServers");
  for (Lwm2mCoreServer &s : core->Servers)
    if (s.Used && s.State != Lwm2mRegState_NotRegistered && s.State != Lwm2mRegState_Deregistering)
      s.State = Lwm2mRegState_Deregister;
  Lwm2m_RegistrationProcess(core);
  return 0;
}

// ---- the static client ----
namespace {
// The default handler: values live in the core's object store.
int default_handler(void *context, int32_t op, int32_t o, int32_t i, int32_t r, int32_t ri, void **data,
                    uint32_t *size, bool *changed) {
  auto *client = static_cast<Lwm2mStaticClient *>(context);
  if (!client || !client->Core) return 500;
  ObjectStore *st = client->Core->Data.Store;
  switch (op) {
  case 2: {
    const void *v = nullptr;
    if (store_get_value(st, o, i, r, ri, &v, size) < 0) return 404;
    *data = const_cast<void *>(v);
    return 205;
  }
  case 3:
    store_create_resource(st, o, i, r);
    return store_set_value(st, o, i, r, ri, *size, *data, 0, *size, changed) >= 0 ? 204 : 400;
  case 0:
    return 201;  // the core makes the store's instance
  case 1:
    store_delete(st, o, i, -1, -1);
    return 202;
  case 5: {
    // A mandatory single resource starts with its type's default value.
    ResourceDefinition *d = definition_lookup_resource(client->Core->Data.Definitions, o, r);
    if (!d || store_create_resource(st, o, i, r) < 0) return 500;
    const void *v = nullptr;
    int n = 0;
    if (d->MinimumInstances > 0 && d->MaximumInstances < 2 && !(d->Operation & Operations_E) &&
        definition_default_value(d, &v, &n) == 0 && n >= 0)
      store_set_value(st, o, i, r, 0, (uint32_t)n, v, 0, (uint32_t)n, changed);
    return 201;
  }
  case 6:
    store_delete(st, o, i, r, -1);
    return 202;
  default:
    return 405;
  }
}
}  // namespace

Lwm2mStaticClient *StaticClient_New(void) {
  auto *c = static_cast<Lwm2mStaticClient *>(nimb_os_malloc(sizeof(Lwm2mStaticClient)));
  if (!c) return nullptr;
  memset(c, 0, sizeof *c);
  c->Core = Lwm2mCore_New();
  if (!c->Core) {
    nimb_os_free(c);
    return nullptr;
  }
  Lwm2mCore_SetStaticClient(c->Core, c);
  Lwm2mCore_SetHandlerClient(c->Core, c);
  return c;
}

void StaticClient_Free(Lwm2mStaticClient **client) {
  if (!client || !*client) return;
  if ((*client)->ApplicationContextFree) (*client)->ApplicationContextFree((*client)->ApplicationContext);
  Lwm2mCore_Destroy((*client)->Core);
  nimb_os_free(*client);
  *client = nullptr;
}

Lwm2mCore *StaticClient_GetCore(Lwm2mStaticClient *client) { return client ? client->Core : nullptr; }

int StaticClient_SetEndPointName(Lwm2mStaticClient *client, const char *name) {
  if (!client || !name) return 31;
  if (!*name || Lwm2mCore_SetEndpointName(client->Core, name) == 0) return 4;
  return 0;
}

int StaticClient_DefineObject(Lwm2mStaticClient *client, int32_t objectId, const char *name, uint16_t minimum,
                              uint16_t maximum) {
  if (!client) return 31;
  if (!name || minimum > maximum) return 19;
  if (definition_lookup_object(client->Core->Data.Definitions, objectId)) return 3;
  return Lwm2mCore_RegisterObjectType(client->Core, name, objectId, maximum, minimum, default_handler) == 0 ? 0 : 4;
}

int StaticClient_DefineResource(Lwm2mStaticClient *client, int32_t objectId, int32_t resourceId, const char *name,
                                ResourceType type, uint16_t minimum, uint16_t maximum, ResourceOperations operations,
                                Lwm2mOperationCallback handler) {
  if (!client) return 31;
  if (!name || minimum > maximum) {
    LWM2M_ERR("One or more Define parameters are invalid\n");
    return 19;
  }
  if (!definition_lookup_object(client->Core->Data.Definitions, objectId)) {
    LWM2M_ERR("objFormat is NULL\n");
    return 19;
  }
  if (Lwm2mCore_RegisterResourceType(client->Core, objectId, resourceId, name, type, maximum, minimum, operations,
                                     handler ? handler : default_handler) != 0) {
    LWM2M_ERR("resourceDefinition is NULL\n");
    return 19;
  }
  return 0;
}

int StaticClient_Process(Lwm2mStaticClient *client) {
  if (!client || !client->Core || !client->Core->Coap) return -1;
  client->Running = 1;
  Lwm2mCore_Process(client->Core);
  coap_Process(client->Core->Coap);
  return 1000;
}

int StaticClient_Register(Lwm2mStaticClient *client) {
  if (!client) return 31;
  LWM2M_LOG("StaticClient_Register");
  // No bootstrap server here: the configured servers are registered at once,
  // those that were deregistered or gave up included.
  Lwm2mCore_SetBootstrapState(client->Core, 5);
  for (Lwm2mCoreServer &s : client->Core->Servers)
    if (counts(s) && (s.State == Lwm2mRegState_NotRegistered || s.State == Lwm2mRegState_RegisterFailed)) {
      s.State = Lwm2mRegState_Register;
      s.Attempts = 0;
    }
  return 0;
}

int StaticClient_Deregister(Lwm2mStaticClient *client) {
  if (!client) {
    LWM2M_ERR("StaticClient_Deregister fails. ARG ERR");
    return 0;
  }
  LWM2M_LOG("StaticClient_Deregister");
  Lwm2mCore_StartDeregistration(client->Core);
  Lwm2mCore_SetBootstrapState(client->Core, 7);
  return 0;
}

int StaticClient_DetectBootstrap(Lwm2mStaticClient *client, char *uri) {
  if (!client || !client->Core || !uri) return -5;
  Lwm2mCore *core = client->Core;
  const char *path = Lwm2mCore_GetWorkingPath(core);
  if (!path || !strstr(path, "lwm2m/")) return -5;
  int dir = Lwm2mCore_GetStorageDirStatus(path);
  LWM2M_DBG("-working dir found is %d\n", dir);
  core->BootstrapFound = core->BootstrapFromSts = 0;
  uri[0] = 0;
  if (dir == Lwm2mStorage_Bst || dir == Lwm2mStorage_Cur) {
    LWM2M_LOG("Bootstrap not necessary.");
    return 0;
  }
  if (dir != Lwm2mStorage_Def) return -5;
  uint8_t flag = 0;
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

int StaticClient_IsRegistered(Lwm2mStaticClient *client, uint8_t *flag) {
  if (!client || !flag) return -2;
  if (client->Core->BootstrapState == 5) return Lwm2m_IsAnyServerRegistered(client->Core, flag) == 0 ? 0 : -1;
  *flag = client->Core->BootstrapState != 7;
  return 0;
}

int StaticClient_SetObjectOperationHandler(Lwm2mStaticClient *client, int32_t objectId,
                                           Lwm2mOperationCallback handler) {
  ObjectDefinition *d = client ? definition_lookup_object(client->Core->Data.Definitions, objectId) : nullptr;
  if (!d || !handler) return 19;
  return definition_set_object_callback(d, handler) == 0 ? 0 : 19;
}

int StaticClient_SetResourceOperationHandler(Lwm2mStaticClient *client, int32_t objectId, int32_t resourceId,
                                             Lwm2mOperationCallback handler) {
  ResourceDefinition *d =
      client ? definition_lookup_resource(client->Core->Data.Definitions, objectId, resourceId) : nullptr;
  if (!d || !handler) return 19;
  d->Callback = handler;
  d->Live = 1;
  return 0;
}

int StaticClient_CreateObjectInstance(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId) {
  if (!client) return -1;
  if (Lwm2mCore_Exists(client->Core, objectId, instanceId, -1)) return 0;
  return Lwm2mCore_CreateObjectInstance(client->Core, objectId, instanceId) == instanceId ? 0 : -1;
}

int StaticClient_CreateResource(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId, int32_t resourceId) {
  return StaticClient_CreateResourceInstance(client, objectId, instanceId, resourceId, 0);
}

int StaticClient_CreateResourceInstance(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId,
                                        int32_t resourceId, int32_t resourceInstanceId) {
  Lwm2mCore *core = client ? client->Core : nullptr;
  ResourceDefinition *d = core ? definition_lookup_resource(core->Data.Definitions, objectId, resourceId) : nullptr;
  if (!d || !Lwm2mCore_Exists(core, objectId, instanceId, -1) || resourceInstanceId < 0) return -1;
  if (d->Operation & Operations_E)
    return object_tree_add_resource(core->Data.Objects, objectId, instanceId, resourceId) == 0 ? 0 : -1;
  return object_tree_add_resource_instance(core->Data.Objects, objectId, instanceId, resourceId,
                                           resourceInstanceId) == 0
             ? 0
             : -1;
}

int StaticClient_DeleteObjectInstance(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId) {
  Lwm2mCore *core = client ? client->Core : nullptr;
  if (!core || !Lwm2mCore_Exists(core, objectId, instanceId, -1)) return -1;
  store_delete(core->Data.Store, objectId, instanceId, -1, -1);
  object_tree_remove(core->Data.Objects, objectId, instanceId, -1, -1);
  Lwm2m_MarkObserversChanged(&core->Observers, objectId, -1, -1, 0);
  return 0;
}

int StaticClient_NotifyIfObserved(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId,
                                  int32_t resourceId) {
  if (!client || !client->Core) return -1;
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

}  // extern "C"
