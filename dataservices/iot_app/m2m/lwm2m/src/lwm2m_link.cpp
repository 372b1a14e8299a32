// Discover in the CoRE link format (40): one link per object, instance and
// resource, with the notification attributes the requesting server set.
#include <string.h>

#include "lwm2m_app.h"
#include "lwm2m_formats.h"
#include "lwm2m_service.h"

#define LINK_FILE "discover.c"

namespace {

// Appends text; false when it does not fit.
bool put(uint8_t *buffer, size_t size, size_t *o, const char *text, size_t n) {
  if (*o + n > size) return false;
  memcpy(buffer + *o, text, n);
  *o += n;
  return true;
}

bool put(uint8_t *buffer, size_t size, size_t *o, const char *text) { return put(buffer, size, o, text, strlen(text)); }

bool put_int(uint8_t *buffer, size_t size, size_t *o, int64_t value) {
  if (*o >= size) return false;
  size_t n = utils_intToText(value, buffer + *o, size - *o);
  *o += n;
  return n > 0;
}

bool put_float(uint8_t *buffer, size_t size, size_t *o, double value) {
  if (*o >= size) return false;
  size_t n = utils_floatToText(value, buffer + *o, size - *o);
  *o += n;
  return n > 0;
}

lwm2m_uri_t uri_at(uint16_t objectId, int instanceId, int resourceId) {
  lwm2m_uri_t u;
  memset(&u, 0, sizeof u);
  u.flag = LWM2M_URI_FLAG_OBJECT_ID;
  u.objectId = objectId;
  if (instanceId >= 0) {
    u.flag |= LWM2M_URI_FLAG_INSTANCE_ID;
    u.instanceId = static_cast<uint16_t>(instanceId);
  }
  if (resourceId >= 0) {
    u.flag |= LWM2M_URI_FLAG_RESOURCE_ID;
    u.resourceId = static_cast<uint16_t>(resourceId);
  }
  return u;
}

// "<" path ">," and the attributes of that path: the length of the text.
int header_link(lwm2m_context_t *ctx, const lwm2m_uri_t *uri, uint8_t *buffer, size_t size) {
  size_t o = 0;
  if (!put(buffer, size, &o, "</") || !put_int(buffer, size, &o, uri->objectId)) return -1;
  if (LWM2M_URI_IS_SET_INSTANCE(uri) && (!put(buffer, size, &o, "/") || !put_int(buffer, size, &o, uri->instanceId)))
    return -1;
  if (!put(buffer, size, &o, ">,")) return -1;
  int a = discover_write_attributes(ctx, uri, nullptr, buffer, o - 1, size);
  if (a < 0) return -1;
  return static_cast<int>(o) + a;
}

// The text without its final ",", in a new buffer of that length.
int finish(const uint8_t *text, size_t length, uint8_t **buffer) {
  if (length > 0 && text[length - 1] == ',') length--;
  if (length == 0) return 0;
  *buffer = static_cast<uint8_t *>(lwm2m_malloc(length));
  if (*buffer == nullptr) return 0;
  memcpy(*buffer, text, length);
  return static_cast<int>(length);
}

}  // namespace

extern "C" {

lwm2m_attributes_t *prv_findAttributes(lwm2m_context_t *ctx, const lwm2m_uri_t *uri) {
  if (uri == nullptr) return nullptr;
  // An application's object keeps the attributes the application listed,
  // with or without a client context.
  if (!lwm2m_is_standard_object(uri->objectId)) {
    lwm2m_attributes_t *a = lwm2m_findByUri_extobj_attr(uri);
    if (a == nullptr) lwm2m_log(LINK_FILE, __LINE__, LWM2M_LOG_INFO, "prv_findAttributes:NotFound");
    return a;
  }
  // Attributes belong to the server that set them: a request served for no
  // server sees none.
  if (ctx == nullptr || ctx->currentServer == nullptr || ctx->currentServer->shortID == 0) return nullptr;
  lwm2m_observed_t *observed = observe_findByUri(ctx, uri);
  if (observed == nullptr) return nullptr;
  lwm2m_attributes_t *found = nullptr;
  for (lwm2m_watcher_t *w = observed->watcherList; w != nullptr; w = w->next)
    if (w->server != nullptr && w->server->shortID == ctx->currentServer->shortID) found = w->parameters;
  return found;
}

int discover_write_attributes(lwm2m_context_t *ctx, const lwm2m_uri_t *uri, const lwm2m_attributes_t *inherited,
                              uint8_t *buffer, size_t position, size_t size) {
  if (uri == nullptr || buffer == nullptr || position >= size) return -1;
  const lwm2m_attributes_t *own = prv_findAttributes(ctx, uri);
  if (own != nullptr && own->toSet == 0) own = nullptr;
  if (inherited != nullptr && inherited->toSet == 0) inherited = nullptr;
  if (own == nullptr && inherited == nullptr) return 0;
  auto has = [](const lwm2m_attributes_t *a, uint8_t bit) { return a != nullptr && (a->toSet & bit) != 0; };
  size_t o = position;
  const lwm2m_attributes_t *p;
  p = has(own, LWM2M_ATTR_FLAG_MIN_PERIOD) ? own : inherited;
  if (has(p, LWM2M_ATTR_FLAG_MIN_PERIOD) && (!put(buffer, size, &o, ";pmin=") || !put_int(buffer, size, &o, p->minPeriod)))
    return -1;
  p = has(own, LWM2M_ATTR_FLAG_MAX_PERIOD) ? own : inherited;
  if (has(p, LWM2M_ATTR_FLAG_MAX_PERIOD) && (!put(buffer, size, &o, ";pmax=") || !put_int(buffer, size, &o, p->maxPeriod)))
    return -1;
  if (has(own, LWM2M_ATTR_FLAG_GREATER_THAN) &&
      (!put(buffer, size, &o, ";gt=") || !put_float(buffer, size, &o, own->greaterThan)))
    return -1;
  if (has(own, LWM2M_ATTR_FLAG_LESS_THAN) && (!put(buffer, size, &o, ";lt=") || !put_float(buffer, size, &o, own->lessThan)))
    return -1;
  if (has(own, LWM2M_ATTR_FLAG_STEP) && (!put(buffer, size, &o, ";st=") || !put_float(buffer, size, &o, own->step)))
    return -1;
  if (o == position) return 0;  // only attributes this link does not show
  if (!put(buffer, size, &o, ",")) return -1;
  return static_cast<int>(o - position - 1);
}

int discover_write_record(lwm2m_context_t *ctx, const lwm2m_data_t *record, const lwm2m_attributes_t *inherited,
                          const lwm2m_uri_t *uri, const char *parentPath, size_t parentLength, uint8_t *buffer,
                          size_t size, int child) {
  if (record == nullptr || uri == nullptr || parentPath == nullptr || buffer == nullptr) return -1;
  size_t o = 0;
  if (record->type == LWM2M_TYPE_OBJECT_INSTANCE) {
    char path[26];
    size_t p = 0;
    if (parentLength >= sizeof path) return -1;
    memcpy(path, parentPath, parentLength);
    p = parentLength;
    if (p + 1 >= sizeof path) return -1;
    path[p++] = '/';
    size_t n = utils_intToText(record->id, reinterpret_cast<uint8_t *>(path) + p, sizeof path - p);
    if (n == 0) return -1;
    p += n;
    if (!put(buffer, size, &o, "<") || !put(buffer, size, &o, path, p) || !put(buffer, size, &o, ">,")) return -1;
    lwm2m_uri_t instance = uri_at(uri->objectId, record->id, -1);
    for (uint32_t i = 0; i < record->value.asChildren.count; i++) {
      if (record->value.asChildren.array == nullptr) return -1;
      int r = discover_write_record(ctx, &record->value.asChildren.array[i], nullptr, &instance, path, p, buffer + o,
                                    size - o, 1);
      if (r < 0) return -1;
      o += static_cast<size_t>(r);
    }
    return static_cast<int>(o);
  }
  if (record->type == LWM2M_TYPE_OBJECT || record->type > LWM2M_TYPE_OBJECT_LINK) return -1;
  if (!put(buffer, size, &o, "<") || !put(buffer, size, &o, parentPath, parentLength) || !put(buffer, size, &o, "/") ||
      !put_int(buffer, size, &o, record->id))
    return -1;
  if (record->type == LWM2M_TYPE_MULTIPLE_RESOURCE && !child) {
    if (!put(buffer, size, &o, ">;dim=") || !put_int(buffer, size, &o, record->value.asChildren.count) ||
        !put(buffer, size, &o, ","))
      return -1;
  } else if (!put(buffer, size, &o, ">,")) {
    return -1;
  }
  if (!child) {
    lwm2m_uri_t resource = uri_at(uri->objectId, LWM2M_URI_IS_SET_INSTANCE(uri) ? uri->instanceId : -1, record->id);
    if (!LWM2M_URI_IS_SET_INSTANCE(uri)) return -1;
    int a = discover_write_attributes(ctx, &resource, inherited, buffer, o - 1, size);
    if (a < 0) return -1;
    o += static_cast<size_t>(a);
  }
  return static_cast<int>(o);
}

int discover_serialize(lwm2m_context_t *ctx, const lwm2m_uri_t *uri, int count, lwm2m_data_t *array,
                       uint8_t **buffer) {
  if (uri == nullptr || buffer == nullptr || (count > 0 && array == nullptr) || count < 0 ||
      (uri->flag & LWM2M_URI_FLAG_OBJECT_ID) == 0) {
    lwm2m_log(LINK_FILE, __LINE__, LWM2M_LOG_ERROR, "Passed  Argument is NULL");
    return -1;
  }
  *buffer = nullptr;
  uint8_t text[LWM2M_LINK_MAX];
  size_t o = 0;
  lwm2m_uri_t base = *uri;
  lwm2m_attributes_t merged;
  const lwm2m_attributes_t *inherited = nullptr;
  if (LWM2M_URI_IS_SET_RESOURCE(uri)) {
    if (!LWM2M_URI_IS_SET_INSTANCE(uri)) return -1;
    // A resource inherits the periods of its instance, else of its object;
    // thresholds are never inherited.
    lwm2m_uri_t objectUri = uri_at(uri->objectId, -1, -1);
    lwm2m_uri_t instanceUri = uri_at(uri->objectId, uri->instanceId, -1);
    const lwm2m_attributes_t *objectAttr = prv_findAttributes(ctx, &objectUri);
    const lwm2m_attributes_t *instanceAttr = prv_findAttributes(ctx, &instanceUri);
    if (objectAttr != nullptr && instanceAttr != nullptr) {
      memset(&merged, 0, sizeof merged);
      merged.toSet = objectAttr->toSet | instanceAttr->toSet;
      merged.minPeriod = (instanceAttr->toSet & LWM2M_ATTR_FLAG_MIN_PERIOD) ? instanceAttr->minPeriod : objectAttr->minPeriod;
      merged.maxPeriod = (instanceAttr->toSet & LWM2M_ATTR_FLAG_MAX_PERIOD) ? instanceAttr->maxPeriod : objectAttr->maxPeriod;
      inherited = &merged;
    } else {
      inherited = objectAttr != nullptr ? objectAttr : instanceAttr;
    }
    base = instanceUri;
  } else {
    int h = header_link(ctx, &base, text, sizeof text);
    if (h < 0) return -1;
    o = static_cast<size_t>(h);
  }
  uint8_t path[LWM2M_LINK_MAX];
  int pathLength = uri_to_text(&base, path, sizeof path, nullptr);
  if (pathLength < 2) return -1;
  pathLength--;  // without the final "/"
  const int child = LWM2M_URI_IS_SET_INSTANCE(&base) ? 0 : 1;
  for (int i = 0; i < count && o < sizeof text; i++) {
    int r = discover_write_record(ctx, &array[i], inherited, &base, reinterpret_cast<const char *>(path),
                                  static_cast<size_t>(pathLength), text + o, sizeof text - o, child);
    if (r < 0) return -1;
    o += static_cast<size_t>(r);
  }
  return finish(text, o, buffer);
}

int discover_serialize_object(lwm2m_context_t *ctx, const lwm2m_uri_t *uri, uint8_t **buffer) {
  if (uri == nullptr || buffer == nullptr || (uri->flag & LWM2M_URI_FLAG_OBJECT_ID) == 0) {
    lwm2m_log(LINK_FILE, __LINE__, LWM2M_LOG_ERROR, "Passed  Argument is NULL");
    return -1;
  }
  *buffer = nullptr;
  uint8_t text[LWM2M_LINK_MAX];
  lwm2m_uri_t object = uri_at(uri->objectId, -1, -1);
  int h = header_link(ctx, &object, text, sizeof text);
  if (h < 0) return -1;
  return finish(text, static_cast<size_t>(h), buffer);
}

}  // extern "C"

namespace {

// The core's slot counts a length: an error is no text.
size_t discover_slot(lwm2m_context_t *ctx, const lwm2m_uri_t *uri, int count, lwm2m_data_t *array, uint8_t **buffer) {
  int n = discover_serialize(ctx, uri, count, array, buffer);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace

extern "C" void lwm2m_formats_install(void) {
  lwm2m_services.tlv_parse = tlv_parse;
  lwm2m_services.tlv_serialize = tlv_serialize;
  lwm2m_services.discover_serialize = discover_slot;
}
