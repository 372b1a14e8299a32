// The TLV content format of LwM2M 1.0 (11542): the client's value records
// in and out. Values arrive as opaque bytes; the object that owns the
// resource knows its type and converts them.
#include <string.h>

#include "lwm2m_formats.h"

#define TLV_FILE "tlv.c"

namespace {

bool is_container(uint8_t type) {
  return type == LWM2M_TYPE_OBJECT_INSTANCE || type == LWM2M_TYPE_MULTIPLE_RESOURCE;
}

// The encoded value of a value record; true when it can be written.
bool encode_value(const lwm2m_data_t *r, uint8_t scratch[8], const uint8_t **value, size_t *length) {
  switch (r->type) {
    case LWM2M_TYPE_STRING:
    case LWM2M_TYPE_OPAQUE:
      *value = r->value.asBuffer.buffer;
      *length = r->value.asBuffer.length;
      return *length == 0 || *value != nullptr;
    case LWM2M_TYPE_INTEGER: *length = static_cast<size_t>(utils_encodeInt(r->value.asInteger, scratch)); break;
    case LWM2M_TYPE_FLOAT: *length = static_cast<size_t>(utils_encodeFloat(r->value.asFloat, scratch)); break;
    case LWM2M_TYPE_BOOLEAN:
      scratch[0] = r->value.asBoolean ? 1 : 0;
      *length = 1;
      break;
    case LWM2M_TYPE_OBJECT_LINK: *length = static_cast<size_t>(utils_encodeObjLink(r->value.asObjLink, scratch)); break;
    default: return false;
  }
  *value = scratch;
  return true;
}

// The bytes the records take; false when one cannot be written. An empty
// container is written as a header of length 0.
bool records_length(int count, const lwm2m_data_t *array, size_t *total) {
  *total = 0;
  if (count < 0 || (count > 0 && array == nullptr)) return false;
  for (int i = 0; i < count; i++) {
    const lwm2m_data_t *r = &array[i];
    size_t value;
    if (is_container(r->type)) {
      if (r->value.asChildren.count > INT32_MAX ||
          !records_length(static_cast<int>(r->value.asChildren.count), r->value.asChildren.array, &value))
        return false;
    } else {
      uint8_t scratch[8];
      const uint8_t *bytes;
      if (!encode_value(r, scratch, &bytes, &value)) return false;
    }
    if (value >= LWM2M_TLV_MAX_VALUE) return false;
    *total += static_cast<size_t>(tlv_header_length(r->id, value)) + value;
    if (*total >= 0x40000000u) return false;
  }
  return true;
}

// Writes the records into out (exactly their length); bytes written, 0 on
// failure.
size_t write_records(int isResourceInstance, int count, const lwm2m_data_t *array, uint8_t *out, size_t room) {
  size_t o = 0;
  for (int i = 0; i < count; i++) {
    const lwm2m_data_t *r = &array[i];
    size_t value;
    if (is_container(r->type)) {
      int childFlag = r->type == LWM2M_TYPE_MULTIPLE_RESOURCE ? 1 : isResourceInstance;
      int n = static_cast<int>(r->value.asChildren.count);
      if (!records_length(n, r->value.asChildren.array, &value)) return 0;
      int h = tlv_write_header(out + o, 0, static_cast<lwm2m_data_type_t>(r->type), r->id, value);
      if (h == 0 || o + static_cast<size_t>(h) + value > room) return 0;
      o += static_cast<size_t>(h);
      if (value > 0 && write_records(childFlag, n, r->value.asChildren.array, out + o, value) != value) return 0;
      o += value;
    } else {
      uint8_t scratch[8];
      const uint8_t *bytes = nullptr;
      if (!encode_value(r, scratch, &bytes, &value)) return 0;
      int h = tlv_write_header(out + o, isResourceInstance, static_cast<lwm2m_data_type_t>(r->type), r->id, value);
      if (h == 0 || o + static_cast<size_t>(h) + value > room) return 0;
      o += static_cast<size_t>(h);
      if (value > 0) memcpy(out + o, bytes, value);
      o += value;
    }
  }
  return o;
}

// Which containers a TLV may hold: an instance holds resources (single or
// multiple), a multiple resource holds resource instances. Bounding the
// nesting keeps a crafted payload from recursing through the stack.
bool allowed_in(uint8_t parent, lwm2m_data_type_t child) {
  if (parent == LWM2M_TYPE_OBJECT_INSTANCE) return child != LWM2M_TYPE_OBJECT_INSTANCE;
  if (parent == LWM2M_TYPE_MULTIPLE_RESOURCE) return !is_container(child);
  return true;
}

int parse_level(const uint8_t *buffer, size_t length, uint8_t parent, lwm2m_data_t **out) {
  *out = nullptr;
  lwm2m_data_type_t type;
  uint16_t id;
  size_t offset, valueLength;
  lwm2m_data_t *array = nullptr;
  int count = 0, capacity = 0;
  size_t pos = 0;
  while (pos < length) {
    size_t n = tlv_read_header(buffer + pos, length - pos, &type, &id, &offset, &valueLength);
    // Bytes that are no TLV end the list; without a first TLV there is none.
    if (n == 0) break;
    if (!allowed_in(parent, type)) goto fail;
    if (count == capacity) {
      // Doubling keeps a payload of many small TLVs linear.
      int grown = capacity == 0 ? 4 : capacity * 2;
      lwm2m_data_t *bigger = lwm2m_data_new(grown);
      if (bigger == nullptr) goto fail;
      if (count > 0) memcpy(bigger, array, sizeof(lwm2m_data_t) * static_cast<size_t>(count));
      lwm2m_free(array);
      array = bigger;
      capacity = grown;
    }
    {
      lwm2m_data_t *r = &array[count++];
      r->id = id;
      const uint8_t *value = buffer + pos + offset;
      if (is_container(type)) {
        r->type = static_cast<uint8_t>(type);
        lwm2m_data_t *children = nullptr;
        int c = valueLength > 0 ? parse_level(value, valueLength, r->type, &children) : 0;
        if (c == 0) goto fail;
        r->value.asChildren.count = static_cast<uint32_t>(c);
        r->value.asChildren.array = children;
      } else {
        r->type = LWM2M_TYPE_OPAQUE;
        if (valueLength > 0) {
          r->value.asBuffer.buffer = static_cast<uint8_t *>(lwm2m_malloc(valueLength));
          if (r->value.asBuffer.buffer == nullptr) goto fail;
          memcpy(r->value.asBuffer.buffer, value, valueLength);
        }
        r->value.asBuffer.length = static_cast<uint32_t>(valueLength);
      }
    }
    pos += n;
  }
  if (count == 0) return 0;
  *out = array;
  return count;
fail:
  lwm2m_data_free(count, array);
  if (count == 0) lwm2m_free(array);
  return 0;
}

}  // namespace

extern "C" {

int tlv_header_length(uint16_t id, size_t length) {
  int n = id > 0xFF ? 3 : 2;
  if (length >= 0x10000u) return n + 3;
  if (length >= 0x100u) return n + 2;
  if (length >= 8u) return n + 1;
  return n;
}

uint8_t tlv_header_type(lwm2m_data_type_t type) {
  switch (type) {
    case LWM2M_TYPE_OBJECT_INSTANCE: return LWM2M_TLV_TYPE_OBJECT_INSTANCE;
    case LWM2M_TYPE_MULTIPLE_RESOURCE: return LWM2M_TLV_TYPE_MULTIPLE_RESOURCE;
    case LWM2M_TYPE_STRING:
    case LWM2M_TYPE_OPAQUE:
    case LWM2M_TYPE_INTEGER:
    case LWM2M_TYPE_FLOAT:
    case LWM2M_TYPE_BOOLEAN:
    case LWM2M_TYPE_OBJECT_LINK: return LWM2M_TLV_TYPE_RESOURCE;
    default: return LWM2M_TLV_TYPE_UNKNOWN;
  }
}

lwm2m_data_type_t tlv_data_type(uint8_t bits) {
  switch (bits & 0xC0u) {
    case LWM2M_TLV_TYPE_OBJECT_INSTANCE: return LWM2M_TYPE_OBJECT_INSTANCE;
    case LWM2M_TLV_TYPE_MULTIPLE_RESOURCE: return LWM2M_TYPE_MULTIPLE_RESOURCE;
    default: return LWM2M_TYPE_OPAQUE;
  }
}

int tlv_write_header(uint8_t *header, int isResourceInstance, lwm2m_data_type_t type, uint16_t id, size_t length) {
  uint8_t bits = tlv_header_type(type);
  if (header == nullptr || bits == LWM2M_TLV_TYPE_UNKNOWN || length >= LWM2M_TLV_MAX_VALUE) return 0;
  if (bits == LWM2M_TLV_TYPE_RESOURCE && isResourceInstance) bits = LWM2M_TLV_TYPE_RESOURCE_INSTANCE;
  int n = tlv_header_length(id, length);
  size_t o = 1;
  if (id > 0xFF) {
    bits |= 0x20u;
    header[o++] = static_cast<uint8_t>(id >> 8);
  }
  header[o++] = static_cast<uint8_t>(id);
  int lengthBytes = n - static_cast<int>(o);
  if (lengthBytes == 0) bits |= static_cast<uint8_t>(length);
  else bits |= static_cast<uint8_t>(lengthBytes << 3);
  for (int i = lengthBytes - 1; i >= 0; i--) header[o++] = static_cast<uint8_t>(length >> (8 * i));
  header[0] = bits;
  return n;
}

size_t tlv_read_header(const uint8_t *buffer, size_t length, lwm2m_data_type_t *type, uint16_t *id,
                       size_t *valueOffset, size_t *valueLength) {
  if (buffer == nullptr || type == nullptr || id == nullptr || valueOffset == nullptr || valueLength == nullptr) {
    lwm2m_log(TLV_FILE, __LINE__, LWM2M_LOG_ERROR, "Passed  Argument is NULL");
    return 0;
  }
  if (length < 2) return 0;
  size_t o = 1;
  uint16_t i = buffer[o++];
  if (buffer[0] & 0x20u) {
    if (length < 3) return 0;
    i = static_cast<uint16_t>(i << 8 | buffer[o++]);
  }
  size_t lengthBytes = (buffer[0] >> 3) & 0x3u;
  size_t v = buffer[0] & 0x7u;
  if (lengthBytes > 0) {
    if (length - o < lengthBytes) return 0;
    v = 0;
    for (size_t k = 0; k < lengthBytes; k++) v = v << 8 | buffer[o++];
  }
  if (v > length - o) return 0;
  *type = tlv_data_type(buffer[0]);
  *id = i;
  *valueOffset = o;
  *valueLength = v;
  return o + v;
}

int tlv_parse(const uint8_t *buffer, size_t length, lwm2m_data_t **out) {
  if (buffer == nullptr || out == nullptr) {
    lwm2m_log(TLV_FILE, __LINE__, LWM2M_LOG_ERROR, "Passed  Argument is NULL");
    if (out != nullptr) *out = nullptr;
    return 0;
  }
  return parse_level(buffer, length, LWM2M_TYPE_UNDEFINED, out);
}

size_t tlv_total_length(int count, const lwm2m_data_t *array) {
  size_t total;
  return records_length(count, array, &total) ? total : 0;
}

size_t tlv_serialize(int isResourceInstance, int count, lwm2m_data_t *array, uint8_t **buffer) {
  if (array == nullptr || buffer == nullptr) {
    lwm2m_log(TLV_FILE, __LINE__, LWM2M_LOG_ERROR, "Passed  Argument is NULL");
    return 0;
  }
  *buffer = nullptr;
  size_t total = tlv_total_length(count, array);
  if (total == 0) return 0;
  uint8_t *out = static_cast<uint8_t *>(lwm2m_malloc(total));
  if (out == nullptr) return 0;
  if (write_records(isResourceInstance, count, array, out, total) != total) {
    lwm2m_free(out);
    return 0;
  }
  *buffer = out;
  return total;
}

}  // extern "C"
