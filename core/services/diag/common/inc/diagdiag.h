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
/* The statistics and settings tables, registered by diagdiag_init. */
void diagdiag_stats_init(void);
/* The stress test's table, registered by diagdiag_init. */
void diagdiag_stress_init(void);

/* The image id of the device-configuration node "tms_diag" ("image_id"):
 * the high byte of the subsystem codes of this image's test commands. */
#define DIAGDIAG_IMAGE_ID_DEFAULT 1u
uint8_t diagdiag_image_id(void);

/* Fault injection: the download-mode command (58, registered by
 * diagdiag_init), and the start-up entries of the crash injection (from
 * "tms_eic" and subsystem 37), the RPM abort (subsystem 37) and emergency
 * download (subsystem 101). */
void diagdiag_dload_init(void);
void err_inject_crash_init(void);
void eic_rpm_init(void);
void tms_edl_init(void);

#ifdef __cplusplus
}
#endif

#endif
