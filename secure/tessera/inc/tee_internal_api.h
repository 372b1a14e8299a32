/* The GlobalPlatform side of tessera that a trusted application and its glue
 * compile against: result codes, parameters, the memory functions and the
 * library's entry layer for GP sessions. */
#ifndef TEE_INTERNAL_API_H
#define TEE_INTERNAL_API_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "koru_object.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t TEE_Result;

#define TEE_SUCCESS 0x00000000u
#define TEE_ERROR_GENERIC 0xFFFF0000u
#define TEE_ERROR_ACCESS_DENIED 0xFFFF0001u
#define TEE_ERROR_CANCEL 0xFFFF0002u
#define TEE_ERROR_BAD_FORMAT 0xFFFF0005u
#define TEE_ERROR_BAD_PARAMETERS 0xFFFF0006u
#define TEE_ERROR_BAD_STATE 0xFFFF0007u
#define TEE_ERROR_ITEM_NOT_FOUND 0xFFFF0008u
#define TEE_ERROR_NOT_IMPLEMENTED 0xFFFF0009u
#define TEE_ERROR_NOT_SUPPORTED 0xFFFF000Au
#define TEE_ERROR_OUT_OF_MEMORY 0xFFFF000Cu
#define TEE_ERROR_BUSY 0xFFFF000Du
#define TEE_ERROR_SHORT_BUFFER 0xFFFF0010u
#define TEE_ERROR_KORUCOM_NOT_READY 0xFFFF3024u
/* Results of the session layer's own checks of a request. */
#define TEE_ERROR_KORUCOM_SESSION_ID 0x80000003u
#define TEE_ERROR_KORUCOM_REQUEST_SIZE 0x80000005u
#define TEE_ERROR_KORUCOM_RESPONSE_INCORRECT_SIZE 0x80000006u
#define TEE_ERROR_KORUCOM_UNSUPPORTED_COMMAND 0x80000007u

#define TEE_ORIGIN_TEE 3u
#define TEE_ORIGIN_TRUSTED_APP 4u

#define TEE_PARAM_TYPE_NONE 0u
#define TEE_PARAM_TYPE_VALUE_INPUT 1u
#define TEE_PARAM_TYPE_VALUE_OUTPUT 2u
#define TEE_PARAM_TYPE_VALUE_INOUT 3u
#define TEE_PARAM_TYPE_MEMREF_INPUT 5u
#define TEE_PARAM_TYPE_MEMREF_OUTPUT 6u
#define TEE_PARAM_TYPE_MEMREF_INOUT 7u
#define TEE_PARAM_TYPES(t0, t1, t2, t3) ((t0) | ((t1) << 4) | ((t2) << 8) | ((t3) << 12))
#define TEE_PARAM_TYPE_GET(t, i) (((t) >> ((i) * 4)) & 0xFu)

#define TEE_LOGIN_PUBLIC 0u
#define TEE_LOGIN_TRUSTED_APP 0xF0000000u

#define TEE_MEMORY_ACCESS_READ 0x1u
#define TEE_MEMORY_ACCESS_WRITE 0x2u
#define TEE_MEMORY_ACCESS_ANY_OWNER 0x4u

/* The application's memory-space object, found through the GP entry object. */
#define CTAMemorySpace_UID 6u

/* Memory */
void TEE_SetInstanceData(void *instance);
void *TEE_GetInstanceData(void);
void *TEE_Malloc(uint32_t size, uint32_t hint);
void *TEE_Realloc(void *buffer, uint32_t size);
void TEE_Free(void *buffer);
void TEE_MemMove(void *dst, const void *src, uint32_t size);
uint32_t TEE_MemSMove_ext(void *dst, uint32_t dst_size, const void *src, uint32_t src_size);
int32_t TEE_MemCompare(const void *a, const void *b, uint32_t size);
int32_t TEE_MemSCompare_ext(const void *a, uint32_t a_size, const void *b, uint32_t b_size);
void TEE_MemFill(void *buffer, uint32_t byte, uint32_t size);
TEE_Result TEE_CheckMemoryAccessRights(uint32_t flags, void *buffer, uint32_t size);
TEE_Result GPMemoryMgmt_verifyBufferWithinBounds(const void *buffer, uint32_t size, const void *start,
                                                 uint32_t region_size);
TEE_Result GPMemoryMgmt_verifyHandle(const void *handle);
TEE_Result GPMemoryMgmt_verifyEnumHandle(const void *handle);
TEE_Result GPMemoryMgmt_verifyReadable(const void *buffer, uint32_t size);

/* Parameters. A client parameter is 16 little-endian bytes: {a, b, -, -} for
 * a value, {address, high half, size, offset} for a memory reference. */
typedef struct GPUtils_clientParam {
  uint32_t words[4];
} GPUtils_clientParam;

/* A converted client parameter: {a, b} or {address + offset, size}. */
typedef struct GPUtils_internalParam {
  uint32_t first;
  uint32_t second;
} GPUtils_internalParam;

typedef struct GPParams_inSlot {
  void *ptr;
  uint32_t size;
} GPParams_inSlot;

typedef struct GPParams_outSlot {
  void *ptr;
  uint32_t size;
  uint32_t *produced;
} GPParams_outSlot;

typedef struct GPParams {
  GPParams_inSlot in[4];
  GPParams_outSlot out[4];
  Object mem[4];
  Object mapping[4];
  uint32_t scratch[24];
  uint32_t paramTypes;
  uint32_t memObjectMask;
  uint32_t *resultWord[4];
} GPParams;

TEE_Result GPUtils_registerAndPrepareSharedBufferForTA(uint32_t paramTypes, const GPUtils_clientParam *params);
TEE_Result GPUtils_releaseSharedBufferForTA(uint32_t paramTypes, const GPUtils_clientParam *params);
TEE_Result GPUtils_convert_internal_params(uint32_t paramTypes, const GPUtils_clientParam *params,
                                           GPUtils_internalParam converted[4]);
void GPUtils_copyBackClientParams(uint32_t paramTypes, const GPUtils_internalParam converted[4],
                                  GPUtils_clientParam *params);
GPParams *GPParams_newFromCA(uint32_t paramTypes, GPUtils_internalParam converted[4]);
GPParams *GPParams_newFromHalvoInternal(uint32_t paramTypes, const GPParams_inSlot in[4],
                                        const GPParams_outSlot out[4]);
GPParams *GPParams_prepareParams(uint32_t paramTypes, const GPParams_inSlot in[4], const GPParams_outSlot out[4],
                                 const Object mem[4], uint32_t memObjectMask, uint32_t *const resultWord[4]);
void GPParams_free(GPParams *params);
void GPParams_copyResults(const GPParams *params, TEE_Result result);

/* Sessions with other trusted applications, and cancellation */
typedef union TEE_Param {
  struct {
    void *buffer;
    uint32_t size;
  } memref;
  struct {
    uint32_t a;
    uint32_t b;
  } value;
} TEE_Param;

typedef struct TEE_UUID {
  uint32_t timeLow;
  uint16_t timeMid;
  uint16_t timeHiAndVersion;
  uint8_t clockSeqAndNode[8];
} TEE_UUID;

typedef struct TEE_TASession *TEE_TASessionHandle;

#define TEE_ERROR_TARGET_DEAD 0xFFFF3024u

TEE_Result TEE_OpenTASession(const TEE_UUID *destination, uint32_t cancellationRequestTimeout, uint32_t paramTypes,
                             TEE_Param params[4], TEE_TASessionHandle *session, uint32_t *returnOrigin);
TEE_Result TEE_InvokeTACommand(TEE_TASessionHandle session, uint32_t cancellationRequestTimeout, uint32_t commandID,
                               uint32_t paramTypes, TEE_Param params[4], uint32_t *returnOrigin);
void TEE_CloseTASession(TEE_TASessionHandle session);
int TEE_GetCancellationFlag(void);
int TEE_MaskCancellation(void);
int TEE_UnmaskCancellation(void);
TEE_Result GPTime_legacyWait(uint32_t timeout, uint32_t cancel_id);

/* A GP session on this application for an object client (the glue's open):
 * head {cancellation time-out, paramTypes}; the four parameter buffers each
 * way with their sizes; result and origin; the session object out. */
uint32_t CApp_openSession(uint32_t cancellationRequestTimeout, uint32_t paramTypes, const ObjectBuf in[4],
                          ObjectBuf out[4], uint32_t *result, uint32_t *origin, Object *session);

/* Time */
typedef struct TEE_Time {
  uint32_t seconds;
  uint32_t millis;
} TEE_Time;

void TEE_GetREETime(TEE_Time *time);
void TEE_GetSystemTime(TEE_Time *time);
TEE_Result TEE_Wait(uint32_t timeout);

/* Properties. A set is named by a pseudo-handle; any other non-null handle
 * is an enumerator from TEE_AllocatePropertyEnumerator. */
typedef struct TEE_PropSetHandleStruct *TEE_PropSetHandle;

#define TEE_PROPSET_CURRENT_TA ((TEE_PropSetHandle)(uintptr_t)0xFFFFFFFFu)
#define TEE_PROPSET_CURRENT_CLIENT ((TEE_PropSetHandle)(uintptr_t)0xFFFFFFFEu)
#define TEE_PROPSET_TEE_IMPLEMENTATION ((TEE_PropSetHandle)(uintptr_t)0xFFFFFFFDu)

typedef struct TEE_Identity {
  uint32_t login;
  TEE_UUID uuid;
} TEE_Identity;

/* An application's own text properties, TA_CUSTOM_PROPERTIES_NUM of them. */
typedef struct ta_custom_property {
  const char *name;
  const char *value;
} ta_custom_property;

TEE_Result TEE_GetPropertyAsString(TEE_PropSetHandle propsetOrEnumerator, const char *name, char *valueBuffer,
                                   uint32_t *valueBufferLen);
TEE_Result TEE_GetPropertyAsBool(TEE_PropSetHandle propsetOrEnumerator, const char *name, bool *value);
TEE_Result TEE_GetPropertyAsU32(TEE_PropSetHandle propsetOrEnumerator, const char *name, uint32_t *value);
TEE_Result TEE_GetPropertyAsBinaryBlock(TEE_PropSetHandle propsetOrEnumerator, const char *name, void *valueBuffer,
                                        uint32_t *valueBufferLen);
TEE_Result TEE_GetPropertyAsUUID(TEE_PropSetHandle propsetOrEnumerator, const char *name, TEE_UUID *value);
TEE_Result TEE_GetPropertyAsIdentity(TEE_PropSetHandle propsetOrEnumerator, const char *name, TEE_Identity *value);
TEE_Result TEE_AllocatePropertyEnumerator(TEE_PropSetHandle *enumerator);
void TEE_FreePropertyEnumerator(TEE_PropSetHandle enumerator);
void TEE_StartPropertyEnumerator(TEE_PropSetHandle enumerator, TEE_PropSetHandle propSet);
void TEE_ResetPropertyEnumerator(TEE_PropSetHandle enumerator);
TEE_Result TEE_GetPropertyName(TEE_PropSetHandle enumerator, void *nameBuffer, uint32_t *nameBufferLen);
TEE_Result TEE_GetNextProperty(TEE_PropSetHandle enumerator);

/* The entry layer */
uint32_t GPAppLib_init(void);
void GPAppLib_appInit(void);
void GPAppLib_appShutdown(void);
uint32_t GPAppLib_handleRequest(uint32_t context, uint32_t command, uint64_t request, uint64_t request_size,
                                uint64_t response, uint64_t response_size);

#ifdef __cplusplus
}
#endif

#include "tee_internal_bigint.h"

#endif
