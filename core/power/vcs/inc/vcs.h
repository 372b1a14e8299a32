/* The voltage rail driver (the DAL device "VCS"): NPA resources "/vdd/cx"
 * and "/vdd/mx" that take corner votes (0 to 9), apply each rail's floor and
 * ceiling and vote the result, as the RPM's voltage level, on the rail's RPM
 * resource; and a CPU's corner set directly through the device. */
#ifndef VCS_H
#define VCS_H

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VCS_DEVICE_NAME "VCS"
#define VCS_INTERFACE_VERSION 0x00010000u

typedef enum {
  VCS_CORNER_OFF = 0,
  VCS_CORNER_RETENTION,
  VCS_CORNER_RETENTION_PLUS,
  VCS_CORNER_LOW_MIN,
  VCS_CORNER_LOW_MINUS,
  VCS_CORNER_LOW,
  VCS_CORNER_LOW_PLUS,
  VCS_CORNER_NOMINAL,
  VCS_CORNER_NOMINAL_PLUS,
  VCS_CORNER_TURBO,
  VCS_CORNER_NUM_OF_CORNERS,
} VCSCornerType;

/* Board data: "VCSBSPConfig". */
typedef struct {
  uint32_t min_version;
  uint32_t max_version;
  uint32_t reserved;
} VCSHWVersionRange;

typedef struct {
  uint8_t corner;
  uint32_t word;
  uint32_t microvolts;
} VCSCornerEntry;

typedef struct {
  uint8_t floor, ceiling, initial, startup_floor;
  const VCSCornerEntry *table;
  uint32_t table_count;
  VCSHWVersionRange hw;
} VCSCornerConfig;

typedef struct {
  const char *name;
  uint32_t rpm_type; /* 0: a local resource */
  uint32_t rpm_id;
  const char *units;
} VCSResourceDef;

typedef struct {
  uint32_t id;
  const char *name;
  const VCSCornerConfig *configs;
  uint32_t config_count;
  VCSResourceDef floor;
  VCSResourceDef rpm;
  uint8_t options[2]; /* [0] 1: no software blocker; [1] 1: corner scaling allowed */
  uint8_t spare[2];
} VCSRailConfig;

typedef struct {
  uint8_t id;
  const char *name;
  uint8_t rail;
} VCSCPUConfig;

typedef struct {
  const VCSRailConfig *rails;
  uint32_t rail_count;
  const VCSCPUConfig *cpus;
  uint32_t cpu_count;
} VCSBSPConfig;

typedef struct {
  DalInterface base;
  int (*Reserved9)(DalDeviceHandle *h);
  int (*Reserved10)(DalDeviceHandle *h);
  int (*SetCPUCorner)(DalDeviceHandle *h, uint32_t cpu, uint32_t corner);
} VCSInterface;

/* -24 for an id of 6 or more or a corner of 10 or more; -42 when no CPU has
 * the id; -3 when its rail is missing; 0 otherwise. */
int VCS_SetCPUCorner(DalDeviceHandle *h, uint32_t cpu, uint32_t corner);

/* The RPM's voltage level of a corner. */
uint32_t vcs_corner_to_rpm(uint32_t corner);

/* Start-up entries: "vcs" and "vcs_cpr" (group 0), "vcs_thermal" (group 1). */
void vcs_init(void);
void vcs_cpr(void);
void vcs_thermal(void);

#ifdef __cplusplus
}
#endif

#endif
