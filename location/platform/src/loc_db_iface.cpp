// Key-and-value databases of the location stack: text files of
// "key=value\n" lines, read and rewritten whole (they are a few lines long).
#include <stdio.h>
#include <string.h>

#include "efs.h"
#include "loc_log.h"
#include "loc_os.h"
#include "loc_platform.h"
#include "tx_api.h"
#include "tx_port.h"

namespace {

// One lock for every database: a rewrite is a read, a second file and a
// rename, and two writers at once (the Spry client's tasks) would share
// the one ".new" file and each write back what it read, losing the
// other's item and the lines that were written before the other came.
// Reads take it too, so that none reads a file that is being replaced.
loc_os_mutex g_db_lock;
ULONG g_db_lock_run;  // the kernel run it was made in (tests boot several)

struct db_guard {
  db_guard() {
    // Masked, nothing else runs between the test and the making.
    const UINT posture = tx_interrupt_control(TX_INT_DISABLE);
    if (g_db_lock_run != tx_port_run_count()) {
      loc_os_mutex_init(&g_db_lock);
      g_db_lock_run = tx_port_run_count();
    }
    tx_interrupt_control(posture);
    loc_os_mutex_lock(&g_db_lock);
  }
  ~db_guard() { loc_os_mutex_unlock(&g_db_lock); }
  db_guard(const db_guard &) = delete;
  db_guard &operator=(const db_guard &) = delete;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool bad_text(const char *s) { return strchr(s, '=') || strchr(s, '\n'); }

// The whole file, NUL-terminated, in a heap buffer (the caller frees it);
// null for a missing, empty or short file. size gets the file's length.
char *read_whole(const char *file, uint32_t *size) {
  int32_t n = LocFSIface_getFileSize(file);
  if (n < 1) return nullptr;
  char *b = static_cast<char *>(sys_malloc((uint32_t)n + 1));
  if (!b) return nullptr;
  if (LocFSIface_readFile(b, (uint32_t)n + 1, (uint32_t)n, file) < (uint32_t)n) {
    sys_free(b);
    return nullptr;
  }
  b[n] = 0;
  *size = (uint32_t)n;
  return b;
}

// A copy of text without blanks, tabs, CRs and LFs at either end.
char *trimmed(const char *text) {
  while (*text && is_space(*text)) text++;
  size_t n = strlen(text);
  while (n && is_space(text[n - 1])) n--;
  char *t = static_cast<char *>(sys_malloc(n + 1));
  if (!t) return nullptr;
  memcpy(t, text, n);
  t[n] = 0;
  return t;
}

}  // namespace

const char *LocDBIface_searchKey(const char *buffer, uint32_t length, const char *key) {
  if (!buffer || !key) return nullptr;
  const char *end = buffer + length;
  const size_t klen = strlen(key);
  const char *p = buffer;
  while (p < end) {
    while (p < end && is_space(*p)) p++;
    const char *eq = static_cast<const char *>(memchr(p, '=', (size_t)(end - p)));
    if (!eq) return nullptr;
    if ((size_t)(eq - p) == klen && memcmp(p, key, klen) == 0) return p;
    const char *lf = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
    if (!lf) return nullptr;
    p = lf + 1;
  }
  return nullptr;
}

int LocDBIface_read(const char *file, const char *key, char *value, uint32_t capacity) {
  if (!file || !key || !value || capacity == 0) return -1;
  if (bad_text(key)) {
    LOC_LOGE("invalid key [%s]", key);
    return -1;
  }
  db_guard hold;
  uint32_t size = 0;
  char *b = read_whole(file, &size);
  if (!b) return -1;
  int rc = -1;
  const char *line = LocDBIface_searchKey(b, size, key);
  if (line) {
    const char *v = line + strlen(key) + 1;  // past the "="
    const char *end = b + size;
    while (v < end && is_space(*v)) v++;
    const char *lf = static_cast<const char *>(memchr(v, '\n', (size_t)(end - v)));
    if (lf) {
      const char *e = lf;
      while (e > v && is_space(e[-1])) e--;
      const size_t n = (size_t)(e - v) < capacity - 1 ? (size_t)(e - v) : capacity - 1;
      memcpy(value, v, n);
      value[n] = 0;
      rc = 0;
    }
  }
  sys_free(b);
  return rc;
}

int LocDBIface_write(const char *file, const char *key, const char *value) {
  if (!file || !key || !value) return -1;
  char *k = trimmed(key);
  char *v = trimmed(value);
  int rc = -1;
  char *entry = nullptr;
  char *old = nullptr;
  if (!k || !v) goto out;
  if (strcmp(k, key) != 0 || strcmp(v, value) != 0) LOC_LOGD("Trimmed spaces from [%s]", key);
  if (!*k || !*v || bad_text(k) || bad_text(v)) {
    LOC_LOGE("db file (%s): invalid entry [%s]=[%s]", file, k, v);
    goto out;
  }
  {
    const size_t n = strlen(k) + strlen(v) + 2;
    entry = static_cast<char *>(sys_malloc(n + 1));
    if (!entry) goto out;
    snprintf(entry, n + 1, "%s=%s\n", k, v);
    LOC_LOGD("db file (%s), entry (%s)", file, entry);
    db_guard hold;
    uint32_t size = 0;
    old = read_whole(file, &size);
    const char *at = old ? LocDBIface_searchKey(old, size, k) : nullptr;
    if (!at) {
      // A file that cannot be read whole is not appended to: the entry
      // would land after lines a later read could not see past.
      if (!old && LocFSIface_getFileSize(file) > 0) goto out;
      rc = LocFSIface_writeFile(entry, (uint32_t)n, file, true) == n ? 0 : -1;
      goto out;
    }
    const char *lf = static_cast<const char *>(memchr(at, '\n', (size_t)(old + size - at)));
    if (!lf) goto out;
    // The new image goes to a second file that then replaces the old one
    // in one rename, so a power cut leaves the old set or the new one,
    // never a file holding only the lines before the entry.
    char tmp[EFS_PATH_MAX + 8];
    if (snprintf(tmp, sizeof tmp, "%s.new", file) >= (int)sizeof tmp) goto out;
    efs_unlink(tmp);
    const uint32_t before = (uint32_t)(at - old);
    const uint32_t after = (uint32_t)(old + size - (lf + 1));
    if (before && LocFSIface_writeFile(old, before, tmp, true) != before) goto drop;
    if (LocFSIface_writeFile(entry, (uint32_t)n, tmp, true) != n) goto drop;
    if (after && LocFSIface_writeFile(lf + 1, after, tmp, true) != after) goto drop;
    if (efs_rename(tmp, file) != 0) goto drop;
    rc = 0;
    goto out;
  drop:
    efs_unlink(tmp);
  }
out:
  sys_free(old);
  sys_free(entry);
  sys_free(k);
  sys_free(v);
  return rc;
}
