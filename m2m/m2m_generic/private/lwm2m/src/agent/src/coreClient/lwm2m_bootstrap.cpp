// Bootstrap of one core client, and the core's endpoint list.
#include "lwm2m_bootstrap.h"

#include <stdio.h>
#include <string.h>

#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils_files.h"
#include "ostra_lwm2m_utils_generic.h"
#include "ostra_lwm2m_utils_os.h"

#define LWM2M_SRC "lwm2m_bootstrap"
#include "ostra_lwm2m_utils_debug.h"

namespace {

char *dup_text(const char *text) {
  size_t n = strlen(text) + 1;
  auto *c = static_cast<char *>(nimb_os_malloc(static_cast<uint32_t>(n)));
  if (c) memcpy(c, text, n);
  return c;
}

void free_record(EndpointRecord *e) {
  lwm2m_list_remove(&e->list);
  nimb_os_free(e->Root);
  nimb_os_free(e->Path);
  nimb_os_free(e);
}

uint64_t now(Lwm2mBootstrapClient *c) {
  if (c->Clock) return c->Clock(c->Arg);
  uint64_t t = 0;
  ostra_lwm2m_utils_get_time_ms(&t);
  return t;
}

bool net_registered(Lwm2mBootstrapClient *c) {
  return c->NetRegistered ? c->NetRegistered(c->Arg) != 0 : getNetRegisteredStatus() == 1;
}

bool connection_allowed(Lwm2mBootstrapClient *c) { return !c->ConnectionAllowed || c->ConnectionAllowed(c->Arg); }

// Both waits must be over: the server's hold-off and the least time
// between two attempts.
bool wait_over(Lwm2mBootstrapClient *c, uint64_t elapsed) {
  int32_t holdOff = 0;
  if (security_hold_off_time(c->Security, 0, &holdOff) != 0 || holdOff < 0) holdOff = 0;
  return elapsed >= static_cast<uint64_t>(holdOff) * 1000u && elapsed >= BOOTSTRAP_TIMEOUT_MS;
}

struct RequestContext {
  ServerInstance instance;
  Lwm2mBootstrapClient *client;
};

void response_handler(void *context, int code) {
  auto *r = static_cast<RequestContext *>(context);
  Lwm2mBootstrapClient *c = r->client;
  nimb_os_free(r);
  if (code == 204) {
    LWM2M_LOG("Waiting for bootstrap to finish");
    core_set_bootstrap_state(c, BootstrapState_WaitFinish);
    c->StartTime = now(c);
  } else {
    core_set_bootstrap_state(c, BootstrapState_Failed);
  }
}

int free_instance_id(ObjectTree *tree, int32_t objectId, int32_t first) {
  if (first < 0 || first >= 65535) {
    LWM2M_ERR("Invalid StartObjectInstanceID %d", static_cast<int>(first));
    return -1;
  }
  for (int32_t id = first; id < 65535; id++)
    if (!object_tree_exists(tree, objectId, id, -1, -1)) return id;
  LWM2M_ERR("Invalid result %d", -1);
  return -1;
}

void write_security(Lwm2mBootstrapClient *c, int32_t id, int32_t res, const void *v, uint32_t n) {
  bool changed = false;
  object_tree_add_resource_instance(c->Core->Objects, LWM2M_OBJ_SECURITY, id, res, 0);
  Lwm2mSecurity_WriteHandler(c->Security, LWM2M_OBJ_SECURITY, id, res, 0, static_cast<const uint8_t *>(v),
                             static_cast<uint16_t>(n), &changed);
}

void write_server(Lwm2mBootstrapClient *c, int32_t id, int32_t res, int32_t ri, const void *v, uint32_t n) {
  bool changed = false;
  object_tree_add_resource_instance(c->Core->Objects, LWM2M_OBJ_SERVER, id, res, ri);
  Lwm2mServer_WriteHandler(c->Server, LWM2M_OBJ_SERVER, id, res, ri, static_cast<const uint8_t *>(v),
                           static_cast<uint16_t>(n), &changed);
}

// The URI saved for security instance 0: a line "0_0=<uri>" in the working
// directory's "0_0_STS".
int read_saved_server_uri(const char *workingDir, char *buffer, size_t size) {
  char path[LWM2M_FILES_PATH_MAX];
  if (!workingDir || snprintf(path, sizeof path, "%s0_0_STS", workingDir) >= static_cast<int>(sizeof path)) return -1;
  lwm2m_generic_data v{0, nullptr};
  if (getContentFromFileAsValue(path, &v) != 0 || !v.length) {
    ostra_lwm2m_utils_free_generic_data(&v);
    return -1;
  }
  int result = -1;
  const char *p = reinterpret_cast<const char *>(v.data), *end = p + v.length;
  while (p < end) {
    const char *eol = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
    const char *stop = eol ? eol : end;
    size_t len = static_cast<size_t>(stop - p);
    if (len && p[len - 1] == '\r') len--;
    if (len > 4 && memcmp(p, "0_0=", 4) == 0 && len - 4 < size) {
      memcpy(buffer, p + 4, len - 4);
      buffer[len - 4] = 0;
      result = 0;
      break;
    }
    p = eol ? eol + 1 : end;
  }
  ostra_lwm2m_utils_free_generic_data(&v);
  return result;
}

}  // namespace

extern "C" {

void endpoint_list_init(Lwm2mList *list) { lwm2m_list_init(list); }

void endpoint_list_destroy(Lwm2mList *list) {
  while (!lwm2m_list_empty(list)) free_record(reinterpret_cast<EndpointRecord *>(list->next));
}

EndpointRecord *endpoint_list_find(Lwm2mList *list, const char *path) {
  if (!list || !path) return nullptr;
  // An endpoint path with "-" names a family of paths by the part before it.
  const char *dash = strchr(path, '-');
  size_t n = dash ? static_cast<size_t>(dash - path) : strlen(path);
  LWM2M_LIST_FOR(EndpointRecord, e, list) {
    if (dash ? strncmp(e->Path, path, n) == 0 : strcmp(e->Path, path) == 0) return e;
  }
  return nullptr;
}

int endpoint_list_add(Lwm2mList *list, const char *path, EndpointHandler handler) {
  if (!list || !path) return -1;
  LWM2M_LIST_FOR(EndpointRecord, e, list)
  if (strcmp(e->Path, path) == 0) return 0;
  auto *e = static_cast<EndpointRecord *>(nimb_os_malloc(sizeof(EndpointRecord)));
  char *root = dup_text("/"), *copy = dup_text(path);
  if (!e || !root || !copy) {
    nimb_os_free(e);
    nimb_os_free(root);
    nimb_os_free(copy);
    ostra_lwm2m_utils_debug_trace("lwm2m_endpoints", __LINE__, TC_LWM2M, LWM2M_LVL_ERROR,
                                  "Unable to allocate memory for Resource end point %s", path);
    return -1;
  }
  lwm2m_list_init(&e->list);
  e->Root = root;
  e->Path = copy;
  e->Handler = handler;
  lwm2m_list_append(list, &e->list);
  return 0;
}

int endpoint_list_remove(Lwm2mList *list, const char *path) {
  EndpointRecord *e = endpoint_list_find(list, path);
  if (!e) return -1;
  free_record(e);
  return 0;
}

EndpointRecord *endpoint_list_find_for_request(Lwm2mList *list, const char *path) {
  if (!list || !path) return nullptr;
  char work[256];
  size_t n = strnlen(path, sizeof work - 1);
  memcpy(work, path, n);
  work[n] = 0;
  while (work[0]) {
    LWM2M_LIST_FOR(EndpointRecord, e, list)
    if (strcmp(e->Path, work) == 0) return e;
    char *slash = strrchr(work, '/');
    if (!slash) break;
    *slash = 0;
  }
  return nullptr;
}

void bootstrap_client_init(Lwm2mBootstrapClient *client, Lwm2mCoreData *core, Lwm2mSecurityObject *security,
                           Lwm2mServerObject *server, Lwm2mAclObject *acl, int customisationIndex) {
  memset(client, 0, sizeof *client);
  client->Core = core;
  client->Security = security;
  client->Server = server;
  client->Acl = acl;
  client->CustomisationIndex = customisationIndex;
  endpoint_list_init(&client->Endpoints);
}

void bootstrap_client_destroy(Lwm2mBootstrapClient *client) { endpoint_list_destroy(&client->Endpoints); }

int core_get_bootstrap_state(const Lwm2mBootstrapClient *client) { return client ? client->State : 0; }

void core_set_bootstrap_state(Lwm2mBootstrapClient *client, int state) {
  if (!client) return;
  if (state == BootstrapState_Idle && client->State != BootstrapState_Bootstrapped) {
    LWM2M_DBG("Skip update bootstrap status from %d to %d", client->State, state);
    return;
  }
  if (state == BootstrapState_Bootstrapped) {
    client->SuccessCount++;
    client->FailureCount = 0;
  } else if (state == BootstrapState_Failed) {
    client->FailureCount++;
  }
  client->State = state;
}

int bootstrap_from_smart_card(Lwm2mBootstrapClient *) {
  LWM2M_DBG("bootstrap_from_smart_card");
  return 0;
}

int Lwm2m_BootstrapFromFactory(Lwm2mBootstrapClient *client) {
  bool f = client && client->FactoryBootstrapped;
  LWM2M_DBG("Lwm2m_BootstrapFromFactory: %s", f ? "True" : "False");
  return f;
}

void bootstrap_process(Lwm2mBootstrapClient *client) {
  if (!client) return;
  uint64_t t = now(client);
  uint64_t elapsed = t >= client->StartTime ? t - client->StartTime : 0;
  switch (client->State) {
  case BootstrapState_Start:
    if (bootstrap_from_smart_card(client) || Lwm2m_BootstrapFromFactory(client)) {
      core_set_bootstrap_state(client, BootstrapState_Bootstrapped);
    } else {
      LWM2M_LOG("Try existing server entries");
      core_set_bootstrap_state(client, BootstrapState_ExistingServers);
    }
    Lwm2mCore_UpdateAllServers(client->Server, ServerState_ToRegister);
    break;
  case BootstrapState_RequestSent:
    if (elapsed >= BOOTSTRAP_TIMEOUT_MS) {
      LWM2M_LOG("No response to client initiated bootstrap");
      core_set_bootstrap_state(client, BootstrapState_Failed);
      client->StartTime = t;
    }
    break;
  case BootstrapState_ExistingServers:
  case BootstrapState_Bootstrapped:
  case BootstrapState_Idle: break;
  case BootstrapState_HoldOff:
    if (wait_over(client, elapsed) && net_registered(client) && connection_allowed(client)) {
      LWM2M_LOG("Hold Off expired - attempt client-initiated bootstrap");
      client->BootstrapRequired = true;
      LWM2M_DBG("New BS Required Status %s", "TRUE");
      core_set_bootstrap_state(client, BootstrapState_RequestSent);
      bootstrap_send_request(client, 0);
      client->StartTime = now(client);
      if (client->ServerInfoEvent) client->ServerInfoEvent(client->Arg, ServerEvent_Bootstrap, 0);
      if (client->CustomisationIndex == 3 && client->StatusUrc) {
        // The status goes out even with the debug URCs off.
        uint8_t was = getLwm2mUrcEnabled();
        if (!was) setLwm2mUrcEnabled(1);
        client->StatusUrc(client->Arg, "BOOTSTRAPPING");
        if (!was) setLwm2mUrcEnabled(0);
      }
    }
    break;
  case BootstrapState_WaitFinish:
    if (elapsed >= BOOTSTRAP_TIMEOUT_MS) {
      LWM2M_LOG("No bootstrap finished after %ld seconds, retrying...", static_cast<long>(elapsed / 1000u));
      core_set_bootstrap_state(client, BootstrapState_Failed);
    }
    break;
  case BootstrapState_Failed:
    if (client->CustomisationIndex == 3) {
      Lwm2mServer_DestroyList(client->Server);
      acl_destroy_list(client->Acl);
      Lwm2mSecurity_DestroyList(client->Security);
    }
    if (wait_over(client, elapsed) && net_registered(client)) {
      LWM2M_LOG("Hold Off Expired - Re-attempt bootstrap");
      core_set_bootstrap_state(client, BootstrapState_Start);
      if (client->WorkingDir) {
        char dir[LWM2M_FILES_PATH_MAX];
        if (snprintf(dir, sizeof dir, "%sBST/", client->WorkingDir) < static_cast<int>(sizeof dir)) {
          LWM2M_LOG("Removing dir %s", dir);
          int32_t r = ostra_lwm2m_utils_files_removeDirFromEfs(dir);
          if (r != 0 && ostra_lwm2m_utils_files_exists(dir) == 0)
            LWM2M_ERR("BootStrap Directory not deleted; error %d", static_cast<int>(r));
        }
      }
    }
    break;
  default: LWM2M_ERR("Unhandled bootstrap state %d", client->State); break;
  }
}

void bootstrap_send_request(Lwm2mBootstrapClient *client, int32_t shortServerId) {
  auto *r = static_cast<RequestContext *>(nimb_os_malloc(sizeof(RequestContext)));
  if (!r) return;
  memset(r, 0, sizeof *r);
  r->instance.ShortServerID = shortServerId;
  r->client = client;
  // The query holds at most 128 bytes: a longer name is cut there.
  char query[128] = "?ep=";
  size_t name = strnlen(client->EndpointName, sizeof query - 5);
  memcpy(query + 4, client->EndpointName, name);
  query[4 + name] = 0;
  char uri[128] = "";
  Lwm2m_GetServerURI(client->Security, shortServerId, uri, sizeof uri);
  char request[1024];
  snprintf(request, sizeof request, "%s%s%s", uri, "/bs", query);
  LWM2M_LOG("Bootstrap with %s", request);
  if (client->ResetDtlsSession) client->ResetDtlsSession(client->Arg, uri);
  // A request that cannot go out leaves the state to its time-out.
  if (!client->SendPost || client->SendPost(client->Arg, request, response_handler, r) != 0) nimb_os_free(r);
}

int bootstrap_finish_handler(Lwm2mBootstrapClient *client, int *responseCode, int *responseLength) {
  LWM2M_LOG("POST to /bs");
  if (responseLength) *responseLength = 0;
  int code = 400;
  if (client && client->State == BootstrapState_WaitFinish) {
    LWM2M_LOG("Bootstrap finished");
    core_set_bootstrap_state(client, BootstrapState_Bootstrapped);
    if (client->Finished) client->Finished(client->Arg);
    code = 204;
  }
  if (responseCode) *responseCode = code;
  return 0;
}

int bootstrap_endpoint_handler(int method, Lwm2mBootstrapClient *client, const char *, const uint8_t *, int,
                               int *contentType, int *responseLength, int *responseCode) {
  if (method == CoapMethod_Get || method == CoapMethod_Post)
    return bootstrap_finish_handler(client, responseCode, responseLength);
  if (contentType) *contentType = 65535;
  if (responseLength) *responseLength = 0;
  if (responseCode) *responseCode = 405;
  return -1;
}

int bootstrap_register_endpoint(Lwm2mBootstrapClient *client) {
  return client ? endpoint_list_add(&client->Endpoints, "/bs", bootstrap_endpoint_handler) : -1;
}

int BootstrapInformation_Apply(Lwm2mBootstrapClient *client, const BootstrapInfo *info) {
  ostra_lwm2m_utils_debug_trace("lwm2m_bootstrap_config", __LINE__, TC_LWM2M, LWM2M_LVL_DEBUG,
                                "BootstrapInformation_Apply");
  if (!client || !info || !client->Core) return 0;
  ObjectTree *tree = client->Core->Objects;
  int32_t id = free_instance_id(tree, LWM2M_OBJ_SECURITY, 1);
  if (id < 0 || Lwm2mSecurity_ObjectCreateHandler(client->Security, LWM2M_OBJ_SECURITY, id) < 0) return 0;
  object_tree_add_instance(tree, LWM2M_OBJ_SECURITY, id);
  for (int32_t r = 9; r <= 11; r++) object_tree_add_resource(tree, LWM2M_OBJ_SECURITY, id, r);
  LWM2M_DBG("DM######################################################");
  size_t keyLength = strnlen(info->PublicKeyOrIdentity, sizeof info->PublicKeyOrIdentity);
  if (client->LoadSavedObjects && client->LoadSavedObjects(client->Arg, client->WorkingDir)) {
    SecurityInstance *s = security_find_instance(client->Security, id);
    if (client->FileRoot && (client->WorkingDirKind == 1 || client->WorkingDirKind == 2) && keyLength && s &&
        s->PublicKeyOrIdentityLength)
      LWM2M_DBG("skipping saving the LWM2M_OBJ_SECURITY_PUBLIC_KEY");
    else
      write_security(client, id, 3, info->PublicKeyOrIdentity, static_cast<uint32_t>(keyLength));
    char uri[LWM2M_SECURITY_URI_SIZE];
    if (read_saved_server_uri(client->WorkingDir, uri, sizeof uri) == 0)
      write_security(client, id, 0, uri, static_cast<uint32_t>(strlen(uri)));
    if (client->CustomisationIndex == 0 && client->OperatorPsk) {
      char psk[128] = "";
      client->OperatorPsk(client->Arg, psk);
      write_security(client, id, 5, psk, static_cast<uint32_t>(strnlen(psk, sizeof psk)));
      memset(psk, 0, sizeof psk);
    }
    return 0;
  }
  write_security(client, id, 0, info->ServerURI, static_cast<uint32_t>(strnlen(info->ServerURI, sizeof info->ServerURI)));
  write_security(client, id, 1, &info->BootstrapServer, 1);
  write_security(client, id, 2, &info->SecurityMode, 4);
  write_security(client, id, 3, info->PublicKeyOrIdentity, static_cast<uint32_t>(keyLength));
  uint32_t secretLength = info->SecretKeyLength < 0 ? 0u : static_cast<uint32_t>(info->SecretKeyLength);
  if (secretLength > sizeof info->SecretKey) secretLength = sizeof info->SecretKey;
  write_security(client, id, 5, info->SecretKey, secretLength);
  if (client->SmsNumber && client->SmsNumber[0]) {
    LWM2M_DBG("SMS number configured: %s", client->SmsNumber);
    write_security(client, id, 9, client->SmsNumber, static_cast<uint32_t>(strlen(client->SmsNumber)));
  }
  write_security(client, id, 10, &info->ServerID, 4);
  write_security(client, id, 11, &info->HoldOffTime, 4);
  if (Lwm2mServer_ObjectCreateHandler(client->Server, LWM2M_OBJ_SERVER, id) >= 0) {
    object_tree_add_instance(tree, LWM2M_OBJ_SERVER, id);
    write_server(client, id, 0, 0, &info->ShortServerID, 4);
    write_server(client, id, 1, 0, &info->Lifetime, 4);
    write_server(client, id, 2, 0, &info->DefaultMinimumPeriod, 4);
    write_server(client, id, 3, 0, &info->DefaultMaximumPeriod, 4);
    write_server(client, id, 5, 0, &info->DisableTimeout, 4);
    write_server(client, id, 6, 0, &info->NotificationStoring, 1);
    write_server(client, id, 7, 0, info->Binding, static_cast<uint32_t>(strnlen(info->Binding, sizeof info->Binding)));
  }
  client->BootstrapServerFlag = info->BootstrapServer != 0;
  if (client->CustomisationIndex == 0) {
    uint8_t notRegistered = 0;
    int32_t holdOff = 30;
    object_tree_add_resource(tree, LWM2M_OBJ_SERVER, id, LWM2M_SERVER_VZW_RESOURCE);
    write_server(client, id, LWM2M_SERVER_VZW_RESOURCE, 0, &notRegistered, 1);
    write_server(client, id, LWM2M_SERVER_VZW_RESOURCE, 1, &holdOff, 4);
  }
  server_set_registration_state(client->Server, id, ServerState_ToRegister);
  return 0;
}

}  // extern "C"
