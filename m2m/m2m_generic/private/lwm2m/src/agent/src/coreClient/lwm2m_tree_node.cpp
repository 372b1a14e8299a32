// The data tree's nodes: children kept in ascending id order, values owned.
#include <string.h>

#include "lwm2m_tree_node.h"
#include "nimb_os.h"

extern "C" {

TreeNode *tree_node_new(void) {
  auto *n = static_cast<TreeNode *>(nimb_os_malloc(sizeof(TreeNode)));
  if (!n) return nullptr;
  memset(n, 0, sizeof *n);
  lwm2m_list_init(&n->list);
  lwm2m_list_init(&n->Children);
  n->Type = Lwm2mTreeNodeType_Unspecified;
  n->ID = -1;
  return n;
}

int tree_node_set_type(TreeNode *node, int32_t type) {
  if (!node || type < 0 || type > Lwm2mTreeNodeType_Unspecified) return -1;
  node->Type = type;
  return 0;
}

int32_t tree_node_get_type(const TreeNode *node) { return node ? node->Type : Lwm2mTreeNodeType_Unspecified; }

int tree_node_set_id(TreeNode *node, int32_t id) {
  if (!node) return -1;
  node->ID = id;
  return 0;
}

int32_t tree_node_get_id(const TreeNode *node) { return node ? node->ID : -1; }

int tree_node_set_definition(TreeNode *node, void *definition) {
  if (!node || !definition) return -1;
  node->Definition = definition;
  return 0;
}

void *tree_node_get_definition(const TreeNode *node) { return node ? node->Definition : nullptr; }

int tree_node_set_value(TreeNode *node, const void *value, uint16_t length) {
  if (!node || (length && !value)) return -1;
  if (length != node->Length || !node->Value) {
    // One spare byte keeps a string value terminated for its readers.
    auto *b = static_cast<uint8_t *>(nimb_os_realloc(node->Value, static_cast<uint32_t>(length) + 1u));
    if (!b) return -1;
    node->Value = b;
    node->Length = length;
  }
  if (length) memcpy(node->Value, value, length);
  node->Value[length] = 0;
  return 0;
}

const uint8_t *tree_node_get_value(const TreeNode *node, uint16_t *length) {
  if (length) *length = node ? node->Length : 0;
  return node ? node->Value : nullptr;
}

int tree_node_add_child(TreeNode *parent, TreeNode *child) {
  if (!parent || !child) return -1;
  child->Parent = parent;
  Lwm2mList *at = &parent->Children;
  LWM2M_LIST_FOR(TreeNode, c, &parent->Children)
  if (c->ID <= child->ID) at = &c->list;
  lwm2m_list_insert_after(at, &child->list);
  return 0;
}

TreeNode *tree_node_first_child(const TreeNode *parent) {
  if (!parent || lwm2m_list_empty(&parent->Children)) return nullptr;
  return reinterpret_cast<TreeNode *>(parent->Children.next);
}

TreeNode *tree_node_next_child(const TreeNode *parent, const TreeNode *child) {
  if (!parent || !child || child->list.next == &parent->Children) return nullptr;
  return reinterpret_cast<TreeNode *>(child->list.next);
}

int tree_node_child_count(const TreeNode *parent) {
  int n = 0;
  for (TreeNode *c = tree_node_first_child(parent); c; c = tree_node_next_child(parent, c)) n++;
  return n;
}

bool tree_node_has_children(const TreeNode *parent) { return tree_node_first_child(parent) != nullptr; }

void tree_node_delete_single(TreeNode *node) {
  if (!node) return;
  lwm2m_list_remove(&node->list);
  nimb_os_free(node->Value);
  nimb_os_free(node);
}

void tree_node_delete(TreeNode *node) {
  if (!node) return;
  while (TreeNode *c = tree_node_first_child(node)) tree_node_delete(c);
  tree_node_delete_single(node);
}

TreeNode *tree_node_clone(const TreeNode *source) {
  if (!source) return nullptr;
  TreeNode *n = tree_node_new();
  if (!n) return nullptr;
  n->Type = source->Type;
  n->ID = source->ID;
  n->Definition = source->Definition;
  n->Create = source->Create;
  n->Replace = source->Replace;
  if (source->Value && tree_node_set_value(n, source->Value, source->Length) != 0) {
    tree_node_delete(n);
    return nullptr;
  }
  for (TreeNode *c = tree_node_first_child(source); c; c = tree_node_next_child(source, c)) {
    TreeNode *cc = tree_node_clone(c);
    if (!cc) {
      tree_node_delete(n);
      return nullptr;
    }
    tree_node_add_child(n, cc);
  }
  return n;
}

}  // extern "C"
