// Plain text: one single-instance resource as its text.
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lwm2m_serdes.h"

#define LWM2M_SRC "lwm2m_plaintext"
#include "ostra_lwm2m_utils_debug.h"

namespace {

// A formatted value that does not fit the output is refused, never cut.
int put(char *, int size, int n) { return n < 0 || n >= size ? -1 : n; }

int plaintext_serialise_resource(const TreeNode *node, int32_t, int32_t, int32_t, uint8_t *buffer, int size) {
  if (!node || node->Type != Lwm2mTreeNodeType_Resource) {
    LWM2M_ERR("ERROR: Resource node type expected. Received %d", static_cast<int>(tree_node_get_type(node)));
    return -4;
  }
  auto *d = static_cast<const ResourceDefinition *>(node->Definition);
  if (!d || d->MaximumInstances > 1) {
    LWM2M_ERR("ERROR: plain text only works on singular resources!!");
    return -2;
  }
  TreeNode *ri = tree_node_first_child(node);
  if (!ri || ri->ID != 0) {
    LWM2M_ERR("ERROR: resource instance ID of single instance resource must be 0");
    return -3;
  }
  if (ri->Type != Lwm2mTreeNodeType_ResourceInstance) {
    LWM2M_ERR("ERROR: Resource Instance node type expected. Received %d", static_cast<int>(ri->Type));
    return -1;
  }
  if (!buffer || size < 1) return -1;
  auto *out = reinterpret_cast<char *>(buffer);
  uint16_t len = 0;
  const uint8_t *v = tree_node_get_value(ri, &len);
  switch (d->Type) {
  case ResourceTypeEnum_TypeString:
    if (len + 1 > size) return -1;
    if (len) memcpy(out, v, len);
    out[len] = 0;
    return static_cast<int>(strlen(out));
  case ResourceTypeEnum_TypeBoolean:
    return put(out, size, snprintf(out, static_cast<size_t>(size), "%s", len && v[0] ? "1" : "0"));
  case ResourceTypeEnum_TypeInteger:
  case ResourceTypeEnum_TypeTime: {
    int64_t x;
    if (len == 1) x = static_cast<int8_t>(v[0]);
    else if (len == 2) { int16_t y; memcpy(&y, v, 2); x = y; }
    else if (len == 4) { int32_t y; memcpy(&y, v, 4); x = y; }
    else if (len == 8) memcpy(&x, v, 8);
    else return 0;
    return put(out, size, snprintf(out, static_cast<size_t>(size), "%" PRId64, x));
  }
  case ResourceTypeEnum_TypeFloat: {
    double x;
    if (len == 4) { float f; memcpy(&f, v, 4); x = f; }
    else if (len == 8) memcpy(&x, v, 8);
    else {
      LWM2M_ERR("ERROR: invalid length for float");
      return 0;
    }
    return put(out, size, snprintf(out, static_cast<size_t>(size), "%f", x));
  }
  case ResourceTypeEnum_TypeObjectLink: {
    if (len != 4) return -1;
    uint16_t link[2];
    memcpy(link, v, 4);
    return put(out, size, snprintf(out, static_cast<size_t>(size), "%d:%d", link[0], link[1]));
  }
  case ResourceTypeEnum_TypeOpaque:
    LWM2M_ERR("ERROR: Opaque is not supported for plain text mode");
    return -2;
  default:
    LWM2M_ERR("ERROR: unknown type: %d", d->Type);
    return -1;
  }
}

// The whole text must be the number: "12abc" is no integer.
bool whole(const char *text, const char *end) { return end != text && *end == 0; }

int plaintext_deserialise_resource(TreeNode **dest, const DefinitionRegistry *registry, int32_t o, int32_t, int32_t r,
                                   const uint8_t *payload, int length) {
  if (!dest || length < 0 || length > 0xFFFF || (length && !payload)) return -1;
  *dest = nullptr;
  ResourceDefinition *d = definition_lookup_resource(registry, o, r);
  if (!d) {
    LWM2M_ERR("ERROR: Failed to determine resource definition Object %d Resource %d", static_cast<int>(o),
              static_cast<int>(r));
    return -1;
  }
  char text[64];
  bool fits = length < static_cast<int>(sizeof text);
  if (fits) {
    if (length) memcpy(text, payload, static_cast<size_t>(length));
    text[length] = 0;
  }
  uint8_t scratch[8];
  const uint8_t *value = scratch;
  int n = 0, result = 0;
  switch (d->Type) {
  case ResourceTypeEnum_TypeInteger:
  case ResourceTypeEnum_TypeTime: {
    char *end = nullptr;
    errno = 0;
    long long x = fits ? strtoll(text, &end, 0) : 0;
    if (!fits || !whole(text, end) || errno == ERANGE) {
      result = -1;
      break;
    }
    int64_t y = x;
    memcpy(scratch, &y, 8);
    n = 8;
    break;
  }
  case ResourceTypeEnum_TypeBoolean:
    if (length != 1 || (payload[0] != '0' && payload[0] != '1')) {
      LWM2M_ERR("ERROR: %s is not a valid boolean value", fits ? text : "(long text)");
      result = -1;
      break;
    }
    scratch[0] = payload[0] == '1';
    n = 1;
    break;
  case ResourceTypeEnum_TypeFloat: {
    char *end = nullptr;
    double x = fits ? strtod(text, &end) : 0;
    if (!fits || !whole(text, end)) {
      result = -1;
      break;
    }
    memcpy(scratch, &x, 8);
    n = 8;
    break;
  }
  case ResourceTypeEnum_TypeString:
    value = payload;
    n = length;
    break;
  case ResourceTypeEnum_TypeObjectLink: {
    char *end = nullptr;
    long a = fits ? strtol(text, &end, 10) : -1;
    long b = -1;
    if (fits && end != text && *end == ':') {
      char *s = end + 1;
      b = strtol(s, &end, 10);
      if (!whole(s, end)) b = -1;
    }
    if (a < 0 || a > 0xFFFF || b < 0 || b > 0xFFFF) {
      result = -1;
      break;
    }
    uint16_t link[2] = {static_cast<uint16_t>(a), static_cast<uint16_t>(b)};
    memcpy(scratch, link, 4);
    n = 4;
    break;
  }
  case ResourceTypeEnum_TypeOpaque:
    LWM2M_ERR("Opaque is not supported for plain text");
    return -2;
  default:
    LWM2M_ERR("ERROR: unknown type: %d", d->Type);
    return -1;
  }
  if (result < 0) return result;
  TreeNode *node = tree_node_new();
  TreeNode *ri = tree_node_new();
  if (!node || !ri || tree_node_set_value(ri, value, static_cast<uint16_t>(n)) != 0) {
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
  return 0;
}

}  // namespace

extern "C" const SerdesOps plaintext_serdes_ops = {
    nullptr, nullptr, plaintext_serialise_resource, nullptr, nullptr, plaintext_deserialise_resource,
};
