// The application-ini layer: /mod/appcfg.ini parsed into the entry list,
// the [m2m] values, and the file rewritten from the list.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "efs.h"
#include "nimb_app_internal.h"
#include "nimb_appmng.h"
#include "nimb_os.h"

namespace {

nimbList_record *g_entries;
uint8_t g_run;
uint8_t g_delay;

char *dup_text(const char *s) {
  if (!s) return nullptr;
  size_t n = strlen(s) + 1;
  char *d = static_cast<char *>(nimb_os_malloc(n));
  if (d) memcpy(d, s, n);
  return d;
}

int32_t entry_compare(uintptr_t key, uintptr_t item) {
  auto *e = reinterpret_cast<nimb_app_ini_entry *>(item);
  return strcmp(reinterpret_cast<const char *>(key), e->name);
}

void entry_free(uintptr_t item) {
  auto *e = reinterpret_cast<nimb_app_ini_entry *>(item);
  nimb_os_free(e->name);
  nimb_os_free(e->args);
  nimb_os_free(e);
}

nimbList_callbacks g_entry_callbacks = {.compare = entry_compare, .free = entry_free};

// A piece of the file's text, read in place.
struct ini_piece {
  const char *p;
  size_t n;
  bool empty() const { return n == 0; }
  bool is(const char *word) const { return n == strlen(word) && memcmp(p, word, n) == 0; }
  // The offset of c, or n when the piece has none.
  size_t find(char c) const {
    const void *at = memchr(p, c, n);
    return at ? static_cast<size_t>(static_cast<const char *>(at) - p) : n;
  }
  ini_piece from(size_t a) const { return {p + a, n - a}; }
  ini_piece upto(size_t b) const { return {p, b}; }
};

bool all_of(ini_piece v, int (*pred)(int)) {
  for (size_t i = 0; i < v.n; i++)
    if (!pred(static_cast<unsigned char>(v.p[i]))) return false;
  return !v.empty();
}

// Decimal digits only: decimal; for the address also hexadecimal digits
// with an optional prefix (recognised past two characters); else 0. The
// value is terminated where it ends.
uint32_t value_of(ini_piece v, bool address) {
  if (v.empty()) return 0;
  if (all_of(v, isdigit)) return static_cast<uint32_t>(strtoul(v.p, nullptr, 10));
  if (!address) return 0;
  ini_piece digits = v;
  if (v.n > 2 && v.p[0] == '0' && (v.p[1] == 'x' || v.p[1] == 'X')) digits = v.from(2);
  if (all_of(digits, isxdigit)) return static_cast<uint32_t>(strtoul(digits.p, nullptr, 16));
  return 0;
}

// Stable exchange sort by the low 16 bits of the delay, signed: swaps
// only on strictly greater.
void sort_entries() {
  if (!g_entries) return;
  nimbList_lock(g_entries);
  for (nimbList_node *end = g_entries->tail; end && end != g_entries->head; end = end->prev) {
    for (nimbList_node *n = g_entries->head; n != end; n = n->next) {
      auto *a = reinterpret_cast<nimb_app_ini_entry *>(n->item);
      auto *b = reinterpret_cast<nimb_app_ini_entry *>(n->next->item);
      if (static_cast<int16_t>(a->delay) > static_cast<int16_t>(b->delay)) {
        uintptr_t t = n->item;
        n->item = n->next->item;
        n->next->item = t;
      }
    }
  }
  nimbList_unlock(g_entries);
}

bool ensure_list() {
  if (!g_entries) g_entries = nimbList_create(NIMBLIST_OWNS_ITEMS, &g_entry_callbacks);
  return g_entries != nullptr;
}

// The whole file in a block of the nimb pool, terminated; null when it
// cannot be read (or the pool has no room for it).
char *read_text(const char *path, uint32_t *length) {
  int fd = efs_open(path, EFS_O_RDONLY);
  if (fd < 0) return nullptr;
  char *text = nullptr;
  uint32_t used = 0;
  int32_t n;
  char buf[256];
  while ((n = efs_read(fd, buf, sizeof buf)) > 0) {
    auto *grown = static_cast<char *>(nimb_os_realloc(text, used + static_cast<uint32_t>(n) + 1));
    if (!grown) {
      n = -1;
      break;
    }
    text = grown;
    memcpy(text + used, buf, static_cast<size_t>(n));
    used += static_cast<uint32_t>(n);
  }
  efs_close(fd);
  if (n == 0 && !text) text = static_cast<char *>(nimb_os_malloc(1));
  if (n != 0 || !text) {
    nimb_os_free(text);
    return nullptr;
  }
  text[used] = '\0';
  *length = used;
  return text;
}

ini_piece trim(ini_piece s) {
  size_t a = 0, b = s.n;
  while (a < b && isspace(static_cast<unsigned char>(s.p[a]))) a++;
  while (b > a && isspace(static_cast<unsigned char>(s.p[b - 1]))) b--;
  return {s.p + a, b - a};
}

// Parses the text in place: each value is terminated where it ends (on the
// blank or line end behind it), so names and numbers are read from it as
// they stand.
bool parse(char *buffer, uint32_t length) {
  const ini_piece text{buffer, length};
  ini_piece section{buffer, 0};
  nimb_app_ini_entry *current = nullptr;
  size_t pos = 0;
  while (pos <= text.n) {
    const ini_piece rest = text.from(pos);
    const size_t end = pos + rest.find('\n');
    ini_piece line = trim(rest.upto(end - pos));
    pos = end + 1;
    if (line.empty() || line.p[0] == ';' || line.p[0] == '#') continue;
    if (line.p[0] == '[') {
      size_t close = line.find(']');
      if (close == line.n) return false;
      section = line.upto(close).from(1);
      current = nullptr;
      continue;
    }
    size_t eq = line.find('=');
    if (eq == line.n) return false;
    ini_piece key = trim(line.upto(eq)), value = trim(line.from(eq + 1));
    buffer[value.p + value.n - buffer] = '\0';
    const char *value_text = value.p;
    if (section.is("m2m")) {
      if (value.empty()) continue;
      if (key.is("run")) g_run = static_cast<uint8_t>(value_of(value, false));
      else if (key.is("delay")) g_delay = static_cast<uint8_t>(value_of(value, false));
    } else if (section.is("exe")) {
      if (key.is("name")) {
        if (value.empty()) { current = nullptr; continue; }
        uintptr_t found = 0;
        if (nimbList_findItem(g_entries, reinterpret_cast<uintptr_t>(value_text), &found) > 0) {
          current = reinterpret_cast<nimb_app_ini_entry *>(found);
          continue;
        }
        auto *e = static_cast<nimb_app_ini_entry *>(nimb_os_calloc(1, sizeof(nimb_app_ini_entry)));
        if (!e) return false;
        e->name = dup_text(value_text);
        if (!e->name || nimbList_add(g_entries, reinterpret_cast<uintptr_t>(e)) < 0) {
          nimb_os_free(e->name);
          nimb_os_free(e);
          return false;
        }
        current = e;
      } else if (current) {
        if (key.is("address")) current->address = value_of(value, true);
        else if (key.is("delay")) current->delay = value_of(value, false);
        else if (key.is("run")) current->run = static_cast<uint8_t>(value_of(value, false));
        else if (key.is("args")) {
          nimb_os_free(current->args);
          current->args = value.empty() ? nullptr : dup_text(value_text);
        }
      }
    }
  }
  return true;
}

// The file's text from the lists, as snprintf counts: the length it needs,
// written into out as far as size allows.
uint32_t render(char *out, uint32_t size) {
  uint32_t used = 0;
  auto put = [&](const char *fmt, auto... values) {
    const int n = snprintf(out ? out + used : nullptr, out && used < size ? size - used : 0, fmt, values...);
    used += static_cast<uint32_t>(n);
  };
  put("\r\n[m2m]\r\nrun=%u\r\ndelay=%u\r\n", static_cast<unsigned>(g_run), static_cast<unsigned>(g_delay));
  for (nimbList_node *n = g_entries ? g_entries->head : nullptr; n; n = n->next) {
    auto *e = reinterpret_cast<nimb_app_ini_entry *>(n->item);
    put("\r\n[exe]\r\nname=%s\r\naddress=0x%x\r\nargs=%s\r\ndelay=%u\r\nrun=%u\r\n", e->name,
        static_cast<unsigned>(e->address), e->args ? e->args : "", static_cast<unsigned>(e->delay),
        static_cast<unsigned>(e->run));
  }
  return used;
}

}  // namespace

extern "C" int nimb_appIni_read(void) { return nimb_appIni_read_checked() == 1 ? 1 : 0; }

// 1 read and parsed, 0 cannot be opened, -1 cannot be parsed.
int nimb_appIni_read_checked(void) {
  if (!ensure_list()) return 0;
  uint32_t length = 0;
  char *text = read_text(NIMB_APPMNG_INI, &length);
  if (!text) return 0;
  bool ok = parse(text, length);
  nimb_os_free(text);
  sort_entries();
  return ok ? 1 : -1;
}

extern "C" nimbList_record *nimb_appIni_getList(void) { return g_entries; }
extern "C" uint8_t nimb_appIni_getRun(void) { return g_run; }
extern "C" uint8_t nimb_appIni_getDelay(void) { return g_delay; }

extern "C" int nimb_appIni_write(void) {
  if (g_entries) nimbList_lock(g_entries);
  const uint32_t size = render(nullptr, 0) + 1;
  char *out = static_cast<char *>(nimb_os_malloc(size));
  const uint32_t length = out ? render(out, size) : 0;
  if (g_entries) nimbList_unlock(g_entries);
  if (!out) return 0;
  int fd = efs_open(NIMB_APPMNG_INI, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
  bool ok = fd >= 0 && efs_write(fd, out, length) == static_cast<int32_t>(length);
  if (fd >= 0) ok = efs_close(fd) == 0 && ok;
  nimb_os_free(out);
  return ok ? 1 : 0;
}

extern "C" int nimb_appIni_setM2m(uint8_t delay, uint8_t run) {
  if (delay > NIMB_APPMNG_RUN_DELAY_MAX ||
      (run != NIMB_APPMNG_RUN_NONE && run != NIMB_APPMNG_RUN_AT_ONCE && run != NIMB_APPMNG_RUN_AFTER_DELAY))
    return 0;
  nimb_appIni_read();
  g_delay = delay;
  g_run = run;
  return nimb_appIni_write();
}

extern "C" int nimb_appIni_appFileExists(const char *name) {
  if (!name) return 0;
  char path[128];
  if (snprintf(path, sizeof path, NIMB_APPMNG_DIR "/%s", name) >= static_cast<int>(sizeof path)) return 0;
  efs_stat_type st;
  return efs_stat(path, &st) == 0 ? 1 : 0;
}

extern "C" int32_t nimb_appIni_findApp(const char *name) {
  if (!name || !g_entries) return -1;
  return nimbList_find(g_entries, reinterpret_cast<uintptr_t>(name));
}

extern "C" nimb_app_ini_entry *nimb_appIni_getApp(const char *name) {
  if (!name || !g_entries) return nullptr;
  uintptr_t found = 0;
  if (nimbList_findItem(g_entries, reinterpret_cast<uintptr_t>(name), &found) <= 0) return nullptr;
  return reinterpret_cast<nimb_app_ini_entry *>(found);
}

extern "C" int nimb_appIni_addApp(const char *name, uint32_t address, const char *args, uint32_t delay, uint8_t run) {
  if (!name || !*name || !ensure_list()) return 0;
  nimb_app_ini_entry *e = nimb_appIni_getApp(name);
  if (!e) {
    if (!nimb_appIni_appFileExists(name)) return 0;
    e = static_cast<nimb_app_ini_entry *>(nimb_os_calloc(1, sizeof(nimb_app_ini_entry)));
    if (!e) return 0;
    e->name = dup_text(name);
    if (!e->name || nimbList_add(g_entries, reinterpret_cast<uintptr_t>(e)) < 0) {
      nimb_os_free(e->name);
      nimb_os_free(e);
      return 0;
    }
  }
  e->address = address;
  nimb_os_free(e->args);
  e->args = args && *args ? dup_text(args) : nullptr;
  e->delay = delay;
  e->run = run;
  sort_entries();
  return nimb_appIni_write();
}

extern "C" int nimb_appIni_setItem(const char *name, uint32_t item, uint32_t, uintptr_t value) {
  nimb_app_ini_entry *e = nimb_appIni_getApp(name);
  if (!e) return 0;
  switch (item) {
  case NIMB_APPINI_ITEM_ADDRESS: e->address = static_cast<uint32_t>(value); break;
  case NIMB_APPINI_ITEM_ARGS: {
    const char *text = reinterpret_cast<const char *>(value);
    char *copy = text && *text ? dup_text(text) : nullptr;
    if (text && *text && !copy) return 0;
    nimb_os_free(e->args);
    e->args = copy;
    break;
  }
  case NIMB_APPINI_ITEM_DELAY: e->delay = static_cast<uint32_t>(value); break;
  case NIMB_APPINI_ITEM_RUN: e->run = static_cast<uint8_t>(value); break;
  default: return 0;
  }
  return nimb_appIni_write();
}

extern "C" int nimb_appIni_removeApp(const char *name) {
  int32_t at = nimb_appIni_findApp(name);
  if (at < 0) return 0;
  if (nimbList_removeAt(g_entries, at) < 0) return 0;
  if (nimbList_count(g_entries) == 0) {
    nimbList_destroy(&g_entries);
    g_entries = nullptr;
    return efs_unlink(NIMB_APPMNG_INI) == 0 ? 1 : 0;
  }
  return nimb_appIni_write();
}

extern "C" void nimb_appIni_freeList(void) {
  if (g_entries) nimbList_destroy(&g_entries);
  g_entries = nullptr;
}

void nimb_appIni_reset_state(void) {
  nimb_appIni_freeList();
  g_run = 0;
  g_delay = 0;
}
