/* The register-mapping device (DAL device 0x2000070): drivers ask it for the
 * address of a named register block, or of a physical address, instead of
 * hard-coding one. The blocks and their addresses are the device's "BaseMap"
 * property; in this system every block is mapped one to one, so the address
 * returned is the physical one. */
#ifndef HWIO_H
#define HWIO_H

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DALDEVICEID_HWIO 0x2000070u
#define HWIO_INTERFACE_VERSION 0x00010000u

/* One module of a base region: 12 bytes; a null name ends the list. */
typedef struct {
  const char *name;
  uint32_t offset; /* from the region's base */
  uint32_t size;
} HWIOModuleType;

/* One base region of the "BaseMap" property: 20 bytes; a null name ends
 * the map. */
typedef struct {
  const char *name;
  uint32_t phys;
  uint32_t size;
  uint32_t fixed_virt; /* non-zero: already mapped there, never mapped again */
  const HWIOModuleType *modules; /* may be null */
} HWIOPhysRegionType;

typedef struct {
  DalInterface base;
  int (*MapRegion)(DalDeviceHandle *h, const char *name, uint32_t *virt);          /* 9 */
  int (*UnmapRegion)(DalDeviceHandle *h, uint32_t virt);                           /* 10 */
  int (*MapRegionByAddress)(DalDeviceHandle *h, uint32_t phys, uint32_t *virt);    /* 11 */
  int (*MapAllRegions)(DalDeviceHandle *h);                                        /* 12 */
} HWIOInterface;

/* The calls through a handle of the device; a null handle, or a handle of
 * another device, answers -1 without calling.
 * A name beginning with '+' names a module ("+TCSR_TCSR_MUTEX"), any other a
 * base region ("CORE_TOP_CSR"). -1, with *virt set to 0, when nothing of
 * that name or address exists or the region cannot be mapped. */
int HWIO_MapRegion(DalDeviceHandle *h, const char *name, uint32_t *virt);
int HWIO_UnmapRegion(DalDeviceHandle *h, uint32_t virt);
/* The address must be a region's base or the start of one of its modules. */
int HWIO_MapRegionByAddress(DalDeviceHandle *h, uint32_t phys, uint32_t *virt);
int HWIO_MapAllRegions(DalDeviceHandle *h);

#ifdef __cplusplus
}
#endif

#endif
