/* The error-fatal path: every unrecoverable condition ends here, with the
 * constant record of its call site and three values. */
#ifndef ERR_H
#define ERR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The constant record behind one fatal-error site: 10 bytes, no gaps. */
typedef struct __attribute__((packed)) {
  uint16_t line;
  const char *format; /* always "Error Fatal, parameters: %d %d %d" */
  const char *file;   /* the source file's base name */
} err_fatal_const;

#define ERR_FATAL_FORMAT "Error Fatal, parameters: %d %d %d"

typedef void (*err_crash_cb)(void);

void err_fatal_raise(const err_fatal_const *record, uint32_t p1, uint32_t p2, uint32_t p3) __attribute__((noreturn));
uint32_t err_crash_cb_register(err_crash_cb cb);
void err_init(void);
void err_get_timetick(uint64_t *tick);
void err_exception_monitor(void);

/* Raises a fatal error at the calling line of this source file. */
#define ERR_FATAL(p1, p2, p3)                                                                      \
  do {                                                                                             \
    static const err_fatal_const err_fatal_site_ = {__LINE__, ERR_FATAL_FORMAT, __FILE_NAME__};    \
    err_fatal_raise(&err_fatal_site_, (uint32_t)(p1), (uint32_t)(p2), (uint32_t)(p3));             \
  } while (0)

/* As ERR_FATAL, naming the file explicitly (for sites that report as another file). */
#define ERR_FATAL_FILE(file, p1, p2, p3)                                                           \
  do {                                                                                             \
    static const err_fatal_const err_fatal_site_ = {__LINE__, ERR_FATAL_FORMAT, (file)};           \
    err_fatal_raise(&err_fatal_site_, (uint32_t)(p1), (uint32_t)(p2), (uint32_t)(p3));             \
  } while (0)

#ifdef __cplusplus
}
#endif

#endif
