// The fuzz entries of the client core's data: the TLV, plain-text and
// opaque decoders, and the tree builder over a store the bytes fill.
// Whatever decodes encodes again, and that encoding decodes to itself.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "lwm2m_definition.h"
#include "lwm2m_fuzz.h"
#include "nimb_os.h"
#include "lwm2m_object_store.h"
#include "lwm2m_serdes.h"
#include "lwm2m_tree_node.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

const ResourceType kTypes[] = {ResourceTypeEnum_TypeString,  ResourceTypeEnum_TypeInteger,
                               ResourceTypeEnum_TypeFloat,   ResourceTypeEnum_TypeBoolean,
                               ResourceTypeEnum_TypeOpaque,  ResourceTypeEnum_TypeTime,
                               ResourceTypeEnum_TypeObjectLink, ResourceTypeEnum_TypeNone};

// Object 1: one single-instance resource of each type at ids 0 to 7, the
// same types multiple at 10 to 16 (at most 4 instances), 300 a string.
DefinitionRegistry *registry() {
  DefinitionRegistry *r = definition_registry_create();
  definition_define_object(r, "fuzz", 1, 8, 0, nullptr);
  for (int i = 0; i < 8; i++)
    definition_define_resource(r, "s", 1, i, kTypes[i], 1, 0, i == 7 ? Operations_E : Operations_RW, nullptr, nullptr);
  for (int i = 0; i < 7; i++)
    definition_define_resource(r, "m", 1, 10 + i, kTypes[i], 4, 0, i == 4 ? Operations_W : Operations_R, nullptr,
                               nullptr);
  definition_define_resource(r, "l", 1, 300, ResourceTypeEnum_TypeString, 1, 0, Operations_RW, nullptr, nullptr);
  return r;
}

int decode(int format, int level, TreeNode **t, DefinitionRegistry *reg, int32_t r, const uint8_t *p, int n) {
  if (level == 0) return serdes_deserialise_object(format, t, reg, 1, p, n);
  if (level == 1) return serdes_deserialise_object_instance(format, t, reg, 1, 0, p, n);
  return serdes_deserialise_resource(format, t, reg, 1, 0, r, p, n);
}

int encode(int format, int level, const TreeNode *t, int32_t r, uint8_t *out, int size) {
  if (level == 0) return serdes_serialise_object(format, t, 1, out, size);
  if (level == 1) return serdes_serialise_object_instance(format, t, 1, 0, out, size);
  return serdes_serialise_resource(format, t, 1, 0, r, out, size);
}

}  // namespace

void lwm2m_tlv_fuzz_input(const uint8_t *data, size_t size) {
  if (size < 2 || size > 4096) return;
  static const int formats[] = {ContentType_Tlv, ContentType_PlainText, ContentType_Opaque, ContentType_TlvOld};
  int format = formats[data[0] & 3];
  int level = (data[0] >> 2) % 3;
  int32_t resource = data[1] % 18;
  // The payload in a buffer of exactly its length: a read past it is seen.
  std::vector<uint8_t> payload(data + 2, data + size);
  DefinitionRegistry *reg = registry();
  TreeNode *t = nullptr;
  int n = decode(format, level, &t, reg, resource, payload.data(), static_cast<int>(payload.size()));
  if (n < 0) {
    check(t == nullptr);
  } else if (t) {
    std::vector<uint8_t> a(8192), b(8192);
    int na = encode(format, level, t, resource, a.data(), static_cast<int>(a.size()));
    if (na > 0 && format != ContentType_PlainText) {
      TreeNode *u = nullptr;
      std::vector<uint8_t> again(a.begin(), a.begin() + na);
      check(decode(format, level, &u, reg, resource, again.data(), na) >= 0);
      int nb = encode(format, level, u, resource, b.data(), static_cast<int>(b.size()));
      check(nb == na && memcmp(a.data(), b.data(), static_cast<size_t>(na)) == 0);
      tree_node_delete(u);
    }
  }
  tree_node_delete(t);
  definition_registry_destroy(reg);
}

// The agents' custom values as the input gives them: a resource instance
// whose ids add up odd is white-listed, with the input's bytes from an
// offset of its own as value (none, empty or up to 11 bytes).
const uint8_t *g_custom_data;
size_t g_custom_size;

int custom_check(int32_t, int32_t, int32_t r, int32_t ri) { return (r + (ri < 0 ? 0 : ri)) % 2 ? 0 : 6; }

int custom_copy(int32_t, int32_t i, int32_t r, int32_t ri, uint8_t **value, uint32_t *size) {
  size_t at = static_cast<size_t>(i * 7 + r * 3 + (ri < 0 ? 0 : ri)) % g_custom_size;
  uint32_t n = g_custom_data[at] % 13;
  *value = nullptr;
  *size = 0;
  if (n == 12) return -1;  // the lookup fails
  if (n > g_custom_size - at) n = static_cast<uint32_t>(g_custom_size - at);
  if (n) {
    *value = static_cast<uint8_t *>(nimb_os_malloc(n));
    memcpy(*value, g_custom_data + at, n);
    *size = n;
  }
  return at % 2 ? 0 : -100;
}

const Lwm2mCustomValues kCustom = {custom_check, custom_copy, nullptr};

void lwm2m_tree_fuzz_input(const uint8_t *data, size_t size) {
  if (size < 4 || size > 4096) return;
  g_custom_data = data;
  g_custom_size = size;
  lwm2m_custom_values_set(data[0] & 0x40 ? &kCustom : nullptr);
  DefinitionRegistry *reg = registry();
  ObjectStore *store = store_create();
  ObjectTree *tree = object_tree_create();
  Lwm2mCoreData core = {reg, tree, store, nullptr, nullptr, nullptr};
  // Records of (instance, resource, resource instance, length, value...).
  size_t pos = 4;
  while (pos + 4 <= size) {
    int32_t i = data[pos] % 4, r = data[pos + 1] % 20, ri = data[pos + 2] % 6;
    uint32_t len = data[pos + 3] % 12;
    pos += 4;
    if (len > size - pos) len = static_cast<uint32_t>(size - pos);
    if (!store_exists(store, 1, i, -1)) store_create_instance(store, 1, i, 8);
    store_create_resource(store, 1, i, r);
    bool changed;
    store_set_value(store, 1, i, r, ri, len, data + pos, 0, len, &changed);
    object_tree_add_resource_instance(tree, 1, i, r, ri);
    pos += len;
  }
  const int32_t path[] = {data[0] % 3 == 0 ? 1 : data[0] % 5, data[1] % 5, data[2] % 20};
  int depth = data[3] % 5;
  TreeNode *t = nullptr;
  int result = tree_build_from_path(&t, &core, data[3] & 0x80 ? 1 : 0, path, depth, 1 + (data[3] >> 5) % 5);
  check((result >= 200 && result <= 299) == (t != nullptr));
  if (t) {
    std::vector<uint8_t> out(16384);
    int level = depth == 1 ? 0 : depth == 2 ? 1 : 2;
    encode(ContentType_Tlv, level, t, path[2], out.data(), static_cast<int>(out.size()));
    encode(ContentType_PlainText, 2, t, path[2], out.data(), 64);
    tree_node_delete(t);
  }
  lwm2m_custom_values_set(nullptr);
  object_tree_destroy(tree);
  store_destroy(store);
  definition_registry_destroy(reg);
}
