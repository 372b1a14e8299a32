// Opaque: one single-instance opaque resource as its raw bytes.
#include <string.h>

#include "lwm2m_serdes.h"

#define LWM2M_SRC "lwm2m_opaque"
#include "ostra_lwm2m_utils_debug.h"

namespace {

int opaque_serialise_resource(const TreeNode *node, int32_t, int32_t, int32_t, uint8_t *buffer, int size) {
  if (!node || node->Type != Lwm2mTreeNodeType_Resource) {
    LWM2M_ERR("ERROR: Resource node type expected. Received %d", static_cast<int>(tree_node_get_type(node)));
    return -4;
  }
  auto *d = static_cast<const ResourceDefinition *>(node->Definition);
  if (!d || d->Type != ResourceTypeEnum_TypeOpaque) {
    LWM2M_ERR("ERROR: opaque data format requested, but the requested resource is not of opaque type");
    return -2;
  }
  if (d->MaximumInstances > 1) {
    LWM2M_ERR("ERROR: opaque only works on singular resources!!");
    return -2;
  }
  TreeNode *ri = tree_node_first_child(node);
  if (!ri || ri->ID != 0) {
    LWM2M_ERR("ERROR: resource instance ID of single instance resource must be 0");
    return -3;
  }
  uint16_t len = 0;
  const uint8_t *v = tree_node_get_value(ri, &len);
  if (!buffer || len > size) {
    LWM2M_ERR("ERROR: Buffer is not large enough to serialise resource");
    return -1;
  }
  if (len) memcpy(buffer, v, len);
  return len;
}

int opaque_deserialise_resource(TreeNode **dest, const DefinitionRegistry *registry, int32_t o, int32_t, int32_t r,
                                const uint8_t *payload, int length) {
  if (!dest || length < 0 || length > 0xFFFF || (length && !payload)) return -1;
  *dest = nullptr;
  ResourceDefinition *d = definition_lookup_resource(registry, o, r);
  if (!d) {
    LWM2M_ERR("ERROR: Failed to determine resource definition Object %d Resource %d", static_cast<int>(o),
              static_cast<int>(r));
    return -1;
  }
  if (d->Type != ResourceTypeEnum_TypeOpaque) {
    LWM2M_ERR("ERROR: opaque data format requested, but the requested resource is not of opaque type");
    return -2;
  }
  TreeNode *node = tree_node_new();
  TreeNode *ri = tree_node_new();
  if (!node || !ri || tree_node_set_value(ri, payload, static_cast<uint16_t>(length)) != 0) {
    tree_node_delete(node);
    tree_node_delete(ri);
    return -1;
  }
  node->Type = Lwm2mTreeNodeType_Resource;
  node->ID = r;
  node->Definition = d;
  ri->Type = Lwm2mTreeNodeType_ResourceInstance;
  ri->ID = 0;
  ri->Definition = d;
  tree_node_add_child(node, ri);
  *dest = node;
  return length;
}

}  // namespace

extern "C" const SerdesOps opaque_serdes_ops = {
    nullptr, nullptr, opaque_serialise_resource, nullptr, nullptr, opaque_deserialise_resource,
};
