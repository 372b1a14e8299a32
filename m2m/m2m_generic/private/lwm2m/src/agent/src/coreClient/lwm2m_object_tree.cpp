// The object tree: which objects, instances, resources and resource
// instances exist now; ids are 16-bit here.
#include <string.h>

#include "lwm2m_tree_node.h"

#define LWM2M_SRC "lwm2m_object_tree"
#include "ostra_lwm2m_utils_debug.h"

namespace {

TreeNode *child_with_id(const TreeNode *parent, int32_t id) {
  if (!parent) return nullptr;
  for (TreeNode *c = tree_node_first_child(parent); c; c = tree_node_next_child(parent, c))
    if (c->ID == id) return c;
  return nullptr;
}

int32_t id16(int32_t id) { return static_cast<int32_t>(static_cast<uint16_t>(id)); }

// Walks the path's given levels (up to the first -1, at most `depth`).
TreeNode *walk(const ObjectTree *tree, const int32_t *ids, int depth) {
  if (!tree) return nullptr;
  TreeNode *n = tree->Root;
  for (int i = 0; i < depth && n; i++) n = child_with_id(n, id16(ids[i]));
  return n;
}

// Creates the missing levels down to `depth`; -1 when the deepest level
// existed already and `fail_if_exists`.
int add(ObjectTree *tree, const int32_t *ids, int depth, bool fail_if_exists) {
  if (!tree) return -1;
  TreeNode *n = tree->Root;
  for (int i = 0; i < depth; i++) {
    if (ids[i] < 0) return -1;
    TreeNode *c = child_with_id(n, id16(ids[i]));
    if (!c) {
      c = tree_node_new();
      if (!c) return -1;
      c->ID = id16(ids[i]);
      c->Type = Lwm2mTreeNodeType_Object - i;
      tree_node_add_child(n, c);
    } else if (i == depth - 1 && fail_if_exists) {
      return -1;
    }
    n = c;
  }
  return 0;
}

int depth_of(const int32_t *ids) {
  int d = 0;
  while (d < 4 && ids[d] != -1) d++;
  return d;
}

int32_t next(const ObjectTree *tree, int32_t *ids, int level) {
  TreeNode *parent = walk(tree, ids, level);
  if (!parent) return -1;
  TreeNode *c;
  if (ids[level] == -1) {
    c = tree_node_first_child(parent);
  } else {
    c = child_with_id(parent, id16(ids[level]));
    c = c ? tree_node_next_child(parent, c) : nullptr;
  }
  ids[level] = c ? c->ID : -1;
  return ids[level];
}

}  // namespace

extern "C" {

ObjectTree *object_tree_create(void) {
  auto *t = static_cast<ObjectTree *>(nimb_os_malloc(sizeof(ObjectTree)));
  if (!t) return nullptr;
  t->Root = tree_node_new();
  if (!t->Root) {
    nimb_os_free(t);
    return nullptr;
  }
  t->Root->Type = Lwm2mTreeNodeType_Root;
  return t;
}

void object_tree_destroy(ObjectTree *tree) {
  if (!tree) return;
  tree_node_delete(tree->Root);
  nimb_os_free(tree);
}

int object_tree_add_object(ObjectTree *tree, int32_t objectId) {
  int32_t ids[] = {objectId};
  return add(tree, ids, 1, true);
}

int object_tree_add_instance(ObjectTree *tree, int32_t objectId, int32_t instanceId) {
  int32_t ids[] = {objectId, instanceId};
  return add(tree, ids, 2, true);
}

int object_tree_add_resource(ObjectTree *tree, int32_t objectId, int32_t instanceId, int32_t resourceId) {
  int32_t ids[] = {objectId, instanceId, resourceId};
  return add(tree, ids, 3, true);
}

int object_tree_add_resource_instance(ObjectTree *tree, int32_t objectId, int32_t instanceId, int32_t resourceId,
                                      int32_t resourceInstanceId) {
  int32_t ids[] = {objectId, instanceId, resourceId, resourceInstanceId};
  return add(tree, ids, 4, false);
}

TreeNode *object_tree_find(const ObjectTree *tree, int32_t objectId, int32_t instanceId, int32_t resourceId,
                           int32_t resourceInstanceId) {
  int32_t ids[] = {objectId, instanceId, resourceId, resourceInstanceId};
  int d = depth_of(ids);
  return d ? walk(tree, ids, d) : nullptr;
}

int object_tree_exists(const ObjectTree *tree, int32_t objectId, int32_t instanceId, int32_t resourceId,
                       int32_t resourceInstanceId) {
  return object_tree_find(tree, objectId, instanceId, resourceId, resourceInstanceId) != nullptr;
}

int object_tree_remove(ObjectTree *tree, int32_t objectId, int32_t instanceId, int32_t resourceId,
                       int32_t resourceInstanceId) {
  TreeNode *n = object_tree_find(tree, objectId, instanceId, resourceId, resourceInstanceId);
  if (!n) return -1;
  tree_node_delete(n);
  return 0;
}

int32_t object_tree_next_object(const ObjectTree *tree, ObjectTreeIterator *it) {
  return it ? next(tree, &it->ObjectID, 0) : -1;
}
int32_t object_tree_next_instance(const ObjectTree *tree, ObjectTreeIterator *it) {
  return it ? next(tree, &it->ObjectID, 1) : -1;
}
int32_t object_tree_next_resource(const ObjectTree *tree, ObjectTreeIterator *it) {
  return it ? next(tree, &it->ObjectID, 2) : -1;
}
int32_t object_tree_next_resource_instance(const ObjectTree *tree, ObjectTreeIterator *it) {
  return it ? next(tree, &it->ObjectID, 3) : -1;
}

int object_tree_count_instances(const ObjectTree *tree, int32_t objectId) {
  TreeNode *n = object_tree_find(tree, objectId, -1, -1, -1);
  if (!n) {
    LWM2M_ERR("Could not count object instances for object %d: the object does not exists.",
              static_cast<int>(objectId));
    return 0;
  }
  return tree_node_child_count(n);
}

int object_tree_count_resources(const ObjectTree *tree, int32_t objectId, int32_t instanceId) {
  TreeNode *n = instanceId == -1 ? nullptr : object_tree_find(tree, objectId, instanceId, -1, -1);
  if (!n) {
    LWM2M_ERR("Could not count resources for object instance %d/&d: the object instance does not exists.",
              static_cast<int>(objectId));
    return 0;
  }
  return tree_node_child_count(n);
}

int object_tree_count_resource_instances(const ObjectTree *tree, int32_t objectId, int32_t instanceId,
                                         int32_t resourceId) {
  TreeNode *n = instanceId == -1 || resourceId == -1 ? nullptr : object_tree_find(tree, objectId, instanceId, resourceId, -1);
  if (!n) {
    LWM2M_ERR("Could not count resource instances for resource %d/&d/%d: the resource does not exists.",
              static_cast<int>(objectId), static_cast<int>(instanceId));
    return 0;
  }
  return tree_node_child_count(n);
}

}  // extern "C"
