/* The object interface layer: read, write and execute of a resource
 * instance by path for the agent's state machine, and the agents' custom
 * values (white-listed resource instances with a default and a current
 * value, in memory and in the "custom/" directory of each agent). */
#ifndef LWM2M_OBJ_IF_H
#define LWM2M_OBJ_IF_H

#include <stdint.h>

#include "lwm2m_definition.h"

#ifdef __cplusplus
extern "C" {
#endif

#define COMMON_AGENT 6u
#define LWM2M_KEY_NONE 0xFFFFu
#define LWM2M_CUSTOM_DIR_SIZE 32u
#define LWM2M_GET_CUSTOM_DEFAULT (-100)

typedef struct ResourceKey {
  uint16_t ObjectID;
  uint16_t InstanceID;
  uint16_t ResourceID;
  uint16_t ResourceInstanceID;
} ResourceKey;

typedef struct ValueSlot {
  uint32_t Size;
  uint8_t *Buffer;
} ValueSlot;

/* Store modes of a custom value. */
enum { CustomStore_None = 0, CustomStore_File = 2 };

typedef struct AgentWhiteList {
  Lwm2mList list;
  Lwm2mList Items;
  uint8_t AgentID;
  char CustomDir[LWM2M_CUSTOM_DIR_SIZE];
} AgentWhiteList;

typedef struct WhiteListItem {
  Lwm2mList list;
  ResourceKey Key;
  uint32_t Type;
  ValueSlot Default;
  ValueSlot Current;
  uint8_t HasCurrent;
  AgentWhiteList *Owner;
} WhiteListItem;

/* Slots: the buffer is owned; set copies (none or size 0 empties it). */
int value_slot_set(ValueSlot *slot, const void *bytes, uint32_t size);
void value_slot_free(ValueSlot *slot);

/* Whether the agents' files live under "lwm2m/" (the agent service sets it
 * at start). */
uint8_t agent_file_root_flag(void);
void agent_file_root_flag_set(uint8_t flag);

int custom_dir_path(uint8_t agentId, char *buffer, uint32_t size);
int checkResourseTypeForNewValue(uint32_t type, uint32_t size);

int white_list_check(uint8_t agentId, const ResourceKey *key);
int white_list_add(uint8_t agentId, const ResourceKey *key, const ValueSlot *value, uint32_t type, int storeMode);
int ostra_lwm2m_set_custom(const ResourceKey *key, const void *value, uint32_t size);
/* The value is a copy of the caller's, freed with nimb_os_free (none when
 * empty): 0, -100 when it is the default, -1 or -2. */
int ostra_lwm2m_get_custom(const ResourceKey *key, const void **value, uint32_t *size);

/* An object's create function in the agent's registry (addInitFn, stored
 * there as lwm2m_object_fn): creates one instance for a core client. */
typedef int (*lwm2m_instance_create_fn)(void *client, int32_t objectId, int32_t instanceId);

/* What the restore asks of the agent's core client: whether an object
 * instance exists, and the resource's type (Invalid when the core does not
 * know it). */
typedef struct CustomRestoreCore {
  void *Client;
  int (*InstanceExists)(void *client, int32_t objectId, int32_t instanceId);
  ResourceType (*ResourceTypeOf)(void *client, int32_t objectId, int32_t instanceId, int32_t resourceId);
} CustomRestoreCore;
int white_list_restore(uint8_t agentId, const CustomRestoreCore *core);
int white_list_restore_common(const CustomRestoreCore *core);

/* Results of the resource access: 0 done, 1 not allowed / not readable /
 * no value, 2 not found, 3 write refused, 4 execute refused, 5 internal
 * error, 6 bad arguments. */
enum {
  ObjIf_Done = 0,
  ObjIf_NotAllowed = 1,
  ObjIf_NotFound = 2,
  ObjIf_WriteRefused = 3,
  ObjIf_ExecRefused = 4,
  ObjIf_Internal = 5,
  ObjIf_BadArgs = 6,
};

/* The objects no agent logic touches unless forced or under test. */
#define PROTECTED_OBJECT(o) ((o) == 0 || (o) == 1 || (o) == 2 || (o) == 5)

/* The static client's operations on a core client, which the resource
 * access calls; set once by the static client layer. Result bytes of
 * GetValue: 244 internal error, 255 unspecified (LastResult then tells 404
 * for not found), anything else success. */
typedef struct ResourceAccessOps {
  ResourceType (*Type)(void *client, int32_t o, int32_t i, int32_t r);
  int (*IsReadable)(void *client, int32_t o, int32_t i, int32_t r, int32_t ri);
  int (*IsWritable)(void *client, int32_t o, int32_t i, int32_t r, int32_t ri);
  int (*IsExecutable)(void *client, int32_t o, int32_t i, int32_t r, int32_t ri);
  uint8_t (*GetValue)(void *client, int32_t o, int32_t i, int32_t r, int32_t ri, uint8_t **value, uint32_t *size);
  uint16_t (*LastResult)(void *client);
  int (*SetValue)(void *client, int32_t o, int32_t i, int32_t r, int32_t ri, const void *value, uint32_t size);
  int (*SetSecurityValue)(void *client, const void *value, uint32_t size);
  int (*Execute)(void *client, int32_t o, int32_t i, int32_t r, int32_t ri, const uint8_t *args, uint32_t length);
  int (*PersistenceEnabled)(void *client);
  int (*FileState)(const char *workingDir);
  int (*CopyToDirectory)(const char *workingDir, const char *directory);
  int (*SaveInstance)(const char *workingDir, void *client, int32_t o, int32_t i);
  int (*UpdateSavedInstance)(const char *workingDir, int32_t o, int32_t i);
} ResourceAccessOps;
void obj_if_set_access_ops(const ResourceAccessOps *ops);

/* A request of the state machine: the agent and the four ids. */
typedef struct ObjIfRequest {
  uint8_t AgentID;
  uint32_t ObjectID;
  uint32_t InstanceID;
  uint32_t ResourceID;
  uint32_t ResourceInstanceID;
} ObjIfRequest;

/* value out: a block of the caller's, freed with nimb_os_free. */
int ostra_lwm2m_read(void *client, const ResourceKey *key, uint8_t **value, uint32_t *size, ResourceType *type);
int ostra_lwm2m_write(void *client, const ResourceKey *key, const void *data, uint32_t size, int force,
                      ResourceType *type);
int ostra_lwm2m_exec(void *client, const ResourceKey *key);
int obj_if_read(const ObjIfRequest *request, uint8_t **value, uint32_t *size, ResourceType *type);
int obj_if_write(const ObjIfRequest *request, const void *data, uint32_t size, int force);
int obj_if_exec(const ObjIfRequest *request);
int obj_if_resource_type(void *client, const ResourceKey *key, ResourceType *type);
/* The monitoring and notification-acknowledge requests of the state
 * machine, checked here and handed to the monitoring interface; -2 for a
 * refused argument, else the interface's result. */
struct lwm2m_monitor_key;
struct lwm2m_nfyack_uri;
int32_t ostra_lwm2m_monitor(const struct lwm2m_monitor_key *key, uint8_t enable);
int32_t ostra_lwm2m_get_monitor_list(struct lwm2m_monitor_key *out, uint32_t maximum);
int32_t ostra_lwm2m_nfyack_enable(uint16_t taskId, uint8_t operation, uint8_t *enabled);
int32_t ostra_lwm2m_nfyack_uri(uint16_t taskId, uint8_t action, const struct lwm2m_nfyack_uri *uri);
int32_t ostra_lwm2m_nfyack_uri_list(uint16_t taskId, struct lwm2m_monitor_key *list, uint16_t *count);

/* A changed custom value is reported to the observers of its resource
 * instance: the client core's observation store sets the report. */
typedef int (*obj_if_change_report_fn)(const ResourceKey *key);
void obj_if_set_change_report(obj_if_change_report_fn report);

/* Installs the white-list lookups into the core's read path (tree builder
 * and TLV serialiser). */
void obj_if_install_custom_values(void);

/* Tests: every list, item and the semaphore dropped. */
void obj_if_reset_state(void);

#ifdef __cplusplus
}
#endif

#endif
