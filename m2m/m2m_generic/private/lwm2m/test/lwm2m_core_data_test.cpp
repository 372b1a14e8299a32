// The client core's objects and data: definitions, the object store, the
// data and object trees, the tree builder and the TLV, plain-text and
// opaque serialisers.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "lwm2m_acl_object.h"
#include "lwm2m_agent_env.h"
#include "lwm2m_definition.h"
#include "lwm2m_object_store.h"
#include "lwm2m_security_object.h"
#include "lwm2m_serdes.h"
#include "lwm2m_tree_node.h"

namespace {

using bytes = std::vector<uint8_t>;

// Turns hexadecimal text into bytes, two digits at a time, and lets blanks separate the groups. A
// single digit left over at the end is dropped.
bytes hex(const std::string &h) {
  bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    if (h[i] == ' ') {
      // Together with the loop's step of two this moves on by exactly one character, so the next
      // pair starts right behind the blank.
      i--;
      continue;
    }
    b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return b;
}

// The core data of one agent with the objects the cases use.
struct core {
  // These three must stay declared ahead of data: members are initialised in declaration order,
  // and data copies their pointers.
  DefinitionRegistry *reg = definition_registry_create();
  ObjectStore *store = store_create();
  ObjectTree *tree = object_tree_create();
  Lwm2mCoreData data{reg, tree, store, nullptr, nullptr, nullptr};

  core() {
    // The device object of the TLV examples.
    definition_define_object(reg, "Device", 3, 1, 1, nullptr);
    // Decoding refuses a resource without a definition, so each id in the published device payload
    // further down needs a row here. Resource 4 is extra: it is executable and serves the
    // tree-builder cases.
    const struct {
      int id;
      ResourceType type;
      uint16_t max;
      ResourceOperations op;
    } dev[] = {{0, ResourceTypeEnum_TypeString, 1, Operations_R},   {1, ResourceTypeEnum_TypeString, 1, Operations_R},
               {2, ResourceTypeEnum_TypeString, 1, Operations_R},   {3, ResourceTypeEnum_TypeString, 1, Operations_R},
               {4, ResourceTypeEnum_TypeNone, 1, Operations_E},     {6, ResourceTypeEnum_TypeInteger, 8, Operations_R},
               {7, ResourceTypeEnum_TypeInteger, 8, Operations_R},  {8, ResourceTypeEnum_TypeInteger, 8, Operations_R},
               {9, ResourceTypeEnum_TypeInteger, 1, Operations_R},  {10, ResourceTypeEnum_TypeInteger, 1, Operations_R},
               {11, ResourceTypeEnum_TypeInteger, 8, Operations_R}, {13, ResourceTypeEnum_TypeTime, 1, Operations_RW},
               {14, ResourceTypeEnum_TypeString, 1, Operations_RW}, {16, ResourceTypeEnum_TypeString, 1, Operations_R}};
    for (const auto &r : dev) definition_define_resource(reg, "r", 3, r.id, r.type, r.max, 0, r.op, nullptr, nullptr);
    // Access control: multiple instances, an ACL resource of many instances.
    definition_define_object(reg, "LWM2MAccessControl", 2, 65535, 0, nullptr);
    // Resource 2 is missing from this loop because it is the one with many instances, defined
    // separately below.
    for (int id : {0, 1, 3})
      definition_define_resource(reg, "r", 2, id, ResourceTypeEnum_TypeInteger, 1, 1, Operations_RW, nullptr, nullptr);
    definition_define_resource(reg, "ACL", 2, 2, ResourceTypeEnum_TypeInteger, 65535, 0, Operations_RW, nullptr,
                               nullptr);
    // One resource of every type, ids 1 to 7, and one of 300.
    definition_define_object(reg, "Types", 1000, 4, 0, nullptr);
    const ResourceType types[] = {ResourceTypeEnum_TypeInteger, ResourceTypeEnum_TypeFloat,
                                  ResourceTypeEnum_TypeBoolean, ResourceTypeEnum_TypeOpaque,
                                  ResourceTypeEnum_TypeObjectLink, ResourceTypeEnum_TypeTime,
                                  ResourceTypeEnum_TypeInteger};
    // Resource i + 1 gets types[i]. Only resource 7 may hold several values, at most four, which
    // is the limit the malformed payload with five instances runs into.
    for (int i = 0; i < 7; i++)
      definition_define_resource(reg, "t", 1000, i + 1, types[i], i == 6 ? 4 : 1, 0, Operations_RW, nullptr, nullptr);
    // An id above 255 does not fit one byte, so this resource exercises the two-byte identifier in
    // the TLV header.
    definition_define_resource(reg, "s", 1000, 300, ResourceTypeEnum_TypeString, 1, 0, Operations_RW, nullptr, nullptr);
  }
  ~core() {
    // data only repeats these pointers, so destroying the three frees what the constructor
    // created.
    object_tree_destroy(tree);
    store_destroy(store);
    definition_registry_destroy(reg);
  }
};

// A resource node of `r` with one value per instance (instance 0 alone for
// a single-instance resource).
TreeNode *resource(const core &c, int o, int r, const std::vector<bytes> &values) {
  // The caller owns the returned node, and deleting it releases the instances added below it too.
  TreeNode *n = tree_node_new();
  tree_node_set_type(n, Lwm2mTreeNodeType_Resource);
  tree_node_set_id(n, r);
  // The serialisers are not told a type, so the definition attached here is what tells them how to
  // read the raw value bytes.
  tree_node_set_definition(n, definition_lookup_resource(c.reg, o, r));
  for (size_t i = 0; i < values.size(); i++) {
    TreeNode *ri = tree_node_new();
    tree_node_set_type(ri, Lwm2mTreeNodeType_ResourceInstance);
    // Instance ids are simply the positions in values, starting at 0.
    tree_node_set_id(ri, static_cast<int32_t>(i));
    tree_node_set_value(ri, values[i].data(), static_cast<uint16_t>(values[i].size()));
    tree_node_add_child(n, ri);
  }
  return n;
}

// Gives a value's bytes in the host's order, as the nodes hold them, while TLV puts the high byte
// first. The width follows T, so the cases can feed the same integer resource one, four or eight
// bytes.
template <typename T>
bytes native(T v) {
  bytes b(sizeof v);
  memcpy(b.data(), &v, sizeof v);
  return b;
}

// Takes ownership of n and deletes it, so callers can pass a freshly built node directly. A failed
// serialisation gives an empty vector, which then differs from the reference instead of breaking
// the resize.
bytes tlv_of(TreeNode *n, int o, int i, int r) {
  // Room enough for the largest case, the 2000-byte opaque value with its header.
  bytes out(4096);
  int len = serdes_serialise_resource(ContentType_Tlv, n, o, i, r, out.data(), static_cast<int>(out.size()));
  tree_node_delete(n);
  out.resize(len < 0 ? 0 : static_cast<size_t>(len));
  return out;
}

// Runs a separate Python encoder and reads its lines of name and hexadecimal payload. If the pipe
// cannot be opened the map is empty, which the calling test catches by counting the entries.
std::map<std::string, bytes> reference_encoder() {
  std::map<std::string, bytes> m;
  FILE *p = popen("/usr/bin/python3 " LWM2M_TLV_REF, "r");
  if (!p) return m;
  char name[64];
  // The scan widths are one less than the buffers to leave room for the terminator. The longest
  // payload, 2000 bytes with a four-byte header, takes 4008 digits.
  static char h[16384];
  while (fscanf(p, "%63s %16383s", name, h) == 2) m[name] = hex(h);
  pclose(p);
  return m;
}

TEST(Lwm2mDefinition, ObjectAndResourceRulesAndTheirResults) {
  lat::boot([] {
    DefinitionRegistry *reg = definition_registry_create();
    // 65535 is the highest object id that is accepted, and the next call shows 65536 refused.
    EXPECT_EQ(definition_define_object(reg, "Last", 65535, 1, 0, nullptr), 0);
    EXPECT_EQ(definition_define_object(reg, "Over", 65536, 1, 0, nullptr), -1);
    EXPECT_TRUE(lat::traced("object ID out of range"));
    // Both repeats fail with -1, and only the last result tells them apart: the same definition
    // again is already registered, the same id under another name is a mismatch.
    EXPECT_EQ(definition_define_object(reg, "Last", 65535, 1, 0, nullptr), -1);
    EXPECT_EQ(core_last_result(), Lwm2mResult_AlreadyRegistered);
    EXPECT_EQ(definition_define_object(reg, "Other", 65535, 1, 0, nullptr), -1);
    EXPECT_EQ(core_last_result(), Lwm2mResult_MismatchedRegistration);
    // The rows build on each other. The first defines resource 0, so the fourth finds it taken
    // although its type and operations differ. Rows two and three show that an executable resource
    // must have no type and a maximum of one.
    struct row {
      int object, id;
      ResourceType type;
      uint16_t max;
      ResourceOperations op;
      uint16_t result;
    } rows[] = {
        {65535, 0, ResourceTypeEnum_TypeNone, 1, Operations_E, Lwm2mResult_Success},
        {65535, 1, ResourceTypeEnum_TypeInteger, 1, Operations_E, Lwm2mResult_BadRequest},
        {65535, 2, ResourceTypeEnum_TypeNone, 2, Operations_E, Lwm2mResult_BadRequest},
        {65535, 0, ResourceTypeEnum_TypeString, 1, Operations_R, Lwm2mResult_AlreadyRegistered},
        {65535, 65536, ResourceTypeEnum_TypeString, 1, Operations_R, Lwm2mResult_BadRequest},
        {7, 0, ResourceTypeEnum_TypeString, 1, Operations_R, Lwm2mResult_NotFound},
        {65535, 3, ResourceTypeEnum_TypeString, 4, Operations_RW, Lwm2mResult_Success},
    };
    for (const row &r : rows) {
      int got = definition_define_resource(reg, "n", r.object, r.id, r.type, r.max, 0, r.op, nullptr, nullptr);
      // The return value only says success or failure; the reason is left in the core's last
      // result, so both are checked.
      EXPECT_EQ(got, r.result == Lwm2mResult_Success ? 0 : -1) << r.id;
      EXPECT_EQ(core_last_result(), r.result) << r.id;
    }
    EXPECT_EQ(definition_is_multiple(reg, 65535, 3), 1);
    EXPECT_EQ(definition_is_multiple(reg, 65535, -1), 0);
    // An undefined resource answers -1, which keeps it apart from a plain no, 0.
    EXPECT_EQ(definition_is_writable(reg, 65535, 9), -1);
    EXPECT_EQ(definition_is_executable(reg, 65535, 0), 1);
    // Passing -1 asks for the first id. Only resources 0 and 3 were accepted above, so the walk
    // goes from 0 to 3 and then ends with -1; the refused ones left nothing behind.
    EXPECT_EQ(definition_next_resource_id(reg, 65535, -1), 0);
    EXPECT_EQ(definition_next_resource_id(reg, 65535, 0), 3);
    EXPECT_EQ(definition_next_resource_id(reg, 65535, 3), -1);
    EXPECT_STREQ(definition_type_name(8), "ObjectLink");
    EXPECT_STREQ(definition_type_name(9), "Unknown ResourceType");
    EXPECT_EQ(definition_type_from_name("Time"), 7);
    const void *v;
    int size;
    ASSERT_EQ(definition_default_value(definition_lookup_resource(reg, 65535, 3), &v, &size), 0);
    EXPECT_EQ(size, 1) << "an empty string keeps its terminator";
    definition_registry_destroy(reg);
  });
}

TEST(Lwm2mStore, InstancesValuesOrderAndRefusedWrites) {
  lat::boot([] {
    ObjectStore *s = store_create();
    // The last argument is the maximum number of instances, and success returns the id of the
    // instance.
    for (int id : {0, 1, 3}) ASSERT_EQ(store_create_instance(s, 9, id, 10), id);
    // An id of -1 lets the store choose: with 0, 1 and 3 taken, the lowest free one is 2.
    EXPECT_EQ(store_create_instance(s, 9, -1, 10), 2) << "the gap is filled first";
    EXPECT_EQ(store_create_instance(s, 9, 3, 10), -1);
    EXPECT_EQ(core_last_result(), Lwm2mResult_MethodNotAllowed);
    ASSERT_EQ(store_create_instance(s, 8, 0, 1), 0);
    EXPECT_EQ(store_create_instance(s, 8, 1, 1), -1) << "maximum of one";
    EXPECT_EQ(core_last_result(), Lwm2mResult_MethodNotAllowed);

    // The resource has to exist before values can be set in it; the write to resource 7 further
    // down is refused because this step was not done for it.
    ASSERT_EQ(store_create_resource(s, 9, 0, 4), 4);
    bool changed = false;
    // The instances are written out of order so that the walk below proves the store sorts them.
    // The arguments after the instance id are the value's full size, the data, the offset and the
    // number of bytes written there.
    for (int ri : {5, 2, 9}) store_set_value(s, 9, 0, 4, ri, 2, "ab", 0, 2, &changed);
    std::vector<int> order;
    // The value -1 serves as both the start of the walk and its end marker.
    for (int ri = store_next_resource_instance(s, 9, 0, 4, -1); ri != -1;
         ri = store_next_resource_instance(s, 9, 0, 4, ri))
      order.push_back(ri);
    EXPECT_EQ(order, (std::vector<int>{2, 5, 9}));

    EXPECT_EQ(store_set_value(s, 9, 0, 4, 5, 2, "ab", 0, 2, &changed), 2);
    EXPECT_FALSE(changed) << "the same bytes again";
    // The full size changes from 2 to 4 and one byte goes to offset 3. The old "ab" must not
    // survive in the first two bytes.
    EXPECT_EQ(store_set_value(s, 9, 0, 4, 5, 4, "z", 3, 1, &changed), 1);
    EXPECT_TRUE(changed);
    const void *v;
    uint32_t size;
    ASSERT_EQ(store_get_value(s, 9, 0, 4, 5, &v, &size), 4);
    EXPECT_EQ(memcmp(v, "\0\0\0z", 4), 0) << "a new size zeroes the whole buffer";
    // Offset 3 plus 2 bytes reaches 5, past the full size of 4.
    EXPECT_EQ(store_set_value(s, 9, 0, 4, 5, 4, "xy", 3, 2, &changed), -1) << "past the value";
    EXPECT_EQ(core_last_result(), Lwm2mResult_BadRequest);
    ASSERT_EQ(store_get_value(s, 9, 0, 4, 5, &v, &size), 4);
    EXPECT_EQ(memcmp(v, "\0\0\0z", 4), 0) << "a refused write changes nothing";
    EXPECT_EQ(store_set_value(s, 9, 0, 7, 0, 1, "a", 0, 1, &changed), -1);
    EXPECT_TRUE(lat::traced("Failed to lookup object 9 instance 0 resource 7"));

    EXPECT_EQ(store_delete(s, 9, 0, 4, 5), 0);
    // Instances 2, 5 and 9 existed and 5 was deleted, so two remain.
    EXPECT_EQ(store_count_resource_instances(s, 9, 0, 4), 2);
    // An id of -1 widens the deletion to everything below the given level, here all instances of
    // object 9. Without an object id, as in the last delete, it is refused.
    EXPECT_EQ(store_delete(s, 9, -1, -1, -1), 0);
    EXPECT_EQ(store_count_instances(s, 9), 0);
    EXPECT_EQ(store_exists(s, 9, -1, -1), 1) << "a deleted object keeps its empty store object";
    EXPECT_EQ(store_delete(s, -1, -1, -1, -1), -1);
    store_destroy(s);
  });
}

TEST(Lwm2mTree, ChildOrderObjectTreeWalkAndQueries) {
  lat::boot([] {
    TreeNode *p = tree_node_new();
    // The id 5 appears twice to show what happens to equal ids: children are sorted, and equal
    // ones keep the order in which they were added.
    const int ids[] = {5, 2, 9, 5};
    TreeNode *nodes[4];
    for (int i = 0; i < 4; i++) {
      nodes[i] = tree_node_new();
      tree_node_set_id(nodes[i], ids[i]);
      tree_node_add_child(p, nodes[i]);
    }
    std::vector<TreeNode *> walk;
    for (TreeNode *c = tree_node_first_child(p); c; c = tree_node_next_child(p, c)) walk.push_back(c);
    // By id this is 2, 5, 5, 9, with nodes[0] ahead of nodes[3] because it was added first.
    EXPECT_EQ(walk, (std::vector<TreeNode *>{nodes[1], nodes[0], nodes[3], nodes[2]}));
    EXPECT_EQ(tree_node_set_type(p, 6), -1);
    // The clone has children of its own: deleting it and then the original would otherwise release
    // the same nodes twice.
    TreeNode *copy = tree_node_clone(p);
    EXPECT_EQ(tree_node_child_count(copy), 4);
    tree_node_delete(copy);
    tree_node_delete(p);

    ObjectTree *t = object_tree_create();
    // The tree is still empty, so this one call also has to create object 3 and its instance 0.
    EXPECT_EQ(object_tree_add_resource(t, 3, 0, 1), 0);
    EXPECT_EQ(object_tree_add_resource(t, 3, 0, 1), -1);
    EXPECT_EQ(object_tree_add_resource_instance(t, 3, 0, 1, 0), 0);
    // Adding the same resource instance again succeeds, unlike the repeated resource above, which
    // gives -1.
    EXPECT_EQ(object_tree_add_resource_instance(t, 3, 0, 1, 0), 0);
    EXPECT_EQ(object_tree_add_object(t, 5), 0);
    // All four fields at -1 place the iterator before the first object, and each call moves it on
    // to the next higher id.
    ObjectTreeIterator it = {-1, -1, -1, -1};
    EXPECT_EQ(object_tree_next_object(t, &it), 3);
    EXPECT_EQ(object_tree_next_object(t, &it), 5);
    EXPECT_EQ(object_tree_next_object(t, &it), -1);
    EXPECT_EQ(object_tree_count_resources(t, 3, 7), 0);
    EXPECT_TRUE(lat::traced("Could not count resources for object instance 3/&d"));
    // Removing the instance takes its resources and their instances with it, but object 3 itself
    // stays in the tree.
    EXPECT_EQ(object_tree_remove(t, 3, 0, -1, -1), 0);
    EXPECT_FALSE(object_tree_exists(t, 3, 0, 1, 0));
    EXPECT_TRUE(object_tree_exists(t, 3, -1, -1, -1));
    object_tree_destroy(t);

    int n = 0;
    // The leading question mark is skipped. A key with an empty value and a key without an equals
    // sign both end up with a null Value, so a reader must check it before use.
    QueryPair *q = Lwm2mCore_SplitUpQuery("?pmin=10&pmax=&cancel", &n);
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(q[0].Key, "pmin");
    EXPECT_STREQ(q[0].Value, "10");
    EXPECT_EQ(q[1].Value, nullptr);
    EXPECT_STREQ(q[2].Key, "cancel");
    EXPECT_EQ(q[2].Value, nullptr);
    // The caller owns the pairs and gives the count back with them.
    Lwm2mCore_FreeQueryPairs(q, n);
    // The first negative id ends the printed path.
    EXPECT_STREQ(Lwm2mCore_DebugPrintPath(3, 0, -1), "3/0");
  });
}

TEST(Lwm2mTreeBuilder, ReadTreesFollowTheObjectTreeAndRefuseWhatCannotBeRead) {
  lat::boot([] {
    core c;
    // /3/0: resource 0, resource 6 with instances 1 and 0, resource 4 (execute).
    store_create_instance(c.store, 3, 0, 1);
    // The store holds the values and the object tree lists what exists, so both have to be filled
    // before the builder can find a resource.
    for (int r : {0, 6, 4}) store_create_resource(c.store, 3, 0, r);
    store_set_value(c.store, 3, 0, 0, 0, 3, "OMA", 0, 3, nullptr);
    // Instance 1 is added before 0, with the values 2 and 1, so the expected bytes also check that
    // the output is ordered by instance id.
    for (int ri : {1, 0}) {
      int64_t v = ri + 1;
      store_set_value(c.store, 3, 0, 6, ri, 8, &v, 0, 8, nullptr);
      object_tree_add_resource_instance(c.tree, 3, 0, 6, ri);
    }
    object_tree_add_resource_instance(c.tree, 3, 0, 0, 0);
    object_tree_add_resource_instance(c.tree, 3, 0, 4, 0);
    const int32_t path[] = {3, 0, 6};
    TreeNode *t = nullptr;
    ASSERT_EQ(tree_build_from_path(&t, &c.data, Lwm2mRequestOrigin_Server, path, 2, TreeBuilderFilter_Read), 200);
    EXPECT_EQ(tree_node_child_count(t), 2) << "the executable resource is left out";
    bytes out(256);
    int n = serdes_serialise_object_instance(ContentType_Tlv, t, 3, 0, out.data(), 256);
    out.resize(static_cast<size_t>(n));
    // C3 00 is resource 0 with three bytes, "OMA". 86 06 is the multiple resource 6 with six
    // bytes: 41 00 01 and 41 01 02 for its instances. The integers are stored in eight bytes and
    // shrink to one.
    EXPECT_EQ(out, hex("C3004F4D41 8606 410001 410102"));
    tree_node_delete(t);
    EXPECT_EQ(tree_build_from_path(&t, &c.data, 1, path, 4, TreeBuilderFilter_Read), 400);
    // Before the refused call t still held the address of the deleted tree, so the null shows that
    // the builder resets its output on failure.
    EXPECT_EQ(t, nullptr);

    // An instance holding only an executable resource has nothing to read.
    store_create_instance(c.store, 3, 1, 2);
    object_tree_add_resource_instance(c.tree, 3, 1, 4, 0);
    const int32_t only_exec[] = {3, 1};
    EXPECT_EQ(tree_build_from_path(&t, &c.data, 1, only_exec, 2, TreeBuilderFilter_Read), 404);
    // A length of 1 asks for all of object 3. Instance 0 could be read on its own, yet the whole
    // request fails because instance 1 cannot.
    EXPECT_EQ(tree_build_from_path(&t, &c.data, 1, only_exec, 1, TreeBuilderFilter_Read), 404)
        << "a failing instance fails the object";
    EXPECT_TRUE(lat::traced("ERROR: Failed to create object instance node: /3/1"));
  });
}

TEST(Lwm2mTlv, EncoderMatchesAnIndependentEncoder) {
  std::map<std::string, bytes> ref = reference_encoder();
  // The count matches the cases built below. Without this stop an empty map would let the final
  // loop compare nothing and pass.
  ASSERT_EQ(ref.size(), 15u) << "the reference encoder ran";
  lat::boot([&] {
    core c;
    std::map<std::string, bytes> ours;
    // The integers sit at the edges of the encoded widths: 127 fits one signed byte and 128 needs
    // two, while -2147483648 still fits four bytes and 2147483648 needs eight. The width given to
    // native must not matter, only the value.
    ours["int127"] = tlv_of(resource(c, 1000, 1, {native<int64_t>(127)}), 1000, 0, 1);
    ours["int128"] = tlv_of(resource(c, 1000, 1, {native<int32_t>(128)}), 1000, 0, 1);
    ours["intmin32"] = tlv_of(resource(c, 1000, 1, {native<int64_t>(-2147483648LL)}), 1000, 0, 1);
    ours["int2p31"] = tlv_of(resource(c, 1000, 1, {native<int64_t>(2147483648LL)}), 1000, 0, 1);
    ours["intneg1"] = tlv_of(resource(c, 1000, 1, {native<int8_t>(-1)}), 1000, 0, 1);
    // 0.5 is exact in a four-byte float and 0.1 is not, so the pair covers both sides of any
    // choice of width.
    ours["float05"] = tlv_of(resource(c, 1000, 2, {native<double>(0.5)}), 1000, 0, 2);
    ours["float01"] = tlv_of(resource(c, 1000, 2, {native<double>(0.1)}), 1000, 0, 2);
    ours["booltrue"] = tlv_of(resource(c, 1000, 3, {bytes{1}}), 1000, 0, 3);
    ours["string300"] = tlv_of(resource(c, 1000, 300, {bytes(300, 'x')}), 1000, 0, 300);
    bytes blob;
    for (int k = 0; k < 2000; k++) blob.push_back(static_cast<uint8_t>(k % 250));
    ours["opaque2000"] = tlv_of(resource(c, 1000, 4, {blob}), 1000, 0, 4);
    uint8_t h[TLV_HEADER_MAX];
    // Only the header is compared, so no 70000-byte value has to be built. The length needs three
    // bytes, which gives D8 04 01 11 70.
    ours["header70000"] = bytes(h, h + tlv_encode_header(h, TlvType_ResourceWithValue, 4, 70000));
    // An object link is held as two 16-bit numbers, the object first and then its instance.
    uint16_t link[2] = {3, 7};
    ours["link"] = tlv_of(resource(c, 1000, 5, {bytes(reinterpret_cast<uint8_t *>(link), reinterpret_cast<uint8_t *>(link) + 4)}), 1000, 0, 5);
    ours["time"] = tlv_of(resource(c, 1000, 6, {native<int64_t>(1367491215)}), 1000, 0, 6);
    ours["multi"] = tlv_of(resource(c, 1000, 7, {native<int64_t>(1), native<int64_t>(5)}), 1000, 0, 7);
    TreeNode *obj = tree_node_new();
    tree_node_set_type(obj, Lwm2mTreeNodeType_Object);
    for (int i = 0; i < 2; i++) {
      TreeNode *inst = tree_node_new();
      tree_node_set_type(inst, Lwm2mTreeNodeType_ObjectInstance);
      tree_node_set_id(inst, i);
      // The values 127 and 128 give the two instances different lengths: 03 00 C1 01 7F and 04 01
      // C2 01 00 80, eleven bytes together.
      tree_node_add_child(inst, resource(c, 1000, 1, {native<int64_t>(127 + i)}));
      tree_node_add_child(obj, inst);
    }
    bytes out(64);
    int n = serdes_serialise_object(ContentType_Tlv, obj, 1000, out.data(), 64);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    ours["object"] = out;
    tree_node_delete(obj);
    // The loop runs over the reference names, so a case missing from ours is looked up as an empty
    // vector and fails under its name.
    for (const auto &[name, want] : ref) EXPECT_EQ(ours[name], want) << name;
  });
}

// The device object instance and the access-control object of the TLV
// examples of the LwM2M 1.0 standard, hand-checked: decoded
// and encoded again they give the same bytes.
TEST(Lwm2mTlv, PublishedExamplesRoundTrip) {
  // Lengths above seven take a byte of their own, as in C8 00 14 for the 20-byte manufacturer. In
  // 88 07 08 the two instances 42 00 0ED8 and 42 01 1388 hold 3800 and 5000.
  const bytes device = hex(
      "C800144F70656E204D6F62696C6520416C6C69616E6365"
      "C801164C69676874776569676874204D324D20436C69656E74"
      "C80209333435303030313233"
      "C303312E30"
      "86064100014101 05"
      "88070842000ED842011388"
      "870841007D42010384"
      "C10964"
      "C10A0F"
      "830B410000"
      "C40D5182428F"
      "C60E2B30323A3030"
      "C11055");
  // Instance 0 is 14 bytes long and instance 2 is 18. In the second, 61 0136 01 is a resource
  // instance whose flag bit announces a two-byte id, 0x0136 = 310, with the value 1.
  const bytes acl = hex(
      "08000EC10001C10100830241 7F07C1037F"
      "080212C10003C10100870241 7F07610136 01C1037F");
  lat::boot([&] {
    core c;
    struct row {
      const char *name;
      const bytes *payload;
      int object;
      int instances;
    } rows[] = {{"device", &device, 3, 1}, {"acl", &acl, 2, 2}};
    for (const row &r : rows) {
      TreeNode *t = nullptr;
      ASSERT_EQ(serdes_deserialise_object(ContentType_Tlv, &t, c.reg, r.object, r.payload->data(),
                                          static_cast<int>(r.payload->size())),
                0)
          << r.name;
      // The device payload starts directly with resources and has no instance header; the decoder
      // must still gather them under one instance.
      ASSERT_EQ(tree_node_child_count(t), r.instances) << r.name;
      bytes out(512);
      // Such a payload has to be encoded again as an instance, since encoding it as an object
      // would put an instance header in front and change the bytes.
      int n = r.instances == 1 ? serdes_serialise_object_instance(ContentType_Tlv, tree_node_first_child(t), r.object,
                                                                   0, out.data(), 512)
                               : serdes_serialise_object(ContentType_Tlv, t, r.object, out.data(), 512);
      out.resize(n < 0 ? 0 : static_cast<size_t>(n));
      EXPECT_EQ(out, *r.payload) << r.name;
      tree_node_delete(t);
    }
    // The ACL of instance 2 for server 310 (a two-byte identifier) reads 1.
    TreeNode *t = nullptr;
    ASSERT_EQ(serdes_deserialise_object(ContentType_Tlv, &t, c.reg, 2, acl.data(), static_cast<int>(acl.size())), 0);
    // Children are ordered by id, so the second one is instance 2, behind instance 0.
    TreeNode *inst = tree_node_next_child(t, tree_node_first_child(t));
    TreeNode *res = tree_node_first_child(inst);
    while (res && res->ID != 2) res = tree_node_next_child(inst, res);
    ASSERT_NE(res, nullptr);
    // The ACL's first entry is server 127, so 310 is the second child.
    TreeNode *server = tree_node_next_child(res, tree_node_first_child(res));
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->ID, 310);
    int64_t v = 0;
    // A decoded integer fills eight bytes in the host's order, although the payload carried a
    // single byte; memcpy reads it whatever its alignment.
    memcpy(&v, server->Value, 8);
    EXPECT_EQ(v, 1);
    tree_node_delete(t);
  });
}

TEST(Lwm2mTlv, MalformedPayloadsAreRefusedWhole) {
  // Each payload breaks one rule at the level it is decoded on. In C8010A7F the header promises
  // ten bytes and one follows; in 88070F five instances of three bytes each exceed resource 7's
  // maximum of four.
  struct row {
    const char *why;
    const char *payload;
    int level;  // 1 object, 2 instance, 3 resource 1000/0/1
  } rows[] = {
      {"length past the payload", "C8010A7F", 3},
      {"length field past the payload", "C801", 3},
      {"two-byte id cut", "E003", 3},
      {"an integer of three bytes", "C3017F0000", 3},
      {"another resource than the path", "C1027F", 3},
      {"bytes behind the resource", "C1017F00", 3},
      {"resource instance where a resource stands", "41017F", 2},
      {"instance header inside an instance", "0500 0300 C1017F", 2},
      {"instance id not the path's", "0301C1017F", 2},
      {"undefined resource", "C1097F", 2},
      {"a resource twice", "C1017FC1017F", 2},
      {"multiple resource with a value inside", "8307C1017F", 2},
      {"more instances than defined", "88070F410001410101410201410301410401", 2},
      {"instance 65535", "23FFFFC1017F", 1},
      {"instance past its outer length", "0500C1017F", 1},
      {"a resource after instances", "0300C1017FC1017F", 1},
      {"an instance twice", "0300C1017F0300C1017F", 1},
      {"float of three bytes", "C302000000", 2},
      {"object link of two bytes", "C2050003", 2},
  };
  lat::boot([&] {
    core c;
    for (const row &r : rows) {
      bytes p = hex(r.payload);
      // The pointer starts out neither null nor valid, so a null afterwards proves that the
      // decoder cleared it. The decoder must not read or free what it finds there.
      TreeNode *t = reinterpret_cast<TreeNode *>(1);
      int n = r.level == 1   ? serdes_deserialise_object(ContentType_Tlv, &t, c.reg, 1000, p.data(), static_cast<int>(p.size()))
              : r.level == 2 ? serdes_deserialise_object_instance(ContentType_Tlv, &t, c.reg, 1000, 0, p.data(), static_cast<int>(p.size()))
                             : serdes_deserialise_resource(ContentType_Tlv, &t, c.reg, 1000, 0, 1, p.data(), static_cast<int>(p.size()));
      EXPECT_LT(n, 0) << r.why;
      EXPECT_EQ(t, nullptr) << r.why;
    }
    int type, id, len;
    // C8 announces an id byte and a length byte, three bytes in all, and only two are given.
    const uint8_t cut[] = {0xC8, 0x01};
    EXPECT_EQ(tlv_decode_header(&type, &id, &len, cut, 2), -1);
    EXPECT_TRUE(lat::traced("Buffer length is too small"));
    uint8_t h[TLV_HEADER_MAX];
    // 16777216 is 2 to the power of 24, one more than a three-byte length can hold.
    EXPECT_EQ(tlv_encode_header(h, TlvType_ResourceWithValue, 1, 16777216), -1);
    // The unknown content type has to be refused before the null node is touched, and the two
    // directions use different codes: -5 for writing and -1 for reading.
    EXPECT_EQ(serdes_serialise_resource(50, nullptr, 0, 0, 0, h, 6), -5);
    EXPECT_EQ(serdes_deserialise_resource(50, nullptr, c.reg, 0, 0, 0, h, 6), -1);
    // The header alone, F0 01 2C 01 2C, would fit in six bytes, but the 300 characters behind it
    // would not.
    TreeNode *r = resource(c, 1000, 300, {bytes(300, 'x')});
    EXPECT_EQ(serdes_serialise_resource(ContentType_Tlv, r, 1000, 0, 300, h, 6), -1) << "output too small";
    tree_node_delete(r);
  });
}

TEST(Lwm2mPlainText, ValuesParseAsTheirTypeOrAreRefused) {
  // A result of -1 means the text does not parse as the resource's type, and -2 that the type is
  // not taken as plain text, as for opaque resource 4. The number of twenty nines exceeds 64 bits,
  // and 70000 exceeds the 16 bits of a link's object id.
  struct row {
    int resource;
    const char *text;
    int result;
    bytes stored;
  } rows[] = {
      {1, "0x10", 0, native<int64_t>(16)},   {1, "-42", 0, native<int64_t>(-42)},
      {1, "abc", -1, {}},                    {1, "12abc", -1, {}},
      {1, "", -1, {}},                       {1, "99999999999999999999", -1, {}},
      {3, "1", 0, bytes{1}},                 {3, "2", -1, {}},
      {3, "10", -1, {}},                     {2, "1.5", 0, native<double>(1.5)},
      {2, "x1", -1, {}},                     {5, "3:7", 0, native<uint32_t>(3u | (7u << 16))},
      {5, "3:", -1, {}},                     {5, "70000:1", -1, {}},
      {4, "AAAA", -2, {}},                   {300, "hi", 0, bytes{'h', 'i'}},
  };
  lat::boot([&] {
    core c;
    for (const row &r : rows) {
      TreeNode *t = nullptr;
      int n = serdes_deserialise_resource(ContentType_PlainText, &t, c.reg, 1000, 0, r.resource,
                                          reinterpret_cast<const uint8_t *>(r.text), static_cast<int>(strlen(r.text)));
      EXPECT_EQ(n, r.result) << r.text;
      // Only accepted rows have a node to look into; the stored bytes must be the native form of
      // the value and not the text.
      if (r.result == 0 && t) {
        uint16_t len;
        const uint8_t *v = tree_node_get_value(tree_node_first_child(t), &len);
        EXPECT_EQ(bytes(v, v + len), r.stored) << r.text;
        // And out again as text.
        char out[64];
        int k = serdes_serialise_resource(ContentType_PlainText, t, 1000, 0, r.resource,
                                          reinterpret_cast<uint8_t *>(out), sizeof out);
        EXPECT_GT(k, 0) << r.text;
      }
      tree_node_delete(t);
    }
    char out[4];
    TreeNode *t = resource(c, 1000, 7, {native<int64_t>(1)});
    // Resource 7 is defined with several instances, and plain text is refused for it even when
    // only one value is present.
    EXPECT_EQ(serdes_serialise_resource(ContentType_PlainText, t, 1000, 0, 7, reinterpret_cast<uint8_t *>(out), 4), -2);
    tree_node_delete(t);
    t = resource(c, 1000, 2, {native<double>(123.25)});
    EXPECT_EQ(serdes_serialise_resource(ContentType_PlainText, t, 1000, 0, 2, reinterpret_cast<uint8_t *>(out), 4), -1)
        << "a float that does not fit is refused, not cut";
    tree_node_delete(t);
    t = resource(c, 1000, 1, {native<int64_t>(-7)});
    // The result counts the characters without the terminator, but the terminator is written too,
    // as the string comparison needs.
    EXPECT_EQ(serdes_serialise_resource(ContentType_PlainText, t, 1000, 0, 1, reinterpret_cast<uint8_t *>(out), 4), 2);
    EXPECT_STREQ(out, "-7");
    tree_node_delete(t);
  });
}

TEST(Lwm2mOpaque, OnlyOpaqueResourcesTakeRawBytes) {
  lat::boot([] {
    core c;
    // The value starts with a zero byte, so it survives only if it is handled by its length and
    // not as a string.
    const uint8_t raw[] = {0, 1, 2, 0xFF};
    TreeNode *t = nullptr;
    EXPECT_EQ(serdes_deserialise_resource(ContentType_Opaque, &t, c.reg, 1000, 0, 300, raw, 4), -2);
    EXPECT_EQ(t, nullptr);
    // Both opaque content types must work on the same resource: it is read with one and written
    // with the other. Success returns the number of bytes taken, 4, where the plain-text reader
    // returned 0.
    ASSERT_EQ(serdes_deserialise_resource(ContentType_OpaqueOma, &t, c.reg, 1000, 0, 4, raw, 4), 4);
    uint8_t out[4];
    EXPECT_EQ(serdes_serialise_resource(ContentType_Opaque, t, 1000, 0, 4, out, 4), 4);
    EXPECT_EQ(memcmp(out, raw, 4), 0);
    EXPECT_EQ(serdes_serialise_resource(ContentType_Opaque, t, 1000, 0, 4, out, 3), -1);
    tree_node_delete(t);
  });
}

TEST(Lwm2mAcl, ServersWithoutTheRightAreRefused) {
  lat::boot([] {
    core c;
    Lwm2mAclObject acl;
    acl_object_init(&acl, &c.data);
    acl.ServerCount = 2;
    // Instance /3/0 owned by server 100; the default right is read only.
    int id = acl_add_entry(&acl, 3, 0, AclRight_Read, 0);
    ASSERT_EQ(id, 1) << "the first access-control instance is 1";
    acl_find_by_object_instance(&acl, 3, 0)->Owner = 100;
    ASSERT_EQ(acl_add_entry(&acl, 3, LWM2M_ACL_WHOLE_OBJECT, AclRight_Create, 101), 2);
    // Each row sets the switch and the server count itself, so the rows do not depend on their
    // order. 200 allows and 401 refuses. Server 100 owns /3/0 but may not create: that is decided
    // by the whole-object entry, which names only server 101.
    struct row {
      bool enabled;
      int servers;
      int32_t ssid;
      uint32_t op;
      int32_t object, instance;
      int want;
    } rows[] = {
        {false, 2, 101, AclRight_Write, 3, 0, 200},   // the setting off allows all
        {true, 1, 101, AclRight_Write, 3, 0, 200},    // one server needs no control
        {true, 2, 101, AclRight_Read, 3, 0, 200},     // the default right
        {true, 2, 101, AclRight_Write, 3, 0, 401},
        {true, 2, 101, AclRight_Delete, 3, 0, 401},
        {true, 2, 100, AclRight_Delete, 3, 0, 200},   // the owner
        {true, 2, 101, AclRight_Read, 3, 1, 401},     // no entry at all
        {true, 2, 101, AclRight_Create, 3, 7, 200},   // create asks the whole object
        {true, 2, 100, AclRight_Create, 3, -1, 401},
        {true, 2, 101, AclRight_Write, 2, 1, 401},    // not the owner of the entry
        {true, 2, 100, AclRight_Write, 2, 1, 200},    // its owner
        {true, 2, 101, AclRight_Read, 2, 1, 200},     // reading the ACL object
        {true, 2, 101, AclRight_Write, 2, 9, 401},    // no such entry
    };
    for (const row &r : rows) {
      acl.AclEnabled = r.enabled;
      acl.ServerCount = r.servers;
      EXPECT_EQ(acl_check(&acl, r.ssid, r.op, r.object, r.instance), r.want)
          << r.ssid << " op " << r.op << " on /" << r.object << "/" << r.instance;
    }
    // Granted through a write of the ACL resource, server 101 may write.
    acl.AclEnabled = true;
    uint8_t rw = AclRight_Read | AclRight_Write;
    bool changed = false;
    // The path is /2/1/2/101: resource 2 of access-control instance 1, with the server's id as the
    // resource instance. One byte is enough to set the right.
    EXPECT_EQ(Lwm2mACL_WriteHandler(&acl, 2, 1, 2, 101, &rw, 1, &changed), 1);
    EXPECT_TRUE(changed);
    EXPECT_EQ(acl_check(&acl, 101, AclRight_Write, 3, 0), 200);
    const void *v;
    uint16_t size;
    EXPECT_EQ(Lwm2mACL_ReadHandler(&acl, 2, 1, 2, 101, &v, &size), 205);
    // The right was written as one byte but reads back as a full four-byte number.
    ASSERT_EQ(size, 4);
    EXPECT_EQ(*static_cast<const uint32_t *>(v), rw);
    const uint8_t shortv[] = {7};
    EXPECT_EQ(Lwm2mACL_WriteHandler(&acl, 2, 1, 3, 0, shortv, 1, &changed), 1);
    EXPECT_TRUE(lat::traced("Source size is insufficient in Write (expect 4, got 1)"));
    EXPECT_EQ(acl_find_by_object_instance(&acl, 3, 0)->Owner, 7) << "filled from the value alone";
    // The entries are mirrored in the object store, so both of them are counted there too.
    EXPECT_EQ(store_count_instances(c.store, 2), 2);
    // The hundredth instance is the last.
    for (int i = 3; i <= LWM2M_ACL_MAX_INSTANCES; i++) ASSERT_EQ(Lwm2mACL_ObjectCreateHandler(&acl, 2, i), i);
    EXPECT_EQ(Lwm2mACL_ObjectCreateHandler(&acl, 2, 101), -1);
    EXPECT_TRUE(lat::traced("Failed to add acl info. MAX INSTANCES reached. InstanceID 101."));
    // The entry is found by the object and instance it guards, not by its own id, and it leaves
    // the object tree as well. A second deletion finds nothing and gives 500.
    EXPECT_EQ(acl_delete_entry(&acl, 3, 0), 202);
    EXPECT_FALSE(object_tree_exists(c.tree, 2, 1, -1, -1));
    EXPECT_EQ(acl_delete_entry(&acl, 3, 0), 500);
    // The entries are released while c is still alive, because acl works on c's data.
    acl_destroy_list(&acl);
    EXPECT_TRUE(lwm2m_list_empty(&acl.Instances));
  });
}

// Stands in for the registration state: only server 101 counts as registered.
int registered_101(void *, int32_t ssid) { return ssid == 101; }

TEST(Lwm2mSecurity, WritesKeepTheirFieldsAndSecretsStayOutOfTraces) {
  lat::boot([] {
    core c;
    ASSERT_EQ(security_define_object(c.reg, 1), 0);
    EXPECT_EQ(definition_lookup_resource(c.reg, 0, LWM2M_SECURITY_VZW_RESOURCE), nullptr) << "customisation 1";
    EXPECT_EQ(definition_is_readable(c.reg, 0, 5), 0) << "no server reads object 0";
    Lwm2mSecurityObject sec;
    security_object_init(&sec, &c.data, 1);
    ASSERT_EQ(Lwm2mSecurity_ObjectCreateHandler(&sec, 0, 0), 0);
    ASSERT_EQ(Lwm2mSecurity_ObjectCreateHandler(&sec, 0, 1), 1);
    // Writes one resource and returns what the handler returns: the bytes taken, 0 for an unknown
    // resource or -1 for a refused value. Whether the value changed is not looked at here.
    auto write = [&](int inst, int res, const std::string &v) {
      bool changed = false;
      return Lwm2mSecurity_WriteHandler(&sec, 0, inst, res, 0, reinterpret_cast<const uint8_t *>(v.data()),
                                        static_cast<uint16_t>(v.size()), &changed);
    };
    // Later checks build on these rows: resource 10 gives instance 1 the short id 101 (0x65, low
    // byte first), and resource 11 a hold-off of 30 (0x1E). The longest URI is 8 + 247 = 255
    // bytes. An overlong number in resource 9 is cut to fit, while the other overlong fields are
    // refused.
    struct row {
      int res;
      std::string value;
      int taken;
    } rows[] = {
        {0, std::string(256, 'u'), -1}, {0, "coaps://" + std::string(247, 'u'), 255},
        {3, std::string(65, 'i'), -1},  {3, std::string(64, 'i'), 64},
        {4, std::string(65, 'k'), -1},  {7, std::string(65, 'p'), -1},
        {8, std::string(65, 's'), -1},  {5, std::string(65, 'S'), -1},
        {10, std::string("\x65\0\0\0", 4), 4}, {11, std::string("\x1e", 1), 4},
        {9, std::string(40, '5'), 30},  {99, "x", 0},
    };
    for (const row &r : rows) EXPECT_EQ(write(1, r.res, r.value), r.taken) << r.res << " of " << r.value.size();
    const void *v;
    uint16_t size;
    Lwm2mSecurity_ReadHandler(&sec, 0, 1, 3, 0, &v, &size);
    EXPECT_EQ(size, 64);
    Lwm2mSecurity_ReadHandler(&sec, 0, 1, 0, 0, &v, &size);
    EXPECT_EQ(size, 255) << "the refused 256-byte URI left the field alone";
    Lwm2mSecurity_ReadHandler(&sec, 0, 1, 9, 0, &v, &size);
    EXPECT_EQ(size, 30);
    EXPECT_EQ(strlen(static_cast<const char *>(v)), 29u) << "the number field stays terminated";
    int32_t hold = 0;
    EXPECT_EQ(security_hold_off_time(&sec, 101, &hold), 0);
    // Resource 11 received one byte but reported four taken, so the other three must be zero and
    // not whatever lay behind the source.
    EXPECT_EQ(hold, 30) << "a one-byte value fills nothing beyond itself";

    // The PSK: hexadecimal text when the core asks for it.
    sec.SecretAsHexText = true;
    const std::string secret = "00112233445566778899AABBCCDDEEFF";
    // The three refusals are a character that is no hexadecimal digit, an odd number of digits,
    // and 130 digits, which would make 65 bytes, the length already refused for a raw key above.
    EXPECT_EQ(write(1, 5, "0G"), -1);
    EXPECT_EQ(write(1, 5, "001"), -1);
    EXPECT_EQ(write(1, 5, std::string(130, 'a')), -1);
    // The write counts the 32 characters of text, while the getters below hand out the 16 bytes
    // they stand for.
    EXPECT_EQ(write(1, 5, secret), 32);
    uint8_t identity[LWM2M_SECURITY_KEY_SIZE + 1], key[LWM2M_SECURITY_KEY_SIZE];
    int len = 0;
    ASSERT_EQ(Lwm2m_GetAllPSKInfo(&sec, 101, identity, key, &len), 0);
    ASSERT_EQ(len, 16);
    EXPECT_EQ(key[0], 0x00);
    EXPECT_EQ(key[15], 0xFF);
    uint8_t small[8];
    EXPECT_EQ(security_get_secret_key(&sec, 101, small, sizeof small), -1) << "a short buffer is refused, not overrun";
    for (const lat::line &l : lat::lines()) {
      EXPECT_EQ(l.text.find(secret), std::string::npos) << l.text;
      // The key begins with a zero byte, so the search needs the explicit length of 16; as a plain
      // C string it would be empty and match every line.
      EXPECT_EQ(l.text.find(std::string(reinterpret_cast<char *>(key), 16)), std::string::npos) << l.text;
    }
    EXPECT_EQ(Lwm2m_GetAllPSKInfo(&sec, 7, identity, key, &len), -1);

    // Peers: a bootstrap and a registered server on one address.
    NetworkAddress a = {};
    a.family = LWM2M_ADDR_IPV4;
    a.port = 5684;
    // Both instances get the same address, so only the priority argument can decide which server's
    // id is returned.
    for (int inst : {0, 1}) {
      SecurityInstance *i = security_find_instance(&sec, inst);
      snprintf(i->ServerURI, sizeof i->ServerURI, "coaps://127.0.0.1");
      i->Address = a;
      i->AddressResolved = 1;
    }
    security_find_instance(&sec, 0)->BootstrapServer = 1;
    security_find_instance(&sec, 0)->ShortServerID = 100;
    sec.ServerRegistered = registered_101;
    // With the registered priority, server 101 wins although the bootstrap instance comes first;
    // with any server allowed, the first match, 100, is taken.
    EXPECT_EQ(security_short_server_id_for_peer(&sec, &a, SecurityPriority_Reg), 101);
    EXPECT_EQ(security_short_server_id_for_peer(&sec, &a, SecurityPriority_Any), 100);
    EXPECT_EQ(security_short_server_id_for_peer(&sec, &a, 3), -1);
    EXPECT_TRUE(lat::traced("wrong priority argument"));
    sec.ServerRegistered = nullptr;
    EXPECT_EQ(security_short_server_id_for_peer(&sec, &a, SecurityPriority_Reg), 100)
        << "no server registered: the bootstrap server";
    EXPECT_EQ(security_is_bootstrap_server_address(&sec, &a), 1);
    NetworkAddress other = a;
    // The host stays the same and only the port differs, which shows that the port is part of the
    // match.
    other.port = 5683;
    EXPECT_EQ(security_is_bootstrap_server_address(&sec, &other), 0);
    EXPECT_TRUE(lat::traced("No security object matches address: "));

    EXPECT_EQ(Lwm2mSecurity_ObjectDeleteHandler(&sec, 0, 0), -1) << "the bootstrap account stays";
    EXPECT_NE(security_find_instance(&sec, 0), nullptr);
    // Destroying the list spares the bootstrap instance as well: instance 1 is gone, but instance
    // 0 is still there to be used on the line after next.
    Lwm2mSecurity_DestroyList(&sec);
    EXPECT_EQ(security_find_instance(&sec, 1), nullptr);
    // Once the bootstrap mark is cleared, the second pass may remove the instance and leave the
    // list empty.
    security_find_instance(&sec, 0)->BootstrapServer = 0;
    Lwm2mSecurity_DestroyList(&sec);
    EXPECT_TRUE(lwm2m_list_empty(&sec.Instances));
  });
}

}  // namespace
