// The IoT application's logger: one formatted line of at most 512 bytes as
// a diagnostic message of subsystem 65, with the caller's file and line.
#include <stdarg.h>
#include <stdio.h>

#include "f3_msg.h"
#include "iot_dss.h"

extern "C" void iotapp_log_printf(const char *file, int line, uint32_t level, const char *format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  const f3_msg_const_full rec = {{static_cast<uint16_t>(line), 65u, level, {"%s"}}, file};
  f3_msg_sprintf_n(&rec, 1, text);
}
