/* The print call of a loaded application: the format and the file name are
 * constants in the module's code, which kernel calls do not take, so they
 * go to the stack with the record; the kernel formats the line. */
#include <stdarg.h>

#include "hx_module.h"
#include "hx_print.h"
#include "zubo_diag.h"

static uint32_t copy_text(char *out, uint32_t cap, const char *text) {
  uint32_t n = 0;
  for (; text[n] && n + 1 < cap; n++) out[n] = text[n];
  out[n] = '\0';
  return n;
}

/* The conversion letters of a format, one for each argument word (%% takes
 * none); their number. */
static uint32_t conversions(const char *format, char *letters) {
  uint32_t count = 0;
  for (const char *p = format; *p && count < F3_MSG_MAX_ARGS; p++) {
    if (*p != '%') continue;
    if (p[1] == '%') {
      p++;
      continue;
    }
    while (p[1] && (p[1] == '-' || p[1] == '+' || p[1] == ' ' || p[1] == '#' || p[1] == '.' ||
                    (p[1] >= '0' && p[1] <= '9') || p[1] == 'h' || p[1] == 'l' || p[1] == 'z' || p[1] == 't'))
      p++;
    letters[count++] = p[1];
    if (!p[1]) break;
  }
  return count;
}

int32_t hx_print_at(const char *file, uint32_t line, const char *format, ...) {
  char text[HX_PRINT_FORMAT_MAX];
  char name[32];
  /* The kernel takes a %s text from the module's data or stack only: a
   * constant's words come here first, as the format's do. */
  char strings[HX_PRINT_FORMAT_MAX];
  char letters[F3_MSG_MAX_ARGS];
  copy_text(text, sizeof text, format);
  copy_text(name, sizeof name, file);
  const uint32_t count = conversions(text, letters);
  uint32_t args[10] = {0};
  uint32_t used = 0;
  va_list ap;
  va_start(ap, format);
  for (uint32_t i = 0; i < count; i++) {
    args[i] = va_arg(ap, uint32_t);
    if (letters[i] == 's' && args[i] && used < sizeof strings) {
      char *copy = strings + used;
      used += copy_text(copy, sizeof strings - used, (const char *)args[i]) + 1;
      args[i] = (uint32_t)copy;
    }
  }
  va_end(ap);
  f3_msg_const_full rec = {{(uint16_t)line, ZUBO_DIAG_APP_SSID, ZUBO_DIAG_APP_LEVEL, {text}}, name};
  return hx_kernel_call(ZUBO_DIAG_ID_MSG_SPRINTF, (uint32_t)&rec, count, args);
}
