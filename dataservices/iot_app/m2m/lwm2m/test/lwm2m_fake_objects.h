// Objects for the core's tests: each instance keeps its resources as typed
// values, and the object records what its callbacks were asked. Security
// (0), server (1), device (3) and any test object are made of it.
#ifndef LWM2M_FAKE_OBJECTS_H
#define LWM2M_FAKE_OBJECTS_H

#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "lwm2m_core.h"

namespace lwm2m_fake {

// The factory entry the start's transport selection builds server 101's
// APN entry from: class 2 "internet", IPv4, one reconnect step of 10 s.
inline carrier_apn_cfg *factory_apn() {
  // The entry comes zeroed from the core's allocator, so fields not set here are 0. The reconnect
  // schedule is a second allocation from the same allocator, and whoever takes the entry has both
  // to release.
  auto *f = static_cast<carrier_apn_cfg *>(lwm2m_calloc(1, sizeof(carrier_apn_cfg)));
  f->short_server_id = 101;
  f->isServer = 1;
  snprintf(f->apnName, sizeof f->apnName, "internet");
  f->apnClass = 2;
  f->ipFamily = 2;
  f->ipSupported = 1;
  f->apnLink = 0xFFFFFFFFu;
  f->reconnectSchedule = static_cast<uint32_t *>(lwm2m_malloc(sizeof(uint32_t)));
  f->reconnectSchedule[0] = 10;
  // Must equal the number of steps allocated for the schedule above, here one.
  f->reconnectCount = 1;
  return f;
}


// A tagged value: type says which field counts. Integers and booleans live in i, floats in f,
// strings and opaque bytes in s. The factories fill the fields by position, so reordering them
// means changing each factory.
struct value {
  uint8_t type = LWM2M_TYPE_UNDEFINED;
  int64_t i = 0;
  double f = 0;
  std::string s;
  static value integer(int64_t v) { return {LWM2M_TYPE_INTEGER, v, 0, {}}; }
  static value text(const std::string &t) { return {LWM2M_TYPE_STRING, 0, 0, t}; }
  static value boolean(bool b) { return {LWM2M_TYPE_BOOLEAN, b ? 1 : 0, 0, {}}; }
  static value real(double d) { return {LWM2M_TYPE_FLOAT, 0, d, {}}; }
  static value opaque(const std::string &t) { return {LWM2M_TYPE_OPAQUE, 0, 0, t}; }
};
using resources = std::map<uint16_t, value>;

// A node of the core's linked list. It is cast to and from lwm2m_list_t, so next and id must stay
// first and in this order. The resources hang off a pointer and are owned by the node.
struct instance {
  instance *next;
  uint16_t id;
  resources *res;
};

// Ties a core object record to its test state. The core sees only rec; the static callbacks get
// back to this object through userData, so it must stay alive and at the same address while rec is
// in use.
struct object {
  lwm2m_object_t rec{};
  // One line per read, write, execute, create and delete in order of arrival, such as "read 0" or
  // "create 2". Discover leaves no line.
  std::vector<std::string> calls;
  // What execute returns; a test may set another code to play a refusing object.
  uint8_t executeAnswer = COAP_204_CHANGED;
  lwm2m_data_t firstWritten{};  // the first record of the last write (Block1 fields)

  explicit object(uint16_t id) {
    rec.objID = id;
    rec.readFunc = read;
    rec.writeFunc = write;
    rec.executeFunc = execute;
    rec.createFunc = create;
    rec.deleteFunc = remove;
    rec.discoverFunc = discover;
    rec.userData = this;
  }
  // Drops the head until the list is empty, which frees each node along with its resources.
  ~object() {
    while (rec.instanceList != nullptr) drop(rec.instanceList->id);
  }
  // A copy would share the instance nodes and free them twice, and its userData would still point
  // at the first object.
  object(const object &) = delete;
  object &operator=(const object &) = delete;

  instance *find(uint16_t id) {
    return reinterpret_cast<instance *>(lwm2m_list_find(rec.instanceList, id));
  }
  // Copies the resources into a new node that the list then owns; the returned pointer holds until
  // that id is dropped.
  instance *add(uint16_t id, const resources &r) {
    auto *i = new instance{nullptr, id, new resources(r)};
    rec.instanceList = lwm2m_list_add(rec.instanceList, reinterpret_cast<lwm2m_list_t *>(i));
    return i;
  }
  // Unlinks first and frees afterwards. An id that is not in the list changes nothing.
  void drop(uint16_t id) {
    lwm2m_list_t *removed = nullptr;
    rec.instanceList = lwm2m_list_remove_id(rec.instanceList, id, &removed);
    if (removed == nullptr) return;
    auto *i = reinterpret_cast<instance *>(removed);
    delete i->res;
    delete i;
  }
  static object *of(lwm2m_object_t *o) { return static_cast<object *>(o->userData); }

  // Encodes the value into a record whose id the caller has set. A value of undefined type leaves
  // the record as it was.
  static void fill(lwm2m_data_t *d, const value &v) {
    switch (v.type) {
      case LWM2M_TYPE_INTEGER: lwm2m_data_encode_int(v.i, d); break;
      case LWM2M_TYPE_FLOAT: lwm2m_data_encode_float(v.f, d); break;
      case LWM2M_TYPE_BOOLEAN: lwm2m_data_encode_bool(static_cast<uint8_t>(v.i), d); break;
      case LWM2M_TYPE_STRING: lwm2m_data_encode_nstring(v.s.data(), v.s.size(), d); break;
      case LWM2M_TYPE_OPAQUE: lwm2m_data_encode_opaque(reinterpret_cast<const uint8_t *>(v.s.data()), v.s.size(), d); break;
      default: break;
    }
  }
  // Copies string and opaque bytes into the value, so what is stored does not depend on the
  // request's buffers.
  static value take(const lwm2m_data_t &d) {
    value v;
    v.type = d.type;
    switch (d.type) {
      case LWM2M_TYPE_STRING:
      case LWM2M_TYPE_OPAQUE:
        v.s.assign(reinterpret_cast<const char *>(d.value.asBuffer.buffer), d.value.asBuffer.length);
        break;
      case LWM2M_TYPE_FLOAT: v.f = d.value.asFloat; break;
      case LWM2M_TYPE_BOOLEAN: v.i = d.value.asBoolean; break;
      case LWM2M_TYPE_OBJECT_LINK: v.i = d.value.asObjLink; break;
      default: v.i = d.value.asInteger; break;
    }
    return v;
  }

  // Serves two kinds of request. A count of 0 asks for the whole instance, and the array is
  // allocated here; otherwise the caller's records name the wanted ids and are filled in place.
  // The call is logged before the lookup, so a read answered 4.04 shows up too.
  static uint8_t read(uint16_t id, int *n, lwm2m_data_t **data, lwm2m_object_t *o, uint16_t, lwm2m_server_t *) {
    object *self = of(o);
    instance *i = self->find(id);
    self->calls.push_back("read " + std::to_string(id));
    if (i == nullptr) return COAP_404_NOT_FOUND;
    if (*n == 0) {
      *data = lwm2m_data_new(static_cast<int>(i->res->size()));
      if (*data == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
      int k = 0;
      // The map walks its ids in ascending order, so the records come out sorted.
      for (auto &[rid, v] : *i->res) {
        (*data)[k].id = rid;
        fill(&(*data)[k++], v);
      }
      *n = k;
      return COAP_205_CONTENT;
    }
    // A requested id the instance lacks keeps its record untouched, and the answer is still 2.05.
    for (int k = 0; k < *n; k++) {
      auto it = i->res->find((*data)[k].id);
      if (it != i->res->end()) fill(&(*data)[k], it->second);
    }
    return COAP_205_CONTENT;
  }
  // Merges the records into the instance: with resources 0 and 1 present, writing 1 and 5 replaces
  // 1, adds 5 and keeps 0.
  static uint8_t write(uint16_t id, int n, lwm2m_data_t *data, lwm2m_object_t *o, uint16_t, uint32_t, uint32_t) {
    object *self = of(o);
    instance *i = self->find(id);
    self->calls.push_back("write " + std::to_string(id));
    if (i == nullptr) return COAP_404_NOT_FOUND;
    // A shallow copy: a buffer pointer in it still refers to the caller's memory, so it is good
    // only as long as that is.
    self->firstWritten = data[0];
    for (int k = 0; k < n; k++) (*i->res)[data[k].id] = take(data[k]);
    return COAP_204_CHANGED;
  }
  // Logs the ids and the argument text and returns the preset answer without looking up the
  // instance. Executing 0/4 with a null buffer logs "exec 0/4 " with a trailing space, since the
  // length is then taken as 0.
  static uint8_t execute(uint16_t id, uint16_t rid, uint8_t *buffer, int length, lwm2m_object_t *o) {
    object *self = of(o);
    self->calls.push_back("exec " + std::to_string(id) + "/" + std::to_string(rid) + " " +
                          std::string(reinterpret_cast<char *>(buffer), buffer ? static_cast<size_t>(length) : 0));
    return self->executeAnswer;
  }
  static uint8_t create(uint16_t id, int n, lwm2m_data_t *data, lwm2m_object_t *o, uint32_t) {
    object *self = of(o);
    self->calls.push_back("create " + std::to_string(id));
    resources r;
    for (int k = 0; k < n; k++) r[data[k].id] = take(data[k]);
    self->add(id, r);
    return COAP_201_CREATED;
  }
  // The entry is logged as "delete" even when the id is unknown and 4.04 follows.
  static uint8_t remove(uint16_t id, lwm2m_object_t *o) {
    object *self = of(o);
    self->calls.push_back("delete " + std::to_string(id));
    if (self->find(id) == nullptr) return COAP_404_NOT_FOUND;
    self->drop(id);
    return COAP_202_DELETED;
  }
  // Gives ids without values. With a count other than 0 the caller's records stay as they are and
  // only the instance's existence is checked.
  static uint8_t discover(uint16_t id, int *n, lwm2m_data_t **data, lwm2m_object_t *o) {
    object *self = of(o);
    instance *i = self->find(id);
    if (i == nullptr) return COAP_404_NOT_FOUND;
    if (*n == 0) {
      *data = lwm2m_data_new(static_cast<int>(i->res->size()));
      int k = 0;
      for (auto &[rid, v] : *i->res) (*data)[k++].id = rid;
      *n = k;
    }
    return COAP_205_CONTENT;
  }
};

// A security instance: URI, bootstrap flag, short server id, hold-off.
inline resources security(const std::string &uri, bool bootstrap, int64_t ssid, int64_t holdOff = 0) {
  // The keys are the resource ids of the Security object; resources not listed are absent from the
  // instance.
  return {{0, value::text(uri)}, {1, value::boolean(bootstrap)}, {10, value::integer(ssid)}, {11, value::integer(holdOff)}};
}
// A server instance: short server id, lifetime, binding.
inline resources server(int64_t ssid, int64_t lifetime, const std::string &binding = "U") {
  // Only ids 0, 1 and 7 vary. The rest are fixed: both observation periods 0, a disable timeout of
  // 86400 s (one day), and no storing of notifications.
  return {{0, value::integer(ssid)}, {1, value::integer(lifetime)}, {2, value::integer(0)}, {3, value::integer(0)},
          {5, value::integer(86400)}, {6, value::boolean(false)}, {7, value::text(binding)}};
}

}  // namespace lwm2m_fake

#endif
