/* The DAL property directory: every device's board configuration as named,
 * read-only properties in one blob, looked up by device id or name. */
#ifndef DALPROP_H
#define DALPROP_H

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Stored value types (the top byte of an entry's header word). */
#define DALPROP_TYPE_UINT32 0x02u
#define DALPROP_TYPE_INLINE_STRING 0x08u
#define DALPROP_TYPE_STRING_PTR 0x11u
#define DALPROP_TYPE_STRUCT_PTR 0x12u
#define DALPROP_TYPE_UINT32_ARRAY 0x14u
#define DALPROP_TYPE_BYTE_ARRAY 0x18u
/* Result types of a read. */
#define DALPROP_ATTR_TYPE_UINT32 0x02u
#define DALPROP_ATTR_TYPE_STRING_PTR 0x10u
#define DALPROP_ATTR_TYPE_BYTE_SEQ_PTR 0x11u
#define DALPROP_ATTR_TYPE_STRUCT_PTR 0x12u
#define DALPROP_END_WORD 0xFF00FF00u

struct DalPropDirectory {
  const void *blob;
  const void *struct_table; /* {size, pointer} pairs */
  uint32_t device_count;
  const DalNameRecord *names;
};

/* One row of the structure table: a structure property's value indexes it. */
typedef struct {
  uint32_t size;
  const void *data;
} DalPropStructEntry;

/* DalPropHandle (the directory and the offset of a device's block) is
 * declared in dal.h, since every device context carries one. */

typedef struct {
  uint32_t type;
  uint32_t length;
  uint32_t value; /* integer, or the address of the value inside the blob */
} DalPropValue;

const DalPropDirectory *DalProp_GetPropsDir(uint32_t index);
int DalProp_GetHandleById(DalDeviceId id, DalPropHandle *handle);
int DalProp_GetHandleByName(const char *name, DalPropHandle *handle);
int DalProp_GetHandleByIdIn(DalDeviceId id, DalPropHandle *handle, uint32_t dir_index);
int DalProp_GetHandleByNameIn(const char *name, DalPropHandle *handle, uint32_t dir_index);
int DalProp_GetValue(const DalPropHandle *handle, const char *name, uint32_t number, DalPropValue *value);
int DalProp_GetDirBlob(const void **blob, uint32_t dir_index);
const void *DalProp_GetStructTable(const DalPropDirectory *dir);

/* ---- the sources the system's blob is built from ----------------------
 * Each driver declares its device's properties next to its code as one
 * DalPropDeviceSource; the directory is assembled from the image's list of
 * sources on first use and never changes afterwards. */
typedef enum {
  DALPROP_SRC_UINT32 = 1,   /* value */
  DALPROP_SRC_STRING,       /* str, kept in the string section */
  DALPROP_SRC_INLINE_STRING,/* str, kept inside the device's block */
  DALPROP_SRC_STRUCT,       /* data and size: an entry of the structure table */
  DALPROP_SRC_WORDS,        /* data: count 32-bit words */
  DALPROP_SRC_BYTES,        /* data: count bytes */
} DalPropSourceKind;

typedef struct {
  const char *name; /* null: a property read by number */
  uint32_t number;  /* used when name is null */
  DalPropSourceKind kind;
  uint32_t value;
  const char *str;
  const void *data;
  uint32_t count; /* bytes for STRUCT, elements for WORDS and BYTES */
} DalPropSourceEntry;

typedef struct {
  const char *device_name;  /* listed in the name table, or null */
  uint32_t id_count;        /* ids that share this block */
  const DalDeviceId *ids;
  uint32_t entry_count;
  const DalPropSourceEntry *entries;
} DalPropDeviceSource;

/* The image hands over the list of sources of the system's directory before
 * the boot. */
void dalprop_system_sources_set(const DalPropDeviceSource *const *sources, uint32_t count);

#ifdef __cplusplus
}
#endif

#endif
