/* Security object: object 0 of the core, the per-client list of security
 * instances (server URIs, PSK identities and secrets, hold-off times), its
 * handlers and the lookups the rest of the agent uses. Secrets never reach
 * a trace line. */
#ifndef LWM2M_SECURITY_OBJECT_H
#define LWM2M_SECURITY_OBJECT_H

#include <stdbool.h>
#include <stdint.h>

#include "lwm2m_definition.h"
#include "lwm2m_list.h"
#include "lwm2m_tree_node.h"
#include "lwm2m_util_skerry.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_OBJ_SECURITY 0
#define LWM2M_SECURITY_URI_SIZE 256
#define LWM2M_SECURITY_KEY_SIZE 64
#define LWM2M_SECURITY_SMS_NUMBER_SIZE 30
#define LWM2M_SECURITY_VZW_RESOURCE 30000

typedef struct SecurityInstance {
  Lwm2mList list;
  char ServerURI[LWM2M_SECURITY_URI_SIZE];
  NetworkAddress Address;
  uint8_t AddressResolved; /* 0 not yet, 1 resolved, else the resolver's failure */
  uint8_t BootstrapServer;
  uint8_t SecurityMode;
  uint8_t PublicKeyOrIdentity[LWM2M_SECURITY_KEY_SIZE + 1];
  uint32_t PublicKeyOrIdentityLength;
  uint8_t ServerPublicKey[LWM2M_SECURITY_KEY_SIZE];
  uint32_t ServerPublicKeyLength;
  uint8_t SecretKey[LWM2M_SECURITY_KEY_SIZE];
  uint32_t SecretKeyLength;
  int32_t SMSSecurityMode;
  uint8_t SMSBindingKeyParameters[LWM2M_SECURITY_KEY_SIZE];
  uint32_t SMSBindingKeyParametersLength;
  uint8_t SMSBindingSecretKeys[LWM2M_SECURITY_KEY_SIZE];
  uint32_t SMSBindingSecretKeysLength;
  char ServerSMSNumber[LWM2M_SECURITY_SMS_NUMBER_SIZE];
  int32_t ShortServerID;
  int32_t ClientHoldOffTime;
  int32_t BootstrapServerAccountTimeout;
  uint8_t IsBootstrapped;
  int32_t InstanceID;
} SecurityInstance;

/* One core client's security data and what its handlers read of the
 * client: the customisation index and whether a secret key arrives as
 * hexadecimal text (file-root flag set, no bootstrap required, a known
 * working directory). */
typedef struct Lwm2mSecurityObject {
  Lwm2mList Instances;
  Lwm2mCoreData *Core;
  int CustomisationIndex;
  bool SecretAsHexText;
  /* The client's server object: its registration states and the credential
   * copies that follow writes of resources 3 to 5. Without one, the hook
   * below tells whether a server is registered (none: never). */
  struct Lwm2mServerObject *Server;
  int (*ServerRegistered)(void *arg, int32_t shortServerId);
  void *ServerRegisteredArg;
} Lwm2mSecurityObject;

typedef enum { SecurityPriority_Reg = 0, SecurityPriority_Dm = 1, SecurityPriority_Any = 2 } SecurityPriority;

void security_object_init(Lwm2mSecurityObject *security, Lwm2mCoreData *core, int customisationIndex);
int security_define_object(DefinitionRegistry *registry, int customisationIndex);

int Lwm2mSecurity_ObjectCreateHandler(void *context, int32_t objectId, int32_t instanceId);
int Lwm2mSecurity_ObjectDeleteHandler(void *context, int32_t objectId, int32_t instanceId);
int Lwm2mSecurity_ReadHandler(void *context, int32_t objectId, int32_t instanceId, int32_t resourceId,
                              int32_t resourceInstanceId, const void **value, uint16_t *size);
int Lwm2mSecurity_WriteHandler(void *context, int32_t objectId, int32_t instanceId, int32_t resourceId,
                               int32_t resourceInstanceId, const uint8_t *value, uint16_t size, bool *changed);

SecurityInstance *security_find_instance(Lwm2mSecurityObject *security, int32_t instanceId);
SecurityInstance *security_find_by_short_server_id(Lwm2mSecurityObject *security, int32_t shortServerId);
int Lwm2m_GetServerURI(Lwm2mSecurityObject *security, int32_t shortServerId, char *buffer, int size);
int security_get_public_key(Lwm2mSecurityObject *security, int32_t shortServerId, uint8_t *buffer, int size);
int security_get_server_public_key(Lwm2mSecurityObject *security, int32_t shortServerId, uint8_t *buffer, int size);
int security_get_secret_key(Lwm2mSecurityObject *security, int32_t shortServerId, uint8_t *buffer, int size);
int Lwm2m_GetAllPSKInfo(Lwm2mSecurityObject *security, int32_t shortServerId, uint8_t *identity, uint8_t *secret,
                        int *secretLength);
int security_hold_off_time(Lwm2mSecurityObject *security, int32_t shortServerId, int32_t *value);
int32_t security_short_server_id(Lwm2mSecurityObject *security, int32_t instanceId);
int security_bootstrap_flag(Lwm2mSecurityObject *security, int32_t instanceId, int *found);
/* The URI of an instance into its peer address (the CoAP layer's); 0 when
 * resolved. Without one no URI is resolved and no peer matches. */
typedef int (*security_address_resolver)(const char *uri, NetworkAddress *out);
void security_set_address_resolver(security_address_resolver resolver);
SecurityInstance *GetSecurityInfo(Lwm2mSecurityObject *security, const NetworkAddress *address,
                                  SecurityPriority priority);
int32_t security_short_server_id_for_peer(Lwm2mSecurityObject *security, const NetworkAddress *address,
                                          int priority);
int security_is_bootstrap_server_address(Lwm2mSecurityObject *security, const NetworkAddress *address);
void Lwm2mSecurity_DestroyList(Lwm2mSecurityObject *security);

#ifdef __cplusplus
}
#endif

#endif
