/* The data services' log lines: one formatted F3 message a line, named after
 * the calling source file. A tap sees each line's text as sent. */
#ifndef DS_LOG_H
#define DS_LOG_H

#include <stdint.h>

#include "f3_msg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The longest line kept; longer ones are cut. */
#define DS_LOG_LINE_MAX 200

void ds_log_format(char *line, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* One tap at a time (diagnostic tooling and tests); null removes it. */
typedef void (*ds_log_tap_fn)(const char *line);
void ds_log_tap_set(ds_log_tap_fn tap);
void ds_log_tap_call(const char *line);

#define DS_LOG(fmt, ...)                                                                           \
  do {                                                                                             \
    char ds_line_[DS_LOG_LINE_MAX];                                                                \
    ds_log_format(ds_line_, fmt, ##__VA_ARGS__);                                                   \
    ds_log_tap_call(ds_line_);                                                                     \
    F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_HIGH, "%s", ds_line_);                                     \
  } while (0)

#ifdef __cplusplus
}
#endif

#endif
