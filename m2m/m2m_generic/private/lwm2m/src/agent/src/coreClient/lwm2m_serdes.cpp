// The content-format table and the dispatch to each format's slots.
#include "lwm2m_serdes.h"

#define LWM2M_SRC "lwm2m_serdes"
#include "ostra_lwm2m_utils_debug.h"

namespace {

struct serdes_row {
  int content_type;
  const SerdesOps *ops;
};

const serdes_row serdes_table[] = {
    {ContentType_Tlv, &tlv_serdes_ops},         {ContentType_TlvOld, &tlv_serdes_ops},
    {ContentType_PlainText, &plaintext_serdes_ops}, {ContentType_Opaque, &opaque_serdes_ops},
    {ContentType_PlainTextOma, &plaintext_serdes_ops}, {ContentType_OpaqueOma, &opaque_serdes_ops},
    {-1, nullptr},
};

}  // namespace

extern "C" {

const SerdesOps *serdes_lookup(int contentType) {
  for (const serdes_row *r = serdes_table; r->content_type != -1; r++)
    if (r->content_type == contentType) return r->ops;
  return nullptr;
}

int serdes_serialise_object(int contentType, const TreeNode *node, int32_t objectId, uint8_t *buffer, int size) {
  const SerdesOps *ops = serdes_lookup(contentType);
  if (!ops || !ops->SerialiseObject) {
    LWM2M_ERR("Object Serialiser not found for type %d\n", contentType);
    return -5;
  }
  return ops->SerialiseObject(node, objectId, buffer, size);
}

int serdes_serialise_object_instance(int contentType, const TreeNode *node, int32_t objectId, int32_t instanceId,
                                     uint8_t *buffer, int size) {
  const SerdesOps *ops = serdes_lookup(contentType);
  if (!ops || !ops->SerialiseObjectInstance) {
    LWM2M_ERR("ObjectInstance Serialiser not found for type %d\n", contentType);
    return -5;
  }
  return ops->SerialiseObjectInstance(node, objectId, instanceId, buffer, size);
}

int serdes_serialise_resource(int contentType, const TreeNode *node, int32_t objectId, int32_t instanceId,
                              int32_t resourceId, uint8_t *buffer, int size) {
  const SerdesOps *ops = serdes_lookup(contentType);
  if (!ops || !ops->SerialiseResource) {
    LWM2M_ERR("Resource Serialiser not found for type %d\n", contentType);
    return -5;
  }
  return ops->SerialiseResource(node, objectId, instanceId, resourceId, buffer, size);
}

int serdes_deserialise_object(int contentType, TreeNode **dest, const DefinitionRegistry *registry, int32_t objectId,
                              const uint8_t *payload, int length) {
  const SerdesOps *ops = serdes_lookup(contentType);
  if (!ops || !ops->DeserialiseObject) {
    LWM2M_ERR("Deserialiser not found for type %d", contentType);
    return -1;
  }
  return ops->DeserialiseObject(dest, registry, objectId, payload, length);
}

int serdes_deserialise_object_instance(int contentType, TreeNode **dest, const DefinitionRegistry *registry,
                                       int32_t objectId, int32_t instanceId, const uint8_t *payload, int length) {
  const SerdesOps *ops = serdes_lookup(contentType);
  if (!ops || !ops->DeserialiseObjectInstance) {
    LWM2M_ERR("Deserialiser not found for type %d", contentType);
    return -1;
  }
  return ops->DeserialiseObjectInstance(dest, registry, objectId, instanceId, payload, length);
}

int serdes_deserialise_resource(int contentType, TreeNode **dest, const DefinitionRegistry *registry,
                                int32_t objectId, int32_t instanceId, int32_t resourceId, const uint8_t *payload,
                                int length) {
  const SerdesOps *ops = serdes_lookup(contentType);
  if (!ops || !ops->DeserialiseResource) {
    LWM2M_ERR("Deserialiser not found for type %d", contentType);
    return -1;
  }
  return ops->DeserialiseResource(dest, registry, objectId, instanceId, resourceId, payload, length);
}

}  // extern "C"
