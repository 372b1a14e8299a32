/* Object-definition XML files in the OMA registry's format: one object per
 * file, read into a NIMB_LWM2M_XML_OBJECT_T, written back, and one resource
 * of a file edited. */
#ifndef NIMB_LWM2M_XML_H
#define NIMB_LWM2M_XML_H

#include <stdint.h>

#include "nimb_list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The values index the parser's table of operation texts, so a new operation needs its text at the
   same position. NONE stands for an empty element and must stay just past the last text. */
enum nimb_lwm2m_xml_operation { NIMB_LWM2M_XML_OP_R = 0, NIMB_LWM2M_XML_OP_W, NIMB_LWM2M_XML_OP_RW,
                                NIMB_LWM2M_XML_OP_E, NIMB_LWM2M_XML_OP_NONE };
/* Tied in the same way to the table of type texts, with NONE again for an empty element. UNSIGNED
   and CORELNK are accepted only in objects of LWM2M version 1.1. */
enum nimb_lwm2m_xml_type { NIMB_LWM2M_XML_T_STRING = 0, NIMB_LWM2M_XML_T_INTEGER, NIMB_LWM2M_XML_T_FLOAT,
                           NIMB_LWM2M_XML_T_BOOLEAN, NIMB_LWM2M_XML_T_OPAQUE, NIMB_LWM2M_XML_T_TIME,
                           NIMB_LWM2M_XML_T_OBJLNK, NIMB_LWM2M_XML_T_UNSIGNED, NIMB_LWM2M_XML_T_CORELNK,
                           NIMB_LWM2M_XML_T_NONE };
enum nimb_lwm2m_xml_update_mode { NIMB_LWM2M_XML_ADD_RES = 0, NIMB_LWM2M_XML_DEL_RES = 1, NIMB_LWM2M_XML_REPLACE_RES = 2 };

/* Longest path accepted, not counting the terminator. */
#define NIMB_LWM2M_XML_MAX_PATH 256u

/* One resource definition. The texts are heap strings that belong to the record once it is in an
   object's list; a record passed to update stays the caller's, and its texts are copied. */
typedef struct {
  uint16_t ID;
  char *Name;
  /* 1 for "Mandatory", 0 for "Optional". */
  uint8_t Mandatory;
  /* 1 for "Single", 0 for "Multiple". */
  uint8_t SingleInstance;
  uint8_t Type;
  uint8_t Operation;
  char *Range;
  char *Units;
  char *Description;
} NIMB_LWM2M_XML_RESOURCE_T;

typedef struct {
  uint8_t major;
  uint8_t minor;
} NIMB_LWM2M_XML_VERSION_T;

/* One object with its texts and resources, released by nimb_lwm2m_xml_object_free. It must be
   zeroed before it is given to parse. */
typedef struct {
  uint16_t ID;
  char *Name;
  char *Description1;
  char *URN;
  NIMB_LWM2M_XML_VERSION_T LWM2MVersion;
  NIMB_LWM2M_XML_VERSION_T ObjectVersion;
  uint8_t isMandatory;
  uint8_t isSingleInstance;
  /* Kept equal to the number of records in the list; being a byte, it limits an object to 255
     resources. */
  uint8_t NumOfResources;
  /* Sorted by resource ID and owner of its records; null until the first resource is about to be
     added. */
  nimbList_record *ListOfResourceDef;
} NIMB_LWM2M_XML_OBJECT_T;

typedef void (*nimb_lwm2m_xml_cb)(void *user);
typedef struct nimb_lwm2m_xml_handle_s {
  nimb_lwm2m_xml_cb callback;
  void *user;
  /* Points to the handle itself, so that no two handles have equal contents. */
  struct nimb_lwm2m_xml_handle_s *self;
} nimb_lwm2m_xml_handle_t;
typedef nimb_lwm2m_xml_handle_t *nimb_lwm2m_xml_handle;

/* Versions given to parse and update: major in the low byte, minor in the next. */
#define NIMB_LWM2M_XML_VERSION(major, minor) ((uint16_t)((major) | (minor) << 8))

int32_t nimb_lwm2m_xml_init(nimb_lwm2m_xml_handle *out, nimb_lwm2m_xml_cb callback, void *user);
int32_t nimb_lwm2m_xml_deinit(nimb_lwm2m_xml_handle handle);
int32_t nimb_lwm2m_xml_parse(nimb_lwm2m_xml_handle handle, NIMB_LWM2M_XML_OBJECT_T *obj, const char *path,
                             uint16_t max_version);
int32_t nimb_lwm2m_xml_object_init(nimb_lwm2m_xml_handle handle, NIMB_LWM2M_XML_OBJECT_T *obj, uint16_t id,
                                   const char *name, const char *description, const char *urn,
                                   NIMB_LWM2M_XML_VERSION_T lwm2m_version, NIMB_LWM2M_XML_VERSION_T object_version,
                                   uint8_t mandatory, uint8_t single_instance);
int32_t nimb_lwm2m_xml_resource_add(nimb_lwm2m_xml_handle handle, NIMB_LWM2M_XML_OBJECT_T *obj, uint16_t id,
                                    const char *name, uint8_t mandatory, uint8_t single_instance, uint8_t type,
                                    uint8_t operations, const char *range, const char *units,
                                    const char *description);
int32_t nimb_lwm2m_xml_object_free(nimb_lwm2m_xml_handle handle, NIMB_LWM2M_XML_OBJECT_T *obj);
/* A path whose last part ends in ".xml" is the file itself; any other is a directory that receives
   "<ID>.xml". */
int32_t nimb_lwm2m_xml_add(nimb_lwm2m_xml_handle handle, const NIMB_LWM2M_XML_OBJECT_T *obj, const char *path);
int32_t nimb_lwm2m_xml_update(nimb_lwm2m_xml_handle handle, uint8_t mode, const NIMB_LWM2M_XML_RESOURCE_T *resource,
                              const char *path, uint16_t max_version);

/* The reading of an object from a parsed document, apart from the file (the fuzz entry's way in). */
struct XMLDoc;
/* Needs no handle. The record must be zeroed beforehand, and the document stays the caller's to
   free. */
int32_t nimb_lwm2m_xml_object_from_doc(const struct XMLDoc *doc, NIMB_LWM2M_XML_OBJECT_T *obj, uint16_t max_version);

#ifdef __cplusplus
}
#endif

#endif
