// The key-value text files of the daemon ("KEY=VALUE" lines): a reader that
// keeps the lines newest first, so the last occurrence of a key in the file
// is the one found.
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
void split(const char *line, psm_kv_node *node) {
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
  auto *list = static_cast<psm_kv_list *>(psm_os_malloc(sizeof(psm_kv_list)));
  if (!list) {
    efs_close(fd);
    return nullptr;
  }
  memset(list, 0, sizeof *list);
  copy_cut(list->name, path, strlen(path));
  char *line = nullptr;
  uint32_t size = 0;
  while (psm_kv_read_line(&line, &size, fd) >= 0) {
    auto *node = static_cast<psm_kv_node *>(psm_os_malloc(sizeof(psm_kv_node)));
    if (!node) break;
    split(line, node);
    node->next = list->head;
    list->head = node;
    list->count++;
  }
  if (line) psm_os_free(line);
  efs_close(fd);
  return list;
}

int psm_kv_get(const psm_kv_list *list, const char *key, int kind, void *out) {
  if (!list || !key || !out) return 0;
  for (const psm_kv_node *n = list->head; n; n = n->next) {
    if (strcmp(n->key, key) != 0) continue;
    if (kind == PSM_KV_INT) {
      *static_cast<int32_t *>(out) = psm_kv_atoi(n->value);
      return 1;
    }
    if (kind == PSM_KV_TEXT_KIND) {
      copy_cut(static_cast<char *>(out), n->value, strlen(n->value));
      return 1;
    }
    return 0;
  }
  return 0;
}

void psm_kv_list_free(psm_kv_list *list) {
  if (!list) return;
  for (psm_kv_node *n = list->head; n;) {
    psm_kv_node *next = n->next;
    psm_os_free(n);
    n = next;
  }
  psm_os_free(list);
}
