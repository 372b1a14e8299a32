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

/* The type is unsigned, so a failure is never below zero; compare with TEE_SUCCESS. A check such
   as "result < 0" is always false, even for 0xFFFF0000. */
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
/* Has the same value as TEE_ERROR_TARGET_DEAD further down. Code that receives 0xFFFF3024 cannot
   tell the two apart, and a switch that lists both as cases does not compile. */
#define TEE_ERROR_KORUCOM_NOT_READY 0xFFFF3024u
/* Results of the session layer's own checks of a request. */
#define TEE_ERROR_KORUCOM_SESSION_ID 0x80000003u
/* These codes lie outside the 0xFFFFxxxx range of the general errors, so a test on the upper half
   alone does not catch every failure. */
#define TEE_ERROR_KORUCOM_REQUEST_SIZE 0x80000005u
#define TEE_ERROR_KORUCOM_RESPONSE_INCORRECT_SIZE 0x80000006u
#define TEE_ERROR_KORUCOM_UNSUPPORTED_COMMAND 0x80000007u

/* An origin goes with a result code and says which layer produced it: the same code can come from
   the framework (3) or from the called application itself (4). */
#define TEE_ORIGIN_TEE 3u
#define TEE_ORIGIN_TRUSTED_APP 4u

/* For the memory references, bit 2 is set and the low two bits give the direction, 1 for input and
   2 for output, so 7 is both. Values use the same two direction bits with bit 2 clear. */
#define TEE_PARAM_TYPE_NONE 0u
#define TEE_PARAM_TYPE_VALUE_INPUT 1u
#define TEE_PARAM_TYPE_VALUE_OUTPUT 2u
#define TEE_PARAM_TYPE_VALUE_INOUT 3u
#define TEE_PARAM_TYPE_MEMREF_INPUT 5u
#define TEE_PARAM_TYPE_MEMREF_OUTPUT 6u
#define TEE_PARAM_TYPE_MEMREF_INOUT 7u
/* Packs one type into each four bits, parameter 0 lowest. A memory input followed by a memory
   output gives 5 | (6 << 4) = 0x65. The arguments are not masked, so a type above 15 would spill
   into its neighbour. */
#define TEE_PARAM_TYPES(t0, t1, t2, t3) ((t0) | ((t1) << 4) | ((t2) << 8) | ((t3) << 12))
/* Reverses TEE_PARAM_TYPES: for 0x65, index 1 gives (0x65 >> 4) & 0xF = 6, a memory output. The
   index must be 0 to 3 to hit a packed type. */
#define TEE_PARAM_TYPE_GET(t, i) (((t) >> ((i) * 4)) & 0xFu)

#define TEE_LOGIN_PUBLIC 0u
/* Under this login the uuid of a TEE_Identity names the calling application. A public login
   carries no such identity, so look at login before relying on uuid. */
#define TEE_LOGIN_TRUSTED_APP 0xF0000000u

#define TEE_MEMORY_ACCESS_READ 0x1u
#define TEE_MEMORY_ACCESS_WRITE 0x2u
/* Without this flag the check also refuses memory that is shared with a client, so code that
   accepts a parameter buffer from outside has to pass it along with the read or write bit. */
#define TEE_MEMORY_ACCESS_ANY_OWNER 0x4u

/* The application's memory-space object, found through the GP entry object. */
#define CTAMemorySpace_UID 6u

/* Memory */
void TEE_SetInstanceData(void *instance);
/* Returns the pointer last given to TEE_SetInstanceData. That pointer is the place for state which
   must outlive a single session. */
void *TEE_GetInstanceData(void);
void *TEE_Malloc(uint32_t size, uint32_t hint);
/* The block may move, so use the returned pointer from then on. On null the old block is still
   allocated; assigning the result straight over the only copy of the old pointer would leak it. */
void *TEE_Realloc(void *buffer, uint32_t size);
void TEE_Free(void *buffer);
void TEE_MemMove(void *dst, const void *src, uint32_t size);
/* Unlike TEE_MemMove, this takes the capacity of the destination as well as the length of the
   source, and it returns a count or status that the plain version has no way to give. */
uint32_t TEE_MemSMove_ext(void *dst, uint32_t dst_size, const void *src, uint32_t src_size);
/* Zero means equal, so the result is not a "matches" flag. The sign gives the order of the first
   differing bytes. */
int32_t TEE_MemCompare(const void *a, const void *b, uint32_t size);
int32_t TEE_MemSCompare_ext(const void *a, uint32_t a_size, const void *b, uint32_t b_size);
void TEE_MemFill(void *buffer, uint32_t byte, uint32_t size);
TEE_Result TEE_CheckMemoryAccessRights(uint32_t flags, void *buffer, uint32_t size);
/* Like the other verify functions here, this returns a TEE_Result, so a pass is zero. Used
   directly as a condition, the call would read the wrong way round. */
TEE_Result GPMemoryMgmt_verifyBufferWithinBounds(const void *buffer, uint32_t size, const void *start,
                                                 uint32_t region_size);
TEE_Result GPMemoryMgmt_verifyHandle(const void *handle);
TEE_Result GPMemoryMgmt_verifyEnumHandle(const void *handle);
TEE_Result GPMemoryMgmt_verifyReadable(const void *buffer, uint32_t size);

/* Parameters. A client parameter is 16 little-endian bytes: {a, b, -, -} for
 * a value, {address, high half, size, offset} for a memory reference. */
typedef struct GPUtils_clientParam {
  /* For a memory reference, word 0 is the address, word 1 its high half, word 2 the size and word
     3 the offset. For a value only words 0 and 1 carry data. Which reading applies is not stored
     here; it comes from paramTypes. */
  uint32_t words[4];
} GPUtils_clientParam;

/* A converted client parameter: {a, b} or {address + offset, size}. */
typedef struct GPUtils_internalParam {
  /* For a memory reference the offset is already added in. Address 0x1000, size 0x200 and offset
     0x40 become first = 0x1040 and second = 0x200, so the offset must not be applied again and
     cannot be recovered from this pair. */
  uint32_t first;
  uint32_t second;
} GPUtils_internalParam;

/* The slot holds a plain pointer and owns nothing by its type, so the buffer has to stay valid for
   as long as the slot is in use. */
typedef struct GPParams_inSlot {
  void *ptr;
  uint32_t size;
} GPParams_inSlot;

/* Here size is the room available, held by value. The length actually written goes out through
   produced, which points at a counter belonging to someone else and must stay valid until results
   are stored. */
typedef struct GPParams_outSlot {
  void *ptr;
  uint32_t size;
  uint32_t *produced;
} GPParams_outSlot;

/* One call's four parameters, with entry i in the arrays matching the four bits at i * 4 in
   paramTypes. There is an input and an output side for each parameter, so an in-out one has a
   place in both. */
typedef struct GPParams {
  GPParams_inSlot in[4];
  GPParams_outSlot out[4];
  Object mem[4];
  Object mapping[4];
  uint32_t scratch[24];
  uint32_t paramTypes;
  /* Belongs with mem: GPParams_prepareParams takes the objects and this mask together, so the two
     have to be kept in step. */
  uint32_t memObjectMask;
  uint32_t *resultWord[4];
} GPParams;

TEE_Result GPUtils_registerAndPrepareSharedBufferForTA(uint32_t paramTypes, const GPUtils_clientParam *params);
TEE_Result GPUtils_releaseSharedBufferForTA(uint32_t paramTypes, const GPUtils_clientParam *params);
/* The result array is separate from the client's words, which are const here. Changes made to
   converted therefore reach the client only when GPUtils_copyBackClientParams writes them into
   params. */
TEE_Result GPUtils_convert_internal_params(uint32_t paramTypes, const GPUtils_clientParam *params,
                                           GPUtils_internalParam converted[4]);
void GPUtils_copyBackClientParams(uint32_t paramTypes, const GPUtils_internalParam converted[4],
                                  GPUtils_clientParam *params);
GPParams *GPParams_newFromCA(uint32_t paramTypes, GPUtils_internalParam converted[4]);
GPParams *GPParams_newFromHalvoInternal(uint32_t paramTypes, const GPParams_inSlot in[4],
                                        const GPParams_outSlot out[4]);
/* The general form, which takes the slots, memory objects and result words directly. The two
   newFrom functions above need only the types with converted pairs, or the types with slots. */
GPParams *GPParams_prepareParams(uint32_t paramTypes, const GPParams_inSlot in[4], const GPParams_outSlot out[4],
                                 const Object mem[4], uint32_t memObjectMask, uint32_t *const resultWord[4]);
void GPParams_free(GPParams *params);
/* Takes the call's result as well as the parameters, so call it once the command's outcome is
   known, and before GPParams_free, since it reads the structure. */
void GPParams_copyResults(const GPParams *params, TEE_Result result);

/* Sessions with other trusted applications, and cancellation */
typedef union TEE_Param {
  /* The union has no tag. The type bits in paramTypes decide which member is valid, so check them
     before touching memref; otherwise a caller's value could be read as a buffer pointer. */
  struct {
    void *buffer;
    uint32_t size;
  } memref;
  struct {
    uint32_t a;
    uint32_t b;
  } value;
} TEE_Param;

/* 16 bytes in all. The first three fields are integers in the machine's byte order, so on a
   little-endian machine they do not match the byte order of the text form; copying 16 text-order
   bytes over the structure would swap them. */
typedef struct TEE_UUID {
  uint32_t timeLow;
  uint16_t timeMid;
  uint16_t timeHiAndVersion;
  uint8_t clockSeqAndNode[8];
} TEE_UUID;

typedef struct TEE_TASession *TEE_TASessionHandle;

/* The session is of no further use after this result, but it still has to be closed with
   TEE_CloseTASession to release the handle. */
#define TEE_ERROR_TARGET_DEAD 0xFFFF3024u

/* Output values and sizes come back in params, so the array must be writable and its sizes set
   again before it is reused. returnOrigin tells a refusal by the destination from a failure to
   reach it. */
TEE_Result TEE_OpenTASession(const TEE_UUID *destination, uint32_t cancellationRequestTimeout, uint32_t paramTypes,
                             TEE_Param params[4], TEE_TASessionHandle *session, uint32_t *returnOrigin);
TEE_Result TEE_InvokeTACommand(TEE_TASessionHandle session, uint32_t cancellationRequestTimeout, uint32_t commandID,
                               uint32_t paramTypes, TEE_Param params[4], uint32_t *returnOrigin);
void TEE_CloseTASession(TEE_TASessionHandle session);
int TEE_GetCancellationFlag(void);
/* Returns the previous masking state, as TEE_UnmaskCancellation does, so a nested section can put
   back what it found instead of unmasking unconditionally. */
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

/* This clock belongs to the normal world, which can change it at any moment, so it may jump either
   way. Measure intervals with TEE_GetSystemTime. */
void TEE_GetREETime(TEE_Time *time);
void TEE_GetSystemTime(TEE_Time *time);
/* The time-out is in milliseconds. The wait can end early with TEE_ERROR_CANCEL, so success has to
   be checked before assuming that the time has passed. */
TEE_Result TEE_Wait(uint32_t timeout);
/* Gives TEE_ERROR_TIME_NOT_SET until the application has stored a time with
   TEE_SetTAPersistentTime. */
TEE_Result TEE_GetTAPersistentTime(TEE_Time *time);
TEE_Result TEE_SetTAPersistentTime(const TEE_Time *time);

/* Properties. A set is named by a pseudo-handle; any other non-null handle
 * is an enumerator from TEE_AllocatePropertyEnumerator. */
typedef struct TEE_PropSetHandleStruct *TEE_PropSetHandle;

/* These are marker values and not addresses: compare them, never dereference them. They fill the
   top of the 32-bit range, away from null. */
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

/* valueBufferLen is the capacity on entry and the needed length, final zero byte included, on
   return. After TEE_ERROR_SHORT_BUFFER it tells how large a buffer to retry with. When the first
   argument is an enumerator, name is not used. */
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
/* Leaves the enumerator on the first property, so read the name and value before the first
   TEE_GetNextProperty; stepping first would skip one. The walk ends with TEE_ERROR_ITEM_NOT_FOUND. */
void TEE_StartPropertyEnumerator(TEE_PropSetHandle enumerator, TEE_PropSetHandle propSet);
void TEE_ResetPropertyEnumerator(TEE_PropSetHandle enumerator);
TEE_Result TEE_GetPropertyName(TEE_PropSetHandle enumerator, void *nameBuffer, uint32_t *nameBufferLen);
TEE_Result TEE_GetNextProperty(TEE_PropSetHandle enumerator);

/* Transient objects and attributes. Bit 29 of an attribute id marks a value
 * attribute, bit 28 one readable whatever the object's usage. */
typedef struct TEE_ObjectHandleStruct *TEE_ObjectHandle;
typedef struct TEE_OperationHandleStruct *TEE_OperationHandle;

#define TEE_HANDLE_NULL 0

/* Bit 29 of attributeID selects the union member. 0xF0000441 has it set, so a and b are valid;
   0xD0000130 has it clear, so ref is. */
typedef struct TEE_Attribute {
  uint32_t attributeID;
  union {
    struct {
      void *buffer;
      uint32_t length;
    } ref;
    struct {
      uint32_t a;
      uint32_t b;
    } value;
  } content;
} TEE_Attribute;

typedef struct TEE_ObjectInfo {
  uint32_t objectType;
  uint32_t objectSize;
  uint32_t maxObjectSize;
  uint32_t objectUsage;
  uint32_t dataSize;
  uint32_t dataPosition;
  uint32_t handleFlags;
} TEE_ObjectInfo;

#define TEE_ATTR_FLAG_PUBLIC 0x10000000u
#define TEE_ATTR_FLAG_VALUE 0x20000000u

/* Despite the word VALUE in some names, the id decides. 0xC0000000 has bits 29 and 28 clear, so it
   is a buffer attribute that can be read back only from an extractable object. */
#define TEE_ATTR_SECRET_VALUE 0xC0000000u
#define TEE_ATTR_RSA_MODULUS 0xD0000130u
#define TEE_ATTR_RSA_PUBLIC_EXPONENT 0xD0000230u
#define TEE_ATTR_RSA_PRIVATE_EXPONENT 0xC0000330u
#define TEE_ATTR_RSA_PRIME1 0xC0000430u
#define TEE_ATTR_RSA_PRIME2 0xC0000530u
#define TEE_ATTR_RSA_EXPONENT1 0xC0000630u
#define TEE_ATTR_RSA_EXPONENT2 0xC0000730u
#define TEE_ATTR_RSA_COEFFICIENT 0xC0000830u
#define TEE_ATTR_DSA_PRIME 0xD0001031u
#define TEE_ATTR_DSA_SUBPRIME 0xD0001131u
#define TEE_ATTR_DSA_BASE 0xD0001231u
#define TEE_ATTR_DSA_PUBLIC_VALUE 0xD0000131u
#define TEE_ATTR_DSA_PRIVATE_VALUE 0xC0000231u
#define TEE_ATTR_DH_PRIME 0xD0001032u
#define TEE_ATTR_DH_SUBPRIME 0xD0001132u
#define TEE_ATTR_DH_BASE 0xD0001232u
#define TEE_ATTR_DH_X_BITS 0xF0001332u
#define TEE_ATTR_DH_PUBLIC_VALUE 0xD0000132u
#define TEE_ATTR_DH_PRIVATE_VALUE 0xC0000232u
#define TEE_ATTR_ECC_PUBLIC_VALUE_X 0xD0000141u
#define TEE_ATTR_ECC_PUBLIC_VALUE_Y 0xD0000241u
#define TEE_ATTR_ECC_PRIVATE_VALUE 0xC0000341u
#define TEE_ATTR_ECC_CURVE 0xF0000441u
#define TEE_ATTR_RSA_OAEP_LABEL 0xD0000930u
#define TEE_ATTR_RSA_PSS_SALT_LENGTH 0xF0000A30u

/* Bit 24 separates a key pair (0xA1...) from a public or symmetric key (0xA0...), while the low
   byte names the key family. RSA is 0xA0000030 as a public key and 0xA1000030 as a pair. */
#define TEE_TYPE_AES 0xA0000010u
#define TEE_TYPE_DES 0xA0000011u
#define TEE_TYPE_DES3 0xA0000013u
#define TEE_TYPE_HMAC_MD5 0xA0000001u
#define TEE_TYPE_HMAC_SHA1 0xA0000002u
#define TEE_TYPE_HMAC_SHA224 0xA0000003u
#define TEE_TYPE_HMAC_SHA256 0xA0000004u
#define TEE_TYPE_HMAC_SHA384 0xA0000005u
#define TEE_TYPE_HMAC_SHA512 0xA0000006u
#define TEE_TYPE_GENERIC_SECRET 0xA0000000u
#define TEE_TYPE_RSA_PUBLIC_KEY 0xA0000030u
#define TEE_TYPE_RSA_KEYPAIR 0xA1000030u
#define TEE_TYPE_DSA_PUBLIC_KEY 0xA0000031u
#define TEE_TYPE_DSA_KEYPAIR 0xA1000031u
#define TEE_TYPE_DH_KEYPAIR 0xA1000032u
#define TEE_TYPE_ECDSA_PUBLIC_KEY 0xA0000041u
#define TEE_TYPE_ECDSA_KEYPAIR 0xA1000041u
#define TEE_TYPE_ECDH_PUBLIC_KEY 0xA0000042u
#define TEE_TYPE_ECDH_KEYPAIR 0xA1000042u

/* One bit per permitted use. TEE_RestrictObjectUsage1 can only clear bits: usage 0x07 restricted
   with 0x06 leaves 0x06, and passing 0x07 later does not bring EXTRACTABLE back. */
#define TEE_USAGE_EXTRACTABLE 0x00000001u
#define TEE_USAGE_ENCRYPT 0x00000002u
#define TEE_USAGE_DECRYPT 0x00000004u
#define TEE_USAGE_MAC 0x00000008u
#define TEE_USAGE_SIGN 0x00000010u
#define TEE_USAGE_VERIFY 0x00000020u
#define TEE_USAGE_DERIVE 0x00000040u

/* The handle flags start at bit 16, above the TEE_DATA_FLAG_ bits (highest 0x400), so both kinds
   fit in the one handleFlags word without clashing. */
#define TEE_HANDLE_FLAG_PERSISTENT 0x00010000u
#define TEE_HANDLE_FLAG_INITIALIZED 0x00020000u
#define TEE_HANDLE_FLAG_KEY_SET 0x00040000u
#define TEE_HANDLE_FLAG_EXPECT_TWO_KEYS 0x00080000u

TEE_Result TEE_AllocateTransientObject(uint32_t objectType, uint32_t maxObjectSize, TEE_ObjectHandle *object);
void TEE_FreeTransientObject(TEE_ObjectHandle object);
void TEE_ResetTransientObject(TEE_ObjectHandle object);
/* Fills an object that is still empty; one already filled must go through TEE_ResetTransientObject
   first. The attribute contents are copied in, so the caller's buffers can be cleared afterwards. */
TEE_Result TEE_PopulateTransientObject(TEE_ObjectHandle object, const TEE_Attribute *attrs, uint32_t attrCount);
/* Stores only the pointer and drops its const. The buffer must stay valid and unchanged until the
   call that consumes the attribute has returned. */
void TEE_InitRefAttribute(TEE_Attribute *attr, uint32_t attributeID, const void *buffer, uint32_t length);
void TEE_InitValueAttribute(TEE_Attribute *attr, uint32_t attributeID, uint32_t a, uint32_t b);
TEE_Result TEE_CopyObjectAttributes1(TEE_ObjectHandle destObject, TEE_ObjectHandle srcObject);
/* Has no result, so a failure cannot be reported to the caller; TEE_CopyObjectAttributes1 returns
   it. */
void TEE_CopyObjectAttributes(TEE_ObjectHandle destObject, TEE_ObjectHandle srcObject);
TEE_Result TEE_GetObjectInfo1(TEE_ObjectHandle object, TEE_ObjectInfo *objectInfo);
TEE_Result TEE_GetObjectInfo(TEE_ObjectHandle object, TEE_ObjectInfo *objectInfo);
TEE_Result TEE_RestrictObjectUsage1(TEE_ObjectHandle object, uint32_t objectUsage);
TEE_Result TEE_RestrictObjectUsage(TEE_ObjectHandle object, uint32_t objectUsage);
TEE_Result TEE_GetObjectBufferAttribute(TEE_ObjectHandle object, uint32_t attributeID, void *buffer, uint32_t *size);
TEE_Result TEE_GetObjectValueAttribute(TEE_ObjectHandle object, uint32_t attributeID, uint32_t *a, uint32_t *b);
void TEE_CloseObject(TEE_ObjectHandle object);
/* Persistent objects */
#define TEE_ERROR_CORRUPT_OBJECT 0xF0100001u
#define TEE_ERROR_STORAGE_NOT_AVAILABLE 0xF0100003u
#define TEE_ERROR_ACCESS_CONFLICT 0xFFFF0003u
#define TEE_ERROR_OVERFLOW 0xFFFF300Fu
#define TEE_ERROR_STORAGE_NO_SPACE 0xFFFF3041u
#define TEE_ERROR_TIME_NOT_SET 0xFFFF5000u
typedef struct TEE_ObjectEnumHandleStruct *TEE_ObjectEnumHandle;
/* Seeking to the end with offset 0 places the next write directly after the existing data. */
typedef enum { TEE_DATA_SEEK_SET = 0, TEE_DATA_SEEK_CUR = 1, TEE_DATA_SEEK_END = 2 } TEE_Whence;
#define TEE_STORAGE_PRIVATE 0x00000001u
#define TEE_DATA_FLAG_ACCESS_READ 0x00000001u
#define TEE_DATA_FLAG_ACCESS_WRITE 0x00000002u
#define TEE_DATA_FLAG_ACCESS_WRITE_META 0x00000004u
/* Sharing has to be agreed by both openings. If either handle lacks the share flag, the second
   opening fails with TEE_ERROR_ACCESS_CONFLICT. */
#define TEE_DATA_FLAG_SHARE_READ 0x00000010u
#define TEE_DATA_FLAG_SHARE_WRITE 0x00000020u
/* Without this flag, creating an object whose id already exists fails with
   TEE_ERROR_ACCESS_CONFLICT and the old object remains. */
#define TEE_DATA_FLAG_OVERWRITE 0x00000400u
#define TEE_OBJECT_ID_MAX_LEN 64u
TEE_Result TEE_OpenPersistentObject(uint32_t storageID, const void *objectID, uint32_t objectIDLen, uint32_t flags,
                                    TEE_ObjectHandle *object);
TEE_Result TEE_CreatePersistentObject(uint32_t storageID, const void *objectID, uint32_t objectIDLen, uint32_t flags,
                                      TEE_ObjectHandle attributes, const void *initialData, uint32_t initialDataLen,
                                      TEE_ObjectHandle *object);
/* Needs a handle opened with TEE_DATA_FLAG_ACCESS_WRITE_META, as renaming does. */
TEE_Result TEE_CloseAndDeletePersistentObject1(TEE_ObjectHandle object);
void TEE_CloseAndDeletePersistentObject(TEE_ObjectHandle object);
TEE_Result TEE_RenamePersistentObject(TEE_ObjectHandle object, const void *newObjectID, uint32_t newObjectIDLen);
TEE_Result TEE_AllocatePersistentObjectEnumerator(TEE_ObjectEnumHandle *enumerator);
void TEE_FreePersistentObjectEnumerator(TEE_ObjectEnumHandle enumerator);
void TEE_ResetPersistentObjectEnumerator(TEE_ObjectEnumHandle enumerator);
TEE_Result TEE_StartPersistentObjectEnumerator(TEE_ObjectEnumHandle enumerator, uint32_t storageID);
/* Steps and reads in one call, unlike the property enumerator, so call it straight after the
   start. objectID needs room for TEE_OBJECT_ID_MAX_LEN bytes. */
TEE_Result TEE_GetNextPersistentObject(TEE_ObjectEnumHandle enumerator, TEE_ObjectInfo *objectInfo, void *objectID,
                                       uint32_t *objectIDLen);
/* Reaching the end is not an error: with 10 bytes left, a request for 16 succeeds with count = 10,
   and the next one gives 0. Use count, not size, as the length of valid data. */
TEE_Result TEE_ReadObjectData(TEE_ObjectHandle object, void *buffer, uint32_t size, uint32_t *count);
TEE_Result TEE_WriteObjectData(TEE_ObjectHandle object, const void *buffer, uint32_t size);
TEE_Result TEE_TruncateObjectData(TEE_ObjectHandle object, uint32_t size);
TEE_Result TEE_SeekObjectData(TEE_ObjectHandle object, int32_t offset, TEE_Whence whence);
/* A UUID as upper-case text into a buffer of at least 37 bytes. */
TEE_Result GPUtils_uuidToString(const TEE_UUID *uuid, char *buffer, uint32_t bufferLen);

/* Operations */
#define TEE_OPERATION_CIPHER 1u
#define TEE_OPERATION_MAC 3u
#define TEE_OPERATION_AE 4u
#define TEE_OPERATION_DIGEST 5u
#define TEE_OPERATION_ASYMMETRIC_CIPHER 6u
#define TEE_OPERATION_ASYMMETRIC_SIGNATURE 7u
#define TEE_OPERATION_KEY_DERIVATION 8u

#define TEE_OPERATION_STATE_INITIAL 0u
#define TEE_OPERATION_STATE_ACTIVE 1u

typedef uint32_t TEE_OperationMode;
/* Encrypt is zero, so a cleared mode field reads as a real mode and not as "unset". */
#define TEE_MODE_ENCRYPT 0u
#define TEE_MODE_DECRYPT 1u
#define TEE_MODE_SIGN 2u
#define TEE_MODE_VERIFY 3u
#define TEE_MODE_MAC 4u
#define TEE_MODE_DIGEST 5u
#define TEE_MODE_DERIVE 6u

/* The top four bits of an algorithm are its operation class: 0x40000810 >> 28 = 4,
   TEE_OPERATION_AE. For the symmetric ones, bits 8 to 15 pick the chaining mode and the low byte
   matches the key type, 0x10 for AES. */
#define TEE_ALG_AES_ECB_NOPAD 0x10000010u
#define TEE_ALG_AES_CBC_NOPAD 0x10000110u
#define TEE_ALG_AES_CTR 0x10000210u
#define TEE_ALG_AES_CTS 0x10000310u
#define TEE_ALG_AES_XTS 0x10000410u
#define TEE_ALG_AES_CBC_MAC_NOPAD 0x30000110u
#define TEE_ALG_AES_CBC_MAC_PKCS5 0x30000510u
#define TEE_ALG_AES_CMAC 0x30000610u
#define TEE_ALG_AES_CCM 0x40000710u
#define TEE_ALG_AES_GCM 0x40000810u
#define TEE_ALG_DES_ECB_NOPAD 0x10000011u
#define TEE_ALG_DES_CBC_NOPAD 0x10000111u
#define TEE_ALG_DES_CBC_MAC_NOPAD 0x30000111u
#define TEE_ALG_DES_CBC_MAC_PKCS5 0x30000511u
#define TEE_ALG_DES3_ECB_NOPAD 0x10000013u
#define TEE_ALG_DES3_CBC_NOPAD 0x10000113u
#define TEE_ALG_DES3_CBC_MAC_NOPAD 0x30000113u
#define TEE_ALG_DES3_CBC_MAC_PKCS5 0x30000513u
/* Bits 12 to 15 number the hash as the low digit of the digest algorithms does: 0x70004830 has 4,
   and SHA-256 is 0x50000004. The digit below is the padding, 8 here and 9 for PSS. */
#define TEE_ALG_RSASSA_PKCS1_V1_5_MD5 0x70001830u
#define TEE_ALG_RSASSA_PKCS1_V1_5_SHA1 0x70002830u
#define TEE_ALG_RSASSA_PKCS1_V1_5_SHA224 0x70003830u
#define TEE_ALG_RSASSA_PKCS1_V1_5_SHA256 0x70004830u
#define TEE_ALG_RSASSA_PKCS1_V1_5_SHA384 0x70005830u
#define TEE_ALG_RSASSA_PKCS1_V1_5_SHA512 0x70006830u
/* The hash number appears twice, in bits 20 to 23 and again in bits 12 to 15; 0x70414930 has 4 in
   both. */
#define TEE_ALG_RSASSA_PKCS1_PSS_MGF1_SHA1 0x70212930u
#define TEE_ALG_RSASSA_PKCS1_PSS_MGF1_SHA224 0x70313930u
#define TEE_ALG_RSASSA_PKCS1_PSS_MGF1_SHA256 0x70414930u
#define TEE_ALG_RSASSA_PKCS1_PSS_MGF1_SHA384 0x70515930u
#define TEE_ALG_RSASSA_PKCS1_PSS_MGF1_SHA512 0x70616930u
#define TEE_ALG_RSAES_PKCS1_V1_5 0x60000130u
/* Here the hash number is only in bits 20 to 23. In 0x60410230 bits 12 to 15 are 0, so code that
   takes the hash from there, as for signatures, finds none. */
#define TEE_ALG_RSAES_PKCS1_OAEP_MGF1_SHA1 0x60210230u
#define TEE_ALG_RSAES_PKCS1_OAEP_MGF1_SHA224 0x60310230u
#define TEE_ALG_RSAES_PKCS1_OAEP_MGF1_SHA256 0x60410230u
#define TEE_ALG_RSAES_PKCS1_OAEP_MGF1_SHA384 0x60510230u
#define TEE_ALG_RSAES_PKCS1_OAEP_MGF1_SHA512 0x60610230u
#define TEE_ALG_RSA_NOPAD 0x60000030u
#define TEE_ALG_DSA_SHA1 0x70002131u
#define TEE_ALG_DSA_SHA224 0x70003131u
#define TEE_ALG_DSA_SHA256 0x70004131u
#define TEE_ALG_DH_DERIVE_SHARED_SECRET 0x80000032u
#define TEE_ALG_MD5 0x50000001u
#define TEE_ALG_SHA1 0x50000002u
#define TEE_ALG_SHA224 0x50000003u
#define TEE_ALG_SHA256 0x50000004u
#define TEE_ALG_SHA384 0x50000005u
#define TEE_ALG_SHA512 0x50000006u
#define TEE_ALG_HMAC_MD5 0x30000001u
#define TEE_ALG_HMAC_SHA1 0x30000002u
#define TEE_ALG_HMAC_SHA224 0x30000003u
#define TEE_ALG_HMAC_SHA256 0x30000004u
#define TEE_ALG_HMAC_SHA384 0x30000005u
#define TEE_ALG_HMAC_SHA512 0x30000006u
/* These break both patterns above. The hash digit is one lower than for RSA and DSA (SHA-256 is 3,
   not 4), and the low byte is 0x42, while the ECDSA key types end in 0x41. Map them explicitly
   instead of extracting digits. */
#define TEE_ALG_ECDSA_SHA1 0x70001042u
#define TEE_ALG_ECDSA_SHA224 0x70002042u
#define TEE_ALG_ECDSA_SHA256 0x70003042u
#define TEE_ALG_ECDSA_SHA384 0x70004042u
#define TEE_ALG_ECDSA_SHA512 0x70005042u
#define TEE_ALG_ECDH_DERIVE_SHARED_SECRET 0x80000042u

typedef struct TEE_OperationInfo {
  uint32_t algorithm;
  uint32_t operationClass;
  uint32_t mode;
  uint32_t digestLength;
  uint32_t maxKeySize;
  uint32_t keySize;
  uint32_t requiredKeyUsage;
  uint32_t handleState;
} TEE_OperationInfo;

typedef struct TEE_OperationInfoKey {
  uint32_t keySize;
  uint32_t requiredKeyUsage;
} TEE_OperationInfoKey;

/* The head is 32 bytes; keyInformation runs to the size the caller gives. */
typedef struct TEE_OperationInfoMultiple {
  uint32_t algorithm;
  uint32_t operationClass;
  uint32_t mode;
  uint32_t digestLength;
  uint32_t maxKeySize;
  uint32_t handleState;
  uint32_t operationState;
  uint32_t numberOfKeys;
  /* Contributes nothing to sizeof, so the buffer needs 32 + 8 * n bytes, for example 48 for two
     keys. */
  TEE_OperationInfoKey keyInformation[];
} TEE_OperationInfoMultiple;

TEE_Result TEE_AllocateOperation(TEE_OperationHandle *operation, uint32_t algorithm, uint32_t mode,
                                 uint32_t maxKeySize);
void TEE_FreeOperation(TEE_OperationHandle operation);
void TEE_GetOperationInfo(TEE_OperationHandle operation, TEE_OperationInfo *operationInfo);
/* operationSize is the buffer's size in bytes, not a number of keys. */
TEE_Result TEE_GetOperationInfoMultiple(TEE_OperationHandle operation, TEE_OperationInfoMultiple *operationInfoMultiple,
                                        uint32_t *operationSize);
void TEE_ResetOperation(TEE_OperationHandle operation);
void TEE_CopyOperation(TEE_OperationHandle dstOperation, TEE_OperationHandle srcOperation);
/* The check every data operation starts with; class 0xFFFFFFFF: any class. */
TEE_Result GPCrypto_isTEEOperationHandleValid(TEE_OperationHandle operation, uint32_t algoClass);

#define TEE_ERROR_MAC_INVALID 0xFFFF3071u

/* Copies the key material into the operation, so the object can be freed or reset afterwards. */
TEE_Result TEE_SetOperationKey(TEE_OperationHandle operation, TEE_ObjectHandle key);
/* For an algorithm that needs two keys, such as AES XTS; TEE_HANDLE_FLAG_EXPECT_TWO_KEYS marks an
   operation of that kind. */
TEE_Result TEE_SetOperationKey2(TEE_OperationHandle operation, TEE_ObjectHandle key1, TEE_ObjectHandle key2);

#define TEE_ERROR_SIGNATURE_INVALID 0xFFFF3072u

TEE_Result TEE_AsymmetricEncrypt(TEE_OperationHandle operation, const TEE_Attribute *params, uint32_t paramCount,
                                 const void *srcData, uint32_t srcLen, void *destData, uint32_t *destLen);
TEE_Result TEE_AsymmetricDecrypt(TEE_OperationHandle operation, const TEE_Attribute *params, uint32_t paramCount,
                                 const void *srcData, uint32_t srcLen, void *destData, uint32_t *destLen);
/* Signs a finished digest, not the message. Its length has to match the algorithm's hash, 32 bytes
   for SHA-256. */
TEE_Result TEE_AsymmetricSignDigest(TEE_OperationHandle operation, const TEE_Attribute *params, uint32_t paramCount,
                                    const void *digest, uint32_t digestLen, void *signature, uint32_t *signatureLen);
TEE_Result TEE_AsymmetricVerifyDigest(TEE_OperationHandle operation, const TEE_Attribute *params,
                                      uint32_t paramCount, const void *digest, uint32_t digestLen,
                                      const void *signature, uint32_t signatureLen);
void TEE_DeriveKey(TEE_OperationHandle operation, const TEE_Attribute *params, uint32_t paramCount,
                   TEE_ObjectHandle derivedKey);

void TEE_DigestUpdate(TEE_OperationHandle operation, const void *chunk, uint32_t chunkSize);
/* hashLen is the capacity on entry and the digest length on return. The last chunk may be empty if
   everything went through TEE_DigestUpdate. */
TEE_Result TEE_DigestDoFinal(TEE_OperationHandle operation, const void *chunk, uint32_t chunkLen, void *hash,
                             uint32_t *hashLen);
void TEE_MACInit(TEE_OperationHandle operation, const void *IV, uint32_t IVLen);
void TEE_MACUpdate(TEE_OperationHandle operation, const void *chunk, uint32_t chunkSize);
TEE_Result TEE_MACComputeFinal(TEE_OperationHandle operation, const void *message, uint32_t messageLen, void *mac,
                               uint32_t *macLen);
TEE_Result TEE_MACCompareFinal(TEE_OperationHandle operation, const void *message, uint32_t messageLen,
                               const void *mac, uint32_t macLen);
TEE_Result GPCrypto_CMACAddData(TEE_OperationHandle operation, uint32_t final, const void *data, uint32_t dataLen,
                                void *out, uint32_t *outLen);
void TEE_CipherInit(TEE_OperationHandle operation, const void *IV, uint32_t IVLen);
/* Output can lag behind input because a partial block is held back: 20 bytes into AES CBC can
   yield 16, with the other 4 waiting for more data. Advance the output by destLen, not by srcLen. */
TEE_Result TEE_CipherUpdate(TEE_OperationHandle operation, const void *srcData, uint32_t srcLen, void *destData,
                            uint32_t *destLen);
TEE_Result TEE_CipherDoFinal(TEE_OperationHandle operation, const void *srcData, uint32_t srcLen, void *destData,
                             uint32_t *destLen);
/* tagLen is in bits here but in bytes in the two final calls, so a full tag is 128 here and 16
   there. */
TEE_Result TEE_AEInit(TEE_OperationHandle operation, const void *nonce, uint32_t nonceLen, uint32_t tagLen,
                      uint32_t AADLen, uint32_t payloadLen);
void TEE_AEUpdateAAD(TEE_OperationHandle operation, const void *AADdata, uint32_t AADdataLen);
TEE_Result TEE_AEUpdate(TEE_OperationHandle operation, const void *srcData, uint32_t srcLen, void *destData,
                        uint32_t *destLen);
TEE_Result TEE_AEEncryptFinal(TEE_OperationHandle operation, const void *srcData, uint32_t srcLen, void *destData,
                              uint32_t *destLen, void *tag, uint32_t *tagLen);
/* Only success here shows that the tag matched. Plain text already returned by TEE_AEUpdate is
   unverified until then and has to be discarded on TEE_ERROR_MAC_INVALID. */
TEE_Result TEE_AEDecryptFinal(TEE_OperationHandle operation, const void *srcData, uint32_t srcLen, void *destData,
                              uint32_t *destLen, const void *tag, uint32_t tagLen);

/* Random numbers and key generation. Identifiers of the derivation inputs
 * of a symmetric TEE_GenerateKey. */
#define KORU_ATTR_KDF_INPUT_KEY 0xC0000300u
/* Like the input key, the label and context have bits 29 and 28 clear, so they are passed as
   buffers through ref. */
#define KORU_ATTR_KDF_LABEL 0xC0000100u
#define KORU_ATTR_KDF_CONTEXT 0xC0000200u

void TEE_GenerateRandom(void *randomBuffer, uint32_t randomBufferLen);
/* keySize is in bits and may not exceed the maximum the object was allocated with. The object must
   still be empty. */
TEE_Result TEE_GenerateKey(TEE_ObjectHandle object, uint32_t keySize, const TEE_Attribute *params,
                           uint32_t paramCount);

/* The entry layer */
uint32_t GPAppLib_init(void);
void GPAppLib_appInit(void);
/* Frees the storage client context that GPAppLib_init made, so no partition call may follow it. */
void GPAppLib_appShutdown(void);
/* The request and response are passed as 64-bit integers with separate sizes, while much of this
   interface counts in 32 bits; a size has to be checked before it is narrowed. */
uint32_t GPAppLib_handleRequest(uint32_t context, uint32_t command, uint64_t request, uint64_t request_size,
                                uint64_t response, uint64_t response_size);

#ifdef __cplusplus
}
#endif

#include "tee_internal_bigint.h"

#endif
