// Typed values: the arrays of records that objects fill when read and take
// when written, their conversions, and the choice of payload format.
#include <string.h>

#include "lwm2m_core.h"

#define DATA_FILE "data.c"

extern "C" {

lwm2m_data_t *lwm2m_data_new(int count) {
  if (count < 1) return nullptr;
  return static_cast<lwm2m_data_t *>(lwm2m_calloc(static_cast<size_t>(count), sizeof(lwm2m_data_t)));
}

void lwm2m_data_free(int count, lwm2m_data_t *array) {
  if (array == nullptr || count <= 0) return;
  for (int i = 0; i < count; i++) {
    lwm2m_data_t *r = &array[i];
    switch (r->type) {
      case LWM2M_TYPE_OBJECT:
      case LWM2M_TYPE_OBJECT_INSTANCE:
      case LWM2M_TYPE_MULTIPLE_RESOURCE:
        lwm2m_data_free(static_cast<int>(r->value.asChildren.count), r->value.asChildren.array);
        break;
      case LWM2M_TYPE_STRING:
      case LWM2M_TYPE_OPAQUE: lwm2m_free(r->value.asBuffer.buffer); break;
      default: break;
    }
  }
  lwm2m_free(array);
}

void lwm2m_data_encode_opaque(const uint8_t *buffer, size_t length, lwm2m_data_t *record) {
  if (record == nullptr) return;
  if (length == 0) {
    record->type = LWM2M_TYPE_OPAQUE;
    record->value.asBuffer.length = 0;
    record->value.asBuffer.buffer = nullptr;
    return;
  }
  if (buffer == nullptr) return;
  uint8_t *copy = static_cast<uint8_t *>(lwm2m_malloc(length));
  if (copy == nullptr) {
    record->type = LWM2M_TYPE_UNDEFINED;
    return;
  }
  memcpy(copy, buffer, length);
  record->type = LWM2M_TYPE_OPAQUE;
  record->value.asBuffer.length = static_cast<uint32_t>(length);
  record->value.asBuffer.buffer = copy;
}

void lwm2m_data_encode_string(const char *text, lwm2m_data_t *record) {
  if (record == nullptr) return;
  size_t n = text != nullptr ? strlen(text) : 0;
  if (n == 0) {
    record->type = LWM2M_TYPE_STRING;
    record->value.asBuffer.length = 0;
    record->value.asBuffer.buffer = nullptr;
    return;
  }
  lwm2m_data_encode_opaque(reinterpret_cast<const uint8_t *>(text), n, record);
  if (record->type == LWM2M_TYPE_OPAQUE) record->type = LWM2M_TYPE_STRING;
}

void lwm2m_data_encode_nstring(const char *text, size_t length, lwm2m_data_t *record) {
  if (record == nullptr) return;
  lwm2m_data_encode_opaque(reinterpret_cast<const uint8_t *>(text), length, record);
  if (record->type == LWM2M_TYPE_OPAQUE) record->type = LWM2M_TYPE_STRING;
}

void lwm2m_data_encode_int(int64_t value, lwm2m_data_t *record) {
  if (record == nullptr) return;
  record->type = LWM2M_TYPE_INTEGER;
  record->value.asInteger = value;
}

void lwm2m_data_encode_float(double value, lwm2m_data_t *record) {
  if (record == nullptr) return;
  record->type = LWM2M_TYPE_FLOAT;
  record->value.asFloat = value;
}

void lwm2m_data_encode_bool(uint8_t value, lwm2m_data_t *record) {
  if (record == nullptr) return;
  record->type = LWM2M_TYPE_BOOLEAN;
  record->value.asBoolean = value ? 1 : 0;
}

void lwm2m_data_encode_objlink(uint32_t link, lwm2m_data_t *record) {
  if (record == nullptr) return;
  record->type = LWM2M_TYPE_OBJECT_LINK;
  record->value.asObjLink = link;
}

void lwm2m_data_encode_instances(lwm2m_data_t *children, size_t count, lwm2m_data_t *record) {
  if (children == nullptr || count == 0 || record == nullptr) return;
  uint8_t t = children[0].type;
  if (t == LWM2M_TYPE_OBJECT_INSTANCE) {
    record->type = LWM2M_TYPE_OBJECT;
  } else if (t >= LWM2M_TYPE_MULTIPLE_RESOURCE && t <= LWM2M_TYPE_OBJECT_LINK) {
    record->type = LWM2M_TYPE_OBJECT_INSTANCE;
  } else {
    return;
  }
  record->value.asChildren.count = static_cast<uint32_t>(count);
  record->value.asChildren.array = children;
}

void lwm2m_data_include(lwm2m_data_t *children, size_t count, lwm2m_data_t *record) {
  if (children == nullptr || count == 0 || record == nullptr) return;
  lwm2m_data_encode_instances(children, count, record);
  if ((record->type == LWM2M_TYPE_OBJECT || record->type == LWM2M_TYPE_OBJECT_INSTANCE) &&
      record->value.asChildren.array == children)
    record->type = LWM2M_TYPE_MULTIPLE_RESOURCE;
}

int lwm2m_data_decode_int(const lwm2m_data_t *record, int64_t *out) {
  if (record == nullptr || out == nullptr) return 0;
  switch (record->type) {
    case LWM2M_TYPE_INTEGER: *out = record->value.asInteger; return 1;
    case LWM2M_TYPE_STRING:
      return utils_textToInt(record->value.asBuffer.buffer, record->value.asBuffer.length, out);
    case LWM2M_TYPE_OPAQUE:
      return utils_opaqueToInt(record->value.asBuffer.buffer, record->value.asBuffer.length, out) != 0;
    default: return 0;
  }
}

int lwm2m_data_decode_float(const lwm2m_data_t *record, double *out) {
  if (record == nullptr || out == nullptr) return 0;
  switch (record->type) {
    case LWM2M_TYPE_FLOAT: *out = record->value.asFloat; return 1;
    case LWM2M_TYPE_INTEGER: *out = static_cast<double>(record->value.asInteger); return 1;
    case LWM2M_TYPE_STRING:
      return utils_textToFloat(record->value.asBuffer.buffer, record->value.asBuffer.length, out);
    case LWM2M_TYPE_OPAQUE:
      return utils_opaqueToFloat(record->value.asBuffer.buffer, record->value.asBuffer.length, out) != 0;
    default: return 0;
  }
}

static int prefix_of(const uint8_t *text, size_t n, const char *word) {
  size_t w = strlen(word);
  if (n > w) return 0;
  for (size_t i = 0; i < n; i++) {
    uint8_t c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c - 'A' + 'a');
    if (c != static_cast<uint8_t>(word[i])) return 0;
  }
  return 1;
}

int lwm2m_data_decode_bool(const lwm2m_data_t *record, uint8_t *out) {
  if (record == nullptr || out == nullptr) return 0;
  if (record->type == LWM2M_TYPE_BOOLEAN) {
    *out = record->value.asBoolean;
    return 1;
  }
  if (record->type != LWM2M_TYPE_STRING && record->type != LWM2M_TYPE_OPAQUE) return 0;
  const uint8_t *b = record->value.asBuffer.buffer;
  size_t n = record->value.asBuffer.length;
  if (n == 1) {
    if (b[0] == '0' || b[0] == 0) {
      *out = 0;
      return 1;
    }
    if (b[0] == '1' || b[0] == 1) {
      *out = 1;
      return 1;
    }
    return 0;
  }
  if (record->type == LWM2M_TYPE_OPAQUE) return 0;
  if (prefix_of(b, n, "true")) {
    *out = 1;
    return 1;
  }
  if (prefix_of(b, n, "false")) {
    *out = 0;
    return 1;
  }
  return 0;
}

int lwm2m_data_decode_objlink(const lwm2m_data_t *record, uint32_t *out) {
  if (record == nullptr || out == nullptr) return 0;
  if (record->type == LWM2M_TYPE_OBJECT_LINK) {
    *out = record->value.asObjLink;
    return 1;
  }
  const uint8_t *b = record->value.asBuffer.buffer;
  size_t n = record->value.asBuffer.length;
  if (record->type == LWM2M_TYPE_OPAQUE) {
    if (n != 4) return 0;
    *out = static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
    return 1;
  }
  if (record->type != LWM2M_TYPE_STRING || n > 9 || b == nullptr) return 0;
  const uint8_t *colon = static_cast<const uint8_t *>(memchr(b, ':', n));
  if (colon == nullptr) return 0;
  int64_t obj, inst;
  size_t left = static_cast<size_t>(colon - b);
  if (!utils_textToInt(b, left, &obj) || !utils_textToInt(colon + 1, n - left - 1, &inst)) return 0;
  if (obj < 0 || obj > 65535 || inst < 0 || inst > 65535) return 0;
  *out = static_cast<uint32_t>(obj) << 16 | static_cast<uint32_t>(inst);
  return 1;
}

int lwm2m_data_parse(const lwm2m_uri_t *uri, const uint8_t *buffer, size_t length, uint16_t format,
                     lwm2m_data_t **out) {
  if (uri == nullptr || out == nullptr) return 0;
  *out = nullptr;
  switch (format) {
    case LWM2M_CONTENT_TEXT:
    case LWM2M_CONTENT_OPAQUE: {
      if (!LWM2M_URI_IS_SET_RESOURCE(uri)) return 0;
      lwm2m_data_t *r = lwm2m_data_new(1);
      if (r == nullptr) return 0;
      r->id = uri->resourceId;
      lwm2m_data_encode_opaque(buffer, length, r);
      if (r->type == LWM2M_TYPE_UNDEFINED && length > 0) {
        lwm2m_data_free(1, r);
        return 0;
      }
      r->type = format == LWM2M_CONTENT_TEXT ? LWM2M_TYPE_STRING : LWM2M_TYPE_OPAQUE;
      *out = r;
      return 1;
    }
    case LWM2M_CONTENT_TLV:
      if (lwm2m_services.tlv_parse == nullptr || buffer == nullptr) return 0;
      return lwm2m_services.tlv_parse(buffer, length, out);
    default: return 0;
  }
}

static size_t prv_textSerialize(const lwm2m_data_t *r, uint8_t **buffer) {
  switch (r->type) {
    case LWM2M_TYPE_STRING:
      if (r->value.asBuffer.length == 0) return 0;
      *buffer = static_cast<uint8_t *>(lwm2m_malloc(r->value.asBuffer.length));
      if (*buffer == nullptr) return 0;
      memcpy(*buffer, r->value.asBuffer.buffer, r->value.asBuffer.length);
      return r->value.asBuffer.length;
    case LWM2M_TYPE_OPAQUE: return utils_opaqueToBase64(r->value.asBuffer.buffer, r->value.asBuffer.length, buffer);
    case LWM2M_TYPE_INTEGER: return utils_int64ToPlainText(r->value.asInteger, buffer);
    case LWM2M_TYPE_FLOAT: return utils_float64ToPlainText(r->value.asFloat, buffer);
    case LWM2M_TYPE_BOOLEAN: return utils_boolToPlainText(r->value.asBoolean, buffer);
    case LWM2M_TYPE_OBJECT_LINK: {
      char text[16];
      int n = snprintf(text, sizeof text, "%u:%u", static_cast<unsigned>(r->value.asObjLink >> 16),
                       static_cast<unsigned>(r->value.asObjLink & 0xFFFF));
      *buffer = static_cast<uint8_t *>(lwm2m_malloc(static_cast<size_t>(n)));
      if (*buffer == nullptr) return 0;
      memcpy(*buffer, text, static_cast<size_t>(n));
      return static_cast<size_t>(n);
    }
    default: return 0;
  }
}

size_t lwm2m_data_serialize(const lwm2m_uri_t *uri, int count, lwm2m_data_t *array, uint16_t *format,
                            uint8_t **buffer) {
  if (uri == nullptr || array == nullptr || format == nullptr || buffer == nullptr) return 0;
  *buffer = nullptr;
  if (*format == LWM2M_CONTENT_TEXT || *format == LWM2M_CONTENT_OPAQUE) {
    bool single = count == 1 && LWM2M_URI_IS_SET_RESOURCE(uri);
    if (!single || array[0].type == LWM2M_TYPE_OBJECT || array[0].type == LWM2M_TYPE_OBJECT_INSTANCE ||
        array[0].type == LWM2M_TYPE_MULTIPLE_RESOURCE)
      *format = LWM2M_CONTENT_TLV;
  }
  if (*format == LWM2M_CONTENT_OPAQUE && array[0].type != LWM2M_TYPE_OPAQUE) {
    lwm2m_log(DATA_FILE, __LINE__, LWM2M_LOG_ERROR, "Opaque format reserved for opaque resources.");
    return 0;
  }
  switch (*format) {
    case LWM2M_CONTENT_TEXT: return prv_textSerialize(&array[0], buffer);
    case LWM2M_CONTENT_LINK:
      if (lwm2m_services.discover_serialize == nullptr) return 0;
      return lwm2m_services.discover_serialize(lwm2m_client_context, uri, count, array, buffer);
    case LWM2M_CONTENT_OPAQUE: {
      size_t n = array[0].value.asBuffer.length;
      if (n == 0) return 0;
      *buffer = static_cast<uint8_t *>(lwm2m_malloc(n));
      if (*buffer == nullptr) return 0;
      memcpy(*buffer, array[0].value.asBuffer.buffer, n);
      return n;
    }
    case LWM2M_CONTENT_TLV: {
      char text[26];
      if (lwm2m_uri_toString(uri, text, sizeof text, nullptr) < 0) return 0;
      if (lwm2m_services.tlv_serialize == nullptr) return 0;
      return lwm2m_services.tlv_serialize(LWM2M_URI_IS_SET_RES_INST(uri), count, array, buffer);
    }
    default: return 0;
  }
}

}  // extern "C"
