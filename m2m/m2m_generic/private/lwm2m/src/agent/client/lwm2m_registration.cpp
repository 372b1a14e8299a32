// Registration with the LwM2M servers: one state machine per server record,
// stepped by the core's process tick, with the response callbacks of the
// requests it sends. Runs on the agent's task only.
#include "lwm2m_client_core.h"

#include <stdio.h>
#include <string.h>

#include "lwm2m_core_objects.h"
#include "lwm2m_util_skerry.h"
#include "nimb_os.h"
#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_primitive.h"
#include "ostra_lwm2m_state_machine.h"
#include "ostra_lwm2m_utils.h"
#include "ostra_lwm2m_utils_debug.h"

#define LWM2M_SRC "CORE"

namespace {

constexpr uint16_t kRepositoryServer = 1000;
constexpr uint16_t kDmServer = 102;
constexpr uint32_t kHighLifetime = 2592000;
constexpr uint64_t kUpdateTimeoutMs = 60000;
constexpr uint64_t kSmsUpdateTimeoutMs = 30000;
constexpr uint64_t kSmsWakeUpWindowMs = 120000;
constexpr uint64_t kDeregisterTimeoutMs = 10000;
constexpr uint64_t kRestoreWaitMs = 10000;
constexpr uint32_t kMinimumRetryWaitMs = 60000;

// The client configuration of the calling agent, read without the getters:
// a core without one (tests) would trace its absence on every tick.
const lwm2m_client_config *config() {
  lwm2m_client_record *r = getTaskClientRecord(0, nullptr);
  return r ? r->values : nullptr;
}

bool carrier() {
  const lwm2m_client_config *c = config();
  return c && c->customization == LWM2M_CUSTOM_VZW;
}

// The registration-status notice of the agent utilities.
void notice(const Lwm2mCoreServer *s, const char *text) {
  ostra_lwm2m_utils_debug_urc_server(text, s->ShortServerID, s->Uri);
}

// The CoRE links of every defined object but security: its length, or -1
// when they do not fit (never cut).
int links_of(Lwm2mCore *core, char *out, int size) { return Lwm2mCore_BuildObjectLinks(core, nullptr, out, size, true); }

// One part of a query, or false when it does not fit.
bool add(char *out, int size, int *at, const char *fmt, const char *text) {
  int n = snprintf(out + *at, (size_t)(size - *at), fmt, text);
  if (n < 0 || n >= size - *at) return false;
  *at += n;
  return true;
}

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

// The registration limits of the client's configuration: the attempts and
// the time a request may take (below 1000 it is seconds). No configuration:
// no retries.
void registration_limits(uint32_t *attempts, uint32_t *timeout_ms) {
  const lwm2m_client_config *cfg = config();
  *attempts = cfg ? cfg->dm_max_attempts : 0;
  uint32_t t = cfg ? cfg->dm_attempt_timeout : 0;
  *timeout_ms = t == 0 ? 30000u : t < 1000 ? t * 1000u : t;
}

// An update answered within a short time after a server's SMS wake-up: the
// server is waiting for it.
bool sms_woken(const Lwm2mCoreServer &s, uint64_t now) {
  return carrier() && s.LastSmsWakeUpMs != 0 && now >= s.LastSmsWakeUpMs &&
         now - s.LastSmsWakeUpMs <= kSmsWakeUpWindowMs;
}

// The server object's own record of a server, for the lifetime the carrier
// rule forces (the record the next synchronisation compares with).
ServerInstance *server_instance(Lwm2mCore *core, uint16_t shsid) {
  return core && core->BuiltIn ? server_find_by_short_server_id(&core->BuiltIn->Server, shsid) : nullptr;
}

// The response callbacks of the bridge carry the server record as context.
void on_register(void *context, void *, const char *path, int code, int, const uint8_t *, int) {
  HandleRegisterResponse(static_cast<Lwm2mCoreServer *>(context), path, code);
}
void on_update(void *context, void *, const char *, int code, int, const uint8_t *payload, int) {
  HandleRegisterUpdateResponse(static_cast<Lwm2mCoreServer *>(context), reinterpret_cast<const char *>(payload), code);
}
void on_deregister(void *context, void *, const char *, int code, int, const uint8_t *payload, int) {
  HandleDeregisterResponse(static_cast<Lwm2mCoreServer *>(context), reinterpret_cast<const char *>(payload), code);
}

bool counts(const Lwm2mCoreServer &s) { return s.Used && s.ShortServerID != 0xFFFF; }

// A late answer the agent no longer wants: it is stopping or starting
// again, or its state machine is in no session.
bool register_answer_unwanted(const Lwm2mCoreServer *s) {
  uint8_t required = getTaskRequiredAction(0);
  if (required == 3 || required == 4) return true;
  const lwm2m_state_machine_record *sm = lwm2m_sm_record();
  if (getTaskIdentifier(0) == 0 && sm && !sm->automatic_start && (sm->state < 2 || sm->state > 4)) return true;
  return s->State == Lwm2mRegState_Deregister || s->State == Lwm2mRegState_Deregistering;
}

}  // namespace

extern "C" {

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
    s.Resolved = 1;
    s.Core = core;
    s.ShortServerID = shortServerId;
    s.State = Lwm2mRegState_Register;
    snprintf(s.Uri, sizeof s.Uri, "%s", uri);
    s.Lifetime = lifetime < 12 ? 12 : lifetime;
    s.DisableTimeout = LWM2M_CORE_DISABLE_TIMEOUT;
    snprintf(s.Binding, sizeof s.Binding, "%s", binding && *binding ? binding : "U");
    return 0;
  }
  return -1;
}

int IsNetworkAddressRevolved(const Lwm2mCoreServer *server) { return server && server->Resolved ? 1 : 0; }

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

int Lwm2m_BuildBindingQuery(const Lwm2mCoreServer *s, char separator, char *query, int size) {
  if (!s || !query || size <= 0) return -1;
  if (!s->Binding[0]) {
    LWM2M_ERR("binding mode not specified\n");
    return 0;
  }
  int n = snprintf(query, (size_t)size, "%cb=%s", separator, s->Binding);
  return n < 0 || n >= size ? -1 : n;
}

int Lwm2m_BuildRegistrationQuery(const Lwm2mCore *core, const Lwm2mCoreServer *s, char *query, int size) {
  if (!core || !s || !query || size <= 0) return -1;
  int at = 0;
  char lt[16];
  snprintf(lt, sizeof lt, "%u", (unsigned)s->Lifetime);
  if (!add(query, size, &at, "?ep=%s", core->EndpointName)) return -1;
  if (s->Lifetime > 0 && !add(query, size, &at, "&lt=%s", lt)) return -1;
  int b = Lwm2m_BuildBindingQuery(s, '&', query + at, size - at);
  if (b < 0) return -1;
  at += b;
  if (!add(query, size, &at, "&lwm2m=%s", "1.0")) return -1;
  const lwm2m_client_config *cfg = config();
  if (cfg && cfg->sms_in_reg) {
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

void Lwm2m_UpdateVZWRegistrationField(Lwm2mCoreServer *s, uint8_t value) {
  if (!s || !carrier()) return;
  int32_t instance;
  switch (s->ShortServerID) {
  case 101: instance = 2; break;
  case 102: instance = 1; break;
  case 1000: instance = 3; break;
  default: return;
  }
  LWM2M_LOG("Updating VZW register field /1/%d/30000-0 to %d", (int)instance, (int)value);
  Lwm2mStaticClient *client = s->Core ? static_cast<Lwm2mStaticClient *>(s->Core->StaticClient) : nullptr;
  StaticClient_updateVZWRegistrationField(client, instance, value);
}

int Lwm2m_SendRegister(Lwm2mCoreServer *s) {
  if (!s || !s->Core) {
    LWM2M_ERR("invalid server parameter");
    return -1;
  }
  Lwm2mCore *core = s->Core;
  const lwm2m_client_config *cfg = config();
  if (carrier() && cfg->skip_vzw_repo == 2 && s->ShortServerID == kRepositoryServer) {
    LWM2M_LOG("SKIP Registration to REPO server (forever)");
    s->State = Lwm2mRegState_NotRegistered;
    s->EventSent = 0;
    return 0;
  }
  if (!IsNetworkAddressRevolved(s)) {
    if (s->ShortServerID != 0)
      LWM2M_ERR("Registration: network address not yet resolved. %d (%d)", (int)s->ShortServerID,
                (int)core->BootstrapState);
    s->EventSent = 0;
    failed_retry(s);
    return -1;
  }
  if (s->Uri[0] == 0) {
    LWM2M_ERR("Registration: Server URI is not specified.");
    s->State = Lwm2mRegState_RegisterFailed;
    s->EventSent = 0;
    return -1;
  }
  if (core->BuiltIn) {
    char uri[COAP_URI_PATH_SIZE];
    if (Lwm2m_GetServerURI(&core->BuiltIn->Security, s->ShortServerID, uri, sizeof uri) <= 0)
      LWM2M_ERR("Server and security object cannot be synchronized for server %d.", (int)s->ShortServerID);
  }
  char query[COAP_URI_QUERY_SIZE];
  char uri[COAP_URI_QUERY_SIZE + COAP_URI_PATH_SIZE];
  char links[1024];
  int n = links_of(core, links, sizeof links);
  // A request that does not fit is never cut: the attempt times out.
  s->State = Lwm2mRegState_Registering;
  notice(s, "REGISTERING");
  int q = Lwm2m_BuildRegistrationQuery(core, s, query, sizeof query);
  int w = q < 0 ? -1 : snprintf(uri, sizeof uri, "%s%s%s", s->Uri, "/rd", query);
  if (n < 0 || w < 0 || w >= (int)sizeof uri) {
    LWM2M_ERR("Registration: request for server %d does not fit", (int)s->ShortServerID);
    return -1;
  }
  LWM2M_LOG("Register: POST %s\n", uri);
  LWM2M_DBG("Registration: POST[%d] %s %s.", (int)s->ShortServerID, s->Uri, query);
  coap_createCoapRequest(DM_COAP_POST, uri, 40, 0, reinterpret_cast<const uint8_t *>(links), n, on_register, s);
  return 0;
}

void HandleRegisterResponse(Lwm2mCoreServer *s, const char *location, int code) {
  LWM2M_LOG("Register Response %s %d", location ? location : "", code);
  if (!s) {
    LWM2M_ERR("HandleRegisterResponse failed. INVALID ARGS");
    return;
  }
  if (register_answer_unwanted(s)) return;
  const lwm2m_client_config *cfg = config();
  if (code == 201 && location) {
    LWM2M_LOG("Registered with %s\n", s->Uri);
    snprintf(s->Location, sizeof s->Location, "%s", location);
    s->LastRegistrationMs = s->LastAttemptMs = Lwm2mCore_GetTickCountMs();
    s->UpdateRequested = 0;
    s->EventSent = 0;
    s->State = Lwm2mRegState_Registered;
    // The marker of a finished firmware update is the registered server's
    // to see: the module maker's under its own customisation, else the carrier's.
    if (cfg) ostra_lwm2m_utils_fota_success_remove(cfg->customization == LWM2M_CUSTOM_OSTRA ? 0 : 1);
    if (lwm2m_sm_exists() && lwm2m_sm_send_srv_info(4, s->ShortServerID) != 0)
      LWM2M_ERR("Error Sending registered SRV-Info");
    notice(s, "REGISTERED");
    Lwm2m_UpdateVZWRegistrationField(s, 1);
    return;
  }
  failed_retry(s);
  s->EventSent = 0;
  notice(s, "REG_FAILURE");
  if (carrier() && cfg->skip_vzw_repo == 1 && s->ShortServerID == kRepositoryServer) {
    LWM2M_LOG("SKIP Registration RETRIES to REPO server (forever)");
    s->State = Lwm2mRegState_NotRegistered;
  }
  Lwm2m_UpdateVZWRegistrationField(s, 0);
}

int Lwm2m_SendRegistrationUpdate(Lwm2mCoreServer *s) {
  if (!s || !s->Core) {
    LWM2M_ERR("invalid server parameter");
    return -1;
  }
  char query[64] = "";
  char uri[COAP_URI_QUERY_SIZE + COAP_URI_PATH_SIZE];
  char links[1024];
  int at = 0;
  if (s->UpdateContents & 1u) {
    char lt[16];
    snprintf(lt, sizeof lt, "%u", (unsigned)(s->Lifetime > 0 ? s->Lifetime : 60));
    add(query, sizeof query, &at, "?lt=%s", lt);
  }
  if (s->UpdateContents & 2u) {
    int b = Lwm2m_BuildBindingQuery(s, at ? '&' : '?', query + at, (int)sizeof query - at);
    if (b > 0) at += b;
  }
  bool full = (s->UpdateContents & 4u) != 0;
  LWM2M_DBG("Server %d will%s send full update.\n", (int)s->ShortServerID, full ? "" : " not");
  int n = full ? links_of(s->Core, links, sizeof links) : 0;
  if (n < 0) n = 0;
  snprintf(uri, sizeof uri, "%s%s%s", s->Uri, s->Location, query);
  LWM2M_LOG("Registration Update: PUT %s %s\n", s->Uri, s->Location);
  coap_createCoapRequest(DM_COAP_POST, uri, n > 0 ? 40 : -1, 0, reinterpret_cast<const uint8_t *>(links), n, on_update,
                         s);
  s->UpdateContents = 0;
  return 0;
}

void HandleRegisterUpdateResponse(Lwm2mCoreServer *s, const char *, int code) {
  if (!s) {
    LWM2M_ERR("HandleRegisterUpdateResponse failed. INVALID ARGS");
    return;
  }
  LWM2M_LOG("Registration Update Response %s %d", s->Location, code);
  uint8_t required = getTaskRequiredAction(0);
  if (required == 3 || required == 4) return;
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
    s->EventSent = 0;
  } else if (s->Uri[0] == 0) {
    failed_retry(s);
    LWM2M_LOG("******* Try to restore connection with the server fails.");
    s->EventSent = 0;
  } else {
    LWM2M_LOG("******* Try to restore connection with the server.");
    if (Lwm2mCore_ForceHSResume(s->Uri) != 0)
      LWM2M_ERR("Lwm2mCore_ForceHSResume for SHSID %d failed.", (int)s->ShortServerID);
    s->State = Lwm2mRegState_RestoreConnection;
    s->RestoreAttempt = 1;
    s->RestoreMs = Lwm2mCore_GetTickCountMs();
  }
}

int Lwm2m_SendDeregister(Lwm2mCoreServer *s) {
  if (!s) {
    LWM2M_ERR("invalid server parameter");
    return -1;
  }
  if (s->Location[0] == 0) {
    LWM2M_LOG("Deregistered for Location value.\n");
    s->State = Lwm2mRegState_NotRegistered;
    return 0;
  }
  char uri[COAP_URI_QUERY_SIZE + COAP_URI_PATH_SIZE];
  snprintf(uri, sizeof uri, "%s%s", s->Uri, s->Location);
  LWM2M_LOG("Deregister from %s\n", s->Uri);
  LWM2M_LOG("Deregister: DELETE %s\n", uri);
  s->State = s->State == Lwm2mRegState_Suspend ? Lwm2mRegState_Suspending : Lwm2mRegState_Deregistering;
  coap_createCoapRequest(DM_COAP_DELETE, uri, -1, 0, nullptr, 0, on_deregister, s);
  return 0;
}

void HandleDeregisterResponse(Lwm2mCoreServer *s, const char *, int code) {
  if (!s) {
    LWM2M_ERR("HandleDeregisterResponse failed. INVALID ARGS");
    return;
  }
  LWM2M_LOG("Deregister Response %s %d", s->Location, code);
  bool told = false;
  if (code == 202) {
    s->EventSent = 0;
    if (s->State == Lwm2mRegState_Suspending) {
      LWM2M_LOG("Suspended");
      notice(s, "SUSPENDED");
    } else {
      LWM2M_LOG("Deregistered");
      notice(s, "DEREGISTERED");
    }
    told = true;
    Lwm2m_UpdateVZWRegistrationField(s, 0);
  } else {
    LWM2M_ERR("Deregister error %d. \n", code);
  }
  s->EventSent = 0;
  if (s->State == Lwm2mRegState_NotRegistered || s->State == Lwm2mRegState_Suspended) return;
  bool suspended = s->State == Lwm2mRegState_Suspending;
  s->State = suspended ? Lwm2mRegState_Suspended : Lwm2mRegState_NotRegistered;
  if (!suspended && !told) notice(s, "DEREGISTERED");
  s->Location[0] = 0;
  post_deregistered(s, suspended);
}

int Lwm2m_RegistrationProcess(Lwm2mCore *core) {
  if (!core) return 0;
  uint32_t limit = 0, timeout = 0;
  registration_limits(&limit, &timeout);
  uint64_t now = Lwm2mCore_GetTickCountMs();
  uint8_t idle = 1;
  if (Lwm2mCore_isBootstrapProcessingIdle(core, &idle) != 0) {
    LWM2M_ERR("Warning! not able to retrieve the bs config status info. Using default value (true).");
    idle = 1;
  }
  // While a bootstrap's objects are saved or loaded again no server is stepped.
  if (!idle) return 0;
  const lwm2m_client_config *cfg = config();
  // A stopped client sends nothing new, but still deregisters.
  bool stopped = core->BootstrapState == 7;
  int counted = 0, failed = 0;
  for (Lwm2mCoreServer &s : core->Servers) {
    if (!counts(s)) continue;
    counted++;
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
      Lwm2m_SendRegister(&s);
    };
    auto start_update = [&](int next) {
      s.EventSent = 0;
      s.LastAttemptMs = now;
      s.UpdateRequested = 0;
      s.State = next;
      Lwm2m_SendRegistrationUpdate(&s);
    };
    const uint64_t update_timeout = sms_woken(s, now) ? kSmsUpdateTimeoutMs : kUpdateTimeoutMs;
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
      if (core->BootstrapState == 2) Lwm2mCore_SetBootstrapState(core, 5);
      Lwm2mCore_ResetBootstrapCounts(core);
      if (carrier() && cfg->force_dm_lifetime == 1 && s.ShortServerID == kDmServer && s.Lifetime == kHighLifetime) {
        LWM2M_LOG("High Lifetime after BS: Force DM lifetime to configured one: %d", (int)cfg->dm_lifetime);
        s.Lifetime = cfg->dm_lifetime;
        if (ServerInstance *i = server_instance(core, s.ShortServerID)) i->Lifetime = (int32_t)cfg->dm_lifetime;
      }
      s.Attempts = 0;
      s.RetryWaitMs = timeout;
      if (stopped) break;
      advance(Lwm2m_UpdateInterval(s.Lifetime));
      if ((s.UpdateRequested || since >= Lwm2m_UpdateInterval(s.Lifetime)) && permitted())
        start_update(Lwm2mRegState_UpdatingRegistration);
      break;
    case Lwm2mRegState_Deregister:
    case Lwm2mRegState_Suspend: {
      if (s.Location[0] == 0) {
        LWM2M_LOG("Status NotRegistered. SSID %d", (int)s.ShortServerID);
        s.State = Lwm2mRegState_NotRegistered;
        break;
      }
      if (lwm2m_sm_exists()) Lwm2m_PrepareToSendEvent(&s, since, 0);
      if (!permitted()) break;
      bool suspend = s.State == Lwm2mRegState_Suspend;
      notice(&s, suspend ? "SUSPENDING" : "DEREGISTERING");
      LWM2M_LOG("%s server. SSID %d", suspend ? "Suspend" : "Deregister", (int)s.ShortServerID);
      s.EventSent = 0;
      s.LastAttemptMs = now;
      s.UpdateRequested = 0;
      Lwm2m_SendDeregister(&s);
      break;
    }
    case Lwm2mRegState_Deregistering:
    case Lwm2mRegState_Suspending:
      if (since >= kDeregisterTimeoutMs) {
        bool suspend = s.State == Lwm2mRegState_Suspending;
        LWM2M_LOG(suspend ? "Suspend attempt timed out. Forcing status to Suspended"
                          : "Deregister attempt timed out. Forcing status to NotRegistered");
        s.State = suspend ? Lwm2mRegState_Suspended : Lwm2mRegState_NotRegistered;
        notice(&s, suspend ? "SUSPENDED" : "DEREGISTERED");
        Lwm2m_UpdateVZWRegistrationField(&s, 0);
        s.EventSent = 0;
        if (!suspend) s.Location[0] = 0;
      }
      break;
    case Lwm2mRegState_RegisterFailed:
      failed++;
      break;
    case Lwm2mRegState_RegisterFailedRetry: {
      uint64_t wait = s.RetryWaitMs > kMinimumRetryWaitMs ? s.RetryWaitMs : kMinimumRetryWaitMs;
      if (s.Attempts < limit) {
        // The wait is over: the attempt goes out on this tick.
        if (since >= wait) {
          s.State = Lwm2mRegState_Register;
          start_register();
        }
      } else {
        s.State = Lwm2mRegState_RegisterFailed;
        s.EventSent = 0;
        s.Attempts = 0;
      }
      break;
    }
    case Lwm2mRegState_UpdatingRegistration:
      if (since >= update_timeout) {
        LWM2M_LOG("RegUpdate attempt of SSID %d timed out.", (int)s.ShortServerID);
        s.State = Lwm2mRegState_UpdateRetry;
      }
      break;
    case Lwm2mRegState_UpdateRetry:
    case Lwm2mRegState_RestoreUpdate:
      if (since >= update_timeout) {
        LWM2M_LOG("******* UpdatingRegistration timed out at %lld. Last Reg on %lld *******", (long long)now,
                  (long long)s.LastRegistrationMs);
        if (now - s.LastRegistrationMs >= (uint64_t)s.Lifetime * 1000u || sms_woken(s, now)) {
          LWM2M_LOG("******* Lifetime expired: go to re-register *******");
          s.State = Lwm2mRegState_Register;
        } else if (!stopped && net) {
          advance(0);
          if (permitted()) start_update(s.State);
        }
      }
      break;
    case Lwm2mRegState_Suspended: {
      // Back after the server's disable timeout, counted from the
      // deregistration; 2 s ahead so the agent's machine is asked in time.
      // A timeout under 2 s is no wait (it would run past 32 bits).
      uint64_t due = s.DisableTimeout > 2 ? (uint64_t)(s.DisableTimeout - 2) * 1000u : 0;
      if (stopped) break;
      advance(due);
      if (permitted() && since >= due) s.State = Lwm2mRegState_Register;
      break;
    }
    case Lwm2mRegState_RestoreConnection:
      if (!stopped && net && now - s.RestoreMs >= kRestoreWaitMs) {
        advance(0);
        if (permitted()) start_update(Lwm2mRegState_RestoreUpdate);
      }
      break;
    case Lwm2mRegState_NotRegistered:
      break;
    default:
      LWM2M_ERR("WARNING: Lwm2mRegistrationState UNKNOWN (%d) for server %d", s.State, (int)s.ShortServerID);
      break;
    }
  }
  // Every server given up while the agent registers: a bootstrap server
  // that provisioned them is asked again, else the core waits. Weighed once
  // over all servers (after each record one failed server would send the
  // client back while another is still registered).
  if (getTaskCurrentAction(0) == 2 && failed >= counted) {
    if (core->BootstrapState == 2) {
      LWM2M_ERR(counted ? "Bootstrap from existing server entry failed." : "No servers are defined.");
      core->BootstrapState = 3;
    } else {
      core->BootstrapState = 0;
    }
  }
  // Where the agent neither registers nor was just active, the per-task
  // hook is not called: it waits for a definition, since none says what an
  // agent's hook does or who sets it.
  if (counted == 0 && !stopped) {
    LWM2M_ERR("Empty serverList. Retry Bootstrap");
    core->BootstrapState = 3;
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
  uint8_t idle = 1;
  if (Lwm2mCore_isBootstrapProcessingIdle(core, &idle) != 0) {
    LWM2M_ERR("Warning! not able to retrieve the bs config status info. Using default value (true).");
    idle = 1;
  }
  if (core->BootstrapState != 5 || !idle) return 0;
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

}  // extern "C"
