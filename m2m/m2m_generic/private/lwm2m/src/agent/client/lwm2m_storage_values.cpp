// An instance file's value lines: a resource instance's value formatted and
// parsed by its type, a sealed secret opened, and the objects, built-in or
// not, whose values they are.
#include "lwm2m_storage_internal.h"

#include <ctype.h>
#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

using namespace lwm2m_storage_impl;

namespace lwm2m_storage_impl {

// ---- the objects of a core, built-in or not ----

Lwm2mCoreObjects *builtin(const Lwm2mCore *core, int32_t o) {
  return core && core->BuiltIn && o >= LWM2M_OBJ_SECURITY && o <= LWM2M_OBJ_ACL ? core->BuiltIn : nullptr;
}
void *context_of(Lwm2mCoreObjects *b, int32_t o) {
  if (o == LWM2M_OBJ_SECURITY) return &b->Security;
  if (o == LWM2M_OBJ_SERVER) return &b->Server;
  return &b->Acl;
}
DefinitionRegistry *registry_of(const Lwm2mCore *core, int32_t o) {
  Lwm2mCoreObjects *b = builtin(core, o);
  return b ? b->Data.Definitions : core->Data.Definitions;
}

bool instance_exists(Lwm2mCore *core, int32_t o, int32_t i) {
  if (Lwm2mCoreObjects *b = builtin(core, o)) {
    if (o == LWM2M_OBJ_SECURITY) return security_find_instance(&b->Security, i) != nullptr;
    if (o == LWM2M_OBJ_SERVER) return server_find_instance(&b->Server, i) != nullptr;
    return object_tree_exists(b->Data.Objects, o, i, -1, -1);
  }
  return Lwm2mCore_Exists(core, o, i, -1) != 0;
}

int create_instance(Lwm2mCore *core, int32_t o, int32_t i) {
  if (Lwm2mCoreObjects *b = builtin(core, o)) {
    ObjectDefinition *d = definition_lookup_object(b->Data.Definitions, o);
    return d && d->Handlers.New && d->Handlers.New(context_of(b, o), o, i) == i ? 0 : -1;
  }
  return Lwm2mCore_CreateObjectInstance(core, o, i) == i ? 0 : -1;
}

// 0 with the value (valid until the next call), or -1.
int read_value(Lwm2mCore *core, const ResourceDefinition *d, int32_t o, int32_t i, int32_t ri, const void **v,
               uint32_t *n) {
  if (Lwm2mCoreObjects *b = builtin(core, o)) {
    if (!d->Handlers.Read) return -1;
    LWM2M_DBG("Read  /%d/%d/%d-%d using own handler.", (int)o, (int)i, (int)d->ResourceID, (int)ri);
    uint16_t len = 0;
    int code = d->Handlers.Read(context_of(b, o), o, i, static_cast<int32_t>(d->ResourceID), ri, v, &len);
    *n = len;
    if (code < 200 || code > 299) {
      LWM2M_ERR("Read on /%d/%d/%d-%d failed, handler returned %d", (int)o, (int)i, (int)d->ResourceID, (int)ri, code);
      return -1;
    }
    return 0;
  }
  // A live value is the module's or its object's (a package URI restored
  // at start would order the download again): it is not stored.
  if (d->Live) return -1;
  LWM2M_DBG("Read  /%d/%d/%d-%d using default handler.", (int)o, (int)i, (int)d->ResourceID, (int)ri);
  uint16_t len = 0;
  if (Lwm2mCore_GetResourceInstanceValue(core, o, i, static_cast<int32_t>(d->ResourceID), ri, v, &len) < 0) return -1;
  *n = len;
  return 0;
}

int write_value(Lwm2mCore *core, const ResourceDefinition *d, int32_t o, int32_t i, int32_t ri, const void *v,
                uint32_t n) {
  if (n > 0xFFFF) return -1;
  if (Lwm2mCoreObjects *b = builtin(core, o)) {
    if (!d->Handlers.Write) return -1;
    bool changed = false;
    int r = d->Handlers.Write(context_of(b, o), o, i, static_cast<int32_t>(d->ResourceID), ri,
                              static_cast<const uint8_t *>(v), static_cast<uint16_t>(n), &changed);
    if (r < 0) return -1;
    object_tree_add_resource_instance(b->Data.Objects, o, i, static_cast<int32_t>(d->ResourceID), ri);
    return 0;
  }
  return Lwm2mCore_SetResourceInstanceValue(core, o, i, static_cast<int32_t>(d->ResourceID), ri, v,
                                            static_cast<uint16_t>(n));
}

bool secret(int32_t o, uint32_t r) { return o == LWM2M_OBJ_SECURITY && (r == 5 || r == 8); }

const char kHex[] = "0123456789ABCDEF";

// One resource instance's line, or false when nothing is to be written.
bool format_value(int32_t o, const ResourceDefinition *d, const uint8_t *v, uint32_t n, storage_text *out) {
  char num[48];
  switch (d->Type) {
  case ResourceTypeEnum_TypeString: out->add(v, n); return true;
  case ResourceTypeEnum_TypeInteger:
  case ResourceTypeEnum_TypeTime: {
    int64_t x = 0;
    if (n == 1) x = static_cast<int8_t>(v[0]);
    else if (n == 2) { int16_t t; memcpy(&t, v, 2); x = t; }
    else if (n == 4) { int32_t t; memcpy(&t, v, 4); x = t; }
    else if (n == 8) memcpy(&x, v, 8);
    else LWM2M_ERR("Failure in creating the input value; it will be set to 0");
    snprintf(num, sizeof num, "%" PRId64, x);
    out->add(num);
    return true;
  }
  case ResourceTypeEnum_TypeFloat: {
    float f = 0;
    if (n == 4) memcpy(&f, v, 4);
    else if (n == 8) { double g; memcpy(&g, v, 8); f = static_cast<float>(g); }
    snprintf(num, sizeof num, "%.6f", static_cast<double>(f));
    out->add(num);
    return true;
  }
  case ResourceTypeEnum_TypeBoolean: out->add(n && v[0] ? "1" : "0"); return true;
  case ResourceTypeEnum_TypeOpaque: {
    if (!secret(o, d->ResourceID)) {
      LWM2M_DBG("..... Opaque Normal case");
      out->add(v, n);
      return true;
    }
    // A secret is never written in the clear: sealed, as hexadecimal text.
    uint8_t sealed[256];
    uint32_t m = 0;
    if (!g_crypt || !g_crypt->seal || g_crypt->seal(v, n, sealed, sizeof sealed, &m) != 0 || m > sizeof sealed) {
      LWM2M_ERR("Secret ENCR Error");
      return false;
    }
    LWM2M_DBG("..... Opaque PSK");
    for (uint32_t k = 0; k < m; k++) {
      const char pair[2] = {kHex[sealed[k] >> 4], kHex[sealed[k] & 15]};
      out->add(pair, 2);
    }
    memset(sealed, 0, sizeof sealed);
    return true;
  }
  default: LWM2M_ERR("..... Type %d not supported!!", (int)d->Type); return true;
  }
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A sealed secret's hexadecimal text opened into its clear bytes.
bool open_secret(storage_span text, uint8_t clear[kSecretMax], uint32_t *n) {
  if (!g_crypt || !g_crypt->open || text.size() % 2 || text.size() > 2 * kSecretMax) return false;
  const char *s = text.data();
  uint8_t sealed[kSecretMax];
  uint32_t m = static_cast<uint32_t>(text.size() / 2), c = 0;
  for (uint32_t k = 0; k < m; k++) {
    int hi = hex(s[2 * k]), lo = hex(s[2 * k + 1]);
    if (hi < 0 || lo < 0) return false;
    sealed[k] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (g_crypt->open(sealed, m, clear, kSecretMax, &c) != 0 || c > kSecretMax) {
    LWM2M_ERR("ERROR! decrypt_and_tag");
    memset(clear, 0, kSecretMax);
    return false;
  }
  *n = c;
  return true;
}

// A whole decimal integer, nothing around it, as strtol reads one.
bool whole_int(storage_span t, long *out) {
  size_t k = 0;
  while (k < t.size() && isspace(static_cast<unsigned char>(t[k]))) k++;
  bool negative = false;
  if (k < t.size() && (t[k] == '+' || t[k] == '-')) negative = t[k++] == '-';
  if (k == t.size()) return false;
  // Accumulated negative, so that LONG_MIN is still read.
  long v = 0;
  for (; k < t.size(); k++) {
    if (t[k] < '0' || t[k] > '9') return false;
    const int d = t[k] - '0';
    if (v < (LONG_MIN + d) / 10) return false;
    v = v * 10 - d;
  }
  if (!negative && v == LONG_MIN) return false;
  *out = negative ? v : -v;
  return true;
}

// A line's value text into the bytes of its type; false for text that is
// not wholly a value of it (a cut or altered file sets nothing), or when
// the pool cannot hold it.
bool parse_value(int32_t o, const ResourceDefinition *d, storage_span text, storage_text *bytes) {
  switch (d->Type) {
  case ResourceTypeEnum_TypeString: return !bytes->add(text).short_of_memory();
  case ResourceTypeEnum_TypeOpaque: {
    if (!secret(o, d->ResourceID)) return !bytes->add(text).short_of_memory();
    uint8_t clear[kSecretMax];
    uint32_t c = 0;
    bool ok = open_secret(text, clear, &c) && !bytes->add(clear, c).short_of_memory();
    memset(clear, 0, sizeof clear);
    return ok;
  }
  case ResourceTypeEnum_TypeInteger:
  case ResourceTypeEnum_TypeTime:
  case ResourceTypeEnum_TypeBoolean:
  case ResourceTypeEnum_TypeFloat: {
    // The number readers want their text ended.
    storage_text t;
    if (t.add(text).short_of_memory()) return false;
    const char *s = t.c_str();
    char *end = nullptr;
    errno = 0;
    if (d->Type == ResourceTypeEnum_TypeFloat) {
      float f = strtof(s, &end);
      if (end == s || *end || errno == ERANGE) return false;
      return !bytes->add(&f, 4).short_of_memory();
    }
    long long x = strtoll(s, &end, 10);
    if (end == s || *end || errno == ERANGE) return false;
    if (d->Type == ResourceTypeEnum_TypeBoolean && x != 0 && x != 1) return false;
    // A value past 32 bits keeps its 8 bytes rather than being cut.
    if (x >= INT32_MIN && x <= INT32_MAX) {
      int32_t v = static_cast<int32_t>(x);
      return !bytes->add(&v, 4).short_of_memory();
    }
    int64_t v = x;
    return !bytes->add(&v, 8).short_of_memory();
  }
  case ResourceTypeEnum_TypeInvalid: LWM2M_ERR("Resource %d/%d/%d not existent\n", (int)o, -1, (int)d->ResourceID); return false;
  default: LWM2M_ERR("Resource %d/%d/%d is of type %d, not managed. INVALID TYPE", (int)o, -1, (int)d->ResourceID,
                     (int)d->Type);
    return false;
  }
}

bool parse_prefix(storage_span line, int32_t *a, int32_t *b, size_t *value_at) {
  // The prefix's numbers are far shorter than the head read here.
  char head[40];
  const size_t k = line.size() < sizeof head ? line.size() : sizeof head - 1;
  memcpy(head, line.data(), k);
  head[k] = '\0';
  int n = 0;
  if (sscanf(head, "%" SCNd32 "_%" SCNd32 "=%n", a, b, &n) != 2 || n == 0) return false;
  *value_at = static_cast<size_t>(n);
  return true;
}

}  // namespace lwm2m_storage_impl
