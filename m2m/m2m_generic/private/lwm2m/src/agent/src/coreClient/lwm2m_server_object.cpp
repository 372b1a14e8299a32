// Object 1: the servers one core client registers with, and their state.
#include "lwm2m_server_object.h"

#include <string.h>

#include "lwm2m_security_object.h"
#include "ostra_lwm2m_appconfig.h"

#define LWM2M_SRC "lwm2m_server_object"
#include "ostra_lwm2m_utils_debug.h"

#define LWM2M_WARN(...) LWM2M_TRACE(LWM2M_LVL_WARNING, __VA_ARGS__)

namespace {

int accept_optional(void *, int32_t, int32_t, int32_t) { return 0; }

// Numbers come from the first 4 bytes of the value, never from beyond it.
int32_t take_int(const uint8_t *value, uint16_t size) {
  int32_t v = 0;
  if (size < 4)
    LWM2M_ERR("Source size is insufficient in Write (expect %zu, got %zu)", static_cast<size_t>(4),
              static_cast<size_t>(size));
  memcpy(&v, value, size < 4 ? size : 4);
  return v;
}

bool registered_state(uint8_t s) { return s == ServerState_Registered || s == ServerState_RegisteredUpdate; }

ServerInstance *by_ssid(Lwm2mServerObject *server, int32_t ssid) {
  if (ssid < 0 || ssid >= 65535) {
    LWM2M_ERR("GetServerObjectByShortServerID %d failed. Invalid ID", static_cast<int>(ssid));
    return nullptr;
  }
  if (!server) {
    LWM2M_ERR("GetServerObjectByShortServerID %d failed. Invalid Context", static_cast<int>(ssid));
    return nullptr;
  }
  if (lwm2m_list_empty(&server->Instances)) {
    LWM2M_ERR("GetServerObjectByShortServerID %d failed. Invalid List", static_cast<int>(ssid));
    return nullptr;
  }
  LWM2M_LIST_FOR(ServerInstance, s, &server->Instances)
  if (s->ShortServerID == ssid) return s;
  LWM2M_ERR("GetServerObjectByShortServerID %d failed. Not found", static_cast<int>(ssid));
  return nullptr;
}

void set_state(ServerInstance *s, uint8_t state) {
  s->RegistrationState = state;
  s->RegistrationValue = 0;
}

void request_update(ServerInstance *s, uint32_t reasons) {
  if (!registered_state(s->RegistrationState)) return;
  s->UpdatePending = 1;
  s->UpdateReasons |= reasons;
}

void clear_credentials(ServerInstance *s) {
  memset(s->PskIdentity, 0, sizeof s->PskIdentity);
  memset(s->ServerPublicKey, 0, sizeof s->ServerPublicKey);
  memset(s->SecretKey, 0, sizeof s->SecretKey);
  s->PskIdentityLength = s->ServerPublicKeyLength = s->SecretKeyLength = 0;
}

}  // namespace

extern "C" {

void server_object_init(Lwm2mServerObject *server, Lwm2mCoreData *core, int customisationIndex,
                        lwm2m_client_config *config) {
  memset(server, 0, sizeof *server);
  lwm2m_list_init(&server->Instances);
  server->Core = core;
  server->CustomisationIndex = customisationIndex;
  server->Config = config;
}

int server_define_object(DefinitionRegistry *registry, int customisationIndex) {
  const ObjectOperationHandlers oh = {Lwm2mServer_ObjectDeleteHandler, Lwm2mServer_ObjectCreateHandler};
  const ResourceOperationHandlers rh = {Lwm2mServer_WriteHandler, Lwm2mServer_ReadHandler, nullptr, accept_optional};
  const ResourceOperationHandlers disable = {nullptr, nullptr, Lwm2mServer_DisableHandler, accept_optional};
  const ResourceOperationHandlers trigger = {nullptr, nullptr, Lwm2mServer_UpdateTriggerHandler, accept_optional};
  if (definition_define_object(registry, "LWM2MServer", LWM2M_OBJ_SERVER, 65535, 1, &oh) != 0) return -1;
  const struct {
    const char *name;
    int id;
    ResourceType type;
    ResourceOperations op;
    const ResourceOperationHandlers *h;
  } res[] = {
      {"ShortServerID", 0, ResourceTypeEnum_TypeInteger, Operations_R, &rh},
      {"Lifetime", 1, ResourceTypeEnum_TypeInteger, Operations_RW, &rh},
      {"DefaultMinimumPeriod", 2, ResourceTypeEnum_TypeInteger, Operations_RW, &rh},
      {"DefaultMaximumPeriod", 3, ResourceTypeEnum_TypeInteger, Operations_RW, &rh},
      {"Disable", 4, ResourceTypeEnum_TypeNone, Operations_E, &disable},
      {"DisableTimeout", 5, ResourceTypeEnum_TypeInteger, Operations_RW, &rh},
      {"NotificationStoringWhenDisabledorOffline", 6, ResourceTypeEnum_TypeBoolean, Operations_RW, &rh},
      {"Binding", 7, ResourceTypeEnum_TypeString, Operations_RW, &rh},
      {"RegistrationUpdateTrigger", 8, ResourceTypeEnum_TypeNone, Operations_E, &trigger},
  };
  for (const auto &r : res)
    if (definition_define_resource(registry, r.name, LWM2M_OBJ_SERVER, r.id, r.type, 1, 1, r.op, r.h, nullptr) != 0)
      return -1;
  if (customisationIndex == 0 &&
      definition_define_resource(registry, "CustomVZWResource", LWM2M_OBJ_SERVER, LWM2M_SERVER_VZW_RESOURCE,
                                 ResourceTypeEnum_TypeInteger, 2, 2, Operations_RW, &rh, nullptr) != 0)
    return -1;
  return 0;
}

ServerInstance *server_find_instance(Lwm2mServerObject *server, int32_t instanceId) {
  if (!server) return nullptr;
  ServerInstance *found = nullptr;
  LWM2M_LIST_FOR(ServerInstance, s, &server->Instances)
  if (s->InstanceID == instanceId) found = s;
  return found;
}

int Lwm2mServer_ObjectCreateHandler(void *context, int32_t objectId, int32_t instanceId) {
  auto *server = static_cast<Lwm2mServerObject *>(context);
  LWM2M_DBG("Creating server object instance /%d/%d", static_cast<int>(objectId), static_cast<int>(instanceId));
  LWM2M_DBG("AddServerObject /x/%d", static_cast<int>(instanceId));
  if (!server || instanceId < 0 || server_find_instance(server, instanceId)) return -1;
  LWM2M_DBG("Creating new server info");
  auto *s = static_cast<ServerInstance *>(nimb_os_malloc(sizeof(ServerInstance)));
  if (!s) {
    LWM2M_ERR("Failed to allocate memory for server object (instance %d)", static_cast<int>(instanceId));
    return -1;
  }
  memset(s, 0, sizeof *s);
  lwm2m_list_init(&s->list);
  s->InstanceID = instanceId;
  s->Lifetime = 86400;
  s->DisableTimeout = 86400;
  s->NotificationStoring = 1;
  s->Binding[0] = 'U';
  s->Client = server;
  if (lwm2m_client_config *c = server->Config) {
    // The configuration is put right in place, so every reader sees the
    // same bounds.
    if (c->dm_lifetime_lower_bound < 12) c->dm_lifetime_lower_bound = 12;
    if (c->dm_lifetime < c->dm_lifetime_lower_bound) c->dm_lifetime = c->dm_lifetime_lower_bound;
    s->MinimumLifetime = static_cast<int32_t>(c->dm_lifetime_lower_bound);
    s->DefaultMinimumPeriod = static_cast<int32_t>(c->dm_default_min_period);
    s->DefaultMaximumPeriod = static_cast<int32_t>(c->dm_default_max_period);
  } else {
    LWM2M_ERR("Error. Not able to find client configuration: setting default for Pmin and pMax");
    s->MinimumLifetime = 12;
    s->DefaultMinimumPeriod = 0;
    s->DefaultMaximumPeriod = 86400;
  }
  if (server->CustomisationIndex == 0) s->ClientHoldOffTimer = 30;
  lwm2m_list_append(&server->Instances, &s->list);
  return instanceId;
}

int Lwm2mServer_ObjectDeleteHandler(void *context, int32_t, int32_t instanceId) {
  auto *server = static_cast<Lwm2mServerObject *>(context);
  ServerInstance *s = server_find_instance(server, instanceId);
  if (!s) return -1;
  LWM2M_DBG("Calling ObjectStore_Delete for %d/%d", LWM2M_OBJ_SERVER, static_cast<int>(instanceId));
  if (server->Core) {
    store_delete(server->Core->Store, LWM2M_OBJ_SERVER, instanceId, -1, -1);
    object_tree_remove(server->Core->Objects, LWM2M_OBJ_SERVER, instanceId, -1, -1);
  }
  // The credential copies go with the record; cleared so no freed block holds them.
  clear_credentials(s);
  lwm2m_list_remove(&s->list);
  nimb_os_free(s);
  return 0;
}

int Lwm2mServer_ReadHandler(void *context, int32_t, int32_t instanceId, int32_t resourceId,
                            int32_t resourceInstanceId, const void **value, uint16_t *size) {
  if (!value || !size) return 500;
  *value = nullptr;
  *size = 0;
  ServerInstance *s = server_find_instance(static_cast<Lwm2mServerObject *>(context), instanceId);
  // Nothing to read is no value at all: a size without a value would send
  // the caller reading from nowhere.
  if (!s) {
    LWM2M_ERR("Reading error: *server is NULL ");
    return 205;
  }
  const void *v = nullptr;
  int n = 0;
  switch (resourceId) {
  case 0: v = &s->ShortServerID; n = 4; break;
  case 1: v = &s->Lifetime; n = 4; break;
  case 2: v = &s->DefaultMinimumPeriod; n = 4; break;
  case 3: v = &s->DefaultMaximumPeriod; n = 4; break;
  case 5: v = &s->DisableTimeout; n = 4; break;
  case 6: v = &s->NotificationStoring; n = 1; break;
  case 7: v = s->Binding; n = static_cast<int>(strlen(s->Binding)); break;
  case LWM2M_SERVER_VZW_RESOURCE:
    if (resourceInstanceId == 0) {
      LWM2M_DBG("Reading VZW custom isRegistered");
      v = &s->IsRegistered;
      n = 1;
    } else if (resourceInstanceId == 1) {
      LWM2M_DBG("Reading VZW custom server/HoldOffTimer");
      v = &s->ClientHoldOffTimer;
      n = 4;
    }
    break;
  default: break;
  }
  *value = n ? v : nullptr;
  *size = static_cast<uint16_t>(n);
  return 205;
}

int Lwm2mServer_WriteHandler(void *context, int32_t, int32_t instanceId, int32_t resourceId,
                             int32_t resourceInstanceId, const uint8_t *value, uint16_t size, bool *changed) {
  ServerInstance *s = server_find_instance(static_cast<Lwm2mServerObject *>(context), instanceId);
  if (!value || !changed || !s) return -1;
  const int o = LWM2M_OBJ_SERVER, i = static_cast<int>(instanceId), r = static_cast<int>(resourceId),
            ri = static_cast<int>(resourceInstanceId);
  int taken = -1;
  switch (resourceId) {
  case 0:
    s->ShortServerID = take_int(value, size);
    taken = 4;
    break;
  case 1: {
    int32_t v = take_int(value, size);
    if (v < s->MinimumLifetime || v < 12) return -1;
    s->Lifetime = v;
    LWM2M_DBG("Server write: /%d/%d/%d/%d=%d", o, i, r, ri, static_cast<int>(v));
    if (s->RegistrationState == ServerState_Registered) request_update(s, ServerUpdate_Lifetime);
    taken = 4;
    break;
  }
  case 2: {
    int32_t v = take_int(value, size);
    if (s->DefaultMaximumPeriod != -1 && s->DefaultMaximumPeriod < v) {
      LWM2M_ERR("Set server object %d default minimum period greater than default maximum period", i);
      return -1;
    }
    s->DefaultMinimumPeriod = v;
    LWM2M_DBG("Server write: /%d/%d/%d/%d=%d", o, i, r, ri, static_cast<int>(v));
    taken = 4;
    break;
  }
  case 3: {
    int32_t v = take_int(value, size);
    if (v != -1 && s->DefaultMinimumPeriod > v) {
      LWM2M_ERR("Set server object %d default maximum period smaller than default minimum period", i);
      return -1;
    }
    s->DefaultMaximumPeriod = v;
    LWM2M_DBG("Server write: /%d/%d/%d/%d=%d", o, i, r, ri, static_cast<int>(v));
    taken = 4;
    break;
  }
  case 5:
    s->DisableTimeout = take_int(value, size);
    LWM2M_DBG("Server write: /%d/%d/%d/%d=%d", o, i, r, ri, static_cast<int>(s->DisableTimeout));
    taken = 4;
    break;
  case 6:
    if (size < 1) return -1;
    s->NotificationStoring = value[0];
    LWM2M_DBG("Server write: /%d/%d/%d/%d=%d", o, i, r, ri, s->NotificationStoring);
    taken = 1;
    break;
  case 7: {
    // The field holds six characters and its terminating zero; a longer
    // binding is cut there, never written past it.
    memset(s->Binding, 0, sizeof s->Binding);
    size_t n = strnlen(reinterpret_cast<const char *>(value), size);
    if (n > LWM2M_SERVER_BINDING_SIZE - 1) n = LWM2M_SERVER_BINDING_SIZE - 1;
    memcpy(s->Binding, value, n);
    taken = static_cast<int>(strlen(s->Binding));
    LWM2M_DBG("Server write: /%d/%d/%d/%d=%s", o, i, r, ri, s->Binding);
    if (s->RegistrationState == ServerState_Registered) request_update(s, ServerUpdate_Binding);
    break;
  }
  case LWM2M_SERVER_VZW_RESOURCE:
    if (resourceInstanceId == 0) {
      if (size < 1) return -1;
      LWM2M_DBG("Writing VZW custom server/IsRegistered");
      s->IsRegistered = value[0];
      taken = 1;
    } else if (resourceInstanceId == 1) {
      LWM2M_WARN("VZW custom server/ClientHoldOffTimer SHOULD not be written");
      s->ClientHoldOffTimer = take_int(value, size);
      taken = 4;
    }
    break;
  default: break;
  }
  if (taken < 0) return -1;
  *changed = true;
  return taken;
}

int Lwm2mServer_DisableHandler(void *context, int32_t, int32_t instanceId, int32_t, const uint8_t *, uint16_t) {
  auto *server = static_cast<Lwm2mServerObject *>(context);
  ServerInstance *s = server_find_instance(server, instanceId);
  LWM2M_LOG("Disable triggered for server %d", s ? static_cast<int>(s->ShortServerID) : -1);
  if (s && s->RegistrationState != ServerState_NotStarted) {
    set_state(s, ServerState_Disabled);
    if (server->ServerInfoEvent) server->ServerInfoEvent(server->ServerInfoEventArg, ServerEvent_Disabled, s->ShortServerID);
  }
  return 0;
}

int Lwm2mServer_UpdateTriggerHandler(void *context, int32_t, int32_t instanceId, int32_t, const uint8_t *,
                                     uint16_t) {
  ServerInstance *s = server_find_instance(static_cast<Lwm2mServerObject *>(context), instanceId);
  LWM2M_LOG("Registration Update triggered for server %d", s ? static_cast<int>(s->ShortServerID) : -1);
  if (s) {
    s->UpdatePending = 1;
    s->UpdateReasons = 0;
  }
  return 0;
}

ServerInstance *server_find_by_short_server_id(Lwm2mServerObject *server, int32_t shortServerId) {
  if (!server) return nullptr;
  LWM2M_LIST_FOR(ServerInstance, s, &server->Instances)
  if (s->ShortServerID == shortServerId) return s;
  return nullptr;
}

int server_registered_quiet(Lwm2mServerObject *server, int32_t shortServerId) {
  ServerInstance *s = server_find_by_short_server_id(server, shortServerId);
  return s && registered_state(s->RegistrationState);
}

ServerInstance *GetServerObjectByShortServerID(Lwm2mServerObject *server, int32_t shortServerId) {
  return by_ssid(server, shortServerId);
}

int32_t server_default_minimum_period(Lwm2mServerObject *server, int32_t ssid) {
  ServerInstance *s = by_ssid(server, ssid);
  return s ? s->DefaultMinimumPeriod : 0;
}

int32_t server_default_maximum_period(Lwm2mServerObject *server, int32_t ssid) {
  ServerInstance *s = by_ssid(server, ssid);
  return s ? s->DefaultMaximumPeriod : 60;
}

int server_binding(Lwm2mServerObject *server, int32_t ssid, char *buffer, int size) {
  ServerInstance *s = by_ssid(server, ssid);
  if (!s || !buffer || size < 1) return -1;
  // At most size characters, and the text ends inside the buffer.
  size_t n = strlen(s->Binding);
  if (n > static_cast<size_t>(size) - 1) n = static_cast<size_t>(size) - 1;
  memcpy(buffer, s->Binding, n);
  buffer[n] = 0;
  return static_cast<int>(n);
}

int32_t server_lifetime(Lwm2mServerObject *server, int32_t ssid) {
  ServerInstance *s = by_ssid(server, ssid);
  return s ? s->Lifetime : -1;
}

int server_notification_storing(Lwm2mServerObject *server, int32_t ssid) {
  ServerInstance *s = by_ssid(server, ssid);
  return s ? s->NotificationStoring : 0;
}

int server_is_registered(Lwm2mServerObject *server, int32_t ssid) {
  ServerInstance *s = by_ssid(server, ssid);
  return s && registered_state(s->RegistrationState);
}

int server_is_not_started(Lwm2mServerObject *server, int32_t ssid) {
  ServerInstance *s = by_ssid(server, ssid);
  return s && s->RegistrationState == ServerState_NotStarted;
}

int server_is_disabled(Lwm2mServerObject *server, int32_t ssid) {
  ServerInstance *s = by_ssid(server, ssid);
  if (!s || s->RegistrationState < ServerState_Disabled || s->RegistrationState > ServerState_Disabled3) return 0;
  LWM2M_LOG("Server with SSID=%d is DISABLED!", static_cast<int>(ssid));
  return 1;
}

int32_t server_short_server_id(Lwm2mServerObject *server, int32_t instanceId) {
  ServerInstance *s = server_find_instance(server, instanceId);
  return s ? s->ShortServerID : -1;
}

int server_set_registration_state(Lwm2mServerObject *server, int32_t instanceId, uint8_t state) {
  ServerInstance *s = server_find_instance(server, instanceId);
  if (!s) return -1;
  set_state(s, state);
  return 0;
}

void server_request_update(Lwm2mServerObject *server, int32_t ssid, uint32_t reasons) {
  if (ssid != LWM2M_SERVER_ALL) {
    if (ServerInstance *s = by_ssid(server, ssid)) request_update(s, reasons);
    return;
  }
  if (!server) return;
  LWM2M_LIST_FOR(ServerInstance, s, &server->Instances)
  if (s->ShortServerID != LWM2M_SERVER_ALL) request_update(s, reasons);
}

void Lwm2mCore_UpdateAllServers(Lwm2mServerObject *server, uint8_t state) {
  if (!server) {
    LWM2M_ERR("Lwm2mCore_UpdateAllServers called with invalid context.");
    return;
  }
  LWM2M_LIST_FOR(ServerInstance, s, &server->Instances)
  if (s->ShortServerID != LWM2M_SERVER_ALL) set_state(s, state);
}

void Lwm2mCore_DeregisterAllServers(Lwm2mServerObject *server) {
  if (!server) {
    LWM2M_ERR("Lwm2mCore_DeregisterAllServers called with invalid context.");
    return;
  }
  LWM2M_LIST_FOR(ServerInstance, s, &server->Instances)
  if (s->ShortServerID != LWM2M_SERVER_ALL && s->RegistrationState != ServerState_NotStarted &&
      s->RegistrationState != ServerState_Left)
    set_state(s, ServerState_Deregister);
}

int server_count(Lwm2mServerObject *server) {
  int n = 0;
  if (!server) return 0;
  LWM2M_LIST_FOR(ServerInstance, s, &server->Instances)
  if (s->ShortServerID != LWM2M_SERVER_ALL) n++;
  return n;
}

int server_sync_security(Lwm2mServerObject *server, int32_t ssid) {
  ServerInstance *s = by_ssid(server, ssid);
  if (!s) return -1;
  clear_credentials(s);
  // One byte more than the copy holds: the security lookups end the text
  // with a zero inside the buffer they are given.
  uint8_t buffer[LWM2M_SECURITY_KEY_SIZE + 1];
  int n = security_get_public_key(server->Security, ssid, buffer, sizeof buffer);
  if (n < 0) return -1;
  memcpy(s->PskIdentity, buffer, static_cast<size_t>(n));
  s->PskIdentityLength = static_cast<uint32_t>(n);
  n = security_get_server_public_key(server->Security, ssid, buffer, sizeof buffer);
  if (n > 0) {
    memcpy(s->ServerPublicKey, buffer, static_cast<size_t>(n));
    s->ServerPublicKeyLength = static_cast<uint32_t>(n);
  }
  n = security_get_secret_key(server->Security, ssid, buffer, LWM2M_SERVER_KEY_SIZE);
  if (n > 0) {
    memcpy(s->SecretKey, buffer, static_cast<size_t>(n));
    s->SecretKeyLength = static_cast<uint32_t>(n);
  }
  memset(buffer, 0, sizeof buffer);
  return 0;
}

int32_t server_wakeup_sms_received(Lwm2mServerObject *server, int32_t instanceId, int64_t time) {
  ServerInstance *s = server_find_instance(server, instanceId);
  if (!s) {
    LWM2M_LOG("******* New WakeUP SMS received at %lld but unknown srvInstance %d *******",
              static_cast<long long>(time), static_cast<int>(instanceId));
    return -1;
  }
  s->LastWakeUpSms = time;
  LWM2M_LOG("******* New WakeUP SMS received at %lld for SHSID %d *******", static_cast<long long>(time),
            static_cast<int>(s->ShortServerID));
  return s->ShortServerID;
}

int32_t server_activity_received(Lwm2mServerObject *server, int32_t ssid, int64_t time) {
  if (!server) return -2;
  ServerInstance *found = nullptr;
  LWM2M_LIST_FOR(ServerInstance, s, &server->Instances)
  if (s->ShortServerID == ssid) found = s;
  if (!found) {
    LWM2M_LOG("******* New Activity received at %lld but unknown short server id %d *******",
              static_cast<long long>(time), static_cast<int>(ssid));
    return -1;
  }
  found->LastActivity = time;
  LWM2M_LOG("******* New Activity received at %lld for SHSID %d *******", static_cast<long long>(time),
            static_cast<int>(ssid));
  return ssid;
}

void Lwm2mServer_DestroyList(Lwm2mServerObject *server) {
  if (!server) return;
  Lwm2mList *n = server->Instances.next;
  while (n != &server->Instances) {
    Lwm2mList *next = n->next;
    auto *s = reinterpret_cast<ServerInstance *>(n);
    int id = static_cast<int>(s->InstanceID), ssid = static_cast<int>(s->ShortServerID);
    LWM2M_DBG("Lwm2mServer_ObjectDeleteHandler removing %d/%d with SHSID %d", LWM2M_OBJ_SERVER, id, ssid);
    if (Lwm2mServer_ObjectDeleteHandler(server, LWM2M_OBJ_SERVER, id) != 0)
      LWM2M_ERR("Lwm2mServer_ObjectDeleteHandler %d/%d fails", LWM2M_OBJ_SERVER, id);
    n = next;
  }
  if (!lwm2m_list_empty(&server->Instances)) {
    int left = 0;
    LWM2M_LIST_FOR(ServerInstance, s, &server->Instances) left++;
    LWM2M_ERR("Lwm2mServer_DestroyList fails. Not empty List (%d)", left);
    LWM2M_LIST_FOR(ServerInstance, s, &server->Instances)
    LWM2M_ERR("  - Server %d/%d with SHSID %d in the list.", LWM2M_OBJ_SERVER, static_cast<int>(s->InstanceID),
              static_cast<int>(s->ShortServerID));
    return;
  }
  lwm2m_list_init(&server->Instances);
}

}  // extern "C"
