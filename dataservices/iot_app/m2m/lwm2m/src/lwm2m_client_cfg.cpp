// The client's settings ("/datatx/lwm2m_cfg"), the per-server APNs
// ("/datatx/carrier_apn_cfg"), the bootstrap source ("/datatx/bootstrap.ini"
// or an application's information) and the application's configuration
// request.
#include <string.h>
#include <strings.h>

#include "efs.h"
#include "lwm2m_client.h"
#include "lwm2m_client_cfg.h"
#include "lwm2m_service.h"

#define CFG_FILE "lwm2m_client_cfg.c"
#define CFG_LOG(level, ...) lwm2m_log(CFG_FILE, __LINE__, level, __VA_ARGS__)

extern "C" {
lwm2m_cfg_settings lwm2m_client_settings;
lwm2m_client_cfg_hooks lwm2m_cfg_hooks;
}

namespace {

constexpr uint32_t kPairMax = 63;  // the key and value buffers hold 64 bytes
constexpr uint32_t kAny = 0xFFFFFFFFu;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Decimal text into 32 bits; a sign, another character or an overflow
// refuses it.
bool parse_u32(const char *text, uint32_t *out) {
  if (*text == '\0') return false;
  uint64_t v = 0;
  for (const char *p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<uint32_t>(*p - '0');
    if (v > 0xFFFFFFFFull) return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

void settings_defaults() {
  lwm2m_client_settings = lwm2m_cfg_settings{};
  lwm2m_client_settings.roaming_feat_enabled = 1;
  lwm2m_client_settings.battery_level_threshold = 20;
  lwm2m_client_settings.retry_timeout = 30;
  lwm2m_client_settings.retry_exponent = 2;
  lwm2m_client_settings.max_retry_timeout = 640;
  lwm2m_client_settings.retry_timeout_lst_len = 5;
  lwm2m_client_settings.session_resumption_time = 60;
  lwm2m_client_settings.gps_minInterval = 3000;
  lwm2m_client_settings.gps_minDistance = 1;
  lwm2m_client_settings.factory_reset_limit = 1;
  lwm2m_client_settings.reg_update_limit = 1;
}

// What the string keys leave for the post-processing.
struct pending_strings {
  bool haveFamily = false, haveVersion = false;
  char family[kPairMax + 1] = "";
  char version[kPairMax + 1] = "";
  bool bindIp = false, bindNonIp = false;
};

enum class width { u8, u16, u32 };
struct number_key {
  const char *key;
  width w;
  uint32_t lo, hi;
  void *field;
};
struct flag_key {
  const char *key;
  uint8_t *field;
};

bool apply_string(const char *key, const char *value, pending_strings *s) {
  if (strcmp(key, "APN") == 0) {
    strncpy(lwm2m_service_cfg.apnName, value, 149);
    lwm2m_service_cfg.apnName[149] = '\0';
  } else if (strcmp(key, "IP_FAMILY") == 0) {
    s->haveFamily = true;
    strcpy(s->family, value);
  } else if (strcmp(key, "VERSION") == 0) {
    s->haveVersion = true;
    strcpy(s->version, value);
  } else if (strcmp(key, "BINDINGS") == 0) {
    if (strcasecmp(value, "ip") == 0) s->bindIp = true;
    if (strcasecmp(value, "nonip") == 0) s->bindNonIp = true;
    if (strcasecmp(value, "ip_nonip") == 0) s->bindIp = s->bindNonIp = true;
  } else {
    return false;
  }
  CFG_LOG(LWM2M_LOG_INFO, "in config file: %s=%s", key, value);
  return true;
}

bool apply_flag(const char *key, const char *value) {
  static uint8_t use10;
  const flag_key kFlags[] = {
      {"REG_UPDATE_ON_RECONNECT", &lwm2m_config.REG_UPDATE_ON_RECONNECT},
      {"ROAMING_FEAT", &lwm2m_client_settings.roaming_feat_enabled},
      {"PER_REGSTATUS_FEAT", &lwm2m_config.PER_REGSTATUS_FEAT},
      {"PER_BOOTSTRAP_FEAT", &lwm2m_config.PER_BOOTSTRAP_FEAT},
      {"ENABLE_LOCATION", &lwm2m_config.ENABLE_LOCATION},
      {"ENABLE_LOCATION_AFTER_LTE", &lwm2m_client_settings.enable_location_after_lte},
      {"ENABLE_DTLS_CLOSE_NOTIFY", &lwm2m_client_settings.enable_dtls_close_notify},
      {"ENABLE_PSM", &lwm2m_service_cfg.ENABLE_PSM},
      {"AWAKE_AFTER_PMIN", &lwm2m_service_cfg.AWAKE_AFTER_PMIN},
      {"USE_10_DIGIT_MSISDN", &use10},
  };
  for (const flag_key &f : kFlags) {
    if (strcmp(key, f.key) != 0) continue;
    uint32_t v;
    if (!parse_u32(value, &v)) return true;  // the default stays
    uint8_t bit = v != 0 ? 1 : 0;
    if (f.field == &use10) {
      lwm2m_config.USE_10_DIGIT_MSISDN = bit;
    } else {
      *f.field = bit;
      CFG_LOG(LWM2M_LOG_INFO, "in config file: %s=%d", key, bit);
    }
    return true;
  }
  return false;
}

bool apply_number(const char *key, const char *value) {
  lwm2m_cfg_settings &c = lwm2m_client_settings;
  lwm2m_service_config &v = lwm2m_service_cfg;
  const number_key kNumbers[] = {
      {"STARTUP_MODE", width::u8, 0, 1, &c.lwm2m_startup_mode},
      {"CARRIER_TYPE", width::u8, 0, 1, &c.carrier_type},
      {"REG_EP_NAME", width::u8, 4, 10, &lwm2m_config.REG_EP_NAME},
      {"BOOTSTRAP_EP_NAME", width::u8, 4, 10, &lwm2m_config.BOOTSTRAP_EP_NAME},
      {"RETRY_TIMEOUT", width::u32, 0, kAny, &c.retry_timeout},
      {"RETRY_EXPONENT_VAL", width::u32, 0, kAny, &c.retry_exponent},
      {"MAX_RETRY_TIMEOUT", width::u32, 0, kAny, &c.max_retry_timeout},
      {"MAX_NO_RETRIES", width::u32, 0, kAny, &c.retry_timeout_lst_len},
      {"REG_RETRY_TIMEOUT", width::u32, 0, kAny, &lwm2m_config.REG_RETRY_TIMEOUT},
      {"REG_RETRY_EXPONENT", width::u32, 0, kAny, &lwm2m_config.REG_RETRY_EXPONENT},
      {"REG_RETRY_MAXTIMEOUT", width::u32, 0, kAny, &lwm2m_config.REG_RETRY_MAXTIMEOUT},
      {"ACK_TIMEOUT", width::u32, 0, kAny, &v.ACK_TIMEOUT},
      {"BOOT_UP_SLEEP_TIME", width::u32, 1, kAny, &v.BOOT_UP_SLEEP_TIME},
      {"MAX_BOOTSTRAP_WAIT_TIME", width::u8, 0, kAny, &lwm2m_config.MAX_BOOTSTRAP_WAIT_TIME},
      {"WAIT_TIME_TO_TRIGGER_NEXT_REG_CYCLE", width::u32, 1, kAny, &lwm2m_config.WAIT_TIME_TO_TRIGGER_NEXT_REG_CYCLE},
      {"ROOTCA_SUPPORT_MODE", width::u8, 0, 3, &c.lwm2m_rootca_support_mode},
      {"SESSION_TIMEOUT", width::u32, 60, kAny, &c.session_resumption_time},
      {"GPS_MIN_INTERVAL", width::u32, 0, kAny, &c.gps_minInterval},
      {"GPS_MIN_DISTANCE", width::u32, 0, kAny, &c.gps_minDistance},
      {"LIFETIME_DELTA", width::u8, 5, 100, &v.LIFETIME_DELTA},
      {"PMIN_DELTA", width::u8, 0, 100, &v.PMIN_DELTA},
      {"PMAX_DELTA", width::u8, 0, 100, &v.PMAX_DELTA},
      {"TRANSPORT_GUARD", width::u32, 0, kAny, &v.TRANSPORT_GUARD},
      {"DEFAULT_PSM_DELTA", width::u32, 0, kAny, &v.DEFAULT_PSM_DELTA},
      {"MAX_NO_OF_FACTORY_RESET_PER_HOUR_BY_SMS", width::u16, 0, kAny, &c.factory_reset_limit},
      {"MAX_NO_OF_REG_UPDATE_PER_HOUR_BY_SMS", width::u16, 0, kAny, &c.reg_update_limit},
      {"REBOOTSTRAP_REG_FAILS_MAX_NO_ATTEMPTS", width::u32, 0, kAny, &c.max_rebootstrap_attempts},
      {"BATTERY_LEVEL_THRESHOLD", width::u8, 0, 100, &c.battery_level_threshold},
      {"NOTIFICATIONS_STORE", width::u8, 0, 255, &v.NOTIFICATIONS_STORE},
      {"CONNECTION_COUNT", width::u32, 0, 255, &v.CONNECTION_COUNT},
  };
  for (const number_key &n : kNumbers) {
    if (strcmp(key, n.key) != 0) continue;
    uint32_t x;
    if (!parse_u32(value, &x) || x < n.lo || x > n.hi) return true;  // the default stays
    switch (n.w) {
      case width::u8: *static_cast<uint8_t *>(n.field) = static_cast<uint8_t>(x); break;
      case width::u16: *static_cast<uint16_t *>(n.field) = static_cast<uint16_t>(x); break;
      case width::u32: *static_cast<uint32_t *>(n.field) = x; break;
    }
    CFG_LOG(LWM2M_LOG_INFO, "in config file: %s=%d", key, static_cast<int>(x));
    return true;
  }
  return false;
}

int build_retry_list() {
  lwm2m_cfg_settings &c = lwm2m_client_settings;
  if (c.retry_timeout == 0 || c.retry_exponent == 0 || c.max_retry_timeout == 0 || c.retry_timeout_lst_len == 0)
    return -1;
  uint32_t count = c.retry_timeout_lst_len;
  if (count > LWM2M_CFG_MAX_RETRIES) {
    CFG_LOG(LWM2M_LOG_INFO, "retry list cut to %u entries\n", LWM2M_CFG_MAX_RETRIES);
    count = LWM2M_CFG_MAX_RETRIES;
  }
  uint64_t d = c.retry_timeout;
  for (uint32_t i = 0; i < count; i++) {
    if (i > 0 && d < c.max_retry_timeout) d *= c.retry_exponent;
    if (d > c.max_retry_timeout) d = c.max_retry_timeout;
    lwm2m_service_cfg.reconnectSchedule[i] = static_cast<uint32_t>(d);
  }
  for (uint32_t i = count; i < LWM2M_CFG_MAX_RETRIES; i++) lwm2m_service_cfg.reconnectSchedule[i] = 0;
  lwm2m_service_cfg.reconnectCount = count;
  return 0;
}

uint8_t family_of(const char *text) {
  if (strcasecmp(text, "v6") == 0) return 3;
  if (strcasecmp(text, "v4v6") == 0) return 4;
  return 2;
}

uint8_t force_ep(uint8_t v, uint8_t fallback) { return v == 4 || v == 7 || v == 8 || v == 9 ? v : fallback; }

void finish(const pending_strings &s) {
  lwm2m_config.REG_EP_NAME = force_ep(lwm2m_config.REG_EP_NAME, 4);
  lwm2m_config.BOOTSTRAP_EP_NAME = force_ep(lwm2m_config.BOOTSTRAP_EP_NAME, 7);
  float version = 1.0f;
  if (s.haveVersion) {
    double d;
    if (utils_textToFloat(reinterpret_cast<const uint8_t *>(s.version), strlen(s.version), &d) && d == 1.1)
      version = 1.1f;
  }
  lwm2m_config.VERSION = version;
  CFG_LOG(LWM2M_LOG_INFO, "LWM2M VERSION = %f\n", static_cast<double>(version));
  lwm2m_service_cfg.ipFamily = s.haveFamily ? family_of(s.family) : 2;
  CFG_LOG(LWM2M_LOG_INFO, "IP FAMILY = %d\n", lwm2m_service_cfg.ipFamily);
  if (lwm2m_service_cfg.NOTIFICATIONS_STORE == 0) lwm2m_service_cfg.NOTIFICATIONS_STORE = 5;
  if (lwm2m_service_cfg.CONNECTION_COUNT == 0) lwm2m_service_cfg.CONNECTION_COUNT = 5;
  lwm2m_service_cfg.ipSupported = s.bindIp ? 1 : 0;
  lwm2m_service_cfg.nonIpSupported = s.bindNonIp ? 1 : 0;
  if (!s.bindIp && !s.bindNonIp) {
    lwm2m_service_cfg.ipSupported = lwm2m_service_cfg.nonIpSupported = 1;
    CFG_LOG(LWM2M_LOG_INFO, "Default BINDINGS to IP + NON_IP (BINDINGS not configured)\n");
  }
}

// ---- carrier APN file ----

// One record's lines applied to e; false abandons the file.
bool apply_apn_line(carrier_apn_cfg *e, const char *line, size_t len, bool *any) {
  while (len > 0 && (line[len - 1] == '\r' || line[len - 1] == '\n')) len--;
  size_t lead = 0;
  while (lead < len && is_space(line[lead])) lead++;
  line += lead;
  len -= lead;
  if (len == 0) return true;
  const char *eq = static_cast<const char *>(memchr(line, '=', len));
  if (eq == nullptr || eq == line) return true;
  *any = true;
  char key[32];
  size_t klen = static_cast<size_t>(eq - line);
  if (klen >= sizeof key) return true;  // no key of the file is this long
  memcpy(key, line, klen);
  key[klen] = '\0';
  size_t vlen = len - klen - 1;
  if (vlen >= sizeof e->apnName) {
    CFG_LOG(LWM2M_LOG_ERROR, "carrier APN value of %s too long\n", key);
    return false;
  }
  char value[sizeof e->apnName];
  memcpy(value, eq + 1, vlen);
  value[vlen] = '\0';
  uint32_t n = 0;
  if (strcmp(key, "APN_NAME") == 0) {
    memcpy(e->apnName, value, vlen + 1);
  } else if (strcmp(key, "SHORT_SERVER_ID1") == 0) {
    e->short_server_id = parse_u32(value, &n) && n <= 0xFFFF ? static_cast<uint16_t>(n) : 0;
    e->isServer = 1;
  } else if (strcmp(key, "APN_CLASS") == 0) {
    if (parse_u32(value, &n)) e->apnClass = static_cast<uint8_t>(n);
  } else if (strcmp(key, "BS_IF_REG_FAILS") == 0) {
    if (parse_u32(value, &n)) e->bootstrapOnRegFailure = n != 0;
  } else if (strcmp(key, "IP_FAMILY") == 0) {
    e->ipFamily = family_of(value);
  } else if (strcmp(key, "BINDINGS") == 0) {
    if (strcasecmp(value, "ip") == 0) e->ipSupported = 1;
    if (strcasecmp(value, "nonip") == 0) e->nonIpSupported = 1;
    if (strcasecmp(value, "ip_nonip") == 0) e->ipSupported = e->nonIpSupported = 1;
  }
  return true;
}

void insert_by_ssid(carrier_apn_cfg **list, carrier_apn_cfg *e) {
  while (*list != nullptr && (*list)->short_server_id <= e->short_server_id) list = &(*list)->next;
  e->next = *list;
  *list = e;
}

bool attach_schedule(carrier_apn_cfg *e) {
  uint32_t n = lwm2m_service_cfg.reconnectCount;
  if (n == 0) return true;
  e->reconnectSchedule = static_cast<uint32_t *>(lwm2m_malloc(n * sizeof(uint32_t)));
  if (e->reconnectSchedule == nullptr) return false;
  memcpy(e->reconnectSchedule, lwm2m_service_cfg.reconnectSchedule, n * sizeof(uint32_t));
  e->reconnectCount = n;
  return true;
}

// ---- bootstrap ----

const char *create_failure(uint16_t objectId) {
  switch (objectId) {
    case 0: return "failed to create SECURITY obj instance";
    case 1: return "failed to create SERVER obj instance";
    case 2: return "failed to create ACL obj instance";
    default: return "failed to create APN CONN obj instance";
  }
}

void remove_all(lwm2m_object_t *o) {
  if (o == nullptr || o->deleteFunc == nullptr) return;
  while (o->instanceList != nullptr) {
    uint16_t id = o->instanceList->id;
    o->deleteFunc(id, o);
    // A delete that does not unlink would loop for ever.
    if (o->instanceList != nullptr && o->instanceList->id == id) {
      lwm2m_list_t *gone = nullptr;
      o->instanceList = lwm2m_list_remove_id(o->instanceList, id, &gone);
      lwm2m_free(gone);
    }
  }
}

}  // namespace

extern "C" {

int lwm2m_cfg_read_file(const char *path, char **text, uint32_t *length) {
  *text = nullptr;
  *length = 0;
  efs_stat_type st{};
  if (efs_stat(path, &st) != 0 || st.st_size == 0) {
    CFG_LOG(LWM2M_LOG_ERROR, "access %s failure", path);
    return -1;
  }
  char *buffer = static_cast<char *>(lwm2m_malloc(st.st_size + 1u));
  if (buffer == nullptr) {
    CFG_LOG(LWM2M_LOG_ERROR, "malloc memory failure for read config file!!");
    return -1;
  }
  int fd = efs_open(path, EFS_O_RDONLY);
  if (fd < 0) {
    CFG_LOG(LWM2M_LOG_ERROR, "Failed to open config file!!");
    lwm2m_free(buffer);
    return -1;
  }
  uint32_t got = 0;
  while (got < st.st_size) {
    int32_t n = efs_read(fd, buffer + got, st.st_size - got);
    if (n <= 0) break;
    got += static_cast<uint32_t>(n);
  }
  efs_close(fd);
  if (got != st.st_size) {
    CFG_LOG(LWM2M_LOG_ERROR, "Failed to read from config file!!");
    lwm2m_free(buffer);
    return -1;
  }
  buffer[got] = '\0';
  *text = buffer;
  *length = got;
  return 0;
}

void lwm2m_cfg_defaults(void) {
  lwm2m_core_config_defaults();
  lwm2m_service_config_defaults();
  settings_defaults();
}

int lwm2m_cfg_parse(const char *text, uint32_t length) {
  lwm2m_cfg_defaults();
  pending_strings strings;
  const char *open = text != nullptr ? static_cast<const char *>(memchr(text, '{', length)) : nullptr;
  const char *close = text != nullptr ? static_cast<const char *>(memchr(text, '}', length)) : nullptr;
  if (text == nullptr) {
    // the file could not be read: every default stays
  } else if (open == nullptr || close == nullptr || close <= open + 1) {
    CFG_LOG(LWM2M_LOG_ERROR, "parsing of lwm2m cfg file failed load proper cfg file \n");
  } else {
    const char *p = open + 1;
    const char *end = close;
    while (true) {
      while (p < end && is_space(*p)) p++;
      if (p >= end) break;
      const char *semi = static_cast<const char *>(memchr(p, ';', static_cast<size_t>(end - p)));
      const char *eq = static_cast<const char *>(memchr(p, '=', static_cast<size_t>(end - p)));
      if (semi == nullptr || eq == nullptr || semi < eq) {
        CFG_LOG(LWM2M_LOG_ERROR, "Can't find \";\" or \"=\" after charater[%c](%d) ", *p, static_cast<int>(*p));
        CFG_LOG(LWM2M_LOG_ERROR, "Parsing of LwM2M cfg file failed, reload default value!");
        lwm2m_cfg_defaults();
        strings = pending_strings{};
        break;
      }
      size_t klen = static_cast<size_t>(eq - p), vlen = static_cast<size_t>(semi - eq - 1);
      if (klen > kPairMax || vlen > kPairMax || memchr(p, '\0', static_cast<size_t>(semi - p)) != nullptr) {
        // longer than the pair buffers: the entry is left out, its default stays
        CFG_LOG(LWM2M_LOG_ERROR, "config entry too long, ignored\n");
      } else {
        char key[kPairMax + 1], value[kPairMax + 1];
        memcpy(key, p, klen);
        key[klen] = '\0';
        memcpy(value, eq + 1, vlen);
        value[vlen] = '\0';
        if (!apply_string(key, value, &strings) && !apply_flag(key, value)) apply_number(key, value);
      }
      p = semi + 1;
    }
  }
  if (build_retry_list() != 0) {
    CFG_LOG(LWM2M_LOG_ERROR, "Generating retry counter list from the config items failed");
    return -1;
  }
  finish(strings);
  return 0;
}

int lwm2m_cfg_load(void) {
  char *text = nullptr;
  uint32_t length = 0;
  if (lwm2m_cfg_read_file(LWM2M_CFG_FILE, &text, &length) != 0)
    CFG_LOG(LWM2M_LOG_ERROR, " can't read config file :%s\n", LWM2M_CFG_FILE);
  int rc = lwm2m_cfg_parse(text, length);
  lwm2m_free(text);
  return rc;
}

int lwm2m_carrier_apn_parse(const char *text, uint32_t length, carrier_apn_cfg **out) {
  *out = nullptr;
  carrier_apn_cfg *list = nullptr;
  const char *p = text, *end = text + length;
  bool ok = true;
  while (ok && p < end) {
    const char *semi = static_cast<const char *>(memchr(p, ';', static_cast<size_t>(end - p)));
    const char *recEnd = semi != nullptr ? semi : end;
    auto *e = static_cast<carrier_apn_cfg *>(lwm2m_calloc(1, sizeof(carrier_apn_cfg)));
    if (e == nullptr) {
      CFG_LOG(LWM2M_LOG_ERROR, "malloc failed\n");
      ok = false;
      break;
    }
    bool any = false;
    for (const char *line = p; ok && line < recEnd;) {
      const char *nl = static_cast<const char *>(memchr(line, '\n', static_cast<size_t>(recEnd - line)));
      const char *lineEnd = nl != nullptr ? nl : recEnd;
      ok = apply_apn_line(e, line, static_cast<size_t>(lineEnd - line), &any);
      line = lineEnd + 1;
    }
    p = recEnd + 1;
    if (!ok) {
      lwm2m_free(e);
      break;
    }
    if (!any) {  // white space between separators is no record
      lwm2m_free(e);
      continue;
    }
    insert_by_ssid(&list, e);
    if (e->short_server_id == 0) {
      ok = false;
      break;
    }
    if (e->nonIpSupported) {
      for (carrier_apn_cfg *o = list; o != nullptr && ok; o = o->next) {
        if (o != e && strncmp(o->apnName, e->apnName, 150) == 0) {
          CFG_LOG(LWM2M_LOG_ERROR, "LWM2M_ERROR : Invalid configuration - duplicates for Non-IP APN found\n");
          ok = false;
        }
      }
      if (!ok) break;
    }
    e->apnLink = 0xFFFFFFFFu;
    if (e->ipFamily == 0) e->ipFamily = 2;
    if (!e->ipSupported && !e->nonIpSupported) e->ipSupported = e->nonIpSupported = 1;
    if (e->apnClass == 0) e->apnClass = 3;
    if (!attach_schedule(e)) {
      CFG_LOG(LWM2M_LOG_ERROR, "malloc failed\n");
      ok = false;
    }
  }
  if (!ok) {
    lwm2m_free_apn_list(list);
    return -1;
  }
  *out = list;
  return 0;
}

int lwm2m_carrier_apn_load(lwm2m_context_t *ctx) {
  if (ctx == nullptr) return -1;
  char *text = nullptr;
  uint32_t length = 0;
  carrier_apn_cfg *list = nullptr;
  if (lwm2m_cfg_read_file(LWM2M_CARRIER_APN_CFG_FILE, &text, &length) == 0)
    lwm2m_carrier_apn_parse(text, length, &list);
  lwm2m_free(text);
  bool wasEmpty = list == nullptr;
  uint16_t bsID = ctx->bootstrapServerList != nullptr ? ctx->bootstrapServerList->shortID : 100;
  carrier_apn_cfg *bs = lwm2m_new_apn_entry(bsID, 1);
  bool failed = bs == nullptr;
  if (!failed) insert_by_ssid(&list, bs);
  for (lwm2m_server_t *s = ctx->serverList; !failed && wasEmpty && s != nullptr; s = s->next) {
    carrier_apn_cfg *e = lwm2m_new_apn_entry(s->shortID, 0);
    if (e == nullptr) {
      failed = true;
      break;
    }
    insert_by_ssid(&list, e);
  }
  if (failed) {
    CFG_LOG(LWM2M_LOG_ERROR, "Allocating memory for carrier APN config failed\n");
    lwm2m_free_apn_list(list);
    return -1;
  }
  lwm2m_free_apn_list(ctx->factoryApnConfigList);
  ctx->factoryApnConfigList = list;
  return 0;
}

carrier_apn_cfg *lwm2m_server_apn_new(uint16_t shortID, uint8_t isBootstrap) {
  if (lwm2m_client_context == nullptr) {
    CFG_LOG(LWM2M_LOG_ERROR, "Invalid LwM2M context information - context[0x%x]", 0u);
    return nullptr;
  }
  carrier_apn_cfg *e = lwm2m_new_apn_entry(shortID, isBootstrap);
  if (e == nullptr) CFG_LOG(LWM2M_LOG_ERROR, "Allocating memory for carrier APN config failed\n");
  return e;
}

void lwm2m_bootstrap_objects_clear(lwm2m_object_t *security, lwm2m_object_t *server, lwm2m_object_t *acl,
                                   lwm2m_object_t *apn) {
  remove_all(security);
  remove_all(server);
  remove_all(acl);
  remove_all(apn);
}

int lwm2m_bootstrap_ini_parse(const char *text, uint32_t length, lwm2m_object_t *security, lwm2m_object_t *server,
                              lwm2m_object_t *acl, lwm2m_object_t *apn) {
  lwm2m_object_t *objects[4] = {security, server, acl, apn};
  const char *p = text, *end = text + length;
  bool ok = true;
  while (ok) {
    const char *close = nullptr;
    for (const char *q = p; q + 3 <= end; q++) {
      if (q[0] == '}' && q[1] == ']' && q[2] == '}') {
        close = q;
        break;
      }
    }
    if (close == nullptr) break;
    lwm2m_data_t *records = nullptr;
    int count = json_read_payload(nullptr, reinterpret_cast<const uint8_t *>(p),
                                  static_cast<size_t>(close + 3 - p), &records);
    p = close + 3;
    if (count <= 0) {
      CFG_LOG(LWM2M_LOG_ERROR, "Failed to parse factorybootstrap config");
      ok = false;
      break;
    }
    lwm2m_data_t *top = &records[0];
    if (top->id > 0xFFFE || top->type != LWM2M_TYPE_OBJECT || top->value.asChildren.count == 0 ||
        top->value.asChildren.array[0].id == LWM2M_MAX_ID) {
      ok = false;
    } else {
      int slot = top->id == 0 ? 0 : top->id == 1 ? 1 : top->id == 2 ? 2 : top->id == 11 ? 3 : -1;
      lwm2m_data_t *inst = &top->value.asChildren.array[0];
      if (slot >= 0) {
        lwm2m_object_t *o = objects[slot];
        uint8_t rc = o != nullptr && o->createFunc != nullptr
                         ? o->createFunc(inst->id, static_cast<int>(inst->value.asChildren.count),
                                         inst->value.asChildren.array, o, 1)
                         : COAP_500_INTERNAL_SERVER_ERROR;
        if (rc != COAP_201_CREATED && !(slot == 3 && rc == 0)) {
          CFG_LOG(LWM2M_LOG_ERROR, "%s", create_failure(top->id));
          ok = false;
        }
      }
    }
    lwm2m_data_free(count, records);
  }
  if (!ok) {
    lwm2m_bootstrap_objects_clear(security, server, acl, apn);
    return 0;
  }
  return 1;
}

int lwm2m_bootstrap_ini_load(lwm2m_object_t *security, lwm2m_object_t *server, lwm2m_object_t *acl,
                             lwm2m_object_t *apn) {
  int fd = efs_open(LWM2M_BOOTSTRAP_INI_FILE, EFS_O_RDONLY);
  if (fd < 0) {
    CFG_LOG(LWM2M_LOG_ERROR, "Failed to open cfg file\n");
    lwm2m_bootstrap_objects_clear(security, server, acl, apn);
    return 0;
  }
  int32_t size = efs_lseek(fd, 0, 2);
  if (size < 0) {
    CFG_LOG(LWM2M_LOG_ERROR, "Failed to fetch fb file size\n");
    efs_close(fd);
    lwm2m_bootstrap_objects_clear(security, server, acl, apn);
    return 0;
  }
  if (efs_lseek(fd, 0, 0) != 0) {
    CFG_LOG(LWM2M_LOG_ERROR, "Failed to reset fb file pointer\n");
    efs_close(fd);
    lwm2m_bootstrap_objects_clear(security, server, acl, apn);
    return 0;
  }
  char *text = static_cast<char *>(lwm2m_calloc(1, static_cast<size_t>(size) + 1));
  if (text == nullptr) {
    CFG_LOG(LWM2M_LOG_ERROR, "mem alloc failed\n");
    efs_close(fd);
    lwm2m_bootstrap_objects_clear(security, server, acl, apn);
    return 0;
  }
  int32_t got = 0;
  while (got < size) {
    int32_t n = efs_read(fd, text + got, static_cast<uint32_t>(size - got));
    if (n <= 0) break;
    got += n;
  }
  efs_close(fd);
  int rc = lwm2m_bootstrap_ini_parse(text, static_cast<uint32_t>(got), security, server, acl, apn);
  lwm2m_free(text);
  return rc;
}

int lwm2m_create_bootstrap_obj(lwm2m_object_t *object, const lwm2m_instance_info_v2 *instance) {
  if (object == nullptr || instance == nullptr) {
    CFG_LOG(LWM2M_LOG_ERROR, "lwm2m_create_bootstrap_obj instance is empty!!\n");
    return -1;
  }
  if (instance->no_resources == 0) {
    CFG_LOG(LWM2M_LOG_ERROR, "lwm2m_create_bootstrap_obj resouce_count=0!!\n");
    return -1;
  }
  if (object->objID > 0xFFFE || instance->instance_ID > 0xFFFE) {
    CFG_LOG(LWM2M_LOG_ERROR, "Invalid object/Instance id");
    return -1;
  }
  lwm2m_data_t *data = lwm2m_data_new(instance->no_resources);
  if (data == nullptr) {
    CFG_LOG(LWM2M_LOG_ERROR, "lwm2m_create_bootstrap_obj malloc failure!!\n");
    return -1;
  }
  const lwm2m_resource_info *r = instance->resource_info;
  for (uint16_t i = 0; i < instance->no_resources; i++, r = r->next) {
    if (r == nullptr) {
      CFG_LOG(LWM2M_LOG_ERROR, "/%d/%d: no_resources is %d but No.%d(base from 1) is empty\n", object->objID,
              instance->instance_ID, instance->no_resources, i + 1);
      lwm2m_data_free(instance->no_resources, data);
      return -1;
    }
    data[i].id = r->resource_id;
    // Texts and opaque values are copied: the records are freed here, the
    // application's buffers are its own.
    switch (r->type) {
      case LWM2M_TYPE_STRING:
        lwm2m_data_encode_nstring(reinterpret_cast<const char *>(r->value.as_buffer.buffer), r->value.as_buffer.length,
                                  &data[i]);
        break;
      case LWM2M_TYPE_OPAQUE:
        lwm2m_data_encode_opaque(r->value.as_buffer.buffer, r->value.as_buffer.length, &data[i]);
        break;
      case LWM2M_TYPE_INTEGER: lwm2m_data_encode_int(r->value.as_integer, &data[i]); break;
      case LWM2M_TYPE_FLOAT: lwm2m_data_encode_float(r->value.as_float, &data[i]); break;
      case LWM2M_TYPE_BOOLEAN: lwm2m_data_encode_bool(r->value.as_boolean, &data[i]); break;
      case LWM2M_TYPE_OBJECT_LINK: lwm2m_data_encode_objlink(r->value.as_objlink, &data[i]); break;
      default: break;  // left undefined: the create refuses it
    }
  }
  int rc = -1;
  if (lwm2m_list_find(object->instanceList, instance->instance_ID) != nullptr) {
    CFG_LOG(LWM2M_LOG_ERROR, "object instance /%d/%d already exist!! \n", object->objID, instance->instance_ID);
  } else if (object->createFunc != nullptr) {
    uint8_t code = object->createFunc(instance->instance_ID, instance->no_resources, data, object, 1);
    if (code == COAP_201_CREATED || (object->objID == 11 && code == 0)) {
      CFG_LOG(LWM2M_LOG_INFO, "create object /%d/%d success\n", object->objID, instance->instance_ID);
      rc = 0;
    } else {
      CFG_LOG(LWM2M_LOG_ERROR, "create object instance /%d/%d failed \n", object->objID, instance->instance_ID);
    }
  }
  lwm2m_data_free(instance->no_resources, data);
  return rc;
}

int lwm2m_config_BootstrapInfo(lwm2m_context_t *ctx, const lwm2m_object_info_v2 *objects) {
  for (const lwm2m_object_info_v2 *o = objects; o != nullptr; o = o->next) {
    lwm2m_object_t *obj = nullptr;
    if (ctx != nullptr && (o->object_ID <= 2 || o->object_ID == 11)) obj = lwm2m_find_object(ctx, o->object_ID);
    if (obj == nullptr) {
      CFG_LOG(LWM2M_LOG_ERROR, "lwm2m object is NULL\n");
      return -1;
    }
    CFG_LOG(LWM2M_LOG_INFO, "next object %d(instance:%d)\n", o->object_ID, o->no_instances);
    const lwm2m_instance_info_v2 *inst = o->instance_info;
    uint8_t count = static_cast<uint8_t>(o->no_instances);
    for (uint8_t i = 0; i < count; i++, inst = inst->next) {
      if (inst == nullptr) {
        CFG_LOG(LWM2M_LOG_ERROR, "instance number(%d) but No.%d is empty\n", count, i + 1);
        return -1;
      }
      CFG_LOG(LWM2M_LOG_INFO, "instance number(%d)\n", i + 1);
      if (lwm2m_create_bootstrap_obj(obj, inst) != 0) return -1;
    }
  }
  return 0;
}

int lwm2m_bootstrap_refresh(lwm2m_object_t *security, lwm2m_object_t *server, lwm2m_object_t *acl,
                            lwm2m_object_t *apn) {
  CFG_LOG(LWM2M_LOG_INFO, "object_getServers to refresh  server list ");
  if (object_getServers(lwm2m_client_context) != 0) {
    CFG_LOG(LWM2M_LOG_ERROR, "server refresh failure, cleanup bootstrap-info!!");
    lwm2m_bootstrap_objects_clear(security, server, acl, apn);
    lwm2m_pr_remove(LWM2M_SECURITY_PR_FILE);
    lwm2m_pr_remove(LWM2M_SERVER_PR_FILE);
    lwm2m_pr_remove(LWM2M_ACL_PR_FILE);
    lwm2m_pr_remove(LWM2M_APN_CONN_PR_FILE);
    return -1;
  }
  CFG_LOG(LWM2M_LOG_INFO, "set_bootstrap_context");
  // The new information is used by a fresh bootstrap.
  lwm2m_app_rebootstrap_check(1);
  return 0;
}

int lwm2m_client_config_request(const lwm2m_client_config_req *request) {
  lwm2m_context_t *ctx = lwm2m_client_context;
  lwm2m_object_t *sec = ctx ? lwm2m_find_object(ctx, 0) : nullptr;
  lwm2m_object_t *srv = ctx ? lwm2m_find_object(ctx, 1) : nullptr;
  lwm2m_object_t *acl = ctx ? lwm2m_find_object(ctx, 2) : nullptr;
  lwm2m_object_t *apn = ctx ? lwm2m_find_object(ctx, 11) : nullptr;
  if (ctx == nullptr || sec == nullptr || srv == nullptr || acl == nullptr || apn == nullptr || request == nullptr) {
    CFG_LOG(LWM2M_LOG_ERROR, "LwM2M client not initilized");
    return -13;
  }
  if (lwm2m_client_settings.lwm2m_startup_mode != 1) {
    CFG_LOG(LWM2M_LOG_ERROR, "Startup Mode is not ByApp(Mode=%d), Reject BootStrap Config",
            lwm2m_client_settings.lwm2m_startup_mode);
    return -8;
  }
  switch (request->kind) {
    case LWM2M_CFG_REQ_BOOTSTRAP_INFO: {
      if (sec->instanceList != nullptr) {
        CFG_LOG(LWM2M_LOG_ERROR, "Can't configure LwM2M with new configutation without factory reset the old ones");
        return -12;
      }
      CFG_LOG(LWM2M_LOG_INFO, "configure bootstrap info");
      int rc = lwm2m_config_BootstrapInfo(ctx, request->objects);
      if (rc != 0) {
        // half an application's information would start a client with it
        lwm2m_bootstrap_objects_clear(sec, srv, acl, apn);
      } else {
        rc = lwm2m_bootstrap_refresh(sec, srv, acl, apn);
      }
      if (rc != 0) {
        CFG_LOG(LWM2M_LOG_ERROR, "lwm2m_config_BootstrapInfo or object_getServers return failure %d", rc);
        return -2;
      }
      return 0;
    }
    case LWM2M_CFG_REQ_START:
      if (lwm2m_cfg_hooks.started != nullptr && *lwm2m_cfg_hooks.started) {
        CFG_LOG(LWM2M_LOG_ERROR, "Can't start LwM2M due to it is already started");
        return -13;
      }
      if (sec->instanceList == nullptr) {
        CFG_LOG(LWM2M_LOG_INFO, "start LwM2M without app-configure bootstrap-info, load from bootstrap.ini now!!");
        if (lwm2m_bootstrap_ini_load(sec, srv, acl, apn) != 1) {
          CFG_LOG(LWM2M_LOG_ERROR, "start LwM2M with bootstrap.ini failure");
          return -7;
        }
        if (lwm2m_bootstrap_refresh(sec, srv, acl, apn) != 0) return -2;
      }
      if (lwm2m_cfg_hooks.raise_start == nullptr) return -13;
      if (lwm2m_cfg_hooks.started != nullptr) *lwm2m_cfg_hooks.started = 1;
      CFG_LOG(LWM2M_LOG_INFO, "Start LwM2M");
      lwm2m_cfg_hooks.raise_start();
      return 0;
    case LWM2M_CFG_REQ_RESTART:
    case LWM2M_CFG_REQ_DEREG_RESTART:
      if (lwm2m_cfg_hooks.raise_restart == nullptr) return -13;
      if (request->kind == LWM2M_CFG_REQ_DEREG_RESTART) lwm2m_deregister(ctx);
      lwm2m_cfg_hooks.raise_restart();
      return 0;
    case LWM2M_CFG_REQ_FACTORY_RESET:
      if (lwm2m_cfg_hooks.raise_factory_reset == nullptr) return -13;
      lwm2m_cfg_hooks.raise_factory_reset();
      return 0;
    default:
      CFG_LOG(LWM2M_LOG_ERROR, "Not supported config type:%d", request->kind);
      return -8;
  }
}

void lwm2m_client_cfg_install(void) {
  lwm2m_services.get_server_uri = get_server_uri;
  lwm2m_services.get_serverobj_isbootstrapped = get_serverobj_isbootstrapped;
  lwm2m_services.update_isbootstrap_feild_for_security_instance = update_isbootstrap_feild_for_security_instance;
  lwm2m_services.read_persisted_version = lwm2m_read_persisted_version;
  lwm2m_neighbours.server_reg_trigger = lwm2m_server_reg_trigger;
}

}  // extern "C"
