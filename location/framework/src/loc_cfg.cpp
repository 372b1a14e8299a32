// The location configuration reader: a file, or a text buffer, of key =
// value lines offered to a caller's table of numeric settings.
#include "loc_cfg.h"

#include <limits.h>
#include <string.h>

#include "efs.h"
#include "fs_osal.h"
#include "loc_log.h"
#include "loc_os.h"

namespace {

int32_t g_debug_level = LOC_LEVEL_INFO;
int32_t g_timestamp = 0;

const loc_param_s_type kLogTable[] = {
    {"DEBUG_LEVEL", &g_debug_level, nullptr, 'n'},
    {"TIMESTAMP", &g_timestamp, nullptr, 'n'},
};

// Digits after optional leading spaces, up to the first non-digit. A value
// with no digit, or one past the 32-bit range, is not a number: storing 0
// for it would switch a setting off behind the writer's back.
bool to_int(const char *s, int32_t *out) {
  while (*s == ' ' || *s == '\t') s++;
  if (*s < '0' || *s > '9') return false;
  int64_t v = 0;
  for (; *s >= '0' && *s <= '9'; s++) {
    v = v * 10 + (*s - '0');
    if (v > INT32_MAX) return false;
  }
  *out = (int32_t)v;
  return true;
}

// The number of table entries that took the line.
int parse_line(char *line, const loc_param_s_type *table, uint32_t count) {
  if (line[0] == '#' || line[0] == '\r' || line[0] == '\n' || line[0] == '\0') return 0;
  char *pieces[2] = {nullptr, nullptr};
  int n = 0;
  // Runs of "=" count as one separator; a leading one is skipped.
  char *p = line;
  while (n < 2) {
    while (*p == '=') p++;
    if (!*p) break;
    pieces[n++] = p;
    while (*p && *p != '=') p++;
    if (!*p) break;
    *p++ = '\0';
  }
  if (n < 2) return 0;
  loc_util_trim_space(pieces[0]);
  loc_util_trim_space(pieces[1]);
  loc_param_v_type v{};
  v.param_name = pieces[0];
  v.param_str_value = pieces[1];
  v.param_int_valid = to_int(pieces[1], &v.param_int_value) ? 1 : 0;
  int taken = 0;
  for (uint32_t i = 0; i < count; i++)
    if (loc_set_config_entry(&table[i], &v) == 0) taken++;
  return taken;
}

void clear_set_flags(const loc_param_s_type *table, uint32_t count) {
  for (uint32_t i = 0; i < count; i++)
    if (table[i].param_set) *table[i].param_set = 0;
}

}  // namespace

int loc_set_config_entry(const loc_param_s_type *entry, const loc_param_v_type *line) {
  if (!entry || !line || !line->param_name || !entry->param_name) {
    LOC_LOGE("%s: INVALID config entry or parameter", __func__);
    return -1;
  }
  if (strcmp(entry->param_name, line->param_name) != 0 || !entry->param_ptr) return -1;
  if (entry->param_type == 's') {
    char *out = reinterpret_cast<char *>(entry->param_ptr);
    const char *text = line->param_str_value ? line->param_str_value : "";
    strncpy(out, text, LOC_MAX_PARAM_STRING - 1);
    out[LOC_MAX_PARAM_STRING - 1] = '\0';
    LOC_LOGD("%s: PARAM %s = %s", __func__, entry->param_name, out);
    if (entry->param_set) *entry->param_set = 1;
    return 0;
  }
  if (entry->param_type != 'n') {
    LOC_LOGE("%s: PARAM %s parameter type must be n or s", __func__, entry->param_name);
    return -1;
  }
  if (!line->param_int_valid) {
    LOC_LOGE("%s: PARAM %s value [%s] is not a number, kept %d", __func__, entry->param_name,
             line->param_str_value ? line->param_str_value : "", (int)*entry->param_ptr);
    return -1;
  }
  *entry->param_ptr = line->param_int_value;
  LOC_LOGD("%s: PARAM %s = %d", __func__, entry->param_name, (int)line->param_int_value);
  if (entry->param_set) *entry->param_set = 1;
  return 0;
}

int loc_read_conf_r(int fd, const loc_param_s_type *table, uint32_t count) {
  if (fd == -1) {
    LOC_LOGE("%s:%d]: ERROR: File pointer is NULL\n", __func__, __LINE__);
    return -1;
  }
  clear_set_flags(table, count);
  LOC_LOGD("%s:%d]: num_params: %d\n", __func__, __LINE__, (int)count);
  int64_t remaining = count;
  char line[LOC_MAX_LINE_LEN + 1];
  uint32_t len = 0;
  bool done = false;
  while (!done && remaining > 0) {
    char c = 0;
    int32_t got = efs_read(fd, &c, 1);
    if (got < 0) {
      LOC_LOGE("%s:%d]: efs_read returned -1 efs_errno=%d\n", __func__, __LINE__, (int)efs_errno);
      break;
    }
    if (got == 0) {
      LOC_LOGD("%s:%d]: efs_read returned 0\n", __func__, __LINE__);
      done = true;
      if (len == 0) break;
    } else {
      line[len++] = c;
      if (c != '\n' && len < LOC_MAX_LINE_LEN) continue;
    }
    line[len] = '\0';
    len = 0;
    remaining -= parse_line(line, table, count);
  }
  return 0;
}

void loc_read_conf(const char *path, const loc_param_s_type *table, uint32_t count) {
  LOC_LOGD("%s: Trying to open %s", __func__, path ? path : "");
  int fd = path ? efs_open(path, EFS_O_RDONLY) : -1;
  if (fd < 0) {
    LOC_LOGI("%s: cannot open %s, efs_errno %d", __func__, path ? path : "", (int)efs_errno);
  } else {
    LOC_LOGD("%s: using %s", __func__, path);
    if (table && count) {
      loc_read_conf_r(fd, table, count);
      efs_lseek(fd, 0, 0);
    }
    loc_read_conf_r(fd, kLogTable, sizeof kLogTable / sizeof kLogTable[0]);
    efs_close(fd);
  }
  loc_log_settings_set((uint32_t)g_debug_level, (uint32_t)g_timestamp);
}

int loc_update_conf(const char *text, int32_t length, const loc_param_s_type *table, uint32_t count) {
  if (!text || length <= 0 || !table || count == 0) return -1;
  char *copy = static_cast<char *>(sys_malloc((uint32_t)length + 1));
  if (!copy) return -1;
  memcpy(copy, text, (uint32_t)length);
  copy[length] = '\0';
  clear_set_flags(table, count);
  int64_t remaining = count;
  int lines = 0;
  char *p = copy;
  while (*p && remaining > 0) {
    char *end = strchr(p, '\n');
    if (end) *end = '\0';
    lines++;
    remaining -= parse_line(p, table, count);
    if (!end) break;
    p = end + 1;
  }
  sys_free(copy);
  return lines;
}

void loc_util_trim_space(char *text) {
  if (!text) {
    LOC_LOGE("%s: text is null", __func__);
    return;
  }
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  char *start = text;
  while (*start && space(*start)) start++;
  if (!*start) return;  // white space only: left as it is
  char *end = start + strlen(start) - 1;
  while (end > start && space(*end)) end--;
  size_t n = (size_t)(end - start) + 1;
  memmove(text, start, n);
  text[n] = '\0';
}

int loc_util_split_string(char *text, char **out, int max, char delimiter) {
  if (!text || !out) {
    LOC_LOGE("%s: missing text or result", __func__);
    return -1;
  }
  int n = 0;
  char *p = text;
  while (n < max) {
    out[n++] = p;
    char *d = strchr(p, delimiter);
    if (!d) break;
    *d = '\0';
    p = d + 1;
  }
  return n;
}

double loc_util_string_to_double(const char *text) {
  if (!text || !*text) {
    LOC_LOGE("%s: empty string", __func__);
    return 0;
  }
  const char *p = text;
  bool negative = *p == '-';
  if (negative) p++;
  double whole = 0, frac = 0, scale = 1;
  bool point = false, digit = false;
  for (uint32_t i = (uint32_t)(p - text); *p && i < 19; p++, i++) {
    if (*p == '.' && !point) {
      point = true;
    } else if (*p >= '0' && *p <= '9') {
      digit = true;
      if (point) {
        scale /= 10;
        frac += (*p - '0') * scale;
      } else {
        whole = whole * 10 + (*p - '0');
      }
    } else {
      LOC_LOGE("%s: [%s] is not a number", __func__, text);
      return 0;
    }
  }
  if (!digit) {
    LOC_LOGE("%s: [%s] is not a number", __func__, text);
    return 0;
  }
  double v = whole + frac;
  LOC_LOGD("loc_util_string_to_double: [%s] = %d.%d", text, (int)v, (int)((v - (int)v) * 1000000));
  return negative ? -v : v;
}

uint64_t loc_util_string_to_uint64(const char *text) {
  size_t n = text ? strlen(text) : 0;
  if (n == 0 || n > 19) {
    LOC_LOGE("%s: bad length", __func__);
    return 0;
  }
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) {
    if (text[i] < '0' || text[i] > '9') {
      LOC_LOGE("%s: [%s] is not a number", __func__, text);
      return 0;
    }
    v = v * 10 + (uint64_t)(text[i] - '0');
  }
  LOC_LOGD("loc_util_string_to_uint64 [%s] = 0x%x%x", text, (unsigned)(v >> 32), (unsigned)v);
  return v;
}

bool loc_util_uint64_to_string(uint64_t value, char *out, uint32_t size) {
  char digits[21];
  uint32_t n = 0;
  do {
    digits[n++] = (char)('0' + value % 10);
    value /= 10;
  } while (value && n < sizeof digits);
  if (n > 19 || n + 1 > size) {
    LOC_LOGE("%s: value too long", __func__);
    if (size) out[0] = '\0';
    return false;
  }
  for (uint32_t i = 0; i < n; i++) out[i] = digits[n - 1 - i];
  out[n] = '\0';
  return true;
}

char *loc_util_string_join(const char *a, const char *b) {
  size_t la = a ? strlen(a) : 0, lb = b ? strlen(b) : 0;
  char *s = static_cast<char *>(sys_malloc(la + lb + 1));
  if (!s) return nullptr;
  if (la) memcpy(s, a, la);
  if (lb) memcpy(s + la, b, lb);
  s[la + lb] = '\0';
  return s;
}

int loc_util_read_file(const char *path, uint8_t **buffer, uint32_t *size) {
  if (!path || !buffer || !size) {
    LOC_LOGE("SSL_cert_store: ssl_store_read_buffer_from_securefs_file failed!");
    return -1;
  }
  efs_stat_type st{};
  if (efs_stat(path, &st) != 0) {
    LOC_LOGE("SSL_cert_store: Reading EFS file failed");
    return -1;
  }
  uint32_t want = (uint32_t)st.st_size;
  uint8_t *b = static_cast<uint8_t *>(sys_malloc(want ? want : 1));
  if (!b) {
    LOC_LOGE("SSL_cert_store: ZUBO_ERR_NO_MEMORY ");
    return -3;
  }
  int fd = efs_open(path, EFS_O_RDONLY);
  int32_t got = fd >= 0 ? efs_read(fd, b, want) : -1;
  if (fd >= 0) efs_close(fd);
  if (got < 0 || (uint32_t)got != want) {
    sys_free(b);
    LOC_LOGE("SSL_cert_store: Reading EFS file error ");
    return -1;
  }
  *buffer = b;
  *size = want;
  return 0;
}
