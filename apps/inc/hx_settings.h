/* The settings of a sample that talks to a server: its host, its port and
 * the APN of the data call it makes, read from a small text file on the
 * module's file system (the samples read "/datatx/NAME.ini", NAME the
 * module's name), one "key=value" a line:
 *
 *   # the host's loopback, as the modem's gateway reaches it
 *   host=10.0.2.2
 *   port=8000
 *   apn=internet
 *
 * Lines starting with '#' and blank lines are skipped; spaces and tabs
 * around keys and values and a CR before the LF are allowed. A key the file
 * leaves out, and a line that is refused (an unknown key, an empty value,
 * a port outside 1 to 65535, a text too long), keeps the value the sample
 * set before the read: its default. */
#ifndef HX_SETTINGS_H
#define HX_SETTINGS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HX_SETTINGS_HOST_MAX 63u
#define HX_SETTINGS_APN_MAX 150u  /* the longest APN a data call takes */
#define HX_SETTINGS_FILE_MAX 512u
/* file_status of a file longer than HX_SETTINGS_FILE_MAX: no file-system
 * status takes this value. */
#define HX_SETTINGS_TOO_LONG (-1)

typedef struct {
  char host[HX_SETTINGS_HOST_MAX + 1]; /* a name or a dotted IPv4 address */
  char apn[HX_SETTINGS_APN_MAX + 1];
  uint32_t port;
  /* What the read found: the file system's status of opening and reading
   * the file (0 when it was read; a missing file gives the file system's
   * "no such file"), and the number of the first line it refused (0 when
   * none). */
  int32_t file_status;
  uint32_t refused_line;
} hx_settings;

/* Reads the file at path (in the module's data, as every path a kernel call
 * takes) over the values already in *s. 0 when the file was read and every
 * line taken; otherwise file_status or refused_line says why. */
int32_t hx_settings_read(const char *path, hx_settings *s);
/* The address of a dotted IPv4 text ("10.0.2.2") in network order into
 * *addr; 0 when the text is one, -1 when not. */
int32_t hx_settings_ipv4(const char *text, uint32_t *addr);

#ifdef __cplusplus
}
#endif

#endif
