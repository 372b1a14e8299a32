/* Chip information (DAL device 0x200006F): the chip's id, name, family and
 * version, read once from its identification registers; and platform
 * information (DAL device 0x2000139): the board platform that the boot
 * loader left in the DAL global context. */
#ifndef CHIPINFO_H
#define CHIPINFO_H

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DALDEVICEID_CHIPINFO 0x200006Fu
#define DALDEVICEID_PLATFORMINFO 0x2000139u
#define CHIPINFO_INTERFACE_VERSION 0x00010000u
#define PLATFORMINFO_INTERFACE_VERSION 0x00010000u

#define CHIPINFO_ID_VCX7705 0x184u
#define CHIPINFO_FAMILY_VCX7705 99u
#define CHIPINFO_NAME_MAX 16u

typedef struct {
  DalInterface base;
  int (*GetChipVersion)(DalDeviceHandle *h, uint32_t *version);    /* 9: major << 16 | minor */
  int (*GetRawChipVersion)(DalDeviceHandle *h, uint32_t *version); /* 10: version id */
  int (*GetChipId)(DalDeviceHandle *h, uint32_t *id);              /* 11 */
  int (*GetRawChipId)(DalDeviceHandle *h, uint32_t *part);         /* 12: part number */
  int (*GetChipIdString)(DalDeviceHandle *h, char *buffer, uint32_t size); /* 13 */
  int (*GetChipFamily)(DalDeviceHandle *h, uint32_t *family);      /* 14 */
  int (*GetChipMask)(DalDeviceHandle *h, uint32_t *mask);          /* 15 */
} ChipInfoInterface;

/* Each writes its value and answers 0; -1 for a null or foreign handle or a
 * null output. The name is truncated to the buffer and always terminated. */
int ChipInfo_GetChipVersion(DalDeviceHandle *h, uint32_t *version);
int ChipInfo_GetRawChipVersion(DalDeviceHandle *h, uint32_t *version);
int ChipInfo_GetChipId(DalDeviceHandle *h, uint32_t *id);
int ChipInfo_GetRawChipId(DalDeviceHandle *h, uint32_t *part);
int ChipInfo_GetChipIdString(DalDeviceHandle *h, char *buffer, uint32_t size);
int ChipInfo_GetChipFamily(DalDeviceHandle *h, uint32_t *family);
int ChipInfo_GetChipMask(DalDeviceHandle *h, uint32_t *mask);

/* The platform as the boot loader described it. */
typedef struct {
  uint32_t type;
  uint32_t version;
  uint32_t subtype;
  uint32_t word3;
} PlatformInfoType;

typedef struct {
  DalInterface base;
  int (*GetPlatform)(DalDeviceHandle *h, uint32_t *type);               /* 9 */
  int (*GetPlatformInfo)(DalDeviceHandle *h, PlatformInfoType *info);   /* 10 */
  int (*GetKeyValue)(DalDeviceHandle *h, uint32_t key, uint32_t *value); /* 11 */
  int (*Reserved12)(DalDeviceHandle *h);                                /* 12 */
  int (*Reserved13)(DalDeviceHandle *h);                                /* 13 */
} PlatformInfoInterface;

/* 0, or -1 for a null or foreign handle, a null output, or (key/value) a
 * key the platform record does not carry. Without a platform record every
 * value is 0. */
int PlatformInfo_GetPlatform(DalDeviceHandle *h, uint32_t *type);
int PlatformInfo_GetPlatformInfo(DalDeviceHandle *h, PlatformInfoType *info);
int PlatformInfo_GetKeyValue(DalDeviceHandle *h, uint32_t key, uint32_t *value);

#ifdef __cplusplus
}
#endif

#endif
