// The client core: context, request routing onto the objects and the
// observation store's operations. Registration is in lwm2m_registration.cpp,
// the static client's API in lwm2m_static.cpp.
#include "lwm2m_client_core.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lwm2m_core_objects.h"
#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_utils.h"
#include "ostra_lwm2m_primitive.h"
#include "ostra_lwm2m_state_machine.h"
#include "lwm2m_serdes.h"
#include "lwm2m_storage.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_obj_if_monitor.h"
#include "lwm2m_util_skerry.h"
#include "nimb_os.h"
#include "ostra_lwm2m_utils_debug.h"

#define LWM2M_SRC "CORE"

namespace {

constexpr int kFallbackContentType = ContentType_Tlv;
constexpr int kNotifyBuffer = 1024;


// "/3/0/14" into ids; the count, or -1 for anything that is not ids.
int parse_oir(const char *path, int32_t oir[4]) {
  int n = 0;
  const char *p = path;
  while (*p == '/') {
    ++p;
    if (*p == 0) break;
    char *end = nullptr;
    long v = strtol(p, &end, 10);
    if (end == p || v < 0 || v > 65534 || n == 4 || (*end != '/' && *end != 0)) return -1;
    oir[n++] = (int32_t)v;
    p = end;
  }
  return *p == 0 ? n : -1;
}

bool same_peer(const PeerAddress *a, const PeerAddress *b) {
  return a->sa.port == b->sa.port && memcmp(&a->sa.u.v4.address, &b->sa.u.v4.address, 4) == 0;
}

Lwm2mCoreServer *server_of(Lwm2mCore *core, const PeerAddress *peer) {
  for (Lwm2mCoreServer &s : core->Servers)
    if (s.Used && same_peer(&s.Peer, peer)) return &s;
  return nullptr;
}

Lwm2mCoreServer *server_by_id(Lwm2mCore *core, int32_t shsid) {
  for (Lwm2mCoreServer &s : core->Servers)
    if (s.Used && s.ShortServerID == shsid) return &s;
  return nullptr;
}

// ---- the observation store's side of the core ----
Lwm2mCore *as_core(void *c) { return static_cast<Lwm2mCore *>(c); }
int32_t ob_shsid(void *c, const PeerAddress *peer) {
  Lwm2mCoreServer *s = server_of(as_core(c), peer);
  return s ? s->ShortServerID : -1;
}
int ob_object_defined(void *c, int32_t o) {
  return definition_lookup_object(as_core(c)->Data.Definitions, o) ? 0 : -1;
}
int ob_resource_info(void *c, int32_t o, int32_t r, int *type, int *maxi, int *readable, int *exec) {
  ResourceDefinition *d = definition_lookup_resource(as_core(c)->Data.Definitions, o, r);
  if (!d) return -1;
  *type = d->Type;
  *maxi = d->MaximumInstances;
  *readable = (d->Operation & Operations_R) != 0;
  *exec = (d->Operation & Operations_E) != 0;
  return 0;
}
int32_t ob_next_instance(void *c, int32_t o, int32_t after) {
  ObjectTreeIterator it = {o, after, -1, -1};
  return object_tree_next_instance(as_core(c)->Data.Objects, &it);
}
int32_t ob_next_resource(void *c, int32_t o, int32_t i, int32_t after) {
  ObjectTreeIterator it = {o, i, after, -1};
  return object_tree_next_resource(as_core(c)->Data.Objects, &it);
}
int32_t ob_next_resource_instance(void *c, int32_t o, int32_t i, int32_t r, int32_t after) {
  ObjectTreeIterator it = {o, i, r, after};
  return object_tree_next_resource_instance(as_core(c)->Data.Objects, &it);
}
int ob_read(void *c, int32_t o, int32_t i, int32_t r, int32_t ri, const uint8_t **value, uint32_t *length) {
  const void *v = nullptr;
  uint16_t n = 0;
  if (!definition_lookup_resource(as_core(c)->Data.Definitions, o, r)) return LWM2M_OBS_NO_DEFINITION;
  // A white-listed custom value is what the server reads, so it is also
  // what the observation compares; the copy stays until the next read.
  const Lwm2mCustomValues *cv = lwm2m_custom_values();
  int32_t at = ri < 0 ? 0 : ri;
  if (cv && cv->Check && cv->Copy && cv->Check(o, i, r, at) == 0) {
    Lwm2mCore *core = as_core(c);
    nimb_os_free(core->ObserveCopy);
    core->ObserveCopy = nullptr;
    uint32_t size = 0;
    int got = cv->Copy(o, i, r, at, &core->ObserveCopy, &size);
    if (got != 0 && got != -100) return 404;
    *value = core->ObserveCopy;
    *length = size;
    return 205;
  }
  // A single-instance resource is asked for as "no instance": it is instance 0.
  if (Lwm2mCore_GetResourceInstanceValue(as_core(c), o, i, r, ri < 0 ? 0 : ri, &v, &n) < 0) return 404;
  *value = static_cast<const uint8_t *>(v);
  *length = n;
  return 205;
}
int ob_attribute(void *c, int32_t shsid, int32_t o, int32_t i, int32_t r, int id, float *value) {
  AttributeRecord *a = attribute_store_get(as_core(c)->Attributes, shsid, o, i, r, false);
  if (!a || id < 0 || id >= AttributeTypeEnum_Cancel || !a->Valid[id]) return 0;
  switch (id) {
  case AttributeTypeEnum_MinimumPeriod: *value = (float)a->MinimumPeriod; break;
  case AttributeTypeEnum_MaximumPeriod: *value = (float)a->MaximumPeriod; break;
  case AttributeTypeEnum_GreaterThan: *value = a->GreaterThan; break;
  case AttributeTypeEnum_LessThan: *value = a->LessThan; break;
  default: *value = a->Step; break;
  }
  return 1;
}
int ob_server_periods(void *c, int32_t shsid, int32_t *pmin, int32_t *pmax) {
  if (!server_by_id(as_core(c), shsid)) return -1;
  *pmin = 0;
  *pmax = 0;
  return 0;
}
int ob_server_disabled(void *, int32_t) { return 0; }
int ob_registered(void *c) {
  uint8_t f = 0;
  return Lwm2m_IsAnyServerRegistered(as_core(c), &f) == 0 && f ? 1 : 0;
}
int ob_lead_time(void *, uint32_t *) { return -1; }
int ob_post_notify_ind(void *) { return -1; }
int ob_can_send(void *) { return 1; }
uint64_t ob_tick_ms(void *) { return Lwm2mCore_GetTickCountMs(); }

const lwm2m_observe_ops k_observe_ops = {ob_shsid,        ob_object_defined, ob_resource_info, ob_next_instance,
                                         ob_next_resource, ob_next_resource_instance, ob_read, ob_attribute,
                                         ob_server_periods, ob_server_disabled, ob_registered, ob_lead_time,
                                         ob_post_notify_ind, ob_can_send, ob_tick_ms};

// ---- the bridge's side ----
void peer_uri(const PeerAddress *peer, char *out, size_t size) {
  const uint8_t *a = reinterpret_cast<const uint8_t *>(&peer->sa.u.v4.address);
  unsigned port = (unsigned)((peer->sa.port >> 8) | ((peer->sa.port & 0xFF) << 8)) & 0xFFFF;
  snprintf(out, size, "%s://%u.%u.%u.%u:%u", peer->secure ? "coaps" : "coap", a[0], a[1], a[2], a[3], port);
}

// The observation whose last notification went out with mid.
Lwm2mObserver *observer_of_mid(Lwm2mObserveStore *s, const PeerAddress *peer, uint16_t mid) {
  if (!s->observers.next) return nullptr;
  LWM2M_LIST_FOR(Lwm2mObserver, ob, &s->observers) {
    if (ob->last_mid == mid && same_peer(&ob->peer, peer)) return ob;
  }
  return nullptr;
}

// The fate of a confirmable notification (0 no answer, 1 acknowledged, 2
// reset): reported to the applications; an unanswered one restores the
// server's secure session and is notified again once, and the outcome of
// that second try ends it whatever it is. The observation is found by the
// message id its notification used.
void notify_answer(void *c, const PeerAddress *peer, uint16_t mid, CoapNotifyRecord *, int type) {
  Lwm2mCore *core = as_core(c);
  if (!core || !peer) {
    LWM2M_ERR("Invalid parameter(s): ctxt %p, address %p, responsePath %p", c, (const void *)peer, (void *)nullptr);
    return;
  }
  Lwm2mObserver *ob = observer_of_mid(&core->Observers, peer, mid);
  Lwm2mCoreServer *srv = server_of(core, peer);
  const uint16_t shsid = srv ? srv->ShortServerID : 0xFFFF;
  if (!ob) {
    if (type == 2) Lwm2m_ResetObserveByMid(&core->Observers, peer, mid);
    return;
  }
  const int32_t o = ob->object, i = ob->instance, r = ob->resource;
  LWM2M_DBG("Notify response /%d/%d/%d ack type %d", (int)o, (int)i, (int)r, type);
  const uint8_t forced = ob->force_state;
  uint8_t agent = core->StaticClient ? getTaskIdentifier(0) : 7;
  if (agent >= 6) {
    LWM2M_ERR("Error sending NTF URC. INVALID TASK");
  } else {
    lwm2m_monitor_key key = {(uint16_t)o, (uint16_t)(i < 0 ? 0xFFFF : i), (uint16_t)(r < 0 ? 0xFFFF : r), 0};
    int32_t sent = lwm2m_nfyack_check(agent, &key, shsid, (uint8_t)type);
    if (sent != 0 && sent != -3) LWM2M_ERR("Error sending NTF URC");
  }
  // A reset cancels the observation (RFC 7641).
  if (type == 2) {
    Lwm2m_ResetObserveByMid(&core->Observers, peer, mid);
    return;
  }
  if (forced) {
    if (Lwm2m_ResetForceObserverState(&core->Observers, shsid, o, i, r) != 0)
      LWM2M_ERR("Lwm2m_ResetForceObserverState failed.");
    if (type == 0) LWM2M_ERR("Notify for /%d/%d/%d SHSID %d failed. ERR %d ", (int)o, (int)i, (int)r, (int)shsid, type);
    return;
  }
  if (type != 0) return;
  LWM2M_LOG("Notify for /%d/%d/%d for SHSID %d not sent. Try to restore connection with the server.", (int)o, (int)i,
            (int)r, (int)shsid);
  char uri[COAP_URI_PATH_SIZE];
  peer_uri(peer, uri, sizeof uri);
  if (Lwm2mCore_ForceHSResume(uri) != 0) LWM2M_ERR("Lwm2mCore_ForceHSResume for SHSID %d failed.", (int)shsid);
  int e = Lwm2m_ForceObserverChanged(&core->Observers, shsid, o, i, r);
  if (e != 0) LWM2M_ERR("Lwm2m_ForceObserverChanged for /%d/%d/%d failed. ERR %d ", (int)o, (int)i, (int)r, e);
}
int32_t reset_by_mid(void *c, const PeerAddress *peer, uint16_t mid) {
  return Lwm2m_ResetObserveByMid(&as_core(c)->Observers, peer, mid);
}
// The server behind a server-object instance, for requests carried by SMS.
int server_uri(void *c, int32_t instance, char *uri, int size) {
  Lwm2mCoreObjects *b = as_core(c) ? as_core(c)->BuiltIn : nullptr;
  ServerInstance *s = b ? server_find_instance(&b->Server, instance) : nullptr;
  if (!s) return -1;
  return Lwm2m_GetServerURI(&b->Security, (int32_t)s->ShortServerID, uri, size) > 0 ? 0 : -1;
}
int sms_wakeup(void *c, int32_t instance, int64_t time_ms) {
  Lwm2mCoreObjects *b = as_core(c) ? as_core(c)->BuiltIn : nullptr;
  return b && server_wakeup_sms_received(&b->Server, instance, time_ms) >= 0 ? 0 : -1;
}
const coap_core_ops k_core_ops = {notify_answer, nullptr, reset_by_mid, server_uri, sms_wakeup};


Lwm2mCore *g_core;  // the agent task's core, for the bridge's handler

void send_notify(Lwm2mObserveStore *store, const PeerAddress *peer, uint32_t sequence, const uint8_t *token,
                 uint32_t token_len, int32_t o, int32_t i, int32_t r, int content_format, void *) {
  Lwm2mCore *core = as_core(store->core);
  if (!core || !core->Coap) return;
  int32_t oir[3] = {o, i, r};
  int n = r >= 0 ? 3 : i >= 0 ? 2 : 1;
  TreeNode *tree = nullptr;
  if (tree_build_from_path(&tree, &core->Data, Lwm2mRequestOrigin_Server, oir, n, TreeBuilderFilter_Read) != 200) {
    tree_node_delete(tree);
    return;
  }
  uint8_t payload[kNotifyBuffer];
  int16_t ct = 0;
  int len = SerialiseOIR(core, tree, content_format, oir, n, &ct, payload, sizeof payload);
  tree_node_delete(tree);
  if (len < 0) return;
  char uri[COAP_URI_PATH_SIZE];
  peer_uri(peer, uri, sizeof uri);
  LWM2M_LOG("Send Notify to %s", uri);
  uint16_t mid = coap_SendNotify(core->Coap, uri, token, (int)token_len, ct, payload, len, sequence);
  if (mid != 0) Lwm2m_SetObserveMid(&core->Observers, peer, o, i, r, mid);
}

// ---- writes ----
// Every resource instance of a decoded tree under /o/i into the store.
int write_resource(Lwm2mCore *core, int32_t o, int32_t i, const TreeNode *res, bool replace) {
  int32_t r = res->ID;
  if (definition_is_writable(core->Data.Definitions, o, r) != 1) return 405;
  const ResourceDefinition *rd = definition_lookup_resource(core->Data.Definitions, o, r);
  // A live resource's handler keeps its value; a refused write must not
  // take the resource out of its instance.
  if (replace && !(rd && rd->Live)) {
    store_delete(core->Data.Store, o, i, r, -1);
    object_tree_remove(core->Data.Objects, o, i, r, -1);
  }
  if (!tree_node_has_children(res)) {
    uint16_t n = 0;
    const uint8_t *v = tree_node_get_value(res, &n);
    return Lwm2mCore_SetResourceInstanceValue(core, o, i, r, 0, v, n) == 0 ? 204 : core_last_result();
  }
  for (TreeNode *ri = tree_node_first_child(res); ri; ri = tree_node_next_child(res, ri)) {
    uint16_t n = 0;
    const uint8_t *v = tree_node_get_value(ri, &n);
    if (Lwm2mCore_SetResourceInstanceValue(core, o, i, r, ri->ID, v, n) != 0) return core_last_result();
  }
  return 204;
}

int write_instance(Lwm2mCore *core, int32_t o, int32_t i, const TreeNode *inst, bool replace) {
  // Nothing is written unless every resource may be.
  for (TreeNode *res = tree_node_first_child(inst); res; res = tree_node_next_child(inst, res))
    if (definition_is_writable(core->Data.Definitions, o, res->ID) != 1) return 405;
  for (TreeNode *res = tree_node_first_child(inst); res; res = tree_node_next_child(inst, res)) {
    int c = write_resource(core, o, i, res, replace);
    if (c != 204) return c;
  }
  return 204;
}

int deserialise(Lwm2mCore *core, TreeNode **tree, int format, const int32_t *oir, int n, const uint8_t *payload,
                int length) {
  if (!serdes_lookup(format)) {
    LWM2M_ERR("Content type %d not supported. \n", format);
    return -2;
  }
  if (n == 1) return serdes_deserialise_object(format, tree, core->Data.Definitions, oir[0], payload, length);
  if (n == 2)
    return serdes_deserialise_object_instance(format, tree, core->Data.Definitions, oir[0], oir[1], payload, length);
  return serdes_deserialise_resource(format, tree, core->Data.Definitions, oir[0], oir[1], oir[2], payload, length);
}

int handle_write(Lwm2mCore *core, const int32_t *oir, int n, int format, const uint8_t *payload, int length,
                 bool replace) {
  if (n < 2) return n == 1 ? 405 : 400;
  if (!Lwm2mCore_Exists(core, oir[0], oir[1], -1)) return 404;
  if (n == 3 && !definition_lookup_resource(core->Data.Definitions, oir[0], oir[2])) return 404;
  if (n == 3 && definition_is_writable(core->Data.Definitions, oir[0], oir[2]) != 1) return 405;
  if (format < 0) format = core->DefaultContentType;
  TreeNode *tree = nullptr;
  int d = deserialise(core, &tree, format, oir, n, payload, length);
  if (d == -2) {
    tree_node_delete(tree);
    return 415;
  }
  if (d < 0 || !tree) {
    tree_node_delete(tree);
    return 400;
  }
  int code = n == 3 ? write_resource(core, oir[0], oir[1], tree, true) : write_instance(core, oir[0], oir[1], tree, replace);
  tree_node_delete(tree);
  return code;
}

// ---- discover ----
int append(char *out, int size, int at, const char *fmt, int32_t a, int32_t b = -1, int32_t c = -1) {
  if (at < 0) return at;
  int w = snprintf(out + at, (size_t)(size - at), fmt, a, b, c);
  return w < 0 || w >= size - at ? -1 : at + w;
}

int append_attributes(Lwm2mCore *core, int32_t shsid, const int32_t *oir, int n, char *out, int size, int at) {
  AttributeRecord *a = attribute_store_get(core->Attributes, shsid, oir[0], n > 1 ? oir[1] : -1, n > 2 ? oir[2] : -1,
                                           false);
  if (!a || at < 0) return at;
  if (a->Valid[AttributeTypeEnum_MinimumPeriod]) at = append(out, size, at, ";pmin=%d", a->MinimumPeriod);
  if (a->Valid[AttributeTypeEnum_MaximumPeriod]) at = append(out, size, at, ";pmax=%d", a->MaximumPeriod);
  const char *names[3] = {";gt=%g", ";lt=%g", ";st=%g"};
  float v[3] = {a->GreaterThan, a->LessThan, a->Step};
  for (int k = 0; k < 3 && at >= 0; ++k) {
    if (!a->Valid[AttributeTypeEnum_GreaterThan + k]) continue;
    int w = snprintf(out + at, (size_t)(size - at), names[k], (double)v[k]);
    at = w < 0 || w >= size - at ? -1 : at + w;
  }
  return at;
}

int discover(Lwm2mCore *core, int32_t shsid, const int32_t *oir, int n, char *out, int size) {
  int at = 0;
  ObjectTree *t = core->Data.Objects;
  int32_t o = oir[0];
  if (n == 1) {
    at = append(out, size, at, "</%d>", o);
    at = append_attributes(core, shsid, oir, 1, out, size, at);
    ObjectTreeIterator it = {o, -1, -1, -1};
    for (int32_t i = object_tree_next_instance(t, &it); i >= 0 && at >= 0; i = object_tree_next_instance(t, &it))
      at = append(out, size, at, ",</%d/%d>", o, i);
    return at;
  }
  int32_t i = oir[1];
  if (n == 2) {
    at = append(out, size, at, "</%d/%d>", o, i);
    at = append_attributes(core, shsid, oir, 2, out, size, at);
    ObjectTreeIterator it = {o, i, -1, -1};
    for (int32_t r = object_tree_next_resource(t, &it); r >= 0 && at >= 0; r = object_tree_next_resource(t, &it))
      at = append(out, size, at, ",</%d/%d/%d>", o, i, r);
    return at;
  }
  at = append(out, size, at, "</%d/%d/%d>", o, i, oir[2]);
  int32_t up[3] = {o, -1, -1};
  // Attributes of the levels above show at the resource, nearest first.
  at = append_attributes(core, shsid, oir, 3, out, size, at);
  (void)up;
  return at;
}

// ---- write-attributes ----
int write_attributes(Lwm2mCore *core, int32_t shsid, const int32_t *oir, int n, const char *query) {
  if (n < 1) return 400;
  int count = 0;
  QueryPair *pairs = Lwm2mCore_SplitUpQuery(query, &count);
  AttributeRecord parsed;
  memset(&parsed, 0, sizeof parsed);
  int code = count > 0 ? 204 : 400;
  for (int k = 0; k < count && code == 204; ++k) {
    const AttributeDescriptor *d = attribute_lookup_by_query_name(pairs[k].Key);
    if (!d || d->Type == AttributeTypeEnum_Cancel) {
      code = 400;
      break;
    }
    const char *v = pairs[k].Value ? pairs[k].Value : "";
    char *end = nullptr;
    double x = strtod(v, &end);
    if (end == v || *end != 0 || x < -3.4e38 || x > 3.4e38) {
      code = 400;
      break;
    }
    if (d->Type == AttributeTypeEnum_MinimumPeriod || d->Type == AttributeTypeEnum_MaximumPeriod) {
      long p = strtol(v, &end, 10);
      if (*end != 0 || p < 0 || p > 0x7FFFFFFF) {
        code = 400;
        break;
      }
      (d->Type == AttributeTypeEnum_MinimumPeriod ? parsed.MinimumPeriod : parsed.MaximumPeriod) = (int32_t)p;
    } else if (n < 3) {
      code = 400;  // thresholds belong to a resource
    } else if (d->Type == AttributeTypeEnum_GreaterThan) {
      parsed.GreaterThan = (float)x;
    } else if (d->Type == AttributeTypeEnum_LessThan) {
      parsed.LessThan = (float)x;
    } else {
      if (x < 0) code = 400;
      parsed.Step = (float)x;
    }
    parsed.Valid[d->Type] = 1;
  }
  Lwm2mCore_FreeQueryPairs(pairs, count);
  if (code != 204) return code;
  AttributeRecord *a =
      attribute_store_get(core->Attributes, shsid, oir[0], n > 1 ? oir[1] : -1, n > 2 ? oir[2] : -1, true);
  if (!a) return 500;
  for (int t = 0; t < AttributeTypeEnum_Cancel; ++t) {
    if (!parsed.Valid[t]) continue;
    a->Valid[t] = 1;
    switch (t) {
    case AttributeTypeEnum_MinimumPeriod: a->MinimumPeriod = parsed.MinimumPeriod; break;
    case AttributeTypeEnum_MaximumPeriod: a->MaximumPeriod = parsed.MaximumPeriod; break;
    case AttributeTypeEnum_GreaterThan: a->GreaterThan = parsed.GreaterThan; break;
    case AttributeTypeEnum_LessThan: a->LessThan = parsed.LessThan; break;
    default: a->Step = parsed.Step; break;
    }
  }
  return 204;
}

int execute(Lwm2mCore *core, const int32_t *oir, const uint8_t *args, int length) {
  ResourceDefinition *d = definition_lookup_resource(core->Data.Definitions, oir[0], oir[2]);
  if (!d || !Lwm2mCore_Exists(core, oir[0], oir[1], -1)) return 404;
  if (!(d->Operation & Operations_E)) return 405;
  if (d->Handlers.Execute) return d->Handlers.Execute(core, oir[0], oir[1], oir[2], args, (uint16_t)length) >= 0 ? 204 : 500;
  if (!d->Callback) return 405;
  void *data = const_cast<uint8_t *>(args);
  uint32_t size = (uint32_t)length;
  bool changed = false;
  int c = d->Callback(core->HandlerClient, 4, oir[0], oir[1], oir[2], -1, &data, &size, &changed);
  return c == 200 || c == 204 ? 204 : c;
}

int create(Lwm2mCore *core, int32_t o, int format, const uint8_t *payload, int length, uint8_t *location, int *locLen) {
  ObjectDefinition *d = definition_lookup_object(core->Data.Definitions, o);
  if (!d) return 404;
  if (format < 0) format = core->DefaultContentType;
  // A TLV payload may name the new instance; otherwise the lowest free id.
  int32_t id = -1;
  int type = 0, ident = 0, len = 0;
  if ((format == ContentType_Tlv || format == ContentType_TlvOld) && length > 0 &&
      tlv_decode_header(&type, &ident, &len, payload, length) > 0 && type == TlvType_ObjectInstance) {
    id = ident;
  }
  if (id < 0)
    for (id = 0; id < 65535 && Lwm2mCore_Exists(core, o, id, -1); ++id) {
    }
  if (Lwm2mCore_Exists(core, o, id, -1)) return 400;
  if (object_tree_count_instances(core->Data.Objects, o) >= d->MaximumInstances) return 400;
  int32_t oir[2] = {o, id};
  TreeNode *tree = nullptr;
  if (length > 0 && deserialise(core, &tree, format, oir, 2, payload, length) < 0) {
    tree_node_delete(tree);
    return 400;
  }
  if (Lwm2mCore_CreateObjectInstance(core, o, id) != 0) {
    tree_node_delete(tree);
    return 400;
  }
  int code = tree ? write_instance(core, o, id, tree, true) : 204;
  tree_node_delete(tree);
  if (code != 204) {
    store_delete(core->Data.Store, o, id, -1, -1);
    object_tree_remove(core->Data.Objects, o, id, -1, -1);
    return code;
  }
  *locLen = snprintf(reinterpret_cast<char *>(location), 16, "%d/%d", (int)o, (int)id);
  Lwm2m_SetUpdateRegistration(core);
  return 201;
}

int handle_delete(Lwm2mCore *core, const int32_t *oir, int n) {
  if (n != 2) return n == 0 ? 400 : 405;
  if (!Lwm2mCore_Exists(core, oir[0], oir[1], -1)) return 404;
  ObjectDefinition *d = definition_lookup_object(core->Data.Definitions, oir[0]);
  if (d && d->Handlers.Delete && d->Handlers.Delete(core, oir[0], oir[1]) < 0) return 500;
  Lwm2m_RemoveObserversOfPath(&core->Observers, oir[0], oir[1], -1);
  store_delete(core->Data.Store, oir[0], oir[1], -1, -1);
  object_tree_remove(core->Data.Objects, oir[0], oir[1], -1, -1);
  Lwm2m_SetUpdateRegistration(core);
  return 202;
}

int read_into(Lwm2mCore *core, const int32_t *oir, int n, int accept, CoapResponse *out, int capacity) {
  TreeNode *tree = nullptr;
  int code = tree_build_from_path(&tree, &core->Data, Lwm2mRequestOrigin_Server, oir, n, TreeBuilderFilter_Read);
  out->length = 0;
  if (code == 200) {
    int len = SerialiseOIR(core, tree, accept, oir, n, &out->content_format, out->buffer, capacity);
    if (len >= 0) {
      out->length = len;
      code = 205;
    }
  }
  tree_node_delete(tree);
  return code;
}

}  // namespace

extern "C" {

Lwm2mCore *Lwm2mCore_New(void) {
  auto *c = static_cast<Lwm2mCore *>(nimb_os_malloc(sizeof(Lwm2mCore)));
  if (!c) {
    LWM2M_ERR("Lwm2mCore_New fails - HEAP ERR");
    return nullptr;
  }
  memset(c, 0, sizeof *c);
  c->Data.Definitions = definition_registry_create();
  c->Data.Objects = object_tree_create();
  c->Data.Store = store_create();
  c->Attributes = attribute_store_create();
  c->DefaultContentType = kFallbackContentType;
  Lwm2m_ObserveStoreInit(&c->Observers, c, &k_observe_ops);
  if (!c->Data.Definitions || !c->Data.Objects || !c->Data.Store || !c->Attributes) {
    LWM2M_ERR("Lwm2mCore_New fails - HEAP ERR");
    Lwm2mCore_Destroy(c);
    return nullptr;
  }
  return c;
}

Lwm2mCore *Lwm2mCore_Init(CoapInfo *coap, const char *endpointName) {
  Lwm2mCore *c = Lwm2mCore_New();
  if (!c) {
    LWM2M_ERR("Lwm2mCore_New fails");
    return nullptr;
  }
  if (endpointName) Lwm2mCore_SetEndpointName(c, endpointName);
  c->NoBootstrapServer = 0;
  Lwm2mCore_SetCoapInfo(c, coap);
  return c;
}

void Lwm2mCore_SetCoapInfo(Lwm2mCore *core, CoapInfo *coap) {
  if (!core || !coap) return;
  core->Coap = coap;
  g_core = core;
  coap_SetCoreContext(coap, core);
  coap_SetCoreOps(coap, &k_core_ops);
  coap_SetRequestHandler(coap, Lwm2mCore_CoapRequestCallback);
}

void Lwm2mCore_Destroy(Lwm2mCore *core) {
  if (!core) return;
  if (g_core == core) g_core = nullptr;
  Lwm2m_RemoveAllObservers(&core->Observers);
  nimb_os_free(core->ObserveCopy);
  attribute_store_destroy(core->Attributes);
  object_tree_destroy(core->Data.Objects);
  store_destroy(core->Data.Store);
  definition_registry_destroy(core->Data.Definitions);
  nimb_os_free(core);
}

int Lwm2mCore_Process(Lwm2mCore *core) {
  if (!core) return 1000;
  if (core->BootstrapState == 5 || core->BootstrapState == 2 || core->BootstrapState == 7)
    Lwm2m_RegistrationProcess(core);
  Lwm2m_ProcessObservers(&core->Observers);
  return 1000;
}

void Lwm2mCore_SetBootstrapState(Lwm2mCore *core, uint8_t state) {
  if (!core) return;
  // A deregistration in progress never replaces a finished bootstrap's 5 in the counts.
  if (state == 5) {
    core->BootstrapCompleteCount++;
    core->BootstrapRetryCount = 0;
  } else if (state == 6) {
    core->BootstrapRetryCount++;
  }
  core->BootstrapState = state;
}
uint8_t Lwm2mCore_GetBootstrapState(const Lwm2mCore *core) { return core ? core->BootstrapState : 0; }
uint32_t Lwm2mCore_GetBootstrapCount(const Lwm2mCore *core) {
  if (!core) return 0;
  return core->BootstrapCompleteCount > core->BootstrapRetryCount ? core->BootstrapCompleteCount
                                                                  : core->BootstrapRetryCount;
}

int Lwm2mCore_SetEndpointName(Lwm2mCore *core, const char *name) {
  if (!core || !name) return 0;
  size_t n = strlen(name);
  if (n >= sizeof core->EndpointName) return 0;
  memcpy(core->EndpointName, name, n + 1);
  return (int)n;
}
int Lwm2mCore_GetEndpointName(const Lwm2mCore *core, char *buffer, int size) {
  if (!core || !buffer || size <= 0) return 0;
  int n = snprintf(buffer, (size_t)size, "%s", core->EndpointName);
  return n < size ? n : size - 1;
}
int Lwm2mCore_SetWorkingPath(Lwm2mCore *core, const char *path) {
  if (!core || !path) return -1;
  snprintf(core->WorkingPath, sizeof core->WorkingPath, "%s", path);
  return 0;
}
int Lwm2mCore_WriteToFileEnable(Lwm2mCore *core, uint8_t enable) {
  if (!core) return -1;
  LWM2M_LOG("Lwm2mCore_WriteToFileEnable %s", enable ? "TRUE" : "FALSE");
  core->WriteToFileEnable = enable;
  return 0;
}
void Lwm2mCore_SetHandlerClient(Lwm2mCore *core, void *client) {
  if (core) core->HandlerClient = core->Data.HandlerClient = client;
}
void Lwm2mCore_SetStaticClient(Lwm2mCore *core, void *client) {
  if (core) core->StaticClient = client;
}
int Lwm2mCore_SetDefaultContentType(Lwm2mCore *core, int contentType) {
  if (!core) return -1;
  if (!serdes_lookup(contentType)) {
    LWM2M_ERR("Invalid default content type\n");
    core->DefaultContentType = kFallbackContentType;
    return -1;
  }
  core->DefaultContentType = contentType;
  return 0;
}

void Lwm2mCore_ResetBootstrapCounts(Lwm2mCore *core) {
  if (core) core->BootstrapCompleteCount = core->BootstrapRetryCount = 0;
}
void Lwm2mCore_SetLastBootstrapWriteTime(Lwm2mCore *core, uint32_t ms) {
  if (core) core->LastBootstrapWriteTime = ms;
}
uint32_t Lwm2mCore_GetLastBootstrapWriteTime(const Lwm2mCore *core) { return core ? core->LastBootstrapWriteTime : 0; }
const char *Lwm2mCore_GetWorkingPath(const Lwm2mCore *core) { return core ? core->WorkingPath : nullptr; }
uint8_t Lwm2mCore_IsWriteToFileEnabled(const Lwm2mCore *core) { return core ? core->WriteToFileEnable : 0; }
void Lwm2mCore_setBootstrapRequired(Lwm2mCore *core, uint8_t required) {
  if (!core) {
    LWM2M_ERR("Lwm2mCore_setBootstrapRequired called with invalid context!");
    return;
  }
  LWM2M_LOG("New BS Required Status %s", required ? "TRUE" : " FALSE");
  core->BootstrapRequired = required;
}
uint8_t Lwm2mCore_isBootstrapRequired(const Lwm2mCore *core) {
  if (!core) {
    LWM2M_LOG("Get default value (FALSE) for BS Required Status. Invalid Context.");
    return 0;
  }
  return core->BootstrapRequired;
}
int Lwm2mCore_setBootstrapFinished(Lwm2mCore *core) {
  if (!core) return -2;
  core->PostBootstrapStep = 2;
  return 0;
}
int Lwm2mCore_isBootstrapProcessingIdle(const Lwm2mCore *core, uint8_t *idle) {
  if (!core || !idle) return -2;
  *idle = core->PostBootstrapStep == 0;
  return 0;
}
void Lwm2mCore_SetBootstrapServerConfigured(Lwm2mCore *core, uint32_t configured) {
  if (core) core->BootstrapServerConfigured = configured;
}
int Lwm2mCore_IsBootstrapServerConfigured(const Lwm2mCore *core) {
  return core && core->BootstrapServerConfigured != 0 ? 1 : 0;
}
uint8_t Lwm2mCore_IsNoBootstrapServer(const Lwm2mCore *core) { return core ? core->NoBootstrapServer : 0; }
int Lwm2mCore_IsResourceReadable(const Lwm2mCore *core, int32_t o, int32_t r) {
  return core ? definition_is_readable(core->Data.Definitions, o, r) : -1;
}
int Lwm2mCore_IsResourceWritable(const Lwm2mCore *core, int32_t o, int32_t r) {
  return core ? definition_is_writable(core->Data.Definitions, o, r) : -1;
}
int Lwm2mCore_IsResourceExecutable(const Lwm2mCore *core, int32_t o, int32_t r) {
  return core ? definition_is_executable(core->Data.Definitions, o, r) : -1;
}
int Lwm2mCore_IsResourceOptional(const Lwm2mCore *core, int32_t o, int32_t r) {
  return core ? definition_is_optional(core->Data.Definitions, o, r) : -1;
}
int Lwm2mCore_GetObjectNumInstances(const Lwm2mCore *core, int32_t o) {
  if (!core) {
    LWM2M_ERR("Lwm2mCore_GetObjectNumInstances called with invalid context");
    return 0;
  }
  return object_tree_count_instances(core->Data.Objects, o);
}

int Lwm2mCore_AddObjectEndpoint(Lwm2mCore *core, int32_t objectId) {
  if (!core) return -1;
  for (auto &e : core->Endpoints) {
    if (e[0] != 0) continue;
    snprintf(e, sizeof e, "/%d", (int)objectId);
    object_tree_add_object(core->Data.Objects, objectId);
    Lwm2m_MarkObserversChanged(&core->Observers, objectId, -1, -1, 0);
    Lwm2m_SetUpdateRegistration(core);
    return 0;
  }
  return -1;
}

int Lwm2mCore_RegisterObjectType(Lwm2mCore *core, const char *name, int32_t objectId, uint16_t maximum,
                                 uint16_t minimum, Lwm2mOperationCallback handler) {
  if (!core) return -1;
  if (!definition_lookup_object(core->Data.Definitions, objectId) && Lwm2mCore_AddObjectEndpoint(core, objectId) != 0)
    return -1;
  return definition_define_object_with_callback(core->Data.Definitions, name, objectId, minimum, maximum, handler) == 0
             ? 0
             : -1;
}

int Lwm2mCore_RegisterResourceType(Lwm2mCore *core, int32_t objectId, int32_t resourceId, const char *name,
                                   ResourceType type, uint16_t maximum, uint16_t minimum,
                                   ResourceOperations operations, Lwm2mOperationCallback handler) {
  if (!core) return -1;
  ObjectDefinition *o = definition_lookup_object(core->Data.Definitions, objectId);
  if (!o) return -1;
  return definition_define_resource_with_callback(o, name, resourceId, type, minimum, maximum, operations, handler) ==
                 0
             ? 0
             : -1;
}

int Lwm2mCore_ForceHSResume(const char *uri) {
  if (!uri) {
    LWM2M_ERR("Lwm2mCore_ForceHSResume failed. BAD ARGS");
    return -2;
  }
  net_address *a = NetworkAddress_Resolve(uri, (int)strlen(uri));
  if (!a) {
    LWM2M_ERR("Lwm2mCore_ForceHSResume failed. BAD ADDRESS");
    return -1;
  }
  int32_t r = NetworkSocket_ForceHandshake(a);
  NetworkAddress_Free(&a);
  return r;
}

int Lwm2mCore_Execute(Lwm2mCore *core, int32_t o, int32_t i, int32_t r, const uint8_t *args, int length) {
  if (!core || length < 0 || (length && !args)) return 400;
  const int32_t oir[3] = {o, i, r};
  return execute(core, oir, args, length);
}

int Lwm2mCore_Exists(const Lwm2mCore *core, int32_t o, int32_t i, int32_t r) {
  return core && object_tree_exists(core->Data.Objects, o, i, r, -1) ? 1 : 0;
}

int Lwm2mCore_CreateObjectInstance(Lwm2mCore *core, int32_t o, int32_t i) {
  ObjectDefinition *d = core ? definition_lookup_object(core->Data.Definitions, o) : nullptr;
  if (!d) {
    LWM2M_ERR("No definition for object ID %d\n", (int)o);
    core_last_result_set(404);
    return -1;
  }
  if (store_create_instance(core->Data.Store, o, i, d->MaximumInstances) < 0) return -1;
  if (object_tree_add_instance(core->Data.Objects, o, i) != 0) return -1;
  // Executable resources hold no value, yet they exist with their instance.
  for (Lwm2mList *l = d->Resources.next; l != &d->Resources; l = l->next) {
    auto *rd = reinterpret_cast<ResourceDefinition *>(l);
    if (rd->Operation & Operations_E) object_tree_add_resource(core->Data.Objects, o, i, (int32_t)rd->ResourceID);
  }
  Lwm2m_MarkObserversChanged(&core->Observers, o, -1, -1, 0);
  return 0;
}

int Lwm2mCore_SetResourceInstanceValue(Lwm2mCore *core, int32_t o, int32_t i, int32_t r, int32_t ri,
                                       const void *value, uint16_t length) {
  ResourceDefinition *d = core ? definition_lookup_resource(core->Data.Definitions, o, r) : nullptr;
  if (!d) {
    LWM2M_ERR("No resource definition for object ID %d resource ID %d\n", (int)o, (int)r);
    core_last_result_set(404);
    return -1;
  }
  bool changed = false;
  int code;
  if (d->Handlers.Write) {
    code = d->Handlers.Write(core, o, i, r, ri, static_cast<const uint8_t *>(value), length, &changed) >= 0 ? 204 : 400;
  } else if (d->Callback) {
    void *data = const_cast<void *>(value);
    uint32_t size = length;
    code = d->Callback(core->HandlerClient, 3, o, i, r, ri, &data, &size, &changed);
    if (code != 204)
      LWM2M_ERR("Write on %d/%d/%d failed, handler returned %d (expected %d)\n", (int)o, (int)i, (int)r, code, 204);
  } else {
    // No handler: the store keeps the value itself.
    store_create_resource(core->Data.Store, o, i, r);
    code = store_set_value(core->Data.Store, o, i, r, ri, length, value, 0, length, &changed) >= 0 ? 204 : 400;
  }
  if (code == 204) {
    object_tree_add_resource_instance(core->Data.Objects, o, i, r, ri);
    if (changed) Lwm2m_MarkObserversChanged(&core->Observers, o, i, r, 0);
  }
  core_last_result_set((uint16_t)(code == 204 ? 200 : code));
  return code == 204 ? 0 : -1;
}

int Lwm2mCore_GetResourceInstanceValue(Lwm2mCore *core, int32_t o, int32_t i, int32_t r, int32_t ri,
                                       const void **value, uint16_t *length) {
  ResourceDefinition *d = core ? definition_lookup_resource(core->Data.Definitions, o, r) : nullptr;
  if (!d || !value || !length) return -1;
  uint32_t size = 0;
  // A live value, or one kept in the caller's storage, is its handler's.
  if ((d->Live || d->StaticData) && d->Callback) {
    void *data = nullptr;
    bool changed = false;
    int c = d->Callback(core->HandlerClient, 2, o, i, r, ri, &data, &size, &changed);
    if (c != 205 || size > 0xFFFF) {
      core_last_result_set(static_cast<uint16_t>(c >= 400 && c < 600 ? c : 500));
      return -1;
    }
    *value = data;
    *length = (uint16_t)size;
    return (int)size;
  }
  if (store_get_value(core->Data.Store, o, i, r, ri, value, &size) < 0 || size > 0xFFFF) return -1;
  *length = (uint16_t)size;
  return (int)size;
}

int SerialiseOIR(Lwm2mCore *core, const TreeNode *tree, int accept, const int32_t *oir, int n, int16_t *contentType,
                 uint8_t *buffer, int size) {
  LWM2M_DBG("SerialiseOIR: Accept type is %d\n", accept);
  int def = core ? core->DefaultContentType : kFallbackContentType;
  int format = accept;
  if (!serdes_lookup(format)) {
    LWM2M_LOG("Requested content type %d not supported. Attempt to serialize for %d content-type. \n", accept, def);
    format = def;
  }
  if (n < 1 || n > 3) {
    LWM2M_ERR("Invalid OIR, length %d\n", n);
    return -1;
  }
  int tries[3] = {format, format == def ? kFallbackContentType : def, kFallbackContentType};
  int count = format == def ? 2 : 3;
  int result = -1;
  for (int k = 0; k < count; ++k) {
    if (k > 0) LWM2M_LOG("Attempt to serialize for %d content-type.\n", tries[k]);
    int f = tries[k];
    if (n == 1) result = serdes_serialise_object(f, tree, oir[0], buffer, size);
    else if (n == 2) result = serdes_serialise_object_instance(f, tree, oir[0], oir[1], buffer, size);
    else result = serdes_serialise_resource(f, tree, oir[0], oir[1], oir[2], buffer, size);
    *contentType = (int16_t)f;
    if (result >= 0 || (result != -2 && result != -5)) break;
  }
  return result;
}

void Lwm2mCore_CoapRequestCallback(CoapRequest *request, CoapResponse *out) {
  Lwm2mCore *core = request && request->core ? as_core(request->core) : g_core;
  if (!request || !out) return;
  int capacity = out->length;
  out->length = 0;
  out->content_format = -1;
  if (!core) {
    out->code = 500;
    return;
  }
  Lwm2mCoreServer *srv = server_of(core, &request->peer);
  // A server that has not registered is not answered.
  if (srv && srv->State == Lwm2mRegState_NotRegistered) {
    out->code = COAP_NO_RESPONSE;
    return;
  }
  int32_t shsid = srv ? srv->ShortServerID : -1;
  int32_t oir[4] = {0, 0, 0, 0};
  int n = parse_oir(request->path, oir);
  if (n < 0 || n > 3) {
    out->code = 400;
    return;
  }
  if (n >= 1) {
    char ep[16];
    snprintf(ep, sizeof ep, "/%d", (int)oir[0]);
    bool found = false;
    for (auto &e : core->Endpoints) found = found || strcmp(e, ep) == 0;
    if (!found) {
      LWM2M_ERR("Endpoint search fails.");
      out->code = 404;
      return;
    }
  }
  const char *q = request->query;
  switch (request->kind) {
  case COAP_REQUEST_READ:
    if (n == 0) {
      out->code = 400;
    } else if (!object_tree_exists(core->Data.Objects, oir[0], n > 1 ? oir[1] : -1, n > 2 ? oir[2] : -1, -1) &&
               !(n == 3 && Lwm2mCore_Exists(core, oir[0], oir[1], -1) &&
                 definition_lookup_resource(core->Data.Definitions, oir[0], oir[2]) &&
                 !definition_is_readable(core->Data.Definitions, oir[0], oir[2]))) {
      out->code = 404;
    } else if (n == 3 && definition_is_readable(core->Data.Definitions, oir[0], oir[2]) != 1 &&
               request->content_format != 40) {
      out->code = 405;
    } else if (request->content_format == 40) {
      int len = discover(core, shsid, oir, n, reinterpret_cast<char *>(out->buffer), capacity);
      out->content_format = 40;
      out->code = len < 0 ? 500 : 205;
      out->length = len < 0 ? 0 : len;
      if (len >= 0) LWM2M_LOG("Discover response content: %.*s", len, (const char *)out->buffer);
    } else {
      LWM2M_DBG("Read\n");
      out->code = read_into(core, oir, n, request->content_format, out, capacity);
    }
    break;
  case COAP_REQUEST_OBSERVE:
    if (request->content_format == 40) {
      out->code = 405;
    } else if (n == 0 ||
               !object_tree_exists(core->Data.Objects, oir[0], n > 1 ? oir[1] : -1, n > 2 ? oir[2] : -1, -1)) {
      out->code = 404;
    } else if (Lwm2m_Observe(&core->Observers, &request->peer, request->token, (uint32_t)request->token_len, oir[0],
                             n > 1 ? oir[1] : -1, n > 2 ? oir[2] : -1, request->content_format, send_notify,
                             nullptr) < 0) {
      out->code = 404;
    } else {
      out->code = read_into(core, oir, n, request->content_format, out, capacity);
      if (out->code == 200) out->code = 205;
    }
    break;
  case COAP_REQUEST_CANCEL_OBSERVE:
    if (n < 1) {
      out->code = 404;
      break;
    }
    Lwm2m_CancelObserve(&core->Observers, &request->peer, oir[0], n > 1 ? oir[1] : -1, n > 2 ? oir[2] : -1);
    out->code = read_into(core, oir, n, request->content_format, out, capacity);
    break;
  case COAP_REQUEST_WRITE:
    if (request->payload_len == 0 && strchr(q, '?'))
      out->code = write_attributes(core, shsid, oir, n, q);
    else
      out->code = handle_write(core, oir, n, request->content_format, request->payload, request->payload_len, true);
    if (out->code == 204 && n >= 2) Lwm2mCore_SaveAfterWrite(core, oir[0], oir[1]);
    break;
  case COAP_REQUEST_POST:
    if (n == 1) {
      int loc = 0;
      out->code = create(core, oir[0], request->content_format, request->payload, request->payload_len, out->buffer,
                         &loc);
      out->length = out->code == 201 ? loc : 0;
    } else if (n == 3) {
      out->code = execute(core, oir, request->payload, request->payload_len);
    } else {
      out->code = handle_write(core, oir, n, request->content_format, request->payload, request->payload_len, false);
      if (out->code == 204 && n == 2) Lwm2mCore_SaveAfterWrite(core, oir[0], oir[1]);
    }
    break;
  case COAP_REQUEST_DELETE:
    out->code = handle_delete(core, oir, n);
    break;
  default:
    out->code = 405;
    break;
  }
}

}  // extern "C"
