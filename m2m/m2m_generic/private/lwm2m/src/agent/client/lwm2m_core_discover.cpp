// The client core's link-format texts: discover answers for the servers and
// the bootstrap server, the attributes that write-attributes sets and that
// show in them, and the object links that registration sends.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lwm2m_client_core.h"
#include "lwm2m_core_objects.h"
#include "nimb_os.h"
#include "ostra_lwm2m_utils_debug.h"

#define LWM2M_SRC "CORE"

namespace {

constexpr int kLinkSize = 256;
constexpr int kOutOfMemory = 999;

bool id_ok(int32_t id) { return id < 0xFFFF; }

// Links joined with "," into one allocated text; its length leaves out the
// terminator.
struct link_list {
  char *text = nullptr;
  int length = 0;
  bool failed = false;
  void add(const char *link) {
    if (failed || !link || !link[0]) return;
    int n = (int)strlen(link);
    int grown = length + (length ? 1 : 0) + n;
    char *t = static_cast<char *>(nimb_os_malloc((uint32_t)grown + 1));
    if (!t) {
      failed = true;
      return;
    }
    int at = 0;
    if (length) {
      memcpy(t, text, (size_t)length);
      t[length] = ',';
      at = length + 1;
    }
    memcpy(t + at, link, (size_t)n + 1);
    nimb_os_free(text);
    text = t;
    length = grown;
  }
  int hand_over(char **out, int *outLength) {
    if (failed) {
      nimb_os_free(text);
      return kOutOfMemory;
    }
    *out = text;
    *outLength = length;
    return 200;
  }
  void drop() {
    nimb_os_free(text);
    text = nullptr;
  }
};

// A float as the link parameters carry it: no trailing zeros, no bare point.
void format_float(char *out, size_t size, float v) {
  snprintf(out, size, "%f", (double)v);
  if (strchr(out, '.')) {
    char *e = out + strlen(out) - 1;
    while (*e == '0') *e-- = 0;
    if (*e == '.') *e = 0;
  }
}

bool args_bad(const Lwm2mCore *core, char **out, int *outLength) {
  return !core || !core->Attributes || !core->Data.Definitions || !out || !outLength || *out != nullptr;
}

int32_t server_short_id_of(Lwm2mCore *core, int32_t instance) {
  if (!core->BuiltIn) return -1;
  return server_short_server_id(&core->BuiltIn->Server, instance);
}

}  // namespace

extern "C" {

int Lwm2mCore_MergeAttributes(AttributeRecord *into, const AttributeRecord *from) {
  if (!into) return 400;
  if (!from) return 200;
  for (int code = AttributeTypeEnum_MinimumPeriod; code < AttributeTypeEnum_Cancel; ++code) {
    if (!from->Valid[code]) continue;
    switch (code) {
    case AttributeTypeEnum_MinimumPeriod: into->MinimumPeriod = from->MinimumPeriod; break;
    case AttributeTypeEnum_MaximumPeriod: into->MaximumPeriod = from->MaximumPeriod; break;
    case AttributeTypeEnum_GreaterThan: into->GreaterThan = from->GreaterThan; break;
    case AttributeTypeEnum_LessThan: into->LessThan = from->LessThan; break;
    default: into->Step = from->Step; break;
    }
    into->Valid[code] = 1;
  }
  return 200;
}

int Lwm2mCore_GetCoreLinkWithAttributes(Lwm2mCore *core, int32_t shsid, int32_t o, int32_t i, int32_t r, char **out,
                                        int *outLength, bool inherit) {
  if (args_bad(core, out, outLength) || !id_ok(o) || !id_ok(i) || !id_ok(r) || shsid < 0 || o < 0) return 400;
  if (!object_tree_exists(Lwm2mCore_DataOf(core, o)->Objects, o, i, r, -1)) return 404;
  char *text = static_cast<char *>(nimb_os_malloc(kLinkSize));
  if (!text) return kOutOfMemory;
  AttributeRecord acc;
  memset(&acc, 0, sizeof acc);
  if (i < 0 || inherit) Lwm2mCore_MergeAttributes(&acc, attribute_store_get(core->Attributes, shsid, o, -1, -1, false));
  if (i >= 0 && (r < 0 || inherit))
    Lwm2mCore_MergeAttributes(&acc, attribute_store_get(core->Attributes, shsid, o, i, -1, false));
  if (i >= 0 && r >= 0) Lwm2mCore_MergeAttributes(&acc, attribute_store_get(core->Attributes, shsid, o, i, r, false));
  int at;
  if (i < 0) {
    at = snprintf(text, kLinkSize, "</%d>", (int)o);
  } else if (r < 0) {
    at = snprintf(text, kLinkSize, "</%d/%d>", (int)o, (int)i);
  } else {
    ResourceDefinition *d = definition_lookup_resource(Lwm2mCore_DataOf(core, o)->Definitions, o, r);
    if (!d) {
      nimb_os_free(text);
      return 404;
    }
    at = snprintf(text, kLinkSize, "</%d/%d/%d>", (int)o, (int)i, (int)r);
    if (d->MaximumInstances > 1)
      at += snprintf(text + at, (size_t)(kLinkSize - at), ";dim=%d",
                     object_tree_count_resource_instances(Lwm2mCore_DataOf(core, o)->Objects, o, i, r));
  }
  for (int code = AttributeTypeEnum_MinimumPeriod; code < AttributeTypeEnum_Cancel && at < kLinkSize; ++code) {
    if (!acc.Valid[code]) continue;
    const AttributeDescriptor *c = attribute_lookup_by_id(code);
    if (!c) {
      LWM2M_ERR("Lwm2mAttributes_GetAttributeCharacteristicsByType failed to retrieve code %d", code);
      nimb_os_free(text);
      return 500;
    }
    if (!c->QueryName) {
      // clang-format off
      LWM2M_ERR("Lwm2mAttributes_GetAttributeCharacteristicsByType: AttributeCharacteristics with code %d has an invalid CoRELinkParam field", code);
      // clang-format on
      nimb_os_free(text);
      return 500;
    }
    if (c->ValueType == ResourceTypeEnum_TypeInteger) {
      int32_t v = code == AttributeTypeEnum_MinimumPeriod ? acc.MinimumPeriod : acc.MaximumPeriod;
      at += snprintf(text + at, (size_t)(kLinkSize - at), ";%s=%d", c->QueryName, (int)v);
    } else if (c->ValueType == ResourceTypeEnum_TypeFloat) {
      float v = code == AttributeTypeEnum_GreaterThan ? acc.GreaterThan
                : code == AttributeTypeEnum_LessThan  ? acc.LessThan
                                                      : acc.Step;
      char f[48];
      format_float(f, sizeof f, v);
      at += snprintf(text + at, (size_t)(kLinkSize - at), ";%s=%s", c->QueryName, f);
    } else {
      // clang-format off
      LWM2M_ERR("Lwm2mCore_GetCoreLinkWithAttributes: characteristic->ValueType with StaticResourceType %d is not supported", (int)c->ValueType);
      // clang-format on
      nimb_os_free(text);
      return 500;
    }
  }
  if (at >= kLinkSize) {
    // A link that does not fit its buffer is refused, never cut.
    nimb_os_free(text);
    return 500;
  }
  *out = text;
  *outLength = at;
  return 200;
}

int Lwm2mCore_DiscoverObject(Lwm2mCore *core, int32_t shsid, int32_t o, char **out, int *outLength) {
  if (args_bad(core, out, outLength) || !id_ok(o) || o < 0) return 400;
  if (o == 0) return 401;
  if (!object_tree_exists(Lwm2mCore_DataOf(core, o)->Objects, o, -1, -1, -1)) return 404;
  char *link = nullptr;
  int n = 0;
  int c = Lwm2mCore_GetCoreLinkWithAttributes(core, shsid, o, -1, -1, &link, &n, false);
  if (c != 200) return c;
  link_list list;
  list.add(link);
  nimb_os_free(link);
  ObjectTreeIterator it = {o, -1, -1, -1};
  for (int32_t i = object_tree_next_instance(Lwm2mCore_DataOf(core, o)->Objects, &it); i >= 0;
       i = object_tree_next_instance(Lwm2mCore_DataOf(core, o)->Objects, &it)) {
    if (!id_ok(i)) {
      list.drop();
      return 500;
    }
    char one[kLinkSize];
    snprintf(one, sizeof one, "</%d/%d>", (int)o, (int)i);
    list.add(one);
  }
  return list.hand_over(out, outLength);
}

int Lwm2mCore_DiscoverObjectInstance(Lwm2mCore *core, int32_t shsid, int32_t o, int32_t i, char **out,
                                     int *outLength) {
  if (args_bad(core, out, outLength) || !id_ok(o) || !id_ok(i) || o < 0 || i < 0) return 400;
  if (o == 0) return 401;
  if (!object_tree_exists(Lwm2mCore_DataOf(core, o)->Objects, o, i, -1, -1)) return 404;
  link_list list;
  char *link = nullptr;
  int n = 0;
  int c = Lwm2mCore_GetCoreLinkWithAttributes(core, shsid, o, i, -1, &link, &n, false);
  if (c != 200) return c;
  list.add(link);
  nimb_os_free(link);
  ObjectTreeIterator it = {o, i, -1, -1};
  for (int32_t r = object_tree_next_resource(Lwm2mCore_DataOf(core, o)->Objects, &it); r >= 0;
       r = object_tree_next_resource(Lwm2mCore_DataOf(core, o)->Objects, &it)) {
    link = nullptr;
    c = Lwm2mCore_GetCoreLinkWithAttributes(core, shsid, o, i, r, &link, &n, false);
    if (c != 200) {
      list.drop();
      return c;
    }
    list.add(link);
    nimb_os_free(link);
  }
  return list.hand_over(out, outLength);
}

int Lwm2mCore_DiscoverResource(Lwm2mCore *core, int32_t shsid, int32_t o, int32_t i, int32_t r, char **out,
                               int *outLength) {
  if (args_bad(core, out, outLength) || !id_ok(o) || !id_ok(i) || !id_ok(r) || o < 0 || i < 0 || r < 0) return 400;
  if (o == 0) return 401;
  return Lwm2mCore_GetCoreLinkWithAttributes(core, shsid, o, i, r, out, outLength, true);
}

int Lwm2mCore_BootstrapDiscoverObject(Lwm2mCore *core, int32_t o, char **out, int *outLength, const char *prefix) {
  if (!core || !out || !outLength || *out != nullptr || !id_ok(o) || o < 0) return 400;
  if (!object_tree_exists(Lwm2mCore_DataOf(core, o)->Objects, o, -1, -1, -1)) return 404;
  link_list list;
  if (prefix) list.add(prefix);
  char one[kLinkSize];
  ObjectTreeIterator it = {o, -1, -1, -1};
  int32_t i = object_tree_next_instance(Lwm2mCore_DataOf(core, o)->Objects, &it);
  if (i < 0) {
    snprintf(one, sizeof one, "</%d>", (int)o);
    list.add(one);
  }
  for (; i >= 0; i = object_tree_next_instance(Lwm2mCore_DataOf(core, o)->Objects, &it)) {
    int32_t ssid = -1;
    if (o == 0 && core->BuiltIn) {
      // The flag is the answer; the out value only says the instance exists.
      int found = 0;
      int bootstrap = security_bootstrap_flag(&core->BuiltIn->Security, i, &found);
      if (found && !bootstrap) ssid = security_short_server_id(&core->BuiltIn->Security, i);
    } else if (o == 1) {
      ssid = server_short_id_of(core, i);
    }
    if (ssid >= 1 && ssid <= 0xFFFE) {
      snprintf(one, sizeof one, "</%d/%d>;ssid=%d", (int)o, (int)i, (int)ssid);
    } else {
      // The factory bootstrap instance 4321 is reported as /0/0.
      snprintf(one, sizeof one, "</%d/%d>", (int)o, (int)(o == 0 && i == 4321 ? 0 : i));
    }
    list.add(one);
  }
  return list.hand_over(out, outLength);
}

int Lwm2mCore_BootstrapDiscoverAll(Lwm2mCore *core, char **out, int *outLength, const char *prefix) {
  if (!core || !out || !outLength || *out != nullptr) return 400;
  link_list list;
  if (prefix) list.add(prefix);
  int seen = 0;
  // The built-in objects first: they keep their own registry.
  if (core->BuiltIn)
    for (int32_t o = LWM2M_OBJ_SECURITY; o <= LWM2M_OBJ_ACL; o++) {
      char *one = nullptr;
      int n = 0;
      if (Lwm2mCore_BootstrapDiscoverObject(core, o, &one, &n, nullptr) == 200) list.add(one);
      nimb_os_free(one);
    }
  for (int32_t o = definition_next_object_id(core->Data.Definitions, -1); o >= 0;
       o = definition_next_object_id(core->Data.Definitions, o)) {
    if (core->BuiltIn && o <= LWM2M_OBJ_ACL) continue;
    if (++seen > 0xFFFF) {
      list.drop();
      return 500;
    }
    char *one = nullptr;
    int n = 0;
    if (Lwm2mCore_BootstrapDiscoverObject(core, o, &one, &n, nullptr) == 200) list.add(one);
    nimb_os_free(one);
  }
  return list.hand_over(out, outLength);
}

int Lwm2mCore_GetObjectInstanceIDs(Lwm2mCore *core, int32_t o, int32_t *ids, int capacity, int *count) {
  if (!core || !ids || !count || capacity < 0) return 500;
  *count = 0;
  ObjectTreeIterator it = {o, -1, -1, -1};
  for (int32_t i = object_tree_next_instance(Lwm2mCore_DataOf(core, o)->Objects, &it); i >= 0;
       i = object_tree_next_instance(Lwm2mCore_DataOf(core, o)->Objects, &it)) {
    if (*count >= capacity) return 500;
    ids[(*count)++] = i;
  }
  return 200;
}

int Lwm2mCore_BuildObjectLinks(Lwm2mCore *core, const char *altPath, char *buffer, int size, bool include) {
  if (!core || !buffer || size <= 0) return -1;
  buffer[0] = 0;
  if (!include) return 0;
  const char *alt = altPath && altPath[0] ? altPath : "/";
  int at = 0;
  for (int32_t o = definition_next_object_id(core->Data.Definitions, -1); o >= 0;
       o = definition_next_object_id(core->Data.Definitions, o)) {
    if (o == 0 || !object_tree_exists(core->Data.Objects, o, -1, -1, -1)) continue;
    ObjectTreeIterator it = {o, -1, -1, -1};
    int32_t i = object_tree_next_instance(core->Data.Objects, &it);
    int w;
    if (i < 0) {
      w = snprintf(buffer + at, (size_t)(size - at), "%s<%s%d>", at ? "," : "", alt, (int)o);
      if (w < 0 || w >= size - at) return -1;
      at += w;
    }
    for (; i >= 0; i = object_tree_next_instance(core->Data.Objects, &it)) {
      w = snprintf(buffer + at, (size_t)(size - at), "%s<%s%d/%d>", at ? "," : "", alt, (int)o, (int)i);
      // A list that does not fit is not sent cut: the caller sees -1.
      if (w < 0 || w >= size - at) return -1;
      at += w;
    }
  }
  return at;
}

// ---- write-attributes ----
int HandleWriteAttributesRequest(Lwm2mCore *core, const PeerAddress *peer, const char *path, const char *query, int,
                                 const uint8_t *, int, int16_t *contentType, uint8_t *buffer, int *length,
                                 int *code) {
  if (!code) return -1;
  if (!core || !peer || !path || !query || !buffer || !length) {
    *code = 400;
    return -1;
  }
  int32_t oir[3] = {-1, -1, -1};
  int n = 0;
  {
    const char *p = path;
    while (*p == '/' && p[1] && n < 3) {
      char *end = nullptr;
      long v = strtol(p + 1, &end, 10);
      if (end == p + 1 || v < 0 || v > 65534) break;
      oir[n++] = (int32_t)v;
      p = end;
    }
    if (*p != 0 && strcmp(p, "/") != 0) n = -1;
  }
  if (contentType) *contentType = -1;
  *length = 0;
  if (n < 1) {
    *code = 400;
    return -1;
  }
  int32_t shsid = -1;
  for (Lwm2mCoreServer &s : core->Servers)
    if (s.Used && s.Peer.sa.port == peer->sa.port && memcmp(&s.Peer.sa.u.v4.address, &peer->sa.u.v4.address, 4) == 0)
      shsid = s.ShortServerID;
  if (core->BuiltIn && shsid >= 0) {
    int acl = acl_check(&core->BuiltIn->Acl, shsid, 1, oir[0], oir[1]);
    if (acl != 200) {
      *code = acl;
      return -1;
    }
  }
  LWM2M_LOG("WriteAttributes request: %s", query);
  if (n == 3 && definition_is_executable(Lwm2mCore_DataOf(core, oir[0])->Definitions, oir[0], oir[2]) == 1) {
    LWM2M_ERR("Write attributes cannot be set on an executable resource: %s", path);
    *code = 405;
    return -1;
  }
  if (!object_tree_exists(Lwm2mCore_DataOf(core, oir[0])->Objects, oir[0], oir[1], oir[2], -1)) {
    *code = 404;
    return -1;
  }
  AttributeRecord *stored = attribute_store_get(core->Attributes, shsid, oir[0], oir[1], oir[2], true);
  if (!stored) {
    *code = 404;
    return -1;
  }
  int count = 0;
  QueryPair *pairs = Lwm2mCore_SplitUpQuery(query, &count);
  if (!pairs || count <= 0) {
    Lwm2mCore_FreeQueryPairs(pairs, count);
    *code = 400;
    return -1;
  }
  AttributeRecord copy = *stored;
  bool cancel = false;
  *code = 204;
  for (int k = 0; k < count && *code == 204; ++k) {
    const char *key = pairs[k].Key;
    const char *value = pairs[k].Value;
    if (!key || !key[0]) continue;
    if (value)
      LWM2M_DBG("Pair %d: %s = %s", k, key, value);
    else
      LWM2M_DBG("Pair %d: %s N/A (reset)", k, key);
    const AttributeDescriptor *c = attribute_lookup_by_query_name(key);
    if (!c) {
      LWM2M_ERR("No write attribute matches query key: %s", key);
      *code = 400;
      break;
    }
    LWM2M_DBG("Found write attribute characteristics %s - checking value type", c->Name);
    if (c->Type == AttributeTypeEnum_Cancel) {
      cancel = true;
      continue;
    }
    if (value) {
      char tail = 0;
      if (c->ValueType == ResourceTypeEnum_TypeInteger) {
        int v = 0;
        // The whole text is the number: "10x" is no period.
        if (sscanf(value, "%24d%c", &v, &tail) != 1) {
          LWM2M_ERR("Failed to parse integer value %s for write attribute: %s", value, key);
          *code = 400;
          break;
        }
        // A period is a count of seconds: a negative one is no period.
        if (v < 0) {
          LWM2M_ERR("Failed to parse integer value %s for write attribute: %s", value, key);
          *code = 400;
          break;
        }
        if (c->Type == AttributeTypeEnum_MinimumPeriod) {
          copy.MinimumPeriod = v;
          LWM2M_DBG("Set minimum period to: %d", v);
        } else {
          copy.MaximumPeriod = v;
          LWM2M_DBG("Set maximum period to: %d", v);
        }
      } else if (c->ValueType == ResourceTypeEnum_TypeFloat) {
        float v = 0;
        // Thresholds compare a resource's value; a step is a distance.
        if (n < 3 || sscanf(value, "%24f%c", &v, &tail) != 1 || !isfinite(v) || (c->Type == AttributeTypeEnum_Step && v < 0)) {
          LWM2M_ERR("Failed to parse float value %s for write attribute: %s", value, key);
          *code = 400;
          break;
        }
        if (c->Type == AttributeTypeEnum_GreaterThan) {
          copy.GreaterThan = v;
          LWM2M_DBG("Set greaterthan to: %f", (double)v);
        } else if (c->Type == AttributeTypeEnum_LessThan) {
          copy.LessThan = v;
          LWM2M_DBG("Set lessthan to: %f", (double)v);
        } else {
          copy.Step = v;
          LWM2M_DBG("Set step to: %f", (double)v);
        }
      } else {
        LWM2M_ERR("Unsupported resource type for write attribute: %d", (int)c->ValueType);
        *code = 500;
        break;
      }
    }
    copy.Valid[c->Type] = value ? 1 : 0;
    LWM2M_DBG("Attribute %s set validity: %d", c->Name, (int)copy.Valid[c->Type]);
  }
  Lwm2mCore_FreeQueryPairs(pairs, count);
  if (*code != 204) return -1;
  // A maximum period below the minimum is kept as written: the observation
  // takes it as absent (no periodic notification), as the other LwM2M
  // client of the module does, rather than refusing the whole request.
  if (copy.Valid[AttributeTypeEnum_GreaterThan] && copy.Valid[AttributeTypeEnum_LessThan] &&
      copy.Valid[AttributeTypeEnum_Step] && !(copy.LessThan + 2 * copy.Step < copy.GreaterThan)) {
    LWM2M_ERR("The difference between minimum and maximum threshold is less than twice the step attribute value");
    *code = 400;
    return -1;
  }
  if (cancel) Lwm2m_CancelObserve(&core->Observers, peer, oir[0], oir[1], oir[2]);
  // The list links and the key stay the stored record's.
  Lwm2mList links = stored->list;
  *stored = copy;
  stored->list = links;
  return -1;
}

}  // extern "C"
