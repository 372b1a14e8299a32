// Parameter parsing of the +M2M commands and the value containers the
// handler builds for the application interface. Plain code on the caller's
// task; parsers leave nothing allocated when they fail.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "athdl.h"
#include "net_os.h"

namespace {

constexpr size_t kQuotedMin = 3, kQuotedMax = ATHDL_QUOTED_MAX;

uint32_t (*g_random)(void) = secure_random_u32;

lwm2m_resource_info *new_resource() {
  return static_cast<lwm2m_resource_info *>(lwm2m_calloc(1, sizeof(lwm2m_resource_info)));
}

void free_resource_value(lwm2m_resource_info *r) {
  if (r->type == LWM2M_TYPE_STRING || r->type == LWM2M_TYPE_OPAQUE) {
    lwm2m_free(r->value.as_buffer.buffer);
    r->value.as_buffer.buffer = nullptr;
  } else if (r->type == LWM2M_TYPE_MULTIPLE_RESOURCE && r->value.as_multi.array != nullptr) {
    for (uint32_t k = 0; k < r->value.as_multi.count; k++) free_resource_value(&r->value.as_multi.array[k]);
    lwm2m_free(r->value.as_multi.array);
    r->value.as_multi.array = nullptr;
  }
}

// The value of a parsed record moves into a resource record (the record's
// buffer goes with it).
void move_value(lwm2m_resource_info *r, uint16_t id, lwm2m_data_t *v) {
  r->resource_id = id;
  r->type = v->type;
  switch (v->type) {
  case LWM2M_TYPE_STRING:
  case LWM2M_TYPE_OPAQUE:
    r->value.as_buffer.length = v->value.asBuffer.length;
    r->value.as_buffer.buffer = v->value.asBuffer.buffer;
    v->value.asBuffer.buffer = nullptr;
    v->value.asBuffer.length = 0;
    break;
  case LWM2M_TYPE_INTEGER: r->value.as_integer = v->value.asInteger; break;
  case LWM2M_TYPE_FLOAT: r->value.as_float = v->value.asFloat; break;
  case LWM2M_TYPE_BOOLEAN: r->value.as_boolean = v->value.asBoolean; break;
  case LWM2M_TYPE_OBJECT_LINK: r->value.as_objlink = v->value.asObjLink; break;
  default: break;
  }
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_val(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Appends a copy of *v to the children of parent; v itself is freed on
// success (its content now lives in the array).
bool append_child(lwm2m_data_t *parent, lwm2m_data_t *v) {
  const uint32_t n = parent->value.asChildren.count;
  auto *a = static_cast<lwm2m_data_t *>(lwm2m_calloc(n + 1, sizeof(lwm2m_data_t)));
  if (a == nullptr) {
    athdl_log("cp new err");
    return false;
  }
  if (n) memcpy(a, parent->value.asChildren.array, n * sizeof(lwm2m_data_t));
  a[n] = *v;
  lwm2m_free(parent->value.asChildren.array);
  parent->value.asChildren.array = a;
  parent->value.asChildren.count = n + 1;
  *v = lwm2m_data_t{};
  return true;
}

lwm2m_data_t *find_child(lwm2m_data_t *parent, uint16_t id) {
  for (uint32_t k = 0; k < parent->value.asChildren.count; k++)
    if (parent->value.asChildren.array[k].id == id) return &parent->value.asChildren.array[k];
  return nullptr;
}

// A resource (or a multiple resource holding the value) for the path.
bool make_resource(lwm2m_data_t *out, const lwm2m_obj_uri *path, lwm2m_data_t *value) {
  lwm2m_data_t v{};
  if (value != nullptr) {
    v = *value;
    *value = lwm2m_data_t{};
  }
  if (path->id_set & LWM2M_URI_FLAG_RESOURCE_INSTANCE_ID) {
    v.id = path->res_inst_id;
    *out = lwm2m_data_t{};
    out->type = LWM2M_TYPE_MULTIPLE_RESOURCE;
    out->id = path->res_id;
    if (!append_child(out, &v)) {
      if (value != nullptr) *value = v;
      return false;
    }
    return true;
  }
  v.id = path->res_id;
  *out = v;
  return true;
}

// A resource that was not linked in: its value goes back to the caller,
// who still owns it.
void give_back(lwm2m_data_t *r, lwm2m_data_t *value) {
  if (r->type == LWM2M_TYPE_MULTIPLE_RESOURCE) {
    lwm2m_data_t *child = r->value.asChildren.array;
    if (value != nullptr && child != nullptr) *value = *child;
    lwm2m_free(child);
  } else if (value != nullptr) {
    *value = *r;
  }
  *r = lwm2m_data_t{};
}

}  // namespace

extern "C" {

bool athdl_parse_int(const char *text, int32_t *out) {
  *out = 0;
  if (text == nullptr || *text == '\0') return false;
  const char *p = text;
  uint32_t base = 10;
  bool negative = false;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  } else if (*p == '-') {
    negative = true;
    p++;
  }
  if (*p == '\0') return false;
  uint64_t v = 0;
  for (; *p; p++) {
    int d;
    if (*p >= '0' && *p <= '9') d = *p - '0';
    else if (base == 16 && is_hex(*p)) d = hex_val(*p);
    else return false;
    v = v * base + static_cast<uint32_t>(d);
    if (base == 10 ? v >= 0x80000000ull : v > 0xFFFFFFFFull) return false;
  }
  *out = negative ? -static_cast<int32_t>(v) : static_cast<int32_t>(static_cast<uint32_t>(v));
  return true;
}

char *athdl_parse_quoted(char *text) {
  const size_t n = text ? strlen(text) : 0;
  if (n < kQuotedMin || n > kQuotedMax || text[0] != '"' || text[n - 1] != '"') {
    athdl_log("input_ptr invalid");
    return nullptr;
  }
  text[n - 1] = '\0';
  return lwm2m_strdup(text + 1);
}

bool athdl_parse_float(const char *text, double *out) {
  if (text == nullptr || *text == '\0') return false;
  return utils_textToFloat(reinterpret_cast<const uint8_t *>(text), strlen(text), out) == 1;
}

char *athdl_float_text(double value) {
  uint8_t b[64] = {};
  const size_t n = utils_floatToText(value, b, 63);
  if (n == 0) return nullptr;
  b[n] = '\0';
  return lwm2m_strdup(reinterpret_cast<char *>(b));
}

bool athdl_parse_objlink(const char *text, uint32_t *out) {
  const size_t n = text ? strlen(text) : 0;
  if (n < kQuotedMin || n > kQuotedMax || text[0] != '[' || text[n - 1] != ']') return false;
  const char *colon = nullptr;
  for (const char *p = text + 1; p < text + n - 1; p++)
    if (*p == ':') colon = p;
  if (colon == nullptr) return false;
  const size_t a = static_cast<size_t>(colon - text - 1), b = static_cast<size_t>(text + n - 1 - colon - 1);
  if (a > 49 || b > 49) return false;
  char first[50] = {}, second[50] = {};
  memcpy(first, text + 1, a);
  memcpy(second, colon + 1, b);
  int32_t hi = 0, lo = 0;
  if (!athdl_parse_int(first, &hi) || !athdl_parse_int(second, &lo)) return false;
  *out = (static_cast<uint32_t>(hi) << 16) | (static_cast<uint32_t>(lo) & 0xFFFFu);
  return true;
}

bool athdl_text_to_bytes(uint8_t **out, uint32_t *out_len, const char *text, size_t len_with_nul, uint8_t type) {
  *out = nullptr;
  *out_len = 0;
  if (text == nullptr || len_with_nul == 0) return false;
  if (type == LWM2M_TYPE_STRING) {
    *out = static_cast<uint8_t *>(lwm2m_malloc(len_with_nul));
    if (*out == nullptr) return false;
    memcpy(*out, text, len_with_nul);
    // The length handed on is the text's; the NUL stays for those who print it.
    *out_len = static_cast<uint32_t>(len_with_nul - 1);
    return true;
  }
  if (type != LWM2M_TYPE_OPAQUE) return false;
  if (len_with_nul < 5 || (len_with_nul & 1u) == 0 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
    return false;
  const uint32_t n = static_cast<uint32_t>((len_with_nul - 3) / 2);
  auto *b = static_cast<uint8_t *>(lwm2m_malloc(n));
  if (b == nullptr) return false;
  for (uint32_t k = 0; k < n; k++) {
    const char h = text[2 + 2 * k], l = text[3 + 2 * k];
    if (!is_hex(h) || !is_hex(l)) {
      lwm2m_free(b);
      return false;
    }
    b[k] = static_cast<uint8_t>(hex_val(h) * 16 + hex_val(l));
  }
  *out = b;
  *out_len = n;
  return true;
}

bool athdl_bytes_to_text(char **out, uint32_t *out_len, const uint8_t *bytes, uint32_t len, uint8_t type) {
  *out = nullptr;
  *out_len = 0;
  if (type != LWM2M_TYPE_STRING && type != LWM2M_TYPE_OPAQUE) return false;
  const uint32_t size = len == 0 ? 1 : type == LWM2M_TYPE_STRING ? len + 1 : 2 * len + 3;
  char *t = static_cast<char *>(lwm2m_malloc(size));
  if (t == nullptr) return false;
  if (len == 0 || bytes == nullptr) {
    t[0] = '\0';
  } else if (type == LWM2M_TYPE_STRING) {
    memcpy(t, bytes, len);
    t[len] = '\0';
  } else {
    t[0] = '0';
    t[1] = 'x';
    for (uint32_t k = 0; k < len; k++) snprintf(t + 2 + 2 * k, 3, "%02x", bytes[k]);
  }
  *out = t;
  *out_len = static_cast<uint32_t>(strlen(t));
  return true;
}

bool athdl_parse_value(char *text, uint8_t type, lwm2m_data_t *record) {
  if (text == nullptr || record == nullptr) return false;
  int32_t v = 0;
  switch (type) {
  case LWM2M_TYPE_STRING:
  case LWM2M_TYPE_OPAQUE: {
    if (record->value.asBuffer.buffer != nullptr) return false;
    char *inner = athdl_parse_quoted(text);
    if (inner == nullptr) return false;
    uint8_t *b = nullptr;
    uint32_t n = 0;
    const bool ok = athdl_text_to_bytes(&b, &n, inner, strlen(inner) + 1, type);
    lwm2m_free(inner);
    if (!ok) return false;
    record->value.asBuffer.buffer = b;
    record->value.asBuffer.length = n;
    break;
  }
  case LWM2M_TYPE_INTEGER:
    if (!athdl_parse_int(text, &v)) return false;
    record->value.asInteger = v;
    break;
  case LWM2M_TYPE_FLOAT:
    if (!athdl_parse_float(text, &record->value.asFloat)) return false;
    break;
  case LWM2M_TYPE_BOOLEAN:
    if (!athdl_parse_int(text, &v) || (v != 0 && v != 1)) return false;
    record->value.asBoolean = static_cast<uint8_t>(v);
    break;
  case LWM2M_TYPE_OBJECT_LINK:
    if (!athdl_parse_objlink(text, &record->value.asObjLink)) return false;
    break;
  default: return false;
  }
  record->type = type;
  record->id = 0;
  return true;
}

bool athdl_parse_uri(const char *text, lwm2m_obj_uri *out) {
  *out = lwm2m_obj_uri{};
  if (text == nullptr) return false;
  static constexpr uint8_t kFlags[] = {LWM2M_URI_FLAG_OBJECT_ID, LWM2M_URI_FLAG_INSTANCE_ID,
                                       LWM2M_URI_FLAG_RESOURCE_ID, LWM2M_URI_FLAG_RESOURCE_INSTANCE_ID};
  uint16_t *ids[] = {&out->obj_id, &out->inst_id, &out->res_id, &out->res_inst_id};
  int level = 0;
  const char *p = text;
  while (*p) {
    if (*p == '/') {
      p++;
      continue;
    }
    const char *end = strchr(p, '/');
    const size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
    if (level == 4 || n > 15) {
      *out = lwm2m_obj_uri{};
      return false;
    }
    char part[16] = {};
    memcpy(part, p, n);
    int32_t v = 0;
    if (!athdl_parse_int(part, &v) || v < 0 || v > 0xFFFF) {
      *out = lwm2m_obj_uri{};
      return false;
    }
    *ids[level] = static_cast<uint16_t>(v);
    out->id_set |= kFlags[level];
    level++;
    p += n;
  }
  return true;
}

bool athdl_parse_attributes(char *text, lwm2m_write_attr_info *record) {
  char *inner = athdl_parse_quoted(text);
  if (inner == nullptr) return false;
  bool ok = true;
  char *save = nullptr;
  for (char *item = strtok_r(inner, ";", &save); ok && item != nullptr; item = strtok_r(nullptr, ";", &save)) {
    char *eq = strchr(item, '=');
    if (eq == nullptr || eq[1] == '\0') {
      ok = false;
      break;
    }
    *eq = '\0';
    const char *value = eq + 1;
    int32_t v = 0;
    double f = 0;
    if (strcasecmp(item, "dim") == 0) {
      ok = athdl_parse_int(value, &v) && v >= 0 && v <= 0xFF;
      if (ok) {
        record->dim = static_cast<uint8_t>(v);
        record->set_attr |= 0x20;
      }
    } else if (strcasecmp(item, "pmin") == 0 || strcasecmp(item, "pmax") == 0) {
      ok = athdl_parse_int(value, &v) && v >= 0;
      if (ok && (item[2] | 0x20) == 'i') {
        record->min_period = static_cast<uint32_t>(v);
        record->set_attr |= 0x01;
      } else if (ok) {
        record->max_period = static_cast<uint32_t>(v);
        record->set_attr |= 0x02;
      }
    } else if (strcasecmp(item, "gt") == 0 || strcasecmp(item, "lt") == 0 || strcasecmp(item, "st") == 0) {
      ok = athdl_parse_float(value, &f);
      const char k = static_cast<char>(item[0] | 0x20);
      if (ok && k == 'g') {
        record->greater_than = f;
        record->set_attr |= 0x04;
      } else if (ok && k == 'l') {
        record->less_than = f;
        record->set_attr |= 0x08;
      } else if (ok) {
        record->step = f;
        record->set_attr |= 0x10;
      }
    } else {
      ok = false;
    }
  }
  lwm2m_free(inner);
  return ok;
}

bool athdl_resource_type_ok(const lwm2m_obj_uri *path, uint8_t type) {
  constexpr uint8_t S = 4, O = 5, I = 6, B = 8, L = 9;
  struct entry {
    uint16_t object;
    uint8_t resource, type;
  };
  static constexpr entry kTable[] = {
      {0, 0, S},   {0, 1, B},   {0, 2, I},   {0, 3, O},   {0, 4, O},   {0, 5, O},   {0, 9, S},   {0, 10, I},
      {0, 11, I},  {1, 0, I},   {1, 1, I},   {1, 2, I},   {1, 3, I},   {1, 5, I},   {1, 6, B},   {1, 7, S},
      {1, 10, L},  {1, 21, B},  {1, 22, S},  {2, 0, I},   {2, 1, I},   {2, 2, I},   {2, 3, I},   {3, 0, S},
      {3, 1, S},   {3, 22, S},  {9, 0, S},   {9, 1, S},   {9, 2, O},   {9, 3, S},   {9, 7, I},   {9, 9, I},
      {9, 12, B},  {10, 0, S},  {10, 1, I},  {10, 2, S},  {10, 3, L},  {10, 4, I},  {10, 5, I},  {10, 6, I},
      {10, 7, O},  {10, 8, O},  {10, 9, O},  {10, 10, O}, {10, 11, L}, {11, 0, S},  {11, 1, S},  {11, 2, B},
      {11, 3, B},  {11, 4, I},  {11, 5, S},  {11, 6, S},  {11, 7, S},  {11, 8, S},  {11, 10, I}, {11, 11, I},
      {11, 13, I}, {11, 14, I}, {11, 15, S}, {11, 16, S}, {11, 17, S}, {11, 18, S}, {11, 19, S}, {11, 20, S},
      {11, 21, I}, {11, 22, L}, {11, 23, I}, {11, 24, I}, {11, 25, I}, {15, 0, S},  {15, 1, I},  {15, 2, S},
      {15, 3, B},  {15, 4, B},  {15, 7, B},
  };
  if (path == nullptr || (path->id_set & LWM2M_URI_FLAG_OBJECT_ID) == 0 ||
      (path->id_set & LWM2M_URI_FLAG_RESOURCE_ID) == 0)
    return false;
  for (const entry &e : kTable)
    if (e.object == path->obj_id && e.resource == path->res_id) return e.type == type;
  return false;
}

bool athdl_response_code_ok(int32_t code) {
  static constexpr int32_t kCodes[] = {0, 65, 66, 68, 69, 128, 129, 130, 131, 132, 133, 134, 136, 141, 143, 160};
  for (int32_t c : kCodes)
    if (c == code) return true;
  return false;
}

bool athdl_path_match(int mode, const lwm2m_obj_uri *a, const lwm2m_obj_uri *b) {
  if (mode == 1 && a->id_set != b->id_set) return false;
  const uint8_t flags[] = {LWM2M_URI_FLAG_OBJECT_ID, LWM2M_URI_FLAG_INSTANCE_ID, LWM2M_URI_FLAG_RESOURCE_ID,
                           LWM2M_URI_FLAG_RESOURCE_INSTANCE_ID};
  const uint16_t ia[] = {a->obj_id, a->inst_id, a->res_id, a->res_inst_id};
  const uint16_t ib[] = {b->obj_id, b->inst_id, b->res_id, b->res_inst_id};
  for (int k = 0; k < 4; k++) {
    if ((a->id_set & flags[k]) == 0) continue;
    if ((b->id_set & flags[k]) == 0 || ia[k] != ib[k]) return false;
  }
  return true;
}

bool athdl_append_piece(uint8_t **buffer, uint32_t *length, const uint8_t *piece, uint32_t piece_len, uint8_t type) {
  if (type != LWM2M_TYPE_STRING && type != LWM2M_TYPE_OPAQUE) return false;
  auto *b = static_cast<uint8_t *>(lwm2m_malloc(*length + piece_len + 1));
  if (b == nullptr) return false;
  if (*length) memcpy(b, *buffer, *length);
  if (piece_len) memcpy(b + *length, piece, piece_len);
  b[*length + piece_len] = '\0';
  lwm2m_free(*buffer);
  *buffer = b;
  *length += piece_len;
  return true;
}

int athdl_tree_insert(lwm2m_data_t *root, const lwm2m_obj_uri *path, lwm2m_data_t *value) {
  if ((path->id_set & LWM2M_URI_FLAG_OBJECT_ID) == 0 || path->obj_id != root->id) return -51;
  if ((path->id_set & LWM2M_URI_FLAG_INSTANCE_ID) == 0) return 0;
  const bool has_res = (path->id_set & LWM2M_URI_FLAG_RESOURCE_ID) != 0;
  const bool has_ri = (path->id_set & LWM2M_URI_FLAG_RESOURCE_INSTANCE_ID) != 0;
  lwm2m_data_t *inst = find_child(root, path->inst_id);
  if (inst == nullptr) {
    lwm2m_data_t in{};
    in.type = LWM2M_TYPE_OBJECT_INSTANCE;
    in.id = path->inst_id;
    if (has_res) {
      lwm2m_data_t r{};
      if (!make_resource(&r, path, value)) return -60;
      if (!append_child(&in, &r)) {
        give_back(&r, value);
        return -60;
      }
    }
    if (!append_child(root, &in)) {
      lwm2m_data_free(static_cast<int>(in.value.asChildren.count), in.value.asChildren.array);
      return -60;
    }
    return 0;
  }
  if (!has_res) return -42;
  lwm2m_data_t *res = find_child(inst, path->res_id);
  if (res == nullptr) {
    lwm2m_data_t r{};
    if (!make_resource(&r, path, value)) return -63;
    if (!append_child(inst, &r)) {
      give_back(&r, value);
      return -63;
    }
    return 0;
  }
  if (!has_ri) return -43;
  if (res->type != LWM2M_TYPE_MULTIPLE_RESOURCE) return -36;
  if (find_child(res, path->res_inst_id) != nullptr) return -44;
  lwm2m_data_t v{};
  if (value != nullptr) v = *value;
  v.id = path->res_inst_id;
  if (!append_child(res, &v)) return -64;
  if (value != nullptr) *value = lwm2m_data_t{};
  return 0;
}

void athdl_ext_object_free(lwm2m_object_info_v2 **list) {
  lwm2m_object_info_v2 *o = *list;
  while (o != nullptr) {
    lwm2m_instance_info_v2 *i = o->instance_info;
    while (i != nullptr) {
      lwm2m_resource_info *r = i->resource_info;
      while (r != nullptr) {
        lwm2m_resource_info *rn = r->next;
        free_resource_value(r);
        lwm2m_free(r);
        r = rn;
      }
      lwm2m_instance_info_v2 *in = i->next;
      lwm2m_free(i);
      i = in;
    }
    lwm2m_object_info_v2 *on = o->next;
    lwm2m_free(o);
    o = on;
  }
  *list = nullptr;
}

// Adds a staged value under its object, instance and resource: new nodes
// where the path leads past the list, a resource instance appended where
// the resource is multiple. The value is taken over on success.
int athdl_ext_object_stage(lwm2m_object_info_v2 **list, const lwm2m_obj_uri *path, lwm2m_data_t *value) {
  const uint8_t need = LWM2M_URI_FLAG_OBJECT_ID | LWM2M_URI_FLAG_INSTANCE_ID | LWM2M_URI_FLAG_RESOURCE_ID;
  if ((path->id_set & need) != need) return -51;
  const bool has_ri = (path->id_set & LWM2M_URI_FLAG_RESOURCE_INSTANCE_ID) != 0;
  lwm2m_object_info_v2 *o = *list, *olast = nullptr;
  for (; o != nullptr && o->object_ID != path->obj_id; o = o->next) olast = o;
  bool new_obj = false;
  if (o == nullptr) {
    o = static_cast<lwm2m_object_info_v2 *>(lwm2m_calloc(1, sizeof *o));
    if (o == nullptr) return -61;
    o->object_ID = path->obj_id;
    new_obj = true;
  }
  lwm2m_instance_info_v2 *i = o->instance_info, *ilast = nullptr;
  for (; i != nullptr && i->instance_ID != path->inst_id; i = i->next) ilast = i;
  bool new_inst = false;
  if (i == nullptr) {
    i = static_cast<lwm2m_instance_info_v2 *>(lwm2m_calloc(1, sizeof *i));
    if (i == nullptr) {
      if (new_obj) lwm2m_free(o);
      return -62;
    }
    i->instance_ID = path->inst_id;
    new_inst = true;
  }
  lwm2m_resource_info *r = i->resource_info, *rlast = nullptr;
  for (; r != nullptr && r->resource_id != path->res_id; r = r->next) rlast = r;
  auto undo = [&] {
    if (new_inst) lwm2m_free(i);
    if (new_obj) lwm2m_free(o);
  };
  if (r != nullptr) {
    if (!has_ri) return -43;
    if (r->type != LWM2M_TYPE_MULTIPLE_RESOURCE) return -36;
    for (uint32_t k = 0; k < r->value.as_multi.count; k++)
      if (r->value.as_multi.array[k].resource_id == path->res_inst_id) return -44;
    const uint32_t n = r->value.as_multi.count;
    auto *a = static_cast<lwm2m_resource_info *>(lwm2m_calloc(n + 1, sizeof(lwm2m_resource_info)));
    if (a == nullptr) return -64;
    if (n) memcpy(a, r->value.as_multi.array, n * sizeof(lwm2m_resource_info));
    move_value(&a[n], path->res_inst_id, value);
    lwm2m_free(r->value.as_multi.array);
    r->value.as_multi.array = a;
    r->value.as_multi.count = n + 1;
    return 0;
  }
  r = new_resource();
  if (r == nullptr) {
    undo();
    return -63;
  }
  if (has_ri) {
    auto *a = static_cast<lwm2m_resource_info *>(lwm2m_calloc(1, sizeof(lwm2m_resource_info)));
    if (a == nullptr) {
      lwm2m_free(r);
      undo();
      return -63;
    }
    move_value(a, path->res_inst_id, value);
    r->resource_id = path->res_id;
    r->type = LWM2M_TYPE_MULTIPLE_RESOURCE;
    r->value.as_multi.count = 1;
    r->value.as_multi.array = a;
  } else {
    move_value(r, path->res_id, value);
  }
  if (rlast) rlast->next = r;
  else i->resource_info = r;
  i->no_resources++;
  if (new_inst) {
    if (ilast) ilast->next = i;
    else o->instance_info = i;
    o->no_instances++;
  }
  if (new_obj) {
    if (olast) olast->next = o;
    else *list = o;
  }
  return 0;
}

void athdl_attr_chain_free(lwm2m_write_attr_info **chain) {
  lwm2m_write_attr_info *a = *chain;
  while (a != nullptr) {
    lwm2m_write_attr_info *n = a->next;
    lwm2m_free(a);
    a = n;
  }
  *chain = nullptr;
}

void msgid_copy(const uint8_t *token, uint8_t *dest, uint8_t len) {
  if (len > ZUBO_LWM2M_MSG_ID_MAX) len = ZUBO_LWM2M_MSG_ID_MAX;
  memcpy(dest, token, len);
  char line[50] = "TKN:[";
  size_t at = strlen(line);
  for (uint8_t k = 0; k < len && at < sizeof line; k++)
    at += static_cast<size_t>(snprintf(line + at, sizeof line - at, "%x ", token[k]));
  if (at < sizeof line) snprintf(line + at, sizeof line - at, "]\n");
  athdl_log("msgid_copy() out, msg %s", line);
}

uint16_t athdl_request_id(void) { return static_cast<uint16_t>(g_random() & 0xFFFFu); }

void athdl_set_random(uint32_t (*random_u32)(void)) { g_random = random_u32 != nullptr ? random_u32 : secure_random_u32; }

void athdl_log(const char *format, ...) {
  char b[160];
  va_list ap;
  va_start(ap, format);
  vsnprintf(b, sizeof b, format, ap);
  va_end(ap);
  lwm2m_log("athdl", 0, LWM2M_LOG_INFO, "%s", b);
}

}  // extern "C"
