// The records every part of lockboxapp works on: the key description that a
// key blob carries, and the operation record a request runs on. The key
// operations library (the algorithm rows) reads and fills the same records.
#pragma once

#include <cstdint>

#include "lockboxapp.h"

struct lbx_opt32 {
  uint8_t present;
  uint32_t value;
};
struct lbx_opt64 {
  uint8_t present;
  uint64_t value;
};

// An owned byte buffer: wiped and freed with the record that holds it.
struct lbx_buffer {
  uint8_t present;
  uint8_t *data;
  uint32_t data_length;
};

constexpr uint32_t kLbxMaxPurposes = 5, kLbxMaxModes = 5, kLbxMaxDigests = 8, kLbxMaxPaddings = 8,
                   kLbxMaxUserSecureIds = 5;

struct lbx_tee_params {
  uint32_t purposes[kLbxMaxPurposes];
  uint32_t purpose_count;
  lbx_opt32 algorithm;
  lbx_opt32 keySize;
  uint32_t modes[kLbxMaxModes];
  uint32_t mode_count;
  uint32_t digests[kLbxMaxDigests];
  uint32_t digest_count;
  uint32_t paddings[kLbxMaxPaddings];
  uint32_t padding_count;
  uint8_t callerNonce;
  lbx_opt32 minMacLength;
  lbx_opt32 ecCurve;
  lbx_opt64 rsaPublicExponent;
  uint8_t includeUniqueId;
  lbx_opt32 blobUsage;
  lbx_opt32 minSecondsBetweenOps;
  lbx_opt32 maxUsesPerBoot;
  uint8_t allUsers;
  uint64_t userSecureIds[kLbxMaxUserSecureIds];
  uint32_t userSecureId_count;
  uint8_t noAuthRequired;
  lbx_opt32 userAuthType;
  lbx_opt32 auth_timeout;  // milliseconds
  uint8_t allApplications;
  uint8_t exportable;
  lbx_opt32 origin;
  uint8_t rollbackResistant;
  lbx_opt32 osVersion;
  lbx_opt32 osPatchLevel;
  // group 2
  lbx_opt64 active_date;
  lbx_opt64 origination_expire;
  lbx_opt64 usage_expire;
  lbx_opt32 userId;
  uint8_t allowWhileOnBody;
  lbx_opt64 creationDateTime;
};

struct lbx_key_material {
  uint8_t *key_material;
  uint32_t key_material_size;
};

struct lbx_key_desc {
  uint32_t magic;
  uint32_t zero;
  uint32_t version;   // format version, 2
  uint32_t revision;  // format revision, 3
  uint64_t keyId;
  lbx_tee_params teeParams;
  lbx_key_material keyMaterial;
  lbx_buffer pluginData;
};

struct lbx_alg_ctx {
  lbx_opt32 purpose;
  lbx_opt32 mode;
  lbx_opt32 padding;
  lbx_opt32 digest;
  lbx_buffer algBuf;
  lbx_buffer nonce;  // at most 16 bytes
  lbx_buffer extra[2];
  uint32_t macLength;  // bits
  lbx_opt32 userId;
  uint8_t *overflowBuf;
  uint32_t overflowBufLen;
  uint32_t overflowBufOffset;
  uint32_t cipherHandle;
  uint32_t hashHandle;
  uint32_t hmacHandle;
  void *rsaKey;
};

constexpr uint32_t kLbxBootStateSize = 76;
constexpr uint32_t kLbxAuthTokenSize = 69;

struct lbx_operation {
  lbx_key_desc keyblob;
  lbx_alg_ctx algCtx;
  lbx_buffer applicationId;
  lbx_buffer applicationData;
  uint8_t bootState[kLbxBootStateSize];
  uint8_t authToken[kLbxAuthTokenSize];
  uint64_t handle;
  uint8_t authorised;
  // Room for the algorithm rows' own state (contexts, working keys).
  uint8_t alg_private[64];
};

// The record's owned buffers are wiped and freed, then the record itself.
lbx_operation *lbx_operation_new();
void lbx_operation_free(lbx_operation *op);
void lbx_buffer_free(lbx_buffer *b);
// An owned copy; false when no memory.
bool lbx_buffer_copy(lbx_buffer *b, const void *data, uint32_t len);
