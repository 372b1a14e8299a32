// Application logs: registration by name, one record per log call in the
// application's RAM buffer, flushed every few records to its file below a
// size bound that drops the oldest records, and the host's log commands.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "dravo.h"
#include "dravo_internal.h"
#include "efs.h"
#include "f3_msg.h"
#include "memheap.h"
#include "timetick.h"
#include "tx_api.h"
#include "txm_module.h"
#include "zubo_handles.h"
#include "zubo_registry.h"

namespace dravo {

logger_state g_logger;

namespace {

constexpr uint16_t kDirMode = 0777;

struct app_record {
  app_record *next;
  uint32_t handle;
  char name[DRAVO_NAME_MAX];
  // The module that registered the name: its name survives a restart of
  // the module, so the next start can register it again.
  char owner[DRAVO_NAME_MAX];
  uint16_t record_count;
  uint16_t flush_every;
  uint16_t max_size;
  vekt_mutex_t lock;
  char *buffer;
};

app_record *g_apps;
uint32_t g_handle_seed;

#define LOGF(...) F3_MSG_1(F3_SSID_DFLT, F3_LVL_HIGH, __VA_ARGS__)
#define LOG0(text) F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, text)
#define LOG2(...) F3_MSG_2(F3_SSID_DFLT, F3_LVL_HIGH, __VA_ARGS__)

app_record *find_name(const char *name) {
  for (app_record *a = g_apps; a; a = a->next)
    if (strncmp(a->name, name, DRAVO_NAME_MAX) == 0) return a;
  return nullptr;
}

app_record *find_handle(uint32_t handle) {
  for (app_record *a = g_apps; a; a = a->next)
    if (a->handle == handle) return a;
  return nullptr;
}

bool owned_by(const app_record *a, const char *owner) { return strncmp(a->owner, owner ? owner : "", DRAVO_NAME_MAX) == 0; }

// Handles are unique among registered records and bound to their owner,
// so a handle another application guesses is refused like an unknown one.
// The secure random source is the IP stack's, which lies above the
// diagnostic libraries, so the value is mixed from a counter and the system
// count; a guessed handle gains nothing, as the owner is checked too.
uint32_t draw_handle() {
  for (;;) {
    uint32_t x = ++g_handle_seed * 0x9E3779B9u ^ static_cast<uint32_t>(timetick_get_sclk64());
    x ^= x >> 16;
    x *= 0x85EBCA6Bu;
    x ^= x >> 13;
    if (x != 0 && !find_handle(x)) return x;
  }
}

void path_of(const app_record *a, char *out, uint32_t size) {
  snprintf(out, size, "/datatx/%s/%s.log", a->name, a->name);
}

// Drops the oldest record of text (up to and including the first 0x03);
// false when it holds none.
bool drop_oldest(char *text, uint32_t *length) {
  char *end = static_cast<char *>(memchr(text, DRAVO_RECORD_END, *length));
  if (!end) return false;
  const uint32_t n = static_cast<uint32_t>(end - text) + 1u;
  memmove(text, text + n, *length - n);
  *length -= n;
  text[*length] = 0;
  return true;
}

// The buffer's records appended to the file, under the record's lock.
void flush(app_record *a) {
  const uint32_t buffered = static_cast<uint32_t>(strlen(a->buffer));
  if (buffered == 0) {
    LOG0("No need to write in file ");
    return;
  }
  char path[2 * DRAVO_NAME_MAX + 16];
  path_of(a, path, sizeof path);
  int fd = efs_open(path, EFS_O_RDWR | EFS_O_CREAT, 0644);
  if (fd < 0) {
    LOGF("Error in file creation or opening %d error ", efs_errno);
    return;
  }
  char *work = static_cast<char *>(sys_malloc(a->max_size + 1u));
  if (!work) {
    LOG0("Memory allocation failure");
    efs_close(fd);
    return;
  }
  efs_stat_type st{};
  if (efs_fstat(fd, &st) != 0) {
    LOGF("Error %d in reading file stats ", efs_errno);
    sys_free(work);
    efs_close(fd);
    return;
  }
  if (st.st_size > a->max_size + 1u) {
    // Some other writer made it too large: it goes, and the buffer waits
    // for the next flush.
    LOG0("File size is greater than max capacity. Closing the old file.");
    sys_free(work);
    efs_close(fd);
    efs_unlink(path);
    return;
  }
  uint32_t kept = 0;
  while (kept < st.st_size) {
    const int32_t n = efs_read(fd, work + kept, st.st_size - kept);
    if (n < 0) {
      LOGF("Error %d in reading file ", efs_errno);
      sys_free(work);
      efs_close(fd);
      return;
    }
    if (n == 0) break;
    kept += static_cast<uint32_t>(n);
  }
  work[kept] = 0;
  while (kept + buffered > a->max_size) {
    if (!drop_oldest(work, &kept)) {
      LOG0("Cannot find the identifer. Dropping");
      sys_free(work);
      efs_close(fd);
      return;
    }
  }
  efs_close(fd);
  fd = efs_open(path, EFS_O_RDWR | EFS_O_CREAT | EFS_O_TRUNC, 0644);
  if (fd < 0) {
    LOGF("Error in file creation or opening. %d error", efs_errno);
    sys_free(work);
    return;
  }
  if (kept + buffered <= a->max_size) {
    const bool ok = (kept == 0 || efs_write(fd, work, kept) == static_cast<int32_t>(kept)) &&
                    efs_write(fd, a->buffer, buffered) == static_cast<int32_t>(buffered);
    if (ok) {
      a->buffer[0] = 0;
      LOG2("Bytes %d written to file %s", kept + buffered, 0);
    } else {
      LOGF("Error in writing file %d error", efs_errno);
    }
  }
  sys_free(work);
  efs_close(fd);
}

void add_record(app_record *a, const char *text, uint32_t length) {
  if (!text || length == 0) {
    LOGF("Invalid input parameters - handle [0x%x]", a ? a->handle : 0);
    return;
  }
  vekt_pimutex_lock(&a->lock);
  if (!a->buffer) {
    LOG0("Memory for logging not allocated ");
  } else if (length > a->max_size + 1u) {
    LOG0("Log buffer size is greater than max capacity. Dropping");
  } else {
    uint32_t used = static_cast<uint32_t>(strlen(a->buffer));
    bool room = true;
    while (used + length + 1u > a->max_size) {
      if (!drop_oldest(a->buffer, &used)) {
        LOG0("Cannot find the identifer Dropping");
        room = false;
        break;
      }
    }
    if (room) {
      memcpy(a->buffer + used, text, length);
      a->buffer[used + length] = static_cast<char>(DRAVO_RECORD_END);
      a->buffer[used + length + 1] = 0;
      if (++a->record_count >= a->flush_every) {
        char dir[DRAVO_NAME_MAX + 16];
        snprintf(dir, sizeof dir, "/datatx/%s", a->name);
        efs_mkdir("/datatx", kDirMode);
        efs_mkdir(dir, kDirMode);
        LOG0("Write to file called.");
        flush(a);
        a->record_count = 0;
      }
    }
  }
  vekt_pimutex_unlock(&a->lock);
}

// printf's conversions on 32-bit argument words: integers, characters and
// %%; a string or pointer argument is shown as its address, since an
// application's word is no pointer the firmware may follow.
uint32_t format_line(char *out, uint32_t size, const char *format, uint32_t nargs, const uint32_t *args) {
  uint32_t n = 0, next = 0;
  const auto put = [&](const char *s, uint32_t len) {
    for (uint32_t i = 0; i < len && n + 1 < size; i++) out[n++] = s[i];
  };
  for (const char *p = format; *p && n + 1 < size; p++) {
    if (*p != '%') {
      out[n++] = *p;
      continue;
    }
    char spec[16] = "%";
    uint32_t s = 1;
    ++p;
    while (*p && strchr("-+ #0", *p) && s < 6) spec[s++] = *p++;
    while (((*p >= '0' && *p <= '9') || *p == '.') && s < 12) spec[s++] = *p++;
    while (*p == 'l' || *p == 'h') p++;
    if (!*p) break;
    char text[48];
    int len = 0;
    const uint32_t v = next < nargs ? args[next] : 0;
    switch (*p) {
    case '%':
      put("%", 1);
      continue;
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'c':
    case 'o':
      spec[s++] = *p;
      spec[s] = 0;
      if (*p == 'd' || *p == 'i')
        len = snprintf(text, sizeof text, spec, static_cast<int32_t>(v));
      else
        len = snprintf(text, sizeof text, spec, v);
      break;
    default: // s, p and anything else
      len = snprintf(text, sizeof text, "0x%x", v);
      break;
    }
    next++;
    if (len > 0) put(text, static_cast<uint32_t>(len) < sizeof text ? static_cast<uint32_t>(len) : sizeof text - 1);
  }
  out[n] = 0;
  return n;
}

void forward_line(uint32_t length) {
  if (!g_logger.forward) return;
  send_frame(1, 5, 0, 0, reinterpret_cast<const uint8_t *>(g_logger.line), length);
}

} // namespace

bool logger_lock() {
  if (!g_logger.lock_ready) return false;
  return vekt_pimutex_lock(&g_logger.lock) == 0;
}

void logger_unlock() { vekt_pimutex_unlock(&g_logger.lock); }

bool name_ok(const char *name) {
  if (!name || !*name || strchr(name, '/')) return false;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  return strnlen(name, DRAVO_NAME_MAX) < DRAVO_NAME_MAX;
}

void log_config(uint8_t tid, const uint8_t *payload, uint32_t length) {
  const uint8_t *colon = payload ? static_cast<const uint8_t *>(memchr(payload, ':', length)) : nullptr;
  if (colon && static_cast<uint32_t>(colon - payload) < DRAVO_NAME_MAX && length - (colon - payload) >= 10) {
    char name[DRAVO_NAME_MAX];
    memcpy(name, payload, colon - payload);
    name[colon - payload] = 0;
    uint32_t flush_every, max_size;
    memcpy(&flush_every, colon + 1, 4);
    memcpy(&max_size, colon + 6, 4);
    app_record *a = name_ok(name) ? find_name(name) : nullptr;
    if (a) {
      vekt_pimutex_lock(&a->lock);
      if (flush_every & 0xFFFFu) a->flush_every = static_cast<uint16_t>(flush_every);
      if (max_size & 0xFFFFu) {
        char *fresh = static_cast<char *>(sys_malloc((max_size & 0xFFFFu) + 1u));
        if (fresh) {
          fresh[0] = 0;
          sys_free(a->buffer);
          a->buffer = fresh;
          a->max_size = static_cast<uint16_t>(max_size);
          a->record_count = 0;
          LOGF("Allocated memory for logging %d", a->max_size);
        }
      }
      vekt_pimutex_unlock(&a->lock);
    }
  }
  send_status(tid, DRAVO_OK);
}

bool log_pull_prepare(const char *name) {
  if (!name_ok(name)) return false;
  app_record *a = find_name(name);
  if (a) {
    vekt_pimutex_lock(&a->lock);
    flush(a);
    a->record_count = 0;
    vekt_pimutex_unlock(&a->lock);
  }
  return true;
}

} // namespace dravo

using namespace dravo;

extern "C" void dravo_logger_init(void) {
  if (!g_logger.lock_ready) {
    vekt_pimutex_init(&g_logger.lock);
    g_logger.lock_ready = true;
  }
  g_logger.forward = false;
  memset(g_logger.line, 0, sizeof g_logger.line);
}

extern "C" bool dravo_logger_ready(void) { return g_logger.lock_ready; }

namespace {

// The registration itself, under the logger's lock when it exists.
int32_t register_app(const char *owner, uint32_t *handle, const char *name) {
  if (app_record *a = find_name(name)) {
    // The name is another application's: its log is not handed over.
    if (!owned_by(a, owner)) {
      LOG0("DRAVO name registered by another application");
      return DRAVO_ERR_NAME_TAKEN;
    }
    *handle = a->handle;
    return 0;
  }
  auto *a = static_cast<app_record *>(sys_malloc(sizeof(app_record)));
  if (!a) {
    LOG0("Resource allocation failure");
    return DRAVO_ERR_NO_MEMORY;
  }
  memset(a, 0, sizeof *a);
  vekt_pimutex_init(&a->lock);
  strncpy(a->name, name, DRAVO_NAME_MAX - 1);
  strncpy(a->owner, owner ? owner : "", DRAVO_NAME_MAX - 1);
  a->handle = draw_handle();
  a->flush_every = DRAVO_FLUSH_EVERY;
  a->max_size = DRAVO_MAX_SIZE;
  vekt_pimutex_lock(&a->lock);
  a->buffer = static_cast<char *>(sys_malloc(a->max_size + 1u));
  if (!a->buffer) {
    // The record's lock is released before it is destroyed with the record.
    vekt_pimutex_unlock(&a->lock);
    vekt_pimutex_destroy(&a->lock);
    sys_free(a);
    LOG0("Resource allocation failure");
    return DRAVO_ERR_NO_MEMORY;
  }
  memset(a->buffer, 0, a->max_size + 1u);
  vekt_pimutex_unlock(&a->lock);
  a->next = g_apps;
  g_apps = a;
  *handle = a->handle;
  LOG2("Successfully registered the application and allocated handle[0x%x -> 0x%x]", (uintptr_t)a, a->handle);
  return 0;
}

// Unlinks and frees the caller's record of the handle, under the logger's
// lock when it exists.
int32_t deregister_app(const char *owner, uint32_t handle) {
  app_record **link = &g_apps;
  while (*link && !((*link)->handle == handle && owned_by(*link, owner))) link = &(*link)->next;
  app_record *a = *link;
  if (!a) return DRAVO_ERR_UNKNOWN_HANDLE;
  LOGF(" De-registering the application info pertaining to the handle[0x%x]", handle);
  *link = a->next;
  vekt_pimutex_lock(&a->lock);
  sys_free(a->buffer);
  vekt_pimutex_unlock(&a->lock);
  vekt_pimutex_destroy(&a->lock);
  sys_free(a);
  return 0;
}

} // namespace

extern "C" int32_t dravo_register(const char *owner, uint32_t *handle, const char *name) {
  if (!handle || !name || !name_ok(name)) return DRAVO_ERR_BAD_ARGUMENT;
  const bool locked = logger_lock();
  const int32_t rc = register_app(owner, handle, name);
  if (locked) logger_unlock();
  return rc;
}

extern "C" int32_t dravo_log(const char *owner, uint32_t handle, const char *format, uint32_t nargs,
                             const uint32_t *args) {
  if (handle == 0) {
    LOGF("Invalid input parameters - handle [0x%x]", handle);
    return 0;
  }
  if (!logger_lock()) return 0;
  app_record *a = find_handle(handle);
  if (!a || !owned_by(a, owner)) {
    LOGF("Invalid handle [0x%x] passed by the caller", handle);
  } else if (format) {
    const uint32_t n = format_line(g_logger.line, sizeof g_logger.line, format,
                                   nargs > DRAVO_ARGS_MAX ? DRAVO_ARGS_MAX : nargs, args);
    add_record(a, g_logger.line, n);
    forward_line(n);
  }
  logger_unlock();
  return 0;
}

extern "C" int32_t dravo_print(const char *format, uint32_t nargs, const uint32_t *args) {
  if (!format) return DRAVO_ERR_NULL_RECORD;
  if (!logger_lock()) return 0;
  const uint32_t n = format_line(g_logger.line, sizeof g_logger.line, format,
                                 nargs > DRAVO_ARGS_MAX ? DRAVO_ARGS_MAX : nargs, args);
  forward_line(n);
  logger_unlock();
  return 0;
}

extern "C" int32_t dravo_deregister(const char *owner, uint32_t handle) {
  if (handle == 0) return DRAVO_ERR_BAD_ARGUMENT;
  const bool locked = logger_lock();
  const int32_t rc = deregister_app(owner, handle);
  if (locked) logger_unlock();
  return rc;
}

extern "C" bool dravo_buffer_text(const char *name, char *out, uint32_t size) {
  app_record *a = name ? find_name(name) : nullptr;
  if (!a || !out || size == 0) return false;
  vekt_pimutex_lock(&a->lock);
  strncpy(out, a->buffer ? a->buffer : "", size - 1);
  out[size - 1] = 0;
  vekt_pimutex_unlock(&a->lock);
  return true;
}

namespace {

// The calling module's name, "" for a firmware thread.
const char *caller_name() {
  const auto *m = static_cast<const TXM_MODULE_INSTANCE *>(zubo_handles::caller_module());
  return m && m->txm_module_instance_name ? m->txm_module_instance_name : "";
}

// A zero-terminated string of the calling module's memory, at most max
// bytes with its terminator; false when it leaves the module's memory.
bool app_string(uint32_t address, char *out, uint32_t max) {
  const bool app = zubo_handles::caller_module() != nullptr;
  for (uint32_t i = 0; i < max; i++) {
    if (app && !zubo_handles::in_app_memory(address + i, 1)) return false;
    out[i] = *reinterpret_cast<const char *>(static_cast<uintptr_t>(address + i));
    if (!out[i]) return true;
  }
  out[max - 1] = 0;
  return true;
}

bool app_words(uint32_t address, uint32_t count, uint32_t *out) {
  if (zubo_handles::caller_module() && !zubo_handles::in_app_memory(address, count * 4u)) return false;
  memcpy(out, reinterpret_cast<const void *>(static_cast<uintptr_t>(address)), count * 4u);
  return true;
}

// The message record's third word is the format.
bool record_format(uint32_t record, char *out, uint32_t max) {
  uint32_t words[3];
  if (!record || !app_words(record, 3, words)) return false;
  return words[2] && app_string(words[2], out, max);
}

} // namespace

// Print: (record, count) and the arguments in the block's words; log:
// (handle, record), the count in the block's first word and the arguments
// after it.
extern "C" int32_t dravo_kcall_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2,
                                       uint32_t w3, uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8,
                                       uint32_t w9) {
  char format[DRAVO_LINE_MAX];
  const uint32_t block[10] = {w0, w1, w2, w3, w4, w5, w6, w7, w8, w9};
  switch (id) {
  case DRAVO_ID_PRINT: {
    if (!a1) return DRAVO_ERR_NULL_RECORD;
    if (!record_format(a1, format, sizeof format)) return DRAVO_ERR_NULL_RECORD;
    return dravo_print(format, a2 > DRAVO_ARGS_MAX ? DRAVO_ARGS_MAX : a2, block);
  }
  case DRAVO_ID_REGISTER: { // (out handle, name)
    char name[DRAVO_NAME_MAX + 1];
    if (!a1 || !a2) return DRAVO_ERR_BAD_ARGUMENT;
    if (zubo_handles::caller_module() && !zubo_handles::in_app_memory(a1, 4)) return DRAVO_ERR_BAD_ARGUMENT;
    if (!app_string(a2, name, sizeof name)) return DRAVO_ERR_BAD_ARGUMENT;
    uint32_t handle = 0;
    const int32_t rc = dravo_register(caller_name(), &handle, name);
    if (rc == 0) memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(a1)), &handle, 4);
    return rc;
  }
  case DRAVO_ID_LOG: {
    if (!a2) return DRAVO_ERR_NULL_RECORD;
    if (!record_format(a2, format, sizeof format)) return 0;
    return dravo_log(caller_name(), a1, format, w0 > DRAVO_ARGS_MAX ? DRAVO_ARGS_MAX : w0, block + 1);
  }
  case DRAVO_ID_DEREGISTER:
    return dravo_deregister(caller_name(), a1);
  default:
    return 1;
  }
}

extern "C" int dravo_kcall_register(void) {
  int rc = zubo_register_handler_range(DRAVO_ID_PRINT, DRAVO_ID_PRINT_COUNT, dravo_kcall_handler);
  if (rc == 0) rc = zubo_register_handler_range(DRAVO_ID_REGISTER, DRAVO_ID_LOG_COUNT, dravo_kcall_handler);
  return rc;
}
