// One agent's LwM2M client: the static client and its built-in objects
// joined, and the tables through which the agent's core, the object
// interface layer and the security object reach them. The server object's
// records decide which servers the static client registers with.
#include "lwm2m_agent_client.h"

#include <stdio.h>
#include <string.h>

#include "lwm2m_bootstrap.h"
#include "lwm2m_definition.h"
#include "lwm2m_storage.h"
#include "nimb_list.h"
#include "nimb_lwm2m_xml.h"
#include "nimb_os.h"
#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_client_setup.h"
#include "ostra_lwm2m_core_port.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils_files.h"
#include "ostra_objects.h"
#include "ostra_lwm2m_utils.h"

#define LWM2M_SRC "lwm2m_agent_client"
#include "ostra_lwm2m_utils_debug.h"

namespace {

Lwm2mAgentClient *as_client(void *c) { return static_cast<Lwm2mAgentClient *>(c); }

Lwm2mCore *core_of(void *c) {
  Lwm2mAgentClient *a = as_client(c);
  return a && a->Static ? a->Static->Core : nullptr;
}

int32_t ri_or_zero(int32_t ri) { return ri < 0 ? 0 : ri; }

// ---- the object interface's access ----

ResourceDefinition *definition_of(void *c, int32_t o, int32_t r) {
  Lwm2mCore *core = core_of(c);
  return core ? definition_lookup_resource(core->Data.Definitions, o, r) : nullptr;
}

ResourceType ra_type(void *c, int32_t o, int32_t, int32_t r) {
  ResourceDefinition *d = definition_of(c, o, r);
  return d ? d->Type : static_cast<ResourceType>(ResourceTypeEnum_TypeInvalid);
}

int allowed(void *c, int32_t o, int32_t i, int32_t r, ResourceOperations op) {
  ResourceDefinition *d = definition_of(c, o, r);
  return d && (d->Operation & op) && Lwm2mCore_Exists(core_of(c), o, i, -1) ? 1 : 0;
}
int ra_readable(void *c, int32_t o, int32_t i, int32_t r, int32_t) { return allowed(c, o, i, r, Operations_R); }
int ra_writable(void *c, int32_t o, int32_t i, int32_t r, int32_t) { return allowed(c, o, i, r, Operations_W); }
int ra_executable(void *c, int32_t o, int32_t i, int32_t r, int32_t) { return allowed(c, o, i, r, Operations_E); }

// The value is handed out as a copy the caller frees.
uint8_t ra_get_value(void *c, int32_t o, int32_t i, int32_t r, int32_t ri, uint8_t **value, uint32_t *size) {
  const void *v = nullptr;
  uint16_t n = 0;
  if (Lwm2mCore_GetResourceInstanceValue(core_of(c), o, i, r, ri_or_zero(ri), &v, &n) < 0) {
    core_last_result_set(404);
    return 255;
  }
  auto *copy = static_cast<uint8_t *>(nimb_os_malloc(n ? n : 1));
  if (!copy) return 244;
  if (n) memcpy(copy, v, n);
  *value = copy;
  *size = n;
  return 0;
}

uint16_t ra_last_result(void *) { return core_last_result(); }

int ra_set_value(void *c, int32_t o, int32_t i, int32_t r, int32_t ri, const void *value, uint32_t size) {
  if (size > 0xFFFF) return -1;
  return Lwm2mCore_SetResourceInstanceValue(core_of(c), o, i, r, ri_or_zero(ri), value, static_cast<uint16_t>(size));
}

int ra_execute(void *c, int32_t o, int32_t i, int32_t r, int32_t, const uint8_t *args, uint32_t length) {
  if (length > 0xFFFF) return -1;
  return Lwm2mCore_Execute(core_of(c), o, i, r, args, static_cast<int>(length)) == 204 ? 0 : -1;
}

int ra_persistence_enabled(void *c) {
  Lwm2mCore *core = core_of(c);
  return core && Lwm2mCore_IsWriteToFileEnabled(core) ? 1 : 0;
}
int ra_save_instance(const char *dir, void *c, int32_t o, int32_t i) {
  return Lwm2mCore_storeObjResourceChange(dir, core_of(c), o, i);
}

// ---- the agent core's operations on the client of the calling task ----

bool request_of(const lwm2m_core_uri *uri, ObjIfRequest *out) {
  if (!uri || uri->length < 3) return false;
  *out = {getTaskIdentifier(0), uri->object, uri->instance, uri->resource,
          uri->length >= 4 ? uri->resource_instance : static_cast<uint32_t>(LWM2M_KEY_NONE)};
  return true;
}

int32_t op_read(const lwm2m_core_uri *uri, void *buffer, uint32_t *length) {
  ObjIfRequest q;
  if (!request_of(uri, &q) || !length || (*length && !buffer)) return -2;
  uint8_t *value = nullptr;
  uint32_t size = 0;
  ResourceType type;
  int r = obj_if_read(&q, &value, &size, &type);
  if (r != ObjIf_Done) {
    nimb_os_free(value);
    return r == ObjIf_NotFound ? -5 : -1;
  }
  // Too small a buffer gets nothing, and the length tells what was needed.
  if (size <= *length && size) memcpy(buffer, value, size);
  *length = size;
  nimb_os_free(value);
  return 0;
}

int32_t op_write(const lwm2m_core_uri *uri, const void *data, uint32_t length, uint8_t create) {
  ObjIfRequest q;
  if (!request_of(uri, &q)) return -2;
  return obj_if_write(&q, data, length, create) == ObjIf_Done ? 0 : -1;
}

int32_t op_execute(const lwm2m_core_uri *uri) {
  ObjIfRequest q;
  if (!request_of(uri, &q)) return -2;
  return obj_if_exec(&q) == ObjIf_Done ? 0 : -1;
}

int32_t op_set_local(const lwm2m_core_uri *uri, const void *data, uint32_t length) {
  if (!uri || uri->length < 3) return -2;
  ResourceKey k = {uri->object, uri->instance, uri->resource,
                   static_cast<uint16_t>(uri->length >= 4 ? uri->resource_instance : 0)};
  return ostra_lwm2m_set_custom(&k, data, length) == 0 ? 0 : -1;
}

int32_t op_get_local(const lwm2m_core_uri *uri, void *buffer, uint32_t *length) {
  if (!uri || uri->length < 3 || !length) return -2;
  ResourceKey k = {uri->object, uri->instance, uri->resource,
                   static_cast<uint16_t>(uri->length >= 4 ? uri->resource_instance : 0)};
  const void *v = nullptr;
  uint32_t size = 0;
  int r = ostra_lwm2m_get_custom(&k, &v, &size);
  if (r != 0 && r != -100) return r == -2 ? -6 : -5;
  if (size <= *length && size && buffer) memcpy(buffer, v, size);
  *length = size;
  nimb_os_free(const_cast<void *>(v));
  return 0;
}

int32_t op_get_type(const lwm2m_core_uri *uri, uint8_t *type) {
  if (!uri || uri->length < 3 || !type) return -2;
  ResourceKey k = {uri->object, uri->instance, uri->resource, 0};
  ResourceType t;
  if (obj_if_resource_type(getClientInstance(), &k, &t) != ObjIf_Done) return -1;
  *type = static_cast<uint8_t>(t);
  return 0;
}

// The client's socket, made on the agent's context once it is up; a
// failure is retried on the next poll.
bool ensure_coap(Lwm2mAgentClient *a) {
  if (a->Coap) return true;
  lwm2m_client_record *rec = getClientRecord();
  lwm2m_client_config *cfg = getClientConfig();
  a->Coap = coap_Create(nullptr, rec ? static_cast<uint16_t>(rec->coap_local_port) : 0,
                        cfg ? cfg->dtls_enabled : 0);
  if (!a->Coap) return false;
  a->OwnsCoap = 1;
  Lwm2mCore_SetCoapInfo(a->Static->Core, a->Coap);
  return true;
}

// The bootstrap details' operator PSK: the key the stored bootstrap left
// for the server it provisioned ("BST/0_1").
void keep_bootstrap_details(const char *work_dir, uint8_t agent) {
  lwm2m_bootstrap_details_clear(agent);
  char key[LWM2M_STORAGE_URI];
  if (work_dir && Lwm2mCore_ReadStoredBootstrapKey(key, work_dir) == 0 && key[0])
    lwm2m_bootstrap_details_set_psk(agent, key);
  for (volatile char &c : key) c = 0;
}

void *lwm2m_agent_register_client(const char *endpoint, const char *work_dir) {
  char name[128] = {};
  if (endpoint && endpoint[0])
    snprintf(name, sizeof name, "%s", endpoint);
  else if (ostra_init_module(name, sizeof name) != 0)
    return nullptr;
  uint32_t task = getCurrentTaskHandle();
  Lwm2mAgentClient *a = lwm2m_agent_client_new(name, work_dir, nullptr, getTaskIdentifier(task),
                                               getTaskCustomizationID(task), getClientConfig());
  if (!a) return nullptr;
  // The object definitions of the agent's folder, then the stored objects
  // of the stage in force; writes are saved from then on.
  if (lwm2m_scan_info *list = work_dir ? ostra_lwm2m_utils_files_scanDir(work_dir, 0) : nullptr) {
    for (lwm2m_scan_info *n = list->next; n != list; n = n->next) {
      size_t len = strlen(n->path);
      if (len > 4 && strcmp(n->path + len - 4, ".xml") == 0) lwm2m_agent_client_define_xml(a, n->path);
    }
    ostra_lwm2m_utils_files_deleteScanInfo(list);
  }
  // The module maker's objects of the agent's customisation.
  ostra_lwm2m_objects_define(a->Static);
  Lwm2mCore *core = a->Static->Core;
  char bootstrap_uri[LWM2M_STORAGE_URI];
  if (work_dir && work_dir[0] && StaticClient_DetectBootstrap(a->Static, bootstrap_uri) == 1)
    LWM2M_LOG("Bootstrap to be done with %s", bootstrap_uri);
  if (work_dir && work_dir[0]) {
    Lwm2mList failures = {&failures, &failures};
    if (!Lwm2mCore_loadObjectsFromFiles(core, work_dir, &failures)) LWM2M_LOG("No stored objects in %s", work_dir);
    LWM2M_LIST_FOR(Lwm2mLoadFailure, f, &failures) LWM2M_ERR("Stored instance %s refused: defaults kept", f->Name);
    Lwm2mCore_FreeLoadFailures(&failures);
  }
  Lwm2mCore_WriteToFileEnable(core, 1);
  keep_bootstrap_details(work_dir, getTaskIdentifier(task));
  // The socket is made once the agent's context is up (the first poll):
  // before it, it could be bound to no interface.
  return a;
}

int32_t op_poll(void *c) {
  Lwm2mAgentClient *a = as_client(c);
  if (!a || !ensure_coap(a)) return -1;
  coap_Process(a->Coap);
  return 0;
}

int32_t op_step(void *c) {
  Lwm2mAgentClient *a = as_client(c);
  if (!a) return -1;
  bootstrap_process(&a->Objects.Bootstrap);
  // A finished HTTP package download is checked here, on this task.
  uint8_t delta = 0;
  if (getTaskDeltaInfo(0, &delta) == 0 && delta == 1) Ostra_Firmware_DeltaCheck(a->Static);
  ostra_lwm2m_utils_polling_cycle(a->Static);
  lwm2m_agent_client_sync_servers(a);
  Lwm2mCore_Process(a->Static->Core);
  return 0;
}

int32_t op_start_registration(void *c) {
  Lwm2mAgentClient *a = as_client(c);
  if (!a) return -1;
  lwm2m_agent_client_sync_servers(a);
  return StaticClient_Register(a->Static);
}

int32_t op_deregister(void *c) {
  Lwm2mAgentClient *a = as_client(c);
  return a ? StaticClient_Deregister(a->Static) : -1;
}

int32_t op_deregistration_step(void *c) {
  Lwm2mAgentClient *a = as_client(c);
  if (!a) return -1;
  Lwm2m_RegistrationProcess(a->Static->Core);
  if (a->Coap) coap_Process(a->Coap);
  return 0;
}

int32_t op_clear_transactions(void *c) {
  Lwm2mAgentClient *a = as_client(c);
  if (!a) return -1;
  return a->Coap ? coap_ClearTransactions(a->Coap) : 0;
}

int32_t op_run_out_state(void *c) {
  Lwm2mAgentClient *a = as_client(c);
  return a ? StaticClient_ClientRunOutState(a->Static) : 0;
}

int32_t op_has_session(void *c) {
  Lwm2mCore *core = core_of(c);
  if (!core) return 0;
  for (const Lwm2mCoreServer &s : core->Servers)
    if (s.Used && s.State != Lwm2mRegState_NotRegistered && s.State != Lwm2mRegState_RegisterFailed) return 1;
  return 0;
}

// The agent's PDP context came up: the socket is bound to it.
int32_t op_notify_context(void *c, int32_t cid) {
  Lwm2mAgentClient *a = as_client(c);
  if (!a || !ensure_coap(a) || cid < 1 || cid > 255) return -1;
  return coap_BindSocket(a->Coap, static_cast<uint8_t>(cid)) == 0 ? 0 : -1;
}

int32_t op_set_enabled(void *c, uint8_t enabled) {
  Lwm2mAgentClient *a = as_client(c);
  if (!a) return -1;
  a->Enabled = enabled;
  return 0;
}

// ---- the agent's start-up families and markers ----

int32_t op_check_factory_reset(uint32_t under_lwm2m, const char *agent) {
  return ostra_lwm2m_utils_check_factory_reset(under_lwm2m, agent);
}

void op_start_families() {
  if (ostra_lwm2m_utils_info_init() != 0) LWM2M_ERR("No info handle: the device data cannot be read");
  if (ostra_lwm2m_utils_nv_init() != 0) LWM2M_ERR("No NV handle: the NV items cannot be read");
}

// The AT command object runs commands through the AT information family
// (the module maker's own agent), the firmware object downloads through
// the FOTA family (the own and the "VZW" agents).
int32_t op_enabled_families(uint8_t c, uint8_t enabled) {
  int32_t r = 0;
  if (c == LWM2M_CUSTOM_OSTRA &&
      (enabled ? ostra_lwm2m_utils_ati_init(Ostra_ATCommand_Callback) : ostra_lwm2m_utils_ati_deinit()) != 0)
    r = -1;
  if ((c == LWM2M_CUSTOM_OSTRA || c == LWM2M_CUSTOM_VZW) &&
      (enabled ? ostra_lwm2m_utils_fota_init(ostra_firmware_object_fota_cb) : ostra_lwm2m_utils_fota_deinit()) != 0)
    r = -1;
  return r;
}

const lwm2m_core_ops kCoreOps = {
    .start_registration = op_start_registration,
    .deregister = op_deregister,
    .disable_radio_state = nullptr,
    .read = op_read,
    .write = op_write,
    .execute = op_execute,
    .set_local = op_set_local,
    .get_local = op_get_local,
    .create_instance = nullptr,
    .get_type = op_get_type,
    .create_client = lwm2m_agent_register_client,
    .poll = op_poll,
    .step = op_step,
    .deregistration_step = op_deregistration_step,
    .clear_transactions = op_clear_transactions,
    .run_out_state = op_run_out_state,
    .has_session = op_has_session,
    .notify_context = op_notify_context,
    .set_enabled = op_set_enabled,
    .check_factory_reset = op_check_factory_reset,
    .start_families = op_start_families,
    .enabled_families = op_enabled_families,
};

// ---- observation of custom values and URI resolution ----

int report_change(const ResourceKey *key) {
  Lwm2mCore *core = core_of(getClientInstance());
  if (!core) return -1;
  return Lwm2m_MarkObserversChanged(&core->Observers, key->ObjectID, key->InstanceID, key->ResourceID, 0) < 0 ? -1
                                                                                                            : 0;
}

int resolve_uri(const char *uri, NetworkAddress *out) {
  PeerAddress p;
  if (!coap_ResolveAddress(uri, &p)) return -1;
  memset(out, 0, sizeof *out);
  out->port = p.sa.port;
  out->secure = p.secure;
  if (p.sa.family == 2) {
    out->family = LWM2M_ADDR_IPV4;
    memcpy(out->ipv4, &p.sa.u.v4.address, 4);
  } else {
    out->family = LWM2M_ADDR_IPV6;
    memcpy(out->ipv6, p.sa.u.v6.address, 16);
  }
  return 0;
}

// ---- bootstrap's hooks ----

struct post_context {
  BootstrapResponseHandler handler;
  void *context;
};

// Every request's callback comes once, with code 0 when no answer came.
void post_answer(void *context, void *, const char *, int code, int, const uint8_t *, int) {
  auto *p = static_cast<post_context *>(context);
  p->handler(p->context, code ? code : -1);
  nimb_os_free(p);
}

int bs_send_post(void *, const char *uri, BootstrapResponseHandler handler, void *context) {
  auto *p = static_cast<post_context *>(nimb_os_malloc(sizeof(post_context)));
  if (!p) return -1;
  *p = {handler, context};
  coap_createCoapRequest(DM_COAP_POST, uri, -1, 0, nullptr, 0, post_answer, p);
  return 0;
}

void bs_reset_dtls(void *, const char *uri) { coap_ResetDtlsSession(uri); }
// The operator's PSK, kept by the client set-up (never stored or traced).
void bs_operator_psk(void *, char *out) { getPskForSpecificOperator(out); }
uint64_t bs_clock(void *) { return Lwm2mCore_GetTickCountMs(); }

void bs_finished(void *arg) {
  auto *a = static_cast<Lwm2mAgentClient *>(arg);
  lwm2m_agent_client_sync_servers(a);
  StaticClient_Register(a->Static);
}

const ResourceAccessOps kAccessOps = {
    .Type = ra_type,
    .IsReadable = ra_readable,
    .IsWritable = ra_writable,
    .IsExecutable = ra_executable,
    .GetValue = ra_get_value,
    .LastResult = ra_last_result,
    .SetValue = ra_set_value,
    // Object 0 is the security object's, never written through the agent.
    .SetSecurityValue = nullptr,
    .Execute = ra_execute,
    .PersistenceEnabled = ra_persistence_enabled,
    .FileState = Lwm2mCore_GetStorageDirStatus,
    .CopyToDirectory = Lwm2mCore_fileCopyToUltimateDirectory,
    .SaveInstance = ra_save_instance,
    .UpdateSavedInstance = Lwm2mCore_updateObjectList,
};

// The URI of the non-bootstrap security instance of a short server id.
const SecurityInstance *security_of(Lwm2mAgentClient *a, int32_t shsid) {
  LWM2M_LIST_FOR(SecurityInstance, i, &a->Objects.Security.Instances) {
    if (!i->BootstrapServer && static_cast<int32_t>(i->ShortServerID) == shsid && strlen(i->ServerURI) > 1) return i;
  }
  return nullptr;
}

void xml_done(void *) {}

ResourceType type_of_xml(uint8_t t) {
  switch (t) {
  case NIMB_LWM2M_XML_T_STRING: case NIMB_LWM2M_XML_T_CORELNK: return ResourceTypeEnum_TypeString;
  case NIMB_LWM2M_XML_T_INTEGER: case NIMB_LWM2M_XML_T_UNSIGNED: return ResourceTypeEnum_TypeInteger;
  case NIMB_LWM2M_XML_T_FLOAT: return ResourceTypeEnum_TypeFloat;
  case NIMB_LWM2M_XML_T_BOOLEAN: return ResourceTypeEnum_TypeBoolean;
  case NIMB_LWM2M_XML_T_OPAQUE: return ResourceTypeEnum_TypeOpaque;
  case NIMB_LWM2M_XML_T_TIME: return ResourceTypeEnum_TypeTime;
  case NIMB_LWM2M_XML_T_OBJLNK: return ResourceTypeEnum_TypeObjectLink;
  default: return ResourceTypeEnum_TypeNone;
  }
}

ResourceOperations ops_of_xml(uint8_t op) {
  switch (op) {
  case NIMB_LWM2M_XML_OP_R: return Operations_R;
  case NIMB_LWM2M_XML_OP_W: return Operations_W;
  case NIMB_LWM2M_XML_OP_RW: return Operations_RW;
  case NIMB_LWM2M_XML_OP_E: return Operations_E;
  default: return Operations_None;
  }
}

}  // namespace

extern "C" {

int lwm2m_agent_client_define_xml(Lwm2mAgentClient *client, const char *path) {
  Lwm2mStaticClient *sc = client ? client->Static : nullptr;
  char efs_path[LWM2M_FILES_PATH_MAX + 8];
  nimb_lwm2m_xml_handle h = nullptr;
  if (!sc || !path || ostra_lwm2m_utils_files_efs_path(path, efs_path, sizeof efs_path) != 0 ||
      nimb_lwm2m_xml_init(&h, xml_done, nullptr) != 1)
    return -1;
  NIMB_LWM2M_XML_OBJECT_T obj;
  memset(&obj, 0, sizeof obj);
  int r = -1;
  if (nimb_lwm2m_xml_parse(h, &obj, efs_path, NIMB_LWM2M_XML_VERSION(1, 1)) == 1 &&
      !definition_lookup_object(sc->Core->Data.Definitions, obj.ID) &&
      StaticClient_DefineObject(sc, obj.ID, obj.Name ? obj.Name : "", obj.isMandatory ? 1 : 0,
                                obj.isSingleInstance ? 1 : 65535) == 0) {
    r = 0;
    int32_t n = nimbList_count(obj.ListOfResourceDef);
    for (int32_t k = 0; k < n && r == 0; k++) {
      auto *res = reinterpret_cast<const NIMB_LWM2M_XML_RESOURCE_T *>(nimbList_getAt(obj.ListOfResourceDef, k));
      if (!res) continue;
      r = StaticClient_DefineResource(sc, obj.ID, res->ID, res->Name ? res->Name : "", type_of_xml(res->Type),
                                      res->Mandatory ? 1 : 0, res->SingleInstance ? 1 : 65535,
                                      ops_of_xml(res->Operation), nullptr);
    }
    if (r != 0) LWM2M_ERR("Object %d from %s only in part", (int)obj.ID, path);
  } else {
    LWM2M_ERR("No object defined from %s", path);
  }
  nimb_lwm2m_xml_object_free(h, &obj);
  nimb_lwm2m_xml_deinit(h);
  return r;
}

const ResourceAccessOps lwm2m_agent_resource_access_ops = kAccessOps;

Lwm2mAgentClient *lwm2m_agent_client_new(const char *endpoint, const char *workDir, CoapInfo *coap, uint8_t agentId,
                                         int customisationIndex, lwm2m_client_config *config) {
  auto *a = static_cast<Lwm2mAgentClient *>(nimb_os_calloc(1, sizeof(Lwm2mAgentClient)));
  if (!a) return nullptr;
  a->Static = StaticClient_New();
  if (!a->Static || core_objects_init(&a->Objects, agentId, customisationIndex, config) != 0) {
    StaticClient_Free(&a->Static);
    nimb_os_free(a);
    return nullptr;
  }
  StaticClient_SetEndPointName(a->Static, endpoint ? endpoint : "");
  if (workDir) Lwm2mCore_SetWorkingPath(a->Static->Core, workDir);
  else LWM2M_ERR("Working path not set: impossible to save for data persistence");
  Lwm2mBootstrapClient &b = a->Objects.Bootstrap;
  snprintf(b.EndpointName, sizeof b.EndpointName, "%s", endpoint ? endpoint : "");
  b.WorkingDir = workDir;
  b.SmsNumber = config ? config->dm_server_sms_num : nullptr;
  b.Clock = bs_clock;
  b.SendPost = bs_send_post;
  b.ResetDtlsSession = bs_reset_dtls;
  b.Finished = bs_finished;
  b.OperatorPsk = bs_operator_psk;
  b.Arg = a;
  if (coap) {
    a->Coap = coap;
    Lwm2mCore_SetCoapInfo(a->Static->Core, coap);
  }
  a->Static->Core->BuiltIn = &a->Objects;
  return a;
}

void lwm2m_agent_client_free(Lwm2mAgentClient *client) {
  if (!client) return;
  ostra_lwm2m_objects_release(client->Static);
  core_objects_destroy(&client->Objects);
  StaticClient_Free(&client->Static);
  if (client->OwnsCoap) coap_Destroy(client->Coap);
  nimb_os_free(client);
}

Lwm2mCore *lwm2m_agent_client_core(Lwm2mAgentClient *client) { return core_of(client); }

int lwm2m_agent_client_sync_servers(Lwm2mAgentClient *client) {
  Lwm2mCore *core = core_of(client);
  if (!core) return 0;
  int count = 0;
  // Servers whose instance went away (or lost its URI) leave the core.
  for (Lwm2mCoreServer &s : core->Servers) {
    if (!s.Used) continue;
    ServerInstance *i = server_find_by_short_server_id(&client->Objects.Server, s.ShortServerID);
    const SecurityInstance *sec = i ? security_of(client, s.ShortServerID) : nullptr;
    if (i && sec && strcmp(sec->ServerURI, s.Uri) == 0) {
      // Lifetime and binding written by a server go out with the next update.
      uint32_t lifetime = i->Lifetime < 12 ? 12u : static_cast<uint32_t>(i->Lifetime);
      bool lifetime_changed = lifetime != s.Lifetime;
      bool binding_changed = strncmp(i->Binding[0] ? i->Binding : "U", s.Binding, sizeof s.Binding - 1) != 0;
      if (lifetime_changed || binding_changed) {
        s.Lifetime = lifetime;
        snprintf(s.Binding, sizeof s.Binding, "%s", i->Binding[0] ? i->Binding : "U");
        s.UpdateContents |= (lifetime_changed ? 1u : 0u) | (binding_changed ? 2u : 0u);
        s.UpdateRequested = 1;
      }
      s.DisableTimeout = i->DisableTimeout < 0 ? 0u : static_cast<uint32_t>(i->DisableTimeout);
      s.LastSmsWakeUpMs = i->LastWakeUpSms < 0 ? 0u : static_cast<uint64_t>(i->LastWakeUpSms);
      // The server's Disable (the object marks its record) suspends a
      // registration; the object's record then follows the core's state,
      // which its Disable and its update requests look at.
      if (i->RegistrationState == ServerState_Disabled && s.State != Lwm2mRegState_Suspend &&
          s.State != Lwm2mRegState_Suspending && s.State != Lwm2mRegState_Suspended)
        s.State = Lwm2mRegState_Suspend;
      i->RegistrationState = static_cast<uint8_t>(s.State);
      count++;
      continue;
    }
    // Without a registration and with no request out the record simply goes.
    if (s.State == Lwm2mRegState_NotRegistered || s.State == Lwm2mRegState_Register ||
        s.State == Lwm2mRegState_RegisterFailed || s.State == Lwm2mRegState_RegisterFailedRetry)
      s.Used = 0;
    else if (s.State != Lwm2mRegState_Deregistering)
      s.State = Lwm2mRegState_Deregister;
  }
  LWM2M_LIST_FOR(ServerInstance, i, &client->Objects.Server.Instances) {
    bool known = false;
    for (const Lwm2mCoreServer &s : core->Servers)
      if (s.Used && static_cast<int32_t>(s.ShortServerID) == i->ShortServerID) known = true;
    if (known || i->ShortServerID <= 0 || i->ShortServerID >= 0xFFFF) continue;
    const SecurityInstance *sec = security_of(client, i->ShortServerID);
    if (!sec) continue;
    if (Lwm2mCore_AddServer(core, static_cast<uint16_t>(i->ShortServerID), sec->ServerURI,
                            static_cast<uint32_t>(i->Lifetime), i->Binding) != 0) {
      LWM2M_ERR("Server %d not added: %s", static_cast<int>(i->ShortServerID), sec->ServerURI);
      continue;
    }
    count++;
  }
  return count;
}

static Lwm2mStaticClient *calling_static_client() {
  Lwm2mAgentClient *a = as_client(getClientInstance());
  return a ? a->Static : nullptr;
}

CoapInfo *StaticClient_GetCoapContext(void) {
  Lwm2mStaticClient *sc = calling_static_client();
  return sc ? sc->Core->Coap : nullptr;
}

int StaticClient_SetCoapContext(CoapInfo *coap) {
  Lwm2mAgentClient *a = as_client(getClientInstance());
  if (!a) return -1;
  if (a->OwnsCoap && a->Coap != coap) coap_Destroy(a->Coap);
  a->Coap = coap;
  a->OwnsCoap = 0;
  Lwm2mCore_SetCoapInfo(a->Static->Core, coap);
  return 0;
}

int StaticClient_SetDefaultContentType(int contentType) {
  Lwm2mStaticClient *sc = calling_static_client();
  return sc && Lwm2mCore_SetDefaultContentType(sc->Core, contentType) == 0 ? 0 : -1;
}

int StaticClient_NotifyAllAgents(int32_t objectId, int32_t instanceId, int32_t resourceId, int32_t) {
  uint32_t n = 0;
  void **clients = getActiveClientInstances(&n);
  if (!clients || n == 0 || objectId == 0) {
    LWM2M_ERR("Invalid inner parameters");
    nimb_os_free(clients);
    return 3;
  }
  for (uint32_t k = 0; k < n; k++)
    if (Lwm2mAgentClient *a = as_client(clients[k]))
      StaticClient_NotifyIfObserved(a->Static, objectId, instanceId, resourceId);
  nimb_os_free(clients);
  return 0;
}

void lwm2m_agent_client_install(void) {
  ostra_lwm2m_core_ops_set(&kCoreOps);
  obj_if_set_access_ops(&kAccessOps);
  obj_if_set_change_report(report_change);
  obj_if_install_custom_values();
  security_set_address_resolver(resolve_uri);
}

}  // extern "C"
