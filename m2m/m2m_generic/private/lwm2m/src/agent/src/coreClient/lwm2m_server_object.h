/* Server object: object 1 of the core, the per-client list of server
 * instances with their registration settings, and the per-server state the
 * registration code and the agent keep beside them (registration state,
 * pending update and its reasons, copies of the DTLS credentials of the
 * matching security instance, wake-up and activity times). */
#ifndef LWM2M_SERVER_OBJECT_H
#define LWM2M_SERVER_OBJECT_H

#include <stdbool.h>
#include <stdint.h>

#include "lwm2m_definition.h"
#include "lwm2m_list.h"
#include "lwm2m_tree_node.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_OBJ_SERVER 1
#define LWM2M_SERVER_BINDING_SIZE 7
#define LWM2M_SERVER_KEY_SIZE 64
#define LWM2M_SERVER_VZW_RESOURCE 30000
#define LWM2M_SERVER_ALL 65535

/* Reasons of a registration update. */
#define ServerUpdate_Lifetime 1u
#define ServerUpdate_Binding 2u
#define ServerUpdate_Objects 4u

/* Registration states this object sets and tests; the others belong to the
 * core's registration code. */
enum {
  ServerState_NotStarted = 0,
  ServerState_ToRegister = 1,
  ServerState_Registered = 3,
  ServerState_Deregister = 4,
  ServerState_Left = 5,
  ServerState_RegisteredUpdate = 8,
  ServerState_Disabled = 10,
  ServerState_Disabled2 = 11,
  ServerState_Disabled3 = 12,
};

/* Server-information events to the agent's state machine. */
enum { ServerEvent_Bootstrap = 1, ServerEvent_Disabled = 7 };

struct Lwm2mServerObject;
struct Lwm2mSecurityObject;
struct lwm2m_client_config;

typedef struct ServerInstance {
  Lwm2mList list;
  int32_t InstanceID;
  uint8_t RegistrationState;
  int64_t LastWakeUpSms;
  int32_t RegistrationValue; /* the registration code's; cleared with every state set here */
  int32_t UpdatePending;
  uint32_t UpdateReasons;
  int32_t MinimumLifetime;
  int32_t Lifetime;
  int32_t ShortServerID;
  int32_t DefaultMinimumPeriod;
  int32_t DefaultMaximumPeriod;
  int32_t DisableTimeout;
  uint8_t NotificationStoring;
  char Binding[LWM2M_SERVER_BINDING_SIZE];
  int32_t ClientHoldOffTimer;
  uint8_t IsRegistered;
  uint8_t PskIdentity[LWM2M_SERVER_KEY_SIZE];
  uint32_t PskIdentityLength;
  uint8_t ServerPublicKey[LWM2M_SERVER_KEY_SIZE];
  uint32_t ServerPublicKeyLength;
  uint8_t SecretKey[LWM2M_SERVER_KEY_SIZE];
  uint32_t SecretKeyLength;
  struct Lwm2mServerObject *Client;
  int64_t LastActivity;
} ServerInstance;

/* One core client's server data and what its handlers need of the client:
 * the core data, the customisation index, the client configuration (none:
 * the built-in defaults), the security list for the credential copies and
 * the agent state machine's server-information events. */
typedef struct Lwm2mServerObject {
  Lwm2mList Instances;
  Lwm2mCoreData *Core;
  int CustomisationIndex;
  struct lwm2m_client_config *Config;
  struct Lwm2mSecurityObject *Security;
  void (*ServerInfoEvent)(void *arg, int32_t event, int32_t shortServerId);
  void *ServerInfoEventArg;
} Lwm2mServerObject;

/* The bridge's CoapInfo is kept by the agent's client beside these
 * records, which bind its socket to the agent's PDP context when the
 * context comes up and register with the servers the records name
 * (lwm2m_agent_client.h). */

void server_object_init(Lwm2mServerObject *server, Lwm2mCoreData *core, int customisationIndex,
                        struct lwm2m_client_config *config);
int server_define_object(DefinitionRegistry *registry, int customisationIndex);

int Lwm2mServer_ObjectCreateHandler(void *context, int32_t objectId, int32_t instanceId);
int Lwm2mServer_ObjectDeleteHandler(void *context, int32_t objectId, int32_t instanceId);
int Lwm2mServer_ReadHandler(void *context, int32_t objectId, int32_t instanceId, int32_t resourceId,
                            int32_t resourceInstanceId, const void **value, uint16_t *size);
int Lwm2mServer_WriteHandler(void *context, int32_t objectId, int32_t instanceId, int32_t resourceId,
                             int32_t resourceInstanceId, const uint8_t *value, uint16_t size, bool *changed);
int Lwm2mServer_DisableHandler(void *context, int32_t objectId, int32_t instanceId, int32_t resourceId,
                               const uint8_t *args, uint16_t length);
int Lwm2mServer_UpdateTriggerHandler(void *context, int32_t objectId, int32_t instanceId, int32_t resourceId,
                                     const uint8_t *args, uint16_t length);

ServerInstance *GetServerObjectByShortServerID(Lwm2mServerObject *server, int32_t shortServerId);
ServerInstance *server_find_instance(Lwm2mServerObject *server, int32_t instanceId);
/* The lookups of the other objects, which ask about every peer: no trace
 * when nothing is found. */
ServerInstance *server_find_by_short_server_id(Lwm2mServerObject *server, int32_t shortServerId);
int server_registered_quiet(Lwm2mServerObject *server, int32_t shortServerId);
int32_t server_default_minimum_period(Lwm2mServerObject *server, int32_t shortServerId);
int32_t server_default_maximum_period(Lwm2mServerObject *server, int32_t shortServerId);
int server_binding(Lwm2mServerObject *server, int32_t shortServerId, char *buffer, int size);
int32_t server_lifetime(Lwm2mServerObject *server, int32_t shortServerId);
int server_notification_storing(Lwm2mServerObject *server, int32_t shortServerId);
int server_is_registered(Lwm2mServerObject *server, int32_t shortServerId);
int server_is_not_started(Lwm2mServerObject *server, int32_t shortServerId);
int server_is_disabled(Lwm2mServerObject *server, int32_t shortServerId);
int32_t server_short_server_id(Lwm2mServerObject *server, int32_t instanceId);
int server_set_registration_state(Lwm2mServerObject *server, int32_t instanceId, uint8_t state);
void server_request_update(Lwm2mServerObject *server, int32_t shortServerId, uint32_t reasons);
void Lwm2mCore_UpdateAllServers(Lwm2mServerObject *server, uint8_t state);
void Lwm2mCore_DeregisterAllServers(Lwm2mServerObject *server);
int server_count(Lwm2mServerObject *server);
int server_sync_security(Lwm2mServerObject *server, int32_t shortServerId);
int32_t server_wakeup_sms_received(Lwm2mServerObject *server, int32_t instanceId, int64_t time);
int32_t server_activity_received(Lwm2mServerObject *server, int32_t shortServerId, int64_t time);
void Lwm2mServer_DestroyList(Lwm2mServerObject *server);

#ifdef __cplusplus
}
#endif

#endif
