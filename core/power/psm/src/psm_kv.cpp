// The key-value text files of the daemon ("KEY=VALUE" lines): a reader that
// keeps the lines newest first, so the last occurrence of a key in the file
// is the one found. Only the reader's own task sees its list: no lock.
#include <string.h>

#include "efs.h"
#include "psm_internal.h"

namespace {
constexpr uint32_t kGrow = 128;

void copy_cut(char *dst, const char *src, size_t n) {
  size_t len = n < PSM_KV_TEXT - 1 ? n : PSM_KV_TEXT - 1;
  memcpy(dst, src, len);
  dst[len] = 0;
}

// A line without "=" keeps its line feed in the key, so it matches nothing.
void split(const char *line, psm_kv_record *node) {
  while (*line == '=') line++;
  const char *eq = strchr(line, '=');
  if (!eq) {
    copy_cut(node->key, line, strlen(line));
    node->value[0] = 0;
    return;
  }
  copy_cut(node->key, line, (size_t)(eq - line));
  const char *v = eq + 1;
  const char *lf = strchr(v, '\n');
  copy_cut(node->value, v, lf ? (size_t)(lf - v) : strlen(v));
}
// Every new line goes before the first: the list runs from the file's end.
int before_first(const psm_kv_list_node *, const psm_kv_list_node *) { return 1; }

void free_record(psm_kv_list_node *node) { psm_os_free(node->data); }

int key_is(const psm_kv_list_node *node, const void *key) {
  return strcmp(static_cast<const psm_kv_record *>(node->data)->key, static_cast<const char *>(key)) == 0;
}
}  // namespace

int32_t psm_kv_atoi(const char *text) {
  if (!text) return 0;
  while (*text == ' ') text++;
  bool negative = false;
  if (*text == '-') {
    negative = true;
    text++;
  }
  uint32_t v = 0;
  for (; *text >= '0' && *text <= '9'; text++) v = v * 10u + (uint32_t)(*text - '0');
  return negative ? (int32_t)(0u - v) : (int32_t)v;
}

int32_t psm_kv_read_line(char **buffer, uint32_t *size, int fd) {
  if (!buffer || !size || fd < 0) return -1;
  uint32_t len = 0;
  bool any = false;
  for (;;) {
    char c;
    if (efs_read(fd, &c, 1) != 1) break;
    any = true;
    if (c == '\r') continue;
    if (len + 2 > *size || !*buffer) {
      char *grown = static_cast<char *>(psm_os_malloc(*size + kGrow));
      if (!grown) return -1;
      if (*buffer) {
        memcpy(grown, *buffer, len);
        psm_os_free(*buffer);
      }
      *buffer = grown;
      *size += kGrow;
    }
    (*buffer)[len++] = c;
    if (c == '\n') break;
  }
  if (!any) return -1;
  if (!*buffer) {  // only carriage returns
    *buffer = static_cast<char *>(psm_os_malloc(kGrow));
    if (!*buffer) return -1;
    *size = kGrow;
  }
  (*buffer)[len] = 0;
  return (int32_t)len;
}

psm_kv_list *psm_kv_file_load(const char *path) {
  if (!path) return nullptr;
  int fd = efs_open(path, EFS_O_RDONLY);
  if (fd < 0) return nullptr;
  psm_kv_list *list = psm_kv_list_create(nullptr, before_first, free_record, PSM_KV_LIST_OPT_ALLOCATED);
  if (!list) {
    efs_close(fd);
    return nullptr;
  }
  copy_cut(list->name, path, strlen(path));
  char *line = nullptr;
  uint32_t size = 0;
  while (psm_kv_read_line(&line, &size, fd) >= 0) {
    auto *record = static_cast<psm_kv_record *>(psm_os_malloc(sizeof(psm_kv_record)));
    if (!record) break;
    split(line, record);
    if (psm_kv_list_insert(list, record, nullptr, 0) != 0) {
      psm_os_free(record);
      break;
    }
  }
  if (line) psm_os_free(line);
  efs_close(fd);
  return list;
}

int psm_kv_get(psm_kv_list *list, const char *key, int kind, void *out) {
  if (!list || !key || !out) return 0;
  psm_kv_list_node *n = psm_kv_list_find(list, key_is, key);
  if (!n) return 0;
  const auto *r = static_cast<const psm_kv_record *>(n->data);
  if (kind == PSM_KV_INT) {
    *static_cast<int32_t *>(out) = psm_kv_atoi(r->value);
    return 1;
  }
  if (kind == PSM_KV_TEXT_KIND) {
    copy_cut(static_cast<char *>(out), r->value, strlen(r->value));
    return 1;
  }
  return 0;
}

void psm_kv_list_free(psm_kv_list *list) { psm_kv_list_destroy(list, nullptr); }
