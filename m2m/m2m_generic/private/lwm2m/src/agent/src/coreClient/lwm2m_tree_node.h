/* Data tree, object tree and tree builder: the tree of nodes that carries
 * values between the core and its content serialisers, the index of what
 * exists, and the builder that turns a path of the store into a tree. */
#ifndef LWM2M_TREE_NODE_H
#define LWM2M_TREE_NODE_H

#include <stdbool.h>
#include <stdint.h>

#include "lwm2m_definition.h"
#include "lwm2m_list.h"
#include "lwm2m_object_store.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  Lwm2mTreeNodeType_ResourceInstance = 0,
  Lwm2mTreeNodeType_Resource = 1,
  Lwm2mTreeNodeType_ObjectInstance = 2,
  Lwm2mTreeNodeType_Object = 3,
  Lwm2mTreeNodeType_Root = 4,
  Lwm2mTreeNodeType_Unspecified = 5,
} TreeNodeType;

typedef struct TreeNode {
  Lwm2mList list; /* place in the parent's child list */
  struct TreeNode *Parent;
  Lwm2mList Children;
  int32_t Type;
  void *Definition; /* ObjectDefinition or ResourceDefinition, not owned */
  int32_t ID;
  uint8_t *Value;
  uint16_t Length;
  /* A write's node that creates what it names, and one that replaces what
   * exists (its old resource instances go). */
  uint8_t Create;
  uint8_t Replace;
} TreeNode;

TreeNode *tree_node_new(void);
int tree_node_set_type(TreeNode *node, int32_t type);
int32_t tree_node_get_type(const TreeNode *node);
int tree_node_set_id(TreeNode *node, int32_t id);
int32_t tree_node_get_id(const TreeNode *node);
int tree_node_set_definition(TreeNode *node, void *definition);
void *tree_node_get_definition(const TreeNode *node);
int tree_node_set_value(TreeNode *node, const void *value, uint16_t length);
const uint8_t *tree_node_get_value(const TreeNode *node, uint16_t *length);
int tree_node_add_child(TreeNode *parent, TreeNode *child);
TreeNode *tree_node_first_child(const TreeNode *parent);
TreeNode *tree_node_next_child(const TreeNode *parent, const TreeNode *child);
int tree_node_child_count(const TreeNode *parent);
bool tree_node_has_children(const TreeNode *parent);
void tree_node_delete(TreeNode *node);
void tree_node_delete_single(TreeNode *node);
TreeNode *tree_node_clone(const TreeNode *source);

/* The object tree: existence only, no values and no definitions. */
typedef struct ObjectTree {
  TreeNode *Root;
} ObjectTree;

typedef struct {
  int32_t ObjectID;
  int32_t InstanceID;
  int32_t ResourceID;
  int32_t ResourceInstanceID;
} ObjectTreeIterator;

ObjectTree *object_tree_create(void);
void object_tree_destroy(ObjectTree *tree);
int object_tree_add_object(ObjectTree *tree, int32_t objectId);
int object_tree_add_instance(ObjectTree *tree, int32_t objectId, int32_t instanceId);
int object_tree_add_resource(ObjectTree *tree, int32_t objectId, int32_t instanceId, int32_t resourceId);
int object_tree_add_resource_instance(ObjectTree *tree, int32_t objectId, int32_t instanceId, int32_t resourceId,
                                      int32_t resourceInstanceId);
int object_tree_remove(ObjectTree *tree, int32_t objectId, int32_t instanceId, int32_t resourceId,
                       int32_t resourceInstanceId);
int object_tree_exists(const ObjectTree *tree, int32_t objectId, int32_t instanceId, int32_t resourceId,
                       int32_t resourceInstanceId);
TreeNode *object_tree_find(const ObjectTree *tree, int32_t objectId, int32_t instanceId, int32_t resourceId,
                           int32_t resourceInstanceId);
int32_t object_tree_next_object(const ObjectTree *tree, ObjectTreeIterator *it);
int32_t object_tree_next_instance(const ObjectTree *tree, ObjectTreeIterator *it);
int32_t object_tree_next_resource(const ObjectTree *tree, ObjectTreeIterator *it);
int32_t object_tree_next_resource_instance(const ObjectTree *tree, ObjectTreeIterator *it);
int object_tree_count_instances(const ObjectTree *tree, int32_t objectId);
int object_tree_count_resources(const ObjectTree *tree, int32_t objectId, int32_t instanceId);
int object_tree_count_resource_instances(const ObjectTree *tree, int32_t objectId, int32_t instanceId,
                                         int32_t resourceId);

/* What the tree builder reads: the core context's registry, object tree
 * and object store. */
typedef struct {
  DefinitionRegistry *Definitions;
  ObjectTree *Objects;
  ObjectStore *Store;
  /* What a live resource's handler is called with (the static client). */
  void *HandlerClient;
  /* Objects whose values live in their own records: the context of their
   * resources' read handlers (none: the values are the store's). */
  void *(*ReadContext)(void *owner, int32_t objectId);
  void *Owner;
} Lwm2mCoreData;

enum {
  Lwm2mRequestOrigin_Client = 0,
  Lwm2mRequestOrigin_Server = 1,
};
enum {
  TreeBuilderFilter_Read = 1,
  TreeBuilderFilter_Write = 2,
  TreeBuilderFilter_ReadWrite = 3,
  TreeBuilderFilter_None = 5,
};

/* The agents' custom values in the core's read path, installed by the
 * object interface layer (none: no resource instance is white-listed).
 * Check: 0 when the calling task's agent has the resource instance
 * white-listed. Copy: the custom value as a block of its own, freed by the
 * caller with nimb_os_free (none for an empty value); 0 or -100 when there
 * is one. */
typedef struct Lwm2mCustomValues {
  int (*Check)(int32_t objectId, int32_t instanceId, int32_t resourceId, int32_t resourceInstanceId);
  int (*Copy)(int32_t objectId, int32_t instanceId, int32_t resourceId, int32_t resourceInstanceId, uint8_t **value,
              uint32_t *size);
  /* A server's write of a white-listed value: 0 or -100 when taken. */
  int (*Write)(int32_t objectId, int32_t instanceId, int32_t resourceId, int32_t resourceInstanceId,
               const void *value, uint32_t size);
} Lwm2mCustomValues;
void lwm2m_custom_values_set(const Lwm2mCustomValues *values);
const Lwm2mCustomValues *lwm2m_custom_values(void);

/* path: object, instance, resource ids, pathLength of them used. Returns a
 * core_last_result code; the tree belongs to the caller. */
int tree_build_from_path(TreeNode **dest, const Lwm2mCoreData *core, int origin, const int32_t *path, int pathLength,
                         int filter);

typedef struct {
  char *Key;
  char *Value;
} QueryPair;
QueryPair *Lwm2mCore_SplitUpQuery(const char *query, int *count);
void Lwm2mCore_FreeQueryPairs(QueryPair *pairs, int count);
/* Each agent task has its own buffer: the text stays until that task's
 * next call. */
const char *Lwm2mCore_DebugPrintPath(int32_t objectId, int32_t instanceId, int32_t resourceId);
int8_t Lwm2mCore_ReadInt8(const uint8_t *buffer);
int16_t Lwm2mCore_ReadInt16(const uint8_t *buffer);
int32_t Lwm2mCore_ReadInt32(const uint8_t *buffer);
int64_t Lwm2mCore_ReadInt64(const uint8_t *buffer);

#ifdef __cplusplus
}
#endif

#endif
