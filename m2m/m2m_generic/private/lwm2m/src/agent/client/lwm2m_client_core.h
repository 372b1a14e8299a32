/* The client core of one agent: its context, the requests of the LwM2M
 * servers routed onto its objects (read, observe, write, create, execute,
 * delete, discover, write-attributes), notifications through the
 * observation store, registration with its servers
 * (lwm2m_registration.cpp), and the static client's API over it
 * (lwm2m_static.cpp). All on the agent task; no locks. */
#ifndef LWM2M_CLIENT_CORE_H
#define LWM2M_CLIENT_CORE_H

#include <stdbool.h>
#include <stdint.h>

#include "coap_abstraction.h"
#include "lwm2m_bootstrap.h"
#include "lwm2m_observers.h"
#include "lwm2m_tree_node.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_CORE_ENDPOINTS 64u
#define LWM2M_CORE_SERVERS 4u
#define LWM2M_CORE_BOOTSTRAP_ENTRIES 10u

struct Lwm2mCoreObjects;

typedef enum Lwm2mRegistrationState {
  Lwm2mRegState_NotRegistered = 0,
  Lwm2mRegState_Register = 1,
  Lwm2mRegState_Registering = 2,
  Lwm2mRegState_Registered = 3,
  Lwm2mRegState_Deregister = 4,
  Lwm2mRegState_Deregistering = 5,
  Lwm2mRegState_RegisterFailed = 6,
  Lwm2mRegState_RegisterFailedRetry = 7,
  Lwm2mRegState_UpdatingRegistration = 8,
  Lwm2mRegState_UpdateRetry = 9,
  Lwm2mRegState_Suspend = 10,
  Lwm2mRegState_Suspending = 11,
  Lwm2mRegState_Suspended = 12,
  Lwm2mRegState_RestoreConnection = 13,
  Lwm2mRegState_RestoreUpdate = 14,
  Lwm2mRegState_Updating = Lwm2mRegState_UpdatingRegistration,
} Lwm2mRegistrationState;

typedef struct Lwm2mCoreServer {
  uint8_t Used;
  uint16_t ShortServerID;
  char Uri[COAP_URI_PATH_SIZE];
  PeerAddress Peer;
  uint32_t Lifetime;
  char Binding[7];
  char Location[COAP_PATH_SIZE];
  int State;
  uint8_t UpdateRequested;
  /* What the next update carries: bit 0 the lifetime, bit 1 the binding,
   * bit 2 the object links. */
  uint32_t UpdateContents;
  uint64_t LastRegistrationMs; /* the last success */
  /* The retry rules: the last request, the attempts and their growing
   * wait, the session resume tried after a failed update. */
  uint64_t LastAttemptMs;
  uint32_t Attempts;
  uint32_t RetryWaitMs;
  uint8_t RestoreAttempt;
  uint64_t RestoreMs;
  /* The advance event of the pending request went to the agent's state
   * machine. */
  uint8_t EventSent;
  struct Lwm2mCore *Core;
  /* The server object's disable timeout (s): how long a suspended server
   * stays deregistered. */
  uint32_t DisableTimeout;
  /* The last SMS wake-up of the server (ms of the tick count, 0 none). */
  uint64_t LastSmsWakeUpMs;
  uint8_t Resolved; /* the peer address is known */
} Lwm2mCoreServer;

#define LWM2M_CORE_DISABLE_TIMEOUT 86400u

typedef struct Lwm2mCore {
  uint8_t BootstrapState;
  uint32_t BootstrapCompleteCount;
  uint32_t BootstrapRetryCount;
  uint32_t LastBootstrapWriteTime;
  Lwm2mCoreData Data;
  Lwm2mList *Attributes;
  char Endpoints[LWM2M_CORE_ENDPOINTS][16];
  CoapInfo *Coap;
  char EndpointName[128];
  uint8_t NoBootstrapServer;
  Lwm2mObserveStore Observers;
  uint8_t *ObserveCopy; /* the last custom value the observations read */
  void *HandlerClient;
  void *StaticClient;
  uint8_t WriteToFileEnable;
  char WorkingPath[12];
  int DefaultContentType;
  uint32_t BootstrapServerConfigured;
  uint8_t BootstrapRequired;
  uint8_t PostBootstrapStep;
  Lwm2mCoreServer Servers[LWM2M_CORE_SERVERS];
  /* The built-in objects (security, server, access control) of the agent's
   * client, which keep their own records; none for a bare core. */
  struct Lwm2mCoreObjects *BuiltIn;
  /* Storage: the stage in force, the instances a bootstrap wrote. */
  uint8_t CurrentWorkingDir;
  uint8_t FirstBootstrap;
  uint16_t BootstrapEntries[LWM2M_CORE_BOOTSTRAP_ENTRIES][2];
  uint32_t BootstrapEntryCount;
  /* What the bootstrap detection found: a bootstrap to be done, and
   * whether its server came from the stored status ("0_0_STS"). */
  uint8_t BootstrapFound;
  uint8_t BootstrapFromSts;
  /* The factory bootstrap record last applied (its server's security and
   * server instances), kept for the bootstrap that falls back on it. */
  BootstrapInfo FactoryBootstrap;
  uint8_t FactoryBootstrapSet;
} Lwm2mCore;

Lwm2mCore *Lwm2mCore_New(void);
Lwm2mCore *Lwm2mCore_Init(CoapInfo *coap, const char *endpointName);
void Lwm2mCore_SetCoapInfo(Lwm2mCore *core, CoapInfo *coap);
void Lwm2mCore_Destroy(Lwm2mCore *core);
int Lwm2mCore_Process(Lwm2mCore *core);
void Lwm2mCore_SetBootstrapState(Lwm2mCore *core, uint8_t state);
uint8_t Lwm2mCore_GetBootstrapState(const Lwm2mCore *core);
uint32_t Lwm2mCore_GetBootstrapCount(const Lwm2mCore *core);
int Lwm2mCore_SetEndpointName(Lwm2mCore *core, const char *name);
int Lwm2mCore_GetEndpointName(const Lwm2mCore *core, char *buffer, int size);
int Lwm2mCore_SetWorkingPath(Lwm2mCore *core, const char *path);
int Lwm2mCore_WriteToFileEnable(Lwm2mCore *core, uint8_t enable);
void Lwm2mCore_SetHandlerClient(Lwm2mCore *core, void *client);
void Lwm2mCore_SetStaticClient(Lwm2mCore *core, void *client);
int Lwm2mCore_SetDefaultContentType(Lwm2mCore *core, int contentType);
void Lwm2mCore_ResetBootstrapCounts(Lwm2mCore *core);
void Lwm2mCore_SetLastBootstrapWriteTime(Lwm2mCore *core, uint32_t ms);
uint32_t Lwm2mCore_GetLastBootstrapWriteTime(const Lwm2mCore *core);
const char *Lwm2mCore_GetWorkingPath(const Lwm2mCore *core);
uint8_t Lwm2mCore_IsWriteToFileEnabled(const Lwm2mCore *core);
void Lwm2mCore_setBootstrapRequired(Lwm2mCore *core, uint8_t required);
uint8_t Lwm2mCore_isBootstrapRequired(const Lwm2mCore *core);
int Lwm2mCore_setBootstrapFinished(Lwm2mCore *core);
int Lwm2mCore_isBootstrapProcessingIdle(const Lwm2mCore *core, uint8_t *idle);
void Lwm2mCore_SetBootstrapServerConfigured(Lwm2mCore *core, uint32_t configured);
int Lwm2mCore_IsBootstrapServerConfigured(const Lwm2mCore *core);
uint8_t Lwm2mCore_IsNoBootstrapServer(const Lwm2mCore *core);
/* The registry, tree and store of an object: the built-in objects (0, 1
 * and 2) keep their own, which requests reach as they reach the core's. */
Lwm2mCoreData *Lwm2mCore_DataOf(const Lwm2mCore *core, int32_t objectId);
/* What an object's own handlers take: a built-in object's records, else
 * the core. */
void *Lwm2mCore_HandlerContextOf(Lwm2mCore *core, int32_t objectId);
/* Keeps the factory bootstrap record and builds its server's security and
 * server instances in the built-in objects; the no-bootstrap-server flag
 * follows. 0, or -1 without core, record or built-in objects (the record
 * is kept all the same when there is a core). */
int Lwm2mCore_ApplyBootstrapInformation(Lwm2mCore *core, const BootstrapInfo *info, void *configuration);
int Lwm2mCore_IsResourceReadable(const Lwm2mCore *core, int32_t objectId, int32_t resourceId);
int Lwm2mCore_IsResourceWritable(const Lwm2mCore *core, int32_t objectId, int32_t resourceId);
int Lwm2mCore_IsResourceExecutable(const Lwm2mCore *core, int32_t objectId, int32_t resourceId);
int Lwm2mCore_IsResourceOptional(const Lwm2mCore *core, int32_t objectId, int32_t resourceId);
int Lwm2mCore_GetObjectNumInstances(const Lwm2mCore *core, int32_t objectId);

int Lwm2mCore_RegisterObjectType(Lwm2mCore *core, const char *name, int32_t objectId, uint16_t maximum,
                                 uint16_t minimum, Lwm2mOperationCallback handler);
int Lwm2mCore_RegisterResourceType(Lwm2mCore *core, int32_t objectId, int32_t resourceId, const char *name,
                                   ResourceType type, uint16_t maximum, uint16_t minimum,
                                   ResourceOperations operations, Lwm2mOperationCallback handler);
int Lwm2mCore_AddObjectEndpoint(Lwm2mCore *core, int32_t objectId);
int Lwm2mCore_Exists(const Lwm2mCore *core, int32_t objectId, int32_t instanceId, int32_t resourceId);
/* Forces the resumption handshake of the DTLS session to a server URI: 0 or
 * the network layer's result; -1 for a URI that gives no address, -2 for
 * none. */
int Lwm2mCore_ForceHSResume(const char *uri);
/* Executes a resource with its arguments: the CoAP code (204, 404, 405...). */
int Lwm2mCore_Execute(Lwm2mCore *core, int32_t objectId, int32_t instanceId, int32_t resourceId, const uint8_t *args,
                      int length);
/* The instance id created (an existing one counts), or -1. */
int Lwm2mCore_CreateObjectInstance(Lwm2mCore *core, int32_t objectId, int32_t instanceId);
int Lwm2mCore_SetResourceInstanceValue(Lwm2mCore *core, int32_t objectId, int32_t instanceId, int32_t resourceId,
                                       int32_t resourceInstanceId, const void *value, uint16_t length);
int Lwm2mCore_GetResourceInstanceValue(Lwm2mCore *core, int32_t objectId, int32_t instanceId, int32_t resourceId,
                                       int32_t resourceInstanceId, const void **value, uint16_t *length);

void Lwm2mCore_CoapRequestCallback(CoapRequest *request, CoapResponse *response);
/* The endpoint handler of every object, instance and resource: dispatches by
 * method. The handlers below answer in the response fields (content type -1
 * for none, the length in: the buffer's capacity, out: what was written)
 * and return 0 only when the code is 200. */
int Lwm2mCore_HandleRequest(CoapRequest *request, CoapResponse *response);
int HandleGetRequest(Lwm2mCore *core, const PeerAddress *peer, const char *path, const char *query, int accept,
                     const uint8_t *payload, int payloadLength, int16_t *contentType, uint8_t *buffer, int *length,
                     int *code);
int HandleObserveRequest(Lwm2mCore *core, const PeerAddress *peer, const char *path, const char *query,
                         const uint8_t *token, int tokenLength, int accept, const uint8_t *payload, int payloadLength,
                         int16_t *contentType, uint8_t *buffer, int *length, int *code);
int HandleCancelObserveRequest(Lwm2mCore *core, const PeerAddress *peer, const char *path, const char *query,
                               int accept, const uint8_t *payload, int payloadLength, int16_t *contentType,
                               uint8_t *buffer, int *length, int *code);
int HandlePutRequest(Lwm2mCore *core, const PeerAddress *peer, const char *path, const char *query, int format,
                     const uint8_t *payload, int payloadLength, int16_t *contentType, uint8_t *buffer, int *length,
                     int *code);
/* Returns the check's code (-1 when nothing was checked). */
int HandleBootstrapPutRequest(Lwm2mCore *core, const PeerAddress *peer, const char *path, const char *query,
                              int format, const uint8_t *payload, int payloadLength, int16_t *contentType,
                              uint8_t *buffer, int *length, int *code);
int HandlePostRequest(Lwm2mCore *core, const PeerAddress *peer, const char *path, const char *query, int format,
                      const uint8_t *payload, int payloadLength, int16_t *contentType, uint8_t *buffer, int *length,
                      int *code);
int HandleDeleteRequest(Lwm2mCore *core, const PeerAddress *peer, const char *path, const char *query, int format,
                        const uint8_t *payload, int payloadLength, int16_t *contentType, uint8_t *buffer, int *length,
                        int *code);
int HandleWriteAttributesRequest(Lwm2mCore *core, const PeerAddress *peer, const char *path, const char *query,
                                 int format, const uint8_t *payload, int payloadLength, int16_t *contentType,
                                 uint8_t *buffer, int *length, int *code);

/* 1 when the peer is the bootstrap server (its security instance is the
 * bootstrap one and no server uses it), else 0. */
int Lwm2mSecurity_IsBootstrapServer(Lwm2mCore *core, const PeerAddress *peer);
/* Resource instance 0 of resource 30000 of a server-object instance, one
 * byte: 0, or -1. */
int Lwm2mCore_SetVZWRegistrationField(Lwm2mCore *core, int32_t serverInstance, uint8_t value);

/* >= 0 with a tree of the payload, -2 for a format without a codec. */
int DeserialiseOIR(TreeNode **tree, int format, Lwm2mCore *core, const int32_t *oir, int oirLength,
                   const uint8_t *payload, int length);
int Lwm2mCore_GetDefaultContentType(const Lwm2mCore *core);
int Lwm2mCore_GetFallbackContentType(const Lwm2mCore *core);

/* The checks before a write (mode: 0 the client, 1 a server, 2 the
 * bootstrap server): 200 or the code that refuses it. */
int Lwm2mCore_CheckWriteResource(Lwm2mCore *core, int mode, const TreeNode *node, int32_t objectId,
                                 int32_t instanceId, bool creating);
int Lwm2mCore_CheckWriteObjectInstance(Lwm2mCore *core, int mode, const TreeNode *node, int32_t objectId,
                                       bool creating);
int Lwm2mCore_CheckWriteObject(Lwm2mCore *core, int mode, const TreeNode *node, bool creating);
/* 204 written, 201 created, or the code of the failure. */
int Lwm2mCore_WriteResource(Lwm2mCore *core, TreeNode *node, int32_t objectId, int32_t instanceId, bool replace);
int Lwm2mCore_WriteObjectInstance(Lwm2mCore *core, TreeNode *node, int32_t objectId, bool creating,
                                  bool resourceReplace, bool instanceReplace, int32_t *instanceId);
int Lwm2mCore_WriteObject(Lwm2mCore *core, TreeNode *node, bool creating, bool replace, int32_t *instanceId);
int Lwm2mCore_PrepareInstanceReplace(Lwm2mCore *core, int32_t objectId, int32_t instanceId, TreeNode *node);
int Lwm2mCore_PruneResourceInstances(Lwm2mCore *core, int32_t objectId, int32_t instanceId, int32_t resourceId,
                                     const TreeNode *node);
int Lwm2mCore_RegisterObjectInstance(Lwm2mCore *core, int32_t objectId, int32_t instanceId);
int Lwm2mCore_CreateOptionalResource(Lwm2mCore *core, int32_t objectId, int32_t instanceId, int32_t resourceId);
int Lwm2mCore_RegisterResource(Lwm2mCore *core, int32_t objectId, int32_t instanceId, int32_t resourceId);
/* The first free instance id from start (-1 counts as 0), or -1. */
int32_t Lwm2mCore_GetNextFreeObjectInstanceID(Lwm2mCore *core, int32_t objectId, int32_t start);
int Lwm2mCore_ExecuteResource(Lwm2mCore *core, int32_t objectId, int32_t instanceId, int32_t resourceId,
                              const uint8_t *payload, int length);
/* type: 0 the client, 1 a server, 2 the bootstrap server; 202 or a code. */
int Lwm2mCore_Delete(Lwm2mCore *core, int type, int32_t objectId, int32_t instanceId, int32_t resourceId,
                     int32_t resourceInstanceId, bool replace);
int Lwm2mCore_CountResourceInstances(Lwm2mCore *core, int32_t objectId, int32_t instanceId, int32_t resourceId);

/* Observations and notifications. */
int Lwm2mCore_Observe(Lwm2mCore *core, const PeerAddress *peer, const uint8_t *token, int tokenLength,
                      const int32_t *oir, int oirLength, int accept);
int Lwm2mCore_CancelObserve(Lwm2mCore *core, const PeerAddress *peer, const int32_t *oir, int oirLength);
int Lwm2mCore_SendNotify(Lwm2mCore *core, const PeerAddress *peer, uint32_t sequence, const uint8_t *token,
                         int tokenLength, const char *path, int accept);
/* Peers are the same when family, port and all the family's address bytes
 * agree; the URI text is the one the CoAP layer and DTLS resolve. */
bool Lwm2mCore_SamePeer(const PeerAddress *a, const PeerAddress *b);
void Lwm2mCore_PeerToUri(const PeerAddress *peer, char *out, size_t size);
/* The fate of a notification (0 no answer, 1 acknowledged, 2 reset) by the
 * URI it was sent to. */
void HandleNotificationAck(Lwm2mCore *core, const PeerAddress *peer, const char *responsePath, int type);
void Lwm2mCore_NotificationAck(void *core, const PeerAddress *peer, uint16_t mid, struct CoapNotifyRecord *record,
                               int type);
int Lwm2mCore_SetObserveMID(Lwm2mCore *core, const PeerAddress *peer, int32_t objectId, int32_t instanceId,
                            int32_t resourceId, uint32_t mid);
int32_t Lwm2mCore_ResetObserveByMID(Lwm2mCore *core, const PeerAddress *peer, uint32_t mid);

/* Link-format texts: 200 with an allocated text (freed by the caller with
 * nimb_os_free), or 400, 401, 404, 500, 999 (out of memory). */
int Lwm2mCore_GetCoreLinkWithAttributes(Lwm2mCore *core, int32_t shortServerId, int32_t objectId,
                                        int32_t instanceId, int32_t resourceId, char **text, int *length,
                                        bool inherit);
int Lwm2mCore_MergeAttributes(AttributeRecord *into, const AttributeRecord *from);
int Lwm2mCore_DiscoverObject(Lwm2mCore *core, int32_t shortServerId, int32_t objectId, char **text, int *length);
int Lwm2mCore_DiscoverObjectInstance(Lwm2mCore *core, int32_t shortServerId, int32_t objectId, int32_t instanceId,
                                     char **text, int *length);
int Lwm2mCore_DiscoverResource(Lwm2mCore *core, int32_t shortServerId, int32_t objectId, int32_t instanceId,
                               int32_t resourceId, char **text, int *length);
int Lwm2mCore_BootstrapDiscoverObject(Lwm2mCore *core, int32_t objectId, char **text, int *length,
                                      const char *prefix);
int Lwm2mCore_BootstrapDiscoverAll(Lwm2mCore *core, char **text, int *length, const char *prefix);
int Lwm2mCore_GetObjectInstanceIDs(Lwm2mCore *core, int32_t objectId, int32_t *ids, int capacity, int *count);
/* The registration's link list: its length, or -1 when it does not fit. */
int Lwm2mCore_BuildObjectLinks(Lwm2mCore *core, const char *altPath, char *buffer, int size, bool include);
int SerialiseOIR(Lwm2mCore *core, const TreeNode *tree, int accept, const int32_t *oir, int oirLength,
                 int16_t *contentType, uint8_t *buffer, int size);

/* A server the core registers with (its server-object instance). */
int Lwm2mCore_AddServer(Lwm2mCore *core, uint16_t shortServerId, const char *uri, uint32_t lifetime,
                        const char *binding);

/* Registration (lwm2m_registration.cpp): one tick of every server's state
 * machine, the requests and their response callbacks. */
int Lwm2m_RegistrationProcess(Lwm2mCore *core);
int Lwm2m_SendRegister(Lwm2mCoreServer *server);
int Lwm2m_SendRegistrationUpdate(Lwm2mCoreServer *server);
int Lwm2m_SendDeregister(Lwm2mCoreServer *server);
void HandleRegisterResponse(Lwm2mCoreServer *server, const char *location, int code);
void HandleRegisterUpdateResponse(Lwm2mCoreServer *server, const char *payload, int code);
void HandleDeregisterResponse(Lwm2mCoreServer *server, const char *payload, int code);
/* Whether the server's address is resolved (1) or not (0). */
int IsNetworkAddressRevolved(const Lwm2mCoreServer *server);
/* The carrier's registered field, /1/<instance>/30000/0, of servers 101,
 * 102 and 1000 under the carrier customisation. */
void Lwm2m_UpdateVZWRegistrationField(Lwm2mCoreServer *server, uint8_t value);
/* The advance event of a server's pending request to the agent's state
 * machine, once the request is due within the machine's guard time: 0 done
 * or not yet due, -1 failure, -2 no server. */
int Lwm2m_PrepareToSendEvent(Lwm2mCoreServer *server, uint64_t sinceLastMs, uint64_t untilDueMs);
/* The registration's query ("?ep=...&lt=...&b=...&lwm2m=1.0", and the
 * SMS number when the configuration says so): its length, or -1 when it
 * does not fit (never cut). */
int Lwm2m_BuildRegistrationQuery(const Lwm2mCore *core, const Lwm2mCoreServer *server, char *query, int size);
/* "<separator>b=<binding>": its length, 0 without a binding, -1 when it
 * does not fit. */
int Lwm2m_BuildBindingQuery(const Lwm2mCoreServer *server, char separator, char *query, int size);
/* The update interval of a lifetime in seconds, in milliseconds. */
uint64_t Lwm2m_UpdateInterval(uint32_t lifetime);
/* Over the servers: -1 none, 4 registered, 5 failed, 3 registering, 2 not
 * registered. */
int Lwm2m_GetRegistrationStatus(const Lwm2mCore *core);
int Lwm2m_SetUpdateRegistration(Lwm2mCore *core);
int Lwm2m_IsAnyServerRegistered(const Lwm2mCore *core, uint8_t *flag);
int Lwm2mCore_StartDeregistration(Lwm2mCore *core);

/* The static client (lwm2m_static.cpp). Results: 0 success, 1 missing
 * argument, 2 no such path, 3 internal failure, 4 no memory or a text too
 * long, 7 object not defined, 9 refused once running or initialised, 17
 * create and 18 delete failed, 19 invalid definition, 31 no client, 32 not
 * configured, 34 log level out of range. */
typedef struct Lwm2mStaticClient {
  Lwm2mCore *Core;
  CoapInfo *Coap; /* the one initialisation made, freed with the client */
  uint8_t BootstrapUriSet;
  uint8_t EndpointNameSet;
  uint8_t ListenAddressSet;
  uint8_t Running;
  uint8_t Initialised;
  const char *BootstrapServerUri; /* the caller's text */
  int16_t BootstrapSecurityInstance;
  char ListenAddress[50];
  uint32_t ListenPort;
  /* The handlers' value area (the objects' own record) and its release. */
  void *ApplicationContext;
  void (*ApplicationContextFree)(void *context);
} Lwm2mStaticClient;

Lwm2mStaticClient *StaticClient_New(void);
void StaticClient_Free(Lwm2mStaticClient **client);
Lwm2mStaticClient *StaticClient_FromCoreOwner(Lwm2mCore *core);
Lwm2mStaticClient *StaticClient_FromCore(Lwm2mCore *core);
Lwm2mCore *StaticClient_GetCore(Lwm2mStaticClient *client);
int StaticClient_SetBootstrapServerURI(Lwm2mStaticClient *client, const char *uri);
int StaticClient_SetBootstrapServerInstance(Lwm2mStaticClient *client, int16_t instance);
int StaticClient_SetEndPointName(Lwm2mStaticClient *client, const char *name);
int StaticClient_SetCoAPListenAddressPort(Lwm2mStaticClient *client, const char *address, uint32_t port);
int StaticClient_SetLogLevel(int32_t level);
/* Binds the client to a CoAP context on its listen address: 0, 3 when the
 * context cannot be made, 31, 32 without bootstrap URI, endpoint name or
 * listen address. */
int StaticClient_Init(Lwm2mStaticClient *client, uint16_t *shortServerId);
/* The factory bootstrap information as the agent's configuration hands it
 * over: its server, in this order. */
typedef struct StaticClientFactoryBootstrapInfo {
  uint16_t ShortServerID;
  char ServerURI[256];
  uint8_t SecurityMode;
  char PublicKeyOrIdentity[128];
  uint8_t SecretKey[128];
  uint32_t SecretKeyLength;
  uint32_t Lifetime;
  uint32_t DefaultMinimumPeriod;
  uint32_t DefaultMaximumPeriod;
  uint32_t DisableTimeout;
  uint8_t NotificationStoring;
  char Binding[10];
} StaticClientFactoryBootstrapInfo;
/* The core's factory bootstrap record of the information: the URI keeps
 * 255 characters, the binding 9, both terminated; the hold-off is 30 s. */
void StaticClient_PackFactoryBootstrapInfo(const StaticClientFactoryBootstrapInfo *info, BootstrapInfo *record);
/* 0; 31 without client, information or listen address, or for a short
 * server id of 0 or 0xFFFF; 9 before initialisation or once running; 3
 * when the core cannot apply it. */
int StaticClient_SetFactoryBootstrapInformation(Lwm2mStaticClient *client,
                                                const StaticClientFactoryBootstrapInfo *info, void *clientRecord);
/* The post-bootstrap files step (the finished bootstrap saved, then the
 * configuration reloaded): 0, -1 when saving failed, -2 without client. */
int StaticClient_CheckSrvBootstrapStatus(Lwm2mStaticClient *client);
/* Handed to the DTLS layer's PSK hook, which takes none of them. */
void StaticClient_SetPskHook(Lwm2mStaticClient *client, void *first, void *second, void *third);
/* The calling agent's socket check: 1 open, 0 failed, -1 no socket. */
int StaticClient_CoapForward(uint8_t value);
int StaticClient_SetSecurityKeys(Lwm2mStaticClient *client, const char *identity, const uint8_t *key,
                                 uint16_t length);
int StaticClient_SetSecurityServerURI(Lwm2mStaticClient *client, const char *uri);
int StaticClient_Process(Lwm2mStaticClient *client);

int StaticClient_Register(Lwm2mStaticClient *client);
int StaticClient_Deregister(Lwm2mStaticClient *client);
int StaticClient_RegistrationProcess(Lwm2mStaticClient *client);
int StaticClient_IsRegistered(Lwm2mStaticClient *client, uint8_t *flag);
int StaticClient_updateVZWRegistrationField(Lwm2mStaticClient *client, int32_t instance, uint8_t value);
/* The CoAP transactions of the calling agent's client dropped: 0, or -1. */
int StaticClient_ClearTransactions(void);

int StaticClient_DefineObject(Lwm2mStaticClient *client, int32_t objectId, const char *name, uint16_t minimum,
                              uint16_t maximum);
int StaticClient_DefineResourceFull(Lwm2mStaticClient *client, const char *name, int32_t objectId, int32_t resourceId,
                                    ResourceType type, uint16_t minimum, uint16_t maximum,
                                    ResourceOperations operations, Lwm2mOperationCallback handler, void *storage,
                                    uint8_t pointerArray, uint16_t elementSize, uint16_t elementStep);
int StaticClient_DefineResource(Lwm2mStaticClient *client, int32_t objectId, int32_t resourceId, const char *name,
                                ResourceType type, uint16_t minimum, uint16_t maximum, ResourceOperations operations,
                                Lwm2mOperationCallback handler);
/* Objects whose handler produces their values: the handler answers every
 * operation of the object or resource, reads included. */
int StaticClient_SetObjectOperationHandler(Lwm2mStaticClient *client, int32_t objectId,
                                           Lwm2mOperationCallback handler);
int StaticClient_SetResourceHandlerAndStorage(Lwm2mStaticClient *client, int32_t objectId, int32_t resourceId,
                                              Lwm2mOperationCallback handler, void *storage, uint8_t pointerArray,
                                              uint16_t elementSize, uint16_t elementStep);
int StaticClient_SetResourceOperationHandler(Lwm2mStaticClient *client, int32_t objectId, int32_t resourceId,
                                             Lwm2mOperationCallback handler);
/* A resource served from the caller's storage: one element of elementSize
 * bytes per object instance, elementStep bytes apart (or one pointer per
 * instance). */
int StaticClient_SetResourceStorageWithPointer(Lwm2mStaticClient *client, int32_t objectId, int32_t resourceId,
                                               void *pointer, uint16_t elementSize, uint16_t elementStep);
int StaticClient_SetResourceStorageWithPointerArray(Lwm2mStaticClient *client, int32_t objectId, int32_t resourceId,
                                                    void **array, uint16_t elementSize);
int StaticClient_GetResourceType(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId, int32_t resourceId);
int StaticClient_IsResourceReadable(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId,
                                    int32_t resourceId);
int StaticClient_IsResourceWritable(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId,
                                    int32_t resourceId);
int StaticClient_IsResourceExecutable(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId,
                                      int32_t resourceId);

/* An instance, a resource of it (its single instance 0) and a further
 * instance of a multiple resource: 0, or 17; deletes 0 or 18. */
int StaticClient_CreateObjectInstance(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId);
int StaticClient_CreateResource(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId, int32_t resourceId);
int StaticClient_CreateResourceInstance(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId,
                                        int32_t resourceId, int32_t resourceInstanceId);
int StaticClient_DeleteObjectInstance(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId);
int StaticClient_DeleteResource(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId, int32_t resourceId);
int StaticClient_CheckExists(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId, int32_t resourceId);
/* Every instance id of an object into ids: 0, or 1 for missing arguments
 * or when they do not all fit. */
int StaticClient_GetObjectInstanceIDs(Lwm2mStaticClient *client, int32_t objectId, int32_t *ids, int capacity,
                                      int *count);
int StaticClient_GetResourceInstanceValue(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId,
                                          int32_t resourceId, int32_t resourceInstanceId, const void **value,
                                          uint16_t *length);
const void *StaticClient_GetResourceInstancePointer(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId,
                                                    int32_t resourceId, int32_t resourceInstanceId, uint16_t *length);
int StaticClient_SetResourceInstanceValue(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId,
                                          int32_t resourceId, int32_t resourceInstanceId, const void *value,
                                          uint16_t length);
int StaticClient_SetServerResourceValue(Lwm2mStaticClient *client, int32_t instanceId, int32_t resourceId,
                                        int32_t value);
int StaticClient_ExecuteResource(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId, int32_t resourceId,
                                 const uint8_t *arguments, int length);
/* A value its object changed on its own reaches the observers. */
int StaticClient_NotifyIfObserved(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId,
                                  int32_t resourceId);
void *StaticClient_GetApplicationContext(Lwm2mStaticClient *client);
void StaticClient_SetApplicationContext(Lwm2mStaticClient *client, void *context, void (*release)(void *context));

/* Before the stored objects are loaded: whether a bootstrap is to be done
 * and with which server (uri of 96 bytes). With only the factory stage the
 * stored status "0_0_STS" decides, else the factory bootstrap server; with
 * no stage at all the stored status alone, unless the agent files live
 * under "lwm2m" (the agent utilities' mode 1). 1 a bootstrap is required,
 * 0 not, -3 more than one factory bootstrap server, -5 no agent folder. */
int StaticClient_DetectBootstrap(Lwm2mStaticClient *client, char *uri);
void StaticClient_setBootstrapRequired(Lwm2mStaticClient *client, uint8_t required);
uint8_t StaticClient_isBootstrapRequired(Lwm2mStaticClient *client);
int StaticClient_SetWriteToFile(Lwm2mStaticClient *client, uint8_t enable);
uint8_t StaticClient_GetWriteToFile(Lwm2mStaticClient *client);
/* The working path (at most 11 characters; a longer one is refused, 4). */
int StaticClient_SetWorkingPath(Lwm2mStaticClient *client, const char *path);
const char *StaticClient_GetWorkingPath(Lwm2mStaticClient *client);
/* The stage a folder holds: 2 "CUR/", 1 "BST/", 0 "DEF/", 3 none. */
int StaticClient_GetWorkingDirectory(const char *path);
int StaticClient_SelectWorkingDirectory(Lwm2mStaticClient *client, const char *path);
int StaticClient_LoadResourceValues(Lwm2mStaticClient *client, const char *path);
int StaticClient_StoreObjectChange(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId);
int StaticClient_UpdateObjectList(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId);
/* The bootstrap server's status "<uri>,<flag>" stored: 0, or 1 refused. */
int StaticClient_LoadBootstrapData(Lwm2mStaticClient *client, const char *data, int length);
int StaticClient_fileCopyToUltimateDirectory(Lwm2mStaticClient *client, const char *stage);
/* 1 when the DTLS alerts or the bootstrap attempts reached their configured
 * limits, else 0. */
int StaticClient_ClientRunOutState(Lwm2mStaticClient *client);
int StaticClient_ResetRunOutCounters(Lwm2mStaticClient *client);

#ifdef __cplusplus
}
#endif

#endif
