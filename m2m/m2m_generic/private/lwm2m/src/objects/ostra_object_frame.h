/* The common frame of the module maker's objects: every object is defined
 * in the static client with its handler on the object and on each
 * resource, keeps one management record per instance (with the object's
 * own data), and answers reads from the module through its client's value
 * area (the TMP variables), valid until the handler's next call. */
#ifndef OSTRA_OBJECT_FRAME_H
#define OSTRA_OBJECT_FRAME_H

#include <stdbool.h>
#include <stdint.h>

#include "lwm2m_client_core.h"
#include "lwm2m_mgmt_data.h"
#include "ostra_lwm2m_utils_generic.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Handler operations. */
enum { OstraOp_Create = 0, OstraOp_Delete = 1, OstraOp_Read = 2, OstraOp_Write = 3, OstraOp_Execute = 4,
       OstraOp_CreateResource = 5, OstraOp_DeleteResource = 6 };

#define OSTRA_TEXT_SIZE 256u

/* The client's value area. */
typedef struct ostra_tmp_vars {
  uint8_t Bool;
  char Text[OSTRA_TEXT_SIZE];
  float Float;
  double Double;
  int32_t Int32;
  int64_t Int64;
  lwm2m_generic_data Generic;
  /* Kept across handler calls. */
  uint64_t LastPollingTime;
} ostra_tmp_vars;

typedef struct ostra_resource_def {
  int32_t Id;
  const char *Name;
  ResourceType Type;
  uint16_t Minimum;
  uint16_t Maximum;
  ResourceOperations Operations;
  /* Created in each instance with this many resource instances (0: 1). */
  uint16_t Created;
} ostra_resource_def;

typedef struct ostra_object_def {
  int32_t Id;
  const char *Name;
  uint16_t Minimum;
  uint16_t Maximum;
  uint32_t InstanceLimit;
  const ostra_resource_def *Resources;
  uint32_t ResourceCount;
  Lwm2mOperationCallback Handler;
  /* Zeroed per-instance data of this size, then its initialiser. */
  uint32_t DataSize;
  void (*InitData)(Lwm2mStaticClient *client, int32_t instanceId, void *data);
  /* A resource left out of this client (customisation): 1 skips it. */
  int (*Skip)(const ostra_resource_def *resource);
  /* Re-creates a stored instance at start (client, object, instance). */
  int (*InitFn)(void *client, int32_t objectId, int32_t instanceId);
} ostra_object_def;

/* The client's value area, made on first use. */
ostra_tmp_vars *ostra_object_tmp(Lwm2mStaticClient *client);
int32_t MGMTData_ResetTmpVariables(ostra_tmp_vars *tmp);

/* Defines the object once and registers its init function. */
void ostra_object_define(Lwm2mStaticClient *client, const ostra_object_def *def);
/* The instance record, its data and the static client's instance with its
 * resources; 0, or -1. */
int32_t ostra_object_create_instance(Lwm2mStaticClient *client, const ostra_object_def *def, int32_t instanceId);

/* The handler's prologue: the value area cleared and the instance record
 * (null when there is none); 0 to go on, 500 to refuse. need_record: the
 * record is needed for every operation (else only for those other than
 * create). */
int ostra_object_prologue(Lwm2mStaticClient *client, const ostra_object_def *def, int32_t objectId,
                          int32_t instanceId, int32_t operation, bool need_record, ostra_tmp_vars **tmp,
                          MgmtInstance **record);
/* The common create, delete and resource cases: the answer, or 0 when the
 * operation is the object's own. */
int ostra_object_common_ops(Lwm2mStaticClient *client, const ostra_object_def *def, int32_t operation,
                            int32_t instanceId, const char *deleteText);

/* Read answers out of the value area. */
int ostra_answer_text(ostra_tmp_vars *tmp, const char *text, void **data, uint32_t *size);
int ostra_answer_int32(ostra_tmp_vars *tmp, int32_t value, void **data, uint32_t *size);
int ostra_answer_int64(ostra_tmp_vars *tmp, int64_t value, void **data, uint32_t *size);
int ostra_answer_double(ostra_tmp_vars *tmp, double value, void **data, uint32_t *size);
int ostra_answer_bool(ostra_tmp_vars *tmp, uint8_t value, void **data, uint32_t *size);
int ostra_answer_bytes(ostra_tmp_vars *tmp, const void *bytes, uint32_t length, void **data, uint32_t *size);

/* A written integer as the codec hands it (1, 2, 4 or 8 bytes, big
 * endian... as the store keeps it): 0 and the value, or -1. */
int ostra_value_int64(const void *data, uint32_t size, int64_t *value);

#ifdef __cplusplus
}
#endif

#endif
