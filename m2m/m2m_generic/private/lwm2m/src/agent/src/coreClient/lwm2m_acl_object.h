/* Access-control object: object 2 of the core, the per-client list of
 * access-control instances with their rights, its handlers and the access
 * decision the core asks for before a server operates on an instance. */
#ifndef LWM2M_ACL_OBJECT_H
#define LWM2M_ACL_OBJECT_H

#include <stdbool.h>
#include <stdint.h>

#include "lwm2m_definition.h"
#include "lwm2m_list.h"
#include "lwm2m_tree_node.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_OBJ_ACL 2
#define LWM2M_ACL_MAX_INSTANCES 100
#define LWM2M_ACL_WHOLE_OBJECT 65535

/* Right bits, as the operations the core asks about. */
#define AclRight_Read 1u
#define AclRight_Write 2u
#define AclRight_Execute 4u
#define AclRight_Delete 8u
#define AclRight_Create 16u

typedef struct AclRight {
  Lwm2mList list;
  int32_t ShortServerID; /* 0: the default for servers without an entry */
  uint32_t Rights;
} AclRight;

typedef struct AclInstance {
  Lwm2mList list;
  int32_t ObjectID;
  int32_t ObjectInstanceID;
  Lwm2mList Rights;
  int32_t Owner;
  int32_t InstanceID;
} AclInstance;

/* One core client's access-control data: its list, the core data the
 * handlers update, and what the decision reads from the client's
 * configuration and server object. */
typedef struct Lwm2mAclObject {
  Lwm2mList Instances;
  Lwm2mCoreData *Core;
  bool AclEnabled;     /* the agent's access-control setting */
  bool AclTestEnabled; /* its access-control test setting */
  /* The client's server object: its server count and the registration
   * update after a new instance. Without one, ServerCount stands. */
  struct Lwm2mServerObject *Server;
  int ServerCount; /* servers whose short server id is not 65535 */
} Lwm2mAclObject;

void acl_object_init(Lwm2mAclObject *acl, Lwm2mCoreData *core);
int acl_define_object(DefinitionRegistry *registry);

int Lwm2mACL_ObjectCreateHandler(void *context, int32_t objectId, int32_t instanceId);
int Lwm2mACL_ObjectDeleteHandler(void *context, int32_t objectId, int32_t instanceId);
int Lwm2mACL_ReadHandler(void *context, int32_t objectId, int32_t instanceId, int32_t resourceId,
                         int32_t resourceInstanceId, const void **value, uint16_t *size);
int Lwm2mACL_WriteHandler(void *context, int32_t objectId, int32_t instanceId, int32_t resourceId,
                          int32_t resourceInstanceId, const uint8_t *value, uint16_t size, bool *changed);

int acl_check(Lwm2mAclObject *acl, int32_t shortServerId, uint32_t operation, int32_t objectId, int32_t instanceId);
AclInstance *acl_find_by_object_instance(Lwm2mAclObject *acl, int32_t objectId, int32_t objectInstanceId);
int32_t acl_lowest_free_instance_id(Lwm2mAclObject *acl);
int acl_add_entry(Lwm2mAclObject *acl, int32_t objectId, int32_t objectInstanceId, uint32_t rights,
                  int32_t shortServerId);
int acl_delete_entry(Lwm2mAclObject *acl, int32_t objectId, int32_t objectInstanceId);
void acl_destroy_list(Lwm2mAclObject *acl);

#ifdef __cplusplus
}
#endif

#endif
