/* The samples' settings file (hx_settings.h): read through the file-system
 * kernel calls, then taken a line at a time. */
#include "hx_settings.h"

#include "fs_app.h"
#include "hx_module.h"

static int is_blank(char c) { return c == ' ' || c == '\t'; }

/* The loop needs no length check on b: take_line refuses control characters, so a holds no NUL and
   a shorter b mismatches at its terminator. The last test rejects a prefix: "hos" against "host"
   finds 't' where b should end. */
static int same_text(const char *a, uint32_t n, const char *b) {
  uint32_t i = 0;
  for (; i < n; i++)
    if (b[i] != a[i]) return 0;
  return b[n] == 0;
}

/* Copies a value into a text of max characters; 0 when it fits. */
static int take_text(char *to, uint32_t max, const char *v, uint32_t n) {
  /* Refusing before the first byte is copied keeps the default whole. */
  if (n > max) return -1;
  for (uint32_t i = 0; i < n; i++) to[i] = v[i];
  to[n] = 0;
  return 0;
}

static int take_port(uint32_t *to, const char *v, uint32_t n) {
  uint32_t port = 0;
  /* Five digits reach at most 99999, so the sum cannot wrap; the cap also refuses a zero-padded
     "000080". */
  if (n > 5) return -1;
  for (uint32_t i = 0; i < n; i++) {
    if (v[i] < '0' || v[i] > '9') return -1;
    port = port * 10 + (uint32_t)(v[i] - '0');
  }
  if (port == 0 || port > 65535) return -1;
  *to = port;
  return 0;
}

/* One line without its LF: 0 when taken (or nothing to take), -1 when
 * refused. */
static int take_line(hx_settings *s, const char *line, uint32_t n) {
  if (n && line[n - 1] == '\r') n--;
  uint32_t at = 0;
  while (at < n && is_blank(line[at])) at++;
  while (n > at && is_blank(line[n - 1])) n--;
  if (at == n || line[at] == '#') return 0;
  for (uint32_t i = at; i < n; i++)
    if ((unsigned char)line[i] < 0x20 && line[i] != '\t') return -1;
  /* The first '=' splits the line, so a value may itself contain one. */
  uint32_t eq = at;
  while (eq < n && line[eq] != '=') eq++;
  if (eq == n) return -1;
  uint32_t key_end = eq, v = eq + 1;
  while (key_end > at && is_blank(line[key_end - 1])) key_end--;
  while (v < n && is_blank(line[v])) v++;
  if (v == n) return -1;
  const char *key = line + at, *value = line + v;
  uint32_t key_n = key_end - at, value_n = n - v;
  if (same_text(key, key_n, "host")) return take_text(s->host, HX_SETTINGS_HOST_MAX, value, value_n);
  if (same_text(key, key_n, "apn")) return take_text(s->apn, HX_SETTINGS_APN_MAX, value, value_n);
  if (same_text(key, key_n, "port")) return take_port(&s->port, value, value_n);
  return -1;
}

/* The whole file into buf (one byte more than a file may have, to see a
 * longer one): the file system's status, or HX_SETTINGS_TOO_LONG. */
static int32_t read_file(const char *path, char *buf, uint32_t *length) {
  int32_t handle = -1;
  uint32_t open_args[10] = {(uint32_t)&handle};
  int32_t rc = hx_kernel_call(ZUBO_FS_OPEN, (uint32_t)path, 0, open_args);
  if (rc != ZUBO_FS_OK) return rc;
  uint32_t got = 0;
  while (got <= HX_SETTINGS_FILE_MAX) {
    int32_t done = 0;
    /* The 513th byte is the probe for a file that is too long: reaching it ends the loop, while a
       short read just goes round again for the rest. */
    uint32_t read_args[10] = {HX_SETTINGS_FILE_MAX + 1 - got, (uint32_t)&done};
    rc = hx_kernel_call(ZUBO_FS_READ, (uint32_t)handle, (uint32_t)(buf + got), read_args);
    if (rc != ZUBO_FS_OK || done <= 0) break;
    got += (uint32_t)done;
  }
  uint32_t none[10] = {0};
  hx_kernel_call(ZUBO_FS_CLOSE, (uint32_t)handle, 0, none);
  *length = got;
  if (rc == ZUBO_FS_OK && got > HX_SETTINGS_FILE_MAX) rc = HX_SETTINGS_TOO_LONG;
  return rc;
}

int32_t hx_settings_read(const char *path, hx_settings *s) {
  char buf[HX_SETTINGS_FILE_MAX + 1];
  uint32_t length = 0;
  s->refused_line = 0;
  s->file_status = read_file(path, buf, &length);
  /* No line is taken from a file that failed to read or ran too long, so the caller's values stay
     as they were. */
  if (s->file_status != ZUBO_FS_OK) return -1;
  uint32_t start = 0, number = 1;
  /* i runs up to length itself so that a last line without LF is taken too; the bound is tested
     first, so buf[length] is never read. */
  for (uint32_t i = 0; i <= length; i++) {
    if (i < length && buf[i] != '\n') continue;
    /* Lines after a refused one still take effect. */
    if (take_line(s, buf + start, i - start) != 0 && s->refused_line == 0) s->refused_line = number;
    start = i + 1;
    number++;
  }
  return s->refused_line ? -1 : 0;
}

int32_t hx_settings_ipv4(const char *text, uint32_t *addr) {
  uint32_t value = 0;
  const char *p = text;
  for (uint32_t i = 0; i < 4; i++) {
    uint32_t part = 0, digits = 0;
    /* A fourth digit is consumed just to be refused below, which keeps part within 9999. */
    for (; *p >= '0' && *p <= '9' && digits <= 3; p++, digits++) part = part * 10 + (uint32_t)(*p - '0');
    if (digits == 0 || digits > 3 || part > 255) return -1;
    value |= part << (8 * i);
    if (i < 3 && *p++ != '.') return -1;
  }
  if (*p != 0) return -1;
  *addr = value;
  return 0;
}
