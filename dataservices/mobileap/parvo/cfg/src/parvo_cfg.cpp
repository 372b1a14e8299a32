// The access point's key/value file. Every line read goes to the front of
// the list and a look-up takes the first match, so the last occurrence of a
// key in the file wins.
#include "parvo_cfg.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "efs_types.h"
#include "f3_msg.h"
#include "memheap.h"
#include "net_resolv.h"

// Filled by parvo_read_config_file and written out by parvo_write_config_file. A key missing from
// the file leaves its field as it was, so values from an earlier read survive a later one.
parvo_cfg_t parvo_cfg;

namespace {

constexpr uint32_t kLineStep = 128;
constexpr size_t kMaxAddrText = 32;

// New records go first (the order function puts every new node ahead).
int parvo_cfg_order(locked_list_node *, locked_list_node *) { return 1; }

// Used both as the list's own free function and by parvo_cfg_free. Clearing the pointer afterwards
// means a second call on the same node frees nothing.
void parvo_cfg_free_record(locked_list_node *node, locked_list *, uint32_t, void *) {
  if (node && node->data) {
    sys_free(node->data);
    node->data = nullptr;
  }
}

// The match is exact and case-sensitive, with no trimming. The wanted key must therefore be
// spelled as it stands in the file, blanks included.
int key_is(locked_list_node *node, void *key) {
  const auto *r = static_cast<const parvo_cfg_record *>(node->data);
  return r && strcmp(r->key, static_cast<const char *>(key)) == 0;
}

// Copies at most 127 characters and always ends the text, so the target needs n + 1 bytes, or 128
// when n may be larger. A key of 200 characters keeps its first 127.
void copy_cut(char *to, const char *from, size_t n) {
  if (n > PARVO_CFG_TEXT - 1) n = PARVO_CFG_TEXT - 1;
  memcpy(to, from, n);
  to[n] = '\0';
}

struct line_out {
  char text[PARVO_CFG_TEXT];
};

bool put_line(int fd, const char *key, const char *text) {
  line_out l;
  // snprintf returns the length the whole text would have had, not what fitted. The next line
  // therefore limits the count to the 127 characters the buffer can hold, and a negative result
  // writes nothing.
  const int n = snprintf(l.text, sizeof l.text, "%s=%s\n", key, text);
  const uint32_t len = n < 0 ? 0 : (static_cast<uint32_t>(n) < sizeof l.text ? static_cast<uint32_t>(n) : sizeof l.text - 1);
  return efs_write(fd, l.text, len) == static_cast<int32_t>(len);
}

bool put_int(int fd, const char *key, int32_t v) {
  // The longest value, "-2147483648", takes 11 characters and the terminator, so 16 bytes are
  // enough.
  char text[16];
  snprintf(text, sizeof text, "%d", static_cast<int>(v));
  return put_line(fd, key, text);
}

// The key names must match those looked up in parvo_read_config_file, or a written setting is not
// found again. The chain stops at the first line that fails, and the caller then sees false.
bool write_lines(int fd, const parvo_cfg_t &c) {
  return put_line(fd, "Tech", c.tech) && put_int(fd, "Profile", c.profile) && put_line(fd, "Gateway_IP", c.gateway) &&
         put_line(fd, "Subnet", c.subnet) && put_line(fd, "DHCP_Start", c.dhcp_start) &&
         put_line(fd, "DHCP_End", c.dhcp_end) && put_int(fd, "DHCP_Lease", c.lease) &&
         put_int(fd, "Autoconnect", c.autoconnect) && put_int(fd, "Roaming", c.roaming);
}

// Converts one address text. It fails only for a text that converts yet is longer than 32
// characters. A text that does not convert, an empty one for example, returns true and leaves the
// old v4 in place.
bool addr_of(const char *text, parvo_cfg_addr *a, const char *too_long) {
  a->family = 2;
  uint32_t v = 0;
  // net_inet_pton returns 0 on success here. The result goes to a local first, so a->v4 changes
  // only after both checks have passed.
  if (net_inet_pton(2, text, &v) == 0) {
    if (strlen(text) > kMaxAddrText) {
      F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_ERROR, "%s", too_long);
      return false;
    }
    a->v4 = v;
  }
  return true;
}

}  // namespace

// Reads one line byte by byte into a buffer that the caller passes in again for the next line and
// frees at the end. The line feed stays in the buffer but is not counted in the result:
// "Tech=Lte\n" returns 8. An empty line returns 0, and -1 means end of file, bad arguments or no
// memory.
extern "C" int32_t parvo_cfg_read_line(char **buf, uint32_t *cap, int fd) {
  if (!buf || !cap || fd < 0) return -1;
  if (!*buf) {
    *buf = static_cast<char *>(sys_malloc(kLineStep));
    if (!*buf) return -1;
    *cap = kLineStep;
  }
  uint32_t n = 0;
  // Tells an empty line from the end of the file, since n is 0 for a lone carriage return as well.
  bool any = false;
  for (;;) {
    char c;
    if (efs_read(fd, &c, 1) != 1) break;
    any = true;
    if (c == '\r') continue;
    // Room is needed for this character and the terminator. With 128 bytes the buffer grows when n
    // reaches 127, and again at 255, so a line of 300 characters ends in 384 bytes.
    if (n + 2 > *cap) {
      // The characters read so far stay in place as the buffer grows.
      char *bigger = static_cast<char *>(sys_malloc(*cap + kLineStep));
      if (!bigger) return -1;
      memcpy(bigger, *buf, n);
      sys_free(*buf);
      *buf = bigger;
      *cap += kLineStep;
    }
    (*buf)[n++] = c;
    if (c == '\n') break;
  }
  (*buf)[n] = '\0';
  if (!any) return -1;
  return static_cast<int32_t>(n && (*buf)[n - 1] == '\n' ? n - 1 : n);
}

// Returns null when the file cannot be opened or the list cannot be made. Otherwise the caller
// owns the list and releases it with parvo_cfg_free.
extern "C" locked_list *parvo_cfg_read_file(const char *path) {
  if (!path) return nullptr;
  const int fd = efs_open(path, EFS_O_RDWR);
  if (fd < 0) return nullptr;
  locked_list *list = locked_list_create(nullptr, parvo_cfg_order, parvo_cfg_free_record, LOCKED_LIST_OPT_ALLOCATED, 0);
  if (!list) {
    efs_close(fd);
    return nullptr;
  }
  copy_cut(list->name, path, strlen(path));
  // One buffer serves every line: the first read allocates it, longer lines enlarge it, and it is
  // freed once after the loop.
  char *line = nullptr;
  uint32_t cap = 0;
  for (;;) {
    const int32_t len = parvo_cfg_read_line(&line, &cap, fd);
    if (len < 0) break;
    auto *r = static_cast<parvo_cfg_record *>(sys_malloc(sizeof(parvo_cfg_record)));
    if (!r) break;
    memset(r, 0, sizeof *r);
    const char *eq = strchr(line, '=');
    if (eq) {
      copy_cut(r->key, line, static_cast<size_t>(eq - line));
      // The value's length comes from len, which leaves out the line feed. For "Tech=Lte\n", len
      // is 8 and "=" is at 4, so 8 - 5 = 3 characters are copied. Only the first "=" splits the
      // line.
      copy_cut(r->value, eq + 1, static_cast<size_t>(len) - static_cast<size_t>(eq + 1 - line));
    } else {
      // A line without "=" is a key of the whole line, its line feed too.
      copy_cut(r->key, line, strlen(line));
    }
    if (locked_list_insert(list, r, nullptr, 0, 0) != 0) {
      // The list did not take the record, so destroying the list would not free it.
      sys_free(r);
      break;
    }
  }
  if (line) sys_free(line);
  efs_close(fd);
  return list;
}

// Returns 1 when the key was found. Otherwise it returns 0 and leaves out untouched, which is how
// a default in the caller's variable survives. For a string, out must have room for 128 bytes.
extern "C" int parvo_cfg_get_value(locked_list *list, const char *key, int kind, void *out) {
  if (!list || !key || !out) return 0;
  locked_list_node *node = locked_list_find(list, key_is, const_cast<char *>(key));
  if (!node) return 0;
  const auto *r = static_cast<const parvo_cfg_record *>(node->data);
  // strtol skips leading blanks and yields 0 for a text without a number, so " 77" reads as 77.
  if (kind == PARVO_CFG_INT) *static_cast<int32_t *>(out) = static_cast<int32_t>(strtol(r->value, nullptr, 10));
  else copy_cut(static_cast<char *>(out), r->value, strlen(r->value));
  return 1;
}

extern "C" void parvo_cfg_free(locked_list *list) {
  if (list) locked_list_destroy(list, parvo_cfg_free_record);
}

extern "C" int parvo_read_config_file(void) {
  locked_list *list = parvo_cfg_read_file(PARVO_CFG_PATH);
  if (!list) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, " Unable to read config file ");
    return -1;
  }
  // parvo_cfg.tech has only 8 bytes while a look-up may write 128, so the value passes through
  // this larger buffer and is cut to 7 characters.
  char tech[PARVO_CFG_TEXT];
  if (parvo_cfg_get_value(list, "Tech", PARVO_CFG_STRING, tech)) copy_cut(parvo_cfg.tech, tech, sizeof parvo_cfg.tech - 1);
  parvo_cfg_get_value(list, "Profile", PARVO_CFG_INT, &parvo_cfg.profile);
  parvo_cfg_get_value(list, "Gateway_IP", PARVO_CFG_STRING, parvo_cfg.gateway);
  parvo_cfg_get_value(list, "Subnet", PARVO_CFG_STRING, parvo_cfg.subnet);
  parvo_cfg_get_value(list, "DHCP_Start", PARVO_CFG_STRING, parvo_cfg.dhcp_start);
  parvo_cfg_get_value(list, "DHCP_End", PARVO_CFG_STRING, parvo_cfg.dhcp_end);
  parvo_cfg_get_value(list, "DHCP_Lease", PARVO_CFG_INT, &parvo_cfg.lease);
  parvo_cfg_get_value(list, "Autoconnect", PARVO_CFG_INT, &parvo_cfg.autoconnect);
  parvo_cfg_get_value(list, "Roaming", PARVO_CFG_INT, &parvo_cfg.roaming);
  parvo_cfg_free(list);
  // The texts must be in place before they are converted. A failure returns -1, which makes
  // parvo_client_reg_cb write the default file.
  if (!addr_of(parvo_cfg.gateway, &parvo_cfg.gateway_addr, " Gateway ip should not be more than 32 bytes ") ||
      !addr_of(parvo_cfg.subnet, &parvo_cfg.subnet_addr, " Subnet mask should not be more than 32 bytes ") ||
      !addr_of(parvo_cfg.dhcp_start, &parvo_cfg.start_addr, " DHCP starting ip should not be more than 32 bytes ") ||
      !addr_of(parvo_cfg.dhcp_end, &parvo_cfg.end_addr, " DHCP ending ip  should not be more than 32 bytes "))
    return -1;
  F3_MSG(F3_SSID_DFLT, F3_LVL_MED, "parvo_read_config_file is successful ");
  return 0;
}

extern "C" int parvo_write_default_config(void) {
  if (efs_mkdir("/datatx/", 0777) != 0 && efs_errno != EFS_EEXIST) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "Unable to create dir /datatx/ in Alt EFS ");
    return -1;
  }
  const int fd = efs_open(PARVO_CFG_PATH, EFS_O_RDWR | EFS_O_CREAT, 0600);
  if (fd < 0) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "Error in opening file to write default config ");
    return -1;
  }
  // The zero initialisation supplies Autoconnect=0 and Roaming=0. These defaults reach parvo_cfg
  // only through the read-back below, which also converts the address texts.
  parvo_cfg_t d{};
  d.profile = 1;
  strcpy(d.tech, "Lte");
  strcpy(d.gateway, "192.168.225.1");
  strcpy(d.subnet, "255.255.255.0");
  strcpy(d.dhcp_start, "192.168.225.20");
  strcpy(d.dhcp_end, "192.168.225.60");
  d.lease = 43200;
  const bool written = write_lines(fd, d);
  efs_close(fd);
  // A short write would leave a file the next boot reads half of: the
  // defaults count as written only when every line went out.
  if (written && parvo_read_config_file() == 0) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_MED, "File read successful ");
    return 0;
  }
  F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "File read un-successful ");
  return -1;
}

extern "C" int parvo_write_config_file(void) {
  efs_unlink(PARVO_CFG_PATH);
  const int fd = efs_open(PARVO_CFG_PATH, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0600);
  if (fd < 0) return -1;
  const bool written = write_lines(fd, parvo_cfg);
  efs_close(fd);
  return written ? 0 : -1;
}
