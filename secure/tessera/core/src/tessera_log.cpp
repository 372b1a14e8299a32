// Logging through the environment object, filtered by the application's level
// mask, and the ways an application ends on an unrecoverable error.
#include <cstdio>

#include "tessera_internal.h"

namespace {

constexpr uint32_t kFormatBuf = 120;
constexpr uint32_t kLineBuf = 160;

int32_t tessera_emit(const char *format, va_list ap) {
  char line[kLineBuf];
  int n = std::vsnprintf(line, sizeof line, format, ap);
  if (n < 0) return n;
  uint32_t len = static_cast<uint32_t>(n) < kLineBuf - 1 ? static_cast<uint32_t>(n) : kLineBuf - 1;
  ObjectArg arg = tessera_buf(line, len);
  Object env = tessera_record()->env;
  if (env.invoke == nullptr) return Object_ERROR;
  return Object_invoke(env, 1, &arg, ObjectCounts_pack(1, 0, 0, 0));
}

}  // namespace

extern "C" {

uint32_t koru_log_set_mask(uint32_t mask) {
  tessera_record()->log_mask = static_cast<uint8_t>(mask & 0x1f);
  return mask & 0x1f;
}

uint32_t koru_log_get_mask(void) { return tessera_record()->log_mask; }

int32_t koru_vlog(uint32_t level, const char *format, va_list ap) {
  tessera_thread_record *t = tessera_record();
  if ((level & t->log_mask) == 0) return 0;
  const char *name = (t->props && t->props->TA_APP_NAME) ? t->props->TA_APP_NAME : "";
  char combined[kFormatBuf];
  // The application's name goes in as text, never as format: a '%' in it must
  // not consume the caller's arguments.
  char escaped[kFormatBuf];
  uint32_t e = 0;
  for (const char *p = name; *p && e + 2 < sizeof escaped; ++p) {
    if (*p == '%') escaped[e++] = '%';
    escaped[e++] = *p;
  }
  escaped[e] = '\0';
  int n = std::snprintf(combined, sizeof combined, "<%u>%s: %s", static_cast<unsigned>(level), escaped,
                        format);
  if (n < 0) return n;
  // A cut may leave a lone '%' at the end; it would read past the format.
  if (static_cast<uint32_t>(n) >= sizeof combined) {
    size_t len = sizeof combined - 1;
    size_t pct = 0;
    while (pct < len && combined[len - 1 - pct] == '%') ++pct;
    if (pct % 2) combined[len - 1] = '\0';
  }
  return tessera_emit(combined, ap);
}

int32_t koru_log(uint32_t level, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int32_t r = koru_vlog(level, format, ap);
  va_end(ap);
  return r;
}

int32_t koru_vlog_error(const char *format, va_list ap) { return koru_vlog(KORU_LOG_ERROR, format, ap); }

int32_t koru_printf(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int32_t r = tessera_emit(format, ap);
  va_end(ap);
  return r;
}

void koru_err_fatal(...) {
  int32_t code = -1;
  ObjectArg arg = tessera_buf(&code, sizeof code);
  Object env = tessera_record()->env;
  if (env.invoke) Object_invoke(env, 2, &arg, ObjectCounts_pack(1, 0, 0, 0));
  for (;;) {
  }
}

void TEE_Panic(uint32_t code) {
  koru_log(KORU_LOG_FAILURE, "[%s] PanicCode[0x%x]", "TEE_Panic", static_cast<unsigned>(code));
  koru_err_fatal();
}

void koru_abort(void) { koru_err_fatal(); }

}  // extern "C"
