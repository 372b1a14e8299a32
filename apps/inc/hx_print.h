/* The module side's print: a line on the console under the module's name
 * (at most two a second of board time; what goes past the limit is not
 * shown) and an F3 message for a diagnostic tool, through the diagnostic
 * family's formatted send. */
#ifndef HX_PRINT_H
#define HX_PRINT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A format's longest text the print copies; the rest is cut. */
#define HX_PRINT_FORMAT_MAX 160u

#ifdef __arm__
/* printf's conversions d, i, u, x, X, o, c, s, p and %% on word-sized
 * arguments (flags, width and precision as digits, lengths hh, h, l, z, t);
 * at most 9 arguments. The format and the %s texts may be constants: they
 * are copied before the kernel takes them (the %s texts together at most
 * HX_PRINT_FORMAT_MAX bytes, the rest cut), so a %s text is the module's
 * own. 0, or -1 when the kernel refuses the call (another conversion). */
int32_t hx_print_at(const char *file, uint32_t line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
#define hx_print(...) hx_print_at(__FILE_NAME__, __LINE__, __VA_ARGS__)
#endif

#ifdef __cplusplus
}
#endif

#endif
