/* A bounded formatter for code that runs while the system is failing: the
 * error-fatal path and the watchdog's bite report. No runtime library, no
 * heap, no write past the buffer. */
#ifndef FAULT_SNPRINTF_H
#define FAULT_SNPRINTF_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Conversions: %[0|-][width][l|L] then c s d u o x X b (either case; x and X
 * choose the letters' case); any other letter stands for itself. Returns the
 * bytes stored including the terminating 0 (the buffer size when the text was
 * cut), or 0 for a null buffer, a size of 0 or a null format. */
int fault_snprintf(char *buf, size_t size, const char *format, ...);
int fault_vsnprintf(char *buf, size_t size, const char *format, va_list args);

/* The bounded store: each stores while *room is nonzero, takes what it
 * stored off *room and returns the next position. */
char *fault_putc(char *pos, size_t *room, int c);
char *fault_puts(char *pos, size_t *room, const char *s);

#ifdef __cplusplus
}
#endif

#endif
