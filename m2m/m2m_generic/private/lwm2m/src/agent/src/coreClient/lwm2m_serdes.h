/* Content serialisers (TLV, plain text, opaque): a data tree made into the
 * bytes of a CoAP payload and back, by content format. */
#ifndef LWM2M_SERDES_H
#define LWM2M_SERDES_H

#include <stdint.h>

#include "lwm2m_definition.h"
#include "lwm2m_tree_node.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  ContentType_PlainText = 0,
  ContentType_Opaque = 42,
  ContentType_PlainTextOma = 1541,
  ContentType_TlvOld = 1542,
  ContentType_OpaqueOma = 1544,
  ContentType_Tlv = 11542,
};

/* TLV element types (bits 7-6 of the first header byte). */
enum {
  TlvType_ObjectInstance = 0x00,
  TlvType_ResourceInstance = 0x40,
  TlvType_MultipleResource = 0x80,
  TlvType_ResourceWithValue = 0xC0,
};
#define TLV_HEADER_MAX 6

typedef int (*SerialiseObjectFn)(const TreeNode *node, int32_t objectId, uint8_t *buffer, int size);
typedef int (*SerialiseObjectInstanceFn)(const TreeNode *node, int32_t objectId, int32_t instanceId, uint8_t *buffer,
                                         int size);
typedef int (*SerialiseResourceFn)(const TreeNode *node, int32_t objectId, int32_t instanceId, int32_t resourceId,
                                   uint8_t *buffer, int size);
typedef int (*DeserialiseObjectFn)(TreeNode **dest, const DefinitionRegistry *registry, int32_t objectId,
                                   const uint8_t *payload, int length);
typedef int (*DeserialiseObjectInstanceFn)(TreeNode **dest, const DefinitionRegistry *registry, int32_t objectId,
                                           int32_t instanceId, const uint8_t *payload, int length);
typedef int (*DeserialiseResourceFn)(TreeNode **dest, const DefinitionRegistry *registry, int32_t objectId,
                                     int32_t instanceId, int32_t resourceId, const uint8_t *payload, int length);

typedef struct {
  SerialiseObjectFn SerialiseObject;
  SerialiseObjectInstanceFn SerialiseObjectInstance;
  SerialiseResourceFn SerialiseResource;
  DeserialiseObjectFn DeserialiseObject;
  DeserialiseObjectInstanceFn DeserialiseObjectInstance;
  DeserialiseResourceFn DeserialiseResource;
} SerdesOps;

extern const SerdesOps tlv_serdes_ops;
extern const SerdesOps plaintext_serdes_ops;
extern const SerdesOps opaque_serdes_ops;

const SerdesOps *serdes_lookup(int contentType);
int serdes_serialise_object(int contentType, const TreeNode *node, int32_t objectId, uint8_t *buffer, int size);
int serdes_serialise_object_instance(int contentType, const TreeNode *node, int32_t objectId, int32_t instanceId,
                                     uint8_t *buffer, int size);
int serdes_serialise_resource(int contentType, const TreeNode *node, int32_t objectId, int32_t instanceId,
                              int32_t resourceId, uint8_t *buffer, int size);
int serdes_deserialise_object(int contentType, TreeNode **dest, const DefinitionRegistry *registry, int32_t objectId,
                              const uint8_t *payload, int length);
int serdes_deserialise_object_instance(int contentType, TreeNode **dest, const DefinitionRegistry *registry,
                                       int32_t objectId, int32_t instanceId, const uint8_t *payload, int length);
int serdes_deserialise_resource(int contentType, TreeNode **dest, const DefinitionRegistry *registry,
                                int32_t objectId, int32_t instanceId, int32_t resourceId, const uint8_t *payload,
                                int length);

/* TLV building blocks. */
int tlv_encode_header(uint8_t *buffer, int type, int identifier, int length);
int tlv_encode_element(uint8_t *buffer, int bufferSize, int type, int identifier, const uint8_t *value,
                       int valueLength);
int tlv_encode_integer(int64_t value, uint8_t *buffer);
int tlv_encode_float(double value, uint8_t *buffer);
int tlv_decode_header(int *type, int *identifier, int *length, const uint8_t *buffer, int bufferLength);
int tlv_decode_integer(int64_t *value, const uint8_t *buffer, int length);
int tlv_decode_float(double *value, const uint8_t *buffer, int length);
int tlv_decode_object_link(uint16_t *objectId, uint16_t *instanceId, const uint8_t *buffer, int length);

#ifdef __cplusplus
}
#endif

#endif
