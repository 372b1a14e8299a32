// The LwM2M TLV format: headers, values, and the four levels of the data
// tree in both directions.
#include <string.h>

#include "lwm2m_serdes.h"

#define LWM2M_SRC "lwm2m_tlv"
#include "ostra_lwm2m_utils_debug.h"

namespace {

const ResourceDefinition *rdef(const TreeNode *n) { return static_cast<const ResourceDefinition *>(n->Definition); }

int64_t read_native_int(const uint8_t *v, uint16_t len, bool *ok) {
  *ok = true;
  switch (len) {
  case 1: return static_cast<int8_t>(v[0]);
  case 2: { int16_t x; memcpy(&x, v, 2); return x; }
  case 4: { int32_t x; memcpy(&x, v, 4); return x; }
  case 8: { int64_t x; memcpy(&x, v, 8); return x; }
  default: *ok = false; return 0;
  }
}

int serialise_resource_instance(const TreeNode *node, const ResourceDefinition *d, int32_t o, int32_t i, int32_t r,
                                int32_t ri, uint8_t *out, int size) {
  if (node->Type != Lwm2mTreeNodeType_ResourceInstance) {
    LWM2M_ERR("Resource Instance node type expected. Received %d", static_cast<int>(node->Type));
    return -1;
  }
  uint16_t len = 0;
  const uint8_t *v = tree_node_get_value(node, &len);
  // A white-listed resource instance without value is sent as the empty
  // value of its type.
  const Lwm2mCustomValues *cv = lwm2m_custom_values();
  bool listed = (!v || !len) && cv && cv->Check && cv->Check(o, i, r, ri) == 0;
  if (!v && !listed && d->Type != ResourceTypeEnum_TypeString && d->Type != ResourceTypeEnum_TypeOpaque) {
    LWM2M_ERR("Resource instance value is NULL: /%d/%d/%d/%d", static_cast<int>(o), static_cast<int>(i),
              static_cast<int>(r), static_cast<int>(ri));
    return -1;
  }
  int type = d->MaximumInstances <= 1 ? TlvType_ResourceWithValue : TlvType_ResourceInstance;
  int id = d->MaximumInstances <= 1 ? static_cast<int>(r) : static_cast<int>(ri);
  uint8_t scratch[8];
  const uint8_t *value = scratch;
  int n = 0;
  bool ok;
  switch (d->Type) {
  case ResourceTypeEnum_TypeInteger:
  case ResourceTypeEnum_TypeTime: {
    int64_t x = listed ? 0 : read_native_int(v, len, &ok);
    if (listed) ok = true;
    if (!ok) {
      LWM2M_ERR("Invalid length for int: %d", len);
      return -1;
    }
    n = tlv_encode_integer(x, scratch);
    break;
  }
  case ResourceTypeEnum_TypeFloat:
    if (listed) {
      n = tlv_encode_float(0.0, scratch);
    } else if (len == 4) {
      float f;
      memcpy(&f, v, 4);
      n = tlv_encode_float(f, scratch);
    } else if (len == 8) {
      double f;
      memcpy(&f, v, 8);
      n = tlv_encode_float(f, scratch);
    } else {
      LWM2M_ERR("Invalid length for float: %d", len);
      return -1;
    }
    break;
  case ResourceTypeEnum_TypeBoolean:
    if (listed) {
      n = tlv_encode_integer(0, scratch);
      break;
    }
    if (len < 1) {
      LWM2M_ERR("Invalid length for int: %d", len);
      return -1;
    }
    n = tlv_encode_integer(static_cast<uint32_t>(v[0]), scratch);
    break;
  case ResourceTypeEnum_TypeString:
  case ResourceTypeEnum_TypeOpaque:
    value = v;
    n = v ? len : 0;
    break;
  case ResourceTypeEnum_TypeObjectLink: {
    // A white-listed link without value goes out as an empty value.
    if (listed) break;
    if (len != 4) {
      LWM2M_ERR("Invalid length for int: %d", len);
      return -1;
    }
    uint16_t link[2];
    memcpy(link, v, 4);
    scratch[0] = static_cast<uint8_t>(link[0] >> 8);
    scratch[1] = static_cast<uint8_t>(link[0]);
    scratch[2] = static_cast<uint8_t>(link[1] >> 8);
    scratch[3] = static_cast<uint8_t>(link[1]);
    n = 4;
    break;
  }
  default:
    LWM2M_ERR("Unknown type: %d", d->Type);
    return -1;
  }
  return tlv_encode_element(out, size, type, id, value, n);
}

// Puts a header in front of `length` bytes already at `out`.
int wrap(uint8_t *out, int size, int type, int id, int length) {
  uint8_t header[TLV_HEADER_MAX];
  int hl = tlv_encode_header(header, type, id, length);
  if (hl < 0) {
    LWM2M_ERR("Failed to encode TLV header");
    return -1;
  }
  if (hl > size - length) {
    LWM2M_ERR("Output buffer is too small to encode data");
    return -1;
  }
  memmove(out + hl, out, static_cast<size_t>(length));
  memcpy(out, header, static_cast<size_t>(hl));
  return hl + length;
}

int tlv_serialise_resource(const TreeNode *node, int32_t o, int32_t i, int32_t r, uint8_t *out, int size) {
  if (!node || node->Type != Lwm2mTreeNodeType_Resource) {
    LWM2M_ERR("Resource node type expected. Received %d", static_cast<int>(tree_node_get_type(node)));
    return -1;
  }
  const ResourceDefinition *d = rdef(node);
  if (!d) {
    LWM2M_ERR("No resource definition for Object %d Instance %d Resource %d", static_cast<int>(o),
              static_cast<int>(i), static_cast<int>(r));
    return -1;
  }
  if (!out || size < 0) return -1;
  int total = 0;
  for (TreeNode *c = tree_node_first_child(node); c; c = tree_node_next_child(node, c)) {
    int n = serialise_resource_instance(c, d, o, i, r, c->ID, out + total, size - total);
    if (n < 1) {
      LWM2M_ERR("Failed to serialise resource instance /%d/%d/%d/%d valueLength = %d", static_cast<int>(o),
                static_cast<int>(i), static_cast<int>(r), static_cast<int>(c->ID), c->Length);
      return -1;
    }
    total += n;
  }
  if (d->MaximumInstances > 1) return wrap(out, size, TlvType_MultipleResource, static_cast<int>(r), total);
  return total;
}

int tlv_serialise_instance(const TreeNode *node, int32_t o, int32_t i, uint8_t *out, int size) {
  if (!node || node->Type != Lwm2mTreeNodeType_ObjectInstance) {
    LWM2M_ERR("Object instance node type expected. Received %d", static_cast<int>(tree_node_get_type(node)));
    return -1;
  }
  int total = 0;
  for (TreeNode *c = tree_node_first_child(node); c; c = tree_node_next_child(node, c)) {
    int n = tlv_serialise_resource(c, o, i, c->ID, out + total, size - total);
    if (n < 1) {
      LWM2M_ERR("Failed to serialise resource");
      return -1;
    }
    total += n;
  }
  return total;
}

int tlv_serialise_object(const TreeNode *node, int32_t o, uint8_t *out, int size) {
  if (!node || node->Type != Lwm2mTreeNodeType_Object) {
    LWM2M_ERR("Object node type expected. Received %d", static_cast<int>(tree_node_get_type(node)));
    return -1;
  }
  int total = 0;
  for (TreeNode *c = tree_node_first_child(node); c; c = tree_node_next_child(node, c)) {
    int n = tlv_serialise_instance(c, o, c->ID, out + total, size - total);
    if (n < 1) {
      LWM2M_ERR("Failed to serialise object instance");
      return -1;
    }
    n = wrap(out + total, size - total, TlvType_ObjectInstance, static_cast<int>(c->ID), n);
    if (n < 0) return -1;
    total += n;
  }
  return total;
}

// One element at `p`: its header and the value behind it must both lie in
// the `len` bytes given.
int element(const uint8_t *p, int len, int *type, int *id, int *vlen) {
  int hl = tlv_decode_header(type, id, vlen, p, len);
  if (hl < 0) return -1;
  if (*vlen > len - hl) return -1;
  return hl;
}

TreeNode *deserialise_resource_instance(const ResourceDefinition *d, int32_t o, int32_t i, int32_t r, int32_t ri,
                                        const uint8_t *v, int len) {
  LWM2M_DBG("Deserialize resource %d/%d/%d of type %d", static_cast<int>(o), static_cast<int>(i),
            static_cast<int>(r), d->Type);
  uint8_t scratch[8];
  const uint8_t *value = scratch;
  int n = 0;
  switch (d->Type) {
  case ResourceTypeEnum_TypeInteger:
  case ResourceTypeEnum_TypeTime:
  case ResourceTypeEnum_TypeBoolean: {
    int64_t x;
    if (tlv_decode_integer(&x, v, len) < 0) {
      LWM2M_ERR("Failed Integer decoding for resource %d/%d/%d", static_cast<int>(o), static_cast<int>(i),
                static_cast<int>(r));
      return nullptr;
    }
    if (d->Type == ResourceTypeEnum_TypeBoolean) {
      scratch[0] = x != 0;
      n = 1;
    } else {
      memcpy(scratch, &x, 8);
      n = 8;
    }
    break;
  }
  case ResourceTypeEnum_TypeFloat: {
    double x;
    if (tlv_decode_float(&x, v, len) < 0) return nullptr;
    memcpy(scratch, &x, 8);
    n = 8;
    break;
  }
  case ResourceTypeEnum_TypeString:
  case ResourceTypeEnum_TypeOpaque:
    if (len > 0xFFFF) return nullptr;
    value = v;
    n = len;
    break;
  case ResourceTypeEnum_TypeObjectLink: {
    uint16_t link[2];
    if (tlv_decode_object_link(&link[0], &link[1], v, len) < 0) return nullptr;
    memcpy(scratch, link, 4);
    n = 4;
    break;
  }
  default:
    LWM2M_ERR("Unknown type: %d", d->Type);
    return nullptr;
  }
  TreeNode *node = tree_node_new();
  if (!node) return nullptr;
  node->Type = Lwm2mTreeNodeType_ResourceInstance;
  node->ID = ri;
  node->Definition = const_cast<ResourceDefinition *>(d);
  if (tree_node_set_value(node, value, static_cast<uint16_t>(n)) != 0) {
    tree_node_delete(node);
    return nullptr;
  }
  return node;
}

bool has_child(const TreeNode *parent, int32_t id) {
  for (TreeNode *c = tree_node_first_child(parent); c; c = tree_node_next_child(parent, c))
    if (c->ID == id) return true;
  return false;
}

// Returns the bytes consumed (header and value), or -1.
int tlv_deserialise_resource_at(TreeNode **dest, const DefinitionRegistry *registry, int32_t o, int32_t i, int32_t r,
                                const uint8_t *p, int len) {
  if (!dest || !p || len < 0) return -1;
  *dest = nullptr;
  ResourceDefinition *d = definition_lookup_resource(registry, o, r);
  if (!d) {
    LWM2M_ERR("Failed to determine resource definition Object %d Resource %d", static_cast<int>(o),
              static_cast<int>(r));
    return -1;
  }
  int type, id, vlen;
  int hl = tlv_decode_header(&type, &id, &vlen, p, len);
  if (hl < 0) {
    LWM2M_ERR("Failed to decode TLV header");
    return -1;
  }
  if ((type != TlvType_ResourceWithValue && type != TlvType_MultipleResource) || id != r) {
    LWM2M_ERR("Malformed TLV, unexpected type 0x%X, ident 0x%X resource length %d header len %d",
              static_cast<unsigned>(type), static_cast<unsigned>(id), vlen, hl);
    return -1;
  }
  if (vlen > len - hl) {
    LWM2M_ERR("Cannot deserialise resource, buffer too short");
    return -1;
  }
  TreeNode *node = tree_node_new();
  if (!node) return -1;
  node->Type = Lwm2mTreeNodeType_Resource;
  node->ID = r;
  node->Definition = d;
  if (type == TlvType_ResourceWithValue) {
    TreeNode *c = deserialise_resource_instance(d, o, i, r, 0, p + hl, vlen);
    if (!c) {
      tree_node_delete(node);
      return -1;
    }
    tree_node_add_child(node, c);
  } else {
    const uint8_t *q = p + hl;
    int left = vlen, count = 0;
    while (left > 0) {
      int t, ri, l;
      int h = element(q, left, &t, &ri, &l);
      if (h < 0 || t != TlvType_ResourceInstance) {
        LWM2M_ERR(h < 0 ? "Cannot deserialise resource, buffer too short" : "Cannot deserialise resource, malformed tlv");
        tree_node_delete(node);
        return -1;
      }
      // More instances than the definition allows, or one id twice, would
      // leave the stored resource in a shape no reader expects.
      TreeNode *c = ++count > d->MaximumInstances || has_child(node, ri)
                        ? nullptr
                        : deserialise_resource_instance(d, o, i, r, ri, q + h, l);
      if (!c) {
        LWM2M_ERR("Failed to deserialise resource instance");
        tree_node_delete(node);
        return -1;
      }
      tree_node_add_child(node, c);
      q += h + l;
      left -= h + l;
    }
  }
  *dest = node;
  return hl + vlen;
}

int tlv_deserialise_resource(TreeNode **dest, const DefinitionRegistry *registry, int32_t o, int32_t i, int32_t r,
                             const uint8_t *p, int len) {
  int n = tlv_deserialise_resource_at(dest, registry, o, i, r, p, len);
  // The whole payload is one resource; bytes behind it are refused.
  if (n >= 0 && n != len) {
    LWM2M_ERR("Malformed TLV, unexpected type 0x%X, ident 0x%X resource length %d header len %d", 0u, 0u, len, n);
    tree_node_delete(*dest);
    *dest = nullptr;
    return -1;
  }
  return n;
}

int tlv_deserialise_instance(TreeNode **dest, const DefinitionRegistry *registry, int32_t o, int32_t i,
                             const uint8_t *p, int len) {
  if (!dest || len < 0 || (len && !p)) return -1;
  *dest = nullptr;
  ObjectDefinition *od = definition_lookup_object(registry, o);
  if (!od) {
    LWM2M_ERR("Failed to determine object definition Object %d", static_cast<int>(o));
    return -1;
  }
  TreeNode *node = tree_node_new();
  if (!node) return -1;
  node->Type = Lwm2mTreeNodeType_ObjectInstance;
  node->ID = i;
  node->Definition = od;
  int pos = 0;
  bool in_header = false;
  while (pos < len) {
    int t, id, l;
    int h = element(p + pos, len - pos, &t, &id, &l);
    if (h < 0) {
      LWM2M_ERR("Failed to decode TLV header");
      tree_node_delete(node);
      return -1;
    }
    if (t == TlvType_ObjectInstance) {
      // One instance header may frame the resources; an instance inside an
      // instance is deeper than an object instance goes.
      if (in_header || id != i) {
        LWM2M_ERR("Object instance ID specified in TLV object instance header(%d) does not match ID specified in path(%d)",
                  id, static_cast<int>(i));
        tree_node_delete(node);
        return -1;
      }
      in_header = true;
      pos += h;
      continue;
    }
    TreeNode *c = nullptr;
    int n = t == TlvType_ResourceInstance || has_child(node, id)
                ? -1
                : tlv_deserialise_resource_at(&c, registry, o, i, id, p + pos, h + l);
    if (n < 0) {
      tree_node_delete(node);
      return -1;
    }
    tree_node_add_child(node, c);
    pos += n;
  }
  *dest = node;
  return pos;
}

int tlv_deserialise_object(TreeNode **dest, const DefinitionRegistry *registry, int32_t o, const uint8_t *p,
                           int len) {
  if (!dest || len < 0 || (len && !p)) return -1;
  *dest = nullptr;
  ObjectDefinition *od = definition_lookup_object(registry, o);
  if (!od) {
    LWM2M_ERR("Failed to determine resource definition Object %d", static_cast<int>(o));
    return -1;
  }
  TreeNode *node = tree_node_new();
  if (!node) return -1;
  node->Type = Lwm2mTreeNodeType_Object;
  node->ID = o;
  node->Definition = od;
  int pos = 0;
  while (pos < len) {
    int t, id, l;
    int h = element(p + pos, len - pos, &t, &id, &l);
    if (h < 0) {
      LWM2M_ERR("Failed to decode TLV header");
      tree_node_delete(node);
      return -1;
    }
    TreeNode *c = nullptr;
    if (t != TlvType_ObjectInstance) {
      if (pos != 0) {
        tree_node_delete(node);
        return -1;
      }
      int n = tlv_deserialise_instance(&c, registry, o, -1, p, len);
      if (n < 0) {
        tree_node_delete(node);
        return n;
      }
      tree_node_add_child(node, c);
      *dest = node;
      return 0;
    }
    // 65535 names no instance; each instance comes once.
    int n = id == 0xFFFF || has_child(node, id) ? -1 : tlv_deserialise_instance(&c, registry, o, id, p + pos + h, l);
    if (n < 0) {
      tree_node_delete(node);
      return n;
    }
    tree_node_add_child(node, c);
    pos += h + l;
  }
  *dest = node;
  return 0;
}

}  // namespace

extern "C" {

const SerdesOps tlv_serdes_ops = {
    tlv_serialise_object,   tlv_serialise_instance,   tlv_serialise_resource,
    tlv_deserialise_object, tlv_deserialise_instance, tlv_deserialise_resource,
};

int tlv_encode_header(uint8_t *buffer, int type, int identifier, int length) {
  if (!buffer) {
    LWM2M_ERR("Output buffer cannot be NULL");
    return -1;
  }
  if (length >= 16777216) {
    LWM2M_ERR("Length exceeds 24 bits");
    return -1;
  }
  if (length < 0) {
    LWM2M_ERR("Length is negative");
    return -1;
  }
  if (identifier < 0 || identifier > 0xFFFF) return -1;
  int n = 1;
  uint8_t first = static_cast<uint8_t>(type & 0xC0);
  if (identifier > 255) {
    first |= 0x20;
    buffer[n++] = static_cast<uint8_t>(identifier >> 8);
  }
  buffer[n++] = static_cast<uint8_t>(identifier);
  if (length <= 7) {
    first |= static_cast<uint8_t>(length);
  } else {
    int bytes = length <= 0xFF ? 1 : length <= 0xFFFF ? 2 : 3;
    first |= static_cast<uint8_t>(bytes << 3);
    for (int k = bytes - 1; k >= 0; k--) buffer[n++] = static_cast<uint8_t>(length >> (8 * k));
  }
  buffer[0] = first;
  return n;
}

int tlv_encode_element(uint8_t *buffer, int bufferSize, int type, int identifier, const uint8_t *value,
                       int valueLength) {
  if (!buffer || (!value && valueLength >= 1)) {
    LWM2M_ERR("Input or output buffers cannot be NULL");
    return -1;
  }
  uint8_t header[TLV_HEADER_MAX];
  int hl = tlv_encode_header(header, type, identifier, valueLength);
  if (hl < 0) {
    LWM2M_ERR("Failed to encode TLV header");
    return -1;
  }
  if (bufferSize < hl || valueLength > bufferSize - hl) {
    LWM2M_ERR("Output buffer is too small to encode data");
    return -1;
  }
  if (valueLength) memmove(buffer + hl, value, static_cast<size_t>(valueLength));
  memcpy(buffer, header, static_cast<size_t>(hl));
  return hl + valueLength;
}

int tlv_encode_integer(int64_t value, uint8_t *buffer) {
  if (!buffer) return -1;
  int n = value >= -128 && value <= 127 ? 1 : value >= -32768 && value <= 32767 ? 2
          : value >= -2147483647LL - 1 && value <= 2147483647LL                  ? 4
                                                                                 : 8;
  uint64_t u = static_cast<uint64_t>(value);
  for (int k = 0; k < n; k++) buffer[k] = static_cast<uint8_t>(u >> (8 * (n - 1 - k)));
  return n;
}

int tlv_encode_float(double value, uint8_t *buffer) {
  if (!buffer) return -1;
  float f = static_cast<float>(value);
  if (static_cast<double>(f) == value) {
    uint32_t u;
    memcpy(&u, &f, 4);
    for (int k = 0; k < 4; k++) buffer[k] = static_cast<uint8_t>(u >> (8 * (3 - k)));
    return 4;
  }
  uint64_t u;
  memcpy(&u, &value, 8);
  for (int k = 0; k < 8; k++) buffer[k] = static_cast<uint8_t>(u >> (8 * (7 - k)));
  return 8;
}

int tlv_decode_header(int *type, int *identifier, int *length, const uint8_t *buffer, int bufferLength) {
  if (!type || !identifier || !length || !buffer) {
    LWM2M_ERR("Input or output buffers cannot be NULL");
    return -1;
  }
  if (bufferLength < 2) {
    LWM2M_ERR("Buffer length is too small");
    return -1;
  }
  uint8_t first = buffer[0];
  int id_bytes = first & 0x20 ? 2 : 1;
  int len_bytes = (first >> 3) & 3;
  int hl = 1 + id_bytes + len_bytes;
  if (bufferLength < hl) {
    LWM2M_ERR("Buffer length is too small");
    return -1;
  }
  *type = first & 0xC0;
  *identifier = id_bytes == 2 ? (buffer[1] << 8) | buffer[2] : buffer[1];
  if (len_bytes == 0) {
    *length = first & 7;
  } else {
    int l = 0;
    for (int k = 0; k < len_bytes; k++) l = (l << 8) | buffer[1 + id_bytes + k];
    *length = l;
  }
  return hl;
}

int tlv_decode_integer(int64_t *value, const uint8_t *buffer, int length) {
  if (!value || !buffer || (length != 1 && length != 2 && length != 4 && length != 8)) {
    LWM2M_ERR("Invalid size, should be 1,2,4 or 8 bytes");
    return -1;
  }
  uint64_t u = buffer[0] & 0x80 ? ~0ull : 0ull;
  for (int k = 0; k < length; k++) u = (u << 8) | buffer[k];
  *value = static_cast<int64_t>(u);
  return length;
}

int tlv_decode_float(double *value, const uint8_t *buffer, int length) {
  if (!value || !buffer) {
    LWM2M_ERR("Input or ouput buffers cannot be NULL");
    return -1;
  }
  if (length == 4) {
    uint32_t u = 0;
    for (int k = 0; k < 4; k++) u = (u << 8) | buffer[k];
    float f;
    memcpy(&f, &u, 4);
    *value = f;
    return 4;
  }
  if (length == 8) {
    uint64_t u = 0;
    for (int k = 0; k < 8; k++) u = (u << 8) | buffer[k];
    memcpy(value, &u, 8);
    return 8;
  }
  LWM2M_ERR("Invalid size, should be either 4 or 8 bytes: received %d", length);
  return -1;
}

int tlv_decode_object_link(uint16_t *objectId, uint16_t *instanceId, const uint8_t *buffer, int length) {
  if (!objectId || !instanceId || !buffer || length != 4) {
    LWM2M_ERR("Invalid size, should be 4 bytes");
    return -1;
  }
  *objectId = static_cast<uint16_t>((buffer[0] << 8) | buffer[1]);
  *instanceId = static_cast<uint16_t>((buffer[2] << 8) | buffer[3]);
  return 4;
}

}  // extern "C"
