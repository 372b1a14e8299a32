// The agent's INI text into its configuration record, through inih. A line
// is taken whole or not at all: a value that does not fit its field, a
// number outside its field's range and a line longer than inih's line
// buffer are refused and the field keeps what it had (inih alone would
// store the first part of an over-long line and parse its rest as a line of
// its own). Kept free of the OS so that the fuzz target runs it alone.
#include <ini.h>
#include <limits.h>
#include <stddef.h>
#include <string.h>

#include "ostra_lwm2m_appconfig.h"

#define CFG(section, key, type, field) {section, key, type, offsetof(lwm2m_client_config, field)}

extern "C" const lwm2m_config_key lwm2m_config_keys[] = {
    CFG("GENERAL", "AGENT_ID", LWM2M_CFG_U8, agent_id),
    CFG("GENERAL", "AGENT_RUN_OUT", LWM2M_CFG_U8, agent_run_out),
    CFG("GENERAL", "AGENT_DEV_INFO", LWM2M_CFG_U8, agent_dev_info),
    CFG("GENERAL", "DTLS_ENABLED", LWM2M_CFG_U8, dtls_enabled),
    CFG("GENERAL", "APN_CLASS", LWM2M_CFG_U8, apn_class),
    CFG("GENERAL", "APN_CLASS_KRV_VZW", LWM2M_CFG_U8, apn_class_krv_vzw),
    CFG("GENERAL", "OPERATOR", LWM2M_CFG_STRING, operator_name),
    CFG("GENERAL", "EP_NAME", LWM2M_CFG_STRING, ep_name),
    CFG("GENERAL", "EP_ID", LWM2M_CFG_U8, ep_id),
    CFG("GENERAL", "IDENTITY", LWM2M_CFG_STRING, identity),
    CFG("GENERAL", "EP_ID_NAME", LWM2M_CFG_U8, ep_id_name),
    CFG("GENERAL", "SECRET", LWM2M_CFG_STRING, secret),
    CFG("GENERAL", "EP_ID_VALUE", LWM2M_CFG_U8, ep_id_value),
    CFG("GENERAL", "USE_FACTORY_BS", LWM2M_CFG_U8, use_factory_bs),
    CFG("GENERAL", "SKIP_VZW_REPO", LWM2M_CFG_U8, skip_vzw_repo),
    CFG("GENERAL", "EP_NAME_MODE", LWM2M_CFG_U8, ep_name_mode),
    CFG("GENERAL", "SMS_IN_REG", LWM2M_CFG_U8, sms_in_reg),
    CFG("GENERAL", "FORCE_DM_LIFETIME", LWM2M_CFG_U8, force_dm_lifetime),
    CFG("GENERAL", "COAP_DEBUG_LEVEL", LWM2M_CFG_U8, coap_debug_level),
    CFG("GENERAL", "LWM2M_DEBUG_LEVEL", LWM2M_CFG_U8, lwm2m_debug_level),
    CFG("GENERAL", "DTLS_DEBUG_LEVEL", LWM2M_CFG_U8, dtls_debug_level),
    CFG("GENERAL", "LWM2M_DEBUG_FILE", LWM2M_CFG_U8, lwm2m_debug_file),
    CFG("GENERAL", "DTLS_MAX_ALERTS", LWM2M_CFG_U8, dtls_max_alerts),
    CFG("GENERAL", "ACL_ACTIVE", LWM2M_CFG_U8, acl_active),
    CFG("GENERAL", "ACL_TEST_ACTIVE", LWM2M_CFG_U8, acl_test_active),
    CFG("GENERAL", "LWM2MW_TEST_ACTIVE", LWM2M_CFG_U8, lwm2mw_test_active),
    CFG("SECURITY_OBJECT", "BOOT_SERVER_INST", LWM2M_CFG_U16, boot_server_inst),
    CFG("SECURITY_OBJECT", "BOOT_SECURITY_MODE", LWM2M_CFG_U8, boot_security_mode),
    CFG("SECURITY_OBJECT", "DM_SERVER_SMS_NUM", LWM2M_CFG_STRING, dm_server_sms_num),
    CFG("SECURITY_OBJECT", "BOOT_SHORT_SERVER_ID", LWM2M_CFG_STRING, boot_short_server_id),
    CFG("SECURITY_OBJECT", "BOOT_IS_BOOTSTRAPPED", LWM2M_CFG_U8, boot_is_bootstrapped),
    CFG("SECURITY_OBJECT", "BOOT_MAX_ATTEMPTS", LWM2M_CFG_U8, boot_max_attempts),
    CFG("SECURITY_OBJECT", "BOOT_ATTEMPT_TIMEOUT", LWM2M_CFG_U8, boot_attempt_timeout),
    CFG("SECURITY_OBJECT", "DM_SHORT_SERVER_ID", LWM2M_CFG_U8, dm_short_server_id),
    CFG("SERVER_OBJECT", "DM_LIFETIME_LOWER_BOUND", LWM2M_CFG_U32, dm_lifetime_lower_bound),
    CFG("SERVER_OBJECT", "DM_LIFETIME", LWM2M_CFG_U32, dm_lifetime),
    CFG("SERVER_OBJECT", "DM_DEFAULT_MIN_PERIOD", LWM2M_CFG_U32, dm_default_min_period),
    CFG("SERVER_OBJECT", "DM_DEFAULT_MAX_PERIOD", LWM2M_CFG_U32, dm_default_max_period),
    CFG("SERVER_OBJECT", "DM_DISABLE_TIMEOUT", LWM2M_CFG_U32, dm_disable_timeout),
    CFG("SERVER_OBJECT", "DM_NOTIFICATION_STORING", LWM2M_CFG_U8, dm_notification_storing),
    CFG("SERVER_OBJECT", "DM_MAX_ATTEMPTS", LWM2M_CFG_U8, dm_max_attempts),
    CFG("SERVER_OBJECT", "DM_ATTEMPT_TIMEOUT", LWM2M_CFG_U8, dm_attempt_timeout),
    CFG("SERVER_OBJECT", "DM_BINDING_MODE", LWM2M_CFG_STRING, dm_binding_mode),
    CFG("MISC_OBJECTS", "MISC_DEV_TYPE", LWM2M_CFG_STRING, misc_dev_type),
    CFG("MISC_OBJECTS", "MISC_ATCMD_SKIP_ECO", LWM2M_CFG_U8, misc_atcmd_skip_eco),
    CFG("MISC_OBJECTS", "MISC_ATCMD_INSTANCE", LWM2M_CFG_U8, misc_atcmd_instance),
    CFG("POWER", "PW_ADVANCE_TIME", LWM2M_CFG_U16, pw_advance_time),
    CFG("POWER", "PW_RELEASE_TIME", LWM2M_CFG_U16, pw_release_time),
    {"END_CONFIG", "", 0, 0},
};

namespace {

// Field sizes of the string keys, by position.
size_t string_size(uint32_t position) {
  struct sized {
    uint32_t position;
    size_t size;
  };
  static const sized kSizes[] = {
      {offsetof(lwm2m_client_config, operator_name), sizeof(lwm2m_client_config::operator_name)},
      {offsetof(lwm2m_client_config, ep_name), sizeof(lwm2m_client_config::ep_name)},
      {offsetof(lwm2m_client_config, identity), sizeof(lwm2m_client_config::identity)},
      {offsetof(lwm2m_client_config, secret), sizeof(lwm2m_client_config::secret)},
      {offsetof(lwm2m_client_config, dm_server_sms_num), sizeof(lwm2m_client_config::dm_server_sms_num)},
      {offsetof(lwm2m_client_config, boot_short_server_id), sizeof(lwm2m_client_config::boot_short_server_id)},
      {offsetof(lwm2m_client_config, dm_binding_mode), sizeof(lwm2m_client_config::dm_binding_mode)},
      {offsetof(lwm2m_client_config, misc_dev_type), sizeof(lwm2m_client_config::misc_dev_type)},
  };
  for (const auto &s : kSizes)
    if (s.position == position) return s.size;
  return 0;
}

const char *const kCustomizations[LWM2M_CUSTOMIZATIONS] = {"VZW", "ATT", "TMO", "OSTRA", "TESTFEST", "CUSTOM"};

struct parse_state {
  lwm2m_client_config *values;
  lwm2m_config_refused_fn refused;
  void *user;
  const char *at;
  const char *end;
  int32_t line;
};

void refuse(parse_state *st, int32_t why, const char *section, const char *key) {
  if (st->refused) st->refused(st->user, st->line, why, section, key);
}

bool in_range(uint8_t type, int64_t v) {
  switch (type) {
    case LWM2M_CFG_S8: return v >= INT8_MIN && v <= INT8_MAX;
    case LWM2M_CFG_U8: return v >= 0 && v <= UINT8_MAX;
    case LWM2M_CFG_S16: return v >= INT16_MIN && v <= INT16_MAX;
    case LWM2M_CFG_U16: return v >= 0 && v <= UINT16_MAX;
    case LWM2M_CFG_S32: return v >= INT32_MIN && v <= INT32_MAX;
    case LWM2M_CFG_U32: return v >= 0 && v <= UINT32_MAX;
    default: return false;
  }
}

int handler(void *user, const char *section, const char *name, const char *value) {
  auto *st = static_cast<parse_state *>(user);
  return configIniHandler(st, section, name, value);
}

// inih's reader: one line a call, at most num - 1 bytes with its line
// feed. A longer line, or one holding a NUL byte, goes to inih as a line
// that is no key (so no handler call) and is reported here.
char *reader(char *str, int num, void *stream) {
  auto *st = static_cast<parse_state *>(stream);
  if (st->at >= st->end || num < 3) return nullptr;
  st->line++;
  const char *eol = static_cast<const char *>(memchr(st->at, '\n', static_cast<size_t>(st->end - st->at)));
  const char *next = eol ? eol + 1 : st->end;
  size_t n = static_cast<size_t>(next - st->at);
  bool too_long = n > static_cast<size_t>(num - 1);
  bool has_nul = memchr(st->at, 0, n) != nullptr;
  if (too_long || has_nul) {
    refuse(st, too_long ? LWM2M_CFG_TOO_LONG : LWM2M_CFG_MALFORMED, "", "");
    st->at = next;
    strcpy(str, "\x01\n");
    return str;
  }
  memcpy(str, st->at, n);
  str[n] = 0;
  st->at = next;
  return str;
}

}  // namespace

extern "C" void lwm2m_config_defaults(lwm2m_client_config *v) {
  memset(v, 0, sizeof *v);
  v->agent_id = 7;
  v->polling_period = 10;
  v->apn_class = 2;
  v->apn_class_krv_vzw = 3;
  v->dtls_enabled = 1;
  strcpy(v->operator_name, "VZW");
  v->use_factory_bs = 1;
  v->sms_in_reg = 1;
  v->dtls_max_alerts = 12;
  v->acl_active = 1;
  strcpy(v->boot_short_server_id, "102");
  v->boot_max_attempts = 2;
  v->boot_attempt_timeout = 120;
  v->dm_lifetime_lower_bound = 12;
  v->dm_lifetime = 300;
  v->dm_default_max_period = 86400;
  v->dm_disable_timeout = 86400;
  v->dm_notification_storing = 1;
  v->dm_max_attempts = 5;
  v->dm_attempt_timeout = 30;
  strcpy(v->dm_binding_mode, "UQ");
  strcpy(v->misc_dev_type, "Cellular module");
  v->misc_atcmd_instance = 2;
  v->pw_advance_time = 7;
  v->pw_release_time = 20;
}

extern "C" int32_t parseConfigNumber(const char *text, int64_t *value) {
  if (!text || !value) return -1;
  const char *p = text;
  while (*p == ' ' || *p == '\t') p++;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return -1;
  int64_t v = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    v = v * 10 + (*p - '0');
    if (v > static_cast<int64_t>(UINT32_MAX) + 1) return -2;  // beyond any field; the rest need not be read
  }
  v = negative ? -v : v;
  if (v < INT32_MIN || v > static_cast<int64_t>(UINT32_MAX)) return -2;
  *value = v;
  return 0;
}

extern "C" int configIniHandler(void *user, const char *section, const char *name, const char *value) {
  auto *st = static_cast<parse_state *>(user);
  if (!section || !name || !value) return 0;
  const lwm2m_config_key *row = lwm2m_config_keys;
  for (; strcmp(row->section, "END_CONFIG") != 0; row++)
    if (strcmp(row->section, section) == 0 && strcmp(row->key, name) == 0) break;
  if (strcmp(row->section, "END_CONFIG") == 0) {
    refuse(st, LWM2M_CFG_UNKNOWN_KEY, section, name);
    return 0;
  }
  auto *field = reinterpret_cast<uint8_t *>(st->values) + row->position;
  if (row->type == LWM2M_CFG_STRING) {
    size_t size = string_size(row->position);
    size_t n = strlen(value);
    if (n >= size) {
      refuse(st, LWM2M_CFG_TOO_LONG, section, name);
      return 0;
    }
    memcpy(field, value, n + 1);
    return 1;
  }
  if (row->type > LWM2M_CFG_U32) return 1;  // float and unknown codes are not stored
  int64_t v = 0;
  int32_t parsed = parseConfigNumber(value, &v);
  if (parsed != 0) {
    refuse(st, parsed == -2 ? LWM2M_CFG_OUT_OF_RANGE : LWM2M_CFG_BAD_NUMBER, section, name);
    return 0;
  }
  if (!in_range(row->type, v)) {
    refuse(st, LWM2M_CFG_OUT_OF_RANGE, section, name);
    return 0;
  }
  switch (row->type) {
    case LWM2M_CFG_S8:
    case LWM2M_CFG_U8: *field = static_cast<uint8_t>(v); break;
    case LWM2M_CFG_S16:
    case LWM2M_CFG_U16: {
      uint16_t w = static_cast<uint16_t>(v);
      memcpy(field, &w, sizeof w);
      break;
    }
    default: {
      uint32_t w = static_cast<uint32_t>(v);
      memcpy(field, &w, sizeof w);
      break;
    }
  }
  return 1;
}

extern "C" int32_t lwm2m_config_parse(lwm2m_client_config *values, const char *text, size_t length,
                                      lwm2m_config_refused_fn refused, void *user) {
  if (!values || (!text && length)) return -1;
  parse_state st{values, refused, user, text, text + length, 0};
  return ini_parse_stream(reader, &st, handler, &st);
}

extern "C" void lwm2m_config_finish(lwm2m_client_config *v, const char *default_customization_name) {
  const lwm2m_config_key *row = lwm2m_config_keys;
  for (; strcmp(row->section, "END_CONFIG") != 0; row++) {
    if (row->type != LWM2M_CFG_STRING) continue;
    char *s = reinterpret_cast<char *>(v) + row->position;
    for (size_t i = 0, n = strlen(s); i < n; i++)
      if (s[i] == '\r' || s[i] == '\n') s[i] = 0;
  }
  for (uint8_t i = 0; i < LWM2M_CUSTOMIZATIONS; i++) {
    if (strcmp(v->operator_name, kCustomizations[i]) == 0) {
      v->customization = i;
      break;
    }
  }
  if (v->customization == LWM2M_CUSTOM_OSTRA && default_customization_name &&
      strcmp(default_customization_name, "VZW") == 0)
    v->apn_class = v->apn_class_krv_vzw;
}
