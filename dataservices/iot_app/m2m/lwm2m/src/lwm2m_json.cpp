// The LwM2M JSON content format ("bn" / "e"), read into the core's value
// records. Only the bootstrap information file uses it: answers are never
// sent as JSON.
#include <string.h>

#include "lwm2m_client_cfg.h"

#define JSON_FILE "lwm2m_json.c"

namespace {

constexpr uint16_t kNone = 0xFFFF;
constexpr size_t kMinArray = 21;  // "e" key to the end of the smallest array

enum kind : uint8_t { K_NONE = 0, K_FALSE, K_TRUE, K_NUMBER, K_STRING, K_LINK };

struct element {
  uint16_t ids[4];
  uint8_t kind;
  const char *value;
  size_t length;
};

struct pair {
  const char *name;
  size_t nameLen;
  const char *value;  // with its quotes when quoted
  size_t valueLen;
};

}  // namespace

extern "C" {

int json_is_reserved(char c) { return c == '[' || c == '{' || c == ']' || c == '}' || c == ':' || c == ',' || c == '"'; }
int json_is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t json_skip_space(const char *p, size_t length) {
  size_t i = 0;
  while (i < length && json_is_space(p[i])) i++;
  return i;
}

}  // extern "C"

namespace {

// A quote at b[j] closes the string opened at b[open] unless an odd run
// of backslashes stands before it: "a\\" ends with its last quote, "a\"b"
// does not end at its middle one.
bool closes_string(const char *b, size_t open, size_t j) {
  size_t run = 0;
  while (j - run > open + 1 && b[j - run - 1] == '\\') run++;
  return b[j] == '"' && run % 2 == 0;
}

bool is_name(const pair &p, const char *name) { return p.nameLen == strlen(name) && memcmp(p.name, name, p.nameLen) == 0; }

// One "name":value pair; the length taken up to (not including) the ","
// or the end, 0 on a fault.
size_t json_split_pair(const char *b, size_t length, pair *out) {
  size_t i = json_skip_space(b, length);
  if (i >= length || b[i] != '"') return 0;
  i++;
  size_t nameStart = i;
  while (i < length && b[i] != '"') i++;
  if (i >= length) return 0;
  out->name = b + nameStart;
  out->nameLen = i - nameStart;
  i++;
  i += json_skip_space(b + i, length - i);
  if (i >= length || b[i] != ':') return 0;
  i++;
  i += json_skip_space(b + i, length - i);
  if (i >= length) return 0;
  size_t valueStart = i;
  if (b[i] == '"') {
    i++;
    while (i < length && !closes_string(b, valueStart, i)) i++;
    if (i >= length) return 0;
    i++;
  } else {
    if (json_is_reserved(b[i])) return 0;
    while (i < length && !json_is_space(b[i]) && b[i] != ',') i++;
  }
  out->value = b + valueStart;
  out->valueLen = i - valueStart;
  i += json_skip_space(b + i, length - i);
  if (i < length && b[i] != ',') return 0;
  return i;
}

bool is_quoted(const pair &p) { return p.valueLen >= 2 && p.value[0] == '"' && p.value[p.valueLen - 1] == '"'; }

// The elements of an array that starts after its "[": -1 on a nested "{",
// a missing separator or an unterminated element.
int json_count_elements(const char *b, size_t length, size_t *endOut) {
  int count = 0;
  size_t i = json_skip_space(b, length);
  while (i < length) {
    if (b[i] != '{') return -1;
    bool inString = false;
    size_t open = 0;
    size_t j = i + 1;
    for (; j < length; j++) {
      if (inString) {
        if (closes_string(b, open, j)) inString = false;
      } else if (b[j] == '"') {
        inString = true;
        open = j;
      } else if (b[j] == '{') {
        return -1;
      } else if (b[j] == '}') {
        break;
      }
    }
    if (j >= length) return -1;
    count++;
    i = j + 1;
    i += json_skip_space(b + i, length - i);
    if (i < length && b[i] == ']') {
      *endOut = i;
      return count;
    }
    if (i >= length || b[i] != ',') return -1;
    i++;
    i += json_skip_space(b + i, length - i);
  }
  return -1;
}

bool parse_ids(const char *t, size_t len, uint16_t ids[4]) {
  size_t i = 0;
  int n = 0;
  if (len == 0) return false;
  while (i < len) {
    if (n == 4) return false;
    uint32_t v = 0;
    size_t start = i;
    while (i < len && t[i] >= '0' && t[i] <= '9') {
      v = v * 10 + static_cast<uint32_t>(t[i] - '0');
      if (v >= 65536) return false;
      i++;
    }
    if (i == start) return false;
    ids[n++] = static_cast<uint16_t>(v);
    if (i < len) {
      if (t[i] != '/' || i + 1 == len) return false;
      i++;
    }
  }
  return true;
}

// The text between an element's braces.
bool json_parse_element(const char *b, size_t length, element *e) {
  for (uint16_t &id : e->ids) id = kNone;
  e->kind = K_NONE;
  bool haveName = false;
  size_t i = 0;
  while (i < length) {
    pair p{};
    size_t used = json_split_pair(b + i, length - i, &p);
    if (used == 0) return false;
    i += used;
    if (i < length) i++;  // the ","
    if (is_name(p, "n")) {
      if (haveName || !is_quoted(p) || p.valueLen < 3) return false;
      const char *t = p.value + 1;
      size_t tl = p.valueLen - 2;
      if (t[0] == '/') {
        if (p.valueLen < 4) return false;
        t++;
        tl--;
      }
      if (!parse_ids(t, tl, e->ids)) return false;
      haveName = true;
      continue;
    }
    if (is_name(p, "t")) continue;
    if (e->kind != K_NONE) return false;
    if (is_name(p, "v")) {
      if (is_quoted(p)) return false;
      e->kind = K_NUMBER;
      e->value = p.value;
      e->length = p.valueLen;
    } else if (is_name(p, "bv")) {
      if (p.valueLen == 4 && memcmp(p.value, "true", 4) == 0)
        e->kind = K_TRUE;
      else if (p.valueLen == 5 && memcmp(p.value, "false", 5) == 0)
        e->kind = K_FALSE;
      else
        return false;
    } else if (is_name(p, "sv")) {
      if (!is_quoted(p)) return false;
      e->kind = K_STRING;
      e->value = p.value + 1;
      e->length = p.valueLen - 2;
    } else if (is_name(p, "ov")) {
      if (!is_quoted(p) || memchr(p.value + 1, ':', p.valueLen - 2) == nullptr) {
        lwm2m_log(JSON_FILE, __LINE__, LWM2M_LOG_ERROR, "Invalid object link format - expected 65535:65535");
        return false;
      }
      e->kind = K_LINK;
      e->value = p.value + 1;
      e->length = p.valueLen - 2;
    } else {
      return false;
    }
  }
  return true;
}

bool parse_u16_text(const char *t, size_t len, uint32_t *out) {
  if (len == 0) return false;
  uint32_t v = 0;
  for (size_t i = 0; i < len; i++) {
    if (t[i] < '0' || t[i] > '9') return false;
    v = v * 10 + static_cast<uint32_t>(t[i] - '0');
    if (v > 65535) return false;
  }
  *out = v;
  return true;
}

bool json_convert_value(const element &e, lwm2m_data_t *r) {
  switch (e.kind) {
    case K_FALSE: lwm2m_data_encode_bool(0, r); return true;
    case K_TRUE: lwm2m_data_encode_bool(1, r); return true;
    case K_NUMBER: {
      const auto *t = reinterpret_cast<const uint8_t *>(e.value);
      if (memchr(e.value, '.', e.length) != nullptr) {
        double d;
        if (!utils_textToFloat(t, e.length, &d)) return false;
        lwm2m_data_encode_float(d, r);
      } else {
        int64_t v;
        if (!utils_textToInt(t, e.length, &v)) return false;
        lwm2m_data_encode_int(v, r);
      }
      return true;
    }
    case K_STRING:
      if (e.length == 0) {
        r->type = LWM2M_TYPE_STRING;
        r->value.asBuffer.length = 0;
        r->value.asBuffer.buffer = nullptr;
        return true;
      }
      lwm2m_data_encode_nstring(e.value, e.length, r);
      return r->type == LWM2M_TYPE_STRING;
    case K_LINK: {
      const char *colon = static_cast<const char *>(memchr(e.value, ':', e.length));
      uint32_t obj, inst;
      if (!parse_u16_text(e.value, static_cast<size_t>(colon - e.value), &obj)) {
        lwm2m_log(JSON_FILE, __LINE__, LWM2M_LOG_ERROR,
                  "Invalid object ID - expected to be within the range of (0-65535)");
        return false;
      }
      if (!parse_u16_text(colon + 1, e.length - static_cast<size_t>(colon + 1 - e.value), &inst)) {
        lwm2m_log(JSON_FILE, __LINE__, LWM2M_LOG_ERROR,
                  "Invalid instance ID - expected to be within the range of (0-65535)");
        return false;
      }
      lwm2m_data_encode_objlink(obj << 16 | inst, r);
      return true;
    }
    default: return false;
  }
}

bool has_children(const lwm2m_data_t *r) {
  return r->type == LWM2M_TYPE_OBJECT || r->type == LWM2M_TYPE_OBJECT_INSTANCE ||
         r->type == LWM2M_TYPE_MULTIPLE_RESOURCE;
}

lwm2m_data_t *json_find_child(lwm2m_data_t *parent, uint16_t id) {
  for (uint32_t i = 0; i < parent->value.asChildren.count; i++)
    if (parent->value.asChildren.array[i].id == id) return &parent->value.asChildren.array[i];
  return nullptr;
}

// Appends one record to the parent's children (the array grows by one).
lwm2m_data_t *json_add_child(lwm2m_data_t *parent, uint16_t id, uint8_t type) {
  uint32_t n = parent->value.asChildren.count;
  auto *grown = static_cast<lwm2m_data_t *>(lwm2m_calloc(n + 1, sizeof(lwm2m_data_t)));
  if (grown == nullptr) return nullptr;
  if (n > 0) memcpy(grown, parent->value.asChildren.array, n * sizeof(lwm2m_data_t));
  lwm2m_free(parent->value.asChildren.array);
  parent->value.asChildren.array = grown;
  parent->value.asChildren.count = n + 1;
  grown[n].id = id;
  grown[n].type = type;
  return &grown[n];
}

// The child of that id, added when new.
lwm2m_data_t *json_next_level(lwm2m_data_t *parent, uint16_t id, uint8_t type) {
  lwm2m_data_t *c = json_find_child(parent, id);
  if (c != nullptr) return c->type == type || (type == LWM2M_TYPE_UNDEFINED) ? c : nullptr;
  return json_add_child(parent, id, type);
}

// The tree below a root record holding the base levels, then the elements.
// depth: 0 no base, 1 object, 2 instance, 3 resource.
bool json_build_tree(lwm2m_data_t *root, const lwm2m_uri_t *base, int depth, const element *elements, int count) {
  static const uint8_t kLevelType[3] = {LWM2M_TYPE_OBJECT, LWM2M_TYPE_OBJECT_INSTANCE, LWM2M_TYPE_UNDEFINED};
  lwm2m_data_t *top = root;
  if (depth >= 1) top = json_next_level(top, base->objectId, LWM2M_TYPE_OBJECT);
  if (top != nullptr && depth >= 2) top = json_next_level(top, base->instanceId, LWM2M_TYPE_OBJECT_INSTANCE);
  if (top != nullptr && depth >= 3) top = json_next_level(top, base->resourceId, LWM2M_TYPE_MULTIPLE_RESOURCE);
  if (top == nullptr) return false;
  const int needed = depth == 0 ? 3 : 3 - depth;
  for (int k = 0; k < count; k++) {
    const element &e = elements[k];
    int given = 0;
    while (given < 4 && e.ids[given] != kNone) given++;
    if (given != needed && given != needed + 1) return false;
    lwm2m_data_t *r = top;
    for (int l = 0; l < needed; l++) {
      r = json_next_level(r, e.ids[l], kLevelType[depth == 0 ? l : depth + l]);
      if (r == nullptr) return false;
    }
    if (given == needed + 1) {
      // a resource instance: its resource becomes a multiple resource
      if (r->type == LWM2M_TYPE_UNDEFINED) r->type = LWM2M_TYPE_MULTIPLE_RESOURCE;
      if (r->type != LWM2M_TYPE_MULTIPLE_RESOURCE) return false;
      lwm2m_data_t *c = json_find_child(r, e.ids[needed]);
      if (c != nullptr) return false;  // a value given twice
      r = json_add_child(r, e.ids[needed], LWM2M_TYPE_UNDEFINED);
      if (r == nullptr) return false;
    } else if (r->type != LWM2M_TYPE_UNDEFINED) {
      return false;  // a value given twice, or a value for a multiple resource
    }
    if (!json_convert_value(e, r)) return false;
  }
  return true;
}

// Moves the records whose type is set into a new array; the moved ones are
// left untyped so that freeing the source frees only what stayed.
lwm2m_data_t *json_compact(lwm2m_data_t *array, uint32_t count, uint32_t *outCount, bool *ok) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < count; i++)
    if (array[i].type != LWM2M_TYPE_UNDEFINED) n++;
  *outCount = n;
  if (n == 0) return nullptr;
  auto *out = static_cast<lwm2m_data_t *>(lwm2m_calloc(n, sizeof(lwm2m_data_t)));
  if (out == nullptr) {
    *ok = false;
    return nullptr;
  }
  uint32_t j = 0;
  for (uint32_t i = 0; i < count; i++) {
    lwm2m_data_t &s = array[i];
    if (s.type == LWM2M_TYPE_UNDEFINED) continue;
    out[j] = s;
    if (has_children(&s)) {
      uint32_t c = 0;
      out[j].value.asChildren.array = json_compact(s.value.asChildren.array, s.value.asChildren.count, &c, ok);
      out[j].value.asChildren.count = c;
    } else {
      s.type = LWM2M_TYPE_UNDEFINED;
    }
    j++;
  }
  return out;
}

// "/", or a path of one to four ids with an optional trailing "/".
bool base_from_text(const char *t, size_t len, lwm2m_uri_t *uri, int *depth) {
  // Read here rather than by uri_from_text: a JSON base name may name a
  // resource instance too.
  *uri = lwm2m_uri_t{};
  *depth = 0;
  if (len == 1 && t[0] == '/') return true;
  if (len < 2 || t[0] != '/') return false;
  t++;
  len--;
  if (t[len - 1] == '/') len--;
  uint16_t ids[4] = {kNone, kNone, kNone, kNone};
  if (!parse_ids(t, len, ids)) return false;
  static const uint32_t kFlags[4] = {LWM2M_URI_FLAG_OBJECT_ID, LWM2M_URI_FLAG_INSTANCE_ID,
                                     LWM2M_URI_FLAG_RESOURCE_ID, LWM2M_URI_FLAG_RESOURCE_INSTANCE_ID};
  uint16_t *fields[4] = {&uri->objectId, &uri->instanceId, &uri->resourceId, &uri->resourceInstanceId};
  for (int i = 0; i < 4 && ids[i] != kNone; i++) {
    if (ids[i] == kNone) return false;
    *fields[i] = ids[i];
    uri->flag |= kFlags[i];
    *depth = i + 1;
  }
  return *depth <= 3;
}

int depth_of(const lwm2m_uri_t *uri) {
  if (uri == nullptr || !(uri->flag & LWM2M_URI_FLAG_OBJECT_ID)) return 0;
  if (!LWM2M_URI_IS_SET_INSTANCE(uri)) return 1;
  if (!LWM2M_URI_IS_SET_RESOURCE(uri)) return 2;
  return 3;
}

}  // namespace

extern "C" {

int json_path_from_text(const char *text, size_t length, lwm2m_uri_t *uri) {
  int depth = 0;
  return text != nullptr && uri != nullptr && base_from_text(text, length, uri, &depth) ? 1 : 0;
}

int json_read_payload(const lwm2m_uri_t *uri, const uint8_t *buffer, size_t length, lwm2m_data_t **out) {
  if (out == nullptr) return -1;
  *out = nullptr;
  if (buffer == nullptr) return -1;
  const char *b = reinterpret_cast<const char *>(buffer);
  size_t i = json_skip_space(b, length);
  if (i >= length || b[i] != '{') return -1;
  i++;
  element *elements = nullptr;
  int count = -1;  // -1: no "e" yet
  bool haveBase = false, haveTime = false;
  pair base{};
  bool ok = true;
  while (ok) {
    i += json_skip_space(b + i, length - i);
    if (i >= length || b[i] != '"') {
      ok = false;
      break;
    }
    size_t keyStart = i;
    pair p{};
    // the key alone, to choose how its value is read
    size_t k = i + 1;
    while (k < length && b[k] != '"') k++;
    if (k >= length) {
      ok = false;
      break;
    }
    p.name = b + i + 1;
    p.nameLen = k - i - 1;
    if (is_name(p, "e")) {
      if (count >= 0 || length - keyStart < kMinArray) {
        ok = false;
        break;
      }
      i = k + 1;
      i += json_skip_space(b + i, length - i);
      if (i >= length || b[i] != ':') {
        ok = false;
        break;
      }
      i++;
      i += json_skip_space(b + i, length - i);
      if (i >= length || b[i] != '[') {
        ok = false;
        break;
      }
      i++;
      size_t arrayEnd = 0;
      int n = json_count_elements(b + i, length - i, &arrayEnd);
      if (n < 1) {
        ok = false;
        break;
      }
      elements = static_cast<element *>(lwm2m_calloc(static_cast<size_t>(n), sizeof(element)));
      if (elements == nullptr) {
        ok = false;
        break;
      }
      int parsed = 0;
      size_t at = i;
      while (parsed < n && ok) {
        at += json_skip_space(b + at, length - at);
        if (at >= length || b[at] != '{') {
          ok = false;
          break;
        }
        // quoted text may hold "}"
        bool inString = false;
        size_t open = 0;
        size_t j = at + 1;
        for (; j < length; j++) {
          if (inString) {
            if (closes_string(b, open, j)) inString = false;
          } else if (b[j] == '"') {
            inString = true;
            open = j;
          } else if (b[j] == '}') {
            break;
          }
        }
        if (j >= length || !json_parse_element(b + at + 1, j - at - 1, &elements[parsed])) {
          ok = false;
          break;
        }
        parsed++;
        at = j + 1;
        at += json_skip_space(b + at, length - at);
        if (at < length && b[at] == ',') at++;
      }
      if (!ok) break;
      if (parsed != n || at >= length || b[at] != ']') {
        ok = false;
        break;
      }
      count = n;
      i = at + 1;
    } else if (is_name(p, "bn")) {
      if (haveBase) {
        ok = false;
        break;
      }
      // the pair ends at the next "," or "}" that is outside its quotes
      size_t used = json_split_pair(b + i, length - i, &p);
      if (used == 0) {
        // a last pair is followed by "}", which the splitter does not know
        size_t e = i;
        while (e < length && b[e] != '}') e++;
        used = json_split_pair(b + i, e - i, &p);
        if (used == 0) {
          ok = false;
          break;
        }
      }
      if (!is_quoted(p)) {
        ok = false;
        break;
      }
      base = p;
      haveBase = true;
      i += used;
    } else if (is_name(p, "bt")) {
      if (haveTime) {
        ok = false;
        break;
      }
      haveTime = true;
      i = k + 1;
      while (i < length && b[i] != ',' && b[i] != '}') i++;
    } else {
      ok = false;
      break;
    }
    i += json_skip_space(b + i, length - i);
    if (i >= length) {
      ok = false;
    } else if (b[i] == ',') {
      i++;
    } else if (b[i] == '}') {
      break;
    } else {
      ok = false;
    }
  }
  if (!ok) {
    lwm2m_free(elements);
    return -1;
  }
  if (count < 0) return 0;

  lwm2m_uri_t baseUri{};
  int depth = 0;
  if (haveBase) {
    if (!base_from_text(base.value + 1, base.valueLen - 2, &baseUri, &depth)) {
      lwm2m_free(elements);
      return -1;
    }
  } else if (uri != nullptr) {
    baseUri = *uri;
    depth = depth_of(uri);
  }
  lwm2m_data_t root{};
  root.type = LWM2M_TYPE_OBJECT;  // only a holder of the top level
  ok = json_build_tree(&root, &baseUri, depth, elements, count);
  lwm2m_free(elements);

  lwm2m_data_t *level = root.value.asChildren.array;
  uint32_t levelCount = root.value.asChildren.count;
  if (ok && uri != nullptr && (uri->flag & LWM2M_URI_FLAG_OBJECT_ID)) {
    lwm2m_data_t *obj = levelCount == 1 && level[0].id == uri->objectId ? &level[0] : nullptr;
    if (obj == nullptr) {
      ok = false;
    } else if (LWM2M_URI_IS_SET_INSTANCE(uri)) {
      lwm2m_data_t *inst = json_find_child(obj, uri->instanceId);
      if (inst == nullptr) {
        ok = false;
      } else if (LWM2M_URI_IS_SET_RESOURCE(uri)) {
        lwm2m_data_t *res = json_find_child(inst, uri->resourceId);
        if (res == nullptr) {
          ok = false;
        } else if (res->type == LWM2M_TYPE_MULTIPLE_RESOURCE) {
          level = res->value.asChildren.array;
          levelCount = res->value.asChildren.count;
        } else {
          level = res;
          levelCount = 1;
        }
      } else {
        level = inst->value.asChildren.array;
        levelCount = inst->value.asChildren.count;
      }
    } else {
      level = obj->value.asChildren.array;
      levelCount = obj->value.asChildren.count;
    }
  }
  uint32_t n = 0;
  lwm2m_data_t *result = ok ? json_compact(level, levelCount, &n, &ok) : nullptr;
  lwm2m_data_free(static_cast<int>(root.value.asChildren.count), root.value.asChildren.array);
  if (!ok) {
    lwm2m_data_free(static_cast<int>(n), result);
    return -1;
  }
  *out = result;
  return static_cast<int>(n);
}

}  // extern "C"
