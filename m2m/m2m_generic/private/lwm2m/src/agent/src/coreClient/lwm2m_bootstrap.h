/* Bootstrap: the client side of LwM2M bootstrap in the core (the state
 * machine stepped with the core, the client-initiated request, the "/bs"
 * endpoint that takes Bootstrap-Finish, and the operation that turns the
 * agent's bootstrap configuration into a security and a server instance),
 * and the core's list of endpoints, the paths it answers. */
#ifndef LWM2M_BOOTSTRAP_H
#define LWM2M_BOOTSTRAP_H

#include <stdbool.h>
#include <stdint.h>

#include "lwm2m_acl_object.h"
#include "lwm2m_list.h"
#include "lwm2m_security_object.h"
#include "lwm2m_server_object.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BOOTSTRAP_TIMEOUT_MS 180000u
#define LWM2M_BOOTSTRAP_BINDING_SIZE 10

enum {
  BootstrapState_Start = 0,
  BootstrapState_RequestSent = 1,
  BootstrapState_ExistingServers = 2,
  BootstrapState_HoldOff = 3,
  BootstrapState_WaitFinish = 4,
  BootstrapState_Bootstrapped = 5,
  BootstrapState_Failed = 6,
  BootstrapState_Idle = 7,
};

/* CoAP methods and codes of the endpoint handlers. */
enum { CoapMethod_Get = 1, CoapMethod_Post = 2, CoapMethod_Put = 3, CoapMethod_Delete = 4 };

typedef struct BootstrapInfo {
  char ServerURI[256];
  uint8_t BootstrapServer;
  int32_t SecurityMode;
  char PublicKeyOrIdentity[128];
  uint8_t SecretKey[128];
  int32_t SecretKeyLength;
  int32_t ServerID;
  int32_t HoldOffTime;
  int32_t ShortServerID;
  int32_t Lifetime;
  int32_t DefaultMinimumPeriod;
  int32_t DefaultMaximumPeriod;
  int32_t DisableTimeout;
  uint8_t NotificationStoring;
  char Binding[LWM2M_BOOTSTRAP_BINDING_SIZE];
} BootstrapInfo;

struct Lwm2mBootstrapClient;

/* (method, client, path, payload, payload length, content type out,
 * response length out, response code out) */
typedef int (*EndpointHandler)(int method, struct Lwm2mBootstrapClient *client, const char *path,
                               const uint8_t *payload, int payloadLength, int *contentType, int *responseLength,
                               int *responseCode);

typedef struct EndpointRecord {
  Lwm2mList list;
  char *Root; /* "/" */
  char *Path;
  EndpointHandler Handler;
} EndpointRecord;

void endpoint_list_init(Lwm2mList *list);
void endpoint_list_destroy(Lwm2mList *list);
int endpoint_list_add(Lwm2mList *list, const char *path, EndpointHandler handler);
int endpoint_list_remove(Lwm2mList *list, const char *path);
EndpointRecord *endpoint_list_find(Lwm2mList *list, const char *path);
EndpointRecord *endpoint_list_find_for_request(Lwm2mList *list, const char *path);

/* The response of a request: the context given with it and the CoAP code
 * (decimal, 204 for 2.04), or a negative code when none came. */
typedef void (*BootstrapResponseHandler)(void *context, int code);

/* What bootstrap needs of its core client and agent: the client's objects
 * and endpoint list, its bootstrap state and start time, and the agent and
 * CoAP calls as hooks that the client sets (each may be none). */
typedef struct Lwm2mBootstrapClient {
  Lwm2mCoreData *Core;
  Lwm2mSecurityObject *Security;
  Lwm2mServerObject *Server;
  Lwm2mAclObject *Acl;
  Lwm2mList Endpoints;
  int State;
  uint64_t StartTime;
  uint32_t SuccessCount;
  uint32_t FailureCount;
  int CustomisationIndex;
  bool FactoryBootstrapped;
  bool BootstrapRequired;
  bool BootstrapServerFlag;
  char EndpointName[129];
  const char *WorkingDir; /* the agent's working directory, "lwm2m/<agent>/" */
  const char *SmsNumber;  /* the agent configuration's server SMS number */
  bool FileRoot;          /* the agents' files live under "lwm2m/" */
  int WorkingDirKind;     /* the core's current working directory, 0 to 2 */
  /* The agent's clock in milliseconds; none: the agent's OS clock. */
  uint64_t (*Clock)(void *arg);
  /* The network is registered; none: the registry's status. */
  int (*NetRegistered)(void *arg);
  /* The agent's state machine allows a connection; none: it does. */
  int (*ConnectionAllowed)(void *arg);
  /* A server-information event to the agent's state machine. */
  void (*ServerInfoEvent)(void *arg, int32_t event, int32_t shortServerId);
  /* An agent status text as debug URC. */
  void (*StatusUrc)(void *arg, const char *text);
  /* Drops the DTLS session of a server URI, then sends a POST without
   * payload to the request URI; 0 when it went out. */
  void (*ResetDtlsSession)(void *arg, const char *uri);
  int (*SendPost)(void *arg, const char *uri, BootstrapResponseHandler handler, void *context);
  /* The core's registration step after Bootstrap-Finish. */
  void (*Finished)(void *arg);
  /* The agent's saved objects, when the working directory has them: non-zero
   * when they were loaded. */
  int (*LoadSavedObjects)(void *arg, const char *workingDir);
  /* The operator's stored PSK (customisation 0). */
  void (*OperatorPsk)(void *arg, char *out);
  void *Arg;
} Lwm2mBootstrapClient;

void bootstrap_client_init(Lwm2mBootstrapClient *client, Lwm2mCoreData *core, Lwm2mSecurityObject *security,
                           Lwm2mServerObject *server, Lwm2mAclObject *acl, int customisationIndex);
void bootstrap_client_destroy(Lwm2mBootstrapClient *client);

int core_get_bootstrap_state(const Lwm2mBootstrapClient *client);
void core_set_bootstrap_state(Lwm2mBootstrapClient *client, int state);

void bootstrap_process(Lwm2mBootstrapClient *client);
void bootstrap_send_request(Lwm2mBootstrapClient *client, int32_t shortServerId);
int bootstrap_register_endpoint(Lwm2mBootstrapClient *client);
int bootstrap_endpoint_handler(int method, Lwm2mBootstrapClient *client, const char *path, const uint8_t *payload,
                               int payloadLength, int *contentType, int *responseLength, int *responseCode);
int bootstrap_finish_handler(Lwm2mBootstrapClient *client, int *responseCode, int *responseLength);
int bootstrap_from_smart_card(Lwm2mBootstrapClient *client);
int Lwm2m_BootstrapFromFactory(Lwm2mBootstrapClient *client);
int BootstrapInformation_Apply(Lwm2mBootstrapClient *client, const BootstrapInfo *info);

#ifdef __cplusplus
}
#endif

#endif
