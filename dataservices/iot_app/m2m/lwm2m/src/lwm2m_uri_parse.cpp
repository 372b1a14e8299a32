// The client's paths: Uri-Path segments and text in, text out. Every id the
// records carry is below 65536; the request decoder of the core shares the
// segment reader.
#include <string.h>

#include "lwm2m_formats.h"

#define URI_FILE "uri.c"

extern "C" {

int32_t uri_read_decimal(const char *text, size_t length, size_t *position) {
  if (text == nullptr || position == nullptr) {
    lwm2m_log(URI_FILE, __LINE__, LWM2M_LOG_ERROR, "Passed  Argument is NULL");
    return -1;
  }
  size_t p = *position;
  if (p >= length || text[p] == '/') return -1;
  int64_t value = 0;
  for (; p < length && text[p] != '/'; p++) {
    if (text[p] < '0' || text[p] > '9') return -1;
    value = value * 10 + (text[p] - '0');
    // A run of digits past 32 bits is no id; stopping here keeps the sum
    // from wrapping into a small, valid-looking one.
    if (value > INT32_MAX) return -1;
  }
  *position = p;
  return static_cast<int32_t>(value);
}

int32_t uri_segment_to_id(const uint8_t *segment, size_t length) {
  if (segment == nullptr || length == 0) return -1;
  const char *text = reinterpret_cast<const char *>(segment);
  size_t p = 0;
  int32_t v = uri_read_decimal(text, length, &p);
  return p == length ? v : -1;
}

static bool segment_is(const coap_multi_option *seg, const char *name) {
  size_t n = strlen(name);
  return seg != nullptr && seg->len == n && seg->data != nullptr && memcmp(seg->data, name, n) == 0;
}

static lwm2m_uri_t *uri_fail(lwm2m_uri_t *uri) {
  lwm2m_log(URI_FILE, __LINE__, LWM2M_LOG_ERROR, "Exiting on error");
  lwm2m_free(uri);
  return nullptr;
}

// An id segment below 65535 (the "no id" marker cannot be named).
static bool segment_id(const coap_multi_option *seg, uint16_t *out) {
  int32_t v = uri_segment_to_id(seg->data, seg->len);
  if (v < 0 || v >= static_cast<int32_t>(LWM2M_MAX_ID)) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

lwm2m_uri_t *uri_from_coap_path(const char *altPath, const coap_multi_option *segments) {
  lwm2m_uri_t *uri = static_cast<lwm2m_uri_t *>(lwm2m_calloc(1, sizeof(lwm2m_uri_t)));
  if (uri == nullptr) return nullptr;
  const coap_multi_option *seg = segments;
  if (segment_is(seg, "rd")) {
    uri->flag = LWM2M_URI_FLAG_REGISTRATION;
    seg = seg->next;
    if (seg == nullptr) return uri;
  } else if (segment_is(seg, "bs")) {
    if (seg->next != nullptr) return uri_fail(uri);
    uri->flag = LWM2M_URI_FLAG_BOOTSTRAP;
    return uri;
  } else if (altPath != nullptr && altPath[0] == '/' && altPath[1] != '\0') {
    // The whole segment must be the alternate path: a prefix of it is
    // another path.
    size_t n = strlen(altPath + 1);
    if (seg == nullptr || seg->data == nullptr || seg->len != n || memcmp(seg->data, altPath + 1, n) != 0)
      return uri_fail(uri);
    seg = seg->next;
  }
  const bool registration = (uri->flag & LWM2M_URI_FLAG_REGISTRATION) != 0;
  if (!registration && (seg == nullptr || seg->len == 0)) {
    uri->flag |= LWM2M_URI_FLAG_DELETE_ALL;
    return uri;
  }
  if (!segment_id(seg, &uri->objectId)) return uri_fail(uri);
  uri->flag |= LWM2M_URI_FLAG_OBJECT_ID;
  seg = seg->next;
  if (registration) return seg == nullptr ? uri : uri_fail(uri);
  static const uint32_t kBits[3] = {LWM2M_URI_FLAG_INSTANCE_ID, LWM2M_URI_FLAG_RESOURCE_ID,
                                    LWM2M_URI_FLAG_RESOURCE_INSTANCE_ID};
  uint16_t *ids[3] = {&uri->instanceId, &uri->resourceId, &uri->resourceInstanceId};
  for (int d = 0; d < 3 && seg != nullptr; d++, seg = seg->next) {
    if (seg->len == 0) continue;
    // Each id needs the one before it.
    uint32_t before = d == 0 ? LWM2M_URI_FLAG_OBJECT_ID : kBits[d - 1];
    if ((uri->flag & before) == 0 || !segment_id(seg, ids[d])) return uri_fail(uri);
    uri->flag |= kBits[d];
  }
  return seg == nullptr ? uri : uri_fail(uri);
}

size_t uri_from_text(const char *text, size_t length, lwm2m_uri_t *uri) {
  if (text == nullptr || length == 0 || uri == nullptr) return 0;
  memset(uri, 0, sizeof *uri);
  size_t p = 0;
  while (p < length && (text[p] == ' ' || (text[p] >= 9 && text[p] <= 13))) p++;
  if (p + 1 >= length || text[p] != '/') return 0;
  p++;
  static const uint32_t kBits[4] = {LWM2M_URI_FLAG_OBJECT_ID, LWM2M_URI_FLAG_INSTANCE_ID, LWM2M_URI_FLAG_RESOURCE_ID,
                                    LWM2M_URI_FLAG_RESOURCE_INSTANCE_ID};
  // An instance cannot be 65535, the "no instance" marker.
  static const int32_t kLimit[4] = {65536, 65535, 65536, 65536};
  uint16_t *ids[4] = {&uri->objectId, &uri->instanceId, &uri->resourceId, &uri->resourceInstanceId};
  for (int d = 0; d < 4; d++) {
    int32_t v = uri_read_decimal(text, length, &p);
    if (v < 0 || v >= kLimit[d]) {
      memset(uri, 0, sizeof *uri);
      return 0;
    }
    *ids[d] = static_cast<uint16_t>(v);
    uri->flag |= kBits[d];
    if (p == length) return p;
    if (d == 3) break;
    p++;  // the "/" that ended the segment
    if (p == length) return p;
  }
  memset(uri, 0, sizeof *uri);
  return 0;
}

int uri_to_text(const lwm2m_uri_t *uri, uint8_t *buffer, size_t size, int *depth) {
  if (buffer == nullptr) {
    lwm2m_log(URI_FILE, __LINE__, LWM2M_LOG_ERROR, "Passed NULL Arguments \n");
    return -1;
  }
  if (size < 2) return -1;
  size_t o = 0;
  buffer[o++] = '/';
  int d = 0;
  if (uri != nullptr) {
    const uint16_t ids[3] = {uri->objectId, uri->instanceId, uri->resourceId};
    const uint32_t bits[3] = {LWM2M_URI_FLAG_OBJECT_ID, LWM2M_URI_FLAG_INSTANCE_ID, LWM2M_URI_FLAG_RESOURCE_ID};
    for (; d < 3 && (uri->flag & bits[d]) != 0; d++) {
      size_t n = utils_intToText(ids[d], buffer + o, size - o);
      if (n == 0 || o + n + 1 >= size - 1) return -1;
      o += n;
      buffer[o++] = '/';
    }
  }
  if (depth != nullptr) *depth = d;
  return static_cast<int>(o);
}

}  // extern "C"
