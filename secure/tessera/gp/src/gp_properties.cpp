// The GP properties: one table of the client, application and implementation
// rows, the application's own text properties after its rows, enumerators
// that walk a set, and one conversion of a stored value into the type asked.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "gp_internal.h"

namespace {

enum gp_prop_type : uint32_t {
  GP_PROP_COMPUTED = 0,
  GP_PROP_TEXT = 1,
  GP_PROP_BOOL = 2,
  GP_PROP_U32 = 3,
  GP_PROP_U32_REF = 4,
  GP_PROP_BLOCK = 5,
  GP_PROP_UUID = 6,
  GP_PROP_IDENTITY = 7,
};

constexpr uint32_t kUuidSize = 16;
constexpr uint32_t kIdentitySize = 20;
constexpr uint32_t kUuidTextSize = 37;
constexpr uint32_t kIdentityTextSize = 50;
constexpr uint32_t kVersionSize = 128;
constexpr uint32_t kClientRows = 1;
constexpr uint32_t kAppRows = 8;
constexpr uint32_t kTeeRows = 17;
constexpr char kEnumTag[4] = {'K', 'E', 'N', 'M'};

// A stored value as the conversions see it: computed rows fill it when read.
struct gp_prop_value {
  uint32_t type;
  const char *text;
  uint32_t word;
  const uint8_t *bytes;
  uint32_t len;
  uint8_t own[kIdentitySize];
};

struct gp_prop_block {
  uint32_t len;
  const uint8_t *bytes;
};

struct gp_prop_row {
  const char *name;
  uint32_t type;
  union {
    const void *ptr;
    uint32_t word;
  } value;
  uint32_t reserved[4];
  bool (*compute)(gp_prop_value *v);
};
static_assert(sizeof(gp_prop_row) == 32);

enum gp_version_buffer : uint32_t { GP_VER_OS_TEXT, GP_VER_OS_BYTES, GP_VER_FW_TEXT, GP_VER_FW_BYTES, GP_VER_COUNT };

struct gp_props_state {
  gp_prop_row custom;
  char version[GP_VER_COUNT][kVersionSize];
};
static_assert(sizeof(gp_props_state) == 544);

struct gp_enumerator {
  char tag[4];
  uint32_t index;
  uint32_t count;
  const gp_prop_row *first;
  uint8_t ended;
};
static_assert(sizeof(gp_enumerator) == 20);

gp_props_state *gp_props() { return static_cast<gp_props_state *>(tessera_record()->gp_props); }

const ta_properties *gp_app() { return tessera_record()->props; }

void gp_value_uuid(gp_prop_value *v, const void *uuid) {
  v->type = GP_PROP_UUID;
  std::memcpy(v->own, uuid, kUuidSize);
  v->bytes = v->own;
  v->len = kUuidSize;
}

bool gp_client_identity(gp_prop_value *v) {
  gp_applib *st = gp_state();
  const gp_session *s = st != nullptr ? st->current : nullptr;
  uint32_t login = s != nullptr ? s->login : 0;
  v->type = GP_PROP_IDENTITY;
  std::memset(v->own, 0, sizeof v->own);
  std::memcpy(v->own, &login, sizeof login);
  if (s != nullptr) std::memcpy(v->own + 4, s->identity, kUuidSize);
  v->bytes = v->own;
  v->len = kIdentitySize;
  return true;
}

bool gp_ta_app_id(gp_prop_value *v) {
  if (gp_app() == nullptr || gp_app()->ta_uuid == nullptr) return false;
  gp_value_uuid(v, gp_app()->ta_uuid);
  return true;
}

bool gp_ta_multi_session(gp_prop_value *v) {
  v->type = GP_PROP_BOOL;
  v->word = gp_app() != nullptr && gp_app()->ta_multiSession != 0;
  return true;
}

bool gp_ta_data_size(gp_prop_value *v) {
  v->type = GP_PROP_U32;
  v->word = gp_app() != nullptr ? gp_app()->ta_heapSize : 0;
  return true;
}

bool gp_ta_stack_size(gp_prop_value *v) {
  v->type = GP_PROP_U32;
  v->word = gp_app() != nullptr ? gp_app()->ta_stackSize : 0;
  return true;
}

bool gp_ta_version(gp_prop_value *v) {
  v->type = GP_PROP_TEXT;
  v->text = gp_app() != nullptr ? gp_app()->ta_version : nullptr;
  return true;
}

bool gp_ta_description(gp_prop_value *v) {
  v->type = GP_PROP_TEXT;
  v->text = gp_app() != nullptr ? gp_app()->ta_description : nullptr;
  return true;
}

bool gp_tee_device_id(gp_prop_value *v) {
  uint8_t id[kUuidSize] = {};
  uint32_t size = sizeof id;
  if (koru_get_device_uuid(id, &size) != 0 || size != sizeof id) return false;
  gp_value_uuid(v, id);
  return true;
}

// A version query into its buffer of the property state; the bytes it
// returned, 0 when it failed.
uint32_t gp_read_version(gp_version_buffer which, int32_t (*query)(void *, uint32_t *)) {
  gp_props_state *ps = gp_props();
  if (ps == nullptr) return 0;
  char *buf = ps->version[which];
  std::memset(buf, 0, kVersionSize);
  uint32_t size = kVersionSize;
  if (query(buf, &size) != 0 || size > kVersionSize) return 0;
  // The text rows read the buffer as text, so it always ends in a terminator.
  buf[kVersionSize - 1] = '\0';
  return size;
}

void gp_version_text(gp_prop_value *v, gp_version_buffer which, int32_t (*query)(void *, uint32_t *)) {
  v->type = GP_PROP_TEXT;
  v->text = gp_read_version(which, query) != 0 ? gp_props()->version[which] : nullptr;
}

void gp_version_bytes(gp_prop_value *v, gp_version_buffer which, int32_t (*query)(void *, uint32_t *)) {
  uint32_t size = gp_read_version(which, query);
  v->type = GP_PROP_BLOCK;
  v->bytes = size != 0 ? reinterpret_cast<const uint8_t *>(gp_props()->version[which]) : nullptr;
  v->len = size != 0 ? size - 1 : 0;
}

bool gp_os_version_text(gp_prop_value *v) {
  gp_version_text(v, GP_VER_OS_TEXT, koru_get_trusted_os_component_version);
  return true;
}

bool gp_os_version_bytes(gp_prop_value *v) {
  gp_version_bytes(v, GP_VER_OS_BYTES, koru_get_trusted_os_component_version);
  return true;
}

bool gp_fw_version_text(gp_prop_value *v) {
  gp_version_text(v, GP_VER_FW_TEXT, koru_get_fw_component_version);
  return true;
}

bool gp_fw_version_bytes(gp_prop_value *v) {
  gp_version_bytes(v, GP_VER_FW_BYTES, koru_get_fw_component_version);
  return true;
}

constexpr uint32_t kSystemTimeLevel = 100;
constexpr uint32_t kPersistentTimeLevel = 100;
constexpr uint32_t kMaxBigIntSize = 130944;
constexpr uint32_t kAntiRollbackLevel = 1000;

constexpr gp_prop_row computed(const char *name, bool (*fn)(gp_prop_value *)) {
  return gp_prop_row{name, GP_PROP_COMPUTED, {nullptr}, {0, 0, 0, 0}, fn};
}
constexpr gp_prop_row text(const char *name, const char *value) {
  return gp_prop_row{name, GP_PROP_TEXT, {value}, {0, 0, 0, 0}, nullptr};
}
constexpr gp_prop_row word(const char *name, gp_prop_type type, uint32_t value) {
  gp_prop_row r{name, type, {nullptr}, {0, 0, 0, 0}, nullptr};
  r.value.word = value;
  return r;
}
constexpr gp_prop_row word_ref(const char *name, const uint32_t *value) {
  return gp_prop_row{name, GP_PROP_U32_REF, {value}, {0, 0, 0, 0}, nullptr};
}

// The client row, then the application's, then the implementation's.
constexpr gp_prop_row k_rows[kClientRows + kAppRows + kTeeRows] = {
    computed("gpd.client.identity", gp_client_identity),
    computed("gpd.ta.appID", gp_ta_app_id),
    word("gpd.ta.singleInstance", GP_PROP_BOOL, 1),
    computed("gpd.ta.multiSession", gp_ta_multi_session),
    word("gpd.ta.instanceKeepAlive", GP_PROP_BOOL, 0),
    computed("gpd.ta.dataSize", gp_ta_data_size),
    computed("gpd.ta.stackSize", gp_ta_stack_size),
    computed("gpd.ta.version", gp_ta_version),
    computed("gpd.ta.description", gp_ta_description),
    text("gpd.tee.apiversion", "1.1"),
    text("gpd.tee.description", "HX300 tessera secure environment"),
    computed("gpd.tee.deviceID", gp_tee_device_id),
    word_ref("gpd.tee.systemTime.protectionLevel", &kSystemTimeLevel),
    word_ref("gpd.tee.TAPersistentTime.protectionLevel", &kPersistentTimeLevel),
    word_ref("gpd.tee.arith.maxBigIntSize", &kMaxBigIntSize),
    word("gpd.tee.cryptography.ecc", GP_PROP_BOOL, 1),
    word_ref("gpd.tee.trustedStorage.antiRollback.protectionLevel", &kAntiRollbackLevel),
    computed("gpd.tee.trustedos.implementation.version", gp_os_version_text),
    computed("gpd.tee.trustedos.implementation.binaryversion", gp_os_version_bytes),
    text("gpd.tee.trustedos.manufacturer", "VCX"),
    computed("gpd.tee.firmware.implementation.version", gp_fw_version_text),
    computed("gpd.tee.firmware.implementation.binaryversion", gp_fw_version_bytes),
    text("gpd.tee.firmware.manufacturer", "VCX"),
    word("gpd.tee.seapi.service.discovery", GP_PROP_BOOL, 0),
    word("gpd.tee.seapi.service.securechannel", GP_PROP_BOOL, 1),
    word("gpd.tee.seapi.version", GP_PROP_U32, 0x01010100),
};

constexpr const gp_prop_row *k_client_rows = &k_rows[0];
constexpr const gp_prop_row *k_app_rows = &k_rows[kClientRows];
constexpr const gp_prop_row *k_tee_rows = &k_rows[kClientRows + kAppRows];

constexpr uintptr_t kSetApp = 0xFFFFFFFFu;
constexpr uintptr_t kSetClient = 0xFFFFFFFEu;
constexpr uintptr_t kSetTee = 0xFFFFFFFDu;

uint32_t gp_custom_count() {
  const ta_properties *p = gp_app();
  return (p == nullptr || p->ta_customProperties == nullptr) ? 0 : p->TA_CUSTOM_PROPERTIES_NUM;
}

const ta_custom_property *gp_custom(uint32_t i) {
  return &static_cast<const ta_custom_property *>(gp_app()->ta_customProperties)[i];
}

// A custom property is presented as a text row in the state's scratch row.
const gp_prop_row *gp_custom_row(uint32_t i) {
  gp_props_state *ps = gp_props();
  if (ps == nullptr) return nullptr;
  ps->custom = text(gp_custom(i)->name, gp_custom(i)->value);
  return &ps->custom;
}

bool gp_is_set(TEE_PropSetHandle h) {
  auto v = reinterpret_cast<uintptr_t>(h);
  return v == kSetApp || v == kSetClient || v == kSetTee;
}

gp_enumerator *gp_enum_of(TEE_PropSetHandle h) {
  if (h == nullptr || gp_is_set(h) || GPMemoryMgmt_verifyEnumHandle(h) != TEE_SUCCESS) return nullptr;
  return reinterpret_cast<gp_enumerator *>(h);
}

// The enumerator's current row, or null when it is not started or ended.
const gp_prop_row *gp_enum_row(const gp_enumerator *e) {
  if (e->first == nullptr || e->ended || e->index >= e->count) return nullptr;
  if (e->first == k_app_rows && e->index >= kAppRows) return gp_custom_row(e->index - kAppRows);
  return &e->first[e->index];
}

const gp_prop_row *getPropertyByEnum(TEE_PropSetHandle h, const char *fn) {
  const gp_enumerator *e = gp_enum_of(h);
  if (e == nullptr) {
    koru_log(KORU_LOG_FAILURE, "[%s] Invalid enumerator", fn);
    return nullptr;
  }
  return gp_enum_row(e);
}

const gp_prop_row *getPropertyByName(TEE_PropSetHandle set, const char *name, const char *fn) {
  if (name == nullptr) {
    koru_log(KORU_LOG_FAILURE, "[%s] Expected a name with a propSet", fn);
    return nullptr;
  }
  auto v = reinterpret_cast<uintptr_t>(set);
  const gp_prop_row *rows = v == kSetApp ? k_app_rows : (v == kSetClient ? k_client_rows : k_tee_rows);
  uint32_t n = v == kSetApp ? kAppRows : (v == kSetClient ? kClientRows : kTeeRows);
  for (uint32_t i = 0; i < n; ++i)
    if (std::strcmp(rows[i].name, name) == 0) return &rows[i];
  if (v == kSetApp) {
    for (uint32_t i = 0; i < gp_custom_count(); ++i)
      if (gp_custom(i)->name != nullptr && std::strcmp(gp_custom(i)->name, name) == 0) return gp_custom_row(i);
  }
  koru_log(KORU_LOG_FAILURE, "[%s] Cannot find property **%s**", fn, name);
  return nullptr;
}

// The one lookup of every TEE_GetPropertyAs* call: the row's value, read from
// the row or computed, or 0xFFFF0008.
TEE_Result gp_lookup_value(TEE_PropSetHandle h, const char *name, uint32_t as, const char *fn, gp_prop_value *v) {
  const gp_prop_row *row = gp_is_set(h) ? getPropertyByName(h, name, fn) : getPropertyByEnum(h, fn);
  if (row == nullptr) return TEE_ERROR_ITEM_NOT_FOUND;
  *v = gp_prop_value{row->type, nullptr, 0, nullptr, 0, {}};
  koru_log(KORU_LOG_TRACE, "[%s] Property: %s, Type: %u, As: %u", fn, row->name, static_cast<unsigned>(row->type),
           static_cast<unsigned>(as));
  switch (row->type) {
  case GP_PROP_COMPUTED:
    if (!row->compute(v)) return TEE_ERROR_ITEM_NOT_FOUND;
    break;
  case GP_PROP_TEXT: v->text = static_cast<const char *>(row->value.ptr); break;
  case GP_PROP_BOOL:
  case GP_PROP_U32: v->word = row->value.word; break;
  case GP_PROP_U32_REF:
    v->type = GP_PROP_U32;
    v->word = *static_cast<const uint32_t *>(row->value.ptr);
    break;
  case GP_PROP_BLOCK: {
    const auto *b = static_cast<const gp_prop_block *>(row->value.ptr);
    v->bytes = b->bytes;
    v->len = b->len;
    break;
  }
  default: break;
  }
  return TEE_SUCCESS;
}

[[noreturn]] void gp_unknown_type(const char *fn, uint32_t type) {
  koru_log(KORU_LOG_FAILURE, "[%s] Unknown property type: %u", fn, static_cast<unsigned>(type));
  TEE_Panic(TEE_ERROR_GENERIC);
}

TEE_UUID gp_uuid_of(const uint8_t *bytes) {
  TEE_UUID u;
  std::memcpy(&u, bytes, sizeof u);
  return u;
}

// Every field at its full width: the text is always 36 characters and reads
// back as the same UUID.
int gp_print_uuid(char *out, uint32_t size, const TEE_UUID &u) {
  const uint8_t *c = u.clockSeqAndNode;
  return std::snprintf(out, size, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", static_cast<unsigned>(u.timeLow),
                       static_cast<unsigned>(u.timeMid), static_cast<unsigned>(u.timeHiAndVersion), c[0], c[1], c[2],
                       c[3], c[4], c[5], c[6], c[7]);
}

// The value as text into the caller's buffer, the needed size when short.
TEE_Result gp_as_text(const gp_prop_value &v, char *buf, uint32_t *len, const char *fn) {
  char scratch[kIdentityTextSize] = {};
  const char *src = scratch;
  uint32_t needed = 0;
  GPUtils_buffer in{nullptr, 0};
  switch (v.type) {
  case GP_PROP_TEXT:
    if (v.text == nullptr) return TEE_ERROR_ITEM_NOT_FOUND;
    src = v.text;
    break;
  case GP_PROP_BOOL: src = v.word ? "true" : "false"; break;
  case GP_PROP_U32: std::snprintf(scratch, sizeof scratch, "%u", static_cast<unsigned>(v.word)); break;
  case GP_PROP_BLOCK:
    if (v.len == 0 || v.bytes == nullptr) return TEE_ERROR_ITEM_NOT_FOUND;
    in = GPUtils_buffer{const_cast<uint8_t *>(v.bytes), v.len};
    needed = (v.len / 3 + (v.len % 3 != 0)) * 4 + 1;
    src = nullptr;
    break;
  case GP_PROP_UUID:
    if (*len < kUuidTextSize) {
      koru_log(KORU_LOG_FAILURE, "[%s] Buffer too small: %u vs %u needed", fn, static_cast<unsigned>(*len),
               static_cast<unsigned>(kUuidTextSize));
      *len = kUuidTextSize;
      return TEE_ERROR_SHORT_BUFFER;
    }
    gp_print_uuid(scratch, sizeof scratch, gp_uuid_of(v.bytes));
    break;
  case GP_PROP_IDENTITY: {
    uint32_t login;
    std::memcpy(&login, v.bytes, sizeof login);
    int at = std::snprintf(scratch, sizeof scratch, "%u : ", static_cast<unsigned>(login));
    gp_print_uuid(scratch + at, sizeof scratch - static_cast<uint32_t>(at), gp_uuid_of(v.bytes + 4));
    break;
  }
  default: gp_unknown_type(fn, v.type);
  }
  if (src != nullptr) {
    if (src[0] == '\0') return TEE_ERROR_ITEM_NOT_FOUND;
    needed = static_cast<uint32_t>(std::strlen(src)) + 1;
  }
  if (*len < needed) {
    koru_log(KORU_LOG_FAILURE, "[%s] Buffer too small: %u vs %u needed", fn, static_cast<unsigned>(*len),
             static_cast<unsigned>(needed));
    *len = needed;
    return TEE_ERROR_SHORT_BUFFER;
  }
  if (src == nullptr) {
    GPUtils_buffer out{buf, *len};
    if (GPUtils_byteStringToBase64Encode(&in, &out) != 0) return TEE_ERROR_SHORT_BUFFER;
  } else {
    std::memcpy(buf, src, needed);
  }
  *len = needed;
  return TEE_SUCCESS;
}

// A text number in the base its prefix names, used up entirely and within 32
// bits.
bool gp_parse_u32(const char *s, uint32_t *out) {
  uint32_t base = 10;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s += 2;
  } else if (s[0] == '0' && s[1] != '\0') {
    base = 8;
    s += 1;
  }
  if (*s == '\0') return false;
  uint64_t v = 0;
  for (; *s != '\0'; ++s) {
    char c = *s;
    uint32_t d = (c >= '0' && c <= '9') ? static_cast<uint32_t>(c - '0')
                 : (c >= 'a' && c <= 'f') ? static_cast<uint32_t>(c - 'a' + 10)
                 : (c >= 'A' && c <= 'F') ? static_cast<uint32_t>(c - 'A' + 10)
                                          : 16;
    if (d >= base) return false;
    v = v * base + d;
    if (v > 0xFFFFFFFFu) return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

TEE_Result gp_as_bool(const gp_prop_value &v, bool *out) {
  switch (v.type) {
  case GP_PROP_TEXT:
    if (v.text == nullptr) return TEE_ERROR_ITEM_NOT_FOUND;
    if (std::strcmp(v.text, "true") == 0) {
      *out = true;
    } else if (std::strcmp(v.text, "false") == 0) {
      *out = false;
    } else {
      return TEE_ERROR_BAD_FORMAT;
    }
    return TEE_SUCCESS;
  case GP_PROP_BOOL:
  case GP_PROP_U32: *out = v.word != 0; return TEE_SUCCESS;
  default: return TEE_ERROR_BAD_FORMAT;
  }
}

TEE_Result gp_as_u32(const gp_prop_value &v, uint32_t *out) {
  switch (v.type) {
  case GP_PROP_TEXT:
    if (v.text == nullptr) return TEE_ERROR_ITEM_NOT_FOUND;
    return gp_parse_u32(v.text, out) ? TEE_SUCCESS : TEE_ERROR_BAD_FORMAT;
  case GP_PROP_BOOL: *out = v.word != 0; return TEE_SUCCESS;
  case GP_PROP_U32: *out = v.word; return TEE_SUCCESS;
  case GP_PROP_BLOCK: {
    if (v.len > 4) return TEE_ERROR_BAD_FORMAT;
    // A block shorter than a word gives its own bytes, never what lies after.
    uint32_t w = 0;
    if (v.bytes != nullptr) std::memcpy(&w, v.bytes, v.len);
    *out = w;
    return TEE_SUCCESS;
  }
  default: return TEE_ERROR_BAD_FORMAT;
  }
}

TEE_Result gp_as_block(const gp_prop_value &v, void *buf, uint32_t *len, const char *fn) {
  const void *src = v.bytes;
  uint32_t n = v.len;
  switch (v.type) {
  case GP_PROP_TEXT:
    src = v.text;
    n = v.text != nullptr ? static_cast<uint32_t>(std::strlen(v.text)) : 0;
    break;
  case GP_PROP_U32:
    src = &v.word;
    n = sizeof v.word;
    break;
  case GP_PROP_BLOCK:
  case GP_PROP_UUID:
  case GP_PROP_IDENTITY: break;
  default: return TEE_ERROR_BAD_FORMAT;
  }
  if (n == 0 || src == nullptr) return TEE_ERROR_ITEM_NOT_FOUND;
  if (*len < n) {
    koru_log(KORU_LOG_FAILURE, "[%s] Buffer too small: %u vs %u needed", fn, static_cast<unsigned>(*len),
             static_cast<unsigned>(n));
    *len = n;
    return TEE_ERROR_SHORT_BUFFER;
  }
  std::memcpy(buf, src, n);
  *len = n;
  return TEE_SUCCESS;
}

// The login is read wide: a login above 0x7FFFFFFF (a trusted application's)
// would saturate in an int. The space before the colon is optional, so the
// identity text this file writes reads back.
int gp_scan_uuid(const char *s, long long *login, TEE_UUID *u) {
  uint8_t *c = u->clockSeqAndNode;
  unsigned tl = 0;
  int n;
  if (login != nullptr) {
    n = std::sscanf(s, "%lli :%08x-%04hx-%04hx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx", login, &tl,
                    &u->timeMid, &u->timeHiAndVersion, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7]);
  } else {
    n = std::sscanf(s, "%08x-%04hx-%04hx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx", &tl, &u->timeMid,
                    &u->timeHiAndVersion, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7]);
  }
  u->timeLow = tl;
  return n;
}

TEE_Result gp_as_uuid(const gp_prop_value &v, TEE_UUID *out, const char *fn) {
  if (v.type == GP_PROP_UUID) {
    *out = gp_uuid_of(v.bytes);
    return TEE_SUCCESS;
  }
  if (v.type != GP_PROP_TEXT) return TEE_ERROR_BAD_FORMAT;
  if (v.text == nullptr) return TEE_ERROR_ITEM_NOT_FOUND;
  TEE_UUID u{};
  int n = gp_scan_uuid(v.text, nullptr, &u);
  if (n != 11) {
    koru_log(KORU_LOG_FAILURE, "[%s] Failed to parse as UUID: %s, read: %d", fn, v.text, n);
    return TEE_ERROR_BAD_FORMAT;
  }
  *out = u;
  return TEE_SUCCESS;
}

TEE_Result gp_as_identity(const gp_prop_value &v, TEE_Identity *out, const char *fn) {
  if (v.type == GP_PROP_IDENTITY) {
    std::memcpy(&out->login, v.bytes, sizeof out->login);
    out->uuid = gp_uuid_of(v.bytes + 4);
    return TEE_SUCCESS;
  }
  if (v.type != GP_PROP_TEXT) return TEE_ERROR_BAD_FORMAT;
  if (v.text == nullptr) return TEE_ERROR_ITEM_NOT_FOUND;
  long long login = 0;
  TEE_UUID u{};
  int n = std::sscanf(v.text, "%lli", &login);
  if (n == 1) n = gp_scan_uuid(v.text, &login, &u);
  if (n != 12 || login < INT32_MIN || login > static_cast<long long>(UINT32_MAX)) {
    koru_log(KORU_LOG_FAILURE, "[%s] Failed to parse as identity: %s, read: %d", fn, v.text, n);
    return TEE_ERROR_BAD_FORMAT;
  }
  out->login = static_cast<uint32_t>(login);
  out->uuid = u;
  return TEE_SUCCESS;
}

void gp_need(const void *p) {
  if (p == nullptr) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
}

// A buffer and its size word: the size is needed, the buffer only when it
// is said to hold something (a null buffer of size 0 asks for the size).
void gp_need_buffer(const void *buf, const uint32_t *len) {
  gp_need(len);
  if (*len != 0) gp_need(buf);
}

gp_enumerator *gp_enum_or_panic(TEE_PropSetHandle h, const char *fn) {
  gp_enumerator *e = gp_enum_of(h);
  if (e == nullptr) {
    koru_log(KORU_LOG_FAILURE, "[%s] Enumerator not allocated", fn);
    TEE_Panic(TEE_ERROR_GENERIC);
  }
  return e;
}

}  // namespace

uint32_t gp_props_start() {
  auto *ps = static_cast<gp_props_state *>(koru_malloc(sizeof(gp_props_state)));
  if (ps == nullptr) return TEE_ERROR_OUT_OF_MEMORY;
  std::memset(ps, 0, sizeof *ps);
  tessera_record()->gp_props = ps;
  return TEE_SUCCESS;
}

void gp_props_stop() {
  TEE_Free(tessera_record()->gp_props);
  tessera_record()->gp_props = nullptr;
}

extern "C" {

TEE_Result TEE_GetPropertyAsString(TEE_PropSetHandle h, const char *name, char *valueBuffer,
                                   uint32_t *valueBufferLen) {
  const char *fn = "TEE_GetPropertyAsString";
  gp_need_buffer(valueBuffer, valueBufferLen);
  gp_prop_value v;
  TEE_Result r = gp_lookup_value(h, name, GP_PROP_TEXT, fn, &v);
  if (r == TEE_SUCCESS) r = gp_as_text(v, valueBuffer, valueBufferLen, fn);
  return r;
}

TEE_Result TEE_GetPropertyAsBool(TEE_PropSetHandle h, const char *name, bool *value) {
  gp_need(value);
  gp_prop_value v;
  TEE_Result r = gp_lookup_value(h, name, GP_PROP_BOOL, "TEE_GetPropertyAsBool", &v);
  if (r == TEE_SUCCESS) r = gp_as_bool(v, value);
  return r;
}

TEE_Result TEE_GetPropertyAsU32(TEE_PropSetHandle h, const char *name, uint32_t *value) {
  gp_need(value);
  gp_prop_value v;
  TEE_Result r = gp_lookup_value(h, name, GP_PROP_U32, "TEE_GetPropertyAsU32", &v);
  if (r == TEE_SUCCESS) r = gp_as_u32(v, value);
  return r;
}

TEE_Result TEE_GetPropertyAsBinaryBlock(TEE_PropSetHandle h, const char *name, void *valueBuffer,
                                        uint32_t *valueBufferLen) {
  const char *fn = "TEE_GetPropertyAsBinaryBlock";
  gp_need_buffer(valueBuffer, valueBufferLen);
  gp_prop_value v;
  TEE_Result r = gp_lookup_value(h, name, GP_PROP_BLOCK, fn, &v);
  if (r == TEE_SUCCESS) r = gp_as_block(v, valueBuffer, valueBufferLen, fn);
  return r;
}

TEE_Result TEE_GetPropertyAsUUID(TEE_PropSetHandle h, const char *name, TEE_UUID *value) {
  const char *fn = "TEE_GetPropertyAsUUID";
  gp_need(value);
  gp_prop_value v;
  TEE_Result r = gp_lookup_value(h, name, GP_PROP_UUID, fn, &v);
  if (r == TEE_SUCCESS) r = gp_as_uuid(v, value, fn);
  return r;
}

TEE_Result TEE_GetPropertyAsIdentity(TEE_PropSetHandle h, const char *name, TEE_Identity *value) {
  const char *fn = "TEE_GetPropertyAsIdentity";
  gp_need(value);
  gp_prop_value v;
  TEE_Result r = gp_lookup_value(h, name, GP_PROP_IDENTITY, fn, &v);
  if (r == TEE_SUCCESS) r = gp_as_identity(v, value, fn);
  return r;
}

TEE_Result TEE_AllocatePropertyEnumerator(TEE_PropSetHandle *enumerator) {
  if (enumerator == nullptr) return TEE_ERROR_BAD_PARAMETERS;
  auto *e = static_cast<gp_enumerator *>(TEE_Malloc(sizeof(gp_enumerator), 0));
  if (e == nullptr) return TEE_ERROR_OUT_OF_MEMORY;
  std::memset(e, 0, sizeof *e);
  std::memcpy(e->tag, kEnumTag, sizeof kEnumTag);
  *enumerator = reinterpret_cast<TEE_PropSetHandle>(e);
  return TEE_SUCCESS;
}

void TEE_FreePropertyEnumerator(TEE_PropSetHandle enumerator) {
  if (enumerator == nullptr) return;
  gp_enumerator *e = gp_enum_or_panic(enumerator, "TEE_FreePropertyEnumerator");
  std::memset(e, 0, sizeof *e);
  TEE_Free(e);
}

void TEE_StartPropertyEnumerator(TEE_PropSetHandle enumerator, TEE_PropSetHandle propSet) {
  const char *fn = "TEE_StartPropertyEnumerator";
  gp_enumerator *e = gp_enum_or_panic(enumerator, fn);
  auto set = reinterpret_cast<uintptr_t>(propSet);
  if (set == kSetTee) {
    e->first = k_tee_rows;
    e->count = kTeeRows;
  } else if (set == kSetClient) {
    e->first = k_client_rows;
    e->count = kClientRows;
  } else if (set == kSetApp) {
    e->first = k_app_rows;
    e->count = kAppRows + gp_custom_count();
  } else {
    koru_log(KORU_LOG_FAILURE, "[%s] Invalid propSet", fn);
    TEE_Panic(TEE_ERROR_ITEM_NOT_FOUND);
  }
  e->index = 0;
  e->ended = 0;
}

void TEE_ResetPropertyEnumerator(TEE_PropSetHandle enumerator) {
  gp_enumerator *e = gp_enum_or_panic(enumerator, "TEE_ResetPropertyEnumerator");
  e->index = 0;
  e->count = 0;
  e->first = nullptr;
  e->ended = 0;
}

TEE_Result TEE_GetNextProperty(TEE_PropSetHandle enumerator) {
  if (enumerator == nullptr) return TEE_ERROR_BAD_PARAMETERS;
  gp_enumerator *e = gp_enum_of(enumerator);
  if (e == nullptr) {
    koru_log(KORU_LOG_FAILURE, "[%s] Invalid enumerator", "TEE_GetNextProperty");
    return TEE_ERROR_ITEM_NOT_FOUND;
  }
  if (e->first == nullptr || e->ended) return TEE_ERROR_ITEM_NOT_FOUND;
  if (e->index + 1 < e->count) {
    e->index += 1;
    return TEE_SUCCESS;
  }
  e->ended = 1;
  return TEE_ERROR_ITEM_NOT_FOUND;
}

TEE_Result TEE_GetPropertyName(TEE_PropSetHandle enumerator, void *nameBuffer, uint32_t *nameBufferLen) {
  const char *fn = "TEE_GetPropertyName";
  if (enumerator == nullptr) return TEE_ERROR_BAD_PARAMETERS;
  gp_need_buffer(nameBuffer, nameBufferLen);
  const gp_prop_row *row = getPropertyByEnum(enumerator, fn);
  if (row == nullptr || row->name == nullptr) return TEE_ERROR_ITEM_NOT_FOUND;
  auto needed = static_cast<uint32_t>(std::strlen(row->name)) + 1;
  if (*nameBufferLen < needed) {
    koru_log(KORU_LOG_FAILURE, "[%s] Buffer too short: %u vs %u needed", fn, static_cast<unsigned>(*nameBufferLen),
             static_cast<unsigned>(needed));
    *nameBufferLen = needed;
    return TEE_ERROR_SHORT_BUFFER;
  }
  std::memcpy(nameBuffer, row->name, needed);
  *nameBufferLen = needed;
  return TEE_SUCCESS;
}

}  // extern "C"
