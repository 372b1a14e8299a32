/* The diagnostic service's own commands: version and build identification,
 * the service's time and parameter queries. */
#ifndef DIAGDIAG_H
#define DIAGDIAG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DIAG_VERNO_F 0u
#define DIAG_VERNO_RSP_LEN 55u
#define DIAG_EXT_BUILD_ID_F 124u

/* Registers the tables; the diagnostic task calls it during its start. */
void diagdiag_init(void);

#ifdef __cplusplus
}
#endif

#endif
